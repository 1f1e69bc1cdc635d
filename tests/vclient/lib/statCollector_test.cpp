/*
 * Exercises the statistics record of a backup: named counters, named timers, and the merged record
 * that getDict() builds from both. The fixture feeds the collector a clock made of a plain
 * variable, so timer tests move time by assignment and get exact results without sleeping.
 * Counters and timers are separate tables that meet in the record, where timers are rounded to
 * whole numbers. The last test shares one collector between threads.
 */
#include "vclient/lib/statCollector.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vclient/error.hpp"

namespace vclient {
namespace {

class StatCollectorTest : public ::testing::Test {
 protected:
  double now = 1700000000.0;
  // The lambda reads `now` at call time, so a change made by a test is seen by the next start or
  // stop.
  StatCollector stats{[this] { return now; }};
};

TEST_F(StatCollectorTest, FreshRecordHoldsTheElevenBaseKeysAtZero) {
  const Value expected = Value::parse(
      R"({"SourceFiles": 0, "SourceFileSize": 0, "NewFiles": 0, "NewFileSize": 0,
          "ChangedFiles": 0, "ChangedFileSize": 0, "SendTarFileSize": 0, "TimeBackup": 0,
          "TimeSend": 0, "VersionClient": 0, "tz_dec": 0})");
  EXPECT_EQ(stats.getDict(), expected);
}

TEST_F(StatCollectorTest, CountersStayWholeUntilARealIsAdded) {
  for (int i = 0; i < 3; ++i) stats.incremente("NewFiles");
  stats.incremente("NewFileSize", 500);
  stats.incremente("SendTarFileSize", 10);
  // Adding 2.5 to the whole 10 turns this counter real, while the others keep their integer type
  // in the record.
  stats.incremente("SendTarFileSize", 2.5);
  EXPECT_EQ(stats.getCptValue("NewFiles"), Number(3));
  EXPECT_EQ(stats.getCptValue("NewFileSize"), Number(500));
  EXPECT_EQ(stats.getCptValue("SendTarFileSize"), Number(12.5));
  const Value record = stats.getDict();
  EXPECT_TRUE(record["NewFiles"].is_number_integer());
  EXPECT_EQ(record["SendTarFileSize"], 12.5);
}

TEST_F(StatCollectorTest, RecordRoundsTimersHalvesAwayFromZero) {
  stats.initCpt("SourceFiles", 12);
  // A half goes up, 62.5 to 63, and 62.4 goes down to 62.
  stats.initTps("TimeBackup", 62.5);
  stats.initTps("Other", 62.4);
  stats.initCpt("Extra", 7);
  const Value record = stats.getDict();
  EXPECT_EQ(record["SourceFiles"], 12);
  EXPECT_EQ(record["TimeBackup"], 63);
  EXPECT_EQ(record["Other"], 62);
  EXPECT_EQ(record["Extra"], 7);
  // Eleven base keys plus "Other" and "Extra"; the two other names replace values already present.
  EXPECT_EQ(record.size(), 13u);
}

TEST_F(StatCollectorTest, TimerWinsOverCounterOfTheSameName) {
  // The same name lives in both tables; the record shows the timer, 4.6 rounded to 5, and not
  // 1000.
  stats.initCpt("TimeBackup", 1000);
  stats.initTps("TimeBackup", 4.6);
  EXPECT_EQ(stats.getDict()["TimeBackup"], 5);
}

TEST_F(StatCollectorTest, TimerAccumulatesOverStartStopPairs) {
  stats.startChrono("TimeBackup");
  EXPECT_EQ(stats.getTpsValue("TimeBackup"), 0.0);  // running, never stopped
  now += 10;
  stats.stopChrono("TimeBackup");
  now += 100;  // stopped time does not count
  stats.startChrono("TimeBackup");
  now += 10.25;
  stats.stopChrono("TimeBackup");
  EXPECT_DOUBLE_EQ(stats.getTpsValue("TimeBackup"), 20.25);
}

TEST_F(StatCollectorTest, RestartKeepsOnlyTheTimeSinceTheSecondStart) {
  stats.startChrono("T");
  now += 50;
  // Replaces the first start mark, so the 50 seconds before it are lost and 3 remain.
  stats.startChrono("T");
  now += 3;
  stats.stopChrono("T");
  EXPECT_DOUBLE_EQ(stats.getTpsValue("T"), 3.0);
}

TEST_F(StatCollectorTest, SecondStopChangesNothing) {
  stats.startChrono("T");
  now += 4;
  stats.stopChrono("T");
  now += 1000;
  stats.stopChrono("T");
  EXPECT_DOUBLE_EQ(stats.getTpsValue("T"), 4.0);
}

TEST_F(StatCollectorTest, UnknownNamesFailWithoutChangingAnything) {
  EXPECT_THROW((void)stats.getCptValue("nope"), KeyError);
  EXPECT_THROW((void)stats.getTpsValue("nope"), KeyError);
  EXPECT_THROW(stats.stopChrono("nope"), KeyError);
  // Stopping needs both a start mark and a total, and a failed stop must not create the missing
  // total.
  stats.initChrono("startOnly", 5.0);  // a start without a total
  EXPECT_THROW(stats.stopChrono("startOnly"), KeyError);
  EXPECT_TRUE(stats.getDictTps().empty());
  EXPECT_TRUE(stats.getDictCpt().empty());
}

TEST_F(StatCollectorTest, ThirteenThreadsLoseNoUpdate) {
  constexpr int kThreads = 13, kSteps = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kSteps; ++i) {
        stats.incremente("NewFiles");
        stats.incremente("NewFileSize", t);
        // Builds the record while other threads are writing, so reads are mixed with updates too.
        if (i % 1000 == 0) (void)stats.getDict();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stats.getCptValue("NewFiles"), Number(kThreads * kSteps));
  // Thread t adds t at each step: 0 + 1 + ... + 12 is 78, times 20000 steps gives 1560000.
  EXPECT_EQ(stats.getCptValue("NewFileSize"), Number(kSteps * (kThreads * (kThreads - 1) / 2)));
}

}  // namespace
}  // namespace vclient
