// The one error type of the HTTP client.
//
// Every fallible call of this module returns std::expected<T, http::Error>. The kind tells a caller
// what went wrong in a way it can branch on (the sync client maps kInvalidMethod to "Invalid HTTP
// verb", for one); the message is the text to show or log. For failures that libcurl reports, the
// message is curl's own error text, which names the host, the port and the cause, and curl_code()
// keeps curl's number for logs.
//
//   auto response = co_await client.send(std::move(request));
//   if (!response) log(response.error().message());

#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace http {

enum class ErrorKind {
  // Refused before anything was sent.
  kInvalidMethod,       // not an HTTP token
  kInvalidHeaderName,   // not an HTTP token
  kInvalidHeaderValue,  // a control byte other than tab
  kInvalidUrl,          // unparsable, or a scheme other than http and https
  // Reported while a transfer runs.
  kTransport,  // no response head: resolution, connect, TLS, protocol, connection lost
  kBody,       // the body broke off after the head: connection lost, bad framing, short body
  kShutdown,   // the client's agent could not start or was stopped
};

class Error {
 public:
  Error(ErrorKind kind, std::string message, int curl_code = 0)
      : kind_(kind), message_(std::move(message)), curl_code_(curl_code) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The CURLcode behind a kTransport or kBody error; 0 for errors of our own.
  int curl_code() const { return curl_code_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  int curl_code_;
};

// A short stable name of the kind ("invalid method", "transport", ...), for logs and test output.
std::string_view kind_name(ErrorKind kind);

}  // namespace http
