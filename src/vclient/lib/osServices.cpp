/*
 * Answers requests for the environment, time zone, files, processes and signals with POSIX calls,
 * and throws for the Windows services. Both ways of running a program go through `start_child`,
 * which finds the program, forks, and returns once the exec has succeeded or throws the errno that
 * the child sent back over a pipe. `spawnDetached` then leaves the reaping to a background thread,
 * while `runAndWait` blocks for the status. No state is kept between calls.
 */
#include "vclient/clock.hpp"
#include "vclient/lib/osServices.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "vclient/error.hpp"

namespace vclient {

namespace {

// The program file that `argv0` names: unchanged when it holds a "/" or no search is
// asked, else the first executable regular file of that name in PATH.
std::string resolve_program(const std::string& argv0, bool search_path) {
  if (!search_path || argv0.find('/') != std::string::npos) return argv0;
  const char* env_path = ::getenv("PATH");
  const std::string path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is inclusive so that a trailing ":" still yields its empty entry, which means the
  // current folder: "/bin:" tries /bin, then ".".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + argv0;
    struct stat st {};
    // `stat` follows links, so a link to a program counts. The regular-file test is needed because
    // folders usually pass X_OK too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  // ENOENT is reported even when a file of that name was found but was not executable.
  throw io_error("start", argv0, ENOENT);
}

// In the child between fork and exec: closes every descriptor above stderr but `keep`.
// Only async-signal-safe calls.
void close_descriptors_above_stderr(int keep, long max_fd) {
  bool done = true;
  // With `keep` = 7 this closes 3 to 6 and the next call 8 upward. If either call fails, for
  // instance on a kernel without close_range, the loop below goes through the numbers one by one;
  // closing a number twice does no harm there.
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) done = false;
  if (done && ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0) done = false;
  if (done) return;
  for (long fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

// Retries when a signal interrupts the wait; any other error ends it and leaves `status` as it
// was.
void wait_for(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Starts `argv` in a child process without a shell; descriptors above stderr are closed
// in the child. A program that cannot be executed is reported through a close-on-exec
// pipe and thrown here. Returns the child's pid.
pid_t start_child(const std::vector<std::string>& argv, bool search_path) {
  if (argv.empty()) throw ValueError("start: empty command");
  const std::string program = resolve_program(argv[0], search_path);
  // Everything that allocates is prepared before the fork: in a process with several threads,
  // another thread may hold the allocator's lock at that moment, and the child would wait for it
  // forever. The pointers refer to the texts in `argv`, which outlive the call.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw io_error("pipe", program, errno);
  // A low number is possible when the process runs with a standard stream closed. The child closes
  // everything from `keep` + 1 up, so a write end at 1 would cost it stderr.
  if (fds[1] < 3) {  // keep the report channel clear of stdin, stdout and stderr
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fds[1]);
    if (moved < 0) {
      ::close(fds[0]);
      throw io_error("pipe", program, saved);
    }
    fds[1] = moved;
  }
  // Asked for before the fork because sysconf is not on the list of async-signal-safe calls.
  const long max_fd = ::sysconf(_SC_OPEN_MAX) > 0 ? ::sysconf(_SC_OPEN_MAX) : 1024;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw io_error("fork", program, saved);
  }
  if (pid == 0) {
    close_descriptors_above_stderr(fds[1], max_fd);
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec, as an ignored SIGPIPE does, so without these resets the new
    // program would inherit the settings of the forking thread.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), args.data());
    // Reached only when execv has failed. `_exit` then ends the child without running exit
    // handlers or flushing stdio buffers copied from the parent.
    const int failure = errno;
    [[maybe_unused]] const ssize_t n = ::write(fds[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(fds[1]);
  int failure = 0;
  ssize_t n;
  // A successful exec closes the child's write end, so the read gives 0; a failed one delivers the
  // errno. The parent must have closed its own write end first, or the end of the pipe would never
  // come.
  do {
    n = ::read(fds[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n > 0) {
    // The failed child is about to exit with 127; it is reaped here because the caller never
    // learns its pid.
    wait_for(pid, nullptr);
    throw io_error("start", program, failure);
  }
  return pid;
}

}  // namespace

std::string SystemOsServices::platform() const {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "unknown";
#endif
}

std::optional<std::string> SystemOsServices::getenv(const std::string& name) const {
  const char* value = ::getenv(name.c_str());
  // A variable that is set but empty gives an empty string, not nullopt.
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string SystemOsServices::homeDir() const {
  if (auto home = getenv("HOME")) return *home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    // `pw_dir` points into `buffer`, so it is copied into the result before the buffer goes away.
    return found->pw_dir;
  }
  return "~";
}

std::string SystemOsServices::localAppDataDir() const {
  throw NotImplementedError("localAppDataDir: not available on this system");
}

double SystemOsServices::now() const { return clock().now(); }

LocalZone SystemOsServices::localZone(double when) const {
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  LocalZone zone;
  zone.daylight_defined = ::daylight != 0;
  zone.isdst = tm.tm_isdst;
  // The two offsets have opposite signs, and only the first follows daylight saving: one hour east
  // of UTC they are 3600 and -3600 in winter, 7200 and -3600 in summer.
  zone.utc_offset = tm.tm_gmtoff;
  zone.standard_west = ::timezone;
  return zone;
}

std::string SystemOsServices::executableDir() const {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty text rather than an exception.
  if (ec) return {};
  return exe.parent_path().string();
}

bool SystemOsServices::frozen() const { return false; }

bool SystemOsServices::exists(const std::string& path) const {
  struct stat st {};
  // Any failure counts as absent, including a parent folder that may not be searched.
  return ::lstat(path.c_str(), &st) == 0;
}

void SystemOsServices::makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw io_error("makedirs", path, ec.value());
}

std::string SystemOsServices::readFile(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw io_error("open", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since `close` may overwrite errno.
      const int saved = errno;
      ::close(fd);
      throw io_error("read", path, saved);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Returns once the program is running. The reaping thread takes the exit status, so callers must
// not wait for this pid themselves.
int SystemOsServices::spawnDetached(const std::vector<std::string>& argv, bool search_path) {
  const pid_t pid = start_child(argv, search_path);
  // Reap this child, and only this one, when it ends.
  try {
    std::thread([pid] { wait_for(pid, nullptr); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays unreaped until this process ends.
  }
  return pid;
}

int SystemOsServices::runAndWait(const std::vector<std::string>& argv, bool search_path) {
  const pid_t pid = start_child(argv, search_path);
  int status = 0;
  wait_for(pid, &status);
  // This is the raw wait status, not the exit code: on Linux exit code 3 arrives as 768, so decode
  // it with WIFEXITED and WEXITSTATUS.
  return status;
}

void SystemOsServices::sendSignal(int pid, int signal) {
  if (::kill(pid, signal) != 0) throw io_error("kill", std::to_string(pid), errno);
}

bool SystemOsServices::processExists(int pid) const {
  // Zero and negative ids address process groups in `kill`, so they are ruled out first.
  if (pid <= 0) return false;
  // Signal 0 checks without sending anything; EPERM means the process exists but belongs to
  // someone else. An ended child not yet reaped still counts.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void SystemOsServices::printLine(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

std::intptr_t SystemOsServices::shellExecute(const std::string&, const std::string&,
                                             const std::string&, int) {
  throw NotImplementedError("shellExecute: not available on this system");
}

std::string SystemOsServices::logicalDriveStrings() const {
  throw NotImplementedError("logicalDriveStrings: not available on this system");
}

std::optional<std::uint32_t> SystemOsServices::fileAttributes(const std::string&) const {
  // Throws instead of returning nullopt, which stands for a failed query.
  throw NotImplementedError("fileAttributes: not available on this system");
}

void SystemOsServices::terminateProcess(int) {
  throw NotImplementedError("terminateProcess: not available on this system");
}

}  // namespace vclient
