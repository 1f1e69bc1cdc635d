/*
 * Takes URLs apart with libcurl's own parser, encodes JSON objects as form bodies, and masks
 * credentials in text meant for messages. The masking scans the text position by position:
 * secret_at decides whether a credential starts there and which characters end it, and
 * mask_secrets replaces the value and goes on behind it. mask_header_line handles a single header
 * first and falls back to that scan. resolve_url throws on bad input, whereas url_origin returns
 * empty parts.
 */
#include "vclient/net/urlTools.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/net/serverAddress.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/strings.hpp"

namespace vclient::net {
namespace {

using UrlPtr = CurlUrl;

// Copies the part and releases libcurl's string; a part that is absent comes back empty, like one
// that failed.
std::string get_part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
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
  return UrlOrigin{ascii_lower(get_part(u.get(), CURLUPART_SCHEME)), ascii_lower(get_part(u.get(), CURLUPART_HOST))};
}

std::string text_form(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return float_repr(value.get<double>());
  // Tested before is_number_integer, which is also true for unsigned numbers: a value above the
  // int64_t range would otherwise come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  return value.dump();
}

std::string form_encode(const Value& fields) {
  std::string out;
  if (!fields.is_object()) return out;
  for (const auto& [name, value] : fields.items()) {
    if (!out.empty()) out += '&';
    append_form_quoted(out, name);
    out += '=';
    append_form_quoted(out, text_form(value));
  }
  return out;
}

namespace {

bool ieq_at(std::string_view text, size_t pos, std::string_view word) {
  // The bounds test comes first because substr throws when `pos` lies beyond the end.
  return pos <= text.size() && istarts_with(text.substr(pos), word);
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Where the credential value of a match at `pos` begins (npos when none there), and the
// characters that end it.
struct SecretAt {
  size_t value = std::string_view::npos;
  std::string_view stops;
};

SecretAt secret_at(std::string_view text, size_t pos) {
  for (std::string_view name : {std::string_view("vserver-vkey"), std::string_view("vserver-key")}) {
    // The name must not continue a longer one: in "x-vserver-key: a" the "-" before it rules the
    // match out.
    if (!ieq_at(text, pos, name) || (pos > 0 && name_char(text[pos - 1]))) continue;
    size_t i = pos + name.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return {i, "\r\n',\"]"};
  }
  // Matches a parameter at the start of the text or after a separator, so "xvkey=" is left alone.
  if (ieq_at(text, pos, "vkey=") && (pos == 0 || text[pos - 1] == '?' || text[pos - 1] == '&' || text[pos - 1] == ';'))
    return {pos + 5, "&#'\" \r\n\t"};
  return {};
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // In "?vkey=abc&x=1" the match at 1 has its value at 6 and its end at 9, giving
  // "?vkey=********&x=1". A value begins behind its name, so `i` advances even when the value is
  // empty.
  while (i < text.size()) {
    const SecretAt secret = secret_at(text, i);
    if (secret.value == std::string_view::npos) {
      out += text[i++];
      continue;
    }
    size_t end = secret.value;
    while (end < text.size() && secret.stops.find(text[end]) == std::string_view::npos) ++end;
    out.append(text.substr(i, secret.value - i));
    out += "********";
    i = end;
  }
  return out;
}

// Masks everything after the colon to the end of the line, including quotes and commas at which
// mask_secrets would stop; a line ending goes with it. Blanks before the colon do not prevent the
// match.
std::string mask_header_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    size_t end = colon;
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    for (std::string_view name : {std::string_view("vserver-vkey"), std::string_view("vserver-key")}) {
      if (end != name.size() || !ieq_at(line, 0, name)) continue;
      size_t value = colon + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      return std::string(line.substr(0, value)) + "********";
    }
  }
  return mask_secrets(line);
}

bool has_line_break_or_nul(std::string_view text) {
  // The length is given because the set contains a NUL, at which a plain C string would end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace vclient::net
