// A TLS listener on 127.0.0.1 with a freshly made self-signed certificate, for showing that the
// client verifies the server: no CA the system trusts signed it, so a verifying client must refuse
// the handshake. It serves one connection, waits a bounded time for it, and stops by itself.

#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace http::testing {

class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether a client connected, and whether its handshake went through. Final once the server
  // object is destroyed or the client has finished.
  bool connected() const { return connected_; }
  bool handshake_completed() const { return handshake_completed_; }

 private:
  void serve();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* context_ = nullptr;  // SSL_CTX*, kept out of this header
  std::atomic<bool> connected_{false};
  std::atomic<bool> handshake_completed_{false};
  std::thread thread_;
};

}  // namespace http::testing
