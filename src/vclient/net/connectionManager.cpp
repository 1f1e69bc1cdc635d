/*
 * Sends HTTPS requests to the configured server over one reused libcurl handle. The overloads of
 * `request` build a `Request` and run `request_once` under the retry policy, so each attempt works
 * out the URL, body and headers anew. `request_once` picks the body kind, sets the handle,
 * performs the transfer and turns a status outside the allowed ones into a `ServerApiException`. A
 * process-wide list of fault flags, used up one by one, decides which attempts carry an extra
 * header. Since the handle and the last fault flag belong to the object, requests on one object
 * must not overlap.
 */
#include "vclient/net/connectionManager.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <typeinfo>

#include "vclient/clock.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/config/server.hpp"
#include "vclient/init.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/net/serverAddress.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/net/urlTools.hpp"

namespace vclient {
namespace {

logging::Logger& module_logger() { return logging::getLogger("vclient.connectionManager"); }

struct FailuresList {
  std::mutex mutex;
  std::vector<bool> flags;  // guarded by mutex
};

FailuresList& failures() {
  // One list serves all ConnectionManager objects, hence its own mutex.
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
  // A ServerApiException is also an Error, so the general type has to be tested after it, or it
  // would hide the precise name.
  if (dynamic_cast<const ServerApiException*>(&e)) return "ServerApiException";
  if (dynamic_cast<const TransferError*>(&e)) return "TransferError";
  if (dynamic_cast<const RedirectRefused*>(&e)) return "RedirectRefused";
  if (dynamic_cast<const IOError*>(&e)) return "IOError";
  if (dynamic_cast<const Error*>(&e)) return "Error";
  return typeid(e).name();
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

// The base class is built first, so the message reads the parameters before the member
// initialisers move them away.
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
  // A policy may bring its own sleep; otherwise the program's clock does the waiting.
  if (policy.sleep) policy.sleep(seconds);
  else clock().sleep_for(seconds);
}

void retry_trace(const RetryPolicy& policy, const char* function, int attempt, const std::exception& e) {
  std::ostream& out = policy.trace ? *policy.trace : std::cerr;
  out << "Failed attempt " << attempt << " of " << function << ":\n  " << exception_type(e) << ": " << e.what()
      << "\n";
}

int retry_warn(const char* function, int n, const std::exception& e) {
  // `n` is used as an index without a check, so the caller must keep it within WAITTIME.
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
  // Takes the configured address apart, accepts https or no scheme at all, puts the default port
  // in where none is given, and resolves `uri` against the result. Each failure here becomes
  // RequestRefused, with the address text masked where it is quoted.
  ServerAddress address;
  try {
    address = parse_server_address(server);
  } catch (const ValueError& e) {
    // An address that cannot be read cannot become right by trying again.
    throw RequestRefused("connectionManager: " + net::mask_secrets(e.what()));
  }
  if (!address.scheme.empty() && address.scheme != "https")
    throw RequestRefused("connectionManager: server address " + net::mask_secrets(server) +
                         " refused: only https is spoken (the keys would travel in the clear)");
  // The scheme is written out again here, so an address given without one is also reached over
  // https.
  std::string base = "https://";
  if (!address.userinfo.empty()) base += address.userinfo + "@";
  base += address.host + ":" + (address.port.empty() ? std::string(DEFAULT_SERVER_PORT) : address.port);
  try {
    return net::resolve_url(base + address.rest, uri);
  } catch (const ValueError& e) {
    // A port out of range, say: no later attempt would read it otherwise.
    throw RequestRefused(std::string("connectionManager: ") + e.what());
  }
}

std::string ConnectionManager::get_full_url(const std::string& uri) const {
  try {
    const Value server = get_server(config_);
    if (server.is_null()) {
      module_logger().critical("Missing server in configuration file");
      module_logger().critical("Quitting ...");
      throw ExitRequest{255};
    }
    // This TypeError is caught just below, along with one thrown by the calls in this block: it is
    // logged, and the caller gets an Error saying that the label is unregistered.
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
    : BaseClass("ConnectionManager"), config_(config), options_(std::move(options)),
      handle_(std::make_unique<Handle>()) {
  init_transfer();
  // The handle lives as long as the object, which lets libcurl keep connections open between
  // requests. Options set on it stay in force until changed or reset.
  handle_->easy.reset(curl_easy_init());
  CURL* h = handle_->easy.get();
  if (!h) throw Error("connectionManager: cannot create a transfer handle");
  // `curl_easy_setopt` is variadic and reads a long for these options, so the L suffixes matter: a
  // plain int could be read wrongly.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // In seconds, and for the whole transfer: one that runs longer than an hour is cut off, even
  // while data still flows.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 3600L);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 0L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  net::apply_common_options(h);  // verify peer (1) and host (2), CA bundle, NOSIGNAL, HTTP/1.1
  // libcurl keeps the pointer and writes to it during transfers, so the buffer sits in the same
  // heap object as the handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle_->error_buffer);
  // Larger pieces than the defaults: segments and catalogues are megabytes.
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
}

ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::set_failures_list(std::vector<bool> fail_list) {
  auto& f = failures();
  std::lock_guard g(f.mutex);
  // Replaces what is left of an earlier list; flags not yet used are dropped.
  f.flags = std::move(fail_list);
}

bool ConnectionManager::request_fails() {
  auto& f = failures();
  std::lock_guard g(f.mutex);
  if (f.flags.empty()) return false;
  const bool first = f.flags.front();
  // Each call uses up one flag, so a retry takes the next one. With {true, false} the first
  // attempt is marked and the second is not; after the list runs out, the answer is false.
  f.flags.erase(f.flags.begin());
  return first;
}

// ---- request -----------------------------------------------------------------------------

namespace {

enum class BodyKind { None, Form, Upload, File };

// The body that `request` sends, by the first case that applies.
BodyKind body_kind(const Request& request) {
  // The order decides: a POST with form fields sends the form even if a buffer or file is also
  // set. Form fields on another method are not sent as a body.
  if (!request.form.empty() && request.method == "POST") return BodyKind::Form;
  if (const auto* buffer = std::get_if<StreamBuffer*>(&request.body);
      buffer && *buffer && (*buffer)->len() > 0 && (request.method == "POST" || request.method == "PUT"))
    return BodyKind::Upload;
  // A null or empty buffer, or one on a method other than POST or PUT, falls past the case above
  // and ends as None. A file is sent with whatever method is given.
  if (std::holds_alternative<UploadFile>(request.body)) return BodyKind::File;
  return BodyKind::None;
}

// Sets `name` to `value` in `lines`: the first line of that exact name keeps its place.
void set_line(Fields& lines, const std::string& name, const std::string& value) {
  // The comparison is case-sensitive, so "expect" and "Expect" count as two different lines.
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == name; });
  if (it == lines.end()) lines.emplace_back(name, value);
  else it->second = value;
}

void erase_lines(Fields& lines, const std::string& name) {
  // Removes every line of that name, whereas `set_line` changes only the first.
  std::erase_if(lines, [&](const auto& l) { return l.first == name; });
}

// The request's own header entries for its body.
void add_body_headers(BodyKind kind, Fields& lines) {
  if (kind == BodyKind::Form) {
    set_line(lines, "Content-Type", "application/x-www-form-urlencoded");
  } else if (kind == BodyKind::Upload || kind == BodyKind::File) {
    // Empty entries keep libcurl from sending them: no waiting for "100 Continue".
    set_line(lines, "Expect", "");
    set_line(lines, "Transfert-Encoding", "");
  }
}

// libcurl's read callback over an upload body; keeps the body's error for after the call.
struct UploadSource {
  // `set_body` fills in one of these two pointers; `read` and `seek` look at the file first.
  // Neither is owned here.
  StreamBuffer* body = nullptr;
  std::FILE* file = nullptr;
  std::exception_ptr error;

  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto& s = *static_cast<UploadSource*>(self);
    const size_t want = size * count;
    // An exception must not pass through libcurl's C code. It is stored instead, and the abort
    // code ends the transfer; `request_once` hands the stored error to `perform_transfer`.
    try {
      if (s.file) {
        const size_t n = std::fread(buffer, 1, want, s.file);
        // A short read alone is just the end of the file; only `ferror` tells a real failure.
        // Returning 0 signals the end of the body to libcurl.
        if (n < want && std::ferror(s.file)) throw io_error("read", "upload file", errno);
        return n;
      }
      const std::string piece = s.body->read(want);
      // Guards libcurl's buffer, which has room for `want` bytes, should the piece be longer.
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
    // Only a return to the very start is supported. CANTSEEK, unlike FAIL, leaves libcurl free to
    // look for another way.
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

using FileHandle = CHandle<std::FILE, std::fclose>;

// What a request sends as its body, kept alive until its transfer has ended.
struct RequestBody {
  // libcurl does not copy the form text but reads it from here during the transfer, so this string
  // must not change or die before the end.
  std::string form;
  UploadSource source;
  FileHandle file;
};

void set_upload(CURL* h, UploadSource& source, std::uint64_t length) {
  curl_easy_setopt(h, CURLOPT_POST, 0L);
  // Upload mode by itself would send PUT; the method name set in `request_once` overrides that, so
  // POST bodies can use it too.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &UploadSource::read);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &UploadSource::seek);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
  // Knowing the length up front lets libcurl announce it to the server. The cast matters because
  // this option reads a `curl_off_t`, which holds sizes beyond 2 GB.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
}

std::string form_text(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Fields a=1 and b=2 give "a=1&b=2". Even an empty first name leaves "=" in the text, so the
    // separator is not missed.
    if (!out.empty()) out += '&';
    append_form_quoted(out, name);
    out += '=';
    append_form_quoted(out, value);
  }
  return out;
}

void set_body(CURL* h, const Request& request, BodyKind kind, RequestBody& body) {
  switch (kind) {
    case BodyKind::None:
      return;
    case BodyKind::Form:
      body.form = form_text(request.form);
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.form.c_str());
      // The explicit size replaces the -1 set in `request_once`, with which libcurl would measure
      // the text up to its first NUL.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.form.size()));
      return;
    case BodyKind::Upload: {
      StreamBuffer* buffer = std::get<StreamBuffer*>(request.body);
      // On a retry the buffer stands wherever the failed attempt stopped; going back to the start
      // sends the body whole again.
      buffer->rewind();
      body.source.body = buffer;
      const std::uint64_t length = buffer->len();
      // Reading has to begin at the first byte, wherever taking the length left the position.
      buffer->rewind();
      set_upload(h, body.source, length);
      return;
    }
    case BodyKind::File: {
      // The length is the one of the file opened and read, not of its name's entry.
      const std::string& path = std::get<UploadFile>(request.body).path;
      UniqueFd fd = open_fd(path, O_RDONLY);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw io_error("fstat", path, errno);
      // `fdopen` takes over the descriptor only when it succeeds. Until the release below, `fd`
      // still closes it if something throws.
      body.file.reset(::fdopen(fd.get(), "rb"));
      if (!body.file) throw io_error("open", path, errno);
      (void)fd.release();  // the stream owns it now
      body.source.file = body.file.get();
      set_upload(h, body.source, static_cast<std::uint64_t>(st.st_size));
      return;
    }
  }
}

// The header lines "name:value" of `lines`, also as a libcurl list. Throws RequestRefused
// for a name or value holding CR, LF or NUL (and for an empty name).
net::CurlList header_list(const Fields& lines, std::vector<std::string>& texts) {
  net::CurlList list;
  for (const auto& [name, value] : lines) {
    // A line break inside a name or value would end the header early and turn the rest into a line
    // of its own.
    if (name.empty() || net::has_line_break_or_nul(name) || net::has_line_break_or_nul(value))
      throw RequestRefused("connectionManager: header " + net::mask_secrets(quoted_list({name})) +
                           " refused: a header name or value may not hold CR, LF or NUL");
    // An entry with an empty value becomes "Expect:", which libcurl reads as an order to leave
    // that header out. The texts are also kept for the error message in `request_once`.
    texts.push_back(name + ":" + value);
    curl_slist* grown = curl_slist_append(list.get(), texts.back().c_str());
    // On failure the old list is untouched and still owned by `list`, which frees it.
    if (!grown) throw Error("connectionManager: out of memory");
    (void)list.release();
    // Appending returns the head of the list, usually the pointer already held. Without the
    // release above, this reset would free the list it is meant to keep.
    list.reset(grown);
  }
  return list;
}

Fields fields_of(const Value& map) {
  Fields out;
  // Null or any other non-object value counts as no fields.
  if (!map.is_object()) return out;
  for (const auto& [name, value] : map.items()) out.emplace_back(name, net::text_form(value));
  return out;
}

}  // namespace

VResponse ConnectionManager::get(const std::string& url, const Value& postdata, Value* headers,
                                 StreamBuffer* postbuffer, const std::optional<std::string>& send_filename) {
  return request("GET", url, postdata, headers, postbuffer, send_filename);
}

VResponse ConnectionManager::request(const Request& request) {
  // The whole of `request_once` is repeated, so a changed server address in the configuration or a
  // rewound body takes effect on the next attempt.
  return retry("request", options_.retry, [&] { return request_once(request); });
}

VResponse ConnectionManager::request(const std::string& method, const std::string& url, const Value& postdata,
                                     Value* headers, StreamBuffer* postbuffer,
                                     const std::optional<std::string>& send_filename) {
  Request r;
  r.method = method;
  r.path = url;
  r.form = fields_of(postdata);
  r.body = postbuffer;
  // The file is used only when the buffer would not be uploaded. For a POST with form fields it is
  // set as well, but `body_kind` still chooses the form.
  if (send_filename && body_kind(r) != BodyKind::Upload) r.body = UploadFile{*send_filename};
  // A caller's non-empty map receives the request's own entries, as the lines carry them.
  Value* map = (headers && headers->is_object() && !headers->empty()) ? headers : nullptr;
  if (map) {
    Fields own;
    add_body_headers(body_kind(r), own);
    // The body's entries are written into the caller's map before it is copied to the request;
    // `request_once` sets the same values again, which changes nothing.
    for (const auto& [name, value] : own) (*map)[name] = value;
    r.headers = fields_of(*map);
  }
  // Runs on success and on failure alike, so the caller's map shows the flag that the last attempt
  // left in `last_fault_header_`, even when an exception leaves this method.
  const auto mirror_fault_header = [&] {
    if (!map) return;
    if (last_fault_header_) (*map)["vserver-bug-active"] = true;
    else map->erase("vserver-bug-active");
  };
  try {
    VResponse response = request(r);
    mirror_fault_header();
    return response;
  } catch (...) {
    mirror_fault_header();
    throw;
  }
}

VResponse ConnectionManager::request_once(const Request& request) {
  CURL* h = handle_->easy.get();
  net::TransferScope scope(h);
  // Undoes the length an earlier form may have left on the shared handle.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, -1L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);  // back to a request without body
  // Replaces only the method word in the request line; how the body is sent depends on the POST
  // and UPLOAD options.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Throws before anything is sent when the address is missing or refused.
  const std::string full_url = get_full_url(request.path);
  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());

  const BodyKind kind = body_kind(request);
  // Declared here so that the form text, the open file and the read source outlive the transfer
  // that uses them.
  RequestBody body;
  set_body(h, request, kind, body);
  Fields lines = request.headers;
  add_body_headers(kind, lines);
  // The flag is taken once per attempt, and only by attempts that got this far; a refused address
  // or an unreadable upload file uses up none.
  last_fault_header_ = request_fails();
  if (last_fault_header_) set_line(lines, "vserver-bug-active", "True");
  else erase_lines(lines, "vserver-bug-active");
  std::vector<std::string> texts;
  const net::CurlList list = header_list(lines, texts);
  // libcurl keeps the pointer without copying the list, so `list` has to live until the transfer
  // is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  std::string answer;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &net::append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  std::string header_text;
  net::HeaderWatch watch;
  watch.sink = &header_text;
  const long status =
      net::perform_transfer(h, handle_->error_buffer, watch, body.source.error, request.method, full_url);
  // Statuses outside ALLOWED_CODE become an exception. Its text carries the URL and the header
  // lines, and may end up in logs, so both are masked first.
  if (std::find(ALLOWED_CODE.begin(), ALLOWED_CODE.end(), status) == ALLOWED_CODE.end()) {
    std::vector<std::string> masked;
    for (const auto& l : texts) masked.push_back(net::mask_header_line(l));
    throw ServerApiException(status, request.method, net::mask_secrets(full_url), masked);
  }
  VResponse response = net::response_of_transfer(request.path, h, std::move(answer), std::move(header_text));
  // Reached only after an answer with an allowed status; 0 lets the next request use an open
  // connection again.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
  return response;
}

}  // namespace vclient
