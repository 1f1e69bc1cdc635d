// The program `velm` run as a child process against the backup server stand-in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "testsupport/catalogue.hpp"
#include "testsupport/fakeOsServices.hpp"
#include "testsupport/standin/backupServerStandin.hpp"
#include "testsupport/tempDir.hpp"
#include "testsupport/testCa.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/handlers.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/velm.hpp"

extern char** environ;

namespace vclient::cli {
namespace {

using testing::TempDir;

// `status` is the exit status, or -1 when the program could not be started or did not exit
// normally.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Gives each test its own folders, certificate authority and backup server. The test process and
// the child program share one configuration folder: this process reaches it through the adapter
// set here, the child through --confdir. A job registered or changed here is thus what the child
// finds.
class VelmProgram : public ::testing::Test {
 protected:
  VelmProgram() {
    set_ca_bundle(ca_.bundle_path());
    auto os = std::make_shared<testing::FakeOsServices>("linux");
    os->home = tmp_.str();
    os->exe_dir = tmp_.str();
    adapter_ = std::make_unique<BackupOs>(os);
    use_ = std::make_unique<ScopedBos>(*adapter_);
    adapter_->setDataDir(confdir());
    adapter_->setConfPath(confdir() + "/velm.conf");
  }
  ~VelmProgram() override {
    // A kernel built for a registered job puts a remote log handler on the process-wide root
    // logger. Any still attached must go, or log lines of later tests would be sent to this test's
    // server after it is gone.
    for (const auto& h : logging::root().handlers()) {
      if (std::dynamic_pointer_cast<HTTPSHandler>(h)) logging::root().removeHandler(h);
    }
    set_ca_bundle("");
  }

  std::string confdir() const { return (tmp_ / "conf").string(); }

  // Registers `job` with the stand-in, in this process, on the program's folders.
  void register_job(const std::string& job) {
    Velm kernel(job);
    // The last argument leaves out the synchronisation, so registering downloads no catalogue. A
    // failed assertion leaves only this helper; the calling test runs on.
    ASSERT_EQ(kernel.register_(server_.host_port(), "machine", "account", "fr", false)[0], true);
  }

  // Runs the program with `args` and waits for it.
  Outcome velm(std::vector<std::string> args) {
    // posix_spawn does not search PATH, so the first argument must be the program's full path.
    args.insert(args.begin(), std::string(VCLIENT_TEST_BINARY_DIR) + "/velm");
    const std::string out_file = (tmp_ / "out.txt").string(), err_file = (tmp_ / "err.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files, not pipes, so the child cannot block on a full pipe while this process
    // waits for it. O_TRUNC drops the output of the previous run.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child gets these two variables and nothing of this process's environment, which keeps
    // the result independent of the user's settings.
    std::vector<std::string> env{"HOME=" + tmp_.str(), "VELM_ALT_DATADIR=" + (tmp_ / "alt").string()};
    std::vector<char*> argv, envp;
    // These pointers refer to the strings' own storage, so `args` and `env` must not change until
    // the spawn call returns. Both pointer lists must end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, "", "spawn failed"};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit status holds eight bits, 0 to 255, so -1 cannot be mistaken for one; a program that
    // exits with -1 shows as 255.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out_file),
            testing::read_file(err_file)};
  }
  // The options that aim the program at this test's folders and stand-in.
  std::vector<std::string> job_args(const std::string& verb, const std::string& job) {
    // The order matters: the calc test removes "--quiet" by its index, 3.
    return {verb, "--jobid", job, "--quiet", "--confdir", confdir(), "--ca-bundle", ca_.bundle_path()};
  }

  // `server_` is built from `ca_` and `tmp_`, so it must be declared after them. `use_` refers to
  // the adapter, so it comes last and is destroyed first.
  TempDir tmp_;
  testing::TestCa ca_;
  testing::BackupServerStandin server_{ca_, tmp_ / "state"};
  std::unique_ptr<BackupOs> adapter_;
  std::unique_ptr<ScopedBos> use_;
};

TEST_F(VelmProgram, BackupThenCalcThenRestoreOfARegisteredJob) {
  register_job("j");
  const std::filesystem::path source = tmp_ / "source";
  tmp_.write("source/notes.txt", "first notes\n");
  tmp_.write("source/deep/data.bin", std::string(300000, 'd'));
  {
    // Saved before the program starts, because the child learns the selection only from the file.
    ConfigManager cm("j", confdir() + "/velm.conf");
    cm.set("files.include", Value::array({source.string()}));
    cm.save();
  }
  const Outcome backup = velm(job_args("backup", "j"));
  EXPECT_EQ(backup.status, 0) << backup.err;
  // The backup ran between two synchronisations.
  const auto paths = server_.request_paths();
  const auto stop = std::find(paths.begin(), paths.end(), "/stop");
  ASSERT_NE(stop, paths.end());
  // Each search gives the end of its range when nothing is found, which for the first one is
  // `stop` itself.
  EXPECT_NE(std::find(paths.begin(), stop, "/dbm"), stop);
  EXPECT_NE(std::find(stop, paths.end(), "/dbm"), paths.end());

  std::vector<std::string> calc_args = job_args("calc", "j");
  calc_args.erase(calc_args.begin() + 3);  // without --quiet: the result on stdout
  const Outcome calc = velm(calc_args);
  EXPECT_EQ(calc.status, 0) << calc.err;
  // Two folders and two files; folder sizes depend on the file system.
  const Value measured = Value::parse(calc.out);
  EXPECT_EQ(measured["total"], 4);
  // 300000 bytes of data.bin plus the 12 of notes.txt; the folders may add to that.
  EXPECT_GE(measured["total_size"].get<std::int64_t>(), 300012);
  // A new store reads the file again, so this shows that the child saved its total there.
  EXPECT_EQ(ConfigManager("j", confdir() + "/velm.conf").get("params.total"), 4);

  // The catalogue that the backup's last synchronisation brought names the folder and
  // the backup: restore that entry elsewhere, through the program.
  const auto catalogue = tmp_ / "conf" / "j.db";
  const auto folder = testing::query(catalogue, "SELECT fid FROM f WHERE path = '" + source.string() + "'");
  const auto backups = testing::query(catalogue, "SELECT bid FROM b");
  ASSERT_EQ(folder.size(), 1u);
  ASSERT_EQ(backups.size(), 1u);
  const std::string entry = "bid_" + backups[0]["bid"].get<std::string>() + "/fid_" +
                            std::to_string(folder[0]["fid"].get<std::int64_t>());
  std::vector<std::string> restore_args = job_args("restore", "j");
  const auto dest = tmp_ / "restored";
  restore_args.insert(restore_args.end(), {"--dest", dest.string(), "--bfid", entry});
  const Outcome restore = velm(restore_args);
  EXPECT_EQ(restore.status, 0) << restore.err;
  // Restored files keep their whole source path below the destination. The leading "/" must be
  // dropped first, since joining an absolute path would replace `dest`.
  const auto restored = dest / source.relative_path();
  EXPECT_EQ(testing::read_file(restored / "notes.txt"), "first notes\n");
  EXPECT_EQ(testing::read_file(restored / "deep" / "data.bin"), std::string(300000, 'd'));

  // The entry id was appended last, so replacing the final argument keeps the rest of the command
  // line valid.
  restore_args.back() = "fid_1";
  const Outcome malformed = velm(restore_args);
  EXPECT_EQ(malformed.status, 1);
  EXPECT_NE(malformed.err.find("velm: restore: fid_1: not an entry id bid_<backup id>/fid_<file id>"),
            std::string::npos)
      << malformed.err;
}

TEST_F(VelmProgram, ExitStatusesTellSuccessFailureMissingServerAndBadUsage) {
  register_job("j");
  {
    ConfigManager cm("inactive", confdir() + "/velm.conf");
    cm.set("params.active", 0);
    cm.save();
    ConfigManager noserver("noserver", confdir() + "/velm.conf");
    // With a client id and key the job passes the registration check, so the run gets as far as
    // the missing server, which has its own status 255.
    noserver.set("params.clientid", "9");
    noserver.set("params.clientkey", "k");
    noserver.save();
  }
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err;
  } rows[] = {
      {"inactive job", job_args("backup", "inactive"), 0, ""},
      {"unregistered job", job_args("backup", "fresh"), 1,
       "velm: fresh unregistered -> params.clientid missing in "},
      {"no server", job_args("backup", "noserver"), 255, "Missing server in configuration file"},
      {"unknown verb", {"frobnicate"}, 2, "Usage"},
      {"no verb", {"--quiet"}, 2, "Usage"},
      {"upgrade without an update descriptor", {"upgrade"}, 1, "resources/app-update.yml"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = velm(row.args);
    EXPECT_EQ(o.status, row.status) << o.err;
    EXPECT_NE(o.err.find(row.err), std::string::npos) << o.err;
  }
}

TEST_F(VelmProgram, RestoreHandsEveryBfidInOrderWithTheDestination) {
  Options options;
  std::vector<std::string> bfids;
  std::string dest, job;
  // Runs the command line within this process, with a function in place of the restore engine that
  // only notes what it gets. The job needs no registration for this. The captured locals must
  // outlive the call to `run`.
  options.velm.restore = [&](Velm& kernel, const std::vector<std::string>& b, const std::string& d) {
    job = kernel.job();
    bfids = b;
    dest = d;
  };
  std::vector<std::string> args{"velm", "restore", "--jobid", "j", "--dest", "/restored", "--bfid", "bid_a/fid_1",
                                "--bfid", "bid_a/fid_2", "--confdir", confdir()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  EXPECT_EQ(run(static_cast<int>(argv.size()), argv.data(), out, err, std::move(options)), 0) << err.str();
  EXPECT_EQ(job, "j");
  EXPECT_EQ(bfids, (std::vector<std::string>{"bid_a/fid_1", "bid_a/fid_2"}));
  EXPECT_EQ(dest, "/restored");
}

TEST_F(VelmProgram, HelpListsTheVerbs) {
  // Help that was asked for goes to stdout with status 0, whereas a usage error writes to stderr
  // and exits with 2.
  const Outcome o = velm({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* verb : {"backup", "calc", "restore", "upgrade", "--jobid", "--bfid", "--confdir"}) {
    EXPECT_NE(o.out.find(verb), std::string::npos) << verb << "\n" << o.out;
  }
}

}  // namespace
}  // namespace vclient::cli
