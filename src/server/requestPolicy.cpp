/*
 * Decides from a request's headers whether it is answered, and which cross-origin headers the
 * answer gets. `check` and `add_cors_headers` share `is_allowed_origin`, so an origin that is
 * refused also gets no permission headers. Values are trimmed before they are compared, and
 * compared without regard to case except for "null".
 */
#include "server/requestPolicy.hpp"

#include <algorithm>
#include <cctype>

#include "vclient/strings.hpp"

namespace vclient::server {
namespace {

constexpr const char* kCorsMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

bool all_digits(std::string_view text) {
  // The lambda takes `unsigned char` because `isdigit` is undefined for a negative `char`.
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool RequestPolicy::is_own_host(std::string_view host) const {
  const std::string wanted_port = ":" + std::to_string(port_);
  const std::string lower = ascii_lower(trim(host));
  // The port is required: on port 8080, "LocalHost:8080" matches but "localhost" alone does not.
  return lower == "127.0.0.1" + wanted_port || lower == "localhost" + wanted_port;
}

bool RequestPolicy::is_allowed_origin(std::string_view origin) {
  origin = trim(origin);
  if (origin == "null") return true;
  const std::string lower = ascii_lower(origin);
  std::string_view rest = lower;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    const std::string_view port = rest.substr(host.size());
    // What follows the host must be nothing or a numeric port: "localhost:3000" leaves ":3000" and
    // passes, while "localhostx" leaves "x" and "localhost:" an empty port, so both fail.
    return port.empty() || (port.front() == ':' && all_digits(port.substr(1)));
  }
  return false;
}

std::optional<HttpResponse> RequestPolicy::check(const HttpRequest& request) const {
  if (const auto host = request.header("Host"); host && !is_own_host(*host)) {
    return error_response(403, "forbidden: the request is not addressed to this service");
  }
  if (const auto site = request.header("Sec-Fetch-Site"); site && iequals(trim(*site), "cross-site")) {
    return error_response(403, "forbidden: cross-site request");
  }
  if (const auto origin = request.header("Origin"); origin && !is_allowed_origin(*origin)) {
    return error_response(403, "forbidden: foreign origin");
  }
  return std::nullopt;
}

void RequestPolicy::add_cors_headers(const HttpRequest& request, HttpResponse& response) const {
  const auto origin = request.header("Origin");
  if (!origin || !is_allowed_origin(*origin)) return;
  response.set_header("Access-Control-Allow-Origin", std::string(trim(*origin)));
  // The answer depends on the origin, so a cache must not reuse it for another one.
  response.set_header("Vary", "Origin");
  // Both conditions together mark a preflight; a plain OPTIONS request gets only the two headers
  // above.
  if (request.method == "OPTIONS" && request.header("Access-Control-Request-Method")) {
    response.set_header("Access-Control-Allow-Methods", kCorsMethods);
    if (const auto asked = request.header("Access-Control-Request-Headers")) {
      response.set_header("Access-Control-Allow-Headers", *asked);
    }
  }
}

}  // namespace vclient::server
