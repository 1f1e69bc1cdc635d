// The Linux task scheduler: one cron task file per active job,
// "{cron_dir}/{jobid}_backup", holding the single line
// "{minute} {hour} * * * root velm4 backup --jobid {jobid}" and a line feed.
//
// A file is written under a dotted temporary name (which cron ignores) and renamed into
// place, so cron never reads half a task. Only files that carry our own line count as
// tasks: other packages' "*_backup" files are never listed nor removed. There is no update
// task on Linux.
//
// Threads: one object per schedule call, used by one thread; no locks.
#pragma once

#include <string>
#include <vector>

#include "vclient/lib/scheduler/baseScheduler.hpp"

namespace vclient {

class LinuxScheduler : public BaseScheduler {
 public:
  // Borrows `config`; with `synchronize`, calls `synchronize()` at once (its errors reach
  // the caller).
  explicit LinuxScheduler(ConfigManager* config = nullptr, bool synchronize = false,
                          SchedulerRoots roots = {});

  // `register_task(jobid)`.
  void add_task(const std::string& jobid) override;
  // Nothing: Linux has no update task.
  void add_update_task() override;
  // Deletes the job's cron task file when it exists and carries our line for that job; a
  // missing file is no error. Throws ValueError for an id that `check_job_id` refuses,
  // IOError when the deletion fails.
  void remove_task(const std::string& jobid) override;
  // The job ids of the files "*_backup" of the cron folder that carry our line for that
  // id, in directory order; empty when the folder cannot be read.
  [[nodiscard]] std::vector<std::string> get_task_list() override;

  // Selects the job and, when `params.active` (default true) holds, writes its cron task
  // file and logs INFO "job '{jobid}' scheduled". A missing or refused minute, hour or job
  // id, or a file that cannot be written, logs WARNING "unable to schedule job {error}"
  // and returns normally (an existing file stays as it was). An inactive job: nothing
  // written, nothing logged. Throws what selecting the job or reading `params.active`
  // throws.
  void register_task(const std::string& jobid);

  // The cron task file of the job.
  [[nodiscard]] std::string cron_path(const std::string& jobid) const;
  // The cron line of the job, without its line feed. Requires: values already checked.
  [[nodiscard]] static std::string cron_line(const std::string& jobid, const std::string& minute,
                                             const std::string& hour);
  // The job id as one word of a cron command: as it is when it holds only letters,
  // digits, "_", "-" and "."; else in single quotes for the shell (a quote written
  // '\''), each "%" preceded by a backslash for cron.
  [[nodiscard]] static std::string cron_word(const std::string& jobid);

 private:
  // Whether the file at `path` is a regular file holding exactly our line for `jobid`.
  [[nodiscard]] static bool carries_our_line(const std::string& path, const std::string& jobid);
};

}  // namespace vclient
