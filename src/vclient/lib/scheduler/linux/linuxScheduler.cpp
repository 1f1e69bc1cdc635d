/*
 * Keeps one cron file per job, using the file's own text as the proof of ownership.
 * `register_task` selects the job, checks its id and times, builds the line with `cron_line` and
 * puts the file in place by rename. `get_task_list` and `remove_task` go the other way: they
 * rebuild the fixed part of that line from the job id and leave alone a file that does not match.
 * A change to the line's format therefore has to be made in `cron_line` and `carries_our_line`
 * together, and files written in the old format would no longer be recognised.
 */
#include "vclient/lib/scheduler/linux/linuxScheduler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient {
namespace {

// `get_task_list` cuts a name at its last "_", which works because this suffix has a single "_"
// and starts with it.
constexpr std::string_view kSuffix = "_backup";
// A task file of ours is one short line; anything longer is someone else's.
constexpr std::size_t kMaxTaskFileSize = 4096;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

}  // namespace

LinuxScheduler::LinuxScheduler(ConfigManager* config, bool synchronize, SchedulerRoots roots)
    : BaseScheduler(config, std::move(roots)) {
  // `this->` is needed because the parameter hides the method. The base part is already built
  // here, so the virtual steps reach this class's overrides; those of a class derived from this
  // one would not be reached yet.
  if (synchronize) this->synchronize();
}

void LinuxScheduler::add_task(const std::string& jobid) { register_task(jobid); }

void LinuxScheduler::add_update_task() {}

std::string LinuxScheduler::cron_path(const std::string& jobid) const {
  return roots_.cron_dir + "/" + jobid + std::string(kSuffix);
}

std::string LinuxScheduler::cron_word(const std::string& jobid) {
  bool plain = !jobid.empty();
  for (const char c : jobid) plain = plain && plain_word_char(c);
  // An empty id is not plain and becomes '' so that it still counts as one argument. Quoting turns
  // "a b%c" into 'a b\%c'.
  if (plain) return jobid;
  std::string word = "'";
  for (const char c : jobid) {
    if (c == '\'') {
      word += "'\\''";
    } else if (c == '%') {
      word += "\\%";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::string LinuxScheduler::cron_line(const std::string& jobid, const std::string& minute,
                                      const std::string& hour) {
  return minute + " " + hour + " * * * root velm4 backup --jobid " + cron_word(jobid);
}

void LinuxScheduler::register_task(const std::string& jobid) {
  ConfigManager& config = cfg();
  config.set_job(jobid);
  // Selecting the job and this read stay outside the `try`, so their errors reach the caller.
  // Failures below become a warning, which lets `synchronize` go on with the next job.
  if (!truthy(config.get("params.active", true))) return;
  try {
    // The id first: a "." in it would also split the dotted keys read below.
    check_job_id(jobid);
    const Value minute = config.get("scheduler.min");
    const Value hour = config.get("scheduler.hour");
    const std::string line =
        cron_line(jobid, task_time_text(minute, 59, "minute"), task_time_text(hour, 23, "hour")) +
        "\n";
    // The temporary name starts with "." and cron skips it; the rename puts the task in
    // place whole.
    AtomicFileWriter writer(cron_path(jobid), 0644);
    writer.write(line);
    writer.commit();
    logger_.info("job '" + jobid + "' scheduled");
  } catch (const std::exception& e) {
    logger_.warning(std::string("unable to schedule job ") + e.what());
  }
}

void LinuxScheduler::remove_task(const std::string& jobid) {
  check_job_id(jobid);
  const std::string path = cron_path(jobid);
  if (!carries_our_line(path, jobid)) return;
  // A file that vanished between the check and the deletion counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw io_error("remove", path, errno);
}

std::vector<std::string> LinuxScheduler::get_task_list() {
  std::vector<std::string> tasks;
  std::error_code ec;
  std::filesystem::directory_iterator it(roots_.cron_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Names that start with "." are temporary files (and hidden from the pattern).
    if (name.starts_with(".") || !name.ends_with(kSuffix)) continue;
    // "my_job_backup" gives "my_job": underscores inside the id survive.
    const std::string jobid = name.substr(0, name.rfind('_'));
    try {
      check_job_id(jobid);
    } catch (const ValueError&) {
      continue;
    }
    if (carries_our_line(it->path().string(), jobid)) tasks.push_back(jobid);
  }
  return tasks;
}

bool LinuxScheduler::carries_our_line(const std::string& path, const std::string& jobid) {
  std::string content;
  try {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO. The type is then tested on the descriptor, so it belongs to the very
    // file that is read.
    const UniqueFd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    content.resize(kMaxTaskFileSize + 1);
    content.resize(read_full(fd.get(), content.data(), content.size(), path));
  } catch (const IOError&) {
    return false;
  }
  // "{minute} {hour}" and then the fixed rest of our line.
  const std::string rest = " * * * root velm4 backup --jobid " + cron_word(jobid) + "\n";
  if (content.size() <= rest.size() || !content.ends_with(rest)) return false;
  const std::string_view times(content.data(), content.size() - rest.size());
  const std::size_t blank = times.find(' ');
  // For "30 2" the parts are "30" and "2". A second blank or a line feed from an earlier line is
  // not a digit and makes the match fail.
  return blank != std::string_view::npos && all_digits(times.substr(0, blank)) &&
         all_digits(times.substr(blank + 1));
}

}  // namespace vclient
