// A process that returns from main while HTTP clients are busy, for exit_test.cpp.
//
// Usage: http_exit_child <mode>
//   busy-tls  four clients that are never released keep starting https requests to a
//             listener that answers with plain text, so their agents are inside TLS
//             handshakes while main returns, and while exit runs OpenSSL's clean-up
//   static    one client in a function-local static, with a kept-alive connection, that
//             exit itself destroys: its agent must still stop and join as usual
//
// Exit must end the process cleanly: status 0, nothing on stderr (a sanitizer reports
// there), and no hang (an alarm ends the child after 30 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

std::atomic<long> g_answered{0};

// The busy clients, never released: the process keeps them to its end, as an application keeps its
// clients (reachable from here, so the leak checker does not count them).
http::Client* g_busy_clients[4] = {};

// Accepts on 127.0.0.1 for ever, on a thread that exit leaves running (it touches nothing that
// exit destroys): each connection gets one plain-text reply and, unless `keep_open`, is closed.
int listen_loopback(bool keep_open) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("http_exit_child: listen");
    std::exit(4);
  }
  std::thread([fd, keep_open] {
    static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (;;) {
      const int connection = ::accept(fd, nullptr, nullptr);
      if (connection < 0) continue;
      char request[4096];
      (void)!::read(connection, request, sizeof request);
      (void)!::write(connection, kReply, sizeof kReply - 1);
      if (!keep_open) ::close(connection);
    }
  }).detach();
  return ntohs(address.sin_port);
}

runtime::Task<void> keep_requesting(http::Client client, std::string url) {
  for (;;) {
    // Fails every time: the listener does not speak TLS.
    auto reply = co_await client.send(http::Request("GET", url));
    if (reply) {
      std::fprintf(stderr, "http_exit_child: a plain-text listener passed a TLS handshake\n");
      std::abort();
    }
    g_answered.fetch_add(1, std::memory_order_relaxed);
  }
}

http::Client make_client() {
  auto client = http::Client::create();
  if (!client) {
    std::fprintf(stderr, "http_exit_child: no client\n");
    std::abort();
  }
  return std::move(*client);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "busy-tls" && mode != "static") {
    std::fprintf(stderr, "usage: http_exit_child busy-tls|static\n");
    return 2;
  }
  alarm(30);
  const int port = listen_loopback(/*keep_open=*/mode == "static");
  if (mode == "busy-tls") {
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    for (http::Client*& client : g_busy_clients) {
      client = new http::Client(make_client());
      runtime::spawn_detached(keep_requesting(*client, url));
    }
    while (g_answered.load(std::memory_order_relaxed) < 8) std::this_thread::yield();
    return 0;
  }
  static http::Client client = make_client();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto reply = runtime::block_on(client.send(http::Request("GET", url)));
  if (!reply || reply->status() != 200) {
    std::fprintf(stderr, "http_exit_child: the plain request failed\n");
    return 5;
  }
  return 0;
}
