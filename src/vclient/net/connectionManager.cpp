#include "vclient/clock.hpp"
#include "vclient/net/connectionManager.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <cctype>
#include <thread>
#include <typeinfo>

#include "vclient/config/configManager.hpp"
#include "vclient/init.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/net/urlTools.hpp"
#include "vclient/velm.hpp"

namespace vclient {
namespace {

logging::Logger& module_logger() { return logging::getLogger("vclient.connectionManager"); }

CURL* handle_of(void* p) { return static_cast<CURL*>(p); }

struct FailuresList {
  std::mutex mutex;
  std::vector<bool> flags;  // guarded by mutex
};

FailuresList& failures() {
  static FailuresList list;
  return list;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

std::string exception_type(const std::exception& e) {
  if (dynamic_cast<const ServerApiException*>(&e)) return "ServerApiException";
  if (dynamic_cast<const TransferError*>(&e)) return "TransferError";
  if (dynamic_cast<const RedirectRefused*>(&e)) return "RedirectRefused";
  if (dynamic_cast<const IOError*>(&e)) return "IOError";
  if (dynamic_cast<const Error*>(&e)) return "Error";
  return typeid(e).name();
}

// libcurl's read callback over an upload body; keeps the body's error for after the call.
struct UploadSource {
  StreamBuffer* body = nullptr;
  std::FILE* file = nullptr;
  std::exception_ptr error;

  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto& s = *static_cast<UploadSource*>(self);
    const size_t want = size * count;
    try {
      if (s.file) {
        const size_t n = std::fread(buffer, 1, want, s.file);
        if (n < want && std::ferror(s.file)) throw io_error("read", "upload file", errno);
        return n;
      }
      const std::string piece = s.body->read(want);
      const size_t n = std::min(piece.size(), want);
      std::memcpy(buffer, piece.data(), n);
      return n;
    } catch (...) {
      s.error = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  // libcurl rewinds the body when it must send it again within one transfer (a reused
  // connection found closed, a redirect that keeps the body).
  static int seek(void* self, curl_off_t offset, int origin) {
    auto& s = *static_cast<UploadSource*>(self);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
      if (s.file) return std::fseek(s.file, 0, SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
      s.body->rewind();
      return CURL_SEEKFUNC_OK;
    } catch (...) {
      s.error = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Leaves no pointer to per-request storage on the handle once the request is over.
struct RequestScope {
  CURL* h;
  ~RequestScope() {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
  }
};

// True when the text before the first ":" is a scheme (letters, digits, "+", "-", ".");
// digits alone after the ":" (up to the end or a "/") are a port instead.
bool has_scheme(const std::string& server) {
  const size_t colon = server.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = server[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  size_t digits = colon + 1;
  while (digits < server.size() && std::isdigit(static_cast<unsigned char>(server[digits]))) ++digits;
  const bool port = digits == server.size() || (digits > colon + 1 && server[digits] == '/');
  return !port;
}

}  // namespace

// ---- ServerApiException -----------------------------------------------------------------

namespace {
std::string api_message(long code, const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers, const std::string& response) {
  std::string m = method + " " + url + ": " + std::to_string(code);
  if (!headers.empty()) m += " \nHeaders: " + quoted_list(headers);
  if (!response.empty()) m += " \nResponse: " + response;
  return m;
}
}  // namespace

ServerApiException::ServerApiException(long http_response_code, std::string method, std::string url,
                                       const std::vector<std::string>& headers, std::string response)
    : Error(api_message(http_response_code, method, url, headers, response)),
      http_response_code(http_response_code),
      method(std::move(method)),
      url(std::move(url)),
      response(std::move(response)) {}

// ---- retry policy -----------------------------------------------------------------------

namespace detail {

void retry_sleep(const RetryPolicy& policy, int seconds) {
  if (policy.sleep) policy.sleep(seconds);
  else clock().sleep_for(seconds);
}

void retry_trace(const RetryPolicy& policy, const char* function, int attempt, const std::exception& e) {
  std::ostream& out = policy.trace ? *policy.trace : std::cerr;
  out << "Failed attempt " << attempt << " of " << function << ":\n  " << exception_type(e) << ": " << e.what()
      << "\n";
}

int retry_warn(const char* function, int n, const std::exception& e) {
  const int wait = WAITTIME[static_cast<size_t>(n)];
  module_logger().warning(std::string(function) + " request error: " + e.what() + " (retry after " +
                          std::to_string(wait) + ")");
  return wait;
}

void retry_give_up(const char* function, const std::exception& e) {
  module_logger().critical("request error in " + std::string(function) + ": " + e.what() + ")");
}

}  // namespace detail

// ---- server address ---------------------------------------------------------------------

std::string build_full_url(const std::string& server, const std::string& uri) {
  std::string base = server;
  if (!has_scheme(base)) {
    base = "https://" + base;
  } else {
    const std::string scheme = base.substr(0, base.find(':'));
    std::string lowered = scheme;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered != "https")
      throw RequestRefused("connectionManager: server address " + net::mask_secrets(server) +
                           " refused: only https is spoken (the keys would travel in the clear)");
  }
  // Put ":4443" after the host when the authority names no port.
  const size_t start = base.find("://") == std::string::npos ? base.find(':') + 1 : base.find("://") + 3;
  size_t end = base.find_first_of("/?#", start);
  if (end == std::string::npos) end = base.size();
  const std::string authority = base.substr(start, end - start);
  const size_t at = authority.rfind('@');
  const std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
  const size_t bracket = hostport.rfind(']');
  const size_t colon = hostport.find(':', bracket == std::string::npos ? 0 : bracket);
  if (colon == std::string::npos) base.insert(end, ":4443");
  else if (colon + 1 == hostport.size()) base.insert(end, "4443");
  return net::resolve_url(base, uri);
}

std::string ConnectionManager::get_full_url(const std::string& uri) const {
  try {
    const Value server = get_server(config_);
    if (server.is_null()) {
      module_logger().critical("Missing server in configuration file");
      module_logger().critical("Quitting ...");
      throw ExitRequest{255};
    }
    if (!server.is_string()) throw TypeError("connectionManager: server address is not a text: " + server.dump());
    return build_full_url(server.get<std::string>(), uri);
  } catch (const TypeError& e) {
    module_logger().critical(e.what());
    const Value label = config_.get("label");
    throw Error(net::text_form(label) + " unregistered");
  }
}

// ---- object ------------------------------------------------------------------------------

ConnectionManager::ConnectionManager(const ConfigManager& config) : ConnectionManager(config, Options{}) {}

ConnectionManager::ConnectionManager(const ConfigManager& config, Options options)
    : BaseClass("ConnectionManager"), config_(config), options_(std::move(options)) {
  init();
  CURL* h = curl_easy_init();
  if (!h) throw Error("connectionManager: cannot create a transfer handle");
  curl_obj_ = h;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 3600L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 0L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  net::apply_common_options(h);  // verify peer (1) and host (2), CA bundle, NOSIGNAL, HTTP/1.1
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
  // Larger pieces than the defaults: segments and catalogues are megabytes.
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
}

ConnectionManager::~ConnectionManager() { curl_easy_cleanup(handle_of(curl_obj_)); }

void ConnectionManager::set_failures_list(std::vector<bool> fail_list) {
  auto& f = failures();
  std::lock_guard g(f.mutex);
  f.flags = std::move(fail_list);
}

bool ConnectionManager::request_fails() {
  auto& f = failures();
  std::lock_guard g(f.mutex);
  if (f.flags.empty()) return false;
  const bool first = f.flags.front();
  f.flags.erase(f.flags.begin());
  return first;
}

void ConnectionManager::throw_transfer_error(int code, const std::string& method,
                                             const std::string& full_url) const {
  const std::string detail = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(static_cast<CURLcode>(code));
  throw TransferError(code, net::mask_secrets(method + " " + full_url + ": (" + std::to_string(code) + ", '" +
                                              detail + "')"));
}

VResponse ConnectionManager::get(const std::string& url, const Value& postdata, Value* headers,
                                 StreamBuffer* postbuffer, const std::optional<std::string>& send_filename) {
  return request("GET", url, postdata, headers, postbuffer, send_filename);
}

VResponse ConnectionManager::request(const std::string& method, const std::string& url, const Value& postdata,
                                     Value* headers, StreamBuffer* postbuffer,
                                     const std::optional<std::string>& send_filename) {
  return retry("request", options_.retry,
               [&] { return request_once(method, url, postdata, headers, postbuffer, send_filename); });
}

namespace {

// What a request sends as its body, kept alive until its transfer has ended.
struct RequestBody {
  std::string form;
  UploadSource source;
  std::unique_ptr<std::FILE, FileCloser> file;
};

void set_upload(CURL* h, UploadSource& source, std::uint64_t length, Value& map) {
  curl_easy_setopt(h, CURLOPT_POST, 0L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &UploadSource::read);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &UploadSource::seek);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
  // Empty entries keep libcurl from sending them: no waiting for "100 Continue".
  map["Expect"] = "";
  map["Transfert-Encoding"] = "";
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
}

// Sets the body of the request by the first case that applies: form fields with "POST",
// an upload body of non-zero length with "POST" or "PUT", the named file; else none.
void set_body(CURL* h, const std::string& method, const Value& postdata, StreamBuffer* postbuffer,
              const std::optional<std::string>& send_filename, Value& map, RequestBody& body) {
  if (postdata.is_object() && !postdata.empty() && method == "POST") {
    body.form = net::form_encode(postdata);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.form.size()));
    map["Content-Type"] = "application/x-www-form-urlencoded";
  } else if (postbuffer && postbuffer->len() > 0 && (method == "POST" || method == "PUT")) {
    postbuffer->rewind();
    body.source.body = postbuffer;
    const std::uint64_t length = postbuffer->len();
    postbuffer->rewind();
    set_upload(h, body.source, length, map);
  } else if (send_filename) {
    body.file.reset(std::fopen(send_filename->c_str(), "rb"));
    if (!body.file) throw io_error("open", *send_filename, errno);
    struct stat st {};
    if (::lstat(send_filename->c_str(), &st) != 0) throw io_error("lstat", *send_filename, errno);
    body.source.file = body.file.get();
    set_upload(h, body.source, static_cast<std::uint64_t>(st.st_size), map);
  }
}

// The header lines "name:value" of `map`, also as a libcurl list. Throws RequestRefused
// for a name or value holding CR, LF or NUL (and for an empty name).
SlistPtr header_list(const Value& map, std::vector<std::string>& lines) {
  SlistPtr list;
  for (const auto& [name, value] : map.items()) {
    const std::string text = net::text_form(value);
    if (name.empty() || net::has_line_break_or_nul(name) || net::has_line_break_or_nul(text))
      throw RequestRefused("connectionManager: header " + net::mask_secrets(quoted_list({name})) +
                           " refused: a header name or value may not hold CR, LF or NUL");
    lines.push_back(name + ":" + text);
    curl_slist* grown = curl_slist_append(list.get(), lines.back().c_str());
    if (!grown) throw Error("connectionManager: out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

}  // namespace

VResponse ConnectionManager::request_once(const std::string& method, const std::string& url,
                                          const Value& postdata, Value* headers, StreamBuffer* postbuffer,
                                          const std::optional<std::string>& send_filename) {
  CURL* h = handle_of(curl_obj_);
  RequestScope scope{h};
  // An absent or empty map is replaced by a new one: the caller's empty map stays empty.
  Value own_headers = Value::object();
  Value& map = (headers && headers->is_object() && !headers->empty()) ? *headers : own_headers;

  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);  // no pointer to an earlier form is kept
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, -1L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);           // back to a request without body
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  const std::string full_url = get_full_url(url);
  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());

  RequestBody body;
  set_body(h, method, postdata, postbuffer, send_filename, map, body);
  if (request_fails()) map["vserver-bug-active"] = true;
  else map.erase("vserver-bug-active");
  std::vector<std::string> lines;
  const SlistPtr list = header_list(map, lines);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  std::string answer;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &net::append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  std::string header_text;
  net::HeaderWatch watch;
  watch.handle = h;
  watch.sink = &header_text;
  watch.allowed_host = net::url_origin(full_url).host;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &net::HeaderWatch::callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);

  error_buffer_[0] = 0;
  const CURLcode rc = curl_easy_perform(h);
  if (body.source.error) std::rethrow_exception(body.source.error);
  net::throw_if_redirect_refused(watch);
  if (rc != CURLE_OK) throw_transfer_error(rc, method, full_url);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (std::find(ALLOWED_CODE.begin(), ALLOWED_CODE.end(), status) == ALLOWED_CODE.end()) {
    std::vector<std::string> masked;
    for (const auto& l : lines) masked.push_back(net::mask_header_line(l));
    throw ServerApiException(status, method, net::mask_secrets(full_url), masked);
  }
  VResponse response(url, h, std::move(answer), std::move(header_text));
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
  return response;
}

}  // namespace vclient
