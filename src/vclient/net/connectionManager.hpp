// The transfer client: the one road from the client library to the backup server.
//
// A `ConnectionManager` owns one libcurl easy handle, reused for every `request` and
// `get_file` of the object (so connections and resolved names serve the next transfer).
// It borrows the job's `ConfigManager` and reads the server address from it at every
// attempt. A server endpoint describes its exchange as one `Request`; each transfer
// operation is one attempt wrapped by the retry policy `retry`: up to 11 attempts with
// growing waits (the waits are injectable). Only HTTPS is spoken, always verified
// through the process-wide TLS settings (tlsSettings.hpp), over HTTP/1.1; redirects are
// followed only to https on the same host.
//
// Threads: one object per thread; the object and its handle take no lock. The fault-
// injection list (`set_failures_list` / `request_fails`) is process-wide and locked.
// `get_file` may run its check on a thread of its own, joined before it returns.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vclient/baseClass.hpp"
#include "vclient/error.hpp"
#include "vclient/net/responseStream.hpp"
#include "vclient/net/vResponse.hpp"
#include "vclient/value.hpp"

namespace vclient {

class ConfigManager;
class StreamBuffer;

// HTTP statuses that `request` accepts; `get_file` accepts 200 alone.
inline constexpr std::array<long, 2> ALLOWED_CODE{200, 201};
// Retries after the first attempt: 11 attempts in all.
inline constexpr int MAXTRY = 10;
// Seconds of sleep before retry i + 1 (after the failure of attempt i + 1). The last
// entry is never reached: the failure of attempt 11 ends the retries.
inline constexpr std::array<int, 11> WAITTIME{0, 0, 1, 1, 15, 15, 60, 120, 360, 1200, 3600};

// An answer whose HTTP status is not accepted. Its text is "{method} {url}: {code}",
// then " \nHeaders: {headers}" when header lines are given and " \nResponse: {response}"
// when a response text is given. The raisers pass URLs and header lines with credentials
// already masked.
class ServerApiException : public Error {
 public:
  ServerApiException(long http_response_code, std::string method, std::string url,
                     const std::vector<std::string>& headers = {}, std::string response = {});

  long http_response_code;
  std::string method;
  std::string url;
  std::string response;
};

// A transport failure reported by libcurl (connection, TLS, time-out, broken body ...).
class TransferError : public Error {
 public:
  TransferError(int curl_code, const std::string& message) : Error(message), curl_code(curl_code) {}
  int curl_code;
};

// A redirect to another host or to a scheme other than https; names the target host.
class RedirectRefused : public Error {
 public:
  using Error::Error;
};

// A request that must not be sent as asked: a server address that is not https, or a
// header name or value holding CR, LF or NUL. Never retried: it cannot succeed.
class RequestRefused : public Error {
 public:
  using Error::Error;
};

// Sleeps the calling thread for the given seconds (injectable so tests never sleep).
using Sleeper = std::function<void(int seconds)>;

// What the retry policy needs besides the operation.
struct RetryPolicy {
  Sleeper sleep;                 // empty: the real sleep
  std::ostream* trace = nullptr; // where each failed attempt is described; null: stderr
};

namespace detail {
void retry_sleep(const RetryPolicy& policy, int seconds);
void retry_trace(const RetryPolicy& policy, const char* function, int attempt, const std::exception& e);
// Logs the warning of a failed attempt n (0-based) and returns its wait in seconds.
int retry_warn(const char* function, int n, const std::exception& e);
void retry_give_up(const char* function, const std::exception& e);
}  // namespace detail

// Runs `op` under the retry policy: an error of the family `Family` (every std::exception
// by default, a RequestRefused aside) is described on the trace stream and, up to MAXTRY
// times, logged as "{function} request error: {error} (retry after {time})" followed by a
// wait of WAITTIME[n] seconds and a new attempt; the failure of attempt MAXTRY + 1 logs
// "request error in {function}: {error})" at critical level and is rethrown. Anything
// outside the family (an ExitRequest, a RequestRefused) passes through at once.
template <typename Family = std::exception, typename Op>
auto retry(const char* function, const RetryPolicy& policy, Op&& op) -> std::invoke_result_t<Op&> {
  for (int n = 0;; ++n) {
    try {
      return op();
    } catch (const RequestRefused&) {
      throw;
    } catch (const Family& e) {
      detail::retry_trace(policy, function, n + 1, e);
      if (n == MAXTRY) {
        detail::retry_give_up(function, e);
        throw;
      }
      detail::retry_sleep(policy, detail::retry_warn(function, n, e));
    }
  }
}

// The full URL of request path `uri` for the configured `server` address: "https://" put
// in front when it names no scheme, ":4443" after the host when it names no port, then
// `uri` resolved against it (so a path in the address is replaced). Throws RequestRefused
// when the address names a scheme other than https, and when the address or `uri` cannot
// be read as a URL (no host, a port that is no number or out of range ...).
[[nodiscard]] std::string build_full_url(const std::string& server, const std::string& uri);

// The inflated body of a `get_file` download as its check sees it, before it replaces the
// target: the whole content in memory, or (a body too large to hold) the complete
// temporary file named by `path`.
struct DownloadedBody {
  std::optional<std::string_view> content;  // the bytes, when held in memory
  std::string path;                         // the temporary file, when not
};

// What `get_file` does with a complete download before it replaces the target.
struct FileDownloadOptions {
  // Throws to refuse the download: the target then stays as it was. Runs once, after the
  // transfer succeeded, and is not retried. May run on a thread of its own while the
  // content is written.
  std::function<void(const DownloadedBody&)> check;
  // Leaves the target untouched when it already is a 0600 regular file of this user, with
  // no other name, holding exactly the downloaded bytes (compared only for a body held in
  // memory). Such a download is not checked either: it changes nothing.
  bool keep_identical = false;
};

// Ordered name/value texts: form fields or header lines.
using Fields = std::vector<std::pair<std::string, std::string>>;

// A file whose bytes are a request's body.
struct UploadFile {
  std::string path;
};

// Where a request's body comes from besides form fields: nothing, an upload body (read,
// never copied whole; the caller owns it) or a file.
using BodySource = std::variant<std::monostate, StreamBuffer*, UploadFile>;

// One request to the backup server, as a server endpoint describes it. The body, by the
// first case that applies: the form fields (not empty) with "POST"; an upload body of
// length > 0 with "POST" or "PUT"; a file with any method; otherwise none. The method is
// compared exactly ("post" takes no body).
struct Request {
  std::string method = "GET";
  std::string path;  // server path, with its query when it has one
  Fields form;       // sent form-encoded in this order
  Fields headers;    // sent as "name:value" lines in this order (an empty value sends nothing)
  BodySource body;
};

class ConnectionManager : public BaseClass {
 public:
  struct Options {
    RetryPolicy retry;                 // waits and trace of the retry policy
    long stream_connect_timeout = 30;  // seconds, get_stream_file
    long stream_low_speed_limit = 1;   // bytes per second, get_stream_file ...
    long stream_low_speed_time = 300;  // ... below that for this many seconds fails
  };

  // Makes the easy handle with its fixed options. `config` must outlive the object.
  explicit ConnectionManager(const ConfigManager& config);
  ConnectionManager(const ConfigManager& config, Options options);
  ~ConnectionManager() override;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Makes `fail_list` the process-wide fault-injection list.
  static void set_failures_list(std::vector<bool> fail_list);
  // Takes the first entry of the fault-injection list; false when it is empty.
  static bool request_fails();

  // The full URL for request path `uri` from the configured server (see build_full_url).
  // No server configured: logs "Missing server in configuration file" and "Quitting ..."
  // (critical) and throws ExitRequest{255}. A server value of the wrong type: logs the
  // type error and throws Error("{label} unregistered") (ConfigNotFound without a label).
  [[nodiscard]] std::string get_full_url(const std::string& uri) const;

  // One request with retries: every attempt builds the full URL, adds the request's own
  // header lines ("Content-Type" for a form; "Expect" and "Transfert-Encoding", both empty,
  // for an upload; the fault header "vserver-bug-active:True" when the fault-injection list
  // says so, a line of that name removed otherwise) and sends it. Returns the response for
  // a status in ALLOWED_CODE. Throws ServerApiException for another status, TransferError,
  // RedirectRefused, IOError for the named file, RequestRefused (not retried), ExitRequest
  // (no server).
  VResponse request(const Request& request);

  // `request("GET", url, ...)` with the other arguments unchanged.
  VResponse get(const std::string& url, const Value& postdata = nullptr, Value* headers = nullptr,
                StreamBuffer* postbuffer = nullptr, const std::optional<std::string>& send_filename = std::nullopt);

  // The request of `request(const Request&)` from positional parts: form fields
  // `postdata` (an object), the caller's header map `headers` (may be null; values in
  // their text form), the upload body `postbuffer`, the file `send_filename`. A non-empty
  // caller's map also receives the request's own entries (an empty one stays empty).
  VResponse request(const std::string& method, const std::string& url, const Value& postdata = nullptr,
                    Value* headers = nullptr, StreamBuffer* postbuffer = nullptr,
                    const std::optional<std::string>& send_filename = std::nullopt);

  // Downloads `url` (with the query `data`, an object, when not empty) and inflates its
  // gzip or zlib body into a 0600 temporary file beside `filename`, which replaces
  // `filename` only after a 200 answer whose body inflated completely and passed
  // `options.check`; otherwise `filename` stays as it was. A body of up to 64 MiB is held
  // in memory and, when it is one gzip member of at most 128 MiB, inflated there at once;
  // any other body is inflated as it arrives. The transfer is retried (see `request`);
  // the check and the writing of a body inflated in memory are not.
  // Throws like `request` (status other than 200 included), Error when the body did not
  // inflate completely, IOError for the file, and what the check throws.
  void get_file(const std::string& url, const std::string& filename, const Value& data,
                const FileDownloadOptions& options = {});

  // Opens a streamed GET of `url` (query `data`) on a handle of its own, over a connection
  // kept from this object's previous streams when one is open; returns once the
  // final answer's status and headers have arrived. The body is read from the stream as
  // it arrives, uninflated. Throws ServerApiException for a status outside 200..299 and
  // like `request` otherwise; errors while reading are the reader's and are not retried.
  std::unique_ptr<ResponseStream> get_stream_file(const std::string& url, const Value& data);

 private:
  // One attempt of each operation; the retry policy wraps them.
  VResponse request_once(const Request& request);
  class Download;  // one attempt's download: its temporary file and inflated content
  std::unique_ptr<Download> get_file_once(const std::string& url, const std::string& filename,
                                          const Value& data);
  std::unique_ptr<ResponseStream> get_stream_file_once(const std::string& url, const Value& data);

  struct Handle;

  const ConfigManager& config_;
  const Options options_;
  std::unique_ptr<Handle> handle_;  // the easy handle and its error buffer
  bool last_fault_header_ = false;  // whether the latest attempt of `request` sent it
  std::shared_ptr<StreamConnections> stream_connections_;  // made by the first stream
};

}  // namespace vclient
