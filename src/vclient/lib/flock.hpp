// A lock file that other processes can see, and the wrapper that runs a job's function
// under it.
//
// The lock is the file: its content "pid@host" names the process that holds it. A file
// naming a process that still runs on this machine means the guarded work is under way; a
// file left by a process that has ended is stale and is overwritten. Between processes the
// test and the write of `acquire` act as one step: both run under flock(2) on the lock
// file's folder. A `flock` object is used by one thread; status messages go to standard
// output (injectable).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "vclient/error.hpp"

namespace vclient {

// Lock information read from a lock file.
struct LockInfo {
  std::string pid;   // the pid text as read
  std::string host;  // the host text
};

// The pid text of a lock file that is missing, unreadable or not well formed.
inline constexpr const char* kNoLockPid = "1073741824";

class flock {
 public:
  class FileLockAcquisitionError : public Error {
   public:
    using Error::Error;
  };
  class FileLockReleaseError : public Error {
   public:
    using Error::Error;
  };

  // Whether a process with this id runs on this machine.
  using ProcessTest = std::function<bool(std::int64_t pid)>;

  struct Options {
    bool debug = false;       // write the status messages
    ProcessTest isrunning;    // empty: the platform adapter's process test
    std::ostream* out = nullptr;  // null: standard output
  };

  // Records this process's id, the host name, `path` and `debug`. Touches no file.
  explicit flock(std::filesystem::path path, bool debug = false);
  flock(std::filesystem::path path, Options options);
  // Releases the lock when this object owns it (errors are written on standard error).
  ~flock();
  flock(const flock&) = delete;
  flock& operator=(const flock&) = delete;

  // "pid@host" of this object: the content it writes.
  [[nodiscard]] std::string addr() const;
  // "<path pid@host>" of this object.
  [[nodiscard]] std::string fddr() const;
  // "<path pid@host>" with the pid and host of `lock`.
  [[nodiscard]] std::string pddr(const LockInfo& lock) const;

  // Takes the lock: true when the lock file now names this object, false when a running
  // process holds it. Throws FileLockAcquisitionError when the lock's folder cannot be
  // locked, or the file cannot be written (any partial file is removed) or is not a regular
  // file (a link, a FIFO, a device: left as it is).
  [[nodiscard]] bool acquire();
  // Gives the lock up when this object owns it; otherwise does nothing.
  // Throws FileLockReleaseError when the owned file cannot be removed, or its folder
  // cannot be locked.
  flock& release();

  // The lock file's information; the fallback (kNoLockPid, "") when the file is missing,
  // unreadable, a symbolic link or anything but a regular file, or not exactly "pid@host" once trailing blanks are gone.
  [[nodiscard]] LockInfo readlock() const;
  // True when the lock file names a running process (this one included). A pid that is
  // no whole number writes the error on the output and gives false.
  [[nodiscard]] bool islocked() const;
  // The pid text of the lock file, unchanged; kNoLockPid for the fallback.
  [[nodiscard]] std::string get_pid() const;
  // True when the lock file holds exactly addr().
  [[nodiscard]] bool ownlock() const;

  [[nodiscard]] std::int64_t pid() const { return pid_; }
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void write_lock_file();

  const std::int64_t pid_;
  const std::string host_;
  const std::filesystem::path path_;
  const bool debug_;
  const ProcessTest isrunning_;
  std::ostream& out_;
};

// The message written when a job's lock is held.
inline constexpr const char* kLockedRefusal =
    "Erreur: Impossible de lancer plusieurs calculs en m\xc3\xaame temps";

struct LockedOptions {
  std::filesystem::path folder;   // where "<jobid>.lock" lives; empty: the current directory
  flock::ProcessTest isrunning;   // empty: the platform adapter's process test
  std::ostream* out = nullptr;    // null: standard output
};

// Runs `body` under the lock file "<jobid>.lock" and releases it afterwards (also when
// `body` throws, whose error goes on). When a running process holds the lock, writes
// kLockedRefusal as one line and returns false without running `body`.
// Throws ValueError for a job id that cannot name a file, FileLockAcquisitionError when
// the lock file cannot be written.
bool run_locked(const std::string& jobid, const std::function<void()>& body,
                const LockedOptions& options = {});

// Wraps `func(jobid, arg)`: the wrapper, called as (jobid, arg, ...), runs it under the job's
// lock file (see run_locked); further arguments are not passed on and the result is dropped.
template <class Func>
auto locked(Func func, LockedOptions options = {}) {
  return [func = std::move(func), options = std::move(options)](
             const std::string& jobid, auto&& arg, auto&&... /*ignored*/) {
    run_locked(jobid, [&] { (void)func(jobid, arg); }, options);
  };
}

}  // namespace vclient
