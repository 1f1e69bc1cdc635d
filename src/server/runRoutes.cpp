/*
 * Handles requests that make a job do something, either by calling a kernel within the request or
 * by starting a child process and answering without its result. For a child, the path is check,
 * build, log, start: run_command and restore_command validate the values and put the verb and
 * options after the prefix from getExecutable, then start_run logs the vector and launches it.
 * Since the checks throw while the vector is still being built, a refused request neither logs a
 * command nor starts a process. The handlers share only the route settings and one constant
 * options object.
 */
#include "server/runRoutes.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "server/jobRoutes.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/runner/textLiteral.hpp"
#include "vclient/velm.hpp"

namespace vclient::server {
namespace {

// The installed command-line program: "velm" on Linux, "velm.exe" in the program directory
// of the other platforms (macOS included).
constexpr const char* kLinuxProgram = "velm";
constexpr const char* kInstalledProgram = "velm.exe";
// The development layout, found relative to the working directory: the client's start
// script, and on Windows the launcher that runs it.
constexpr const char* kStartScript = "velm-dev";
constexpr const char* kDevStartScriptPath = "../client/velm-dev";
constexpr const char* kWindowsDevLauncher = "C:\\velm-dev\\bin\\launcher.exe";
constexpr const char* kDevExecPath = "../server/";

constexpr std::string_view kBidPrefix = "bid_", kFidPrefix = "/fid_";
constexpr std::size_t kBackupIdSize = 24;
// Every number of 18 decimal digits fits a signed 64-bit integer, whose largest value has 19
// digits.
constexpr std::size_t kMaxFileIdDigits = 18;

logging::Logger& service_logger() { return logging::getLogger("server"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "bid_" + 24 letters or digits + "/fid_" + a decimal number.
bool is_entry_id(std::string_view entry) {
  // The view is consumed from the left, each part being removed once it has matched. For "bid_" +
  // 24 characters + "/fid_12", what remains at the end is "12".
  if (!entry.starts_with(kBidPrefix)) return false;
  entry.remove_prefix(kBidPrefix.size());
  // Must come before the cut: substr would quietly return a shorter id, and remove_prefix past the
  // end of a view is undefined.
  if (entry.size() < kBackupIdSize) return false;
  const std::string_view bid = entry.substr(0, kBackupIdSize);
  if (!std::all_of(bid.begin(), bid.end(), [](char c) { return is_letter(c) || is_digit(c); }))
    return false;
  entry.remove_prefix(kBackupIdSize);
  if (!entry.starts_with(kFidPrefix)) return false;
  entry.remove_prefix(kFidPrefix.size());
  // all_of is true for an empty range, so "/fid_" without a number has to be refused separately.
  return !entry.empty() && entry.size() <= kMaxFileIdDigits &&
         std::all_of(entry.begin(), entry.end(), is_digit);
}

// An absolute path of the running platform: "/..." elsewhere; "X:\...", "X:/..." or a
// network path "\\..." on Windows.
bool is_absolute_path(std::string_view path) {
  // A process argument ends at its first NUL, so the child would receive a shorter path than the
  // one checked here.
  if (path.find('\0') != std::string_view::npos) return false;
  if (!bos().isWin32()) return path.starts_with('/');
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  // "C:\data" passes, but "C:data" does not: without the separator, Windows resolves it against
  // the current folder of that drive.
  if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && separator(path[2])) return true;
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

// Checks the job id of a run as every command argument is. Throws BadRequest.
void check_run_job(const std::string& jobid) {
  // The ValueError is rethrown as BadRequest so that dispatch answers 400; any other error type
  // would become a 500.
  try {
    check_job_id(jobid);
  } catch (const ValueError& e) {
    throw BadRequest(e.what());
  }
  // The id follows "--jobid" as an argument of its own, where a leading "-" could be read as
  // another option.
  if (jobid.starts_with('-'))
    throw BadRequest("run: job " + jobid + ": a job id cannot start with \"-\"");
}

// A value of a request as an error message shows it.
std::string shown(const Value& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The text member `key` of a registration body. Throws KeyError or TypeError.
std::string text_member(const Value& body, const char* key) {
  const Value value = body_member(body, key);
  if (value.is_null()) throw KeyError(std::string("register: the request has no ") + key);
  if (!value.is_string()) throw TypeError(std::string("register: ") + key + " must be a text");
  return value.get<std::string>();
}

// Logs `argv`, starts it detached and answers with it.
HttpResponse start_run(const std::vector<std::string>& argv) {
  // Logged before the start, so the command is on record even when run_detach throws.
  service_logger().warning(argv_literal(argv));
  bos().run_detach(argv);
  return json_response(Value{{"status", "ok"}, {"cmd", argv}});
}

std::unique_ptr<Velm> default_kernel(const std::string& jobid) {
  return std::make_unique<Velm>(jobid);
}

HttpResponse register_job(const RouteSettings& settings, const RunRouteOptions& options,
                          RequestContext& request) {
  // Read before the kernel exists, so a body that is not JSON is answered with 400 without
  // building one.
  const Value body = request.json();
  const std::string jobid = request.param("jobid");
  // The lambda limits the life of the kernel: it is destroyed before job_info reads the job for
  // the answer.
  const Value result = [&] {
    // The kernel is built before the body is looked at.
    const auto kernel = options.make_kernel(jobid);
    const std::string server = text_member(body, "server");
    const std::string name = text_member(body, "name");
    const std::string key = text_member(body, "key");
    const std::string locale = text_member(body, "locale");
    return kernel->register_(server, name, key, locale);
  }();
  // Only an array whose first element is true counts as success. The order of the tests matters,
  // as result[0] needs a non-empty array. A refusal is still sent with status 200; the caller has
  // to look at "status".
  if (!result.is_array() || result.empty() || result[0] != true)
    return json_response(Value{{"status", "ko"}});
  return json_response(job_info(settings, jobid));
}

HttpResponse run_synchro(const RunRouteOptions& options, RequestContext& request) {
  const auto kernel = options.make_kernel(request.param("jobid"));
  // Without the setting the default 0 makes `light` false.
  const bool light = truthy(kernel->config().get("params.lazy_loading", 0));
  kernel->synchro(light);
  return json_response(Value{{"status", "ok"}});
}

}  // namespace

std::vector<std::string> getExecutable() {
  BackupOs& os = bos();
  const std::string program_dir = os.getCurrentDir();
  if (os.isLinux()) {
    // A relative folder would make the program found depend on the working directory, so it is
    // refused rather than joined.
    if (!std::filesystem::path(program_dir).is_absolute()) {
      throw Error("run: the folder of the running service is unknown, the program " +
                  std::string(kLinuxProgram) + " cannot be found");
    }
    return {os.joinPath(program_dir, kLinuxProgram)};
  }
  // The fallback for the platforms below; it stays in place when none of their files exist, for
  // example on macOS without an installed program.
  std::vector<std::string> prefix = {std::string("./") + kStartScript};
  const std::string installed = os.joinPath(program_dir, kInstalledProgram);
  if (os.isWin32()) {
    if (os.exists(installed)) prefix = {installed};
    // A development layout wins over an installed program file.
    if (os.exists(kDevStartScriptPath))
      prefix = {kWindowsDevLauncher, os.joinPath(program_dir, kStartScript)};
  } else if (os.isOsX()) {
    // The normalisation works on the text alone: "/opt/a/../velm.exe" becomes "/opt/velm.exe"
    // without looking at the disk or resolving links.
    if (os.exists(installed))
      prefix = {std::filesystem::path(installed).lexically_normal().string()};
  } else if (os.exists(kDevStartScriptPath)) {
    prefix = {kDevStartScriptPath};
  }
  return prefix;
}

std::string getExecPath() {
  BackupOs& os = bos();
  // Tested first, so the development layout wins on every platform.
  if (os.exists(kDevStartScriptPath)) return kDevExecPath;
  if (os.isWin32()) return os.getCurrentDir() + "\\";
  return "./";
}

std::vector<std::string> run_command(const std::string& verb, const std::string& jobid) {
  check_run_job(jobid);
  std::vector<std::string> argv = getExecutable();
  // Each value is one element of the vector, so no quoting is needed. For the verb "calc" the
  // vector is the launch prefix followed by calc, --jobid, the id and --quiet.
  argv.insert(argv.end(), {verb, "--jobid", jobid, "--quiet"});
  return argv;
}

std::vector<std::string> restore_command(const std::string& jobid, const Value& files,
                                         const Value& dest) {
  // A TypeError is not a BadRequest, so through the route this ends as a 500, unlike the bad
  // values below.
  if (!files.is_array()) throw TypeError("run_restore: files must be a list of entry ids");
  check_run_job(jobid);
  std::vector<std::string> entries;
  for (const Value& file : files) {
    if (!file.is_string() || !is_entry_id(file.get<std::string>())) {
      throw BadRequest("run_restore: " + shown(file) +
                       ": not an entry id bid_<backup id>/fid_<number>");
    }
    // Two elements per file: two entry ids give four arguments, in the order of the request.
    entries.insert(entries.end(), {"--bfid", file.get<std::string>()});
  }
  // The type is tested first because get<std::string> needs a text. INPLACE is compared exactly,
  // so "inplace" falls through to the path check and is refused.
  if (!dest.is_string() || (dest != "INPLACE" && !is_absolute_path(dest.get<std::string>()))) {
    throw BadRequest("run_restore: " + shown(dest) +
                     ": the restoration directory must be an absolute path or INPLACE");
  }
  std::vector<std::string> argv = getExecutable();
  argv.insert(argv.end(), {"restore", "--jobid", jobid, "--dest", dest.get<std::string>()});
  argv.insert(argv.end(), entries.begin(), entries.end());
  return argv;
}

std::string argv_literal(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    // The literal without its leading "u": the quoted, escaped text alone.
    out += text_literal(argv[i]).substr(1);
  }
  return out + "]";
}

void add_run_routes(Router& router, const RouteSettings& settings, RunRouteOptions options) {
  if (!options.make_kernel) options.make_kernel = default_kernel;
  const RouteSettings* s = &settings;
  // std::function needs copyable handlers, so the options are held by a shared pointer. Both
  // kernel routes use the same constant object, which lives as long as a handler does.
  const auto o = std::make_shared<const RunRouteOptions>(std::move(options));
  router.add({"PUT", "POST"}, "/jobs/<jobid>/register",
             [s, o](RequestContext& request) { return register_job(*s, *o, request); });
  router.add({"GET"}, "/jobs/<jobid>/run_synchro",
             [o](RequestContext& request) { return run_synchro(*o, request); });
  router.add({"GET"}, "/jobs/<jobid>/run_backup", [](RequestContext& request) {
    return start_run(run_command("backup", request.param("jobid")));
  });
  router.add({"GET"}, "/jobs/<jobid>/run_calc", [](RequestContext& request) {
    return start_run(run_command("calc", request.param("jobid")));
  });
  router.add({"POST"}, "/jobs/<jobid>/run_restore", [](RequestContext& request) {
    // A body that is not JSON, a bad entry and a bad folder all throw BadRequest here, before
    // start_run is entered.
    const Value body = request.json();
    return start_run(restore_command(request.param("jobid"), body_member(body, "files"),
                                     body_member(body, "restoration_directory")));
  });
}

}  // namespace vclient::server
