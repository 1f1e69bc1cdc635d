/*
 * Runs the backup workers against a scripted backup server and checks which requests they send,
 * how they batch and route items, and that queued items are acknowledged. A typical worker test
 * fills a queue, runs one worker on its own thread, waits in join until the items are acknowledged
 * and closes the queue so that the worker ends. It then compares the recorded requests, the output
 * queues and the log. Two tests run a whole backup instead. Answers are changed by replacing the
 * script's functions before the worker starts.
 */
#include "vclient/runner/workers.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/testBackupServer.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/multiFileArchive.hpp"
#include "vclient/runner/backupTestSupport.hpp"

namespace vclient::testing {
namespace {

namespace fs = std::filesystem;

// A backup server in a few lines: "full" for every record, every segment asked for until
// it came (or for ever), "ok" for the rest. The answers of "/meta" and "/mfull" can be
// bent by the test.
class ScriptedServer {
 public:
  // The handler keeps this pointer, so the object must stay in place and alive for as long as the
  // server may pass it requests.
  explicit ScriptedServer(TestBackupServer& server) {
    server.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }
  std::function<Value(Value answer)> bend_meta = [](Value a) { return a; };
  std::function<Value(std::size_t members)> mfull_answer = [](std::size_t members) {
    return Value::array({Value(std::vector<std::string>(members, "ok")), "ok"});
  };
  // Called with the records of each "/meta" request before it is answered.
  std::function<void(const Value& records)> on_meta = [](const Value&) {};
  bool segments_forever = false;

  // The members of an archive upload (".vfiles_meta" left out).
  static std::vector<std::string> member_paths(const std::string& body) {
    MultiFilesArchive archive(std::make_shared<MemoryStream>(body), "r:gz");
    const auto meta = archive.extractfile(".vfiles_meta");
    const Value records = Value::parse(meta->read(meta->len()));
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["path"]);
    return out;
  }

 private:
  std::optional<Reply> answer(const RecordedRequest& r) {
    const std::string path = r.path();
    if (path == "/start") return Reply::json(R"(["ok", "", {"bid": "b1"}])");
    if (path == "/meta") {
      Value entries = Value::array();
      const Value records = Value::parse(r.body);
      on_meta(records);
      // Each entry names its record by position, so a folder followed by a file gives [[0, "ok"],
      // [1, "full"]].
      for (std::size_t i = 0; i < records.size(); ++i)
        entries.push_back(Value::array({int(i), records[i]["type"] == "File" ? "full" : "ok"}));
      return Reply::json(json_dumps(bend_meta(entries)));
    }
    if (path == "/mfull") return Reply::json(json_dumps(mfull_answer(member_paths(r.body).size())));
    if (path == "/full") return Reply::json(R"(["ok", "", ""])");
    if (path == "/bigfull") return Reply::json(json_dumps(segments(Value::parse(r.body)["shas"])));
    if (path == "/bigfull/segment") {
      std::lock_guard lock(mutex_);
      received_.push_back(*r.header("vserver-seg-sha"));
    }
    return Reply::json(R"(["ok"])");
  }
  // Echoes the client's segment list with a verdict on each: "send" until its digest has arrived,
  // then "ok". Two new digests get "send" twice, and "ok" twice once both were uploaded. It takes
  // mutex_ itself, which is not recursive, so the caller must not hold it.
  Value segments(const Value& shas) {
    std::lock_guard lock(mutex_);
    Value out = Value::array();
    for (Value seg : shas) {
      const bool held = std::find(received_.begin(), received_.end(), seg["sha"]) != received_.end();
      seg["res"] = segments_forever || !held ? "send" : "ok";
      out.push_back(seg);
    }
    return Value{{"fid", 7}, {"segments", out}};
  }

  std::mutex mutex_;
  std::vector<std::string> received_;
};

class WorkersTest : public BackupFixture {
 protected:
  WorkersTest() {
    use_server(server_.host_port());
    config_->set("params.clientid", "1");
    config_->set("params.clientkey", "key");
    context_.set_config(*config_);
    context_.set_bid("b1");
    context_.set_stat_collector(stats_);
  }

  // A file item of `size` bytes of text, its metadata taken.
  std::unique_ptr<VelmFileInfo> file(const std::string& name, std::size_t size, char fill = 'x') {
    const fs::path path = tree_.write(name, std::string(size, fill));
    auto item = std::make_unique<VelmFileInfo>("File", path.string());
    (void)item->get_meta();
    return item;
  }

  // Runs `body` on a worker thread until every item of `q` is acknowledged, then closes
  // `q` and joins. Fails the test when the body threw.
  void drain(ItemQueue& q, const std::function<void()>& body) {
    std::exception_ptr error;
    std::thread worker([&] {
      try {
        body();
      } catch (...) {
        error = std::current_exception();
        // Without this close the join below would wait for ever for items the failed body will no
        // longer acknowledge.
        q.close();
      }
    });
    q.join();
    q.close();
    worker.join();
    if (error) ADD_FAILURE() << logging::describe_exception(error);
  }

  // The metadata worker on a thread of its own; what it throws is kept in `error`.
  std::thread start_meta_worker(ItemQueue& q, ItemQueue& full, ItemQueue& mfull, ItemQueue& seg,
                                std::exception_ptr& error) {
    // The queues and error are captured by reference, so they must outlive the thread, and error
    // may be read only after joining it.
    return std::thread([&, this] {
      try {
        meta_worker(env_, q, full, mfull, seg);
      } catch (...) {
        error = std::current_exception();
      }
    });
  }

  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  // Declaration order matters from here on: script_ registers itself with server_ while it is
  // built, and env_ is built from context_.
  TestBackupServer server_{ca_};
  ScriptedServer script_{server_};
  TempDir tree_;
  StatCollector stats_;
  RunContext context_;
  WorkerEnv env_{context_, quick_connection};
};

// The sizes sit on both sides of the two limits: 1048576 is 1 MiB and already goes out as a whole
// file, while 10485760 is 10 MiB and still does; one byte more switches to segments.
TEST_F(WorkersTest, FilesGoToTheArchiveWholeOrBySegmentsByTheirSize) {
  tree_.write("below-1m", std::string(1048575, 'a'));
  tree_.write("exactly-1m", std::string(1048576, 'b'));
  tree_.write("exactly-10m", std::string(10485760, 'c'));
  tree_.write("above-10m", std::string(10485761, 'd'));
  ASSERT_EQ(backup({tree_.str()}).status, 0);

  std::map<std::string, std::string> endpoint;
  for (const auto& r : server_.requests()) {
    if (r.path() == "/mfull")
      for (const auto& p : ScriptedServer::member_paths(r.body)) endpoint[fs::path(p).filename()] = "/mfull";
    if (r.path() == "/full" || r.path() == "/bigfull")
      endpoint[fs::path(bos().b64decode(*r.header("vserver-path"))).filename()] = r.path();
  }
  EXPECT_EQ(endpoint, (std::map<std::string, std::string>{{"below-1m", "/mfull"},
                                                          {"exactly-1m", "/full"},
                                                          {"exactly-10m", "/full"},
                                                          {"above-10m", "/bigfull"}}));
}

// Ten items of 1048575 bytes come to 10485750, ten bytes short of 10 MiB; the eleventh takes the
// sum to 11534325 and ends the batch, which leaves the twelfth for a second upload.
TEST_F(WorkersTest, ElevenItemsJustBelowOneMebibyteCloseAnArchiveBatch) {
  ItemQueue q(5000);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(q.put(file("f" + std::to_string(i), 1048575)));
  drain(q, [&] { putmfull_worker(env_, q); });
  const auto uploads = requests_to("/mfull");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(ScriptedServer::member_paths(uploads[0].body).size(), 11u);
  EXPECT_EQ(ScriptedServer::member_paths(uploads[1].body).size(), 1u);
}

// Counts the archives a worker starts ("Making archive of ..." records) and lets another
// thread wait for a count.
class ArchiveStarts : public logging::Handler {
 public:
  // Whether `n` archives were started; gives up after a minute (a worker that never starts
  // them would otherwise hold the test for ever).
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return started_changed_.wait_for(lock, std::chrono::minutes(1), [&] { return started_ >= n; });
  }

 protected:
  void emit(const logging::LogRecord& record) override {
    if (record.message.rfind("Making archive of", 0) != 0) return;
    std::lock_guard lock(mutex_);
    ++started_;
    started_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_changed_;
  std::size_t started_ = 0;  // guarded by mutex_
};

// The server holds back its first answer until the log shows a second archive being started. A
// worker that waited for the answer before building the next archive would leave wait_for to time
// out, and the flag would stay false.
TEST_F(WorkersTest, NextArchiveIsBuiltWhileAnAnswerIsAwaitedAndEachMemberAcknowledgedOnce) {
  const LogCapture capture;  // INFO records reach the handlers
  const auto starts = std::make_shared<ArchiveStarts>();
  logging::root().addHandler(starts);
  std::atomic<int> answers{0};
  std::atomic<bool> second_started_before_first_answer{false};
  script_.mfull_answer = [&](std::size_t members) {
    if (answers++ == 0) second_started_before_first_answer = starts->wait_for(2);
    return Value::array({Value(std::vector<std::string>(members, "ok")), "ok"});
  };
  ItemQueue q(5000);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(q.put(file("f" + std::to_string(i), 1048575)));
  drain(q, [&] { putmfull_worker(env_, q); });  // returns once each item is acknowledged
  // The root logger is shared by the whole process, so the handler would otherwise stay attached
  // during later tests.
  logging::root().removeHandler(starts);
  EXPECT_TRUE(second_started_before_first_answer);
  const auto uploads = requests_to("/mfull");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(ScriptedServer::member_paths(uploads[0].body).size(), 11u);
  EXPECT_EQ(ScriptedServer::member_paths(uploads[1].body).size(), 1u);
}

struct AnswerLength {
  const char* name;
  int delta;  // entries (or statuses) more than the items sent; negative: fewer
};

class AnswerLengthTest : public WorkersTest, public ::testing::WithParamInterface<AnswerLength> {};

// The server returns one entry too few, the exact number, or three too many with the index 99,
// which no item has. Whatever the length, join must return, which it does only when the unanswered
// items are acknowledged as well.
TEST_P(AnswerLengthTest, MetadataAnswerOfAnyLengthAcknowledgesEachItemOnce) {
  const int delta = GetParam().delta;
  script_.bend_meta = [delta](Value a) {
    if (delta < 0) a.erase(a.size() - 1);
    for (int i = 0; i < delta; ++i) a.push_back(Value::array({99, "full"}));
    return a;
  };
  ItemQueue q(500), full(500), mfull(5000), seg(500);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.put(file("m" + std::to_string(i), 10)));
  std::exception_ptr error;
  std::thread worker = start_meta_worker(q, full, mfull, seg, error);
  ASSERT_TRUE(q.join());
  const std::size_t routed_first = mfull.size();
  ASSERT_TRUE(q.put(file("later", 10)));  // a later batch still needs its own answer
  ASSERT_TRUE(q.join());
  // The later batch holds one item, so the shorter answer is empty and routes nothing; the surplus
  // entries of the first answer must not be applied to it.
  EXPECT_EQ(mfull.size(), routed_first + (delta < 0 ? 0u : 1u));
  q.close();
  worker.join();
  EXPECT_FALSE(error);
  EXPECT_EQ(routed_first, delta < 0 ? 2u : 3u);
}

// Three members get two, three or six statuses, and the single member of the second run gets none,
// one or four. Each drain waits for its items to be acknowledged, so a missing status must not
// leave a member pending.
TEST_P(AnswerLengthTest, ArchiveStatusListOfAnyLengthAcknowledgesEachMemberOnce) {
  const int delta = GetParam().delta;
  script_.mfull_answer = [delta](std::size_t members) {
    const auto n = static_cast<std::size_t>(std::max<int>(0, int(members) + delta));
    return Value::array({Value(std::vector<std::string>(n, "ok")), "ok"});
  };
  ItemQueue q(5000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.put(file("a" + std::to_string(i), 10)));
  drain(q, [&] { putmfull_worker(env_, q); });
  ItemQueue again(5000);
  ASSERT_TRUE(again.put(file("b", 10)));
  drain(again, [&] { putmfull_worker(env_, again); });
  EXPECT_EQ(requests_to("/mfull").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AnswerLengthTest,
                         ::testing::Values(AnswerLength{"Shorter", -1}, AnswerLength{"Equal", 0},
                                           AnswerLength{"Longer", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkersTest, MetadataBatchesReadAheadKeepTheQueueOrderAndAcknowledgeEachItemAfterItsRoute) {
  constexpr int kItems = 1500;
  constexpr int kUnreadable = 1100;  // beyond the first batch: taken while a request waits
  std::vector<std::unique_ptr<VelmFileInfo>> items;
  std::vector<std::string> expected;
  for (int i = 0; i < kItems; ++i) {
    items.push_back(file("q" + std::to_string(i), 10 + i % 7));
    if (i != kUnreadable) expected.push_back(items.back()->get_path());
  }
  const std::string unreadable = items[kUnreadable]->get_path();
  // The metadata was already taken by file(), so the item enters the queue like the others and
  // turns out unreadable only when the worker handles it.
  fs::remove(unreadable);
  LogCapture logs;
  // Nothing takes items from mfull while the worker runs, so its capacity of 5000 must hold all
  // 1499 routed items or the worker would block. The input queue holds only 500, so the puts below
  // may have to wait for the worker.
  ItemQueue q(500), full(500), mfull(5000), seg(500);
  std::exception_ptr error;
  std::thread worker = start_meta_worker(q, full, mfull, seg, error);
  for (auto& item : items) ASSERT_TRUE(q.put(std::move(item)));
  ASSERT_TRUE(q.join());
  EXPECT_EQ(mfull.size(), expected.size());  // every item routed before its acknowledgement
  q.close();
  worker.join();
  EXPECT_FALSE(error);

  std::vector<std::string> sent;
  for (const auto& r : requests_to("/meta"))
    for (const auto& record : Value::parse(r.body)) sent.push_back(record["path"]);
  EXPECT_EQ(sent, expected);
  std::vector<std::string> routed;
  while (auto item = mfull.try_get()) routed.push_back((*item)->get_path());
  EXPECT_EQ(routed, expected);

  // The unreadable item's line comes once, within the lines of the batch that held it.
  const std::string line = "ERROR vserverapi: " + unreadable + " unreadable";
  std::size_t taken = 0;
  bool logged_in_its_batch = false;
  std::size_t lines = 0;
  for (const auto& l : logs.lines()) {
    const std::string checking = "INFO vclient.backup_runner: checking  ";
    if (l.starts_with(checking)) {
      const std::size_t size = std::stoul(l.substr(checking.size()));
      // True while the batch announced last contains position 1100: with 1000 items taken, a batch
      // of 500 covers 1000 to 1499 and qualifies.
      logged_in_its_batch = taken <= kUnreadable && kUnreadable < taken + size;
      taken += size;
    }
    if (l == line) {
      ++lines;
      EXPECT_TRUE(logged_in_its_batch);
    }
  }
  // The announced sizes still count the unreadable item, so they add up to 1500 and not 1499.
  EXPECT_EQ(taken, static_cast<std::size_t>(kItems));
  EXPECT_EQ(lines, 1u);
}

// Holds the first "/meta" request until released; `arrived` once it came.
struct HeldMetaAnswer {
  void hold(ScriptedServer& script) {
    script.on_meta = [this](const Value&) {
      std::unique_lock lock(mutex);
      if (held++ > 0) return;
      changed.notify_all();
      // Waiting gives up the mutex, which lets wait_arrived and release take it. One condition
      // variable serves both directions, so each side checks its own predicate.
      changed.wait(lock, [this] { return released; });
    };
  }
  void wait_arrived() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return held > 0; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
};

// The first item's request is held while five more items are taken from the queue, so they belong
// to a batch that cannot be sent yet. Closing the queue before the release must discard that
// batch: one request goes out and one item is routed.
TEST_F(WorkersTest, MetadataItemsTakenWhileARequestWaitsAreDroppedWhenTheQueueCloses) {
  HeldMetaAnswer answer;
  answer.hold(script_);
  ItemQueue q(500), full(500), mfull(5000), seg(500);
  ASSERT_TRUE(q.put(file("first", 10)));
  std::exception_ptr error;
  std::thread worker = start_meta_worker(q, full, mfull, seg, error);
  answer.wait_arrived();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.put(file("later" + std::to_string(i), 10)));
  while (q.size() > 0) std::this_thread::yield();  // taken for the next batch
  // Has to come before release, or the worker could send the second batch before it sees the queue
  // closed.
  q.close();
  answer.release();
  worker.join();
  EXPECT_FALSE(error);
  EXPECT_EQ(requests_to("/meta").size(), 1u);
  EXPECT_EQ(mfull.size(), 1u);
}

TEST_F(WorkersTest, SegmentServerAskingForEverStopsAfterSixChecks) {
  script_.segments_forever = true;
  LogCapture logs;
  ItemQueue q(500);
  auto item = file("big", 10485761);
  // Kept now because item is moved into the queue on the next line.
  const std::string path = item->get_path();
  ASSERT_TRUE(q.put(std::move(item)));
  drain(q, [&] { putfullseg_worker(env_, q); });
  EXPECT_EQ(requests_to("/bigfull").size(), 6u);
  // Six checks leave five rounds of uploads, and each round sends the same segments, so the total
  // is a multiple of five.
  EXPECT_EQ(requests_to("/bigfull/segment").size() % 5, 0u);
  EXPECT_FALSE(requests_to("/bigfull/segment").empty());
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "CRITICAL vclient.backup_runner: Can not send big file " + path +
                          " (file is probably moving too much)"),
            lines.end());
}

TEST_F(WorkersTest, WholeFileChangedWhileReadIsNotSentWithAWrongDigest) {
  // 2 << 20 is 2097152 bytes, between 1 MiB and 10 MiB, so the file would be sent whole to
  // "/full".
  const fs::path changing = tree_.write("changing.bin", std::string(2 << 20, 'o'));
  script_.on_meta = [&](const Value& records) {
    // Once its digest went out (whatever batch carried it): same size and modification
    // time, other bytes, so only the digest can tell.
    const bool carries = std::any_of(records.begin(), records.end(), [&](const Value& r) {
      return r["path"] == changing.string();
    });
    if (!carries) return;
    struct stat before {};
    ASSERT_EQ(::stat(changing.c_str(), &before), 0);
    tree_.write("changing.bin", std::string(2 << 20, 'n'));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, changing.c_str(), times, 0), 0);
  };
  LogCapture logs;
  ASSERT_EQ(backup({tree_.str()}).status, 0);
  EXPECT_TRUE(requests_to("/full").empty());
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING vclient.backup_runner: file changed while reading: " + changing.string()),
            lines.end());
}

// The percentage is cut, not rounded: 6200 of 15000 is 41.33 and gives 41. 29 of 100 gives 28
// because 29 / 100 * 100 in double arithmetic is just below 29. A total beyond the maximum is
// capped at 100, and a maximum of 0 gives 0.
TEST(ProgressRecord, PercentageIsTruncatedAndCappedAndMembersTravelInTheirOrder) {
  struct Row {
    const char* name;
    std::int64_t total, max, percentage;
  };
  for (const Row& row : {Row{"6200 of 15000", 6200, 15000, 41}, Row{"29 of 100", 29, 100, 28},
                         Row{"past the expected count", 250, 100, 100}, Row{"no expected count", 7, 0, 0}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(progress_record(row.total, row.max, 0, 0, 0, 0)["percentage"], row.percentage);
  }
  // Four different queue sizes show which argument lands in which member, and the text comparison
  // also fixes the member order, which is not alphabetical.
  EXPECT_EQ(json_dumps(progress_record(6200, 15000, 1, 2, 3, 4)),
            R"({"putfull_queue": 2, "max": 15000, "putmfull_queue": 4, "meta_queue": 1, )"
            R"("percentage": 41, "total": 6200, "putfullseg_queue": 3})");
}

}  // namespace
}  // namespace vclient::testing
