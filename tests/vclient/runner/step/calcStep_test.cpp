/*
 * Runs the volume calculation over generated items and checks what it leaves behind: progress
 * messages, log lines, and totals in the context and the configuration file. calculate() puts an
 * item decorator into the shared context, builds a CalcRunner whose callback appends to sent_, and
 * runs it. reread() opens the configuration file through a second ConfigManager, so those checks
 * see what was saved and not what config_ holds in memory. The closing tests call the percentage
 * and stored-total helpers directly.
 */
#include "vclient/runner/step/calcStep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/runner/calc_runner.hpp"
#include "vclient/runner/runnerTestSupport.hpp"

namespace vclient::step {
namespace {

namespace fs = std::filesystem;

class CalcStepTest : public testing::RunnerFixture {
 protected:
  CalcStepTest() {
    context_.set_config(*config_);
    context_.set_file_iterator(walk({}));
    context_.set_iter_decorator({});
    context_.set_job("job1");
  }

  // A volume calculation over `count` items of the file `native`.
  void calculate(int count, const fs::path& native) {
    // The decorator ignores the walker it receives, so the empty selection from the constructor
    // does not matter: the run sees exactly `count` items, each with the size of `native`.
    context_.set_iter_decorator(items(count, native));
    CalcRunner runner(
        context_, [this](const GuiProgress& m) { sent_.push_back(m); },
        std::make_unique<PluginManager>(dir_ / "plugins"));
    runner.run();
  }

  // A sparse file of `size` bytes.
  fs::path sized_file(const std::string& name, std::int64_t size) {
    const fs::path path = dir_.write(name, "");
    // truncate() extends the empty file without writing data, so files above a gibibyte are quick
    // to make. EXPECT is used because a fatal ASSERT cannot appear in a function that returns a
    // value.
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  // The "Calc" records.
  static std::vector<std::string> calc_lines(const testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      // Keeps records of other loggers out, so tests can compare the complete list.
      if (line.find(" Calc: ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The configuration file as another store reads it now.
  ConfigManager reread() const { return ConfigManager("job1", config_->filename, dir_.str()); }

  RunContext context_;
  std::vector<GuiProgress> sent_;
};

// Interim messages come at every hundredth item, so 99 stays just below the first. The size is 99
// items of 10 bytes, 990.
TEST_F(CalcStepTest, NinetyNineItemsSendOnlyTheFinalMessage) {
  calculate(99, small_file_);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent_[0].end);
  EXPECT_EQ(sent_[0].operation, "calc");
  EXPECT_EQ(sent_[0].label, "");
  EXPECT_EQ(sent_[0].percentage, Number(100));
  EXPECT_EQ(sent_[0].total, Number(99));
  EXPECT_EQ(sent_[0].total_size, Number(990));
  EXPECT_EQ(sent_[0].bytes_human, "990.0 octets");
}

TEST_F(CalcStepTest, HundredthItemSendsOneMessageLabelledWithItsPath) {
  // The expected total is read from the configuration, where an earlier calculation would have
  // saved it.
  config_->set("params.total", 345);
  calculate(100, small_file_);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_FALSE(sent_[0].end);
  EXPECT_EQ(sent_[0].label, "/data/f100");
  EXPECT_EQ(sent_[0].percentage, Number(28));  // 100 / 345 * 100 = 28.98...
  EXPECT_EQ(sent_[0].total, Number(100));
  EXPECT_EQ(sent_[0].total_size, Number(1000));
  // 1000 bytes already show as Ko, while the 990 of the test above still show as octets.
  EXPECT_EQ(sent_[0].bytes_human, "1.0 Ko");
  EXPECT_TRUE(sent_[1].end);
}

// With no saved total the expected count is 0, and the percentage stays 0 instead of dividing by
// zero. The 1000 items give ten interim messages, at 100, 200 and so on up to 1000, plus the final
// one, but a single log line.
TEST_F(CalcStepTest, FirstRunLogsProgressAgainstAnExpectedTotalOfZero) {
  testing::LogCapture logs;
  calculate(1000, small_file_);
  EXPECT_EQ(calc_lines(logs),
            std::vector<std::string>{
                "WARNING Calc: progress 1000/0 0.00 % [Meta:0,Full:0,Seg:0,MFull:0]"});
  ASSERT_EQ(sent_.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(sent_[i].percentage, Number(0));
  EXPECT_EQ(sent_[10].percentage, Number(100));
}

TEST_F(CalcStepTest, ProgressLineShowsPercentagesAboveHundredAndQueueLengths) {
  config_->set("params.total", 500);
  auto meta = std::make_shared<ItemQueue>(500);
  auto mfull = std::make_shared<ItemQueue>(5000);
  ASSERT_TRUE(meta->put(std::make_unique<VelmFileInfo>("File", "/q/1")));
  ASSERT_TRUE(meta->put(std::make_unique<VelmFileInfo>("File", "/q/2")));
  ASSERT_TRUE(mfull->put(std::make_unique<VelmFileInfo>("File", "/q/3")));
  // Only two queues are registered; the log line shows their lengths, 2 and 1, and prints 0 for
  // the absent Full and Seg queues.
  context_.set_queue(QueueKey::meta, meta);
  context_.set_queue(QueueKey::putmfull, mfull);
  testing::LogCapture logs;
  calculate(1000, small_file_);
  // The saved total may be outdated, so the percentage is not capped: 1000 / 500 * 100 = 200.
  EXPECT_EQ(calc_lines(logs),
            std::vector<std::string>{
                "WARNING Calc: progress 1000/500 200.00 % [Meta:2,Full:0,Seg:0,MFull:1]"});
}

TEST_F(CalcStepTest, BigFileWarningStartsAboveOneGibibyte) {
  const fs::path exact = sized_file("exact.img", kBigFileSize);
  // One byte over the limit triggers the warning, and the size is cut to whole units: 2^30 + 1
  // bytes print as 1024Mo.
  const fs::path above = sized_file("above.img", kBigFileSize + 1);
  {
    testing::LogCapture logs;
    calculate(1, exact);
    EXPECT_TRUE(calc_lines(logs).empty());
  }
  testing::LogCapture logs;
  // Written out instead of using items() because the name needs an apostrophe, which makes the log
  // put the path in double quotes. `done` is a shared pointer because std::function may copy the
  // source, and all copies must agree that the one item was given.
  context_.set_iter_decorator([&](FileIterator&) -> ItemSource {
    auto done = std::make_shared<bool>(false);
    return [above, done]() -> std::unique_ptr<VelmFileInfo> {
      if (*done) return nullptr;
      *done = true;
      return std::make_unique<VelmFileInfo>("File", "/data/it's big", above.string());
    };
  });
  CalcRunner runner(
      context_, [](const GuiProgress&) {}, std::make_unique<PluginManager>(dir_ / "plugins"));
  runner.run();
  EXPECT_EQ(calc_lines(logs),
            std::vector<std::string>{"WARNING Calc: big file : u\"/data/it's big\":1024Mo"});
}

// The final message is sent even without items, and a size of zero reads "0 Mo", not octets.
TEST_F(CalcStepTest, EmptyRunSavesZeroTotals) {
  calculate(0, small_file_);
  EXPECT_EQ(context_.total(), 0);
  EXPECT_EQ(context_.total_size(), 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].total, Number(0));
  EXPECT_EQ(sent_[0].bytes_human, "0 Mo");
  const ConfigManager stored = reread();
  EXPECT_EQ(stored.get("params.total"), 0);
  EXPECT_EQ(stored.get("params.total_size"), 0);
}

TEST_F(CalcStepTest, TotalsAreInTheContextAndTheFileAfterTheRun) {
  // 250 is no multiple of 100, so the saved totals must come from the full count and not from the
  // last interim message at 200.
  calculate(250, small_file_);
  EXPECT_EQ(context_.total(), 250);
  EXPECT_EQ(context_.total_size(), 2500);
  const ConfigManager stored = reread();
  EXPECT_EQ(stored.get("params.total"), 250);
  EXPECT_EQ(stored.get("params.total_size"), 2500);
}

// The service renames the job while the calculation runs; the calculation's save keeps it.
TEST_F(CalcStepTest, SaveKeepsWhatAnotherWriterSavedDuringTheRun) {
  config_->save();
  const IterDecorator inner = items(3, small_file_);
  // The decorator is called during the run, after config_ was loaded and before the calculation
  // saves. The service's label therefore reaches the file in between, and a save that wrote back
  // all of config_'s memory would lose it.
  context_.set_iter_decorator([&](FileIterator& walker) {
    ConfigManager service = reread();
    service.set("label", "renamed by the service");
    service.save();
    return inner(walker);
  });
  CalcRunner runner(
      context_, [](const GuiProgress&) {}, std::make_unique<PluginManager>(dir_ / "plugins"));
  runner.run();
  const ConfigManager stored = reread();
  EXPECT_EQ(stored.get("label"), "renamed by the service");
  EXPECT_EQ(stored.get("params.total"), 3);
}

TEST_F(CalcStepTest, WithoutProgressEntryNothingIsSentButEverythingIsCounted) {
  StatCollector stats;
  context_.set_stat_collector(stats);
  context_.set_iter_decorator(items(1000, small_file_));
  std::vector<std::unique_ptr<Step>> chain;
  chain.push_back(
      std::make_unique<CalcStep>("backup", [this](const GuiProgress& m) { sent_.push_back(m); }));
  // ChainRunner does not set the progress entry, whereas constructing a CalcRunner does. Without
  // it the step neither sends messages nor logs the line due at 1000 items, but it still feeds the
  // statistics and saves the totals.
  testing::ChainRunner runner(context_, std::move(chain), dir_ / "plugins");
  testing::LogCapture logs;
  runner.run();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(calc_lines(logs).empty());
  EXPECT_EQ(stats.getCptValue("SourceFiles"), Number(1000));
  EXPECT_EQ(stats.getCptValue("SourceFileSize"), Number(10000));
  EXPECT_EQ(reread().get("params.total"), 1000);
}

TEST_F(CalcStepTest, CalcRunnerChainIsOneCalcStepAndProgressIsSetBeforeTheRun) {
  // The empty callback is enough here because the runner is only inspected, not run.
  CalcRunner runner(context_, {}, std::make_unique<PluginManager>(dir_ / "plugins"));
  EXPECT_TRUE(context_.has_progress());
  ASSERT_EQ(runner.steps().size(), 1u);
  const auto* calc = dynamic_cast<const CalcStep*>(runner.steps()[0].get());
  ASSERT_NE(calc, nullptr);
  EXPECT_EQ(calc->operation(), "calc");
}

TEST(ProgressPercentageTest, DividesFirstAndCutsTowardZero) {
  struct Row {
    std::int64_t count, expected, percentage;
  };
  // The order of operations shows in the first row: 29 / 100 * 100 in floating point is 28.999...,
  // cut to 28, while multiplying first would give 29. An expected count of 0 gives 0, and 1500 of
  // 1000 gives 150.
  for (const Row& row :
       {Row{29, 100, 28}, Row{1500, 1000, 150}, Row{5, 0, 0}, Row{0, 7, 0}, Row{1000, 1000, 100}}) {
    SCOPED_TRACE(std::to_string(row.count) + "/" + std::to_string(row.expected));
    EXPECT_EQ(progress_percentage(row.count, row.expected), row.percentage);
  }
}

TEST(StoredTotalTest, ReadsNumbersAndDecimalTexts) {
  EXPECT_EQ(stored_total(Value(12)), 12);
  // Fractions are cut, not rounded, and blanks around a decimal text are ignored.
  EXPECT_EQ(stored_total(Value(12.9)), 12);
  EXPECT_EQ(stored_total(Value(" 40 ")), 40);
  // A boolean is refused instead of being read as 1, and "4x" is refused as a whole instead of
  // being read as 4.
  for (const Value& bad : {Value(), Value(true), Value("4x"), Value(""), Value::array()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW((void)stored_total(bad), TypeError);
  }
}

}  // namespace
}  // namespace vclient::step
