/*
 * Turns a finished libcurl transfer into a response object that no longer needs the handle. The
 * table in info_items() drives the snapshot: curl_info_map() publishes its keys and item numbers,
 * take_snapshot() asks the reader for each entry, and read_info() finds the matching C type again
 * through kind_of(). Status, effective URL and upload size come from that snapshot. Body and
 * header text are kept raw and parsed on demand: json() parses at each call, while headers() and
 * history() share one parse, parse_headers_raw(), which fills headers_, history_ and
 * headers_history_ together.
 */
#include "vclient/net/vResponse.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>

#include "vclient/error.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/net/urlTools.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

logging::Logger& module_logger() { return logging::getLogger("vclient.connectionManager.vResponse"); }

std::string strip(std::string_view s) {
  // std::isspace is undefined for negative values, so a byte above 127 has to pass through
  // unsigned char first.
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
// Only the first "HTTP/" can start a match: a later start would find the same blanks and
// digits. Every position is looked at once or twice, so a long line costs linear time.
std::optional<StatusEntry> match_status_line(std::string_view line) {
  // Example: in "HTTP/1.1 200 OK" the first blank is at e = 8, the digits start at k = 9, the
  // blank after them is at 12 and the message starts at m = 13, giving "HTTP/1.1", "200", "OK".
  const size_t p = line.find("HTTP/");
  if (p == std::string_view::npos) return std::nullopt;
  for (size_t e = p + 5; e < line.size(); ++e) {
    if (!space(line[e])) continue;
    size_t k = e;
    while (k < line.size() && space(line[k])) ++k;
    // The blank after the code is required: "HTTP/2 200" does not match, while "HTTP/2 200 " does,
    // with an empty message. The size test comes first so that the index k + 3 stays inside the
    // line.
    if (k + 3 >= line.size() || !digit(line[k]) || !digit(line[k + 1]) || !digit(line[k + 2]) ||
        !space(line[k + 3])) {
      e = k - 1;  // every blank of this run leads to the same digits: none matches
      continue;
    }
    size_t m = k + 3;
    while (m < line.size() && space(line[m])) ++m;
    return StatusEntry{std::string(line.substr(p, e - p)), std::string(line.substr(k, 3)),
                       std::string(line.substr(m))};
  }
  return std::nullopt;
}

namespace {

// The C type that libcurl writes for an item. curl_easy_getinfo is variadic, so nothing checks the
// pointer passed to it: a wrong kind in the table would make libcurl write a value of another size
// into the variable.
enum class Kind { Double, Long, Offset, Text, List, Socket };

struct InfoItem {
  const char* key;
  CURLINFO item;
  Kind kind;
};

// The libcurl items behind each key. Where libcurl has retired the double-valued or
// socket item, its 64-bit / active-socket successor gives the same value.
const std::vector<InfoItem>& info_items() {
  // A new item needs its key, its number and the kind that fits the number. HTTP_CODE and
  // RESPONSE_CODE share one libcurl item; this is harmless to kind_of(), which searches by number,
  // because both rows have the same kind.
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

Kind kind_of(int item) {
  for (const auto& s : info_items())
    if (static_cast<int>(s.item) == item) return s.kind;
  return Kind::Long;
}

// Turns a libcurl refusal into an exception, which take_snapshot() catches for each item, so that
// one refused item does not cost the others.
void check(CURLcode rc) {
  if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
}

Value read_info(CURL* handle, const CurlInfoEntry& entry) {
  const auto item = static_cast<CURLINFO>(entry.item);
  switch (kind_of(entry.item)) {
    case Kind::Double: {
      double v = 0;
      check(curl_easy_getinfo(handle, item, &v));
      return v;
    }
    case Kind::Offset: {
      curl_off_t v = 0;
      check(curl_easy_getinfo(handle, item, &v));
      // Stored as a double, like the times, which is exact for whole numbers up to 2^53. libcurl
      // reports an unknown content length as -1, and that value is kept.
      return static_cast<double>(v);
    }
    case Kind::Long: {
      long v = 0;
      check(curl_easy_getinfo(handle, item, &v));
      return v;
    }
    case Kind::Socket: {
      curl_socket_t v = CURL_SOCKET_BAD;
      check(curl_easy_getinfo(handle, item, &v));
      return static_cast<long>(v);
    }
    case Kind::Text: {
      const char* v = nullptr;
      check(curl_easy_getinfo(handle, item, &v));
      // The text belongs to the handle and can change with its next transfer, hence the copy. A
      // null pointer, for instance when the answer had no Content-Type, becomes a JSON null under
      // its key.
      return v ? Value(std::string(v)) : Value(nullptr);
    }
    case Kind::List: {
      curl_slist* list = nullptr;
      check(curl_easy_getinfo(handle, item, &list));
      Value out = Value::array();
      for (curl_slist* p = list; p; p = p->next) out.push_back(std::string(p->data));
      // libcurl hands over ownership of these lists, so they are freed here once the texts are
      // copied. An empty list arrives as a null pointer and gives an empty array.
      curl_slist_free_all(list);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

// ---- CaseInsensitiveDict ---------------------------------------------------------------

CaseInsensitiveDict::CaseInsensitiveDict(const std::vector<HeaderPair>& pairs) {
  // The plain map first: exact keys, last value wins, first position.
  std::vector<HeaderPair> plain;
  // The views point into `pairs`, which outlives this map. Views into `plain` would dangle when
  // that vector grows and moves its strings.
  std::unordered_map<std::string_view, size_t> at;
  for (const auto& [k, v] : pairs) {
    const auto [it, added] = at.try_emplace(k, plain.size());
    if (added) plain.emplace_back(k, v);
    else plain[it->second].second = v;
  }
  // Collapsing in two passes affects which value wins. For A=1, a=2, A=3 the first pass leaves
  // A=3, a=2 in the order of first appearance; storing them lower-cased then ends with a=2,
  // although A=3 came last in the input.
  for (auto& [k, v] : plain) set(k, std::move(v));
}

const std::string* CaseInsensitiveDict::find(const std::string& lowered) const {
  const auto it = index_.find(lowered);
  return it == index_.end() ? nullptr : &items_[it->second].second;
}

void CaseInsensitiveDict::set(std::string_view key, std::string value) {
  std::string k = ascii_lower(key);
  // try_emplace copies `k`, so it can still be moved into items_ below. items_.size() is the
  // position the new pair will get; for a known key the old position stays, and so does its place
  // in the order.
  const auto [it, added] = index_.try_emplace(k, items_.size());
  if (added) items_.emplace_back(std::move(k), std::move(value));
  else items_[it->second].second = std::move(value);
}

const std::string& CaseInsensitiveDict::at(std::string_view key) const {
  const std::string k = ascii_lower(key);
  if (const std::string* value = find(k)) return *value;
  throw KeyError("headers: '" + k + "'");
}

void CaseInsensitiveDict::erase(std::string_view key) {
  const std::string k = ascii_lower(key);
  const auto it = index_.find(k);
  if (it == index_.end()) throw KeyError("headers: '" + k + "'");
  // Read before the index entry is erased, because erasing invalidates `it`.
  const size_t position = it->second;
  index_.erase(it);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
  // Each pair behind the removed one has moved forward by one, so its index entry must follow.
  // After removing position 1 of three, the entry that said 2 says 1; without this step find()
  // would return a neighbour's value or read past the end.
  for (auto& [name, place] : index_)
    if (place > position) --place;
}

bool CaseInsensitiveDict::contains(std::string_view key) const { return find(ascii_lower(key)) != nullptr; }

std::optional<std::string> CaseInsensitiveDict::get(std::string_view key) const {
  if (const std::string* value = find(ascii_lower(key))) return *value;
  return std::nullopt;
}

std::vector<HeaderPair> CaseInsensitiveDict::iteritems() const {
  std::vector<HeaderPair> out;
  for (const auto& [k, v] : items_) {
    std::string name = k;
    bool start = true;
    // A letter is raised only at the start or directly after "-": "content-type" becomes
    // "Content-Type", and "etag" becomes "Etag" whatever spelling the server used.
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
    for (const auto& s : info_items()) out.push_back({s.key, static_cast<int>(s.item)});
    return out;
  }();
  return map;
}

// The lambda holds the bare handle, but it lives only until the constructor returns:
// take_snapshot() uses the reader and does not store it. The handle must therefore be valid during
// this call and not after it.
VResponse net::response_of_transfer(std::string path, CURL* handle, std::string body, std::string header_text) {
  return VResponse(std::move(path), VResponse::InfoReader([handle](const CurlInfoEntry& e) { return read_info(handle, e); }),
                   std::move(body), std::move(header_text));
}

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
      // The reader runs before the value is assigned, but whether a refused key is then absent or
      // present as null is not relied on: the lookups below check the type as well as the
      // presence.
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
  // Zero means "not looked up yet". A transfer that really reports 0 is just looked up again at
  // each call, with the same result.
  if (status_code_ == 0) {
    const auto it = response_info_.find("HTTP_CODE");
    if (it == response_info_.end() || !it->is_number()) throw KeyError("vResponse: 'HTTP_CODE'");
    status_code_ = it->get<long>();
  }
  return status_code_;
}

const std::string& VResponse::content() { return body_output_; }

namespace {

// True when `token` is a number as JSON writes it: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool json_number_token(std::string_view token) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < token.size() && digit(token[i])) ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  // After a leading 0 no further digit is accepted, so "01" stops at i = 1 and fails the final
  // length test, while "0.5" and "-0" pass.
  if (i < token.size() && token[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < token.size() && token[i] == '.' && (++i, !digits())) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The JSON reader refuses a number beyond the range of a double. `text` with each such
// number replaced by "0", and for each replaced number its position among all numbers of
// the text (counted from 0) with the infinity of its sign.
struct HugeNumbers {
  std::string text;
  std::vector<std::pair<size_t, double>> replaced;
};

// Scans the body once, skipping strings, so that digits inside a text are neither counted nor
// changed. Example: [1, 1e999, -2e999] gives the text [1, 0, 0] and the entries (1, +infinity) and
// (2, -infinity). When nothing was replaced, `text` stays empty and the caller must parse the body
// itself.
HugeNumbers replace_huge_numbers(const std::string& body) {
  HugeNumbers out;
  size_t count = 0;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !digit(c)) continue;
    size_t end = i;
    while (end < body.size() && std::string_view("+-.eE0123456789").find(body[end]) != std::string_view::npos) ++end;
    const std::string token = body.substr(i, end - i);
    // A run such as "1-2" or "01" is not counted. That cannot shift the positions in a usable
    // result, because the reader rejects a text holding one.
    if (json_number_token(token)) {
      const double value = std::strtod(token.c_str(), nullptr);
      if (value == std::numeric_limits<double>::infinity() || value == -std::numeric_limits<double>::infinity()) {
        out.text.append(body, copied, i - copied).append("0");
        copied = end;
        out.replaced.emplace_back(count, value);
      }
      ++count;
    }
    // The loop's ++i then lands on the first character after the token.
    i = end - 1;
  }
  if (out.replaced.empty()) return out;
  out.text.append(body, copied, std::string::npos);
  return out;
}

}  // namespace

Value VResponse::json() {
  try {
    const HugeNumbers huge = replace_huge_numbers(body_output_);
    if (huge.replaced.empty()) return Value::parse(body_output_);
    size_t number = 0;
    auto next = huge.replaced.begin();
    // Called by the reader in text order, so its count of numbers runs in step with that of
    // replace_huge_numbers(). With the entries (1, +infinity) and (2, -infinity), number 0 is kept
    // and numbers 1 and 2 are overwritten. Object keys arrive as another event and are not
    // counted.
    const Value::parser_callback_t put_back = [&](int, Value::parse_event_t event, Value& parsed) {
      if (event != Value::parse_event_t::value || !parsed.is_number()) return true;
      if (next != huge.replaced.end() && next->first == number) parsed = (next++)->second;
      ++number;
      return true;
    };
    return Value::parse(huge.text, put_back);
  } catch (const Value::parse_error&) {
    return nullptr;
  } catch (const Value::exception& e) {
    throw ValueError(std::string("vResponse: JSON answer: ") + e.what());
  }
}

// ---- header parsing --------------------------------------------------------------------

std::vector<std::vector<std::string>> VResponse::split_headers_blocks(std::string_view raw) {
  // Stripping first removes the blank line that ends the last header block, so an all-blank text
  // yields no blocks at all.
  const std::string text = strip(raw);
  std::vector<std::vector<std::string>> blocks;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // Each line starting with "HTTP" opens a block. An interim "HTTP/1.1 100 Continue" followed by
    // "HTTP/1.1 200 OK" gives two blocks, the final answer last, which parse_headers_raw() relies
    // on.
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
    // One pair of enclosing quotes is removed. A lone quote is first and last character at once
    // and becomes empty; without that case, size() - 2 would wrap around. Blanks that stood inside
    // the quotes are stripped afterwards.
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
  // After a completed parse history_ has at least one entry, even if that is an empty URL, so
  // history() does not parse a second time.
  if (history_.empty()) history_.push_back(url());
}

// The reference is to the stored map, so changes a caller makes through it are seen by later
// calls.
CaseInsensitiveDict& VResponse::headers() {
  if (!headers_ || headers_->empty()) parse_headers_raw();
  return *headers_;
}

const std::vector<std::string>& VResponse::history() {
  if (history_.empty()) parse_headers_raw();
  return history_;
}

}  // namespace vclient
