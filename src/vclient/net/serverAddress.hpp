// The server address as a user configures it, split into its parts, and the small pieces
// of HTTPS plumbing shared by every client of the backup server (the transfer client and
// the remote log handler): the default port, the form encoding and the pinning of a
// resolved host name on a libcurl handle.
//
// Platform level: includes nothing of the transfer client or the configuration. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

typedef void CURL;
struct curl_slist;

namespace vclient {

// The port of the backup server when an address names none.
inline constexpr const char* DEFAULT_SERVER_PORT = "4443";

// A server address "[scheme "://"] [user "@"] host [":" port] [path]", split.
struct ServerAddress {
  std::string scheme;     // lower case; empty when the address names none
  std::string userinfo;   // before "@", without it; empty when none
  std::string host;       // as written (a bracketed IPv6 literal keeps its brackets)
  std::string port;       // the digits after ":"; empty when none (or ":" alone)
  std::string rest;       // from the first "/", "?" or "#" after the host on; may be empty

  // The host name in lower case (the name checked against the certificate).
  [[nodiscard]] std::string hostname() const;
  // `port` when it names 1..65535, else DEFAULT_SERVER_PORT.
  [[nodiscard]] std::string port_or_default() const;
};

// Splits `address`. Only "://" marks a scheme. Throws ValueError naming the address for
// an address without a host, and for a port that holds anything but digits.
[[nodiscard]] ServerAddress parse_server_address(std::string_view address);

// Appends `text` to `out` in the form encoding ("application/x-www-form-urlencoded"):
// letters, digits, "_", "." and "-" unchanged, a blank as "+", every other byte as "%XX"
// (upper-case hexadecimal).
void append_form_quoted(std::string& out, std::string_view text);

// The libcurl resolve list that pins `hostname`:`port` to `address` (so a connection goes
// there while TLS still checks the certificate against the name). The caller owns the
// list (curl_slist_free_all) and keeps it alive while the handle uses it. Throws Error
// when out of memory.
[[nodiscard]] curl_slist* pinned_resolve_list(const std::string& hostname, const std::string& port,
                                              const std::string& address);

}  // namespace vclient
