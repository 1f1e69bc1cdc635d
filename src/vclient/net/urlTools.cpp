#include "vclient/net/urlTools.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <regex>

#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"

namespace vclient::net {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

std::string get_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string resolve_url(const std::string& base, const std::string& reference) {
  UrlPtr u(curl_url());
  if (!u) throw Error("url: out of memory");
  // Any scheme is accepted here: the transfer client decides what it will speak.
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw ValueError("url: cannot parse " + mask_secrets(base));
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw ValueError("url: cannot resolve " + mask_secrets(reference));
  return get_part(u.get(), CURLUPART_URL);
}

UrlOrigin url_origin(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  return UrlOrigin{lower(get_part(u.get(), CURLUPART_SCHEME)), lower(get_part(u.get(), CURLUPART_HOST))};
}

std::string text_form(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return float_repr(value.get<double>());
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  return value.dump();
}

namespace {
void encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}
}  // namespace

std::string form_encode(const Value& fields) {
  std::string out;
  if (!fields.is_object()) return out;
  for (const auto& [name, value] : fields.items()) {
    if (!out.empty()) out += '&';
    encode_into(out, name);
    out += '=';
    encode_into(out, text_form(value));
  }
  return out;
}

std::string mask_secrets(std::string_view text) {
  static const std::regex header(R"(((?:^|[^A-Za-z0-9-])vserver-v?key\s*:\s*)([^\r\n',"\]]*))",
                                 std::regex::icase);
  static const std::regex query(R"(((?:^|[?&;])vkey=)([^&#\s'"]*))", std::regex::icase);
  std::string out = std::regex_replace(std::string(text), header, "$1********");
  return std::regex_replace(out, query, "$1********");
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace vclient::net
