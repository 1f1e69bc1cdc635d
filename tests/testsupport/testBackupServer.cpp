/*
 * Plays a scripted backup server over TLS: it records the requests it gets and answers them with
 * replies set by the test, including stalled, cut or raw ones. The listener calls `serve` for a
 * connection, which loops over `serve_one`: parse the head, pick a reply, read the body, record
 * the request, then `send_reply`. Faults close the connection by throwing `ConnectionClosed`,
 * which leaves that loop. Connection threads and the test share the reply queue, the records and
 * the counters under one mutex, and `changed` wakes those who wait for requests or stalls.
 */
#include "testsupport/testBackupServer.hpp"
#include "testsupport/testHttpText.hpp"
#include "testsupport/tlsListener.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vclient::testing {
namespace {

using detail::iequals;
using detail::trim;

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

  // Returns the line without its LF or CR LF, refilling the buffer as often as needed; a line
  // still unfinished past 1 MiB ends the connection.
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
    // A closed peer gives a short count here instead of an exception, so that the part of the body
    // that did arrive can still be recorded.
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
      // `sink` gets a pointer into the buffer, which the next fill overwrites, so it must copy
      // what it wants to keep.
      sink(buf_ + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  // Unbuffered, unlike the reads: the bytes are handed to OpenSSL before this returns, so a stall
  // or close that follows finds them already written.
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
  std::unique_ptr<TlsListener> listener;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // requests recorded, stalls begun or released
  // Guarded by mutex.
  bool stopping = false;
  std::deque<Reply> queue;
  Reply default_reply;
  std::function<std::optional<Reply>(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;
  // Raised by `release_stalls`; a stall waits for it to differ from the value it saw at its start.
  uint64_t stall_generation = 0;
  // Only ever grows: neither releasing stalls nor clearing the requests resets it.
  size_t stalls_begun = 0;
  int connections = 0;
  int handshake_failures = 0;

  void serve(SSL* ssl, int number);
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
  // Bytes that may still be read before the cut; without a limit it is too large to matter.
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
      // False when the peer closed or the limit falls inside this chunk. With a limit of 5 and two
      // chunks of 4, the first leaves a budget of 1, so one byte of the second is read and the
      // body counts as incomplete.
      if (io.read_exact(want, sink) < want || want < size) return false;
      budget -= want;
      // Takes the CR LF after the chunk's data, which would otherwise be read as the next size
      // line.
      io.read_line();
    }
  }
  const auto cl = req.header("Content-Length");
  const uint64_t length = cl ? std::stoull(trim(*cl)) : 0;
  const uint64_t want = std::min(length, budget);
  // Compared with the announced length and not with `want`, so a body cut by the limit is reported
  // as incomplete too.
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
  // Taking the generation under the lock ties this stall to releases made after it began; an
  // earlier release does not let it through.
  const uint64_t generation = stall_generation;
  ++stalls_begun;
  changed.notify_all();
  // Ends at a release, at `stop`, or after `stall_limit`, whichever comes first; the wait gives up
  // the mutex, so other connections go on meanwhile.
  changed.wait_for(lock, options.stall_limit,
                   [&] { return stopping || stall_generation != generation; });
}

void TestBackupServer::Impl::send_reply(TlsStream& io, const Reply& reply) {
  // The order sets which option wins: a stall before the reply sends nothing at all, and raw bytes
  // replace the status line, headers and body. Both close the connection afterwards.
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
  // Announces the full length even when the body is to be cut or stalled, which is how the client
  // notices the missing part. A Content-Length among the reply's own headers takes its place, so a
  // test can announce a different one.
  if (reply.content_length && !has_length) head += "Content-Length: " + std::to_string(body_total) + "\r\n";
  if (reply.close) head += "Connection: close\r\n";
  head += "\r\n";
  io.write(head);

  // With both a cut and a stall set, the body stops at the smaller of the two.
  uint64_t limit = body_total;
  if (reply.cut_body_at) limit = std::min(limit, *reply.cut_body_at);
  if (reply.stall_body_at) limit = std::min(limit, *reply.stall_body_at);
  uint64_t sent = 0;
  // The body is repeated without building it in memory. "abc" three times with a cut at 5 writes
  // "abc" and then "ab". An empty body makes the limit 0, so the loop does not run whatever the
  // repeat count.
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
    // A header line without a colon is kept as a name with an empty value, so that the test can
    // inspect odd input.
    if (colon == std::string::npos) req.headers.emplace_back(trim(h), "");
    else req.headers.emplace_back(h.substr(0, colon), trim(std::string_view(h).substr(colon + 1)));
  }

  std::optional<Reply> reply;
  {
    // The queued reply is taken before the body is read because its `drop_request_at` decides how
    // much of the body to read. The queue is shared by the connections, so replies go out in the
    // order in which request heads are complete.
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
    // The size is counted even when bodies are not kept, so a test can check a large upload
    // without holding it.
    req.body_size += n;
    if (keep) req.body.append(data, n);
  });
  // `drop` is tested as well because a body no longer than the drop point reads as complete, yet
  // the connection must still close without an answer.
  if (!req.complete || drop) {
    record(std::move(req));
    throw ConnectionClosed{};
  }

  if (!reply) {
    std::function<std::optional<Reply>(const RecordedRequest&)> h;
    {
      std::lock_guard g(mutex);
      // The handler is copied under the lock and called outside it, so it can call this server's
      // own methods, which take the same non-recursive mutex, and a slow one does not block other
      // connections.
      h = handler;
    }
    // Asked only when the queue had no reply; if it returns none, the default reply is used.
    if (h) reply = h(req);
    if (!reply) {
      std::lock_guard g(mutex);
      reply = default_reply;
    }
  }
  const auto conn = req.header("Connection");
  const bool client_closes = conn && iequals(trim(*conn), "close");
  // Recorded before the reply goes out, so a client that has its answer will find the request in
  // `requests`. The Connection header is read beforehand, as `req` is moved from here.
  record(std::move(req));
  send_reply(io, *reply);
  return !client_closes;
}

void TestBackupServer::Impl::serve(SSL* ssl, int number) {
  {
    std::lock_guard g(mutex);
    ++connections;
  }
  // On the heap because the stream holds a 256 KiB buffer, a lot for a thread's stack.
  auto io = std::make_unique<TlsStream>(ssl);
  while (serve_one(*io, number)) {
  }
}

TestBackupServer::TestBackupServer(const TestCa& ca) : TestBackupServer(ca, Options{}) {}

TestBackupServer::TestBackupServer(const TestCa& ca, Options options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  // Reads the certificate choice from `s.options`, since the parameter has just been moved from.
  // Without one, the test CA issues a loopback certificate.
  const ServerCertificate cert = s.options.certificate ? *s.options.certificate : ca.issue_loopback();

  // Created last, as connections may arrive at once and use the state above. Port 0 lets the
  // system choose a free one, which `port` then reports.
  s.listener = std::make_unique<TlsListener>(
      "test backup server", cert, 0,
      TlsListener::Callbacks{[&s](SSL* ssl, int number) { s.serve(ssl, number); },
                             [&s] {
                               std::lock_guard g(s.mutex);
                               ++s.handshake_failures;
                             }});
}

TestBackupServer::~TestBackupServer() { stop(); }

void TestBackupServer::stop() {
  Impl& s = *impl_;
  {
    // Stalled threads are woken before the listener stops, so they need not sit out `stall_limit`.
    // The lock is released first because connection threads need the mutex to finish.
    std::lock_guard g(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    s.changed.notify_all();
  }
  s.listener->stop();
}

int TestBackupServer::port() const { return impl_->listener->port(); }
std::string TestBackupServer::host_port() const { return "127.0.0.1:" + std::to_string(port()); }
std::string TestBackupServer::url(std::string_view path) const {
  return "https://" + host_port() + std::string(path);
}

void TestBackupServer::enqueue(Reply reply, size_t times) {
  std::lock_guard g(impl_->mutex);
  // Stores `times` separate copies, one used up per request; 0 adds nothing.
  for (size_t i = 0; i < times; ++i) impl_->queue.push_back(reply);
}

void TestBackupServer::set_default(Reply reply) {
  std::lock_guard g(impl_->mutex);
  impl_->default_reply = std::move(reply);
}

void TestBackupServer::set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler) {
  std::lock_guard g(impl_->mutex);
  // A request that has already copied the previous handler still finishes with it.
  impl_->handler = std::move(handler);
}

void TestBackupServer::release_stalls() {
  std::lock_guard g(impl_->mutex);
  ++impl_->stall_generation;
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> TestBackupServer::requests() const {
  std::lock_guard g(impl_->mutex);
  // Returns a copy, so the caller can go through it while connections keep recording.
  return impl_->recorded;
}

size_t TestBackupServer::request_count() const {
  std::lock_guard g(impl_->mutex);
  return impl_->recorded.size();
}

bool TestBackupServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts what is recorded now, so after `clear_requests` the count starts again at 0. Returns
  // false when the timeout passes first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

bool TestBackupServer::wait_for_stalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts stalls since the server was made, including those already over: to wait for a second
  // one, pass 2.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalls_begun >= count; });
}

void TestBackupServer::clear_requests() {
  std::lock_guard g(impl_->mutex);
  // Drops the records alone; queued replies and the counters stay as they are.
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
