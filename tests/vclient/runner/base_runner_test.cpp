/*
 * Checks the order in which the base runner calls plug-ins and steps, using steps that write down
 * what they see. The steps of a chain append to one shared list, so comparing the whole list
 * checks the order across steps as well as within one. Where a plug-in is installed, start and end
 * lines also carry its own call trace, which places its calls between those of the steps. A test
 * fills the run context, calls `run()` on a chain and compares; a plug-in has to be installed
 * before the run.
 */
#include "vclient/runner/base_runner.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "vclient/error.hpp"
#include "vclient/runner/runnerTestSupport.hpp"
#include "vclient/runner/step/snapvssStep.hpp"

namespace vclient {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// A step that writes what it sees into the test's event list. `probe` adds a text of the
// test's choice to the start and end events; items in `stop` get STOP, an item `fail`
// makes on_file throw.
class RecordingStep : public step::Step {
 public:
  // Keeps a reference to `events`, so the list must outlive the step.
  RecordingStep(std::string name, Events& events, std::function<std::string()> probe = {},
                std::set<std::string> stop = {}, std::string fail = {})
      : name_(std::move(name)),
        events_(events),
        probe_(std::move(probe)),
        stop_(std::move(stop)),
        fail_(std::move(fail)) {}

  [[nodiscard]] const char* name() const override { return name_.c_str(); }
  void on_start(RunContext&) override { events_.push_back(name_ + ".start " + probed()); }
  int on_file(VelmFileInfo& item, RunContext& context) override {
    // Throws before anything is recorded, so a refused item leaves no line from this step, though
    // the steps ahead of it have already written theirs.
    if (item.get_path() == fail_) throw ValueError("step: " + fail_ + ": refused");
    // The count is read from the run context at this moment. It shows as "null" when nothing has
    // set it, as in the tests without a plug-in.
    events_.push_back(name_ + ".file " + item.get_path() +
                      " seen=" + context.get_or_null("files_seen").dump());
    return stop_.count(item.get_path()) ? step::STOP : step::CONTINUE;
  }
  void on_end(RunContext&) override { events_.push_back(name_ + ".end " + probed()); }

 private:
  // Without a probe the text is empty, which leaves the trailing space seen in expected lines such
  // as "A.start ".
  std::string probed() const { return probe_ ? probe_() : ""; }
  std::string name_;
  Events& events_;
  std::function<std::string()> probe_;
  std::set<std::string> stop_;
  std::string fail_;
};

class BaseRunnerTest : public testing::RunnerFixture {
 protected:
  explicit BaseRunnerTest(const std::string& platform = "linux") : RunnerFixture(platform) {
    fs::create_directory(plugins_dir_);
    // Sets the mode explicitly, because the mode of a newly created folder depends on the umask.
    fs::permissions(plugins_dir_, fs::perms(0755));
  }

  // Installs the test plug-in `variant` (see testPlugin.c) as the only plug-in.
  void install(const std::string& variant) {
    const fs::path folder = plugins_dir_ / variant;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    library_ = folder / kPluginEntryModule;
    // `copy_file` throws if the target exists, so a variant can be installed once per test.
    fs::copy_file(fs::path(VCLIENT_TEST_PLUGIN_DIR) / ("libtestplugin_" + variant + ".so"),
                  library_);
    fs::permissions(library_, fs::perms(0755));
  }

  // The installed plug-in's own record of its calls.
  std::string plugin_trace() const {
    if (library_.empty()) return "";
    // RTLD_NOLOAD gives a handle just when the library is already loaded, so looking at the trace
    // cannot load the plug-in and change what is being tested. A successful call still adds a
    // reference, which `dlclose` gives back.
    void* handle = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return "<not loaded>";
    auto fn = reinterpret_cast<const char* (*)()>(::dlsym(handle, "test_plugin_trace"));
    // Copies the text while the handle is held, since the returned pointer may lead into the
    // library's own memory.
    std::string text = fn ? fn() : "<no trace>";
    ::dlclose(handle);
    return text;
  }

  // Three recording steps A, B, C; B stops the items in `stop_at_b`.
  std::unique_ptr<testing::ChainRunner> runner(std::set<std::string> stop_at_b = {},
                                               std::string fail_at_b = {}) {
    std::vector<std::unique_ptr<step::Step>> chain;
    // Runs at each start and end event, so every such line shows the trace as it stood then.
    const auto probe = [this] { return plugin_trace(); };
    chain.push_back(std::make_unique<RecordingStep>("A", events_, probe));
    chain.push_back(
        std::make_unique<RecordingStep>("B", events_, probe, std::move(stop_at_b), fail_at_b));
    chain.push_back(std::make_unique<RecordingStep>("C", events_, probe));
    return std::make_unique<testing::ChainRunner>(context_, std::move(chain), plugins_dir_);
  }

  // The records of "vclient.runner".
  static std::vector<std::string> runner_lines(const testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      // The space before the name and the colon after it keep out loggers with longer names, such
      // as "vclient.backup_runner".
      if (line.find(" vclient.runner: ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // `dir_` belongs to a base class, so it is ready here, and this path is ready before the
  // constructor body creates the folder.
  fs::path plugins_dir_ = dir_ / "plugins";
  fs::path library_;
  RunContext context_;
  Events events_;
};

TEST_F(BaseRunnerTest, EmptySelectionRunsStartHooksThenOneEndingLinePerStep) {
  install("full");
  context_.set_file_iterator(walk({}));
  context_.set_iter_decorator({});
  testing::LogCapture logs;
  runner()->run();
  // The trace grows during the run. "A.start" already contains `start_backup` and "A.end" already
  // contains `stop_backup`, so both plug-in hooks run before the first step's matching call.
  const std::string started = "load;start_backup(none)";
  const std::string ended = started + ";load;stop_backup(none)";
  EXPECT_EQ(events_, (Events{"A.start " + started, "B.start " + started, "C.start " + started,
                             "A.end " + ended, "B.end " + ended, "C.end " + ended}));
  EXPECT_EQ(runner_lines(logs), (Events{"WARNING vclient.runner: ending step A",
                                        "WARNING vclient.runner: ending step B",
                                        "WARNING vclient.runner: ending step C"}));
}

// The plug-in counts the items in the run context before any step sees them; B's STOP
// keeps f2 from C only, and the next item starts at A again.
TEST_F(BaseRunnerTest, StopAtTheSecondOfThreeStepsSkipsTheThirdAfterThePluginsSawTheItem) {
  install("onfile");
  context_.set_file_iterator(walk({}));
  context_.set_iter_decorator(items(3, small_file_));
  testing::LogCapture logs;
  runner({"/data/f2"})->run();
  // The trace holds f2 although B stops it, which shows that a STOP among the steps does not hide
  // an item from the plug-ins.
  const std::string seen =
      "file(/data/f1,File,none);file(/data/f2,File,none);file(/data/f3,File,none)";
  EXPECT_EQ(events_, (Events{"A.start ", "B.start ", "C.start ",                  //
                             "A.file /data/f1 seen=1", "B.file /data/f1 seen=1",  //
                             "C.file /data/f1 seen=1", "A.file /data/f2 seen=2",  //
                             "B.file /data/f2 seen=2", "A.file /data/f3 seen=3",  //
                             "B.file /data/f3 seen=3", "C.file /data/f3 seen=3",  //
                             "A.end " + seen, "B.end " + seen, "C.end " + seen}));
  const Events lines = runner_lines(logs);
  // Three "handle" lines, one per item, and three "ending step" lines, one per step. Index 1 is
  // therefore the second item.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "INFO vclient.runner: handle VelmFile(File, \"/data/f2\")");
}

TEST_F(BaseRunnerTest, MissingRequiredEntryFailsAfterStartAndWithoutEnd) {
  for (const std::string missing : {"file_iterator", "iter_decorator"}) {
    SCOPED_TRACE(missing);
    RunContext context;
    if (missing != "file_iterator") context.set_file_iterator(walk({}));
    // An empty decorator that was set counts as present; an entry that was never set is the error.
    // The loop leaves out one of the two at a time.
    if (missing != "iter_decorator") context.set_iter_decorator({});
    events_.clear();
    std::vector<std::unique_ptr<step::Step>> chain;
    chain.push_back(std::make_unique<RecordingStep>("A", events_));
    testing::ChainRunner runner(context, std::move(chain), plugins_dir_);
    testing::LogCapture logs;
    try {
      runner.run();
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      // The message has to name the missing entry, which EXPECT_THROW alone could not check.
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    EXPECT_EQ(events_, Events{"A.start "});
    EXPECT_TRUE(runner_lines(logs).empty());
  }
}

TEST_F(BaseRunnerTest, StepErrorEndsTheRunWithoutLaterItemsOrEnd) {
  context_.set_file_iterator(walk({}));
  context_.set_iter_decorator(items(3, small_file_));
  testing::LogCapture logs;
  // B throws at the second item: f1 passes all three steps, f2 gets as far as A, and f3 is not
  // started. No end event follows.
  EXPECT_THROW(runner({}, "/data/f2")->run(), ValueError);
  EXPECT_EQ(events_, (Events{"A.start ", "B.start ", "C.start ", "A.file /data/f1 seen=null",
                             "B.file /data/f1 seen=null", "C.file /data/f1 seen=null",
                             "A.file /data/f2 seen=null"}));
  for (const auto& line : runner_lines(logs))
    EXPECT_EQ(line.find("ending step"), std::string::npos);
}

TEST_F(BaseRunnerTest, DecoratorIsCalledOnceWithTheFileIteratorItself) {
  FileIterator& walker = walk({});
  context_.set_file_iterator(walker);
  // Comparing addresses shows that the decorator gets the walker itself and not a copy, and the
  // list's length shows that it is called once.
  std::vector<FileIterator*> calls;
  context_.set_iter_decorator([&](FileIterator& given) {
    calls.push_back(&given);
    return items(2, small_file_)(given);
  });
  runner()->run();
  EXPECT_EQ(calls, std::vector<FileIterator*>{&walker});
  // Three start events, two items through three steps, and three end events make 12.
  EXPECT_EQ(events_.size(), 3u + 2 * 3 + 3);
}

TEST_F(BaseRunnerTest, WithoutDecoratorTheWalkGivesTheItems) {
  dir_.write("tree/a.txt", "a");
  const std::string tree = (dir_ / "tree").string();
  context_.set_file_iterator(walk({tree}));
  context_.set_iter_decorator({});
  // The walk gives the folder itself first, then the file in it. B stops the folder, so C does not
  // see it, but the file below still passes through all three steps: STOP applies to one item and
  // does not prune the walk.
  runner({tree})->run();
  EXPECT_EQ(events_, (Events{"A.start ", "B.start ", "C.start ", "A.file " + tree + " seen=null",
                             "B.file " + tree + " seen=null", "A.file " + tree + "/a.txt seen=null",
                             "B.file " + tree + "/a.txt seen=null",
                             "C.file " + tree + "/a.txt seen=null", "A.end ", "B.end ", "C.end "}));
}

// A step that records the backup path of every item it sees.
class BackupPathStep : public step::Step {
 public:
  explicit BackupPathStep(Events& events) : events_(events) {}
  int on_file(VelmFileInfo& item, RunContext&) override {
    // Asks for the path while the item passes this step, so the result depends on what the steps
    // ahead have done to it.
    events_.push_back(item.getbpath());
    return step::CONTINUE;
  }

 private:
  Events& events_;
};

// One snapshot prefix per drive key.
class OneSnapshotPerDrive : public VolumeSnapshots {
 public:
  // Returns as many prefixes as there are keys, all the same. Unescaped, the text reads \\?\Snap1.
  std::vector<std::string> snapshot(const std::vector<std::string>& keys) override {
    return std::vector<std::string>(keys.size(), "\\\\?\\Snap1");
  }
  void release() override {}
};

class BaseRunnerWindowsTest : public BaseRunnerTest {
 protected:
  BaseRunnerWindowsTest() : BaseRunnerTest("win32") {}
};

// The plug-ins see the item under its snapshot path, but their look must not fix the
// item's backup path before the snapshot step shows the item under its live path.
TEST_F(BaseRunnerWindowsTest, PluginOnFileDoesNotFixTheBackupPathBeforeTheStepsMapIt) {
  install("onfile");
  context_.set_config(*config_);
  context_.set_file_iterator(walk({"/C/Data"}));
  context_.set_iter_decorator([this](FileIterator&) -> ItemSource {
    auto done = std::make_shared<bool>(false);
    const std::string native = small_file_.string();
    // Gives one item and then null. The flag is shared, so a copy of this function would not give
    // the item a second time.
    return [done, native]() -> std::unique_ptr<VelmFileInfo> {
      if (*done) return nullptr;
      *done = true;
      // The item carries a Windows snapshot path for the mapping, plus the path of a real file on
      // the machine running the test.
      return std::make_unique<VelmFileInfo>("File", "\\\\?\\Snap1\\Data\\a.txt", native);
    };
  });
  std::vector<std::unique_ptr<step::Step>> chain;
  // The snapshot step has to come before the recording step, which otherwise would see the path
  // still unmapped.
  chain.push_back(std::make_unique<step::SnapvssStep>(std::make_shared<OneSnapshotPerDrive>(),
                                                      [](const std::string&) {}));
  chain.push_back(std::make_unique<BackupPathStep>(events_));
  testing::ChainRunner(context_, std::move(chain), plugins_dir_).run();
  // \\?\Snap1\Data\a.txt turns into /c/Data/a.txt: the snapshot prefix gives way to the drive,
  // whose letter is lower case although the include was written "/C/Data".
  EXPECT_EQ(events_, Events{"/c/Data/a.txt"});
  // Confirms that the item was counted for the plug-ins; without that, the path check would say
  // nothing about the effect of their look.
  EXPECT_EQ(context_.get("files_seen"), 1);
}

}  // namespace
}  // namespace vclient
