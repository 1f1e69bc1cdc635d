/*
 * Tests a lock kept as a file holding `pid@host`, and the wrapper that runs a function under such
 * a lock. Whether a recorded process is alive is answered by a callback over a set of pids, so
 * held and stale locks can be staged without starting processes. Messages go to a string stream
 * that the tests compare exactly. The cases follow a lock from reading an existing file, through
 * acquiring, to release by call or by destructor, including files that belong to others or are not
 * regular files.
 */
#include "vclient/lib/flock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "testsupport/tempDir.hpp"

namespace vclient {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

// Gives each test a fresh folder, lock path, message stream and set of live pids. Locks made from
// `options` hold pointers into the fixture, so they must not outlive it.
class FlockTest : public ::testing::Test {
 protected:
  // Processes that "run" for the fake process test; this process always does.
  std::set<std::int64_t> running{::getpid()};
  std::ostringstream out;
  TempDir dir;
  fs::path lock_path = dir / "job.lock";

  flock::Options options(bool debug = false) {
    return flock::Options{.debug = debug,
                          .isrunning = [this](std::int64_t pid) { return running.contains(pid); },
                          .out = &out};
  }
  // Builds the exact text a lock of this process should write. The zeroed array, filled to at most
  // one byte less than its size, keeps the host name terminated.
  std::string own_addr() const {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return std::to_string(::getpid()) + "@" + host;
  }
};

TEST_F(FlockTest, FreshLockWritesPidAtHostWithoutLineEnd) {
  flock lock(lock_path, options());
  EXPECT_FALSE(lock.islocked());
  // With no lock file there is no pid to read, and `get_pid` gives this fixed number instead; the
  // same value comes back below for contents without exactly one at sign.
  EXPECT_EQ(lock.get_pid(), "1073741824");
  EXPECT_TRUE(lock.acquire());
  EXPECT_EQ(read_file(lock_path), own_addr());
  EXPECT_TRUE(lock.ownlock());
  EXPECT_EQ(&lock.release(), &lock);
  EXPECT_FALSE(fs::exists(lock_path));
  EXPECT_EQ(out.str(), "");
}

TEST_F(FlockTest, StaleLockIsReplaced) {
  // Pid 999999 is not in `running`, so the file counts as left over and may be replaced, even
  // though it names another host.
  dir.write("job.lock", "999999@otherhost");
  flock lock(lock_path, options());
  EXPECT_FALSE(lock.islocked());
  EXPECT_TRUE(lock.acquire());
  EXPECT_EQ(read_file(lock_path), own_addr());
}

// The holder check looks at whether the recorded pid runs, not at which object took the lock, so a
// second lock object in the same process is refused too.
TEST_F(FlockTest, OwnPidCountsAsHeldAndDebugSaysSo) {
  flock first(lock_path, options());
  ASSERT_TRUE(first.acquire());
  flock second(lock_path, options(true));
  EXPECT_TRUE(second.islocked());
  EXPECT_FALSE(second.acquire());
  EXPECT_EQ(out.str(), "Previous lock detected: <" + lock_path.string() + " " + own_addr() + ">\n");
}

TEST_F(FlockTest, DebugReportsAcquireAndRelease) {
  flock lock(lock_path, options(true));
  ASSERT_TRUE(lock.acquire());
  lock.release();
  const std::string fddr = "<" + lock_path.string() + " " + own_addr() + ">";
  EXPECT_EQ(out.str(), "Acquired lock: " + fddr + "\nReleased lock: " + fddr + "\n");
}

// The pid is the text before a single at sign, and the lock is held only if that pid is a number
// and running. For example, `4242@a@b` is not held although 4242 runs, while `abc@host` keeps
// `abc` as its pid but prints a message.
TEST_F(FlockTest, LockFileContentRules) {
  running.insert(4242);
  struct Case {
    const char* name;
    std::string content;
    bool held;
    std::string pid;
    std::string output;
  };
  const Case cases[] = {
      {"RunningProcessOfAnotherHost", "4242@elsewhere", true, "4242", ""},
      {"LineEndIsIgnored", "4242@elsewhere\n", true, "4242", ""},
      {"NotRunning", "4243@elsewhere", false, "4243", ""},
      {"NoAtSign", "4242", false, "1073741824", ""},
      {"TwoAtSigns", "4242@a@b", false, "1073741824", ""},
      {"Empty", "", false, "1073741824", ""},
      {"PidIsNoNumber", "abc@host", false, "abc",
       "flock: invalid process id in lock file: 'abc'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    dir.write("job.lock", c.content);
    flock lock(lock_path, options());
    EXPECT_EQ(lock.islocked(), c.held);
    EXPECT_EQ(lock.get_pid(), c.pid);
    // Checked after both calls above, so the invalid pid must be reported once in total, not once
    // per call.
    EXPECT_EQ(out.str(), c.output);
    EXPECT_FALSE(lock.ownlock());
  }
}

TEST_F(FlockTest, ReleaseLeavesAnotherHoldersFile) {
  // The pid matches this process but the host does not, so a release that compared pids alone
  // would delete another holder's file.
  dir.write("job.lock", std::to_string(::getpid()) + "@otherhost");
  {
    flock lock(lock_path, options());
    EXPECT_EQ(&lock.release(), &lock);
  }  // nor does the destructor remove it
  EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + "@otherhost");
}

TEST_F(FlockTest, DestructorReleasesAnOwnedLock) {
  {
    flock lock(lock_path, options());
    ASSERT_TRUE(lock.acquire());
  }
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(FlockTest, UnwritableLockFileFailsAndLeavesNothing) {
  dir.write("plain", "x");
  // The first path has no parent folder; the second uses a plain file as its parent.
  for (const fs::path& path : {dir / "missing" / "job.lock", dir / "plain" / "job.lock"}) {
    SCOPED_TRACE(path.string());
    flock lock(path, options());
    try {
      (void)lock.acquire();
      ADD_FAILURE() << "acquire succeeded";
    } catch (const flock::FileLockAcquisitionError& e) {
      EXPECT_EQ(std::string(e.what()), "Error acquiring lock: " + lock.fddr());
    }
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(FlockTest, SymbolicLinkIsNeverFollowed) {
  const auto target = dir.write("target", "precious");
  fs::create_symlink(target, lock_path);
  flock lock(lock_path, options());
  // The fallback number shows that the link's target was not read as a lock file.
  EXPECT_EQ(lock.get_pid(), "1073741824");
  EXPECT_THROW((void)lock.acquire(), flock::FileLockAcquisitionError);
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_TRUE(fs::is_symlink(lock_path));
}

TEST_F(FlockTest, AFifoInPlaceOfTheLockFileIsAnErrorNamingIt) {
  // A blocking open of a FIFO waits for the other end, which nobody opens here, so a lock that
  // opened it that way would hang this test.
  ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
  flock lock(lock_path, options());
  EXPECT_EQ(lock.get_pid(), "1073741824");
  try {
    (void)lock.acquire();
    ADD_FAILURE() << "acquire succeeded";
  } catch (const flock::FileLockAcquisitionError& e) {
    EXPECT_EQ(std::string(e.what()), "Error acquiring lock: " + lock.fddr() + ": not a regular file");
  }
  EXPECT_EQ(fs::status(lock_path).type(), fs::file_type::fifo);
}

// All threads share one pid and host, so the file's text would be the same whoever wins; the count
// of successful `acquire` calls is what tells. The first latch lets them start together, and
// repeated rounds give the race more chances to appear.
TEST_F(FlockTest, ConcurrentAcquiresLetExactlyOneWin) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    std::latch start(kThreads), tried(kThreads);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        flock lock(lock_path, options());
        start.arrive_and_wait();
        if (lock.acquire()) ++winners;
        tried.arrive_and_wait();  // no lock object is gone (and released) before all tried
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    // The winner's destructor has normally removed the file by now; removing a missing file is no
    // error, and the next round must start without one.
    fs::remove(lock_path);
  }
}

class LockedTest : public FlockTest {
 protected:
  LockedOptions locked_options() {
    return LockedOptions{.folder = dir.path(),
                         .isrunning = [this](std::int64_t pid) { return running.contains(pid); },
                         .out = &out};
  }
};

TEST_F(LockedTest, RunsTheFunctionWithTheFirstTwoArgumentsUnderTheLock) {
  std::string seen;
  bool held_during_call = false;
  // The function takes two arguments but the wrapper is called with four: the surplus ones are
  // dropped. The first argument also names the lock file, `backup1.lock` in the given folder,
  // which the function sees while it runs.
  auto wrapped = locked(
      [&](const std::string& jobid, int n) {
        seen = jobid + ":" + std::to_string(n);
        held_during_call = fs::exists(dir / "backup1.lock");
        return 99;
      },
      locked_options());
  wrapped("backup1", 7, "ignored", 3.5);
  EXPECT_EQ(seen, "backup1:7");
  EXPECT_TRUE(held_during_call);
  EXPECT_FALSE(fs::exists(dir / "backup1.lock"));
  EXPECT_EQ(out.str(), "");
}

TEST_F(LockedTest, HeldLockPrintsTheRefusalAndSkipsTheFunction) {
  running.insert(4242);
  dir.write("backup1.lock", "4242@elsewhere");
  bool called = false;
  auto wrapped = locked([&](const std::string&, int) { called = true; }, locked_options());
  wrapped("backup1", 1);
  EXPECT_FALSE(called);
  EXPECT_EQ(out.str(), "Erreur: Impossible de lancer plusieurs calculs en même temps\n");
  EXPECT_EQ(read_file(dir / "backup1.lock"), "4242@elsewhere");
}

TEST_F(LockedTest, FailingFunctionLeavesNoLockFile) {
  // The exception must reach the caller and the lock must still be released on the way out.
  auto wrapped = locked([](const std::string&, int) { throw std::runtime_error("boom"); },
                        locked_options());
  EXPECT_THROW(wrapped("backup1", 1), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "backup1.lock"));
}

TEST_F(LockedTest, JobIdThatCannotNameAFileIsRefused) {
  bool called = false;
  auto wrapped = locked([&](const std::string&, int) { called = true; }, locked_options());
  // The length given for `a\0b` keeps the bytes after the zero, which a plain literal would cut
  // off, leaving the acceptable-looking `a`.
  for (const std::string& jobid : std::vector<std::string>{"", "../x", "a.b", "a/b", "a\\b", std::string("a\0b", 3), "a\nb", "___"}) {
    SCOPED_TRACE(jobid);
    EXPECT_THROW(wrapped(jobid, 1), ValueError);
  }
  EXPECT_FALSE(called);
  // An empty folder shows that the refusal comes before any lock file is made.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vclient
