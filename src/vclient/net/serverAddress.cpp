/*
 * Splits an address by narrowing one view step by step: scheme, then everything from the path on,
 * then the user part, and last host and port. Each step sees only what the earlier ones left, so
 * their order decides how a stray "@" or ":" is read. Parsing checks that the port is made of
 * digits; its range is left to port_or_default. The two remaining functions build form-encoded
 * text and a libcurl resolve entry.
 */
#include "vclient/net/serverAddress.hpp"

#include <curl/curl.h>

#include "vclient/error.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string ServerAddress::hostname() const { return ascii_lower(host); }

std::string ServerAddress::port_or_default() const {
  long value = 0;
  // Stops adding digits once the value passes 65535, so a long digit string cannot overflow:
  // "99999999" stays at 99999 and yields the default port. "0" and an empty port yield it too,
  // while "0443" becomes "443".
  for (const char c : port)
    if (value <= 65535) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535 ? std::to_string(value) : std::string(DEFAULT_SERVER_PORT);
}

ServerAddress parse_server_address(std::string_view address) {
  ServerAddress out;
  std::string_view rest = address;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.scheme = ascii_lower(rest.substr(0, scheme));
    rest.remove_prefix(scheme + 3);
  }
  // Cut off before the search for "@" and ":", which may also occur in a path or query.
  const size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) out.rest = std::string(rest.substr(end));
  rest = rest.substr(0, end);
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  // A bracketed IPv6 literal holds colons of its own: the port comes after "]".
  const size_t bracket = rest.rfind(']');
  // For "[::1]:4443" the search starts at the "]" and finds the colon at 5. An unbracketed "::1"
  // splits at its first colon and is rejected, since ":1" is not all digits.
  const size_t colon = rest.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    for (const char c : port)
      if (!is_digit(c)) throw ValueError("server address '" + std::string(address) + "': the port is no number");
    out.port = std::string(port);
    rest = rest.substr(0, colon);
  }
  out.host = std::string(rest);
  if (out.host.empty()) throw ValueError("server address '" + std::string(address) + "': no host name");
  return out;
}

void append_form_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Unsigned, so that a byte such as 0xE9 gives the table indexes 14 and 9 ("%E9") and not a
    // negative one.
    const auto c = static_cast<unsigned char>(ch);
    if (is_alnum(ch) || c == '_' || c == '.' || c == '-') {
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

curl_slist* pinned_resolve_list(const std::string& hostname, const std::string& port, const std::string& address) {
  const std::string pin = hostname + ":" + port + ":" + address;
  curl_slist* list = curl_slist_append(nullptr, pin.c_str());
  if (!list) throw Error("server address: out of memory");
  return list;
}

}  // namespace vclient
