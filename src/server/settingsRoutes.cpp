/*
 * Serves the settings of one backup job over HTTP, as a form view in JSON or as the job's whole
 * section, and takes changes to both. Each handler checks the job id first, then opens its own
 * configuration store, so requests share no store here. The handlers that change settings check
 * the nesting of all new values, set them in that store and write them with one save. The form
 * view is built by format_config, which turns stored lists and numbers into what the form shows;
 * put_backup_config turns the pattern text back into a list. The route settings are held by
 * address and must outlive the router.
 */
#include "server/settingsRoutes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "vclient/config/configManager.hpp"
#include "vclient/config/yaml.hpp"
#include "vclient/error.hpp"
#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/scheduler/baseScheduler.hpp"
#include "vclient/strings.hpp"

namespace vclient::server {
namespace {

// The answer is built once, at the first call, which C++ makes safe between threads. Handlers
// return it by value, so each request gets its own copy to alter.
const HttpResponse& ok() {
  static const HttpResponse answer = json_response(Value{{"status", "ok"}});
  return answer;
}

// The job id of the request path, checked before it selects a section. Throws BadRequest.
std::string checked_job(const RequestContext& request) {
  const std::string& jobid = request.param("jobid");
  try {
    check_job_id(jobid);
  } catch (const ValueError& e) {
    throw BadRequest(e.what());
  }
  return jobid;
}

// A configuration store on the job's section; throws KeyError when the section is missing.
std::unique_ptr<ConfigManager> job_store(const RouteSettings& settings, const std::string& jobid,
                                         const char* route) {
  auto store = get_config(settings);
  // The test comes before set_job, so a change to an unknown job stops here. `route` only begins
  // the message.
  if (!store->job_exists(jobid)) throw KeyError(std::string(route) + ": no job " + jobid);
  store->set_job(jobid);
  return store;
}

// The integer value of a stored hour or minute: a whole number, a number with its fraction
// cut, a boolean as 0 or 1, or a text holding a decimal integer (blanks around it and a sign
// allowed). Throws ValueError or TypeError for anything else.
std::int64_t integer_value(const Value& v, const char* key) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies below the largest 64-bit integer (about 9.22e18), so the cast below is in
    // range; for NaN, infinity or a larger number it would be undefined. The cast cuts towards
    // zero: 7.9 gives 7 and -7.9 gives -7.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) {
      throw ValueError(strprintf("settings: %s: %s: not an integer", key, v.dump().c_str()));
    }
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (!v.is_string()) {
    throw TypeError(strprintf("settings: %s: %s: not an integer", key, v.dump().c_str()));
  }
  const std::string& text = v.get_ref<const std::string&>();
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  // The sign is noted before it is stepped over. " -7 " is trimmed to "-7", leaves the digit 7 and
  // returns -7; in "+-7" the second sign is no digit and is refused.
  const bool negative = begin < end && text[begin] == '-';
  if (begin < end && (text[begin] == '-' || text[begin] == '+')) ++begin;
  std::int64_t number = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    // The size is tested before the multiplication: with `number` at most 10^17, the next step
    // yields at most 10^18 + 9, which fits 64 bits. The negation at the end cannot overflow
    // either.
    if (c < '0' || c > '9' || number > 100000000000000000) {
      throw ValueError(strprintf("settings: %s: %s: not an integer", key, v.dump().c_str()));
    }
    number = number * 10 + (c - '0');
  }
  // Reached with nothing left for an empty text, blanks only or a lone sign. The loop above has
  // then not run, and without this test such a text would count as 0.
  if (begin == end)
    throw ValueError(strprintf("settings: %s: %s: not an integer", key, v.dump().c_str()));
  return negative ? -number : number;
}

// "{:02d}" of the stored value's integer value.
std::string two_digits(const Value& v, const char* key) {
  // The width is a minimum and no range is checked: 7 gives "07", true gives "01", 123 stays
  // "123".
  return strprintf("%02lld", static_cast<long long>(integer_value(v, key)));
}

// The counterpart of split_excludepattern: the list "*.tmp", "*.bak" becomes two lines with no
// line feed after the last. An empty list gives an empty text.
std::string joined_patterns(const Value& patterns) {
  if (!patterns.is_array()) throw TypeError("settings: files.excludepattern: not a list");
  std::string text;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!patterns[i].is_string())
      throw TypeError("settings: files.excludepattern: entry is not text");
    if (i > 0) text += '\n';
    text += patterns[i].get_ref<const std::string&>();
  }
  return text;
}

// Decides the icon in the form view. lstat looks at the link itself, so a link to a folder still
// counts as a file. A relative path is taken from the working directory, and an entry that cannot
// be examined gives false, hence a folder icon.
bool file_icon(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return false;
  try {
    const struct stat st = bos().lstat(absolute.string());
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
  } catch (const IOError&) {
    return false;
  }
}

// "/home/" becomes "/home". A path of slashes only becomes "/" rather than empty, and an empty
// path stays empty.
std::string without_trailing_slashes(const std::string& path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return path.empty() ? path : "/";
  return path.substr(0, last + 1);
}

// The deepest nesting of maps and lists that the configuration file's reader takes back.
constexpr std::size_t kMaxFileDepth = kYamlMaxDepth;

// Refuses a value that, stored at the dotted `key` of a job's section, would sit deeper in
// the file than its reader takes back (the file could no longer be loaded), before anything
// copies it: copying a much deeper tree would exhaust the stack. Throws BadRequest.
void check_nesting(const std::string& key, const Value& value) {
  // The file's top map, the job's section and one map per "." of the key hold the value.
  const std::size_t above = 2 + static_cast<std::size_t>(std::count(key.begin(), key.end(), '.'));
  // For "files.include" the one dot makes `above` 3, so the value may take up the limit less 3
  // levels. A sum equal to the limit still passes.
  if (above + nesting_depth(value) > kMaxFileDepth) {
    throw BadRequest("settings: " + key + ": maps and lists nested deeper than " +
                     std::to_string(kMaxFileDepth) + " levels in the configuration file");
  }
}

// ---- handlers

HttpResponse check_backup(const RouteSettings& settings, RequestContext& request) {
  const std::string jobid = checked_job(request);
  const auto path = request.query("path");
  if (!path) throw KeyError("check: the query argument path is missing");
  auto store = job_store(settings, jobid, "check");
  IterConfig selection(*store);
  // The view below is formatted from the store handed to the selection, so the check has to run
  // first. The handler itself saves nothing.
  selection.check(*path);
  return json_response(format_config(*store));
}

HttpResponse get_backup_config(const RouteSettings& settings, RequestContext& request) {
  const std::string jobid = checked_job(request);
  // Opens the store directly instead of through job_store, so this route raises no KeyError of its
  // own for an unknown job.
  auto store = get_config(settings);
  store->set_job(jobid);
  return json_response(format_config(*store));
}

// Whether the request declares a JSON body: "application/json" or "application/...+json".
bool declares_json(const RequestContext& request) {
  const auto header = request.request().header("Content-Type");
  if (!header) return false;
  // Parameters are cut off before the comparison: "Application/JSON ; charset=utf-8" becomes
  // "application/json". With no semicolon, find returns npos and the whole value is kept.
  std::string type = ascii_lower(header->substr(0, header->find(';')));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.erase(0, 1);
  return type == "application/json" ||
         (type.starts_with("application/") && type.ends_with("+json"));
}

// Refuses a schedule the task scheduler would refuse, when the change touches it.
// Throws BadRequest with the reason.
void check_schedule(const ConfigManager& store, const Value& changes) {
  // A change of the whole "scheduler" map counts as well as one of a key below it. When neither is
  // sent, the stored schedule is not examined, so it cannot block a change to other settings.
  bool touched = false;
  for (const auto& [key, value] : changes.items())
    touched |= key == "scheduler" || key.starts_with("scheduler.");
  if (!touched) return;
  // Reads the value from the store, not from the request, so both hour and minute are checked even
  // when only one was sent. The text that task_time_text makes is dropped; only its refusal
  // matters.
  const auto check = [&store](const char* key, int max, const char* what) {
    Value value;
    try {
      value = store.get(key);
    } catch (const Error&) {
      throw BadRequest(std::string("scheduler: ") + what + ": missing");
    }
    try {
      (void)task_time_text(value, max, what);
    } catch (const ValueError& e) {
      throw BadRequest(e.what());
    }
  };
  check("scheduler.hour", 23, "hour");
  check("scheduler.min", 59, "minute");
}

// The order matters: the changes go into this request's own store, the schedule is checked there,
// and only then is the file written. A change refused on the way never reaches the save.
HttpResponse put_backup_config(const RouteSettings& settings, const SettingsRouteOptions& options,
                               RequestContext& request) {
  const std::string jobid = checked_job(request);
  if (!declares_json(request)) throw TypeError("backup_config: the body is not declared as JSON");
  const Value changes = request.json();
  if (!changes.is_object()) throw TypeError("backup_config: the body is not a map");
  auto store = job_store(settings, jobid, "backup_config");
  // A loop of its own, so that every value has passed before the first one is copied into the
  // store.
  for (const auto& [key, value] : changes.items()) check_nesting(key, value);
  for (const auto& [key, value] : changes.items()) {
    if (key != "files.excludepattern") {
      store->set(key, value);
      continue;
    }
    // The form sends the patterns as one text, one per line, while the configuration keeps a list.
    if (!value.is_string()) throw TypeError("backup_config: files.excludepattern: not a text");
    Value patterns = Value::array();
    for (auto& pattern : split_excludepattern(value.get_ref<const std::string&>())) {
      patterns.push_back(std::move(pattern));
    }
    store->set(key, std::move(patterns));
  }
  // Must follow the loop above, since it reads the merged values, and precede the save, since it
  // may refuse them.
  check_schedule(*store, changes);
  store->save();
  // The kernel is given the job id and its options, not the store, so the save has to come first.
  // If scheduling throws, the saved settings stay in place.
  Velm kernel(jobid, options.kernel);
  kernel.schedule();
  return ok();
}

HttpResponse get_text_config(const RouteSettings& settings, RequestContext& request) {
  const std::string jobid = checked_job(request);
  std::unique_ptr<ConfigManager> store;
  try {
    store = get_config(settings);
  } catch (const ConfigNotFound& e) {
    // A configuration that cannot be opened is reported in an answer with status 200. Only the
    // opening is covered; errors from the calls after the try block leave the handler.
    return error_response(200, e.what());
  } catch (const IOError& e) {
    return error_response(200, e.what());
  }
  store->set_job(jobid);
  return json_response(Value{{"config", store->get_job_section()}});
}

HttpResponse mod_text_config(const RouteSettings& settings, RequestContext& request) {
  const std::string jobid = checked_job(request);
  try {
    auto store = job_store(settings, jobid, "config");
    const Value text = body_member(request.json(), "config");
    if (!text.is_string()) throw TypeError("config: the body has no text config");
    const Value section = yaml_load(text.get_ref<const std::string&>());
    if (!section.is_object()) throw TypeError("config: the text is not a map");
    for (const auto& [key, value] : section.items()) check_nesting(key, value);
    // The top-level keys of the text are set one by one over the stored section, so a key the text
    // leaves out is not removed here.
    for (const auto& [key, value] : section.items()) store->set(key, value);
    store->save();
    return ok();
  } catch (const IOError& e) {
    // Covers the opening of the configuration as well as the save; both failures are answered with
    // status 200 and the error's message.
    return error_response(200, e.what());
  }
}

}  // namespace

// Each key has a default, so a sparse section still gives a full view: with no schedule stored,
// hour and minute both read "00". A stored value of the wrong kind, such as patterns that are not
// a list, throws instead of being replaced.
Value format_config(const ConfigManager& config) {
  Value files = {
      {"include", path_with_parents(config.get("files.include", Value::array()))},
      {"exclude", path_with_parents(config.get("files.exclude", Value::array()))},
      {"excludepattern", joined_patterns(config.get("files.excludepattern", Value::array()))},
      {"use_vss", config.get("files.use_vss", 0)}};
  Value view = {{"default_restore_path", config.get("default_restore_path", false)},
                {"shutdown_after_backup", config.get("shutdown_after_backup", 0)},
                {"files", std::move(files)},
                {"scheduler",
                 {{"hour", two_digits(config.get("scheduler.hour", 0), "scheduler.hour")},
                  {"min", two_digits(config.get("scheduler.min", 0), "scheduler.min")}}},
                {"params", {{"active", config.get("params.active", 1)}}}};
  const Value remote_disk = config.get("remote_disk", false);
  // The member is present only when the stored value is truthy; otherwise the view has no such key
  // at all.
  if (truthy(remote_disk)) view["remote_disk"] = remote_disk;
  return view;
}

// The parents are worked out from the path's backup form, whereas the shown path and the icon use
// the path as stored. One entry that is not text fails the whole list.
Value path_with_parents(const Value& paths) {
  if (!paths.is_array()) throw TypeError("settings: a path list is not a list");
  Value entries = Value::array();
  for (const Value& p : paths) {
    if (!p.is_string()) throw TypeError("settings: a path list entry is not text");
    const std::string& path = p.get_ref<const std::string&>();
    Value parents = Value::array();
    for (auto& parent : filepath_parents(bos().toBackupFilename(path)))
      parents.push_back(std::move(parent));
    entries.push_back({{"path", without_trailing_slashes(path)},
                       {"parents", std::move(parents)},
                       {"icon", file_icon(path) ? "file" : "folder"}});
  }
  return entries;
}

// Climbs from the path to the top, then turns the order round. "/home//docs/a.txt" gives "/",
// "/home", "/home//docs": slashes are trimmed only at the end of each parent. A path ending in a
// slash lists itself, without the slash, as its last parent.
std::vector<std::string> filepath_parents(std::string_view path) {
  std::vector<std::string> reversed;
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.rfind('/');
    std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    const std::size_t last = parent.find_last_not_of('/');
    if (last == std::string_view::npos) break;  // empty, or "/" characters only
    parent = parent.substr(0, last + 1);
    reversed.emplace_back(parent);
    rest = parent;
  }
  // The loop stops before the root, so "/" is put in by hand. It is there even for an empty or a
  // relative path.
  std::vector<std::string> parents{"/"};
  parents.insert(parents.end(), reversed.rbegin(), reversed.rend());
  return parents;
}

std::vector<std::string> split_excludepattern(std::string_view text) {
  std::vector<std::string> patterns;
  std::size_t start = 0;
  // The comparison includes the size, so an empty text or one ending in a line feed gets a last
  // round with an empty line, which is dropped. After the last line `start` is one past the size,
  // which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is removed only in front of a line feed: "a\r\nb\r" gives "a" and "b\r".
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) patterns.emplace_back(line);
    start = end + 1;
  }
  return patterns;
}

void add_settings_routes(Router& router, const RouteSettings& settings,
                         SettingsRouteOptions options) {
  // The handlers keep this address, not a copy. The options are instead moved into a shared object
  // that lives as long as the handler using it, so the caller need not keep them.
  const RouteSettings* s = &settings;
  const auto o = std::make_shared<const SettingsRouteOptions>(std::move(options));
  router.add({"GET"}, "/jobs/<jobid>/check/",
             [s](RequestContext& request) { return check_backup(*s, request); });
  router.add({"GET"}, "/jobs/<jobid>/backup_config",
             [s](RequestContext& request) { return get_backup_config(*s, request); });
  router.add({"PUT"}, "/jobs/<jobid>/backup_config",
             [s, o](RequestContext& request) { return put_backup_config(*s, *o, request); });
  router.add({"GET"}, "/jobs/<jobid>/config",
             [s](RequestContext& request) { return get_text_config(*s, request); });
  router.add({"POST", "PUT"}, "/jobs/<jobid>/config",
             [s](RequestContext& request) { return mod_text_config(*s, request); });
}

}  // namespace vclient::server
