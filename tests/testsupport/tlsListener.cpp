/*
 * Runs a TLS server on loopback with one accept thread and one thread per connection. The
 * constructor prepares the context and the listening socket before it starts the acceptor, which
 * registers each accepted descriptor in live_fds and starts a worker for it. The worker does the
 * handshake, runs the callback, then takes its descriptor out of the set and closes it. On stop,
 * the acceptor is joined first, then the sockets still registered are shut down so that their
 * workers return and can be joined.
 */
#include "testsupport/tlsListener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vclient::testing {

struct TlsListener::Impl {
  // Constant after construction.
  Callbacks callbacks;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // stop writes one byte here to end the acceptor's poll, which has no timeout.
  int wake_pipe[2] = {-1, -1};
  int port = 0;
  std::size_t read_ahead_bytes = 0;
  std::thread acceptor;

  std::mutex mutex;
  // Guarded by mutex.
  bool stopping = false;
  std::set<int> live_fds;
  // Threads whose connection has ended stay in this list until stop joins them.
  std::list<std::thread> workers;

  void accept_loop();
  void serve(int fd, int number);
};

void TlsListener::Impl::serve(int fd, int number) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (read_ahead_bytes > 0) {
    // Set before the handshake, which sizes the session's read buffer.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, read_ahead_bytes);
  }
  if (SSL_accept(ssl) == 1) {
    try {
      callbacks.serve(ssl, number);
    } catch (...) {
      // The session failed or its peer went away: the connection ends.
    }
    SSL_shutdown(ssl);
  } else if (callbacks.handshake_failed) {
    callbacks.handshake_failed();
  }
  SSL_free(ssl);
  ERR_clear_error();
  // Erasing and closing under one lock keeps stop from shutting down a descriptor number that the
  // system has already given to something else.
  std::lock_guard g(mutex);
  live_fds.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void TlsListener::Impl::accept_loop() {
  int number = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so a stop wins over a waiting connection.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard g(mutex);
    // Covers a connection accepted while stop was setting the flag: no worker starts for it.
    if (stopping) {
      ::close(fd);
      return;
    }
    // Registered before the worker exists, so the erase at the end of serve finds its entry.
    live_fds.insert(fd);
    const int n = ++number;
    workers.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

TlsListener::TlsListener(const std::string& name, const ServerCertificate& certificate, uint16_t port,
                         Callbacks callbacks, std::size_t read_ahead_bytes)
    : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
  Impl& s = *impl_;
  s.callbacks = std::move(callbacks);
  s.read_ahead_bytes = read_ahead_bytes;
  s.ctx = SSL_CTX_new(TLS_server_method());
  if (!s.ctx) throw std::runtime_error(name + ": TLS: cannot make a context");
  // AES-GCM first, the short key first (the cheapest cipher per byte on loopback), chosen by
  // this side whenever the client offers it.
  SSL_CTX_set_ciphersuites(s.ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(s.ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  BIO* cbio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
  X509* x509 = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
  BIO_free(cbio);
  BIO* kbio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  // The context takes its own references, so both objects are freed below whether or not loading
  // worked; the free functions accept null.
  const bool ok = x509 && key && SSL_CTX_use_certificate(s.ctx, x509) == 1 &&
                  SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
  X509_free(x509);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(s.ctx);
    throw std::runtime_error(name + ": TLS: cannot load the server certificate");
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (s.listen_fd >= 0) ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(s.wake_pipe, O_CLOEXEC) != 0) {
    // Copied first, because the clean-up calls below may change errno.
    const std::string cause = std::strerror(errno);
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    SSL_CTX_free(s.ctx);
    throw std::runtime_error(name + ": 127.0.0.1:" + std::to_string(port) + ": cannot listen: " + cause);
  }
  // getsockname has filled addr in again, so a requested port 0 has become the port the system
  // picked.
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TlsListener::~TlsListener() { stop(); }

void TlsListener::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard g(s.mutex);
    // The destructor's call after an explicit stop ends here, so joins and closes are not
    // repeated.
    if (s.stopping) return;
    s.stopping = true;
  }
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(s.wake_pipe[1], &byte, 1);
  s.acceptor.join();
  // Joined outside the lock: each worker takes the mutex at the end of serve, and holding it here
  // would deadlock.
  std::list<std::thread> workers;
  {
    std::lock_guard g(s.mutex);
    // Only shut down, not closed: a worker blocked on the socket wakes up and closes it itself.
    for (int fd : s.live_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  ::close(s.listen_fd);
  ::close(s.wake_pipe[0]);
  ::close(s.wake_pipe[1]);
  SSL_CTX_free(s.ctx);
}

int TlsListener::port() const { return impl_->port; }

}  // namespace vclient::testing
