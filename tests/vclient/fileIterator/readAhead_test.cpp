#include "vclient/fileIterator/readAhead.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/fileIterator/fakeWalkFileSystem.hpp"
#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/iterator.hpp"
#include "vclient/fileIterator/walkFileSystem.hpp"
#include "vclient/logger/logging.hpp"

namespace vclient {
namespace {

using testing::FakeWalkFileSystem;

// What a reader of a walk sees, in order: each record logged ("LEVEL name module: message"),
// each item with the unlisted roots and folders as they stood when it was given, and the
// failure that ended the walk, if any.
struct Seen {
  std::vector<std::string> events;
  std::vector<std::string> unlisted;
};

std::string record_line(const logging::LogRecord& r) {
  return r.levelname + " " + r.name + " " + r.module + ": " + r.message;
}

// Reads every item of `next`, logging a line per item on "test" so that the walk's own
// records show where they fall between the items.
template <typename Next, typename Unlisted>
Seen read_all(Next next, Unlisted unlisted) {
  testing::LogCapture logs;
  Seen seen;
  try {
    while (auto item = next()) {
      std::string line = "item " + item->get_type() + " " + item->get_path() + " unlisted:";
      for (const auto& path : unlisted()) line += " " + path;
      logging::getLogger("test").warning(line);
    }
  } catch (const std::exception& e) {
    logging::getLogger("test").warning(std::string("failed: ") + e.what());
  }
  for (const auto& record : logs.records()) seen.events.push_back(record_line(record));
  seen.unlisted = unlisted();
  return seen;
}

class ReadAheadTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  IterConfig& selection(const std::vector<std::string>& include, const std::vector<std::string>& patterns = {}) {
    config_ = std::make_unique<ConfigManager>("job1", (dir_ / "velm.conf").string(), dir_.str());
    config_->set("files.include", Value(include));
    config_->set("files.exclude", Value::array());
    config_->set("files.excludepattern", Value(patterns));
    selection_ = std::make_unique<IterConfig>(*config_);
    return *selection_;
  }

  // What the walk gives read directly, and read ahead with the test's capacity.
  std::pair<Seen, Seen> both(const FileIterator& walker) {
    auto items = walker.iter();
    Seen direct = read_all([&] { return items.next(); }, [&] { return items.unlisted(); });
    ReadAheadItems ahead(walker.iter(), GetParam());
    Seen read_ahead = read_all([&] { return ahead.next(); }, [&] { return ahead.unlisted(); });
    return {direct, read_ahead};
  }

  testing::TempDir dir_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<IterConfig> selection_;
};

TEST_P(ReadAheadTest, ReaderSeesTheWalksItemsRecordsAndUnlistedFoldersInTheSameOrder) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/data");
  fs->dir("/data/a");
  fs->dir("/data/private");
  fs->dir("/data/z");
  fs->file("/data/a/1.txt");
  fs->file("/data/private/secret.txt");
  fs->file("/data/z/2.txt");
  fs->raw_entry("/data/z", "bad-\xff-name", EntryKind::File);
  fs->file("/data/z/3.txt");
  fs->unlistable("/data/private", EIO);
  fs->unlistable("/data/z", EACCES);
  fs->file("/other/4.txt");
  fs->dir("/other");
  FileIterator walker(selection({"/data", "/missing", "/other"}), fs);

  const auto [direct, read_ahead] = both(walker);
  EXPECT_EQ(read_ahead.events, direct.events);
  EXPECT_EQ(read_ahead.unlisted, direct.unlisted);
  // The walk's records came from the walk's own source file, as they do when logged at once.
  EXPECT_NE(std::find(direct.events.begin(), direct.events.end(),
                      "WARNING vclient.FileIterator iterator: Error: /data/private : "
                      "IOError: [Errno 5] Input/output error"),
            direct.events.end());
  EXPECT_EQ(direct.unlisted, (std::vector<std::string>{"/data/private", "/data/z", "/missing"}));
}

TEST_P(ReadAheadTest, ReaderMeetsTheWalksFailureAfterTheItemsBeforeItAndThenTheEnd) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/a");
  fs->file("/a/x.txt");
  fs->dir("/b\xff");  // a root whose name is not text: building its item throws
  FileIterator walker(selection({"/a", "/b\xff"}), fs);

  const auto [direct, read_ahead] = both(walker);
  EXPECT_EQ(read_ahead.events, direct.events);
  ASSERT_FALSE(direct.events.empty());
  EXPECT_EQ(direct.events.back(), "WARNING test readAhead_test: failed: Velm File accept only unicode");

  ReadAheadItems ahead(walker.iter(), GetParam());
  while (true) {
    try {
      if (!ahead.next()) break;
    } catch (const TypeError&) {
      EXPECT_EQ(ahead.next(), nullptr);
      break;
    }
  }
}

TEST_P(ReadAheadTest, ItemsOfARealTreeComeWithTheMetadataRecordsTheWalkItselfMakes) {
  testing::TempDir tree;
  tree.write("a.txt", "alpha");
  tree.write("sub/b.txt", "beta");
  tree.write("sub/deeper/c.txt", "gamma");
  std::filesystem::create_symlink("a.txt", tree / "link");
  std::filesystem::create_symlink("gone", tree / "broken");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  FileIterator walker(selection({tree.str()}));

  std::vector<std::string> direct;
  auto items = walker.iter();
  while (auto item = items.next()) direct.push_back(item->get_path() + " " + item->get_meta_str());
  std::vector<std::string> read_ahead;
  ReadAheadItems ahead(walker.iter(), GetParam());
  while (auto item = ahead.next()) {
    read_ahead.push_back(item->get_path() + " " + item->get_meta_str());
    ahead.give_back(std::move(item));
  }
  EXPECT_EQ(read_ahead, direct);
  // The root, sub, a.txt, link, broken, deeper, b.txt and c.txt: no FIFO.
  EXPECT_EQ(direct.size(), 8u);
}

TEST_P(ReadAheadTest, OnFoundSeesEachItemOnTheWalksThreadBeforeItsReaderGetsIt) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/data");
  fs->dir("/data/a");
  fs->file("/data/a/1.txt");
  fs->file("/data/b.txt");
  FileIterator walker(selection({"/data"}), fs);
  std::vector<std::string> direct;
  auto items = walker.iter();
  while (auto item = items.next()) direct.push_back(item->get_path());

  std::mutex mutex;
  std::vector<std::string> found;  // guarded by mutex
  bool on_reader_thread = false;   // guarded by mutex
  const auto reader = std::this_thread::get_id();
  ReadAheadItems ahead(walker.iter(), GetParam(), [&](const VelmFileInfo& item) {
    std::lock_guard lock(mutex);
    found.push_back(item.get_path());
    on_reader_thread = on_reader_thread || std::this_thread::get_id() == reader;
    if (item.get_path() == "/data/a") throw std::runtime_error("ignored");
  });
  std::vector<std::string> read;
  while (auto item = ahead.next()) {
    read.push_back(item->get_path());
    std::lock_guard lock(mutex);
    ASSERT_GE(found.size(), read.size());
    EXPECT_EQ(found[read.size() - 1], read.back());
  }
  EXPECT_EQ(read, direct);
  std::lock_guard lock(mutex);
  EXPECT_EQ(found, direct);
  EXPECT_FALSE(on_reader_thread);
}

TEST_P(ReadAheadTest, StoppingEarlyEndsTheWalkBeforeItListsEverything) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/data");
  for (int i = 0; i < 50; ++i) {
    const std::string folder = "/data/d" + std::to_string(i);
    fs->dir(folder);
    fs->file(folder + "/f.txt");
  }
  FileIterator walker(selection({"/data"}), fs);
  {
    ReadAheadItems ahead(walker.iter(), GetParam());
    ASSERT_NE(ahead.next(), nullptr);
  }  // joined here, wherever the walk was
  // A walk left alone would list all 51 folders; one stopped early lists fewer, unless the
  // read-ahead room holds the whole walk.
  if (GetParam() < 50) {
    EXPECT_LT(fs->listed.size(), 51u);
  }
}

// The machine's file system, except that the entry named `changed` is altered by `change`
// right after the walk's lstat of it: what a user does between the walk's look and the
// item's metadata record.
class ChangedAfterLstat final : public WalkFileSystem {
 public:
  ChangedAfterLstat(std::string changed, std::function<void(const std::string&)> change)
      : changed_(std::move(changed)), change_(std::move(change)) {}
  std::vector<ListedEntry> list(const std::string& path) override { return real_->list(path); }
  EntryKind lstat_kind(const std::string& path) override { return real_->lstat_kind(path); }
  EntryKind stat_kind(const std::string& path) override { return real_->stat_kind(path); }
  EntryKind lstat_entry(const std::string& path, std::optional<struct stat>& st) override {
    const EntryKind kind = real_->lstat_entry(path, st);
    if (std::filesystem::path(path).filename() == changed_) change_(path);
    return kind;
  }

 private:
  std::shared_ptr<WalkFileSystem> real_ = real_walk_file_system();
  std::string changed_;
  std::function<void(const std::string&)> change_;
};

// Each item's recorded type, or what its record failed with, as the backup loop meets it.
std::vector<std::string> records_of(const std::function<std::unique_ptr<VelmFileInfo>()>& next) {
  std::vector<std::string> seen;
  while (auto item = next()) {
    try {
      const Value& meta = item->get_meta();
      seen.push_back(item->get_type() + " " + item->get_path() + " recorded as " +
                     meta["typ"].get<std::string>());
    } catch (const std::exception& e) {
      seen.push_back(item->get_type() + " " + item->get_path() + " failed: " + e.what());
    }
  }
  return seen;
}

TEST_P(ReadAheadTest, ALinkChangedAfterTheWalksLstatFailsAsItDoesWhenReadDirectly) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } rows[] = {
      {"vanished", [](const std::string& path) { std::filesystem::remove(path); }},
      {"replaced by a file",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::ofstream(path) << "not a link";
       }},
      {"replaced by a folder",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> seen[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      testing::TempDir tree;
      tree.write("a.txt", "alpha");
      std::filesystem::create_symlink("a.txt", tree / "link");
      FileIterator walker(selection({tree.str()}), std::make_shared<ChangedAfterLstat>("link", row.change));
      if (ahead == 0) {
        auto items = walker.iter();
        seen[ahead] = records_of([&] { return items.next(); });
      } else {
        ReadAheadItems read_ahead(walker.iter(), GetParam());
        seen[ahead] = records_of([&] { return read_ahead.next(); });
      }
      for (auto& line : seen[ahead]) {
        for (auto at = line.find(tree.str()); at != std::string::npos; at = line.find(tree.str()))
          line.replace(at, tree.str().size(), "<tree>");
      }
    }
    EXPECT_EQ(seen[1], seen[0]);
    // The link's own record fails: its target cannot be read with the lstat that found it.
    EXPECT_NE(std::find_if(seen[0].begin(), seen[0].end(),
                           [](const std::string& line) { return line.starts_with("Link <tree>/link failed: "); }),
              seen[0].end());
  }
}

INSTANTIATE_TEST_SUITE_P(Capacity, ReadAheadTest, ::testing::Values(1, 2, 1024),
                         [](const auto& info) { return "Room" + std::to_string(info.param); });

TEST(ReadAheadItems, RefusesANoRoomQueue) {
  testing::TempDir dir;
  ConfigManager config("job1", (dir / "velm.conf").string(), dir.str());
  IterConfig selection(config);
  const FileIterator walker(selection, std::make_shared<FakeWalkFileSystem>());
  EXPECT_THROW(ReadAheadItems(walker.iter(), 0), std::invalid_argument);
}

}  // namespace
}  // namespace vclient
