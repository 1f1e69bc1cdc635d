// The run routes of the local web service. Registration ("/jobs/<jobid>/register") and the
// catalogue synchronisation ("/jobs/<jobid>/run_synchro") run a kernel inside the request.
// Backup, volume calculation and restore ("run_backup", "run_calc", "run_restore") start the
// command-line program `velm` as a detached child through the platform adapter (no shell,
// reaped when it ends), after one WARNING line of the service logger with the argument
// vector, and answer at once with that vector. Every value of a run request is checked
// before a child starts; the service keeps nothing of a started run.
// Handlers keep no state between requests; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/requestConfig.hpp"
#include "server/router.hpp"

namespace vclient {
class Velm;
}

namespace vclient::server {

struct RunRouteOptions {
  // Builds the kernel of a job for register and run_synchro. Default: `Velm(jobid)` on the
  // platform adapter's configuration path.
  std::function<std::unique_ptr<Velm>(const std::string& jobid)> make_kernel;
};

// Registers the five routes on `router`; they read `settings`, which must outlive it.
void add_run_routes(Router& router, const RouteSettings& settings, RunRouteOptions options = {});

// The launch prefix of the command-line program on the running platform: on Linux the
// program `velm` beside the running service (absolute path); on Windows "velm.exe" of the
// program directory, or the development launcher when the development start script is
// present; on macOS the normalised path of "velm.exe" in the program directory when it
// exists; otherwise the development start script. Throws Error when the Linux program
// folder is unknown or not absolute.
[[nodiscard]] std::vector<std::string> getExecutable();

// A folder prefix for the command-line program: "../server/" in the development layout,
// else the program directory with the separator on Windows, "./" elsewhere.
[[nodiscard]] std::string getExecPath();

// The argument vector of a backup or a calculation (`verb` "backup" or "calc") of `jobid`,
// launch prefix first. Throws BadRequest for a job id that cannot be an argument.
[[nodiscard]] std::vector<std::string> run_command(const std::string& verb,
                                                   const std::string& jobid);

// The argument vector of a restore of the entries `files` ("bid_<24-character backup id>/
// fid_<number>", each after "--bfid", in order) into `dest` (an absolute path or "INPLACE").
// Throws BadRequest, naming the first bad value, for a job id, an entry or a folder that
// does not have that form; TypeError when `files` is not a list.
[[nodiscard]] std::vector<std::string> restore_command(const std::string& jobid, const Value& files,
                                                       const Value& dest);

// The list form of an argument vector as the WARNING line shows it: "['a', 'b']", each
// argument quoted and escaped like a text literal.
[[nodiscard]] std::string argv_literal(const std::vector<std::string>& argv);

}  // namespace vclient::server
