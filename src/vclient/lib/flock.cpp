/*
 * Keeps a job's lock as a small file and decides who holds it by reading that file back. acquire()
 * and release() follow one pattern: take flock(2) on the parent folder, read the lock file, then
 * write or unlink it while the folder is still held. readlock() is the single parser. It turns a
 * missing or malformed file into a fallback pid, so islocked() and ownlock() need no separate case
 * for it. run_locked() ties the steps together around a job's function, and the destructor covers
 * the path where that function throws.
 */
#include "vclient/lib/flock.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <optional>

#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient {
namespace {

constexpr std::size_t kMaxLockFileSize = 4096;

std::string host_name() {
  // The buffer starts zeroed and its last byte is not offered to gethostname, so a name cut to fit
  // still ends in NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The platform adapter's process test; an id beyond any process id runs nowhere.
bool process_exists(std::int64_t pid) {
  // The range is checked before the cast to int: 4294967297 would otherwise wrap to 1 and test a
  // different process.
  if (pid <= 0 || pid > INT_MAX) return false;
  return bos().isrunning(static_cast<int>(pid));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads a decimal whole number with optional blanks around it and an optional sign.
// Throws ValueError for anything else.
std::int64_t parse_pid(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  const char* first = text.data() + b;
  const char* last = text.data() + e;
  // std::from_chars accepts a leading '-' but not a '+', so the plus is stepped over here.
  if (first != last && *first == '+') ++first;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Covers blank text, a lone "+", overflow (reported in ec) and trailing characters. " 42\n"
  // gives 42, while "12x" stops at the x, leaving end short of last, and throws.
  if (first == last || ec != std::errc() || end != last) {
    throw ValueError("flock: invalid process id in lock file: '" + text + "'");
  }
  return value;
}

// Holds flock(2) on a folder for its lifetime. Throws IOError when the folder cannot be
// opened or locked: the test and the write of the lock file would not be one step.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& file)
      : fd_(open_fd(folder_of(file), O_RDONLY | O_DIRECTORY)) {
    // Blocks until the current holder closes its descriptor. A signal may interrupt the wait,
    // which is then simply resumed.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw io_error("lock", folder_of(file), errno);
    }
  }

 private:
  static std::string folder_of(const std::filesystem::path& file) {
    // A bare "job.lock" has an empty parent path, which cannot be opened, so the current directory
    // stands for it.
    return file.parent_path().empty() ? std::string(".") : file.parent_path().string();
  }

  UniqueFd fd_;  // closing it drops the lock
};

}  // namespace

flock::flock(std::filesystem::path path, bool debug)
    : flock(std::move(path), Options{.debug = debug, .isrunning = {}, .out = nullptr}) {}

// The stream is kept by reference and must outlive this object, since the destructor may still
// write a status message to it.
flock::flock(std::filesystem::path path, Options options)
    : pid_(::getpid()),
      host_(host_name()),
      path_(std::move(path)),
      debug_(options.debug),
      isrunning_(options.isrunning ? std::move(options.isrunning) : ProcessTest(process_exists)),
      out_(options.out ? *options.out : std::cout) {}

flock::~flock() {
  // An exception leaving a destructor would end the process, so a failed release is only printed.
  try {
    release();
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
}

std::string flock::addr() const { return std::to_string(pid_) + "@" + host_; }

std::string flock::fddr() const { return "<" + path_.string() + " " + addr() + ">"; }

std::string flock::pddr(const LockInfo& lock) const {
  return "<" + path_.string() + " " + lock.pid + "@" + lock.host + ">";
}

bool flock::acquire() {
  // Optional, so the guard can be built inside the try block and still be held until the function
  // returns.
  std::optional<FolderGuard> guard;
  try {
    guard.emplace(path_);
  } catch (const IOError&) {
    throw FileLockAcquisitionError("Error acquiring lock: " + fddr());
  }
  // A second acquire in the same process is refused too while its own pid is in the file. A file
  // whose process has ended falls through and is overwritten.
  if (islocked()) {
    if (debug_) out_ << "Previous lock detected: " << pddr(readlock()) << std::endl;
    return false;
  }
  write_lock_file();
  if (debug_) out_ << "Acquired lock: " << fddr() << std::endl;
  return true;
}

void flock::write_lock_file() {
  // Becomes true once the opened file has proved regular. Until then a failure must not unlink
  // what is at the path, as it may be a device or a FIFO.
  bool created = false;
  try {
    // Not O_TRUNC: whatever is there is checked to be a regular file before it is emptied.
    UniqueFd fd = open_fd(path_, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw io_error("stat", path_, errno);
    if (!S_ISREG(st.st_mode)) {
      throw FileLockAcquisitionError("Error acquiring lock: " + fddr() + ": not a regular file");
    }
    created = true;
    if (::ftruncate(fd.get(), 0) != 0) throw io_error("truncate", path_, errno);
    write_all(fd.get(), addr(), path_);
    // Some file systems report a failed write only at close, so the lock counts as taken only
    // after close succeeds.
    if (const int err = fd.close()) throw io_error("close", path_, err);
    return;
  } catch (const FileLockAcquisitionError&) {
    throw;
  } catch (const IOError&) {
  }
  if (created) ::unlink(path_.c_str());
  // A FIFO without a reader already fails the open (ENXIO): name the cause all the same.
  struct stat st{};
  // A folder at the path, for example, fails the open for writing and gets its cause named here. A
  // symbolic link gets the general message below.
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    throw FileLockAcquisitionError("Error acquiring lock: " + fddr() + ": not a regular file");
  throw FileLockAcquisitionError("Error acquiring lock: " + fddr());
}

flock& flock::release() {
  std::optional<FolderGuard> guard;
  try {
    guard.emplace(path_);
  } catch (const IOError&) {
    // Without the guard the file cannot be removed safely; say so when it is ours.
    if (!ownlock()) return *this;
    throw FileLockReleaseError("Error releasing lock: " + fddr() + ": its folder cannot be locked");
  }
  // Ownership is read again under the guard, so a file now naming another process stays. This also
  // makes a repeated release harmless: once the file is gone, the fallback never matches.
  if (!ownlock()) return *this;
  if (::unlink(path_.c_str()) != 0) throw FileLockReleaseError("Error releasing lock: " + fddr());
  if (debug_) out_ << "Released lock: " << fddr() << std::endl;
  return *this;
}

LockInfo flock::readlock() const {
  const LockInfo fallback{kNoLockPid, ""};
  // One byte more than the limit, so that a file of exactly 4096 bytes can be told from a longer
  // one, which is rejected below.
  std::string content(kMaxLockFileSize + 1, '\0');
  try {
    const UniqueFd fd = open_fd(path_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
    content.resize(read_full(fd.get(), content.data(), content.size(), path_));
  } catch (const IOError&) {
    return fallback;
  }
  if (content.size() > kMaxLockFileSize) return fallback;
  while (!content.empty() && is_space(content.back())) content.pop_back();
  const auto at = content.find('@');
  // Exactly one '@' is required: "12@a@b" gives the fallback, while "12@" is accepted with an
  // empty host.
  if (at == std::string::npos || content.find('@', at + 1) != std::string::npos) return fallback;
  return LockInfo{content.substr(0, at), content.substr(at + 1)};
}

bool flock::islocked() const {
  const LockInfo lock = readlock();
  try {
    // The fallback pid is parsed and tested like any other. An injected process test must answer
    // false for it, or a missing file would count as locked.
    return isrunning_(parse_pid(lock.pid));
  } catch (const std::exception& e) {
    out_ << e.what() << std::endl;
    return false;
  }
}

std::string flock::get_pid() const { return readlock().pid; }

// Both texts carry the same path, so this compares pid and host as text: "012@h" does not match
// "12@h".
bool flock::ownlock() const { return fddr() == pddr(readlock()); }

bool run_locked(const std::string& jobid, const std::function<void()>& body,
                const LockedOptions& options) {
  check_job_id(jobid);
  flock lock(options.folder / (jobid + ".lock"),
             flock::Options{.debug = false, .isrunning = options.isrunning, .out = options.out});
  if (!lock.acquire()) {
    (options.out ? *options.out : std::cout) << kLockedRefusal << std::endl;
    return false;
  }
  body();
  // Released explicitly so that a failure reaches the caller as an exception. The destructor then
  // finds nothing of its own to remove.
  lock.release();
  return true;
}

}  // namespace vclient
