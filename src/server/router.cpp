/*
 * Turns an `HttpRequest` into an `HttpResponse`. `dispatch` asks the before hook, `route` then
 * serves a static file or matches the path against the table and calls the handler through
 * `run_handler`, and the after hooks see whatever answer came out. Exceptions from handlers and
 * hooks end here, so the caller still gets a response. A path is split into segments before its
 * escapes are decoded, so an encoded slash cannot add a segment. Routes are tried in the order
 * added and kept without a lock, so `add` has to be finished before requests are dispatched.
 */
#include "server/router.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "vclient/lib/fileIo.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/strings.hpp"

namespace vclient::server {
namespace {

// Compared with the raw path, so "/static" without the final slash goes to the routes.
constexpr std::string_view kStaticPrefix = "/static/";
const std::vector<std::string> kStaticMethods = {"GET", "HEAD", "OPTIONS"};

// "/a/b/" gives {"a", "b", ""}; "/" gives {""}.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The loop runs at least once and keeps empty parts: "/a//b" gives three segments, and the
  // result has at least one.
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_param(const std::string& segment) {
  // Longer than two characters, because "<>" holds no name; it counts as literal text.
  return segment.size() > 2 && segment.front() == '<' && segment.back() == '>';
}

std::string join_methods(const std::set<std::string>& methods) {
  std::string out;
  // The set yields the names sorted and without duplicates.
  for (const auto& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

std::string content_type_of(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  // Lower case first, so "LOGO.PNG" is found under ".png".
  const auto it = kTypes.find(ascii_lower(file.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Whether a raw path segment spells a dot or a separator with a percent escape ("%2e",
// "%2f", "%5c", any case): the static route refuses those forms outright.
bool has_encoded_dot_or_separator(std::string_view raw) {
  // An escape cut short by the end of the segment is passed over here; `percent_decode` rejects it
  // afterwards.
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    const std::string code = ascii_lower(std::string(raw.substr(i + 1, 2)));
    if (code == "2e" || code == "2f" || code == "5c") return true;
  }
  return false;
}

// Opens the regular file `segments` below `folder` for reading, following no symbolic link
// on the way (each step is an openat with O_NOFOLLOW from the folder). An invalid
// descriptor when there is no such regular file.
UniqueFd open_static_file(const std::filesystem::path& folder,
                          const std::vector<std::string>& segments) {
  // The folder itself may be a symbolic link; `O_NOFOLLOW` applies from the first segment down.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || segments.empty()) return {};
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {};
    dir = std::move(next);
  }
  // `O_NONBLOCK` keeps the open from hanging on a FIFO that has no writer. The type check below
  // uses the opened descriptor, not the path, so the file tested is the file read.
  UniqueFd file(
      ::openat(dir.get(), segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return file;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names are compared without regard to case, and the first of several equal names wins.
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpRequest::raw_path() const {
  const auto mark = target.find('?');
  std::string path = target.substr(0, mark);
  // A target such as "?x=1" has no path and counts as "/".
  return path.empty() ? "/" : path;
}

std::string HttpRequest::query() const {
  const auto mark = target.find('?');
  // No "?" and a "?" with nothing after it both give empty text; any later "?" belongs to the
  // query.
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

void HttpResponse::set_header(const std::string& name, const std::string& value) {
  // Earlier values go first, in any spelling of the name, so a hook that sets a header replaces
  // the handler's value.
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(name, value);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpResponse json_response(const Value& value, int status) {
  HttpResponse response;
  response.status = status;
  response.body = value.dump();
  return response;
}

HttpResponse text_response(std::string text, int status) {
  HttpResponse response;
  response.status = status;
  // Labelled as HTML, so a browser renders any markup in `text`.
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(text);
  return response;
}

HttpResponse error_response(int status, const std::string& message) {
  return json_response(Value{{"error", message}}, status);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits have to lie inside the text: "%4" at the end gives -1 and is refused.
    const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) throw BadRequest("request: broken percent escape");
    // "%2F" gives 2 * 16 + 15 = 47, the slash. A "+" passes through unchanged;
    // `RequestContext::query` turns it into a space itself.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

RequestContext::RequestContext(const HttpRequest& request, std::map<std::string, std::string> params)
    : request_(request), params_(std::move(params)) {}

const std::string& RequestContext::param(const std::string& name) const {
  const auto it = params_.find(name);
  // Depends on the handler, not on the client: it asked for a name that its route's pattern lacks.
  if (it == params_.end()) throw KeyError("request: no path parameter " + name);
  return it->second;
}

std::optional<std::string> RequestContext::query(const std::string& name) const {
  const std::string query = request_.query();
  std::size_t start = 0;
  // With `<=` an empty query, or the empty part after a final "&", is still looked at once;
  // `start` then passes the size and the loop ends.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    // Done before decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
    std::replace(part.begin(), part.end(), '+', ' ');
    const auto eq = part.find('=');
    // The first pair with the name wins, and a name without "=" gives empty text. A broken escape
    // raises `BadRequest` in a name up to that pair, but in a value only when it is the one asked
    // for.
    if (percent_decode(part.substr(0, eq)) == name) {
      return eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The deepest nesting of arrays and objects a request body may have. No body of the front end
// comes near it; much deeper ones would exhaust the stack of whatever copies or writes them.
constexpr std::size_t kMaxBodyDepth = 1000;

// True when `text` opens more than `limit` arrays and objects inside each other (brackets
// inside strings do not count).
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, the third bracket of "[[[" makes the depth 3 and ends the scan.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero, as a stray closing bracket would wrap the unsigned count. Whether
      // brackets pair up is left to the parser.
      --depth;
    }
  }
  return false;
}

}  // namespace

Value RequestContext::json() const {
  // Checked on the raw text, before any nested value has been built.
  if (nested_deeper_than(request_.body, kMaxBodyDepth)) {
    throw BadRequest("request: the body is nested deeper than " + std::to_string(kMaxBodyDepth) +
                     " levels");
  }
  try {
    return Value::parse(request_.body);
  } catch (const Value::parse_error&) {
    throw BadRequest("request: the body is not valid JSON");
  }
}

Router::Router(std::filesystem::path static_folder) : static_folder_(std::move(static_folder)) {}

void Router::add(std::vector<std::string> methods, std::string pattern, RouteHandler handler) {
  if (pattern.empty() || pattern.front() != '/') throw ValueError("router: bad pattern " + pattern);
  // Taken from `pattern` before the next line moves it away.
  auto segments = split_path(pattern);
  routes_.push_back({std::move(methods), std::move(pattern), std::move(segments), std::move(handler)});
}

HttpResponse Router::dispatch(const HttpRequest& request) const {
  HttpResponse response;
  try {
    std::optional<HttpResponse> refusal;
    // An answer from this hook takes the place of routing altogether; the after hooks still run on
    // it.
    if (before_) refusal = before_(request);
    response = refusal ? std::move(*refusal) : route(request);
  } catch (...) {
    // Reached, for instance, when the before hook or the error log throws; a handler's own
    // exceptions are answered in `run_handler`.
    response = error_response(500, "Internal Server Error");
  }
  for (const auto& hook : after_) {
    try {
      hook(request, response);
    } catch (...) {
      // A hook that fails leaves the response as it is.
    }
  }
  return response;
}

HttpResponse Router::route(const HttpRequest& request) const {
  try {
    const std::string path = request.raw_path();
    // Looked at before the table, so a route registered below "/static/" would not be reached.
    if (path.starts_with(kStaticPrefix)) {
      return serve_static(request, path.substr(kStaticPrefix.size()));
    }
    const auto segments = split_path(path);
    std::vector<std::string> decoded;
    // Decoded before any matching, so a broken escape gives 400 even on a path that no route has.
    for (const auto& s : segments) decoded.push_back(percent_decode(s));

    std::set<std::string> allowed;
    for (const auto& r : routes_) {
      if (r.segments.size() != segments.size()) continue;
      std::map<std::string, std::string> params;
      bool match = true;
      for (std::size_t i = 0; match && i < segments.size(); ++i) {
        if (is_param(r.segments[i])) {
          // A parameter takes no empty segment: "/jobs/" does not match "/jobs/<jobid>".
          match = !segments[i].empty();
          // Cuts the angle brackets: "<jobid>" has 7 characters, so 5 are taken from index 1.
          params[r.segments[i].substr(1, r.segments[i].size() - 2)] = decoded[i];
        } else {
          match = r.segments[i] == decoded[i];
        }
      }
      if (!match) continue;
      // HEAD runs the GET handler; leaving out the body is up to the transport.
      const std::string wanted = request.method == "HEAD" ? "GET" : request.method;
      if (std::find(r.methods.begin(), r.methods.end(), wanted) != r.methods.end()) {
        return run_handler(r, request, std::move(params));
      }
      // The search goes on, since a later route with the same path may take the method. What is
      // gathered here ends up in the Allow header.
      allowed.insert(r.methods.begin(), r.methods.end());
    }
    if (allowed.empty()) {
      // The same path with the trailing "/" a route was registered with.
      if (!path.ends_with('/')) {
        HttpRequest slashed = request;
        slashed.target = path + "/";
        const auto segs = split_path(slashed.target);
        for (const auto& r : routes_) {
          // Both last segments are empty here, the pattern's and the request's, so the loop below
          // leaves them out.
          if (r.segments.size() != segs.size() || !r.pattern.ends_with('/')) continue;
          bool match = true;
          for (std::size_t i = 0; match && i + 1 < segs.size(); ++i) {
            match = is_param(r.segments[i]) ? !segs[i].empty()
                                            : r.segments[i] == percent_decode(segs[i]);
          }
          if (!match) continue;
          const std::string query = request.query();
          HttpResponse redirect = text_response("Redirecting...", 301);
          // Built from the raw path, so escapes survive, with the query put back:
          // "/jobs/b1/resto_treenode?path=x" is sent to "/jobs/b1/resto_treenode/?path=x".
          redirect.set_header("Location", path + "/" + (query.empty() ? "" : "?" + query));
          return redirect;
        }
      }
      return error_response(404, "Not Found");
    }
    if (allowed.count("GET")) allowed.insert("HEAD");
    allowed.insert("OPTIONS");
    // The path is known but no route took the method. OPTIONS succeeds here, so routes need not
    // register it.
    HttpResponse response =
        request.method == "OPTIONS" ? text_response("") : error_response(405, "Method Not Allowed");
    response.set_header("Allow", join_methods(allowed));
    return response;
  } catch (const BadRequest& e) {
    return error_response(400, e.what());
  }
}

HttpResponse Router::run_handler(const Route& route, const HttpRequest& request,
                                 std::map<std::string, std::string> params) const {
  try {
    RequestContext context(request, std::move(params));
    return route.handler(context);
  } catch (const BadRequest& e) {
    return error_response(400, e.what());
  } catch (...) {
    if (error_log_) {
      // The client gets no detail of the failure, only the log does. This text stays when
      // describing the exception fails as well.
      std::string trace = "unknown error";
      try {
        trace = logging::describe_exception(std::current_exception());
      } catch (...) {
      }
      error_log_(strprintf("Exception on %s [%s]", request.raw_path().c_str(), request.method.c_str()),
                 trace);
    }
    return error_response(500, "Internal Server Error");
  }
}

HttpResponse Router::serve_static(const HttpRequest& request, const std::string& raw_rest) const {
  if (std::find(kStaticMethods.begin(), kStaticMethods.end(), request.method) == kStaticMethods.end()) {
    HttpResponse response = error_response(405, "Method Not Allowed");
    response.set_header("Allow", "GET, HEAD, OPTIONS");
    return response;
  }
  std::vector<std::string> segments;
  // `split_path` drops one leading slash, so one is put in front; "/static//a" then keeps its
  // empty segment and is refused.
  for (const auto& raw : split_path("/" + raw_rest)) {
    if (has_encoded_dot_or_separator(raw)) return error_response(404, "Not Found");
    std::string segment = percent_decode(raw);
    // Plain dots and a decoded NUL are caught here. The explicit length 3 keeps the NUL in the
    // search set; in a name it would cut the text short at `c_str`.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      return error_response(404, "Not Found");
    }
    segments.push_back(std::move(segment));
  }
  // Opened for OPTIONS as well, so a missing file gives 404 there too.
  const UniqueFd fd = open_static_file(static_folder_, segments);
  if (!fd) return error_response(404, "Not Found");
  if (request.method == "OPTIONS") {
    HttpResponse response = text_response("");
    response.set_header("Allow", "GET, HEAD, OPTIONS");
    return response;
  }
  HttpResponse response;
  try {
    // The whole file is held in memory. A read that fails after the open is answered like a
    // missing file.
    response.body = read_all(fd.get(), segments.back());
  } catch (const Error&) {
    return error_response(404, "Not Found");
  }
  response.content_type = content_type_of(segments.back());
  return response;
}

}  // namespace vclient::server
