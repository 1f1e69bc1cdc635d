#include "vclient/lib/scheduler/osx/osxScheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/fakeOsServices.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"

namespace vclient {
namespace {

using testing::FakeOsServices;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

// The backup task of backup1 at 22:07 for the program folder P and the data folder D.
constexpr const char* kBackupTask = R"(<?xml version="1.0" encoding="UTF-8"?>
    <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
    <plist version="1.0">
      <dict>
        <key>Label</key>
        <string>velm4.backup1.backup</string>
        <key>ProgramArguments</key>
        <array>
          <string>P/velm.exe</string>
          <string>backup</string>
          <string>--jobid</string>
          <string>backup1</string>
          <string>--confdir</string>
          <string>D</string>
        </array>
        <key>WorkingDirectory</key>
        <string>P</string>
        <key>StartCalendarInterval</key>
        <dict>
          <key>Hour</key>
          <integer>22</integer>
          <key>Minute</key>
          <integer>07</integer>
        </dict>
        <key>StandardErrorPath</key>
        <string>/var/log/velm.err</string>
        <key>StandardOutPath</key>
        <string>/var/log/velm.out</string>
      </dict>
    </plist>)";

// The update task at 10:07 for the program folder P.
constexpr const char* kUpdateTask = R"(<?xml version="1.0" encoding="UTF-8"?>
        <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
        <plist version="1.0">
          <dict>
            <key>Label</key>
            <string>velm4.update</string>
            <key>ProgramArguments</key>
            <array>
              <string>P/velm.exe</string>
              <string>upgrade</string>
            </array>
            <key>StartCalendarInterval</key>
            <dict>
              <key>Hour</key>
              <integer>10</integer>
              <key>Minute</key>
              <integer>7</integer>
            </dict>
            <key>StandardErrorPath</key>
            <string>/var/log/velm.err</string>
            <key>StandardOutPath</key>
            <string>/var/log/velm.out</string>
          </dict>
        </plist>)";

// The search resumes after the inserted text, so a replacement that contains the searched text,
// such as "&" by "&amp;", does not loop. The searched text must not be empty, or the loop would
// never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The text as the fake launchd tool records a file's content.
std::string as_recorded(const std::string& content) { return replace_all(content, "\n", "\\n"); }

class OsXSchedulerTest : public ::testing::Test {
 protected:
  OsXSchedulerTest()
      : os_(std::make_shared<FakeOsServices>("darwin")), adapter_(make_adapter()), use_(adapter_) {
    std::filesystem::create_directories(daemons());
    std::filesystem::create_directories(program());
    adapter_.setDataDir(data());
    // The tool is linked into the temporary directory so that its log, launchctl.log, is found
    // beside the link and starts out absent for every test.
    std::filesystem::create_symlink(VCLIENT_FAKE_LAUNCHCTL_PATH, launchctl());
  }

  // Runs while the members are still being initialised, so it may use just dir_, os_ and
  // adapter_storage_, which are declared before adapter_. The folders are set before BackupOs is
  // constructed, so that it never sees the fake's default paths.
  BackupOs& make_adapter() {
    os_->home = dir_.str();
    os_->exe_dir = program();
    adapter_storage_ = std::make_unique<BackupOs>(os_);
    return *adapter_storage_;
  }

  ConfigManager& config(const std::string& yaml) {
    dir_.write("velm.conf", yaml);
    config_ = std::make_unique<ConfigManager>("backup1", (dir_ / "velm.conf").string(), program());
    return *config_;
  }
  // The minute source defaults to a fixed 7, the value in kUpdateTask, which makes the update list
  // predictable. An empty function selects the scheduler's own random draw.
  OsXScheduler scheduler(std::function<int()> minute = [] { return 7; }) {
    SchedulerRoots roots;
    roots.launch_daemons_dir = daemons();
    roots.launchctl = launchctl();
    roots.update_minute = std::move(minute);
    return OsXScheduler(config_.get(), false, roots);
  }

  // The space in the folder name is useful: a path that was split at blanks would show up in the
  // lists.
  [[nodiscard]] std::string program() const { return (dir_ / "Program Files").string(); }
  [[nodiscard]] std::string data() const { return (dir_ / "data").string(); }
  [[nodiscard]] std::string daemons() const { return (dir_ / "LaunchDaemons").string(); }
  [[nodiscard]] std::string launchctl() const { return (dir_ / "launchctl").string(); }
  // The name includes the kind of task: "backup1.backup" gives velm.backup1.backup.plist. The file
  // prefix is "velm", while the label inside the list begins with "velm4".
  [[nodiscard]] std::string plist(const std::string& name) const {
    return daemons() + "/velm." + name + ".plist";
  }
  // The calls of the fake launchd tool, one line each.
  [[nodiscard]] std::vector<std::string> launchctl_calls() const {
    std::vector<std::string> calls;
    std::istringstream in(read_file(launchctl() + ".log"));
    // One line per call works because line breaks in the recorded content are written as a
    // backslash and an n, which as_recorded() imitates.
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  [[nodiscard]] std::vector<std::string> daemon_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(daemons())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The placeholders are matched together with the surrounding brackets or slash, so the P of
  // "ProgramArguments" is left alone. The program folder occurs both as a path prefix and as a
  // whole value, hence two replacements for P.
  [[nodiscard]] std::string expected_backup_task() const {
    return replace_all(replace_all(replace_all(kBackupTask, ">P/", ">" + program() + "/"), ">P<",
                                   ">" + program() + "<"),
                       ">D<", ">" + data() + "<");
  }

  // The order of these members matters. adapter_ is initialised by make_adapter(), which needs
  // dir_, os_ and adapter_storage_ to exist already, and use_ needs adapter_. Destruction runs in
  // reverse, so use_ goes before the adapter it refers to, and the directory goes last.
  TempDir dir_;
  std::shared_ptr<FakeOsServices> os_;
  std::unique_ptr<BackupOs> adapter_storage_;
  BackupOs& adapter_;
  ScopedBos use_;
  std::unique_ptr<ConfigManager> config_;
};

const char* const kJob = "backup1:\n  scheduler:\n    hour: '22'\n    min: '07'\n";

TEST_F(OsXSchedulerTest, BackupTaskIsTheTemplateByteForByteUnloadedBeforeAndLoadedAfter) {
  config(kJob);
  LogCapture log;
  auto s = scheduler();
  s.add_task("backup1");
  const std::string path = plist("backup1.backup");
  EXPECT_EQ(s.plist_path, path);
  EXPECT_EQ(read_file(path), expected_backup_task());
  // "absent" shows that no list stood at the final path when unload ran, and the load entry shows
  // that the complete list was there when load ran.
  EXPECT_EQ(launchctl_calls(),
            (std::vector<std::string>{"unload " + path + " absent",
                                      "load " + path + " " + as_recorded(expected_backup_task())}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Scheduler: job scheduled"});
  // The exact list of names also proves that no temporary file stays in the folder.
  EXPECT_EQ(daemon_names(), std::vector<std::string>{"velm.backup1.backup.plist"});
}

TEST_F(OsXSchedulerTest, RescheduleUnloadsTheOldListAndLoadsTheNewOne) {
  const std::string path = plist("backup1.backup");
  dir_.write("LaunchDaemons/velm.backup1.backup.plist", "old list");
  config(kJob);
  scheduler().add_task("backup1");
  EXPECT_EQ(launchctl_calls(),
            (std::vector<std::string>{"unload " + path + " old list",
                                      "load " + path + " " + as_recorded(expected_backup_task())}));
}

TEST_F(OsXSchedulerTest, UpdateTaskIsTheTemplateAtTenWithTheDrawnMinute) {
  config(kJob);
  auto s = scheduler();
  s.add_update_task();
  const std::string path = plist("update");
  // The minute is the plain number 7 here, whereas the backup list keeps the configured text "07".
  EXPECT_EQ(read_file(path), replace_all(kUpdateTask, ">P/", ">" + program() + "/"));
  EXPECT_EQ(launchctl_calls(),
            (std::vector<std::string>{"unload " + path + " absent",
                                      "load " + path + " " + as_recorded(read_file(path))}));
}

TEST_F(OsXSchedulerTest, UpdateMinuteIsDrawnFromZeroToFiftyNine) {
  config(kJob);
  auto s = scheduler(nullptr);  // the real draw
  std::set<int> minutes;
  // Forty even draws from sixty values would practically never all be equal, so the later check
  // for more than one distinct minute does not fail by chance.
  for (int i = 0; i < 40; ++i) {
    s.add_update_task();
    const std::string text = read_file(plist("update"));
    const auto at = text.find("<key>Minute</key>");
    ASSERT_NE(at, std::string::npos);
    // The search starts at the Minute key to skip the hour's integer, and 9 is the length of
    // "<integer>". For "<integer>7</integer>" the text up to the next bracket is "7".
    const auto open = text.find("<integer>", at) + 9;
    const int minute = std::stoi(text.substr(open, text.find('<', open) - open));
    EXPECT_GE(minute, 0);
    EXPECT_LE(minute, 59);
    minutes.insert(minute);
  }
  EXPECT_GT(minutes.size(), 1u);  // not one fixed minute
  // 60 is the first value past the range, so a minute from a supplied source is checked too.
  EXPECT_THROW(scheduler([] { return 60; }).add_update_task(), ValueError);
}

TEST_F(OsXSchedulerTest, FilledValuesAreEscapedForXml) {
  std::filesystem::path odd = dir_ / "Tom & Jerry <copy>";
  // The folders change after the adapter was built, so this also relies on them being looked up
  // when the task is scheduled. They need not exist, as their paths are just written into the
  // list.
  os_->exe_dir = odd.string();
  adapter_.setDataDir((dir_ / "a&b").string());
  config(kJob + std::string("R&D:\n  scheduler:\n    hour: 1\n    min: 2\n"));
  auto s = scheduler();
  s.add_task("R&D");
  const std::string text = read_file(plist("R&D.backup"));
  EXPECT_NE(text.find("<string>velm4.R&amp;D.backup</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>R&amp;D</string>"), std::string::npos);
  // The ampersand must be replaced first. Done last, it would also hit the one in "&lt;" and give
  // "&amp;lt;".
  const std::string escaped_program =
      replace_all(replace_all(replace_all(odd.string(), "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
  EXPECT_NE(text.find("<string>" + escaped_program + "/velm.exe</string>"), std::string::npos);
  EXPECT_NE(text.find("<string>" + replace_all(dir_.str(), "&", "&amp;") + "/a&amp;b</string>"),
            std::string::npos);
  // An unescaped "Tom & Jerry" would contain an ampersand followed by a space. The escaped form
  // has a semicolon before the space.
  EXPECT_EQ(text.find("& "), std::string::npos);
  EXPECT_EQ(text.find("<copy>"), std::string::npos);
}

// Unlike the Linux scheduler, add_task() here does not look at the active flag, so the result
// equals that of an active job.
TEST_F(OsXSchedulerTest, InactiveJobStillGetsItsTask) {
  config("backup1:\n  params:\n    active: 0\n  scheduler:\n    hour: '22'\n    min: '07'\n");
  scheduler().add_task("backup1");
  EXPECT_EQ(read_file(plist("backup1.backup")), expected_backup_task());
}

TEST_F(OsXSchedulerTest, MissingOrRefusedValueReachesTheCallerBeforeAnythingIsWrittenOrRun) {
  struct Row {
    const char* name;
    std::string yaml;
    std::string jobid;
  };
  // The last row has valid times. Its id is what must be refused, since the slash would put the
  // list into a subfolder.
  for (const Row& row :
       {Row{"hour absent", "backup1:\n  scheduler:\n    min: '07'\n", "backup1"},
        Row{"minute absent", "backup1:\n  scheduler:\n    hour: 1\n", "backup1"},
        Row{"hour 24", "backup1:\n  scheduler:\n    hour: 24\n    min: 0\n", "backup1"},
        Row{"minute x", "backup1:\n  scheduler:\n    hour: 1\n    min: x\n", "backup1"},
        Row{"job id with a slash",
            std::string(kJob) + "a/b:\n  scheduler:\n    hour: 1\n    min: 2\n", "a/b"}}) {
    SCOPED_TRACE(row.name);
    config(row.yaml);
    LogCapture log;
    EXPECT_THROW(scheduler().add_task(row.jobid), Error);
    EXPECT_TRUE(daemon_names().empty());
    // The tool creates its log on the first call, so a missing log means that launchctl was never
    // run.
    EXPECT_FALSE(std::filesystem::exists(launchctl() + ".log"));
    EXPECT_TRUE(log.lines().empty());
  }
  config("backup1:\n  scheduler:\n    min: '07'\n");
  // The loop accepts any Error, while this pins down the exact type for an absent value.
  EXPECT_THROW(scheduler().add_task("backup1"), ConfigNotFound);
}

TEST_F(OsXSchedulerTest, ListThatCannotBeWrittenLeavesTheOldTaskLoaded) {
  config(kJob);
  // The write failure has to surface before unload is run, even though unload must still see the
  // old list in place. Unloading first and writing afterwards would leave the job without a loaded
  // task.
  std::filesystem::remove(daemons());
  EXPECT_THROW(scheduler().add_task("backup1"), IOError);
  // No unload ran: whatever was loaded stays loaded.
  EXPECT_FALSE(std::filesystem::exists(launchctl() + ".log"));
}

TEST_F(OsXSchedulerTest, MissingLaunchctlIsIgnoredAndTheListIsWritten) {
  config(kJob);
  // This removes the link, not the tool it points to, so other tests are unaffected.
  std::filesystem::remove(launchctl());
  LogCapture log;
  scheduler().add_task("backup1");
  EXPECT_EQ(read_file(plist("backup1.backup")), expected_backup_task());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Scheduler: job scheduled"});
}

TEST_F(OsXSchedulerTest, LaunchctlRunsWithoutShellAsSeparateArguments) {
  config(kJob);
  // This second set of services goes to the scheduler through its roots, so the launchctl starts
  // are recorded and not carried out. The scheduler is built by hand because scheduler() does not
  // set services.
  auto recorder = std::make_shared<FakeOsServices>("darwin");
  SchedulerRoots roots;
  roots.launch_daemons_dir = daemons();
  roots.launchctl = "/bin/launchctl";
  roots.services = recorder;
  OsXScheduler s(config_.get(), false, roots);
  s.add_task("backup1");
  ASSERT_EQ(recorder->starts.size(), 2u);
  const std::string path = plist("backup1.backup");
  EXPECT_EQ(recorder->starts[0].argv, (std::vector<std::string>{"/bin/launchctl", "unload", path}));
  EXPECT_EQ(recorder->starts[1].argv, (std::vector<std::string>{"/bin/launchctl", "load", path}));
  // Unload must have finished before load starts, or the two calls could overlap on the same list.
  EXPECT_TRUE(recorder->starts[0].waited);
  EXPECT_FALSE(recorder->starts[0].search_path);
}

TEST_F(OsXSchedulerTest, RegisterWithNothingPreparedFails) {
  config(kJob);
  // register_task() takes no job id here and depends on a list prepared earlier, as add_task()
  // does. On a new scheduler it must throw without running launchctl.
  EXPECT_THROW(scheduler().register_task(), Error);
  EXPECT_FALSE(std::filesystem::exists(launchctl() + ".log"));
}

TEST_F(OsXSchedulerTest, TaskListHoldsTheJobsOfBackupLists) {
  config(kJob);
  // All files hold just "x", so the name alone decides, unlike on Linux, where the content counts
  // too. The update list has no job, the double dot leaves an empty id, and the last two have a
  // wrong prefix and a wrong ending.
  for (const char* name :
       {"velm.backup1.backup.plist", "velm.my_job.backup.plist", "velm.update.plist",
        "velm..backup.plist", "other.backup1.backup.plist", "velm.x.backup.plist.new"}) {
    dir_.write(std::string("LaunchDaemons/") + name, "x");
  }
  auto tasks = scheduler().get_task_list();
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"backup1", "my_job"}));
}

}  // namespace
}  // namespace vclient
