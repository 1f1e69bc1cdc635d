#include "vclient/lib/flock.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>

#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"

namespace vclient {
namespace {

constexpr std::size_t kMaxLockFileSize = 4096;

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The platform adapter's process test; an id beyond any process id runs nowhere.
bool process_exists(std::int64_t pid) {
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
  if (first != last && *first == '+') ++first;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (first == last || ec != std::errc() || end != last) {
    throw ValueError("flock: invalid process id in lock file: '" + text + "'");
  }
  return value;
}

// Holds flock(2) on a folder for its lifetime; inactive when the folder cannot be opened
// (the lock file's own open then reports the failure).
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& file) {
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

flock::flock(std::filesystem::path path, bool debug)
    : flock(std::move(path), Options{.debug = debug, .isrunning = {}, .out = nullptr}) {}

flock::flock(std::filesystem::path path, Options options)
    : pid_(::getpid()),
      host_(host_name()),
      path_(std::move(path)),
      debug_(options.debug),
      isrunning_(options.isrunning ? std::move(options.isrunning) : ProcessTest(process_exists)),
      out_(options.out ? *options.out : std::cout) {}

flock::~flock() {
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
  const FolderGuard guard(path_);
  if (islocked()) {
    if (debug_) out_ << "Previous lock detected: " << pddr(readlock()) << std::endl;
    return false;
  }
  write_lock_file();
  if (debug_) out_ << "Acquired lock: " << fddr() << std::endl;
  return true;
}

void flock::write_lock_file() {
  const std::string content = addr();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path_.c_str());
  throw FileLockAcquisitionError("Error acquiring lock: " + fddr());
}

flock& flock::release() {
  const FolderGuard guard(path_);
  if (!ownlock()) return *this;
  if (::unlink(path_.c_str()) != 0) throw FileLockReleaseError("Error releasing lock: " + fddr());
  if (debug_) out_ << "Released lock: " << fddr() << std::endl;
  return *this;
}

LockInfo flock::readlock() const {
  const LockInfo fallback{kNoLockPid, ""};
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fallback;
  std::string content;
  char buf[512];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxLockFileSize) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return fallback;
  while (!content.empty() && is_space(content.back())) content.pop_back();
  const auto at = content.find('@');
  if (at == std::string::npos || content.find('@', at + 1) != std::string::npos) return fallback;
  return LockInfo{content.substr(0, at), content.substr(at + 1)};
}

bool flock::islocked() const {
  const LockInfo lock = readlock();
  try {
    return isrunning_(parse_pid(lock.pid));
  } catch (const std::exception& e) {
    out_ << e.what() << std::endl;
    return false;
  }
}

std::string flock::get_pid() const { return readlock().pid; }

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
  lock.release();
  return true;
}

}  // namespace vclient
