/*
 * Runs LinuxScheduler against a cron folder inside a temporary directory, so no test touches the
 * system's own cron files. A test writes a configuration with config(), builds a scheduler from it
 * with scheduler(), and then compares the files in the folder and the captured log lines with the
 * exact text expected. config() has to come before scheduler(), because the scheduler is handed a
 * plain pointer to the current configuration store. Refused values and an unwritable folder are
 * expected as log warnings here, while bad ids in remove_task() and a missing configuration in
 * synchronize() are expected as exceptions.
 */
#include "vclient/lib/scheduler/linux/linuxScheduler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"

namespace vclient {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so files do not carry over between tests. They do
// carry over between the rows of a loop inside one test.
class LinuxSchedulerTest : public ::testing::Test {
 protected:
  // The cron folder has to exist up front: cron_names() iterates over it and would throw if it
  // were absent. Tests of a missing folder remove it themselves.
  LinuxSchedulerTest() {
    std::filesystem::create_directories(dir_ / "cron.d");
    std::filesystem::create_directories(dir_ / "prog");
  }

  // A store over a configuration file holding `yaml`, bound to its first job.
  ConfigManager& config(const std::string& yaml, const std::string& jobid = "backup1") {
    dir_.write("velm.conf", yaml);
    // This destroys the previous store. A scheduler built before the call would still point to the
    // old one, so loops call config() first and then build a new scheduler for each row.
    config_ = std::make_unique<ConfigManager>(jobid, conf(), (dir_ / "prog").string());
    return *config_;
  }
  LinuxScheduler scheduler() {
    SchedulerRoots roots;
    roots.cron_dir = cron_dir();
    return LinuxScheduler(config_.get(), false, roots);
  }
  [[nodiscard]] std::string conf() const { return (dir_ / "velm.conf").string(); }
  [[nodiscard]] std::string cron_dir() const { return (dir_ / "cron.d").string(); }
  // The file name is the job id plus a fixed ending: "backup1" gives cron.d/backup1_backup. The id
  // is not escaped here, so a job called "a b" has a space in its file name.
  [[nodiscard]] std::string cron_file(const std::string& jobid) const {
    return cron_dir() + "/" + jobid + "_backup";
  }
  void put_cron_file(const std::string& name, const std::string& content) {
    dir_.write("cron.d/" + name, content);
  }
  // The names in the cron folder, sorted.
  [[nodiscard]] std::vector<std::string> cron_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cron_dir())) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to allow comparison with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::unique_ptr<ConfigManager> config_;
};

// A job section with the given scheduler values (YAML scalars as written).
std::string job(const std::string& id, const std::string& hour, const std::string& min,
                const std::string& extra = "") {
  // The extra text lands after the scheduler block and must bring its own indentation. With two
  // leading spaces, "  params:" becomes a sibling of "scheduler:" under the job id.
  return id + ":\n  scheduler:\n    hour: " + hour + "\n    min: " + min + "\n" + extra;
}

TEST_F(LinuxSchedulerTest, ActiveJobGetsExactlyItsCronLineAndTheInfoRecord) {
  config(job("backup1", "'22'", "'07'"));
  LogCapture log;
  scheduler().add_task("backup1");
  // Cron wants the minute before the hour, so hour '22' and minute '07' come out as "07 22". The
  // leading zero survives because the quoted YAML value is text.
  EXPECT_EQ(read_file(cron_file("backup1")), "07 22 * * * root velm4 backup --jobid backup1\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Scheduler: job 'backup1' scheduled"});
  // Readable by cron, writable by its owner only; no temporary file left behind.
  struct stat st {};
  ASSERT_EQ(::stat(cron_file("backup1").c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so an unexpected
  // special bit would fail the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(cron_names(), std::vector<std::string>{"backup1_backup"});
}

TEST_F(LinuxSchedulerTest, StoredTimesAreWrittenAsStoredWithoutReformatting) {
  struct Row {
    const char* name;
    const char* hour;
    const char* min;
    const char* times;
  };
  // All rows use the same job, so from the second row on this also checks that an existing file is
  // replaced. The times column is minute first: hour 23 and minute 59 give "59 23".
  for (const Row& row :
       {Row{"numbers zero", "0", "0", "0 0"}, Row{"texts with zeros", "'00'", "'05'", "05 00"},
        Row{"upper bounds", "23", "59", "59 23"}, Row{"mixed", "'7'", "30", "30 7"}}) {
    SCOPED_TRACE(row.name);
    config(job("backup1", row.hour, row.min));
    scheduler().register_task("backup1");
    EXPECT_EQ(read_file(cron_file("backup1")),
              std::string(row.times) + " * * * root velm4 backup --jobid backup1\n");
  }
}

TEST_F(LinuxSchedulerTest, RefusedOrMissingTimeLogsTheWarningAndKeepsTheOldFile) {
  // The old time, 01:05, matches no row below, so a file that was rewritten by mistake would
  // differ from it.
  const std::string old = "05 01 * * * root velm4 backup --jobid backup1\n";
  struct Row {
    const char* name;
    std::string section;
    std::string warning;
  };
  // The message shows the value by its YAML type: the text '75' appears in quotes, the number 24
  // without. The missing-value rows name the configuration file instead, and conf() can be called
  // before the file is written because it just builds the path.
  const std::vector<Row> rows = {
      {"minute missing", "backup1:\n  scheduler:\n    hour: '22'\n",
       "unable to schedule job scheduler.min missing in " + conf()},
      {"hour missing", "backup1:\n  scheduler:\n    min: '07'\n",
       "unable to schedule job scheduler.hour missing in " + conf()},
      {"minute 75", job("backup1", "'22'", "'75'"),
       "unable to schedule job scheduler: minute: \"75\": not a whole number from 0 to 59"},
      {"hour x", job("backup1", "x", "'07'"),
       "unable to schedule job scheduler: hour: \"x\": not a whole number from 0 to 23"},
      {"hour 24", job("backup1", "24", "0"),
       "unable to schedule job scheduler: hour: 24: not a whole number from 0 to 23"},
      {"negative minute", job("backup1", "1", "-1"),
       "unable to schedule job scheduler: minute: -1: not a whole number from 0 to 59"},
      {"fraction", job("backup1", "7.5", "0"),
       "unable to schedule job scheduler: hour: 7.5: not a whole number from 0 to 23"},
      {"flag", job("backup1", "true", "0"),
       "unable to schedule job scheduler: hour: true: not a whole number from 0 to 23"},
      {"blank inside", job("backup1", "'2 2'", "0"),
       "unable to schedule job scheduler: hour: \"2 2\": not a whole number from 0 to 23"},
      {"empty text", job("backup1", "''", "0"),
       "unable to schedule job scheduler: hour: \"\": not a whole number from 0 to 23"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config(row.section);
    // The old file is put back for each row, so damage done by one row cannot affect the next.
    put_cron_file("backup1_backup", old);
    LogCapture log;
    scheduler().register_task("backup1");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING Scheduler: " + row.warning});
    EXPECT_EQ(read_file(cron_file("backup1")), old);
    EXPECT_EQ(cron_names(), std::vector<std::string>{"backup1_backup"});
  }
}

TEST_F(LinuxSchedulerTest, InactiveJobWritesNothingLogsNothingAndKeepsItsFile) {
  const std::string old = "05 01 * * * root velm4 backup --jobid backup1\n";
  // Number zero, false, empty text and null must all count as inactive. The times are valid, so
  // the flag alone is what stops the job from being written.
  for (const char* active : {"0", "false", "''", "null"}) {
    SCOPED_TRACE(active);
    config(job("backup1", "'22'", "'07'", std::string("  params:\n    active: ") + active + "\n"));
    put_cron_file("backup1_backup", old);
    LogCapture log;
    scheduler().register_task("backup1");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(read_file(cron_file("backup1")), old);
  }
}

TEST_F(LinuxSchedulerTest, JobIdIsOneShellWordOfTheCommand) {
  struct Row {
    const char* jobid;
    const char* yaml_key;
    const char* word;
  };
  // Ids with special characters are put in single quotes. An inner quote closes the text, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'. The percent sign also needs a backslash,
  // because cron turns a bare one in a command into a line break.
  for (const Row& row : {Row{"my-job_2", "my-job_2", "my-job_2"}, Row{"a b", "a b", "'a b'"},
                         Row{"it's", "\"it's\"", "'it'\\''s'"}, Row{"50%", "50%", "'50\\%'"},
                         Row{"$(x)", "$(x)", "'$(x)'"}}) {
    SCOPED_TRACE(row.jobid);
    config(job(row.yaml_key, "1", "2"), row.jobid);
    scheduler().register_task(row.jobid);
    EXPECT_EQ(read_file(cron_file(row.jobid)),
              std::string("2 1 * * * root velm4 backup --jobid ") + row.word + "\n");
  }
}

TEST_F(LinuxSchedulerTest, JobIdThatCronWouldIgnoreOrThatBreaksTheLineIsRefused) {
  struct Row {
    const char* name;
    std::string jobid;
    std::string yaml_key;
  };
  // A line break in the id would split the cron entry in two. The YAML keys are double-quoted so
  // that their escapes become the same real characters as in jobid.
  for (const Row& row : {Row{"full stop", "a.b", "a.b"}, Row{"line feed", "a\nb", "\"a\\nb\""},
                         Row{"carriage return", "a\rb", "\"a\\rb\""}}) {
    SCOPED_TRACE(row.name);
    // The store is bound to backup1, so that section must be present beside the job under test.
    config(job("backup1", "1", "2") + job(row.yaml_key, "1", "2"));
    LogCapture log;
    scheduler().register_task(row.jobid);
    // This has to be an assertion that stops the test, since the next lines index the first
    // record.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].levelname, "WARNING");
    EXPECT_TRUE(log.records()[0].message.starts_with("unable to schedule job job id: "))
        << log.records()[0].message;
    EXPECT_TRUE(cron_names().empty());
  }
}

TEST_F(LinuxSchedulerTest, CronFolderThatCannotBeWrittenIsOnlyAWarning) {
  config(job("backup1", "1", "2"));
  // Removing the folder makes file creation fail even for root, which a change of permissions
  // would not. The plain remove() works because the folder is still empty.
  std::filesystem::remove(cron_dir());
  LogCapture log;
  scheduler().add_task("backup1");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.records()[0].message.starts_with("unable to schedule job create: " + cron_dir()))
      << log.records()[0].message;
}

TEST_F(LinuxSchedulerTest, UpdateTaskDoesNothingOnLinux) {
  config(job("backup1", "1", "2"));
  LogCapture log;
  scheduler().add_update_task();
  EXPECT_TRUE(cron_names().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LinuxSchedulerTest, TaskListHoldsOnlyFilesCarryingOurLine) {
  config(job("backup1", "1", "2"));
  // The first two files are the ones to be found. The others each miss one condition: a foreign
  // command, a line naming a different job than the file name, a leading dot, an empty id, a name
  // without the ending, and a directory.
  put_cron_file("backup1_backup", "07 22 * * * root velm4 backup --jobid backup1\n");
  put_cron_file("my_job_backup", "0 0 * * * root velm4 backup --jobid my_job\n");
  put_cron_file("sql_backup", "30 2 * * * root /usr/local/bin/dump-databases\n");
  put_cron_file("other_backup", "07 22 * * * root velm4 backup --jobid backup1\n");
  put_cron_file(".tmp_backup", "0 0 * * * root velm4 backup --jobid .tmp\n");
  put_cron_file("_backup", "0 0 * * * root velm4 backup --jobid \n");
  put_cron_file("popularity-contest", "0 0 * * * root true\n");
  std::filesystem::create_directories(dir_ / "cron.d" / "dir_backup");
  auto tasks = scheduler().get_task_list();
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"backup1", "my_job"}));
}

TEST_F(LinuxSchedulerTest, TaskListOfMissingFolderIsEmpty) {
  config(job("backup1", "1", "2"));
  std::filesystem::remove(cron_dir());
  EXPECT_TRUE(scheduler().get_task_list().empty());
}

TEST_F(LinuxSchedulerTest, RemoveTaskDeletesOnlyOurOwnFile) {
  config(job("backup1", "1", "2"));
  auto s = scheduler();
  s.remove_task("nofile");  // no file: nothing happens
  put_cron_file("backup1_backup", "2 1 * * * root velm4 backup --jobid backup1\n");
  put_cron_file("sql_backup", "30 2 * * * root /usr/local/bin/dump-databases\n");
  s.remove_task("backup1");
  s.remove_task("sql");
  EXPECT_EQ(cron_names(), std::vector<std::string>{"sql_backup"});
  // An id that would lead out of the cron folder, or an empty one, must throw, unlike an unknown
  // id, which is ignored.
  EXPECT_THROW(s.remove_task("../etc/passwd"), ValueError);
  EXPECT_THROW(s.remove_task(""), ValueError);
}

TEST_F(LinuxSchedulerTest, SynchronizeRewritesActiveJobsAndRemovesTasksOfInactiveAndGoneJobs) {
  // j1 is active, j2 is inactive and j3 has a file but no section. The sql file has the right name
  // ending but a foreign command, so it must survive.
  config(job("j1", "'22'", "'07'") + job("j2", "'23'", "'08'", "  params:\n    active: 0\n"), "j1");
  put_cron_file("j1_backup", "0 0 * * * root velm4 backup --jobid j1\n");
  put_cron_file("j2_backup", "0 0 * * * root velm4 backup --jobid j2\n");
  put_cron_file("j3_backup", "0 0 * * * root velm4 backup --jobid j3\n");
  put_cron_file("sql_backup", "30 2 * * * root /usr/local/bin/dump-databases\n");
  LogCapture log;
  scheduler().synchronize();
  EXPECT_EQ(cron_names(), (std::vector<std::string>{"j1_backup", "sql_backup"}));
  // The file held "0 0" before, so the new time proves that it was rewritten and not just kept.
  EXPECT_EQ(read_file(cron_file("j1")), "07 22 * * * root velm4 backup --jobid j1\n");
  // Only j1 is scheduled: the inactive j2 is not rewritten before its removal.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Scheduler: job 'j1' scheduled"});
}

TEST_F(LinuxSchedulerTest, SynchronizeWithoutConfigurationIsAnError) {
  // Built without arguments, so it has no configuration store to read jobs from.
  LinuxScheduler s;
  try {
    s.synchronize();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Can not synchronize Task Scheduler 2.0 without a config file");
  }
}

}  // namespace
}  // namespace vclient
