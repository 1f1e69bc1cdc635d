/*
 * Tests daily rotation and delayed writing of a log file without waiting for days to pass: the
 * handler asks the fixture for the time, and a test moves it by assigning to now. Records go
 * straight to handle(), and the results are read back from the files in the fixture's temporary
 * directory. The time zone is set to UTC before a handler is made, which keeps the dates in the
 * file names the same on all machines. The held-line tests also register the handler with the root
 * logger, because the end of a HeldLines scope reaches handlers through it.
 */
#include "vclient/logger/rotatingFileHandler.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "testsupport/tempDir.hpp"

namespace vclient::logging {
namespace {
namespace fs = std::filesystem;
using vclient::testing::read_file;
using vclient::testing::TempDir;

// 2023-11-14 12:00:00 UTC.
constexpr double kNoon = 1699963200.0;
constexpr double kDay = 86400.0;

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  std::unique_ptr<TimedRotatingFileHandler> make() {
    // The clock reads now through this, so the handler must not be used after the fixture is gone.
    // The 7 is the number of dated files that rotation keeps.
    auto h = std::make_unique<TimedRotatingFileHandler>(log_path(), 7, [this] { return now; });
    h->setFormatter(Formatter("%(message)s"));
    return h;
  }
  // WARNING is written at once even inside a HeldLines scope; tests that need a waiting line lower
  // levelno to INFO.
  static LogRecord record(const std::string& message) {
    LogRecord r;
    r.levelno = WARNING;
    r.message = message;
    return r;
  }
  std::string log_path() const { return (dir / "velm.log").string(); }
  // Returned as a set because a directory is listed in no fixed order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
  }

  TempDir dir;
  double now = kNoon;
};

TEST_F(RotationTest, RenamesToTheDateOfThePeriodThatEnded) {
  auto h = make();
  EXPECT_EQ(h->rolloverAt(), kNoon + kDay);
  h->handle(record("day one"));
  // Five seconds late on purpose: the next rotation is counted from the moment this one happened,
  // now + kDay, and not from the missed noon. The record that triggers the rotation already goes
  // into the new file.
  now = kNoon + kDay + 5;  // 2023-11-15 12:00:05
  h->handle(record("day two"));
  EXPECT_EQ(read_file(dir / "velm.log.2023-11-14"), "day one\n");
  EXPECT_EQ(read_file(log_path()), "day two\n");
  EXPECT_EQ(h->rolloverAt(), now + kDay);
}

TEST_F(RotationTest, FirstRotationFollowsTheExistingFilesModificationTime) {
  dir.write("velm.log", "old\n");
  // Sets the file's time to 11:00, an hour before now, so the first rotation is due at 11:00 the
  // next day and not at noon. It must be done before make(), since the moment is already fixed
  // when rolloverAt() is read.
  struct utimbuf times {static_cast<time_t>(kNoon - 3600), static_cast<time_t>(kNoon - 3600)};
  ASSERT_EQ(::utime(log_path().c_str(), &times), 0);
  auto h = make();
  EXPECT_EQ(h->rolloverAt(), kNoon - 3600 + kDay);
  h->handle(record("appended"));
  EXPECT_EQ(read_file(log_path()), "old\nappended\n");
}

TEST_F(RotationTest, ReplacesAnExistingFileOfTheSameDate) {
  dir.write("velm.log.2023-11-14", "stale\n");
  auto h = make();
  h->handle(record("fresh"));
  // Lands exactly on rolloverAt(), which is already enough to rotate.
  now += kDay;
  h->handle(record("next"));
  EXPECT_EQ(read_file(dir / "velm.log.2023-11-14"), "fresh\n");
}

TEST_F(RotationTest, KeepsSevenDatedFilesAndNeverDeletesOthers) {
  // With 2023-11-14 from the rotation there are ten dated files, so the three oldest go, 10-01 to
  // 10-03. Six October files and the new one make seven.
  for (int d = 1; d <= 9; ++d) dir.write("velm.log.2023-10-0" + std::to_string(d), "x");
  dir.write("velm.log.old", "keep");
  // A month of one digit is not the date form that the handler writes, so the file is neither
  // counted nor deleted. The same holds for the suffix "old" and for another base name.
  dir.write("velm.log.2023-1-01", "keep");
  dir.write("other.log.2023-10-01", "keep");
  auto h = make();
  h->handle(record("a"));
  now += kDay;
  h->handle(record("b"));
  const std::set<std::string> expected = {
      "velm.log",           "velm.log.2023-11-14", "velm.log.2023-10-04", "velm.log.2023-10-05",
      "velm.log.2023-10-06", "velm.log.2023-10-07", "velm.log.2023-10-08", "velm.log.2023-10-09",
      "velm.log.old",       "velm.log.2023-1-01",  "other.log.2023-10-01"};
  EXPECT_EQ(names(), expected);
}

// Counts failures instead of reporting them, so the test below can tell whether the reopen really
// failed.
class CountingRotation : public TimedRotatingFileHandler {
 public:
  using TimedRotatingFileHandler::TimedRotatingFileHandler;
  int errors = 0;
  void handleError(const LogRecord&, std::exception_ptr) noexcept override { ++errors; }
};

// The descriptor number of the open file `path`, or -1.
int descriptor_of(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // With the error code, a link that cannot be read gives an empty path instead of an exception.
    // The link holds the resolved path, so a log path that itself runs through a symbolic link is
    // not found.
    if (fs::read_symlink(entry.path(), ec).string() == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

TEST_F(RotationTest, FailedReopenNeverRotatesTwiceOverTheRenamedFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own under the low limit";
#endif
  CountingRotation h(log_path(), 7, [this] { return now; });
  h.setFormatter(Formatter("%(message)s"));
  h.handle(record("day one"));
  const int fd = descriptor_of(log_path());
  ASSERT_GE(fd, 0);

  // No descriptor below the log's own is free once the limit sits at its number: the
  // rename succeeds, the reopen fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit is one more than the highest number a new descriptor may get. If the log has 5, only
  // 0 to 4 are allowed, and 5 itself is refused once closed. Descriptors already open keep
  // working.
  low.rlim_cur = static_cast<rlim_t>(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  now = kNoon + kDay + 5;
  h.handle(record("lost with the failed open"));
  // Restored before anything else is checked, because the next open and read_file need
  // descriptors. Only the soft limit was lowered, so raising it again needs no privilege.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (h.errors == 0) GTEST_SKIP() << "a lower descriptor was free; the reopen did not fail";

  // The clock has not moved since the failure. A second rename here would put a new file over the
  // dated one and lose "day one"; the handler must only open the log again.
  h.handle(record("day two"));
  EXPECT_EQ(read_file(dir / "velm.log.2023-11-14"), "day one\n");
  EXPECT_EQ(read_file(log_path()), "day two\n");
  EXPECT_EQ(h.errors, 1);
}

TEST_F(RotationTest, NoRotationBeforeTheMoment) {
  auto h = make();
  // One millisecond short of the rotation moment.
  now = kNoon + kDay - 0.001;
  h->handle(record("same day"));
  EXPECT_EQ(names(), (std::set<std::string>{"velm.log"}));
}

}  // namespace
}  // namespace vclient::logging

namespace vclient::logging {
namespace {

// Within a HeldLines scope, records below WARNING wait in the handler until a WARNING, a
// second of the handler's clock or the end of the scope; outside one, each is written at
// once.
TEST_F(RotationTest, HeldLinesWaitForAWarningASecondOrTheEndOfTheScope) {
  auto h = make();
  const auto info = [](const std::string& message) {
    LogRecord r = record(message);
    r.levelno = INFO;
    return r;
  };
  // The end of the scope writes out the root logger's handlers.
  const std::shared_ptr<Handler> as_root(h.get(), [](Handler*) {});
  // The shared pointer has an empty deleter because h owns the handler. It must be taken off the
  // root logger before h is destroyed, or the root would keep a dangling pointer.
  root().addHandler(as_root);
  {
    const HeldLines held;
    h->handle(info("first"));
    h->handle(info("second"));
    EXPECT_EQ(read_file(log_path()), "first\n");  // the first record after a quiet second
    h->handle(record("warning"));
    EXPECT_EQ(read_file(log_path()), "first\nsecond\nwarning\n");
    // Waits although the last write was a warning, since now is still within the same second.
    h->handle(info("third"));
    EXPECT_EQ(read_file(log_path()), "first\nsecond\nwarning\n");
    // A full second on the handler's clock is enough: the next record is written together with the
    // one waiting before it, in order.
    now += 1.0;
    h->handle(info("fourth"));
    EXPECT_EQ(read_file(log_path()), "first\nsecond\nwarning\nthird\nfourth\n");
    // Nothing follows that could push this line out, so only the end of the scope can write it.
    h->handle(info("fifth"));
  }
  EXPECT_EQ(read_file(log_path()), "first\nsecond\nwarning\nthird\nfourth\nfifth\n");
  h->handle(info("sixth"));
  EXPECT_EQ(read_file(log_path()), "first\nsecond\nwarning\nthird\nfourth\nfifth\nsixth\n");
  root().removeHandler(as_root);
}

// A held line does not wait for another record: within a quiet stretch the scope's own
// thread writes it out.
TEST_F(RotationTest, HeldLineIsWrittenOutWithoutAnotherRecord) {
  auto h = make();
  const std::shared_ptr<Handler> as_root(h.get(), [](Handler*) {});
  root().addHandler(as_root);
  {
    const HeldLines held;
    LogRecord first = record("first");
    first.levelno = INFO;
    h->handle(first);
    LogRecord second = record("second");
    second.levelno = INFO;
    h->handle(second);  // held: within the handler's second
    // Waits for the write-out (a bound, not a speed check).
    for (int i = 0; i < 300 && read_file(log_path()) != "first\nsecond\n"; ++i) {
      // Up to 300 turns of 50 ms allow 15 seconds, and the loop ends as soon as the line is there.
      // now does not move here, so the write cannot come from the handler's clock advancing.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Checked inside the scope, because its end would write the line anyway and hide a missing
    // write-out.
    EXPECT_EQ(read_file(log_path()), "first\nsecond\n");
  }
  root().removeHandler(as_root);
}

}  // namespace
}  // namespace vclient::logging
