// The job settings routes of the local web service: the selection toggle
// ("/jobs/<jobid>/check/"), the job settings view and its change ("/jobs/<jobid>/backup_config",
// GET and PUT; a change reschedules the job through the kernel) and the job's section as YAML
// text ("/jobs/<jobid>/config", GET, POST and PUT).
//
// Every handler works on its request's own configuration store and writes the file at most
// once, at its end; a refused request leaves the file as it was. Job ids that the job-id check
// refuses (the global section "___" included) are answered 400 before the file is touched.
// Handlers keep no state between requests; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/requestConfig.hpp"
#include "server/router.hpp"
#include "vclient/value.hpp"
#include "vclient/velm.hpp"

namespace vclient {
class ConfigManager;
}

namespace vclient::server {

struct SettingsRouteOptions {
  // The pieces of the kernel that a settings change builds to reschedule its job (the task
  // scheduler, where its error line goes). Default: the program's own.
  Velm::Options kernel;
};

// Registers the routes on `router`; they read `settings`, which must outlive it.
void add_settings_routes(Router& router, const RouteSettings& settings,
                         SettingsRouteOptions options = {});

// The job settings view of the store's selected job: `default_restore_path`,
// `shutdown_after_backup`, `files` (path entries of the include roots and excluded paths, the
// patterns as one text, `use_vss`), `scheduler` (hour and minute as two-digit texts), `params`
// {`active`} and, when it is true, `remote_disk`. A missing key (or section) gives its default.
// Throws ValueError for a stored hour or minute that is not an integer, TypeError for a path
// or pattern list that is not a list of texts, and what `ConfigManager::get` throws through a
// non-map.
[[nodiscard]] Value format_config(const ConfigManager& config);

// One path entry per stored path of `paths`, in order: {"path": the path without its trailing
// "/" ("/" stays "/"), "parents": the ancestors of its backup path, "icon": "file" for a
// regular file or a symbolic link at the path made absolute, "folder" otherwise (a missing path
// included)}. Throws TypeError when `paths` is not a list of texts.
[[nodiscard]] Value path_with_parents(const Value& paths);

// The ancestors of the backup path `path`, root first and never empty:
// "/Users/me/Documents" -> "/", "/Users", "/Users/me"; "/", "" and "/Users" -> "/";
// "me/Documents" -> "/", "me"; "//share/data" -> "/", "//share". Never throws.
[[nodiscard]] std::vector<std::string> filepath_parents(std::string_view path);

// The exclude patterns of one text: split at every line feed, a carriage return before a line
// feed dropped with it, empty lines dropped. Never throws.
[[nodiscard]] std::vector<std::string> split_excludepattern(std::string_view text);

}  // namespace vclient::server
