/*
 * Checks the logging classes from two sides. Tests of loggers attach handlers to the shared root
 * logger, log through named loggers and compare what the handlers received; tests of Formatter and
 * StreamHandler fill a LogRecord by hand and need no logger. Since root() outlives a test, each
 * handler a test adds itself is removed before the test ends. Expected lines are compared in full,
 * so a change to the output format must be made here too.
 */
#include "vclient/logger/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "testsupport/logCapture.hpp"
#include "vclient/error.hpp"

namespace vclient::logging {
namespace {

TEST(Logging, NamedLoggerTakesTheRootLevel) {
  testing::LogCapture capture;
  root().setLevel(INFO);
  auto& log = getLogger("test.levels");
  log.debug("dropped");
  log.info("kept");
  log.setLevel(DEBUG);
  log.debug("own level");
  // Puts the logger back to following the root level, so that its own DEBUG level does not outlast
  // this test.
  log.setLevel(NOTSET);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"INFO test.levels: kept", "DEBUG test.levels: own level"}));
}

TEST(Logging, RecordCarriesModuleAndCreationTime) {
  testing::LogCapture capture;
  // Read from the library's own clock before logging, so the record's time can only be equal or
  // later.
  const double before = system_now();
  getLogger("test.record").warning("hello");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // The module is the source file's name without directory and extension, so renaming this file
  // breaks the line.
  EXPECT_EQ(records[0].module, "logging_test");
  EXPECT_EQ(records[0].levelname, "WARNING");
  EXPECT_GE(records[0].created, before);
  EXPECT_TRUE(records[0].exc_text.empty());
}

TEST(Logging, ExceptionRecordCarriesTheTrace) {
  testing::LogCapture capture;
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    // No exception is passed in: the logger takes the one being handled, so the call has to stand
    // inside the catch block.
    getLogger("test.exc").exception("failed");
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].levelno, ERROR);
  EXPECT_EQ(records[0].exc_text, "std::runtime_error: disk on fire");
}

TEST(Logging, HandlerLevelFiltersAndRemovedHandlerHearsNothing) {
  testing::LogCapture capture;
  auto extra = std::make_shared<testing::CapturingHandler>();
  // The level belongs to this handler alone. It drops "w", takes "e" and is gone before "c", while
  // the capture beside it receives all three.
  extra->setLevel(ERROR);
  root().addHandler(extra);
  getLogger("test.h").warning("w");
  getLogger("test.h").error("e");
  root().removeHandler(extra);
  getLogger("test.h").critical("c");
  EXPECT_EQ(extra->lines(), (std::vector<std::string>{"ERROR test.h: e"}));
  EXPECT_EQ(capture.lines().size(), 3u);
}

// Fails on each record and counts the calls to handleError, which shows where the exception from
// emit ended up.
class FailingHandler : public Handler {
 public:
  int errors = 0;
  void handleError(const LogRecord&, std::exception_ptr) noexcept override { ++errors; }

 protected:
  void emit(const LogRecord&) override { throw std::runtime_error("broken"); }
};

TEST(Logging, EmitFailureGoesToHandleError) {
  testing::LogCapture capture;
  auto failing = std::make_shared<FailingHandler>();
  root().addHandler(failing);
  EXPECT_NO_THROW(getLogger("test.fail").warning("x"));
  root().removeHandler(failing);
  EXPECT_EQ(failing->errors, 1);
  // The failing handler does not keep the record from the other handler on the root logger.
  EXPECT_EQ(capture.lines().size(), 1u);
}

// Throws the one kind of exception that logging must let through; a runtime_error from emit goes
// to handleError instead.
class ExitingHandler : public Handler {
 protected:
  void emit(const LogRecord&) override { throw ExitRequest{255}; }
};

TEST(Logging, ExitRequestFromEmitReachesTheCaller) {
  testing::LogCapture capture;
  auto exiting = std::make_shared<ExitingHandler>();
  root().addHandler(exiting);
  try {
    getLogger("test.exit").critical("Quitting ...");
    // FAIL() would return from the test here and leave the throwing handler on the root logger;
    // ADD_FAILURE() records the failure and goes on to removeHandler.
    ADD_FAILURE() << "no exit request";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, 255);
  }
  root().removeHandler(exiting);
}

TEST(Formatter, WritesTheStandardLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  LogRecord r;
  r.name = "vserverapi";
  r.levelno = WARNING;
  r.levelname = "WARNING";
  r.created = 1700000000.2345;
  r.message = "start backup";
  EXPECT_EQ(Formatter(kDefaultFormat).format(r),
            "2023-11-14 22:13:20,234 - vserverapi - WARNING - start backup");
  r.exc_text = "ValueError: bad";
  // A default Formatter writes the message alone, and the exception text follows on a line of its
  // own.
  EXPECT_EQ(Formatter().format(r), "start backup\nValueError: bad");
}

TEST(Formatter, TimeStampOfEachRecordIsItsOwnSecondsAcrossSecondsAndBack) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // An unknown field and a lone % at the end come out unchanged, so a faulty format string still
  // gives a line.
  const Formatter formatter("%(asctime)s|%(levelno)s|%(unknown)s|%(module)s|%");
  LogRecord r;
  r.levelno = INFO;
  r.module = "iterator";
  // One thread, in this order: the same second twice, the next one, one earlier, a new day.
  const std::pair<double, const char*> rows[] = {
      {1700000000.0, "2023-11-14 22:13:20,000"},    {1700000000.999, "2023-11-14 22:13:20,999"},
      {1700000001.0005, "2023-11-14 22:13:21,000"}, {1699999999.5, "2023-11-14 22:13:19,500"},
      {1700000000.2345, "2023-11-14 22:13:20,234"}, {1700006400.042, "2023-11-15 00:00:00,042"}};
  // The step back to 1699999999.5 would expose date text kept from a later second. The last row is
  // 6400 seconds after the first: 22:13:20 plus 1:46:40 is midnight.
  for (const auto& [created, stamp] : rows) {
    SCOPED_TRACE(stamp);
    r.created = created;
    EXPECT_EQ(formatter.format(r), std::string(stamp) + "|20|%(unknown)s|iterator|%");
    EXPECT_EQ(format_asctime(created), stamp);
  }
}

TEST(StreamHandler, ThirteenThreadsNeverInterleave) {
  std::ostringstream out;
  auto handler = std::make_shared<StreamHandler>(out);
  handler->setFormatter(Formatter("%(name)s|%(message)s"));
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 13; ++t) {
    // The thread number is copied because the loop goes on changing t; the rest is shared by
    // reference and lives until the joins below.
    threads.emplace_back([&, t] {
      LogRecord r;
      r.name = "t" + std::to_string(t);
      r.levelno = INFO;
      r.message = payload;
      for (int i = 0; i < 200; ++i) handler->handle(r);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto bar = line.find('|');
    // Must hold before the next check: with npos, bar + 1 wraps round to 0 and substr would return
    // the whole line.
    ASSERT_NE(bar, std::string::npos) << line;
    ASSERT_EQ(line.substr(bar + 1), payload) << line;
    ASSERT_EQ(line[0], 't') << line;
  }
  EXPECT_EQ(count, 13 * 200);
}

}  // namespace
}  // namespace vclient::logging
