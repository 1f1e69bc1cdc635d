// The operating system's scheduled tasks of the backup jobs: one interface, one class per
// platform (cron files on Linux, launchd property lists on macOS).
//
// A scheduler borrows the job's `ConfigManager` (`config`, set at construction or by the
// caller before any operation) and changes its selected section as it works. Where tasks
// live (the cron folder, the daemon folder, the `launchctl` program) and how programs are
// started are `SchedulerRoots`, so tests point them into their own folders. The values
// written into a task (job id, hour, minute) are checked here first; nothing unchecked
// reaches a file name, a cron line or a property list.
//
// Threads: one object per schedule call, used by one thread; no locks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vclient/logger/logging.hpp"
#include "vclient/value.hpp"

namespace vclient {

class ConfigManager;
class OsServices;

// Where the schedulers keep their tasks, and their seams.
struct SchedulerRoots {
  std::string cron_dir = "/etc/cron.d";
  std::string launch_daemons_dir = "/Library/LaunchDaemons";
  std::string launchctl = "/bin/launchctl";
  // Starts `launchctl` and waits for it; null: the machine.
  std::shared_ptr<OsServices> services;
  // The minute of the daily update task, 0 to 59; null: drawn uniformly at random.
  std::function<int()> update_minute;
};

class BaseScheduler {
 public:
  virtual ~BaseScheduler() = default;
  BaseScheduler(const BaseScheduler&) = delete;
  BaseScheduler& operator=(const BaseScheduler&) = delete;

  // Makes the scheduled tasks match the configuration: `add_task` for every job, then
  // `remove_task` for every task whose job is gone or inactive. Leaves the last task id
  // handled selected in `config`. Throws Error "Can not synchronize Task Scheduler 2.0
  // without a config file" when `config` is null; any error of a step reaches the caller
  // (what was done before stays done).
  void synchronize();

  // Schedules the task of the job `jobid`. Nothing in the base.
  virtual void add_task(const std::string& jobid);
  // Schedules the daily update task (between 10:00 and 10:59). Nothing in the base.
  virtual void add_update_task();
  // Removes the task of the job `jobid`. Nothing in the base.
  virtual void remove_task(const std::string& jobid);
  // The job ids that have a task of ours; empty in the base.
  [[nodiscard]] virtual std::vector<std::string> get_task_list();

  // The configuration whose job sections are scheduled; borrowed, may be null until the
  // first operation.
  ConfigManager* config = nullptr;

 protected:
  BaseScheduler(ConfigManager* config, SchedulerRoots roots);

  // `*config`. Throws Error when it is null.
  [[nodiscard]] ConfigManager& cfg() const;
  // The process-start seam of `roots_` (the machine when none was given).
  [[nodiscard]] OsServices& services() const;

  const SchedulerRoots roots_;
  logging::Logger& logger_;
};

// The text of a task's hour or minute as stored: a whole number (a number or decimal text,
// leading zeros allowed) from 0 to `max`. Throws ValueError "scheduler: {what}: {value}:
// not a whole number from 0 to {max}".
[[nodiscard]] std::string task_time_text(const Value& value, int max, const char* what);

}  // namespace vclient
