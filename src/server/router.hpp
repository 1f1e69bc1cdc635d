// The route table of the local web service and the rules every request follows, without
// sockets: a request in, a response out.
//
// `Router` owns the routes (method set, path pattern, handler), the static folder below
// "/static", the before-request check and the after-request hooks. `dispatch` answers 404 for a
// path no route serves, 405 for a method the route does not list, 301 from a path to the same
// path with the trailing "/" a route was registered with (query kept), answers HEAD as GET
// without a body and OPTIONS on every route, turns `BadRequest` into 400 and any other error
// into 500 with one "Exception on <path> [<method>]" record. A path parameter `<name>` is one
// segment of the raw path, split before percent-decoding.
// Threads: routes are added before serving; afterwards `dispatch` is safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/value.hpp"

namespace vclient::server {

// A request body that is not JSON, or another fault of the request: status 400.
class BadRequest : public Error {
 public:
  using Error::Error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // upper case, as sent
  std::string target;  // path and query, as sent (not decoded)
  HeaderList headers;
  std::string body;

  // The value of the first header `name` (any case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The target up to "?" (raw) and after it ("" when there is none).
  [[nodiscard]] std::string raw_path() const;
  [[nodiscard]] std::string query() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  HeaderList headers;
  // Called once the response has been written to the client (the shutdown route uses it).
  std::function<void()> after_sent;

  // Sets `name` to `value`, replacing every earlier value of it (any case).
  void set_header(const std::string& name, const std::string& value);
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A JSON answer with status 200 (or `status`).
[[nodiscard]] HttpResponse json_response(const Value& value, int status = 200);
// A text answer "text/html; charset=utf-8".
[[nodiscard]] HttpResponse text_response(std::string text, int status = 200);
// {"error": message} with `status`.
[[nodiscard]] HttpResponse error_response(int status, const std::string& message);

// Percent-decoding of one path segment or query part ("+" stays). Throws BadRequest for a
// broken escape.
[[nodiscard]] std::string percent_decode(std::string_view text);

// What a handler gets: the request, its path parameters (decoded) and its query arguments.
class RequestContext {
 public:
  RequestContext(const HttpRequest& request, std::map<std::string, std::string> params);

  [[nodiscard]] const HttpRequest& request() const { return request_; }
  // The path parameter `name`. Throws KeyError when the route has none of that name.
  [[nodiscard]] const std::string& param(const std::string& name) const;
  // The first query argument `name`, decoded ("+" as a blank), or nothing.
  [[nodiscard]] std::optional<std::string> query(const std::string& name) const;
  // The body read as JSON, whatever the declared content type. Throws BadRequest when it is
  // not JSON (an empty body included).
  [[nodiscard]] Value json() const;

 private:
  const HttpRequest& request_;
  std::map<std::string, std::string> params_;
};

using RouteHandler = std::function<HttpResponse(RequestContext&)>;
// Answers a request before any route runs (a refusal), or nothing to let it through.
using BeforeRequest = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
// Changes every response, the refusals and the error answers included.
using AfterRequest = std::function<void(const HttpRequest&, HttpResponse&)>;
// Receives the record of a handler's unhandled error: "Exception on <path> [<method>]" and
// the error's trace.
using ErrorLog = std::function<void(const std::string& line, const std::string& trace)>;

class Router {
 public:
  // `static_folder`: the folder served below "/static" (it need not exist).
  explicit Router(std::filesystem::path static_folder);

  // Registers `pattern` ("/jobs/<jobid>/stats") for `methods` (upper case). A pattern
  // registered with a trailing "/" is also reached, by a 301, without it.
  // Requires: pattern starts with "/".
  void add(std::vector<std::string> methods, std::string pattern, RouteHandler handler);
  void set_before_request(BeforeRequest check) { before_ = std::move(check); }
  void add_after_request(AfterRequest hook) { after_.push_back(std::move(hook)); }
  void set_error_log(ErrorLog log) { error_log_ = std::move(log); }

  [[nodiscard]] const std::filesystem::path& static_folder() const { return static_folder_; }

  // Answers `request`. Throws nothing.
  [[nodiscard]] HttpResponse dispatch(const HttpRequest& request) const;

 private:
  struct Route {
    std::vector<std::string> methods;
    std::string pattern;
    std::vector<std::string> segments;  // "<name>" marks a parameter
    RouteHandler handler;
  };

  [[nodiscard]] HttpResponse route(const HttpRequest& request) const;
  [[nodiscard]] HttpResponse run_handler(const Route& route, const HttpRequest& request,
                                         std::map<std::string, std::string> params) const;
  [[nodiscard]] HttpResponse serve_static(const HttpRequest& request,
                                          const std::string& raw_rest) const;

  // Constant once serving starts.
  const std::filesystem::path static_folder_;
  std::vector<Route> routes_;
  BeforeRequest before_;
  std::vector<AfterRequest> after_;
  ErrorLog error_log_;
};

}  // namespace vclient::server
