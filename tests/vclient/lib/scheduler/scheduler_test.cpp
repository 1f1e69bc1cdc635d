/*
 * Checks how make_scheduler() picks a scheduler class from the platform the active adapter
 * reports, and what it does with a configuration at construction. Every test goes through
 * on_platform(), which puts a fake platform in place for the length of one callback, so the
 * scheduler has to be made inside that callback. Where a cron file is written, SchedulerRoots
 * steers it into a temporary folder that the test can read back.
 */
#include "vclient/lib/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/fakeOsServices.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/scheduler/linux/linuxScheduler.hpp"
#include "vclient/lib/scheduler/osx/osxScheduler.hpp"

namespace vclient {
namespace {

using testing::FakeOsServices;
using testing::read_file;
using testing::TempDir;

// Runs `check` with `bos()` reporting the platform `name`.
template <typename Check>
void on_platform(const TempDir& dir, const std::string& name, Check check) {
  auto os = std::make_shared<FakeOsServices>(name);
  os->home = dir.str();
  BackupOs adapter(os);
  // Declared last, so it is destroyed before the adapter it refers to.
  ScopedBos use(adapter);
  check();
}

TEST(SchedulerChoiceTest, PlatformAdapterChoosesTheSchedulerClass) {
  TempDir dir;
  on_platform(dir, "linux",
              [] { EXPECT_NE(dynamic_cast<LinuxScheduler*>(make_scheduler().get()), nullptr); });
  on_platform(dir, "darwin",
              [] { EXPECT_NE(dynamic_cast<OsXScheduler*>(make_scheduler().get()), nullptr); });
  for (const char* other : {"win32", "sunos5"}) {
    SCOPED_TRACE(other);
    on_platform(dir, other, [] { EXPECT_THROW((void)make_scheduler(), NotImplementedError); });
  }
}

TEST(SchedulerChoiceTest, ChosenSchedulerKeepsTheConfigurationAndSynchronizesWhenAsked) {
  TempDir dir;
  std::filesystem::create_directories(dir / "cron.d");
  // Hour 3 and minute 4 come back as "4 3 * * *", since a cron line puts the minute first.
  dir.write("velm.conf", "backup1:\n  scheduler:\n    hour: 3\n    min: 4\n");
  ConfigManager config("backup1", (dir / "velm.conf").string(), dir.str());
  on_platform(dir, "linux", [&] {
    SchedulerRoots roots;
    roots.cron_dir = (dir / "cron.d").string();
    const auto scheduler = make_scheduler(&config, true, roots);
    // Compares addresses: the scheduler refers to the caller's object, so the configuration has to
    // outlive it.
    EXPECT_EQ(scheduler->config, &config);
    EXPECT_EQ(read_file(dir / "cron.d" / "backup1_backup"),
              "4 3 * * * root velm4 backup --jobid backup1\n");
  });
}

TEST(SchedulerChoiceTest, SynchronizeWithoutConfigurationFailsAtConstruction) {
  TempDir dir;
  on_platform(dir, "linux", [] {
    try {
      (void)make_scheduler(nullptr, true);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Can not synchronize Task Scheduler 2.0 without a config file");
    }
  });
}

}  // namespace
}  // namespace vclient
