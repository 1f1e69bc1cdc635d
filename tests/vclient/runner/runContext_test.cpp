/*
 * Pins down the contract of the context that runner steps share: typed entries that throw while
 * absent, readers that answer null instead, free-form entries, and the JSON view exchanged with
 * plug-ins. The plug-in tests follow one path: take plugin_view() as `before`, edit a copy as
 * `after`, and hand both to apply_plugin_view(), which either stores the changes or throws
 * TypeError and leaves the checked entries as they were. The last test reads one entry from a
 * second thread while the first writes it.
 */
#include "vclient/runner/runContext.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "vclient/error.hpp"
#include "vclient/lib/statCollector.hpp"

namespace vclient {
namespace {

// Every typed reader throws KeyError naming its entry while the entry is absent.
TEST(RunContextTest, AbsentEntriesAreErrorsThatNameThem) {
  RunContext context;
  // The first member is the entry name expected in the message, which is not always the accessor's
  // name: the putfullseg queue reports as "putfullseg_queue".
  const std::vector<std::pair<std::string, std::function<void()>>> readers = {
      {"config", [&] { (void)context.config(); }},
      {"file_iterator", [&] { (void)context.file_iterator(); }},
      {"iter_decorator", [&] { (void)context.iter_decorator(); }},
      {"job", [&] { (void)context.job(); }},
      {"uid", [&] { (void)context.uid(); }},
      {"vkey", [&] { (void)context.vkey(); }},
      {"shutdown_after_backup", [&] { (void)context.shutdown_after_backup(); }},
      {"use_vss", [&] { (void)context.use_vss(); }},
      {"vserverapi", [&] { (void)context.vserverapi(); }},
      {"stat_collector", [&] { (void)context.stat_collector(); }},
      {"db", [&] { (void)context.db(); }},
      {"putfullseg_queue", [&] { (void)context.queue(QueueKey::putfullseg); }},
      {"bid", [&] { (void)context.bid(); }},
      {"total", [&] { (void)context.total(); }},
      {"total_size", [&] { (void)context.total_size(); }},
      {"custom", [&] { (void)context.get("custom"); }},
  };
  for (const auto& [key, read] : readers) {
    SCOPED_TRACE(key);
    try {
      read();
      // Reached only if the reader returned. ADD_FAILURE records the failure without leaving the
      // loop, so the remaining readers are still checked.
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      EXPECT_EQ(std::string(e.what()), "run context: " + key + ": missing entry");
    }
  }
}

TEST(RunContextTest, ReadersWithDefaultNullAnswerNothingForAbsentEntries) {
  RunContext context;
  EXPECT_EQ(context.stat_collector_or_null(), nullptr);
  EXPECT_EQ(context.queue_or_null(QueueKey::meta), nullptr);
  EXPECT_FALSE(context.has_progress());
  EXPECT_TRUE(context.get_or_null("custom").is_null());
}

TEST(RunContextTest, AnEmptyDecoratorIsPresentAndNull) {
  RunContext context;
  // An empty std::function is stored here, so presence must be tracked apart from the value;
  // otherwise the next line would throw KeyError.
  context.set_iter_decorator({});
  EXPECT_FALSE(static_cast<bool>(context.iter_decorator()));
}

TEST(RunContextTest, FreeFormAccessRefusesTypedNames) {
  RunContext context;
  EXPECT_THROW(context.set("total", 3), ValueError);
  // "bid" is absent here too, yet the answer is ValueError and not KeyError: the name is refused
  // before its presence matters.
  EXPECT_THROW((void)context.get("bid"), ValueError);
  context.set("files_seen", 3);
  EXPECT_EQ(context.get("files_seen"), 3);
}

// What a calculation's plug-in sees: no db, statistics, bid or queue.
TEST(RunContextTest, PluginViewShowsPresentEntriesInTheirOrder) {
  RunContext context;
  StatCollector stats;
  // Set first but expected last in the dump: typed entries have a fixed order whatever the order
  // of the calls, and free-form ones follow them.
  context.set("extra", Value::array({1, 2}));
  context.set_total(5);
  context.set_progress();
  context.set_job("job1");
  context.set_iter_decorator({});
  EXPECT_EQ(context.plugin_view().dump(),
            R"({"iter_decorator":null,"job":"job1","progress":true,"total":5,"extra":[1,2]})");
  // The collector and the queue appear in the view only as a text with a type name, so a plug-in
  // sees that they exist but cannot reach them.
  context.set_stat_collector(stats);
  context.set_queue(QueueKey::putmfull, std::make_shared<ItemQueue>(5000));
  context.set_bid("b-1");
  EXPECT_EQ(context.plugin_view().dump(),
            R"({"iter_decorator":null,"job":"job1","stat_collector":"StatCollector",)"
            R"("progress":true,"putmfull_queue":"WorkQueue","bid":"b-1","total":5,)"
            R"("extra":[1,2]})");
}

TEST(RunContextTest, PluginChangesComeBackWhenTheyFit) {
  RunContext context;
  context.set_total(5);
  context.set_job("job1");
  const Value before = context.plugin_view();
  Value after = before;
  after["files_seen"] = 1;
  after["bid"] = "b-7";
  after["total"] = 9;
  context.apply_plugin_view(before, after);
  EXPECT_EQ(context.get("files_seen"), 1);
  EXPECT_EQ(context.bid(), "b-7");
  EXPECT_EQ(context.total(), 9);
  EXPECT_EQ(context.job(), "job1");
}

TEST(RunContextTest, PluginChangesThatDoNotFitApplyNothing) {
  // Declared outside the loop because the context hands back the address of this very object, so
  // it must outlive every context that refers to it.
  StatCollector stats;
  const std::vector<std::pair<std::string, Value>> refused = {
      {"stat_collector", "mine"}, {"total", "many"}, {"bid", 12}, {"db", "Localdb"}};
  for (const auto& [key, value] : refused) {
    SCOPED_TRACE(key);
    RunContext context;
    context.set_stat_collector(stats);
    context.set_total(5);
    const Value before = context.plugin_view();
    Value after = before;
    // A change that would be accepted alone, as the previous test shows. It must not be stored
    // when the entry beside it is refused, which proves that everything is checked before anything
    // is applied.
    after["files_seen"] = 1;
    after[key] = value;
    EXPECT_THROW(context.apply_plugin_view(before, after), TypeError);
    EXPECT_TRUE(context.get_or_null("files_seen").is_null());
    EXPECT_EQ(context.total(), 5);
    EXPECT_EQ(context.stat_collector_or_null(), &stats);
  }
}

// A plug-in's JSON "total" beyond the 64-bit signed range would otherwise wrap to a
// negative count.
TEST(RunContextTest, PluginCountsBeyondTheSignedRangeAreRefused) {
  for (const std::string key : {"total", "total_size"}) {
    SCOPED_TRACE(key);
    RunContext context;
    context.set_total(5);
    context.set_total_size(50);
    const Value before = context.plugin_view();
    Value after = before;
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but would become -1 as a signed one.
    after[key] = Value::parse("18446744073709551615");
    EXPECT_THROW(context.apply_plugin_view(before, after), TypeError);
    EXPECT_EQ(context.total(), 5);
    EXPECT_EQ(context.total_size(), 50);
  }
}

// The progress worker reads `total` while the scanning thread counts.
TEST(RunContextTest, TotalReadByAnotherThreadNeverGoesBack) {
  RunContext context;
  // Must come before the thread starts: total() throws KeyError while the entry is absent, and an
  // exception leaving a thread function ends the process.
  context.set_total(0);
  constexpr std::int64_t kLast = 20000;
  std::thread reader([&] {
    std::int64_t last = 0;
    // Ends once the final value is seen. A failed ASSERT_GE returns from the lambda only, so the
    // join below still completes.
    while (last < kLast) {
      const std::int64_t now = context.total();
      ASSERT_GE(now, last);
      last = now;
    }
  });
  for (std::int64_t i = 1; i <= kLast; ++i) context.set_total(i);
  reader.join();
}

}  // namespace
}  // namespace vclient
