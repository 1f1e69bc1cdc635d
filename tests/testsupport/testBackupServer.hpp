// Test helper: a scripted HTTPS backup server on 127.0.0.1, for tests and benchmarks.
//
// The server listens on an ephemeral port of 127.0.0.1 with a certificate from a `TestCa`
// (HTTP/1.1 over TLS, keep-alive, one thread per connection). It records every request
// (method, target, headers in arrival order with their names as sent, body) and answers
// from a script:
//   1. the queue of `Reply` objects given to `enqueue`, first in first out, taken as soon as
//      a request's headers have arrived (so a reply can also cut the request body short);
//   2. else the handler given to `set_handler`, called with the complete request;
//   3. else the default reply (`set_default`; 200 with an empty body at first).
// A request is recorded before its reply is sent, so a client holding an answer always
// finds its request in `requests()`. A request that carries "Expect: 100-continue" gets the
// interim "100 Continue" answer before its body is read. Chunked request bodies are decoded.
//
// Replies can carry any status, headers in a fixed order, plain/gzip/zlib bodies, a
// redirect, raw bytes sent verbatim (broken or interim answers), a body cut short, a
// dropped request and a stall. A stall waits until `release_stalls()`, `stop()` or the
// stall limit (Options), then closes the connection: nothing waits for ever.
//
// Typical use:
//   TestCa ca;
//   vclient::set_ca_bundle(ca.bundle_path());
//   TestBackupServer server(ca);
//   server.enqueue(Reply::json(R"({"ok": 1})"));
//   ... client talks to server.url("/start") or server.host_port() ...
//   auto reqs = server.requests();   // reqs[0].method, .target, .headers, .body, .form()
//
// All members are safe from any thread. The destructor stops the server and joins its
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/testCa.hpp"

namespace vclient::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;   // the request line's target: path and query, as sent
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in arrival order, names as sent, values trimmed
  std::vector<std::string> raw_headers;  // the same header lines exactly as sent (no CR LF)
  std::string body;     // the body (chunked bodies decoded); empty when bodies are not recorded
  uint64_t body_size = 0;  // bytes of body received
  bool complete = true;    // false when the body ended early (client broke off, or drop_request_at)
  int connection = 0;      // number of the TLS connection it came on (1, 2, ...)

  [[nodiscard]] std::string path() const;   // target up to "?"
  [[nodiscard]] std::string query() const;  // after "?", "" when none
  // The value of the first header `name` (case-insensitive); nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // How many header lines named `name` (case-insensitive) arrived.
  [[nodiscard]] size_t header_count(std::string_view name) const;
  // The body decoded as "application/x-www-form-urlencoded" fields, in order.
  [[nodiscard]] HeaderList form() const;
  // The query decoded the same way, in order.
  [[nodiscard]] HeaderList query_fields() const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string reason;   // status text; empty: the usual text of `status` ("OK", "Not Found" ...)
  HeaderList headers;   // sent in this order, after the status line
  std::string body;     // sent as is (use gzip_compress / zlib_compress for encoded bodies)
  uint64_t body_repeat = 1;    // the body is sent this many times (large bodies, little memory)
  bool content_length = true;  // add "Content-Length" unless `headers` hold one
  bool close = false;          // add "Connection: close" and close after the reply
  // When not empty: these bytes are sent verbatim in place of status, headers and body,
  // and the connection is closed afterwards.
  std::string raw;
  std::optional<uint64_t> cut_body_at;    // send headers and this many body bytes, then close
  std::optional<uint64_t> stall_body_at;  // send headers and this many body bytes, then stall
  bool stall_before_reply = false;        // stall before sending anything
  // Read only this many bytes of the request body, then close without an answer (a
  // connection broken during an upload). Honoured for queued replies only.
  std::optional<uint64_t> drop_request_at;

  [[nodiscard]] static Reply status_only(int status);
  [[nodiscard]] static Reply json(std::string body, int status = 200);
  [[nodiscard]] static Reply text(std::string body, int status = 200);
  [[nodiscard]] static Reply gzip(std::string_view plain, int status = 200);
  [[nodiscard]] static Reply zlib(std::string_view plain, int status = 200);
  // `status` (301, 302, 303, 307, 308) with "Location: location" and an empty body.
  [[nodiscard]] static Reply redirect(std::string location, int status = 302);
  [[nodiscard]] static Reply raw_bytes(std::string bytes);
};

// The gzip (RFC 1952) and zlib (RFC 1950) compression of `plain`.
[[nodiscard]] std::string gzip_compress(std::string_view plain);
[[nodiscard]] std::string zlib_compress(std::string_view plain);
// Decodes "%XX" and "+" of a form or query text.
[[nodiscard]] std::string form_decode(std::string_view text);

class TestBackupServer {
 public:
  struct Options {
    // The server certificate; when absent, `ca.issue_loopback()`.
    std::optional<ServerCertificate> certificate;
    // Keep request bodies in `RecordedRequest::body` (off for benchmarks: sizes only).
    bool record_bodies = true;
    // Longest wait of a stall; a stall also ends at release_stalls() and stop().
    std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
  };

  // Starts listening on 127.0.0.1 (ephemeral port). Throws std::runtime_error on failure.
  explicit TestBackupServer(const TestCa& ca);
  TestBackupServer(const TestCa& ca, Options options);
  ~TestBackupServer();
  TestBackupServer(const TestBackupServer&) = delete;
  TestBackupServer& operator=(const TestBackupServer&) = delete;

  // Closes every connection, ends stalls and joins the threads. Idempotent.
  void stop();

  [[nodiscard]] int port() const;
  // "127.0.0.1:<port>", the form of the `params.server` setting.
  [[nodiscard]] std::string host_port() const;
  // "https://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // Script.
  void enqueue(Reply reply, size_t times = 1);
  void set_default(Reply reply);
  // Called for a request when the queue is empty; nullopt falls back to the default reply.
  void set_handler(std::function<std::optional<Reply>(const RecordedRequest&)> handler);
  // Ends the current stalls (their connections are closed).
  void release_stalls();

  // Observations.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] size_t request_count() const;
  // Waits until at least `count` requests are recorded; false on time-out.
  [[nodiscard]] bool wait_for_requests(size_t count,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until at least `count` stalls have begun; false on time-out.
  [[nodiscard]] bool wait_for_stalls(size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();
  // TLS connections whose handshake succeeded / failed so far.
  [[nodiscard]] int connection_count() const;
  [[nodiscard]] int handshake_failures() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vclient::testing
