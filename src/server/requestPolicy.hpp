// Which requests the local web service answers at all: the front end, curl and the command
// line, never another web page that the user happens to open.
//
// A request is refused (403) when its Host header names anything but the service's own
// address (127.0.0.1 or localhost with the service's port: DNS rebinding), when it carries
// "Sec-Fetch-Site: cross-site", or when its Origin is neither a loopback origin (http or https
// on 127.0.0.1, localhost or [::1], any port) nor "null". Requests without these headers pass.
// Cross-origin permission headers are given to allowed origins only.
// Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/router.hpp"

namespace vclient::server {

class RequestPolicy {
 public:
  // `port`: the port the service listens on.
  explicit RequestPolicy(int port) : port_(port) {}

  // The 403 answer for a refused request, or nothing when it may go on.
  [[nodiscard]] std::optional<HttpResponse> check(const HttpRequest& request) const;

  // Adds the cross-origin permission headers to `response` when `request` comes from an
  // allowed origin: the origin itself, and on a preflight the methods and the headers asked.
  void add_cors_headers(const HttpRequest& request, HttpResponse& response) const;

  // Whether `host` (a Host header) names this service.
  [[nodiscard]] bool is_own_host(std::string_view host) const;
  // Whether `origin` is a loopback origin or "null".
  [[nodiscard]] static bool is_allowed_origin(std::string_view origin);

 private:
  const int port_;
};

}  // namespace vclient::server
