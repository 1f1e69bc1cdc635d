#include "vclient/net/vResponse.hpp"

#include <algorithm>
#include <cctype>

#include "vclient/error.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/urlTools.hpp"

namespace vclient {
namespace {

logging::Logger& module_logger() { return logging::getLogger("vclient.connectionManager.vResponse"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string strip(std::string_view s) {
  const auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The first match of HTTP_GENERAL_RESPONSE_HEADER in `line`, searched anywhere: "HTTP/" and
// the shortest version text, blanks, three digits, at least one blank, then the message.
std::optional<StatusEntry> match_status_line(std::string_view line) {
  for (size_t p = line.find("HTTP/"); p != std::string_view::npos; p = line.find("HTTP/", p + 1)) {
    for (size_t e = p + 5; e < line.size(); ++e) {
      if (!space(line[e])) continue;
      size_t k = e;
      while (k < line.size() && space(line[k])) ++k;
      if (k + 3 >= line.size() || !digit(line[k]) || !digit(line[k + 1]) || !digit(line[k + 2]) ||
          !space(line[k + 3]))
        continue;
      size_t m = k + 3;
      while (m < line.size() && space(line[m])) ++m;
      return StatusEntry{std::string(line.substr(p, e - p)), std::string(line.substr(k, 3)),
                         std::string(line.substr(m))};
    }
  }
  return std::nullopt;
}

namespace {

enum class Kind { Double, Long, Offset, Text, List, Socket };

struct InfoItem {
  const char* key;
  CURLINFO item;
  Kind kind;
};

// The libcurl items behind each key. Where libcurl has retired the double-valued or
// socket item, its 64-bit / active-socket successor gives the same value.
const std::vector<InfoItem>& info_items() {
  static const std::vector<InfoItem> items = {
      {"TOTAL_TIME", CURLINFO_TOTAL_TIME, Kind::Double},
      {"NAMELOOKUP_TIME", CURLINFO_NAMELOOKUP_TIME, Kind::Double},
      {"CONNECT_TIME", CURLINFO_CONNECT_TIME, Kind::Double},
      {"APPCONNECT_TIME", CURLINFO_APPCONNECT_TIME, Kind::Double},
      {"PRETRANSFER_TIME", CURLINFO_PRETRANSFER_TIME, Kind::Double},
      {"STARTTRANSFER_TIME", CURLINFO_STARTTRANSFER_TIME, Kind::Double},
      {"REDIRECT_TIME", CURLINFO_REDIRECT_TIME, Kind::Double},
      {"HTTP_CODE", CURLINFO_RESPONSE_CODE, Kind::Long},
      {"REDIRECT_COUNT", CURLINFO_REDIRECT_COUNT, Kind::Long},
      {"REDIRECT_URL", CURLINFO_REDIRECT_URL, Kind::Text},
      {"SIZE_UPLOAD", CURLINFO_SIZE_UPLOAD_T, Kind::Offset},
      {"SIZE_DOWNLOAD", CURLINFO_SIZE_DOWNLOAD_T, Kind::Offset},
      {"SPEED_DOWNLOAD", CURLINFO_SPEED_DOWNLOAD_T, Kind::Offset},
      {"SPEED_UPLOAD", CURLINFO_SPEED_UPLOAD_T, Kind::Offset},
      {"HEADER_SIZE", CURLINFO_HEADER_SIZE, Kind::Long},
      {"REQUEST_SIZE", CURLINFO_REQUEST_SIZE, Kind::Long},
      {"SSL_VERIFYRESULT", CURLINFO_SSL_VERIFYRESULT, Kind::Long},
      {"SSL_ENGINES", CURLINFO_SSL_ENGINES, Kind::List},
      {"CONTENT_LENGTH_DOWNLOAD", CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, Kind::Offset},
      {"CONTENT_LENGTH_UPLOAD", CURLINFO_CONTENT_LENGTH_UPLOAD_T, Kind::Offset},
      {"CONTENT_TYPE", CURLINFO_CONTENT_TYPE, Kind::Text},
      {"HTTPAUTH_AVAIL", CURLINFO_HTTPAUTH_AVAIL, Kind::Long},
      {"PROXYAUTH_AVAIL", CURLINFO_PROXYAUTH_AVAIL, Kind::Long},
      {"OS_ERRNO", CURLINFO_OS_ERRNO, Kind::Long},
      {"NUM_CONNECTS", CURLINFO_NUM_CONNECTS, Kind::Long},
      {"PRIMARY_IP", CURLINFO_PRIMARY_IP, Kind::Text},
      {"CURLINFO_LASTSOCKET", CURLINFO_ACTIVESOCKET, Kind::Socket},
      {"EFFECTIVE_URL", CURLINFO_EFFECTIVE_URL, Kind::Text},
      {"INFO_COOKIELIST", CURLINFO_COOKIELIST, Kind::List},
      {"RESPONSE_CODE", CURLINFO_RESPONSE_CODE, Kind::Long},
      {"HTTP_CONNECTCODE", CURLINFO_HTTP_CONNECTCODE, Kind::Long},
  };
  return items;
}

Kind kind_of(CURLINFO item) {
  for (const auto& s : info_items())
    if (s.item == item) return s.kind;
  return Kind::Long;
}

void check(CURLcode rc) {
  if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
}

Value read_info(CURL* handle, const CurlInfoEntry& entry) {
  switch (kind_of(entry.item)) {
    case Kind::Double: {
      double v = 0;
      check(curl_easy_getinfo(handle, entry.item, &v));
      return v;
    }
    case Kind::Offset: {
      curl_off_t v = 0;
      check(curl_easy_getinfo(handle, entry.item, &v));
      return static_cast<double>(v);
    }
    case Kind::Long: {
      long v = 0;
      check(curl_easy_getinfo(handle, entry.item, &v));
      return v;
    }
    case Kind::Socket: {
      curl_socket_t v = CURL_SOCKET_BAD;
      check(curl_easy_getinfo(handle, entry.item, &v));
      return static_cast<long>(v);
    }
    case Kind::Text: {
      const char* v = nullptr;
      check(curl_easy_getinfo(handle, entry.item, &v));
      return v ? Value(std::string(v)) : Value(nullptr);
    }
    case Kind::List: {
      curl_slist* list = nullptr;
      check(curl_easy_getinfo(handle, entry.item, &list));
      Value out = Value::array();
      for (curl_slist* p = list; p; p = p->next) out.push_back(std::string(p->data));
      curl_slist_free_all(list);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// ---- CaseInsensitiveDict ---------------------------------------------------------------

CaseInsensitiveDict::CaseInsensitiveDict(const std::vector<HeaderPair>& pairs) {
  std::vector<HeaderPair> plain;  // the plain map: exact keys, last value wins, first position
  for (const auto& [k, v] : pairs) {
    auto it = std::find_if(plain.begin(), plain.end(), [&](const HeaderPair& p) { return p.first == k; });
    if (it == plain.end()) plain.emplace_back(k, v);
    else it->second = v;
  }
  for (const auto& [k, v] : plain) set(k, v);
}

std::vector<HeaderPair>::iterator CaseInsensitiveDict::find(const std::string& lowered) {
  return std::find_if(items_.begin(), items_.end(), [&](const HeaderPair& p) { return p.first == lowered; });
}

void CaseInsensitiveDict::set(std::string_view key, std::string value) {
  const std::string k = lower(key);
  auto it = find(k);
  if (it == items_.end()) items_.emplace_back(k, std::move(value));
  else it->second = std::move(value);
}

const std::string& CaseInsensitiveDict::at(std::string_view key) const {
  const std::string k = lower(key);
  for (const auto& p : items_)
    if (p.first == k) return p.second;
  throw KeyError("headers: '" + k + "'");
}

void CaseInsensitiveDict::erase(std::string_view key) {
  const std::string k = lower(key);
  auto it = find(k);
  if (it == items_.end()) throw KeyError("headers: '" + k + "'");
  items_.erase(it);
}

bool CaseInsensitiveDict::contains(std::string_view key) const { return get(key).has_value(); }

std::optional<std::string> CaseInsensitiveDict::get(std::string_view key) const {
  const std::string k = lower(key);
  for (const auto& p : items_)
    if (p.first == k) return p.second;
  return std::nullopt;
}

std::vector<HeaderPair> CaseInsensitiveDict::iteritems() const {
  std::vector<HeaderPair> out;
  for (const auto& [k, v] : items_) {
    std::string name = k;
    bool start = true;
    for (char& c : name) {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      start = c == '-';
    }
    out.emplace_back(std::move(name), v);
  }
  return out;
}

// ---- VResponse -------------------------------------------------------------------------

const std::vector<CurlInfoEntry>& curl_info_map() {
  static const std::vector<CurlInfoEntry> map = [] {
    std::vector<CurlInfoEntry> out;
    for (const auto& s : info_items()) out.push_back({s.key, s.item});
    return out;
  }();
  return map;
}

VResponse::VResponse(std::string url, CURL* handle, std::string body_output, std::string headers_output,
                     Value request)
    : VResponse(std::move(url), InfoReader([handle](const CurlInfoEntry& e) { return read_info(handle, e); }),
                std::move(body_output), std::move(headers_output), std::move(request)) {}

VResponse::VResponse(std::string url, const InfoReader& reader, std::string body_output,
                     std::string headers_output, Value request)
    : request_url_(std::move(url)),
      request_(std::move(request)),
      body_output_(std::move(body_output)),
      headers_output_(std::move(headers_output)) {
  take_snapshot(reader);
}

void VResponse::take_snapshot(const InfoReader& reader) {
  for (const auto& entry : curl_info_map()) {
    try {
      response_info_[entry.key] = reader(entry);
    } catch (const std::exception& e) {
      module_logger().warning(e.what());
    }
  }
  const auto url = response_info_.find("EFFECTIVE_URL");
  url_ = (url != response_info_.end() && url->is_string()) ? url->get<std::string>() : std::string();
  const auto size = response_info_.find("SIZE_UPLOAD");
  size_upload_ = (size != response_info_.end() && size->is_number()) ? std::optional(size->get<double>())
                                                                      : std::nullopt;
}

std::string VResponse::to_string() { return "<VResponse: " + std::to_string(status_code()) + " >"; }

const std::string& VResponse::url() { return url_; }

long VResponse::status_code() {
  if (status_code_ == 0) {
    const auto it = response_info_.find("HTTP_CODE");
    if (it == response_info_.end() || !it->is_number()) throw KeyError("vResponse: 'HTTP_CODE'");
    status_code_ = it->get<long>();
  }
  return status_code_;
}

const std::string& VResponse::content() { return body_output_; }

Value VResponse::json() {
  try {
    return Value::parse(body_output_);
  } catch (const Value::parse_error&) {
    return nullptr;
  }
}

// ---- header parsing --------------------------------------------------------------------

std::vector<std::vector<std::string>> VResponse::split_headers_blocks(std::string_view raw) {
  const std::string text = strip(raw);
  std::vector<std::vector<std::string>> blocks;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.rfind("HTTP", 0) == 0) {
      blocks.push_back({line});
    } else if (!line.empty()) {
      if (blocks.empty()) throw ValueError("vResponse: header text without a status line");
      blocks.back().push_back(line);
    }
    if (end == text.size()) break;
    pos = end + 2;
  }
  return blocks;
}

ParsedHeaderBlock VResponse::parse_header_block(const std::vector<std::string>& block) {
  ParsedHeaderBlock parsed;
  for (const auto& line : block) {
    if (line.empty()) continue;
    if (line.rfind("HTTP", 0) == 0) {
      if (auto status = match_status_line(line)) {
        parsed.status = std::move(*status);
      } else {
        module_logger().warning("vResponse: status line does not match: " + line);
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw ValueError("vResponse: malformed header line: " + net::mask_secrets(line));
    const std::string name = strip(std::string_view(line).substr(0, colon));
    std::string value = strip(std::string_view(line).substr(colon + 1));
    if (name.rfind("Location", 0) == 0) {
      if (value.rfind("http", 0) != 0) value = net::resolve_url(url(), value);
      history_.push_back(value);
    }
    if (!value.empty() && value.front() == '"' && value.back() == '"')
      value = value.size() == 1 ? std::string() : value.substr(1, value.size() - 2);
    parsed.pairs.emplace_back(name, strip(value));
  }
  return parsed;
}

void VResponse::parse_headers_raw() {
  const auto blocks = split_headers_blocks(headers_output_);
  if (blocks.empty()) throw ValueError("vResponse: no header block");
  for (const auto& block : blocks) headers_history_.push_back(parse_header_block(block));
  // A block without a status entry keeps all its pairs: only the status entry is left out.
  headers_ = CaseInsensitiveDict(headers_history_.back().pairs);
  if (history_.empty()) history_.push_back(url());
}

CaseInsensitiveDict& VResponse::headers() {
  if (!headers_ || headers_->empty()) parse_headers_raw();
  return *headers_;
}

const std::vector<std::string>& VResponse::history() {
  if (history_.empty()) parse_headers_raw();
  return history_;
}

}  // namespace vclient
