// The macOS task scheduler: launchd property lists in the system daemon folder, one
// backup task per job ("velm.{jobid}.backup.plist") and one shared update task
// ("velm.update.plist"), each reloaded with `launchctl` after it is written.
//
// `add_task` and `add_update_task` prepare `plist_path` and `plist_stream` and call
// `register_task`, which writes the new list under a temporary name first, then unloads
// the task, renames the new list into place and loads it: a list that cannot be written
// leaves the old task loaded. `launchctl` runs as a child process without a shell; its
// status and output are not examined. This class removes no task.
//
// Threads: one object per schedule call, used by one thread; no locks.
#pragma once

#include <string>
#include <vector>

#include "vclient/lib/scheduler/baseScheduler.hpp"

namespace vclient {

class OsXScheduler : public BaseScheduler {
 public:
  // The backup task's property list; fields {jobid}, {working_directory}, {confdir},
  // {hour}, {minute}. No line feed after the last line.
  static const char* const DEFINITION;
  // The update task's property list; fields {working_directory}, {hour}, {minute}.
  static const char* const UPDATE_DEFINITION;

  // Borrows `config`; with `synchronize`, calls `synchronize()` at once (its errors reach
  // the caller).
  explicit OsXScheduler(ConfigManager* config = nullptr, bool synchronize = false,
                        SchedulerRoots roots = {});

  // Selects the job and writes and reloads its backup task, whatever its `params.active`:
  // program directory, data directory, `scheduler.hour` and `scheduler.min` as stored.
  // Throws ConfigNotFound for a missing hour or minute, ValueError for a refused job id,
  // hour or minute (nothing written, `launchctl` not run), and what `register_task` throws.
  void add_task(const std::string& jobid) override;
  // Writes and reloads the update task: hour 10, the minute of `roots.update_minute`.
  // Throws what `register_task` throws.
  void add_update_task() override;
  // The job ids of the backup task lists in the daemon folder, in directory order;
  // empty when the folder cannot be read.
  [[nodiscard]] std::vector<std::string> get_task_list() override;

  // Writes `plist_stream` to `plist_path` and reloads it (unload, rename, load), then
  // logs INFO "job scheduled". Throws Error when nothing is prepared, IOError when the list
  // cannot be written (the old task stays loaded).
  void register_task();

  // The property list to write and reload, and its text; set by add_task and
  // add_update_task.
  std::string plist_path;
  std::string plist_stream;

 private:
  void run_launchctl(const char* verb);
  [[nodiscard]] std::string daemon_path(const std::string& name) const;
};

// `text` escaped for XML element content ("&", "<", ">").
[[nodiscard]] std::string xml_escape(const std::string& text);

}  // namespace vclient
