// Small URL and text helpers of the transfer client: RFC 3986 resolution, the form
// encoding, the text form of header and field values, and the masking of credentials.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vclient/value.hpp"

namespace vclient::net {

// `reference` resolved against `base` (RFC 3986, section 5.2). Throws ValueError when
// either cannot be parsed as a URL.
[[nodiscard]] std::string resolve_url(const std::string& base, const std::string& reference);

// The scheme and host of an absolute URL, lower-cased ("https", "example.com");
// empty texts when `url` cannot be parsed.
struct UrlOrigin {
  std::string scheme;
  std::string host;
};
[[nodiscard]] UrlOrigin url_origin(const std::string& url);

// The text form of a header or form value: text unchanged, a whole number in decimal, a
// float in its shortest form, a flag as "True" / "False", null as "None".
[[nodiscard]] std::string text_form(const Value& value);

// "name=value" pairs of the map `fields` joined by "&", in the encoding named
// "application/x-www-form-urlencoded": letters, digits, "_", "." and "-" unchanged, a blank
// as "+", every other byte as "%XX" (upper-case hexadecimal). Requires: `fields` is an
// object (a null or empty value gives "").
[[nodiscard]] std::string form_encode(const Value& fields);

// `text` with the value of every credential replaced by "********": the header lines
// "vserver-vkey" and "vserver-key" (any letter case, with or without a blank after the
// colon) and the URL query field "vkey".
[[nodiscard]] std::string mask_secrets(std::string_view text);

// One header line "name:value" with its whole value replaced by "********" when the name
// is a credential ("vserver-vkey", "vserver-key", any letter case): a key may hold any
// character. Other lines as `mask_secrets` gives them.
[[nodiscard]] std::string mask_header_line(std::string_view line);

// True when `text` holds a CR, a LF or a NUL (never allowed in a header name or value).
[[nodiscard]] bool has_line_break_or_nul(std::string_view text);

}  // namespace vclient::net
