/*
 * Sends log records as URL-encoded forms over HTTPS, reusing one curl handle per target. setUrl
 * resolves the host, builds a complete Target and then swaps it in under target_mutex_; emit takes
 * its own shared_ptr, so a replaced target lives until the post using it ends. For each record,
 * mapLogRecord builds the fields and log_form_encode makes the body. The mutex guards only the
 * pointer: the curl handle must not serve two threads at once, so emit relies on the handler's
 * lock.
 */
#include "vclient/logger/handlers.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>

#include "vclient/cHandle.hpp"
#include "vclient/error.hpp"
#include "vclient/init.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/net/serverAddress.hpp"
#include "vclient/strings.hpp"
#include "vclient/utf8.hpp"

namespace vclient {

namespace {

// Limits the whole request, connecting and TLS handshake included, because the logging thread
// waits for it.
constexpr long kPostTimeoutSeconds = 2;

std::string system_resolve(const std::string& hostname) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(hostname.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    throw Error("HTTPSHandler: cannot resolve '" + hostname + "': " + ::gai_strerror(rc));
  }
  char text[INET_ADDRSTRLEN] = {};
  // The cast holds because the hints admit AF_INET only. The first entry is used, and its text is
  // copied out before the list is freed.
  const auto* addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

std::string to_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;

// libcurl's write callback: no exception may leave it; a failed append ends the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  try {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  } catch (...) {
    return 0;
  }
}


// The text form of one form value.
std::string form_text(const Value& v) {
  // Strings go out bare, since JSON text would put quotes around them; lists nested in a list and
  // maps do become JSON text.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return format_created(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return json_dumps(v);
}


}  // namespace

// All that one post needs. It is shared as const once published, but that protects only the
// members: emit still sets options on the curl object behind `handle`.
struct HTTPSHandler::Target {
  std::string address;   // IPv4 address
  std::string hostname;
  std::string port;
  std::string url;
  std::string method;
  CurlEasy handle;
  CurlList resolve;  // pins hostname:port to address for `handle`
};

std::string format_created(double created) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", created);
  std::string text = buf;
  // Only digits and signs means a whole number without exponent, so 1700000000 gains ".0". Twelve
  // significant digits leave two decimals at this size: 1700000000.256 becomes "1700000000.26".
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string reduce_to_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    out += '?';
    // A length of 0 marks an invalid sequence; stepping one byte then keeps the loop moving. A
    // valid two-byte character is skipped whole and gives a single "?".
    i += len ? len : 1;
  }
  return out;
}

std::string log_form_encode(const Value& fields) {
  std::string out;
  auto add = [&out](const std::string& key, const Value& value) {
    if (!out.empty()) out += '&';
    append_form_quoted(out, key);
    out += '=';
    append_form_quoted(out, form_text(value));
  };
  for (const auto& [key, value] : fields.items()) {
    // A list repeats its key, so a = [1, 2] becomes "a=1&a=2"; an empty list adds nothing.
    if (value.is_array()) {
      for (const auto& element : value) add(key, element);
    } else {
      add(key, value);
    }
  }
  return out;
}

HTTPSHandler::HTTPSHandler(const std::string& host, const std::string& url, const std::string& method)
    : HTTPSHandler(host, url, method, Options{}) {}

HTTPSHandler::HTTPSHandler(const std::string& host, const std::string& url, const std::string& method,
                           Options options)
    : options_(std::move(options)) {
  // Must follow the initialisation of options_, whose resolver setUrl calls.
  setUrl(host, url, method);
}

HTTPSHandler::~HTTPSHandler() = default;

void HTTPSHandler::setUrl(const std::string& host, const std::string& url, const std::string& method) {
  init_transfer();
  ServerAddress split;
  try {
    split = parse_server_address(host);
  } catch (const ValueError& e) {
    throw ValueError(std::string("HTTPSHandler: ") + e.what());
  }
  // Built apart from target_, so a throw in any step below leaves the former target in use, and a
  // slow name lookup does not hold the mutex.
  auto target = std::make_shared<Target>();
  target->hostname = split.hostname();
  target->port = split.port_or_default();
  target->address = options_.resolver ? options_.resolver(target->hostname) : system_resolve(target->hostname);
  target->url = url;
  target->method = to_upper(method);
  target->handle.reset(curl_easy_init());
  if (!target->handle) throw Error("HTTPSHandler: cannot make a transfer handle");
  apply_tls_settings(target->handle.get());
  // libcurl does not copy this list, so the Target owns it beside the handle that refers to it.
  target->resolve.reset(pinned_resolve_list(target->hostname, target->port, target->address));
  curl_easy_setopt(target->handle.get(), CURLOPT_RESOLVE, target->resolve.get());
  std::lock_guard g(target_mutex_);
  target_ = std::move(target);
}

std::shared_ptr<const HTTPSHandler::Target> HTTPSHandler::target() const {
  std::lock_guard g(target_mutex_);
  return target_;
}

std::string HTTPSHandler::host() const {
  // One copy of the pointer, so address and port come from the same target even if setUrl runs
  // meanwhile.
  const auto t = target();
  return t->address + ":" + t->port;
}
std::string HTTPSHandler::hostname() const { return target()->hostname; }
std::string HTTPSHandler::url() const { return target()->url; }
std::string HTTPSHandler::method() const { return target()->method; }

Value HTTPSHandler::mapLogRecord(const logging::LogRecord& record) const {
  Value fields = Value::object();
  fields["tz_dec"] = options_.tz_dec ? options_.tz_dec() : bos().getTzDec();
  fields["name"] = record.name;
  fields["created"] = record.created;
  fields["module"] = record.module;
  fields["message"] = reduce_to_ascii(record.message);
  fields["levelname"] = record.levelname;
  return fields;
}

void HTTPSHandler::emit(const logging::LogRecord& record) {
  const auto t = target();
  const std::string request_url = "https://" + t->hostname + ":" + t->port + t->url;
  const std::string body = log_form_encode(mapLogRecord(record));
  std::string answer;
  CURL* c = t->handle.get();
  // Without a callback libcurl would write the server's answer to standard output; here it is
  // gathered and dropped with the local string.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kPostTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // libcurl keeps the pointer without copying the data, so `body` has to outlive the perform call.
  // The handle outlives both locals, hence the resets after it.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_URL, request_url.c_str());
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);  // `body` ends here
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  if (rc != CURLE_OK) {
    throw Error("HTTPSHandler: post to " + t->hostname + ":" + t->port + " failed: " +
                curl_easy_strerror(rc));
  }
}

}  // namespace vclient
