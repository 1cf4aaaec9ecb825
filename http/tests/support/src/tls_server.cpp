/*
 * Offers one TLS handshake on loopback with a certificate made in memory, and notes how far the
 * client got. The constructor builds key, certificate and context, binds a kernel-chosen port and
 * then starts the thread that runs serve(). That thread accepts at most one client and reports
 * through two atomics, so a client that rejects the certificate leaves connected true and
 * handshake_completed false. The destructor joins the thread before releasing the socket and
 * context it uses.
 */
#include "http/testing/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace http::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed TLS server: ") + what);
}

// A certificate for 127.0.0.1 that would pass every check but the one that matters here: it is
// signed by its own key.
std::unique_ptr<X509, CertFree> self_signed(EVP_PKEY* key) {
  std::unique_ptr<X509, CertFree> cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago to an hour ahead, so the dates give a client no reason to refuse.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what marks the certificate as self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match an IP address against this extension, so the host check passes and the untrusted
  // signer is what remains to refuse.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  require(san != nullptr, "subjectAltName");
  X509_add_ext(cert.get(), san, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields set above. It returns the
  // signature's size, hence the test for more than 0.
  require(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EVP_EC_gen");
  auto cert = self_signed(key.get());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  require(ctx != nullptr, "SSL_CTX_new");
  context_ = ctx;
  // The context takes its own references to certificate and key, so the local owners may free
  // theirs when the constructor ends.
  require(SSL_CTX_use_certificate(ctx, cert.get()) == 1, "use_certificate");
  require(SSL_CTX_use_PrivateKey(ctx, key.get()) == 1, "use_PrivateKey");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listen_fd_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listen_fd_, 4) == 0 &&
              ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0,
          "listen");
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  // Can take about 5 seconds when no client ever connected, as serve() is then still in its poll.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void SelfSignedTlsServer::serve() {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  connected_ = true;
  // A client that refuses the certificate hangs up mid-handshake; one that never answers must not
  // keep the server (and the test) waiting.
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  if (ssl != nullptr) {
    SSL_set_fd(ssl, fd);
    // Runs the server side of the handshake on the blocking socket; a refusal or a timeout gives a
    // result other than 1.
    if (SSL_accept(ssl) == 1) {
      handshake_completed_ = true;
      // Called once, so it sends the closing alert without waiting for the client's.
      SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately.
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace http::testing
