// A small HTTP/1.1 server on 127.0.0.1 for the client's tests.
//
// Each test scripts the server side in a handler that runs on its own thread for every accepted
// connection: read a request, write whatever bytes the case needs (a well-formed response, a body cut
// short, a chunked stream paced by the test), then watch for the client hanging up. The server binds
// port 0 on 127.0.0.1 only, accepts a bounded number of connections, and every wait it does ends by
// a deadline, so a broken client makes a test fail rather than hang. It stops when it goes out of
// scope, or by itself when its lifetime runs out.
//
//   LoopbackServer server([](ServerConnection& c) {
//     if (auto request = c.read_request()) c.send(response(200, {{"Content-Length", "2"}}, "ok"));
//   });
//   http::Request request("GET", server.url("/x"));

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace http::testing {

using namespace std::chrono_literals;

// HTTP header names compare without regard to ASCII case.
bool header_names_equal(std::string_view a, std::string_view b);

struct ReceivedRequest {
  std::size_t connection = 0;  // which accepted connection it came on, from 0
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, values trimmed
  std::string body;

  // How many headers have this name, compared case-insensitively.
  std::size_t count(std::string_view name) const;
  // The value of the first header of this name, or nullptr.
  const std::string* header(std::string_view name) const;
};

class LoopbackServer;

// One accepted connection, as its handler sees it. Every call gives up at the server's deadline.
class ServerConnection {
 public:
  std::size_t index() const { return index_; }
  // The next request on the connection (body read by its Content-Length), or nothing when the
  // client closed the connection, sent garbage, or the deadline passed.
  std::optional<ReceivedRequest> read_request();
  // Writes all of `bytes`; false when the peer is gone (EPIPE, reset) or the deadline passed.
  bool send(std::string_view bytes);
  // Waits up to `limit` for the client to close its end (EOF or reset on read, data discarded).
  bool wait_peer_closed(std::chrono::milliseconds limit);
  // Shrinks the kernel's send buffer of this socket, so that a client that stops reading stops the
  // server's writes after a few kilobytes rather than a few megabytes.
  void set_send_buffer(int bytes);
  // Closes our end now; the handler may not use the connection afterwards.
  void close();

  ServerConnection(int fd, std::size_t index, LoopbackServer& server);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

 private:
  int fd_;
  std::size_t index_;
  LoopbackServer& server_;
  std::string pending_;  // bytes read past the last request
};

class LoopbackServer {
 public:
  using Handler = std::function<void(ServerConnection&)>;

  explicit LoopbackServer(Handler handler, std::size_t max_connections = 8, std::chrono::milliseconds lifetime = 10s);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;

  // Every request any handler has read so far, in the order read.
  std::vector<ReceivedRequest> requests() const;
  std::size_t connections_accepted() const { return accepted_.load(); }

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  friend class ServerConnection;
  void accept_loop();
  void record(const ReceivedRequest& request);

  Handler handler_;
  std::size_t max_connections_;
  std::chrono::steady_clock::time_point deadline_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};

  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A response head and body as bytes: the status line, each header, a blank line, then `body`.
std::string response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body = {});
// One chunk of a chunked body ("<hex size>\r\n<data>\r\n"); the empty chunk ends the body.
std::string chunk(std::string_view data);

// A handler for a table of cases: answers a request for "/<i>" with the bytes `wires[i]` as they are
// (a request for any other path gets nothing), one request per connection.
//
//   LoopbackServer server(serve_table(wires), wires.size() + 2);
//   ... Request("GET", server.url("/" + std::to_string(i))) ...
LoopbackServer::Handler serve_table(std::vector<std::string> wires);

// A one-way signal between a test and a handler thread: post() may come before wait_for().
class Signal {
 public:
  void post();
  // Consumes one post; false when none arrived within `limit`.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// A port on 127.0.0.1 that is bound but never listens, so connecting to it is refused. The port stays
// reserved while the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace http::testing
