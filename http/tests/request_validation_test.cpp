// What a request may carry, and that what passes reaches the wire exactly as given.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client_test_support.hpp"
#include "http/testing/loopback_server.hpp"

namespace http::testing {
namespace {

// A server that answers every request on a connection with an empty 200.
LoopbackServer::Handler answer_all() {
  // The loop keeps answering on one connection until no further request can be read, and a failed
  // send ends the handler. The zero Content-Length tells the client where the response ends, so
  // the connection needn't be closed to mark it.
  return [](ServerConnection& c) {
    while (c.read_request()) {
      if (!c.send(response(200, {{"Content-Length", "0"}}))) return;
    }
  };
}

// One request and its expected fate. The headers given and the headers expected on the wire are
// separate lists because they can differ: two X-Dup headers go in, and just the one with the value
// second may arrive.
struct RequestCase {
  const char* name;
  std::string method;
  Headers headers;
  std::optional<ErrorKind> refused;  // empty: sent
  // When sent: headers the server must see exactly once, with this value.
  std::vector<std::pair<std::string, std::string>> on_wire;
};

// The value with a NUL is built with an explicit length of 7, because a string made from the bare
// literal would stop at the NUL and hold only "one", which is a valid value. Take care when
// editing the \x escapes: they swallow every hex digit that follows, so a letter from a to f
// straight after one would change the byte.
std::vector<RequestCase> request_cases() {
  return {
      {"a standard method", "GET", {}, {}, {}},
      {"methods are case-sensitive and sent as given", "get", {}, {}, {}},
      {"any token is a method", "M-SEARCH", {}, {}, {}},
      {"a token of every special character", "!#$%&'*+-.^_`|~", {}, {}, {}},
      {"a space in the method", "GE T", {}, ErrorKind::kInvalidMethod, {}},
      {"an empty method", "", {}, ErrorKind::kInvalidMethod, {}},
      {"a line break in the method", "GET\r\nX-Injected: 1", {}, ErrorKind::kInvalidMethod, {}},
      {"a non-ASCII method", "G\xC3\x89T", {}, ErrorKind::kInvalidMethod, {}},
      {"a line feed in a value", "GET", {{"X-A", "one\ntwo"}}, ErrorKind::kInvalidHeaderValue, {}},
      {"a carriage return in a value", "GET", {{"X-A", "one\rtwo"}}, ErrorKind::kInvalidHeaderValue, {}},
      {"a NUL in a value", "GET", {{"X-A", std::string("one\0two", 7)}}, ErrorKind::kInvalidHeaderValue, {}},
      {"DEL in a value", "GET", {{"X-A", "one\x7F"}}, ErrorKind::kInvalidHeaderValue, {}},
      {"a bad value after good headers", "GET", {{"X-Ok", "1"}, {"X-Bad", "\x01"}}, ErrorKind::kInvalidHeaderValue, {}},
      {"tab and bytes from 0x80 up are sent unchanged",
       "GET",
       {{"X-Text", "caf\xC3\xA9\tbar \xFF"}},
       {},
       {{"X-Text", "caf\xC3\xA9\tbar \xFF"}}},
      {"an empty value is sent empty", "GET", {{"X-Empty", ""}}, {}, {{"X-Empty", ""}}},
      {"a name given twice sends the later value",
       "GET",
       {{"X-Dup", "first"}, {"X-Other", "o"}, {"X-Dup", "second"}},
       {},
       {{"X-Dup", "second"}, {"X-Other", "o"}}},
      {"names compare case-insensitively", "GET", {{"x-dup", "first"}, {"X-DUP", "second"}}, {}, {{"X-Dup", "second"}}},
      {"a space in a header name", "GET", {{"Bad Name", "v"}}, ErrorKind::kInvalidHeaderName, {}},
      {"a colon in a header name", "GET", {{"X-A: b", "v"}}, ErrorKind::kInvalidHeaderName, {}},
      {"an empty header name", "GET", {{"", "v"}}, ErrorKind::kInvalidHeaderName, {}},
      // A caller that sets the headers curl would otherwise add gets its own values.
      {"the caller's Accept and Host are the ones sent",
       "GET",
       {{"Accept", "application/json"}, {"Host", "till.local"}},
       {},
       {{"Accept", "application/json"}, {"Host", "till.local"}}},
  };
}

TEST(RequestValidation, RefusedBeforeSendingOrSentAsGiven) {
  // One server and one client serve all rows, so the server's list of requests grows as the test
  // runs.
  LoopbackServer server(answer_all());
  const Client client = make_client();
  for (const RequestCase& c : request_cases()) {
    SCOPED_TRACE(c.name);
    // Refused rows add nothing to the server's list, so the row's index can't tell how long it
    // should be. The count taken here is the base for both outcomes: unchanged after a refusal,
    // one more after a send.
    const std::size_t before = server.requests().size();
    // Kept const and copied into run_exchange, so that validate can be asked about the very same
    // request afterwards.
    const Request request(c.method, server.url("/check"), c.headers);
    auto result = run_exchange(client, request);
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(kind_name(result.error().kind()), kind_name(*c.refused));
      // validate, called on its own, must reach the same verdict as sending did.
      EXPECT_FALSE(validate(request).has_value());
      EXPECT_EQ(server.requests().size(), before) << "a refused request reached the server";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->head.status, 200);
    EXPECT_TRUE(validate(request).has_value());
    const auto received = server.requests();
    // Exactly one more: a request sent twice would fail here. The test must also stop on a
    // mismatch, because back() below needs a list that isn't empty.
    ASSERT_EQ(received.size(), before + 1);
    const ReceivedRequest& seen = received.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/check");
    for (const auto& [name, value] : c.on_wire) {
      // The lookup has to ignore case: one row sends x-dup and X-DUP but looks for X-Dup. A count
      // of 1 shows that the earlier value was dropped and not sent beside the later one.
      EXPECT_EQ(seen.count(name), 1u) << name;
      if (const std::string* got = seen.header(name)) {
        EXPECT_EQ(*got, value) << name;
      }
    }
    // Nothing else: Host is the one header HTTP/1.1 cannot do without, and curl adds no other.
    for (const auto& [name, value] : seen.headers) {
      // Checked against on_wire and not against the headers given, so a row that expects no
      // headers accepts nothing but Host. An Accept header that the row didn't ask for would fail
      // it.
      const bool asked =
          std::ranges::any_of(c.on_wire, [&](const auto& h) { return header_names_equal(h.first, name); });
      EXPECT_TRUE(asked || header_names_equal(name, "Host")) << "a header nobody asked for: " << name << ": " << value;
    }
  }
}

TEST(RequestValidation, RefusesUrlsThatAreNotHttp) {
  const Client client = make_client();
  for (const char* url : {"ftp://127.0.0.1/file", "file:///etc/passwd", "not a url", "", "http://"}) {
    SCOPED_TRACE(url);
    auto result = run_exchange(client, Request("GET", url));
    // Must stop the test on failure, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(kind_name(result.error().kind()), kind_name(ErrorKind::kInvalidUrl));
  }
}

}  // namespace
}  // namespace http::testing
