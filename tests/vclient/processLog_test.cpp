// The process log: "velm.log" in the data directory and the console, on the root logger.
#include "vclient/processLog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "testsupport/fakeOsServices.hpp"
#include "vclient/logger/rotatingFileHandler.hpp"

namespace vclient {
namespace {

using testing::FakeOsServices;
using testing::TempDir;

// Restores the root logger's level and handler list at the end of a test.
class RootGuard {
 public:
  RootGuard() : level_(logging::root().level()), handlers_(logging::root().handlers()) {}
  // Clears whatever the test left on the root logger before adding the saved handlers back, so the
  // list returns in its original order and without duplicates.
  ~RootGuard() {
    for (const auto& h : logging::root().handlers()) logging::root().removeHandler(h);
    for (const auto& h : handlers_) logging::root().addHandler(h);
    logging::root().setLevel(level_);
  }

 private:
  int level_;
  std::vector<std::shared_ptr<logging::Handler>> handlers_;
};

// Member order matters: the services lambda reads tmp, and adapter is built from os. Destruction
// runs in reverse, so guard takes the file handler off the root logger before tmp goes away.
class ProcessLogTest : public ::testing::Test {
 protected:
  TempDir tmp;
  RootGuard guard;
  std::shared_ptr<FakeOsServices> os = [this] {
    auto services = std::make_shared<FakeOsServices>("linux");
    services->home = (tmp / "home").string();
    // This override decides the data directory: the expected paths lie under "alt", not under
    // home.
    services->env["VELM_ALT_DATADIR"] = (tmp / "alt").string();
    return services;
  }();
  BackupOs adapter{os};
};

TEST_F(ProcessLogTest, FixesTheDataDirectoryAndWritesVelmLogThere) {
  const auto log = attach_process_log(adapter, false);
  const std::string data_dir = (tmp / "alt").string() + "/Velm Backup/backup";
  EXPECT_EQ(adapter.getDataDir(), data_dir);
  EXPECT_EQ(logging::root().level(), logging::INFO);

  logging::getLogger("velm.test").debug("dropped by the root level");
  logging::getLogger("velm.test").info("kept");
  const std::string text = testing::read_file(data_dir + "/velm.log");
  // "YYYY-MM-DD HH:MM:SS,mmm - velm.test - INFO - kept", one line.
  const std::string tail = " - velm.test - INFO - kept\n";
  // The timestamp takes 23 characters: 10 for the date, a space, 8 for the time, a comma and 3 for
  // milliseconds. Matching the exact size also proves that the debug message left no line.
  ASSERT_EQ(text.size(), 23 + tail.size()) << text;
  EXPECT_EQ(text.substr(23), tail);
  // In "YYYY-MM-DD HH:MM:SS,mmm" offsets 4 and 7 hold dashes, 13 a colon and 19 the comma, so the
  // separators are checked without depending on the clock.
  EXPECT_EQ(text.substr(4, 1) + text.substr(7, 1) + text.substr(13, 1) + text.substr(19, 1), "--:,");
  auto* file = dynamic_cast<logging::TimedRotatingFileHandler*>(log.file.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), data_dir + "/velm.log");
}

TEST_F(ProcessLogTest, ConsoleThenFileWithTheirLevels) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    // Undoes each pass, so the verbose one starts from the same handler list as the quiet one.
    RootGuard inner;
    const auto log = attach_process_log(adapter, verbose);
    const auto handlers = logging::root().handlers();
    // Keeps size() - 2 below from wrapping around. Counting from the end tolerates handlers that
    // were attached earlier.
    ASSERT_GE(handlers.size(), 2u);
    EXPECT_EQ(handlers[handlers.size() - 2], log.console);
    EXPECT_EQ(handlers.back(), log.file);
    EXPECT_EQ(log.console->level(), verbose ? logging::INFO : logging::WARNING);
    EXPECT_EQ(log.file->level(), logging::INFO);
    EXPECT_NE(dynamic_cast<logging::StreamHandler*>(log.console.get()), nullptr);
  }
}

TEST_F(ProcessLogTest, UnopenableLogFileFailsAndAttachesNothing) {
  // A regular file used as a parent directory makes the open fail whatever the user's permissions.
  tmp.write("file", "x");
  adapter.setDataDir((tmp / "file" / "d").string());  // ENOTDIR
  const auto before = logging::root().handlers();
  EXPECT_THROW((void)attach_process_log(adapter, false), IOError);
  // Compares handler pointers, so a console handler left behind by the failed call would show up
  // here.
  EXPECT_EQ(logging::root().handlers(), before);
}

TEST_F(ProcessLogTest, ProcessWideLogIsAttachedOnceOnTheProcessAdapter) {
  ScopedBos use(adapter);
  const auto before = logging::root().handlers().size();
  const ProcessLog& first = attach_process_log();
  // The differing argument is deliberate: the second call returns the existing log, and the
  // console level stays at WARNING instead of dropping to INFO.
  const ProcessLog& again = attach_process_log(true);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(logging::root().handlers().size(), before + 2);
  EXPECT_EQ(first.console->level(), logging::WARNING);
  EXPECT_TRUE(std::filesystem::exists(tmp / "alt/Velm Backup/backup/velm.log"));
}

}  // namespace
}  // namespace vclient
