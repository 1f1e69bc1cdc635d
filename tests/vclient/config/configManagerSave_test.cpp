// Saves of several stores, threads and processes on one configuration file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/config/yaml.hpp"

namespace vclient {
namespace {

using testing::read_file;
using testing::TempDir;

// The constructor opens a store once, so each test starts with a configuration file that already
// holds the backup1 section.
class ConfigSaveTest : public ::testing::Test {
 protected:
  ConfigSaveTest() {
    std::filesystem::create_directories(dir_ / "prog");
    (void)store();
  }
  // Each call loads the file into a tree of its own. Two results therefore behave like two
  // programs on one file, and a fresh one shows what is on disk.
  ConfigManager store(const std::string& jobid = "backup1") {
    return ConfigManager(jobid, (dir_ / "velm.conf").string(), (dir_ / "prog").string());
  }
  [[nodiscard]] std::string conf() const { return (dir_ / "velm.conf").string(); }

  TempDir dir_;
};

// Both stores load before either saves, so the second save has to merge with the file instead of
// writing its older tree over it. With a first, in round 1 the file has id1 while b still holds
// id0 from its last save; b never set that key, so id1 must stay.
TEST_F(ConfigSaveTest, StoresChangingDifferentKeysKeepBothChangesInEitherOrder) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a saves first" : "b saves first");
    auto a = store();
    auto b = store();
    for (int round = 0; round < 4; ++round) {
      a.set("params.clientid", "id" + std::to_string(round));
      b.set("scheduler.hour", round);
      (a_first ? a : b).save();
      (a_first ? b : a).save();
      const auto fresh = store();
      EXPECT_EQ(fresh.get("params.clientid"), "id" + std::to_string(round));
      EXPECT_EQ(fresh.get("scheduler.hour"), round);
    }
    // The last saver's tree is the merged tree too.
    EXPECT_EQ((a_first ? b : a).get("params.clientid"), "id3");
    EXPECT_EQ((a_first ? b : a).get("scheduler.hour"), 3);
  }
}

TEST_F(ConfigSaveTest, ATreeNestedDeeperThanTheFileReadsBackIsNotSaved) {
  auto a = store();
  a.set("label", "kept");
  a.save();
  const std::string before = vclient::testing::read_file(conf());
  Value deep = "x";
  // Each pass wraps the value in one more list, so the text ends up 1000 levels deep.
  for (int i = 0; i < 1000; ++i) deep = Value::array({std::move(deep)});
  a.set("label", deep);
  EXPECT_THROW(a.save(), YamlError);
  // The whole text is compared: the refused save must leave the earlier content as it was, not a
  // shortened form of the new tree.
  EXPECT_EQ(vclient::testing::read_file(conf()), before);
  EXPECT_EQ(store().get("label"), "kept");
}

// Merging keeps both sides only for different keys. Where both stores changed the same one, the
// later save replaces the earlier value.
TEST_F(ConfigSaveTest, ALaterChangeOfTheSameKeyWins) {
  auto a = store();
  auto b = store();
  a.set("label", "from a");
  b.set("label", "from b");
  a.save();
  b.save();
  EXPECT_EQ(store().get("label"), "from b");
}

// Each store changes a different list, and both come out exactly as they were set.
TEST_F(ConfigSaveTest, ListsAreMergedWhole) {
  auto a = store();
  auto b = store();
  a.set("files.include", Value::array({"/a"}));
  b.set("files.exclude", Value::array({"/b"}));
  a.save();
  b.save();
  const auto fresh = store();
  EXPECT_EQ(fresh.get("files.include"), Value::array({"/a"}));
  EXPECT_EQ(fresh.get("files.exclude"), Value::array({"/b"}));
}

// b loaded job2 while it still existed and has not heard of job3. Its save must neither bring the
// first back nor drop the second.
TEST_F(ConfigSaveTest, AnotherStoresDeletionAndNewSectionSurvive) {
  store().add_job("job2");
  auto a = store();
  auto b = store();
  // del_job and add_job write the file themselves, so a needs no save here.
  a.del_job("job2");
  a.add_job("job3");
  b.set("label", "changed");
  b.save();
  const auto fresh = store();
  EXPECT_FALSE(fresh.job_exists("job2"));
  EXPECT_TRUE(fresh.job_exists("job3"));
  EXPECT_EQ(fresh.get("label"), "changed");
  // The save also brings b's own tree up to date with what a did.
  EXPECT_EQ(b.get_job_list(), (std::vector<std::string>{"backup1", "job3"}));
}

// In a's tree clientid is still null, which is what a loaded, so an ordinary merge would see no
// change and keep "registered". add_job has to put the new section in place of the saved one.
TEST_F(ConfigSaveTest, AddJobResetsTheSectionWhateverOthersSaved) {
  auto a = store();
  auto b = store();
  b.set("params.clientid", "registered");
  b.save();
  a.add_job("backup1");
  EXPECT_TRUE(store().get("params.clientid").is_null());
}

// a holds a null clientkey from before b's save. Since a did not change it, its save must leave
// the file's key alone and take it over into memory.
TEST_F(ConfigSaveTest, AStoreThatChangedNothingKeepsOthersChanges) {
  auto a = store();
  auto b = store();
  b.set("params.clientkey", "secret");
  b.save();
  a.save();
  EXPECT_EQ(store().get("params.clientkey"), "secret");
  EXPECT_EQ(a.get("params.clientkey"), "secret");
}

// Runs `body` in a child process; its exit status is 0 when `body` returned true.
pid_t spawn(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = false;
    // An exception must not leave this block, or the child would go on running the parent's test
    // code. Leaving through _exit also skips the destructors of the objects copied by fork, whose
    // clean-up belongs to the parent.
    try {
      ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  return pid;
}

// Gives the child's exit status, or -1 when a signal ended it, so a crash is not mistaken for
// success.
int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfigSaveTest, TwoProcessesKeepBothChangesInEitherOrder) {
  for (bool parent_first : {true, false}) {
    SCOPED_TRACE(parent_first ? "parent saves first" : "child saves first");
    // Two pipes fix the order: a byte on loaded says that the child has read the file, a byte on
    // go lets it save.
    int loaded[2], go[2];
    ASSERT_EQ(::pipe(loaded), 0);
    ASSERT_EQ(::pipe(go), 0);
    // Differs between the two passes, so values left in the file by the first cannot satisfy the
    // checks of the second.
    const std::string value = parent_first ? "p1" : "p2";
    const pid_t child = spawn([&] {
      auto cm = store();
      cm.set("params.server", "server-" + value);
      char c = 'l';
      // The read blocks until the parent writes to go. A failed transfer returns false, which the
      // parent sees as exit status 1.
      if (::write(loaded[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return false;
      cm.save();
      return true;
    });
    ASSERT_GT(child, 0);
    auto mine = store();
    mine.set("params.clientid", "client-" + value);
    char c = 0;
    ASSERT_EQ(::read(loaded[0], &c, 1), 1);  // the child has loaded
    // The parent saves either before it releases the child or after the child has exited, so the
    // two saves never overlap.
    if (parent_first) mine.save();
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(wait_status(child), 0);
    if (!parent_first) mine.save();
    for (int fd : {loaded[0], loaded[1], go[0], go[1]}) ::close(fd);
    const auto fresh = store();
    EXPECT_EQ(fresh.get("params.server"), "server-" + value);
    EXPECT_EQ(fresh.get("params.clientid"), "client-" + value);
  }
}

// ---- Files that this program did not write last -------------------------------------------

// `v` with its maps' order dropped, for comparisons.
nlohmann::json unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }

// The keys after the cut are gone from the file but still in a's tree. The save must not take
// their absence for deletions.
TEST_F(ConfigSaveTest, AFileCutShortLosesNoKeyAtTheNextSave) {
  auto a = store();
  a.set("params.clientid", "id");
  a.save();
  const std::string full = read_file(conf());
  std::size_t cut = 0;
  // Each pass steps over one more newline, so cut ends at the start of the sixth line and the
  // first five are kept.
  for (int line = 0; line < 5; ++line) cut = full.find('\n', cut) + 1;
  dir_.write("velm.conf", full.substr(0, cut));
  a.set("label", "after the cut");
  a.save();
  EXPECT_EQ(unordered(yaml_load(read_file(conf()))), unordered(a.get_root_section()));
  EXPECT_EQ(store().get("params.clientid"), "id");
  EXPECT_TRUE(store().get("params").contains("server"));
}

// A cut just after the line of a map's or a list's key leaves that key with an empty (null)
// value: the entries below it are missing, not deleted.
TEST_F(ConfigSaveTest, AFileCutAfterAKeyLineLosesNothingBelowIt) {
  // The three cuts leave a whole section, a map and a list without their content.
  for (const char* line : {"backup1:\n", "  params:\n", "    include:\n"}) {
    SCOPED_TRACE(line);
    auto a = store();
    a.set("params.clientid", "id");
    a.set("files.include", Value::array({"/a", "/b"}));
    a.save();
    const std::string full = read_file(conf());
    const std::size_t at = full.find(line);
    ASSERT_NE(at, std::string::npos) << full;
    // Keeps the text up to and including the key's own line.
    dir_.write("velm.conf", full.substr(0, at + std::string(line).size()));
    // Gives the save a change of its own. It goes through the tree because set addresses keys in
    // the selected job's section, not in the global one.
    a.get_root_section()[kGlobalSection]["custom_url"] = "after the cut";
    a.save();
    const auto fresh = store();
    EXPECT_EQ(fresh.get("params.clientid"), "id");
    EXPECT_EQ(fresh.get("label"), "backup1");
    EXPECT_TRUE(fresh.get("params").contains("server"));
    EXPECT_EQ(fresh.get("files.include"), Value::array({"/a", "/b"}));
    EXPECT_EQ(fresh.get_root_section()[kGlobalSection]["custom_url"], "after the cut");
  }
}

// The edit happens while a is open: one key changed, one removed, one section added. The first and
// the last are taken over, but the removed server key comes back from a's tree.
TEST_F(ConfigSaveTest, AHandEditAddsAndChangesKeysButDeletesNone) {
  auto a = store();
  Value edited = yaml_load(read_file(conf()));
  edited["backup1"]["label"] = "by hand";
  edited["backup1"]["params"].erase("server");
  edited["job9"] = Value{{"label", "added by hand"}};
  dir_.write("velm.conf", yaml_dump(edited));
  a.set("scheduler.hour", 5);
  a.save();
  const auto fresh = store();
  EXPECT_EQ(fresh.get("label"), "by hand");
  EXPECT_EQ(fresh.get("scheduler.hour"), 5);
  EXPECT_TRUE(fresh.get("params").contains("server"));
  EXPECT_TRUE(fresh.job_exists("job9"));
}

// Unlike the hand edit above, the removals here are saved by a store, so they count as deletions
// although mine still holds both entries in memory.
TEST_F(ConfigSaveTest, DeletionsSavedByAnotherProcessStillTakeEffect) {
  store().add_job("job2");
  auto mine = store();
  const pid_t child = spawn([&] {
    auto other = store();
    // Erasing in the tree changes memory only and needs the save below, whereas del_job saves by
    // itself.
    other.get_root_section()["backup1"]["params"].erase("clientkey");
    other.save();
    other.del_job("job2");
    return true;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(wait_status(child), 0);
  mine.set("label", "mine");
  mine.save();
  const auto fresh = store();
  EXPECT_FALSE(fresh.job_exists("job2"));
  EXPECT_FALSE(fresh.get("params").contains("clientkey"));
  EXPECT_EQ(fresh.get("label"), "mine");
}

TEST_F(ConfigSaveTest, AFileThatNoLongerReadsIsKeptAsideAndReplacedByTheTree) {
  const struct {
    const char* name;
    const char* content;
  } rows[] = {{"invalid yaml", "backup1: [1\n"}, {"a list at the top", "- a\n- b\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder for each row, so the search below finds only what this row's save left.
    TempDir dir;
    const std::string path = (dir / "velm.conf").string();
    ConfigManager cm("backup1", path, (dir_ / "prog").string());
    // Written after the store has loaded, since the constructor would refuse such content.
    dir.write("velm.conf", row.content);
    cm.set("label", "kept");
    // Capturing starts after construction, so the single record expected below comes from the
    // save.
    testing::LogCapture log;
    ASSERT_NO_THROW(cm.save());
    EXPECT_EQ(unordered(yaml_load(read_file(path))), unordered(cm.get_root_section()));
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      // The backup and the lock file belong to ordinary saves; what else begins with this prefix
      // is the copy set aside.
      if (name.starts_with("velm.conf.") && name != "velm.conf.bak" && name != "velm.conf.lock")
        aside.push_back(e.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), row.content);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].levelname, "ERROR");
    EXPECT_NE(records[0].message.find(path + ":"), std::string::npos) << records[0].message;
    // The message has to name both the configuration file and the copy, so that a user can find
    // the old content.
    EXPECT_NE(records[0].message.find(aside[0]), std::string::npos) << records[0].message;
  }
}

// The file holds the client key: the reason given for keeping it aside names where the
// reader stopped, never the values it met there.
TEST_F(ConfigSaveTest, TheLineOnAFileKeptAsideCarriesNoValueOfTheFile) {
  const char* const kSecret = "c0ffee5ecret";
  // The text fits none of these types, so reading fails on the key's value itself, where an error
  // message could most easily quote it.
  for (const char* tag : {"!!int", "!!bool", "!!null", "!!float"}) {
    SCOPED_TRACE(tag);
    // Loads on every pass because the save of the pass before has put a readable file back.
    auto a = store();
    dir_.write("velm.conf", std::string("backup1:\n  params:\n    clientkey: ") + tag + " " +
                                kSecret + "\n");
    testing::LogCapture log;
    ASSERT_NO_THROW(a.save());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(kSecret), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("line 3"), std::string::npos) << lines[0];
  }
}

// The save must follow the link: renaming a new file onto the link's own path would turn it into a
// regular file and leave the target old.
TEST_F(ConfigSaveTest, ASymbolicLinkStaysAndItsTargetIsReplacedInItsOwnFolder) {
  std::filesystem::create_directories(dir_ / "real");
  const auto real = dir_ / "real" / "velm.conf";
  const auto link = dir_ / "link.conf";
  std::filesystem::create_symlink(real, link);
  dir_.write("real/velm.conf", "");
  ConfigManager cm("backup1", link.string(), (dir_ / "prog").string());
  cm.set("label", "through the link");
  cm.save();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(yaml_load(read_file(real))["backup1"]["label"], "through the link");
  // Nothing but the target in its folder: the temporary file was renamed onto it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"),
                          std::filesystem::directory_iterator()),
            1);
}

// After the new name is set, the save meets a file that this store did not load. It replaces the
// content instead of merging, so the foreign section reaches neither the file nor the tree.
TEST_F(ConfigSaveTest, AStoreGivenAnotherFileNameWritesItsWholeTreeThere) {
  auto a = store();
  const std::string other = dir_.write("other.conf", "foreign:\n  label: not ours\n").string();
  a.filename = other;
  a.set("label", "moved");
  a.save();
  EXPECT_EQ(unordered(yaml_load(read_file(other))), unordered(a.get_root_section()));
  EXPECT_FALSE(a.job_exists("foreign"));
}

// A fresh folder in memory (/dev/shm) where there is one, else in the temporary folder:
// a thousand saves with their fsync calls take seconds on a disk.
class MemoryDir {
 public:
  MemoryDir() {
    // With an error code, a missing folder answers false instead of throwing.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vclient-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~MemoryDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A second thread reads the file over and over while this one saves. Each text it gets must parse
// and hold both sections, which requires every save to replace the file in one step.
TEST(ConfigSaveStress, ReaderNeverSeesAnEmptyOrPartialFileDuring1000Saves) {
  MemoryDir dir;
  const std::string conf = (dir.path() / "velm.conf").string();
  const auto store = [&] { return ConfigManager("backup1", conf, dir.path().string()); };
  (void)store();
  std::mutex mu;
  std::condition_variable cv;
  int reads = 0;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = read_file(conf);
      bool ok = false;
      try {
        const Value v = yaml_load(text);
        // shutdown_after_backup is written as the last key of the section, so a text cut anywhere
        // before it fails this test even if it still parses.
        ok = v.is_object() && v.contains("___") && v.contains("backup1") &&
             v["backup1"].contains("shutdown_after_backup");
      } catch (...) {
      }
      // Counted here and checked once after the join, so the loop goes on after a bad read.
      if (!ok) bad.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu);
      ++reads;
      cv.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return reads > 0; });  // the reader runs before the first save
  }
  auto cm = store();
  for (int i = 0; i < 1000; ++i) {
    cm.set("label", "round " + std::to_string(i));
    cm.save();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads << " reads";
  // The rounds run from 0 to 999, so the last label must be the one on disk.
  EXPECT_EQ(store().get("label"), "round 999");
}

}  // namespace
}  // namespace vclient
