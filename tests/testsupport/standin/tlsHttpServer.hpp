// Test support: a small HTTPS/1.1 server on 127.0.0.1 for the backup server stand-in.
//
// One thread per connection, keep-alive, request bodies handed to the handler as a stream
// (Content-Length or chunked) so that a large upload never sits in memory, and answers
// either whole or streamed in chunks. The handler runs on the connection's thread; it
// may throw `HttpError` to answer with a status and a short text. Any other exception, or
// `ConnectionClosed`, closes the connection without an answer.
//
// Threads: `stop` and the destructor may be called from any thread; they close every
// connection and join every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/testCa.hpp"

struct ssl_st;

namespace vclient::testing {

// Ends the handling of a request with this status and text body.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

// Ends the connection at once (the peer went away, or a fault asks for a broken answer).
struct ConnectionClosed {};

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;

  [[nodiscard]] std::string path() const;   // target up to "?"
  [[nodiscard]] std::string query() const;  // after "?", "" when none
  // Value of the first header `name` (case-insensitive), nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Decodes an "application/x-www-form-urlencoded" text (a form body or a query) into its
// fields, in order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text);

class TlsConnection;

// The body of the request being handled, read piece by piece.
class BodyReader {
 public:
  BodyReader(TlsConnection& io, const HttpRequest& request);
  // Reads up to `n` bytes into `buf`; 0 at the end of the body. Throws ConnectionClosed
  // when the body ends early.
  size_t read(char* buf, size_t n);
  // The rest of the body; throws HttpError 413 past `limit` bytes.
  std::string read_all(uint64_t limit = 64 << 20);
  // Reads and drops the rest of the body.
  void drain();

 private:
  TlsConnection& io_;
  bool chunked_ = false;
  uint64_t left_ = 0;  // bytes left of the body (Content-Length) or of the current chunk
  bool done_ = false;
};

// The answer to the request being handled.
class HttpResponder {
 public:
  explicit HttpResponder(TlsConnection& io) : io_(io) {}
  // A whole answer.
  void send(int status, std::string_view content_type, std::string_view body);
  // A streamed answer: the head, then `write` any number of times, then `end`.
  void begin_chunked(int status, std::string_view content_type);
  void write(std::string_view data);
  // Sends what was written so far at once, instead of when the send buffer is full.
  void flush();
  void end();
  // Closes the connection once `bytes` of the answer's body are sent (a broken answer):
  // that write and every later one throw ConnectionClosed.
  void cut_after(uint64_t bytes) { cut_at_ = bytes; }
  [[nodiscard]] bool answered() const noexcept { return answered_; }

 private:
  void write_body(std::string_view data);

  TlsConnection& io_;
  bool answered_ = false;
  bool chunked_ = false;
  uint64_t sent_ = 0;
  std::optional<uint64_t> cut_at_;
  bool cut_ = false;  // the cut is made
};

using HttpHandler = std::function<void(const HttpRequest&, BodyReader&, HttpResponder&)>;

class TlsHttpServer {
 public:
  // Listens on 127.0.0.1:`port` (0: an ephemeral port) with `certificate`.
  // Throws std::runtime_error when the certificate cannot be loaded or the port is taken.
  TlsHttpServer(const ServerCertificate& certificate, HttpHandler handler, uint16_t port = 0);
  ~TlsHttpServer();
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;

  // Closes every connection and joins the threads. Idempotent.
  void stop();
  [[nodiscard]] int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vclient::testing
