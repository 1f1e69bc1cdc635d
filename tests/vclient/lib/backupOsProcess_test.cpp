// Child processes, process tests, shutdown and the time-zone offset of the platform
// adapter: the Windows and macOS branches through injected OS services, the Linux branch
// also with real child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "testsupport/fakeOsServices.hpp"

namespace vclient {
namespace {

using testing::FakeOsServices;
using testing::TempDir;

// gtest builds a fresh fixture for each test, so the folder and the adapters made from it are not
// carried over from one test to the next.
class BackupOsProcess : public ::testing::Test {
 protected:
  TempDir tmp;

  // An adapter for `platform` whose folders lie in the test's TempDir.
  std::pair<std::shared_ptr<FakeOsServices>, std::unique_ptr<BackupOs>> adapter(
      const std::string& platform, bool real_processes = false) {
    auto os = std::make_shared<FakeOsServices>(platform);
    os->home = (tmp / "home").string();
    os->real_make_dirs = platform != "win32";
    os->real_processes = real_processes;
    // The test and the BackupOs hold the same fake. That lets a test set results and errors on it
    // before or after the adapter is built, then read the calls it recorded.
    return {os, std::make_unique<BackupOs>(os)};
  }
};

// ---- run_detach, Windows

struct QuoteRow {
  // `parameters` is the expected command line without the program: cmd[0] is passed to the shell
  // as the file and is checked apart from it.
  const char* name;
  std::vector<std::string> cmd;
  const char* parameters;
};

// gtest finds this overload through the argument's namespace and prints the row's name when a case
// fails, in place of a dump of its bytes.
void PrintTo(const QuoteRow& row, std::ostream* out) { *out << row.name; }

class WindowsParameters : public BackupOsProcess, public ::testing::WithParamInterface<QuoteRow> {};

TEST_P(WindowsParameters, EveryArgumentIsQuotedByTheCommandLineRules) {
  auto [os, bos] = adapter("win32");
  bos->run_detach(GetParam().cmd);
  ASSERT_EQ(os->shell_calls.size(), 1u);
  const auto& call = os->shell_calls[0];
  EXPECT_EQ(call.verb, "open");
  EXPECT_EQ(call.file, GetParam().cmd[0]);
  EXPECT_EQ(call.parameters, GetParam().parameters);
  EXPECT_EQ(call.show, 2);
  // No failure name may appear for a start that worked, and the process-start path of the other
  // platforms must stay unused on Windows.
  EXPECT_TRUE(os->printed.empty());
  EXPECT_TRUE(os->starts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindowsParameters,
    ::testing::Values(
        QuoteRow{"ProgramOnly", {"C:\\velm.exe"}, ""},
        QuoteRow{"PlainArguments", {"velm.exe", "backup", "--jobid", "backup1", "--quiet"},
                 "\"backup\" \"--jobid\" \"backup1\" \"--quiet\""},
        QuoteRow{"BlankInside", {"velm.exe", "--dest", "C:\\My Files\\x"},
                 "\"--dest\" \"C:\\My Files\\x\""},
        QuoteRow{"EmptyArgument", {"velm.exe", ""}, "\"\""},
        QuoteRow{"QuoteEscaped", {"velm.exe", "a\"b"}, "\"a\\\"b\""},
        QuoteRow{"BackslashesBeforeQuoteDoubled", {"velm.exe", "a\\\\\"b"},
                 "\"a\\\\\\\\\\\"b\""},
        QuoteRow{"TrailingBackslashesDoubled", {"velm.exe", "C:\\dir\\"}, "\"C:\\dir\\\\\""},
        QuoteRow{"InnerBackslashesKept", {"velm.exe", "a\\b\\\\c"}, "\"a\\b\\\\c\""}),
    [](const auto& info) { return std::string(info.param.name); });

// On Windows a failed start is reported as printed text, not as an exception, so a caller of
// run_detach cannot tell it from a success by the call alone.
TEST_F(BackupOsProcess, WindowsFailureCodeIsWrittenByNameAndNotRaised) {
  struct Row {
    std::intptr_t result;
    std::vector<std::string> printed;
  };
  // Results up to 32 are failures and larger ones are successes, which 32 and 33 check on both
  // sides of the limit. Code 7 has no name, so its number is printed instead.
  for (const Row& row : {Row{2, {"FILE_NOT_FOUND"}}, Row{0, {"ZERO"}}, Row{32, {"DLL_NOT_FOUND"}},
                         Row{31, {"NO_ASSOC"}}, Row{7, {"7"}}, Row{33, {}}, Row{42, {}}}) {
    SCOPED_TRACE(row.result);
    auto [os, bos] = adapter("win32");
    os->shell_result = row.result;
    EXPECT_NO_THROW(bos->run_detach({"C:\\missing.exe", "x"}));
    EXPECT_EQ(os->printed, row.printed);
  }
}

TEST_F(BackupOsProcess, ShellExecuteErrorNamesCoverTheDocumentedCodes) {
  int named = 0;
  // A code without a name gives nullptr. The comparison adds 1 for each named code among the 33
  // values from 0 to 32.
  for (int code = 0; code <= 32; ++code) named += shell_execute_error_name(code) != nullptr;
  EXPECT_EQ(named, 13);
  EXPECT_STREQ(shell_execute_error_name(8), "OOM");
  EXPECT_STREQ(shell_execute_error_name(26), "SHARE");
}

// ---- run_detach, macOS and Linux through the seam

TEST_F(BackupOsProcess, DetachedStartPerPlatform) {
  struct Row {
    const char* platform;
    bool search_path;
  };
  // A POSIX platform that is not named explicitly, here freebsd13, must start programs as Linux
  // does, without a search of PATH. The macOS start does search it.
  for (const Row& row : {Row{"darwin", true}, Row{"linux", false}, Row{"freebsd13", false}}) {
    SCOPED_TRACE(row.platform);
    auto [os, bos] = adapter(row.platform);
    bos->run_detach({"velm", "backup", "--jobid", "backup1"});
    ASSERT_EQ(os->starts.size(), 1u);
    EXPECT_EQ(os->starts[0].argv, (std::vector<std::string>{"velm", "backup", "--jobid", "backup1"}));
    EXPECT_EQ(os->starts[0].search_path, row.search_path);
    // A detached start must return without waiting for the child; shutdown_computer is the
    // counterpart that waits.
    EXPECT_FALSE(os->starts[0].waited);
  }
}

TEST_F(BackupOsProcess, StartErrorIsRaisedOnMacAndLinux) {
  for (const char* platform : {"darwin", "linux"}) {
    SCOPED_TRACE(platform);
    auto [os, bos] = adapter(platform);
    os->start_errno = ENOENT;
    try {
      bos->run_detach({"/missing/velm"});
      // Reached only when run_detach returns normally. An exception of another type leaves the
      // test body and is reported by gtest as a failure.
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(e.error_number(), ENOENT);
    }
  }
}

TEST_F(BackupOsProcess, EmptyCommandIsRefused) {
  auto [os, bos] = adapter("linux");
  // The refusal has to come before cmd[0] is used as the program, and nothing may have been
  // started by then.
  EXPECT_THROW(bos->run_detach({}), ValueError);
  EXPECT_TRUE(os->starts.empty());
}

// ---- run_detach, real children

// The lines a child writes on its standard output (taken from the test's own stdout
// while `start` runs), read until the child closes it.
std::string capture_child_stdout(const std::function<void()>& start) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");  // deliberately inheritable
  // Text still in the stdio buffer would otherwise be flushed while descriptor 1 is the pipe, and
  // would turn up in the child's captured output.
  std::fflush(stdout);
  const int saved = ::dup(1);  // inheritable too
  ::dup2(out[1], 1);
  // An exception from `start` is held back until descriptor 1 is restored and the pipe is closed.
  // Letting it pass at once would leave the rest of the test run writing into the pipe.
  std::exception_ptr failure;
  try {
    start();
  } catch (...) {
    failure = std::current_exception();
  }
  ::dup2(saved, 1);
  ::close(saved);
  ::close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  // End of file comes when no write end is open any more. This process has just closed both of its
  // own, descriptor 1 and out[1], so what remains is the child's copy.
  while ((n = ::read(out[0], buffer, sizeof buffer)) != 0) {
    // A signal, such as the SIGCHLD of an ending child, may interrupt the read; that is no end of
    // the output.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (failure) std::rethrow_exception(failure);
  return text;
}

TEST_F(BackupOsProcess, LinuxChildSeesNoDescriptorAboveStderr) {
  auto [os, bos] = adapter("linux", /*real_processes=*/true);
  // Opened without O_CLOEXEC, so it would survive the exec unless the start itself closes it. The
  // assertion below makes sure that it does not fill a free slot among 0 to 2, where it would
  // prove nothing.
  const int leaked = ::open("/dev/null", O_RDONLY);  // inheritable, above stderr
  ASSERT_GT(leaked, 2);
  // `bos` comes from a structured binding, which a C++17 lambda cannot capture by name, hence the
  // reference made in the capture list.
  const std::string listing =
      capture_child_stdout([&, &bos = bos] { bos->run_detach({VCLIENT_FDPROBE_PATH}); });
  ::close(leaked);
  // The pipe ends and the saved stdout of the capture are inheritable as well, so the listing
  // would also show those if the start left them open.
  EXPECT_EQ(listing, "0\n1\n2\n");
}

TEST_F(BackupOsProcess, LinuxProgramThatCannotStartIsRaised) {
  auto [os, bos] = adapter("linux", /*real_processes=*/true);
  struct Row {
    const char* name;
    std::string program;
    int error;
  };
  tmp.write("not-executable", "data");
  tmp.write("file", "x");
  // "true" exists on PATH, but without a search it is looked up in the working directory and so
  // gives ENOENT. A path that goes through a regular file gives ENOTDIR, and a file without
  // execute permission gives EACCES.
  for (const Row& row : {Row{"Missing", (tmp / "missing").string(), ENOENT},
                         Row{"NoSearchPath", "true", ENOENT},
                         Row{"NotExecutable", (tmp / "not-executable").string(), EACCES},
                         Row{"BelowAFile", (tmp / "file" / "x").string(), ENOTDIR}}) {
    SCOPED_TRACE(row.name);
    try {
      // The exec fails in the new child, yet its errno has to reach this caller as an IOError.
      bos->run_detach({row.program});
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(e.error_number(), row.error);
    }
  }
}

TEST_F(BackupOsProcess, DetachedChildIsReapedAndOtherChildrenAreLeftToTheirOwner) {
  // A child of the test's own, ended before the detached start: its status stays ours.
  const pid_t own = ::fork();
  ASSERT_GE(own, 0);
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, which
  // would print test output twice.
  if (own == 0) ::_exit(7);

  SystemOsServices system;
  int detached = 0;
  capture_child_stdout([&] { detached = system.spawnDetached({VCLIENT_FDPROBE_PATH}, false); });
  // The probe has closed its output; its reaper collects it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An ended child keeps its process id until someone waits for it, so the id vanishes only once
  // the reaper has done so. That happens at some time after the output closes, hence the loop with
  // a deadline.
  while (system.processExists(detached) && std::chrono::steady_clock::now() < deadline) {
    ::sched_yield();
  }
  EXPECT_FALSE(system.processExists(detached)) << "the detached child was never reaped";

  int status = 0;
  // Had the reaper waited for just any child, it could have taken this status, and waitpid would
  // fail with ECHILD here.
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(BackupOsProcess, RunAndWaitGivesTheChildsStatusAndSearchesPathWhenAsked) {
  SystemOsServices system;
  // The result is a raw wait status, not an exit code, so it has to go through the W macros: exit
  // code 1 is not the value 1.
  const int status = system.runAndWait({"false"}, true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THROW((void)system.runAndWait({"no-such-program-here"}, true), IOError);
}

// ---- shutdown

TEST_F(BackupOsProcess, ShutdownRunsThePlatformCommandAndWaits) {
  struct Row {
    const char* platform;
    std::vector<std::string> argv;  // empty: nothing runs
  };
  // sunos5 stands for a platform without a known command: the call returns without error and
  // starts nothing.
  for (const Row& row : {Row{"linux", {"shutdown", "-h", "now"}}, Row{"darwin", {"shutdown", "-h", "now"}},
                         Row{"win32", {"shutdown", "-s", "-t", "0"}}, Row{"sunos5", {}}}) {
    SCOPED_TRACE(row.platform);
    auto [os, bos] = adapter(row.platform);
    bos->shutdown_computer();
    // With nothing started there is no entry to look at, so the row ends before starts[0] is used.
    if (row.argv.empty()) {
      EXPECT_TRUE(os->starts.empty());
      continue;
    }
    ASSERT_EQ(os->starts.size(), 1u);
    EXPECT_EQ(os->starts[0].argv, row.argv);
    EXPECT_TRUE(os->starts[0].waited);
  }
}

TEST_F(BackupOsProcess, ShutdownIgnoresACommandThatCannotStart) {
  auto [os, bos] = adapter("linux");
  // The same error that run_detach raises on this platform is swallowed by shutdown_computer.
  os->start_errno = ENOENT;
  EXPECT_NO_THROW(bos->shutdown_computer());
}

// ---- kill and isrunning

TEST_F(BackupOsProcess, KillRefusesProcessGroupIds) {
  // kill(2) takes 0 as the caller's own process group, -1 as every process it may signal, and
  // -1234 as group 1234. One wrong id could end far more than one process, so such ids are refused
  // before a signal is sent.
  for (int pid : {0, -1, -1234}) {
    SCOPED_TRACE(pid);
    auto [os, bos] = adapter("linux");
    EXPECT_THROW(bos->kill(pid), ValueError);
    EXPECT_TRUE(os->signals.empty());
  }
}

TEST_F(BackupOsProcess, KillPerPlatform) {
  for (const char* platform : {"linux", "darwin"}) {
    SCOPED_TRACE(platform);
    auto [os, bos] = adapter(platform);
    os->live_pids = {321};
    bos->kill(321);
    EXPECT_EQ(os->signals, (std::vector<std::pair<int, int>>{{321, SIGKILL}}));
    // 322 is not among the live ids, so the failed signal comes back to the caller as an error.
    EXPECT_THROW(bos->kill(322), IOError);  // no such process
  }
  auto [win_os, win] = adapter("win32");
  win->kill(55);
  EXPECT_EQ(win_os->terminated, std::vector<int>{55});
  // On an unknown platform kill does nothing and raises nothing, so neither list of the fake may
  // grow.
  auto [other_os, other] = adapter("sunos5");
  other->kill(55);
  EXPECT_TRUE(other_os->signals.empty());
  EXPECT_TRUE(other_os->terminated.empty());
}

TEST_F(BackupOsProcess, KillEndsARealProcessAtOnce) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child never ends by itself. If the signal were not sent, the waitpid below would block
    // for good.
    for (;;) ::pause();
  }
  auto [os, bos] = adapter("linux", /*real_processes=*/true);
  bos->kill(child);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(BackupOsProcess, IsRunningIsFalseForIdsThatAreNoProcess) {
  auto [os, bos] = adapter("linux");
  // Both ids are listed as live, so a lookup would answer true; the false result shows that ids
  // below 1 are settled before any lookup.
  os->live_pids = {0, -1};  // the services are not even asked
  EXPECT_FALSE(bos->isrunning(0));
  EXPECT_FALSE(bos->isrunning(-1));
  EXPECT_FALSE(bos->isrunning(-5));
}

TEST_F(BackupOsProcess, IsRunningOnRealProcesses) {
  auto [os, bos] = adapter("linux", /*real_processes=*/true);
  EXPECT_TRUE(bos->isrunning(::getpid()));
  EXPECT_TRUE(bos->isrunning(1));

  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  // The child must be waited for first: until then its id still belongs to an ended process and
  // could count as running.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_FALSE(bos->isrunning(gone));
}

TEST_F(BackupOsProcess, IsRunningSeesAProcessOfAnotherUser) {
  // A child that drops to another user asks about pid 1, which it may not signal.
  if (::getuid() != 0) {
    SystemOsServices system;
    // Signalling pid 1 without root rights normally fails with a permission error, which proves
    // that the process exists and must count as running.
    EXPECT_TRUE(system.processExists(1));
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, since a process that has given up the root user may no longer
    // change its group. Exit codes tell the parent what went wrong: 2 for a failed drop, 3 for a
    // pid 1 that can be signalled, 1 for a wrong answer.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    if (::kill(1, 0) == 0) ::_exit(3);  // not another user's process after all
    SystemOsServices system;
    ::_exit(system.processExists(1) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- time-zone offset

// Sets TZ for the life of the object and restores it after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied because the pointer from getenv may no longer hold it after setenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set(tz);
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string; the destructor
  // then removes the variable.
  std::optional<std::string> saved_;
};

// POSIX rules written out in full need no time-zone database on the machine. The number counts
// hours west, so -1 is one hour east of UTC; M3.5.0 is the last Sunday in March.
constexpr const char* kParis = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr double kJanuary = 1768478400;  // 2026-01-15 12:00 UTC
constexpr double kJuly = 1784116800;     // 2026-07-15 12:00 UTC

TEST_F(BackupOsProcess, TzOffsetIsSecondsWestWithDaylightSaving) {
  struct Row {
    const char* name;
    const char* tz;
    double when;
    long expected;
  };
  // The sign follows the TZ notation, positive to the west. Paris in summer is two hours ahead of
  // UTC, giving -7200; New York in summer is four behind, giving 4 * 3600 = 14400.
  for (const Row& row : {Row{"ParisWinter", kParis, kJanuary, -3600},
                         Row{"ParisSummer", kParis, kJuly, -7200},
                         Row{"NewYorkWinter", kNewYork, kJanuary, 18000},
                         Row{"NewYorkSummer", kNewYork, kJuly, 14400},
                         Row{"NoDaylightRules", "JST-9", kJuly, -32400}}) {
    SCOPED_TRACE(row.name);
    ScopedTz tz(row.tz);
    auto [os, bos] = adapter("linux");
    os->clock = row.when;
    EXPECT_EQ(bos->getTzDec(), row.expected);
  }
}

TEST_F(BackupOsProcess, TzOffsetIsKeptAcrossTheSwitchToSummerTime) {
  ScopedTz tz(kParis);
  auto [os, bos] = adapter("linux");
  os->clock = kJanuary;
  EXPECT_EQ(bos->getTzDec(), -3600);
  os->clock = kJuly;
  EXPECT_EQ(bos->getTzDec(), -3600);
  // A nonzero offset is worked out once per adapter and then reused, so July still shows the
  // winter value and the clock is not read a second time.
  EXPECT_EQ(os->clock_reads.load(), 1);
}

TEST_F(BackupOsProcess, ZeroTzOffsetIsComputedAgainAtEachCall) {
  ScopedTz tz("UTC0");
  auto [os, bos] = adapter("linux");
  os->clock = kJuly;
  EXPECT_EQ(bos->getTzDec(), 0);
  EXPECT_EQ(bos->getTzDec(), 0);
  EXPECT_EQ(os->clock_reads.load(), 2);
  // Since an offset of 0 is not kept, the same adapter picks up the new zone. With a nonzero first
  // result it would have stayed at the old one.
  tz.set(kNewYork);
  EXPECT_EQ(bos->getTzDec(), 14400);
}

}  // namespace
}  // namespace vclient
