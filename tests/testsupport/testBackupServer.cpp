#include "testsupport/testBackupServer.hpp"
#include "testsupport/testHttpText.hpp"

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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vclient::testing {
namespace {

using detail::iequals;
using detail::trim;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test backup server: " + what);
}

std::string reason_of(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Thrown when the peer closed the connection or a read failed.
struct ConnectionClosed {};

// Blocking, buffered reads and writes over one TLS connection.
class TlsStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  std::string read_line() {
    std::string line;
    for (;;) {
      if (pos_ == len_) fill();
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (nl) {
        line.append(start, static_cast<size_t>(nl - start));
        pos_ += static_cast<size_t>(nl - start) + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
      if (line.size() > 1 << 20) throw ConnectionClosed{};
    }
  }

  // Reads up to `n` bytes, handing each piece to `sink`; returns the bytes read (less than
  // `n` only when the peer closed).
  template <typename Sink>
  uint64_t read_exact(uint64_t n, Sink&& sink) {
    uint64_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        try {
          fill();
        } catch (const ConnectionClosed&) {
          return got;
        }
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n - got, len_ - pos_));
      sink(buf_ + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  void write(std::string_view data) {
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      const int n = SSL_write(ssl_, data.data(), chunk);
      if (n <= 0) throw ConnectionClosed{};
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void fill() {
    const int n = SSL_read(ssl_, buf_, sizeof buf_);
    if (n <= 0) throw ConnectionClosed{};
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }

  SSL* ssl_;
  char buf_[256 * 1024];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

// ---- Server ----------------------------------------------------------------------------

struct TestBackupServer::Impl {
  // Constant after construction.
  Options options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // requests recorded, stalls begun or released
  // Guarded by mutex.
  bool stopping = false;
  std::deque<Reply> queue;
  Reply default_reply;
  std::function<std::optional<Reply>(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;
  std::set<int> live_fds;
  std::list<std::thread> workers;
  uint64_t stall_generation = 0;
  size_t stalls_begun = 0;
  int connections = 0;
  int handshake_failures = 0;

  void accept_loop();
  void serve(int fd, int number);
  // Serves one request; false when the connection must be closed.
  bool serve_one(TlsStream& io, int number);
  void send_reply(TlsStream& io, const Reply& reply);
  void stall();
  void record(RecordedRequest request);
};

namespace {
// Reads the request body as framed by its headers, handing pieces to `sink`. Returns false
// when the body ended early. `limit` cuts the read short (drop_request_at).
template <typename Sink>
bool read_body(TlsStream& io, const RecordedRequest& req, std::optional<uint64_t> limit, Sink&& sink) {
  uint64_t budget = limit.value_or(UINT64_MAX);
  const auto te = req.header("Transfer-Encoding");
  if (te && iequals(trim(*te), "chunked")) {
    for (;;) {
      const std::string size_line = io.read_line();
      const uint64_t size = std::stoull(size_line, nullptr, 16);
      if (size == 0) {
        while (!io.read_line().empty()) {
        }
        return true;
      }
      const uint64_t want = std::min(size, budget);
      if (io.read_exact(want, sink) < want || want < size) return false;
      budget -= want;
      io.read_line();
    }
  }
  const auto cl = req.header("Content-Length");
  const uint64_t length = cl ? std::stoull(trim(*cl)) : 0;
  const uint64_t want = std::min(length, budget);
  return io.read_exact(want, sink) == length;
}
}  // namespace

void TestBackupServer::Impl::record(RecordedRequest request) {
  std::lock_guard g(mutex);
  recorded.push_back(std::move(request));
  changed.notify_all();
}

void TestBackupServer::Impl::stall() {
  std::unique_lock lock(mutex);
  const uint64_t generation = stall_generation;
  ++stalls_begun;
  changed.notify_all();
  changed.wait_for(lock, options.stall_limit,
                   [&] { return stopping || stall_generation != generation; });
}

void TestBackupServer::Impl::send_reply(TlsStream& io, const Reply& reply) {
  if (reply.stall_before_reply) {
    stall();
    throw ConnectionClosed{};
  }
  if (!reply.raw.empty()) {
    io.write(reply.raw);
    throw ConnectionClosed{};
  }
  const uint64_t body_total = reply.body.size() * reply.body_repeat;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? reason_of(reply.status) : reply.reason) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : reply.headers) {
    head += k + ": " + v + "\r\n";
    if (iequals(k, "Content-Length")) has_length = true;
  }
  if (reply.content_length && !has_length) head += "Content-Length: " + std::to_string(body_total) + "\r\n";
  if (reply.close) head += "Connection: close\r\n";
  head += "\r\n";
  io.write(head);

  uint64_t limit = body_total;
  if (reply.cut_body_at) limit = std::min(limit, *reply.cut_body_at);
  if (reply.stall_body_at) limit = std::min(limit, *reply.stall_body_at);
  uint64_t sent = 0;
  for (uint64_t i = 0; i < reply.body_repeat && sent < limit; ++i) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(reply.body.size(), limit - sent));
    io.write(std::string_view(reply.body).substr(0, n));
    sent += n;
  }
  if (reply.stall_body_at) stall();
  if (reply.cut_body_at || reply.stall_body_at || reply.close) throw ConnectionClosed{};
}

bool TestBackupServer::Impl::serve_one(TlsStream& io, int number) {
  RecordedRequest req;
  req.connection = number;
  std::string line = io.read_line();
  while (line.empty()) line = io.read_line();  // tolerate stray blank lines between requests
  const size_t s1 = line.find(' ');
  const size_t s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) throw ConnectionClosed{};
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  for (std::string h = io.read_line(); !h.empty(); h = io.read_line()) {
    req.raw_headers.push_back(h);
    const size_t colon = h.find(':');
    if (colon == std::string::npos) req.headers.emplace_back(trim(h), "");
    else req.headers.emplace_back(h.substr(0, colon), trim(std::string_view(h).substr(colon + 1)));
  }

  std::optional<Reply> reply;
  {
    std::lock_guard g(mutex);
    if (!queue.empty()) {
      reply = std::move(queue.front());
      queue.pop_front();
    }
  }
  const auto expect = req.header("Expect");
  if (expect && iequals(trim(*expect), "100-continue")) io.write("HTTP/1.1 100 Continue\r\n\r\n");

  const std::optional<uint64_t> drop = reply ? reply->drop_request_at : std::nullopt;
  const bool keep = options.record_bodies;
  req.complete = read_body(io, req, drop, [&](const char* data, size_t n) {
    req.body_size += n;
    if (keep) req.body.append(data, n);
  });
  if (!req.complete || drop) {
    record(std::move(req));
    throw ConnectionClosed{};
  }

  if (!reply) {
    std::function<std::optional<Reply>(const RecordedRequest&)> h;
    {
      std::lock_guard g(mutex);
      h = handler;
    }
    if (h) reply = h(req);
    if (!reply) {
      std::lock_guard g(mutex);
      reply = default_reply;
    }
  }
  const auto conn = req.header("Connection");
  const bool client_closes = conn && iequals(trim(*conn), "close");
  record(std::move(req));
  send_reply(io, *reply);
  return !client_closes;
}

void TestBackupServer::Impl::serve(int fd, int number) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    {
      std::lock_guard g(mutex);
      ++connections;
    }
    auto io = std::make_unique<TlsStream>(ssl);
    try {
      while (serve_one(*io, number)) {
      }
    } catch (const ConnectionClosed&) {
    } catch (const std::exception&) {
    }
    SSL_shutdown(ssl);
  } else {
    std::lock_guard g(mutex);
    ++handshake_failures;
  }
  SSL_free(ssl);
  ERR_clear_error();
  {
    std::lock_guard g(mutex);
    live_fds.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void TestBackupServer::Impl::accept_loop() {
  int number = 0;
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard g(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    live_fds.insert(fd);
    const int n = ++number;
    workers.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

TestBackupServer::TestBackupServer(const TestCa& ca) : TestBackupServer(ca, Options{}) {}

TestBackupServer::TestBackupServer(const TestCa& ca, Options options) : impl_(std::make_unique<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not kill the test process
  Impl& s = *impl_;
  s.options = std::move(options);
  const ServerCertificate cert = s.options.certificate ? *s.options.certificate : ca.issue_loopback();

  s.ctx = SSL_CTX_new(TLS_server_method());
  if (!s.ctx) fail("SSL_CTX_new failed");
  BIO* cbio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x509 = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
  BIO_free(cbio);
  BIO* kbio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  const bool ok = x509 && key && SSL_CTX_use_certificate(s.ctx, x509) == 1 &&
                  SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
  X509_free(x509);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(s.ctx);
    fail("cannot load the server certificate");
  }

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 64) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(s.wake_pipe, O_CLOEXEC) != 0) {
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    SSL_CTX_free(s.ctx);
    fail(std::string("cannot listen: ") + std::strerror(errno));
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TestBackupServer::~TestBackupServer() { stop(); }

void TestBackupServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard g(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    s.changed.notify_all();
  }
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(s.wake_pipe[1], &byte, 1);
  s.acceptor.join();
  std::list<std::thread> workers;
  {
    std::lock_guard g(s.mutex);
    for (int fd : s.live_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
  ::close(s.listen_fd);
  ::close(s.wake_pipe[0]);
  ::close(s.wake_pipe[1]);
  SSL_CTX_free(s.ctx);
}

int TestBackupServer::port() const { return impl_->port; }
std::string TestBackupServer::host_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string TestBackupServer::url(std::string_view path) const {
  return "https://" + host_port() + std::string(path);
}

void TestBackupServer::enqueue(Reply reply, size_t times) {
  std::lock_guard g(impl_->mutex);
  for (size_t i = 0; i < times; ++i) impl_->queue.push_back(reply);
}

void TestBackupServer::set_default(Reply reply) {
  std::lock_guard g(impl_->mutex);
  impl_->default_reply = std::move(reply);
}

void TestBackupServer::set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler) {
  std::lock_guard g(impl_->mutex);
  impl_->handler = std::move(handler);
}

void TestBackupServer::release_stalls() {
  std::lock_guard g(impl_->mutex);
  ++impl_->stall_generation;
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> TestBackupServer::requests() const {
  std::lock_guard g(impl_->mutex);
  return impl_->recorded;
}

size_t TestBackupServer::request_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->recorded.size();
}

bool TestBackupServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

bool TestBackupServer::wait_for_stalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalls_begun >= count; });
}

void TestBackupServer::clear_requests() {
  std::lock_guard g(impl_->mutex);
  impl_->recorded.clear();
}

int TestBackupServer::connection_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->connections;
}

int TestBackupServer::handshake_failures() const {
  std::lock_guard g(impl_->mutex);
  return impl_->handshake_failures;
}

}  // namespace vclient::testing
