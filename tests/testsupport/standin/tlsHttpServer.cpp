/*
 * Serves HTTP/1.1 requests over TLS, one after another on a connection, and hands each to a
 * handler with a streaming body reader and a responder. `serve` loops over `serve_one`, which
 * parses the head, runs the handler, turns an `HttpError` into a JSON answer and drops what is
 * left of the body. Reader and responder share one `TlsConnection`, so the body must be consumed
 * to its exact end before the next request can be parsed. Answers gather in that connection's
 * buffer until a flush, and `ConnectionClosed` unwinds through the layers to end the connection.
 */
#include "testsupport/standin/tlsHttpServer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "testsupport/testBackupServer.hpp"
#include "testsupport/testHttpText.hpp"
#include "testsupport/tlsListener.hpp"

namespace vclient::testing {

using detail::iequals;
using detail::trim;

// Buffered blocking reads and writes over one TLS connection. Writes gather in a buffer
// that goes out when it fills and at `flush`, so that an answer leaves in few large TLS
// records rather than one per piece.
class TlsConnection {
 public:
  explicit TlsConnection(ssl_st* ssl) : ssl_(ssl) { out_.reserve(kBufSize); }

  // Returns the line without its LF or CR LF. A line may span several fills, so the pieces are
  // appended until a newline turns up.
  std::string read_line() {
    std::string line;
    for (;;) {
      if (pos_ == len_) fill();
      const char* start = buf_.get() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      line.append(start, take);
      pos_ += take + (nl ? 1 : 0);
      if (nl) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Bounds the memory a peer can claim by sending no newline: the check comes after each piece
      // that lacks one.
      if (line.size() > 64 * 1024) throw ConnectionClosed{};
    }
  }

  // Exactly `n` bytes into `out`, which the peer is bound to send (the rest of a body or
  // of a chunk): large reads go straight to the caller's buffer, many records at a time.
  void read_exact(char* out, size_t n) {
    const size_t buffered = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.get() + pos_, buffered);
    pos_ += buffered;
    // The loop is entered only with the buffer used up, so reading past it into `out` cannot put
    // bytes out of order.
    for (size_t got = buffered; got < n;) {
      // A short remainder goes through the buffer, since the same read may also bring the start of
      // what follows. With 100 bytes wanted and 300 received, 200 stay buffered for the next
      // `read_line`.
      if (n - got < kDirectRead) {
        fill();
        const size_t take = std::min(n - got, len_);
        std::memcpy(out + got, buf_.get(), take);
        pos_ = take;
        got += take;
        continue;
      }
      const int r = SSL_read(ssl_, out + got, static_cast<int>(std::min<size_t>(n - got, 1 << 30)));
      if (r <= 0) throw ConnectionClosed{};
      got += static_cast<size_t>(r);
    }
  }

  void write(std::string_view data) {
    // Pending bytes go out first when the new piece does not fit, and also before a piece of 128
    // KiB or more, which bypasses the buffer and would otherwise overtake them.
    if (out_.size() + data.size() > kBufSize || data.size() >= kBufSize / 2) flush();
    if (data.size() >= kBufSize / 2) return send(data);
    out_.append(data);
  }

  void flush() {
    if (out_.empty()) return;
    // The buffer is emptied before sending, so that if `send` throws, the flush in `serve`'s error
    // path does not send the same bytes twice.
    const std::string pending = std::exchange(out_, std::string());
    out_.reserve(kBufSize);
    send(pending);
  }

 private:
  static constexpr size_t kBufSize = 256 * 1024;
  static constexpr size_t kDirectRead = 16 * 1024;  // about one TLS record

  void fill() {
    const int n = SSL_read(ssl_, buf_.get(), static_cast<int>(kBufSize));
    if (n <= 0) throw ConnectionClosed{};
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }

  // SSL_write takes an int length, hence the cap at 1 GiB per call; the loop carries on with
  // whatever was not yet taken.
  void send(std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) throw ConnectionClosed{};
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  ssl_st* ssl_;
  std::unique_ptr<char[]> buf_{new char[kBufSize]};
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string out_;  // written, not yet sent
};

// Without a "?", `find` gives npos and `substr` returns the whole target.
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::string HttpRequest::query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Splits at "&", then at the first "=" of each pair, before decoding, so that an encoded separator
// stays part of its name or value. "a=1&&b" gives (a, 1) and (b, ""): empty pairs are skipped and
// a missing "=" means an empty value.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    fields.emplace_back(form_decode(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
  }
  return fields;
}

// ---- Body -------------------------------------------------------------------------------

BodyReader::BodyReader(TlsConnection& io, const HttpRequest& request) : io_(io) {
  // Chunked framing takes precedence over a Content-Length. With neither header the body is empty
  // and `done_` is set at once, so no read waits for bytes that will not come.
  const auto te = request.header("Transfer-Encoding");
  chunked_ = te && iequals(trim(*te), "chunked");
  if (!chunked_) {
    const auto cl = request.header("Content-Length");
    try {
      left_ = cl ? std::stoull(trim(*cl)) : 0;
    } catch (const std::exception&) {
      throw ConnectionClosed{};
    }
    done_ = left_ == 0;
  }
}

// One call stays within one chunk, so it may return less than `n` before the end. For "5 CR LF
// hello CR LF 0 CR LF CR LF" and n = 3 the calls return 3, 2 and then 0.
size_t BodyReader::read(char* buf, size_t n) {
  if (done_ || n == 0) return 0;
  if (chunked_ && left_ == 0) {
    const std::string size_line = io_.read_line();
    try {
      left_ = std::stoull(size_line, nullptr, 16);
    } catch (const std::exception&) {
      throw ConnectionClosed{};
    }
    if (left_ == 0) {
      // Trailer lines after the last chunk are dropped up to the blank line, which leaves the
      // connection at the start of the next request.
      while (!io_.read_line().empty()) {
      }
      done_ = true;
      return 0;
    }
  }
  const auto got = static_cast<size_t>(std::min<uint64_t>(n, left_));
  io_.read_exact(buf, got);
  left_ -= got;
  if (left_ == 0) {
    if (chunked_) io_.read_line();  // the CR LF after the chunk
    else done_ = true;
  }
  return got;
}

std::string BodyReader::read_all(uint64_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (size_t n; (n = read(buf, sizeof buf)) > 0;) {
    // Checked before appending, so a body of exactly `limit` bytes passes and `out` never grows
    // beyond it.
    if (out.size() + n > limit) throw HttpError(413, "body too large");
    out.append(buf, n);
  }
  return out;
}

void BodyReader::drain() {
  std::unique_ptr<char[]> buf(new char[256 * 1024]);
  while (read(buf.get(), 256 * 1024) > 0) {
  }
}

// ---- Answer -----------------------------------------------------------------------------

namespace {
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Leaves the head open: the caller adds its framing header and the blank line.
std::string head(int status, std::string_view content_type) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  if (!content_type.empty()) h.append("Content-Type: ").append(content_type).append("\r\n");
  return h;
}
}  // namespace

void HttpResponder::send(int status, std::string_view content_type, std::string_view body) {
  if (cut_) throw ConnectionClosed{};
  // Set before anything is written, so that a failure from here on cannot lead `serve_one` to put
  // a second head on the connection.
  answered_ = true;
  std::string h = head(status, content_type);
  h += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  io_.write(h);
  write_body(body);
}

void HttpResponder::begin_chunked(int status, std::string_view content_type) {
  if (cut_) throw ConnectionClosed{};
  answered_ = true;
  chunked_ = true;
  io_.write(head(status, content_type) + "Transfer-Encoding: chunked\r\n\r\n");
}

void HttpResponder::write(std::string_view data) {
  if (cut_) throw ConnectionClosed{};
  // An empty chunk has size 0, which is the end marker of a chunked body, so an empty write must
  // send nothing.
  if (data.empty()) return;
  char size[32];
  // The chunk size is in hexadecimal: 10 bytes of data are announced as "a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  io_.write(size);
  write_body(data);
  io_.write("\r\n");
}

void HttpResponder::flush() {
  if (cut_) throw ConnectionClosed{};
  io_.flush();
}

void HttpResponder::end() {
  if (cut_) throw ConnectionClosed{};
  io_.write("0\r\n\r\n");
  io_.flush();
}

// Both kinds of answer pass their body through here, so `sent_` counts body bytes without heads or
// chunk framing.
void HttpResponder::write_body(std::string_view data) {
  // Reaching the cut exactly counts as well. With a cut at 5, a first write of 10 bytes sends 5
  // and throws, after the chunk size or Content-Length has already announced all 10, so the client
  // can tell that the answer is broken.
  if (cut_at_ && sent_ + data.size() >= *cut_at_) {
    cut_ = true;  // nothing more goes out, whatever is written while the handler unwinds
    io_.write(data.substr(0, static_cast<size_t>(*cut_at_ - sent_)));
    io_.flush();
    throw ConnectionClosed{};
  }
  io_.write(data);
  sent_ += data.size();
}

// ---- Server -----------------------------------------------------------------------------

struct TlsHttpServer::Impl {
  HttpHandler handler;
  std::unique_ptr<TlsListener> listener;

  void serve(SSL* ssl);
  bool serve_one(TlsConnection& io);
};

bool TlsHttpServer::Impl::serve_one(TlsConnection& io) {
  HttpRequest req;
  std::string line = io.read_line();
  while (line.empty()) line = io.read_line();
  // The target lies between the first and the last space; a request line with fewer than two
  // spaces ends the connection.
  const size_t s1 = line.find(' ');
  const size_t s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) throw ConnectionClosed{};
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  for (std::string h = io.read_line(); !h.empty(); h = io.read_line()) {
    const size_t colon = h.find(':');
    if (colon == std::string::npos) throw ConnectionClosed{};
    req.headers.emplace_back(h.substr(0, colon), trim(std::string_view(h).substr(colon + 1)));
  }
  const auto expect = req.header("Expect");
  if (expect && iequals(trim(*expect), "100-continue")) {
    io.write("HTTP/1.1 100 Continue\r\n\r\n");
    // The client may hold its body back until it sees this line, so leaving it in the buffer could
    // make both sides wait for each other.
    io.flush();
  }

  BodyReader body(io, req);
  HttpResponder responder(io);
  try {
    handler(req, body, responder);
  } catch (const HttpError& e) {
    if (responder.answered()) {
      io.flush();  // what was answered before the failure
      throw ConnectionClosed{};
    }
    // The body is read to its end before the error answer, so a client still busy uploading gets
    // to send it all and then read the status.
    body.drain();
    const std::string text = std::string("{\"error\": \"") + e.what() + "\"}";
    responder.send(e.status, "application/json", text);
  }
  io.flush();
  // A handler may return without reading the whole body; the leftover bytes would otherwise be
  // parsed as the next request line.
  body.drain();
  const auto conn = req.header("Connection");
  return !(conn && iequals(trim(*conn), "close"));
}

void TlsHttpServer::Impl::serve(SSL* ssl) {
  // Lets OpenSSL take more than one record from the socket at a time, as far as its read buffer
  // allows.
  SSL_set_read_ahead(ssl, 1);
  TlsConnection io(ssl);
  // ConnectionClosed, or a handler that failed, ends the connection without an answer
  // (what was written of one goes out first).
  try {
    while (serve_one(io)) {
    }
  } catch (...) {
    try {
      io.flush();
    } catch (...) {
      // The peer is gone.
    }
    throw;
  }
}

TlsHttpServer::TlsHttpServer(const ServerCertificate& certificate, HttpHandler handler, uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // The handler is in place before the listener exists, because a connection may call `serve` as
  // soon as there is one. The callback's reference stays valid since `Impl` lives on the heap,
  // owned by `impl_`.
  s.handler = std::move(handler);
  // Bodies arrive many TLS records per socket read.
  constexpr std::size_t kReadAhead = 256 * 1024;
  s.listener = std::make_unique<TlsListener>(
      "standin", certificate, port, TlsListener::Callbacks{[&s](SSL* ssl, int) { s.serve(ssl); }, {}}, kReadAhead);
}

TlsHttpServer::~TlsHttpServer() { stop(); }

void TlsHttpServer::stop() { impl_->listener->stop(); }

int TlsHttpServer::port() const { return impl_->listener->port(); }

}  // namespace vclient::testing
