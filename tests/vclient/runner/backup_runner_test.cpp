#include "vclient/runner/backup_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testsupport/randomBytes.hpp"
#include "vclient/clock.hpp"
#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/logger/rotatingFileHandler.hpp"
#include "vclient/runner/backupTestSupport.hpp"

namespace vclient::testing {
namespace {

namespace fs = std::filesystem;

// Compares whole paths, so "/full" counts neither "/mfull" nor "/bigfull/segment". The cast turns
// the signed result into the unsigned type the callers compare with.
std::size_t count_of(const std::vector<std::string>& paths, const std::string& path) {
  return static_cast<std::size_t>(std::count(paths.begin(), paths.end(), path));
}

// False means that none of these four paths was requested; a run may still have sent metadata or
// statistics.
bool sends_content(const std::vector<std::string>& paths) {
  for (const char* p : {"/full", "/mfull", "/bigfull", "/bigfull/segment"})
    if (count_of(paths, p) > 0) return true;
  return false;
}

// A clock that never moves: no interval ever passes.
class FrozenClock : public Clock {
 public:
  // With both clocks constant, the elapsed time is 0, below the fixture's default progress
  // interval of 15.
  double now() const override { return 1700000000.0; }
  double monotonic_now() const override { return 1000.0; }
  void sleep_for(double) const override {}
};

class BackupRunnerTest : public StandinBackupFixture {
 protected:
  // The fixture tree: regular files name -> content, plus a link, an empty folder and a FIFO.
  std::map<std::string, std::string> make_tree() {
    // The sizes lie around two limits: 1048575 is one byte below 1 MiB and 10485761 one above 10
    // MiB, with a file of exactly each size beside them. The last name is given as UTF-8 bytes, so
    // it does not depend on the source encoding.
    std::map<std::string, std::string> files = {
        {"empty.txt", ""},
        {"hundred.txt", std::string(100, 't')},
        {"below-1m.bin", random_bytes(1048575, 1)},
        {"exactly-1m.txt", text_bytes(1048576)},
        {"exactly-10m.bin", random_bytes(10485760, 2)},
        {"above-10m.txt", text_bytes(10485761)},
        {"big/about-25m.bin", random_bytes(25 * 1048576 + 12345, 3)},
        {"n\xc3\xa9on/\xe6\x97\xa5\xe6\x9c\xac.txt", "non-ASCII names"},
    };
    for (const auto& [name, content] : files) tree_.write(name, content);
    fs::create_directories(tree_ / "empty-folder");
    fs::create_symlink("hundred.txt", tree_ / "link");
    // The FIFO is not in the returned map, so no content is expected for it. Opening it for
    // reading would block without a writer. EXPECT is needed here, since ASSERT does not compile
    // in a function that returns a value.
    EXPECT_EQ(mkfifo((tree_ / "fifo").c_str(), 0600), 0);
    return files;
  }
  // Numbered lines keep the text from being one repeated block, and the final resize cuts it to
  // the exact size. For 20 bytes, two lines of 15 make 30, which are then cut to 20.
  static std::string text_bytes(std::size_t size) {
    std::string out;
    for (int line = 0; out.size() < size; ++line) out += "line " + std::to_string(line) + " of text\n";
    out.resize(size);
    return out;
  }
  // Whether the stand-in holds `content` byte for byte.
  bool holds(const std::string& content) {
    // Finding the hash shows just that an entry exists, so the pieces are joined and compared with
    // the content too.
    const std::string sha = sha1_hex(content);
    if (!server_->store().has_content(sha)) return false;
    std::string kept;
    server_->store().read_content(sha, [&](std::string_view piece) { kept.append(piece); });
    return kept == content;
  }
  // The paths of the versions that backup `bid` recorded, by type.
  std::set<std::string> versions_of(const std::string& bid, const std::string& type_test) {
    // The file is removed first, so that each call reads a fresh catalogue; removing an absent
    // file is no error. `type_test` goes into the SQL as written and may refer to the aliases `v`
    // and `f`.
    const fs::path file = dir_ / "check.db";
    fs::remove(file);
    server_->store().write_catalogue(uid(), false, file);
    std::set<std::string> out;
    for (const auto& row : query(file, "SELECT f.path AS path FROM v JOIN f ON f.fid = v.fid WHERE v.bid = '" +
                                           bid + "' AND " + type_test))
      out.insert(row["path"].get<std::string>());
    return out;
  }
  // Needs at least one recorded backup, since `back()` on an empty list is undefined.
  std::string last_bid() { return server_->store().backups(uid()).back().first; }

  // Separate from `dir_`, which holds the catalogue copies and the plug-in folder, so the runs do
  // not back up their own working files.
  TempDir tree_;
};

TEST_F(BackupRunnerTest, BackupKeepsEveryContentThenSendsOnlyWhatChanged) {
  const auto files = make_tree();
  progress_interval = 0;  // reports as often as possible: none may follow "/stop"
  LogCapture logs;

  const auto first = backup({tree_.str()});
  EXPECT_EQ(first.status, 0);
  for (const auto& [name, content] : files) EXPECT_TRUE(holds(content)) << name;
  auto paths = new_requests();
  // Stops the test before `end() - 2` could point ahead of the first element.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 2, paths.end()),
            (std::vector<std::string>{"/stat", "/stop"}));
  EXPECT_GT(count_of(paths, "/update_backup"), 0u);
  EXPECT_EQ(server_->store().backups(uid()).back().second, "ok");

  // Nothing changed on disk, and this run gets a new catalogue copy that already includes the
  // first backup, so no content and no deletion may be sent.
  const auto second = backup({tree_.str()});
  EXPECT_EQ(second.status, 0);
  paths = new_requests();
  EXPECT_FALSE(sends_content(paths));
  EXPECT_EQ(count_of(paths, "/deleted"), 0u);

  // One edit, one removal and one addition. The edited file grows from 100 to 120 bytes, so the
  // change shows in its size even if the timestamps were equal.
  tree_.write("hundred.txt", std::string(120, 'u'));
  fs::remove(tree_ / "exactly-1m.txt");
  tree_.write("added.txt", "a new file");
  const auto third = backup({tree_.str()});
  EXPECT_EQ(third.status, 0);
  paths = new_requests();
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 3, paths.end()),
            (std::vector<std::string>{"/deleted", "/stat", "/stop"}));
  const std::string root = tree_.str();
  // The removed file is expected among the versions as well, because a deletion is recorded as
  // one. Folders are filtered out, since adding and removing entries also changes the times of the
  // folder itself.
  EXPECT_EQ(versions_of(last_bid(), "v.type <> 'Dir'"),
            (std::set<std::string>{root + "/hundred.txt", root + "/exactly-1m.txt", root + "/added.txt"}));
  // "/mfull" is left out of this sum: the two new contents, 120 and 10 bytes, still have to reach
  // the server, as the next checks show.
  EXPECT_EQ(count_of(paths, "/full") + count_of(paths, "/bigfull"), 0u);
  EXPECT_TRUE(holds(std::string(120, 'u')));
  EXPECT_TRUE(holds("a new file"));
}

TEST_F(BackupRunnerTest, PrivateCopyOfTheServersCatalogueMarksTheSameRowsAndSendsTheSameRequests) {
  make_tree();
  // Spreads 30 files over seven folders: f0, f7, f14, f21 and f28 go to d0, for example. This
  // gives the comparison several folders with several rows each.
  for (int i = 0; i < 30; ++i) tree_.write("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  ASSERT_EQ(backup({tree_.str()}).status, 0);
  (void)new_requests();
  make_catalogue = [this](const fs::path& copy) { server_->store().write_catalogue(uid(), false, copy); };
  // Reads the marks from the copy after the run, which works because a run that succeeds leaves
  // its copy in place. The order by `fid` lets the two lists be compared row by row.
  const auto checked = [](const fs::path& copy) {
    std::vector<std::string> out;
    for (const auto& row : query(copy, "SELECT fid, checked FROM f ORDER BY fid")) out.push_back(row.dump());
    return out;
  };
  std::vector<std::string> requests[2];
  std::vector<std::string> marks[2];
  // The flag is also the array index: 0 holds the shared file's results and 1 the private copy's.
  // The backup made before the loop means that both runs start from an unchanged tree.
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "private copy" : "shared file");
    private_copy = read_ahead;
    const auto run = backup({tree_.str()});
    EXPECT_EQ(run.status, 0);
    requests[read_ahead] = new_requests();
    marks[read_ahead] = checked(run.copy);
  }
  EXPECT_FALSE(sends_content(requests[1]));
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(marks[1], marks[0]);
  // Without this, two empty lists would also pass as equal.
  EXPECT_FALSE(marks[1].empty());
}

TEST_F(BackupRunnerTest, NoProgressReportWhileTheIntervalHasNotPassed) {
  tree_.write("a.txt", "alpha");
  // Declared before the ScopedClock that is given it, so it is destroyed after it.
  FrozenClock frozen;
  ScopedClock use(frozen);
  EXPECT_EQ(backup({tree_.str()}).status, 0);
  EXPECT_EQ(count_of(new_requests(), "/update_backup"), 0u);
}

TEST_F(BackupRunnerTest, ServerErrorOnMetadataEndsTheProcessWithStatusOneAndNoStop) {
  tree_.write("a.txt", "alpha");
  // The failures have to outlast the transfer retries, or the run would get past "/meta" and
  // finish normally.
  server_->fail_next("/meta", 1000, 500);
  LogCapture logs;
  const auto outcome = backup({tree_.str()});
  EXPECT_EQ(outcome.status, 1);
  // A failed run has to remove its catalogue copy, and without "/stop" the server is not told that
  // the backup finished.
  EXPECT_FALSE(fs::exists(outcome.copy));
  EXPECT_EQ(count_of(new_requests(), "/stop"), 0u);
  bool critical = false;
  // Level, logger name and exception text must all be found on the same record.
  for (const auto& r : logs.records())
    critical |= r.levelname == "CRITICAL" && r.name == "vclient.backup_runner" && !r.exc_text.empty();
  EXPECT_TRUE(critical);
}

// Writes one INFO line, as another worker would, right after the runner's CRITICAL record.
class WorkerLineOnCritical : public logging::Handler {
 public:
  // The level keeps the INFO line written in `emit()` from coming back to this handler.
  WorkerLineOnCritical() { setLevel(logging::CRITICAL); }

 protected:
  void emit(const logging::LogRecord& record) override {
    if (record.name == "vclient.backup_runner")
      logging::getLogger("another worker").info("still sending");
  }
};

TEST_F(BackupRunnerTest, LinesWrittenAfterTheFatalRecordAreInTheLogFileWhenTheProcessEnds) {
  tree_.write("a.txt", "alpha");
  server_->fail_next("/meta", 1000, 500);
  LogCapture logs;  // the root at DEBUG
  const std::string log_file = (dir_ / "run.log").string();
  const auto file = std::make_shared<logging::TimedRotatingFileHandler>(
      log_file, 7, [] { return 1700000000.0; });
  const auto worker_line = std::make_shared<WorkerLineOnCritical>();
  logging::root().addHandler(file);
  logging::root().addHandler(worker_line);
  std::string at_end;
  // Reads the file where the process would end. Reading it after `backup()` returns could hide a
  // line that was written too late.
  at_exit = [&] { at_end = read_file(log_file); };
  const auto outcome = backup({tree_.str()});
  // The root logger outlives the test, so handlers left on it would keep receiving the records of
  // later tests.
  logging::root().removeHandler(worker_line);
  logging::root().removeHandler(file);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(at_end.find("still sending"), std::string::npos);
}

TEST_F(BackupRunnerTest, ExitRequestInAWorkerEndsTheProcessWith255) {
  tree_.write("a.txt", "alpha");
  // Throws where a connection would be made, so the request to exit comes from the code that asks
  // for one. The status has to arrive as 255, not as the 1 of an ordinary failure.
  make_connection = [](const ConfigManager&) -> std::unique_ptr<ConnectionManager> {
    throw ExitRequest{255};
  };
  const auto outcome = backup({tree_.str()});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_FALSE(fs::exists(outcome.copy));
  EXPECT_EQ(count_of(new_requests(), "/stop"), 0u);
}

// The failure comes right after the run started, while the folder read-ahead may still be
// making its own copy of a large catalogue: no catalogue file of the run is left where the
// process ends.
TEST_F(BackupRunnerTest, FailureWhileTheReadAheadCopiesTheCatalogueLeavesNoCatalogueFile) {
  tree_.write("a.txt", "alpha");
  make_catalogue = [this](const fs::path& copy) {
    server_->store().write_catalogue(uid(), false, copy);
    // Adds a blob of 32 MiB (32 << 20 is 33554432 bytes), so that copying the catalogue takes
    // noticeable time.
    testing::run_sql(copy, "CREATE TABLE padding (b BLOB); INSERT INTO padding VALUES (zeroblob(32 << 20));");
  };
  private_copy = true;
  make_connection = [](const ConfigManager&) -> std::unique_ptr<ConnectionManager> { throw ExitRequest{255}; };
  std::vector<std::string> left;
  at_exit = [&] {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // `backup()` names its copies "vsync1.db" and so on. Testing the prefix also catches files
      // whose names extend that one.
      if (entry.path().filename().string().starts_with("vsync")) left.push_back(entry.path().string());
    }
  };
  const auto outcome = backup({tree_.str()});
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(BackupRunnerTest, EntriesBelowAnIncludeRootThatCannotBeListedAreNotReportedDeleted) {
  TempDir other;
  other.write("kept/inside.txt", "inside");
  tree_.write("a.txt", "alpha");
  ASSERT_EQ(backup({tree_.str(), other.str()}).status, 0);
  (void)new_requests();

  // The move makes the root unlistable while its files still exist. It is undone before the
  // checks, so the TempDir finds its folder again when it cleans up.
  const fs::path away = other.path().string() + "-away";
  fs::rename(other.path(), away);
  const auto outcome = backup({tree_.str(), other.str()});
  fs::rename(away, other.path());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(count_of(new_requests(), "/deleted"), 0u);
}

TEST_F(BackupRunnerTest, ItemThatVanishedBeforeItsLstatIsSkippedWithAWarning) {
  const fs::path kept = tree_.write("kept.txt", "kept");
  const std::string gone = (tree_ / "gone.txt").string();
  LogCapture logs;
  // Replaces the walk with a fixed sequence: a path that was never created, a real file, then null
  // for the end. The missing one comes first, so the content of "kept.txt" shows that the run went
  // on. The counter is shared because copies of the returned function must continue the same
  // sequence.
  const auto outcome = backup({tree_.str()}, [&](FileIterator&) -> ItemSource {
    auto next = std::make_shared<int>(0);
    return [=]() -> std::unique_ptr<VelmFileInfo> {
      switch ((*next)++) {
        case 0: return std::make_unique<VelmFileInfo>("File", gone);
        case 1: return std::make_unique<VelmFileInfo>("File", kept.string());
        default: return nullptr;
      }
    };
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(holds("kept"));
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.levelname == "WARNING" && r.message.find(gone) != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(BackupRunnerTest, LinkWhoseTargetIsNotUtf8IsSkippedWithAWarningAndTheRunGoesOn) {
  // Anyone who can write in a backed-up folder can plant such a link.
  tree_.write("a.txt", "alpha");
  const fs::path odd = tree_ / "odd-link";
  // The byte 0xff cannot occur in UTF-8, yet Linux accepts it in a link target. The target need
  // not exist.
  ASSERT_EQ(::symlink("bad-\xff-target", odd.c_str()), 0);
  LogCapture logs;
  const auto outcome = backup({tree_.str()});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(holds("alpha"));
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.levelname == "WARNING" && r.message.find(odd.string()) != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace vclient::testing
