// The run routes: the argument vectors started on each platform, the checks made before a
// child starts, the WARNING line, reaping, and registration and synchronisation against the
// backup server stand-in.
#include "server/runRoutes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/router.hpp"
#include "server/serviceFixture.hpp"
#include "testsupport/catalogue.hpp"
#include "testsupport/fakeOsServices.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/standin/backupServerStandin.hpp"
#include "testsupport/tempDir.hpp"
#include "testsupport/testCa.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/init.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/handlers.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/net/vserverApi.hpp"
#include "vclient/velm.hpp"

namespace vclient::server {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using vclient::testing::FakeOsServices;

// Two well-formed entry ids: 24 hexadecimal digits after "bid_", then a slash and decimal digits
// after "fid_". The table of refused requests breaks this form one piece at a time, so both
// constants must stay valid for those rows to fail for the intended reason.
constexpr const char* kEntryA = "bid_5f1e2d3c4b5a697887960a1b/fid_12";
constexpr const char* kEntryB = "bid_5f1e2d3c4b5a697887960a1c/fid_3";
constexpr const char* kWinProgramDir = "C:\\Program Files\\Velm";

// Requests go straight into a Router through dispatch(), with no socket, while FakeOsServices
// records what would have been started. A test may call use() again to switch platform. That
// replaces the fake, the adapter and the router, so earlier recorded starts are gone, while the
// temporary folder and the configuration file stay.
class RunRoutesTest : public ::testing::Test {
 protected:
  RunRoutesTest() {
    vclient::init();
    fs::create_directories(program_dir_);
    use("linux");
  }

  ~RunRoutesTest() override {
    // The router goes before the handler scan below, because the kernels behind its routes are the
    // ones that attach remote handlers. The adapter registration ends after it, so that no route
    // outlives the platform it runs on.
    router_.reset();
    use_.reset();
    // Kernels of registered jobs attach a remote log handler to the root logger.
    for (const auto& h : logging::root().handlers()) {
      // The root logger outlives a test, so a remote handler left on it would receive the records
      // of later tests. The cast picks out that kind alone and leaves other handlers in place.
      if (std::dynamic_pointer_cast<HTTPSHandler>(h)) logging::root().removeHandler(h);
    }
  }

  // Runs the service's routes on a fresh fake platform `platform`, in the program directory
  // `exe_dir` (by default this test's program folder).
  void use(const std::string& platform, std::string exe_dir = "") {
    // Torn down in reverse order of building: use_ refers to *adapter_, which is replaced further
    // down, so the registration has to end before the adapter it points at is destroyed.
    router_.reset();
    use_.reset();
    os_ = std::make_shared<FakeOsServices>(platform);
    os_->home = tmp_.str();
    os_->exe_dir = exe_dir.empty() ? program_dir_.string() : exe_dir;
    os_->real_make_dirs = platform != "win32";
    adapter_ = std::make_unique<BackupOs>(os_);
    adapter_->setDataDir(data_dir_.string());
    adapter_->setConfPath(conf_path_.string());
    use_ = std::make_unique<ScopedBos>(*adapter_);
    router_ = std::make_unique<Router>(tmp_ / "static");
    // A test that changes run_options_ must call use() again afterwards, so that a router is built
    // with the changed options.
    add_run_routes(*router_, settings_, run_options_);
    // The handler's error does not reach the client in a form a test could rely on, so it is kept
    // here and printed by answer() on a status mismatch. It is not cleared between requests.
    router_->set_error_log([this](const std::string& line, const std::string& trace) {
      last_error_ = line + ": " + trace;
    });
  }

  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& body = "") const {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.body = body;
    return router_->dispatch(request);
  }

  // The JSON answer of a request that must answer `status`.
  Value answer(const std::string& method, const std::string& target, const std::string& body = "",
               int status = 200) const {
    // A wrong status is recorded without ending the test, and the body is still parsed.
    const HttpResponse response = send(method, target, body);
    EXPECT_EQ(response.status, status)
        << method << " " << target << ": " << response.body << " " << last_error_;
    try {
      return Value::parse(response.body);
    } catch (const std::exception&) {
      // A body that is not JSON counts as a failure and yields a null value, so the caller's
      // comparison still runs instead of the test stopping on an exception.
      ADD_FAILURE() << target << ": not JSON: " << response.body;
      return nullptr;
    }
  }

  // The argument vectors started, through shell-execute on Windows (program and parameters).
  [[nodiscard]] std::vector<Argv> started() const {
    // Direct starts come first, then shell-execute calls, whatever their real order. A shell call
    // gives exactly two elements, the program and one string with its whole parameter line, which
    // is why Windows expectations go through shell_form().
    std::vector<Argv> out;
    for (const auto& start : os_->starts) out.push_back(start.argv);
    for (const auto& call : os_->shell_calls) out.push_back({call.file, call.parameters});
    return out;
  }

  // The logger's name is put in front of the message, so a comparison also checks which logger
  // wrote the line, as in "server: [...]".
  [[nodiscard]] static std::vector<std::string> warnings(const vclient::testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
      if (record.levelname == "WARNING") out.push_back(record.name + ": " + record.message);
    }
    return out;
  }

  // Opens the configuration file anew, so it shows what has been saved and not what a kernel may
  // hold in memory. Building it also creates the job's section, and some tests call it for that
  // effect alone.
  [[nodiscard]] std::unique_ptr<ConfigManager> store(const std::string& job = kDefaultJob) const {
    return std::make_unique<ConfigManager>(job, conf_path_.string(), program_dir_.string());
  }

  // The Linux rule needs no file at this path: the vector tests never create it and the run is
  // still answered with "ok". The reaping test is the one that writes a script here.
  [[nodiscard]] std::string linux_program() const { return (program_dir_ / "velm").string(); }

  // Declaration order matters: the paths below are built from tmp_, and adapter_, use_ and router_
  // are destroyed in reverse, each before what it depends on.
  vclient::testing::TempDir tmp_;
  const fs::path data_dir_ = tmp_ / "data";
  const fs::path program_dir_ = tmp_ / "program";
  const fs::path conf_path_ = tmp_ / "velm.conf";
  RouteSettings settings_;
  RunRouteOptions run_options_;
  std::shared_ptr<FakeOsServices> os_;
  std::unique_ptr<BackupOs> adapter_;
  std::unique_ptr<ScopedBos> use_;
  std::unique_ptr<Router> router_;
  std::string last_error_;  // the last unhandled error of a handler
};

// What shell-execute receives for `argv` on Windows: the program, then the arguments quoted
// (none of those used here holds a quote or ends with a backslash).
Argv shell_form(const Argv& argv) {
  // For {"p.exe", "calc", "--quiet"} the loop starts at 1 and gives the parameter string "calc"
  // "--quiet", with both quoted and one space between them. A vector holding the program alone
  // gives an empty parameter string.
  std::string parameters;
  for (std::size_t i = 1; i < argv.size(); ++i)
    parameters += (i > 1 ? " \"" : "\"") + argv[i] + "\"";
  return {argv[0], parameters};
}

// Both members are taken as JSON values and not as strings, so that a test can put a number in the
// list or send plain text where the list belongs.
Value restore_body(const Value& files, const Value& dest) {
  return Value{{"files", files}, {"restoration_directory", dest}};
}

// ---- the vectors started

TEST_F(RunRoutesTest, StartedVectorsFollowThePlatformRules) {
  const std::string linux_velm = linux_program();
  const std::string win_exe = std::string(kWinProgramDir) + "\\velm.exe";
  const std::string restore_ab = restore_body({kEntryA, kEntryB}, "/home/me/restored").dump();
  // The expected cmd is compared twice, with the JSON answer and with what was really started.
  struct Row {
    const char* name;
    const char* platform;
    bool installed;  // "velm.exe" in the program directory
    bool dev;        // the development start script present
    std::string method, target, body;
    Argv cmd;
  };
  // The rows fix an order of choice for each platform. Linux takes velm in the program folder
  // whatever else exists. macOS takes velm.exe there if present, otherwise "./velm-dev", even with
  // the development script around. Windows prefers the development launcher over the installed
  // program. Another platform ignores velm.exe and takes "../client/velm-dev" if present,
  // otherwise "./velm-dev".
  const std::vector<Row> rows = {
      {"linux backup",
       "linux",
       false,
       false,
       "GET",
       "/jobs/backup1/run_backup",
       "",
       {linux_velm, "backup", "--jobid", "backup1", "--quiet"}},
      {"linux calc",
       "linux",
       false,
       false,
       "GET",
       "/jobs/backup1/run_calc",
       "",
       {linux_velm, "calc", "--jobid", "backup1", "--quiet"}},
      {"linux restore of a and b",
       "linux",
       false,
       false,
       "POST",
       "/jobs/backup1/run_restore",
       restore_ab,
       {linux_velm, "restore", "--jobid", "backup1", "--dest", "/home/me/restored", "--bfid",
        kEntryA, "--bfid", kEntryB}},
      {"linux restore of nothing",
       "linux",
       false,
       false,
       "POST",
       "/jobs/backup1/run_restore",
       restore_body(Value::array(), "INPLACE").dump(),
       {linux_velm, "restore", "--jobid", "backup1", "--dest", "INPLACE"}},
      {"linux ignores the other layouts",
       "linux",
       true,
       true,
       "GET",
       "/jobs/backup1/run_backup",
       "",
       {linux_velm, "backup", "--jobid", "backup1", "--quiet"}},
      {"macOS installed program, normalised",
       "darwin",
       true,
       false,
       "GET",
       "/jobs/backup1/run_backup",
       "",
       {(program_dir_ / "velm.exe").string(), "backup", "--jobid", "backup1", "--quiet"}},
      {"macOS without program",
       "darwin",
       false,
       true,
       "GET",
       "/jobs/backup1/run_calc",
       "",
       {"./velm-dev", "calc", "--jobid", "backup1", "--quiet"}},
      {"windows installed program",
       "win32",
       true,
       false,
       "GET",
       "/jobs/backup1/run_backup",
       "",
       {win_exe, "backup", "--jobid", "backup1", "--quiet"}},
      {"windows development layout wins",
       "win32",
       true,
       true,
       "GET",
       "/jobs/backup1/run_calc",
       "",
       {"C:\\velm-dev\\bin\\launcher.exe", std::string(kWinProgramDir) + "\\velm-dev", "calc",
        "--jobid", "backup1", "--quiet"}},
      {"windows restore",
       "win32",
       true,
       false,
       "POST",
       "/jobs/backup1/run_restore",
       restore_body({kEntryA}, "C:\\Restored").dump(),
       {win_exe, "restore", "--jobid", "backup1", "--dest", "C:\\Restored", "--bfid", kEntryA}},
      {"other platform, development layout",
       "sunos5",
       true,
       true,
       "GET",
       "/jobs/backup1/run_backup",
       "",
       {"../client/velm-dev", "backup", "--jobid", "backup1", "--quiet"}},
      {"other platform, nothing",
       "sunos5",
       true,
       false,
       "GET",
       "/jobs/backup1/run_backup",
       "",
       {"./velm-dev", "backup", "--jobid", "backup1", "--quiet"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string platform = row.platform;
    const bool windows = platform == "win32";
    // macOS: the program directory reached through "..", to show the normalisation.
    use(platform, windows                ? kWinProgramDir
                  : platform == "darwin" ? (program_dir_ / ".." / "program").string()
                                         : "");
    // The Windows path can exist just in the fake's set, as it names no place in the temporary
    // folder. The macOS row finds the real file written here instead.
    if (row.installed) {
      if (windows) os_->existing.insert(win_exe);
      tmp_.write("program/velm.exe", "");
    }
    // This one relative path marks the development layout on all platforms, including Windows,
    // where the started program is a different one.
    if (row.dev) os_->existing.insert("../client/velm-dev");
    // The answer shows the plain vector on Windows too; the quoted form appears only in what
    // shell-execute receives.
    EXPECT_EQ(answer(row.method, row.target, row.body),
              (Value{{"status", "ok"}, {"cmd", row.cmd}}));
    EXPECT_EQ(started(), std::vector<Argv>{windows ? shell_form(row.cmd) : row.cmd});
    // Windows starts go through shell-execute and leave os_->starts empty. Elsewhere the start
    // must be detached, not waited for, and the search path is used on macOS alone. The size is
    // asserted first because the next lines read element 0.
    if (!windows) {
      ASSERT_EQ(os_->starts.size(), 1u);
      EXPECT_EQ(os_->starts[0].waited, false);
      EXPECT_EQ(os_->starts[0].search_path, platform == "darwin");
    }
    // The fake is renewed for the next row but the temporary folder is not: a file left here would
    // make "macOS without program" find an installed program. Removing a missing file is no error.
    fs::remove(program_dir_ / "velm.exe");
  }
}

TEST_F(RunRoutesTest, EveryStartIsOneWarningWithTheVectorInListForm) {
  vclient::testing::LogCapture log;
  (void)answer("GET", "/jobs/backup1/run_backup");
  (void)answer("POST", "/jobs/backup1/run_restore",
               restore_body({kEntryA}, "/home/it's\nhere").dump());
  // The folder holds a single quote and a newline, so its literal switches to double quotes and
  // shows the newline as a backslash and n. The record therefore stays on one line, whatever the
  // request sent.
  EXPECT_EQ(warnings(log),
            (std::vector<std::string>{
                "server: ['" + linux_program() + "', 'backup', '--jobid', 'backup1', '--quiet']",
                "server: ['" + linux_program() + "', 'restore', '--jobid', 'backup1', '--dest', " +
                    "\"/home/it's\\nhere\", '--bfid', '" + kEntryA + "']"}));
}

TEST_F(RunRoutesTest, ListFormQuotesAndEscapesLikeTextLiterals) {
  EXPECT_EQ(argv_literal({}), "[]");
  // Single quotes are the default. A text with a single quote alone gets double quotes; one with
  // both kinds keeps single quotes and escapes the inner one. The UTF-8 bytes c3 a9 are decoded
  // first and shown as the one character xe9, not as two bytes.
  EXPECT_EQ(argv_literal({"a b", "it's", "say \"it's\"", "tab\there", "caf\xc3\xa9"}),
            R"(['a b', "it's", 'say "it\'s"', 'tab\there', 'caf\xe9'])");
}

// ---- checks before a child starts

TEST_F(RunRoutesTest, BadRunRequestsAnswer400AndStartNothing) {
  struct Row {
    const char* name;
    const char* platform;
    std::string target;
    Value body;  // null: a GET
  };
  const std::string restore = "/jobs/backup1/run_restore";
  // One bad entry refuses the whole request, as in the first row, where a valid id stands beside
  // "a". Values starting with a dash are refused because the child would read them as options.
  // "C:Restored" is relative to the current folder of drive C, so a drive letter alone is not
  // enough. The NUL row passes its length of 4, since the text would otherwise end at "/r".
  const std::vector<Row> rows = {
      {"entry that is no entry id", "linux", restore, restore_body({kEntryA, "a"}, "/r")},
      {"entry that is an option", "linux", restore, restore_body({"--dest"}, "/r")},
      {"backup id too short", "linux", restore, restore_body({"bid_5f1e/fid_1"}, "/r")},
      {"backup id too long", "linux", restore,
       restore_body({"bid_5f1e2d3c4b5a697887960a1bb/fid_1"}, "/r")},
      {"backup id with a separator", "linux", restore,
       restore_body({"bid_5f1e2d3c4b5a69788796/..1b/fid_1"}, "/r")},
      {"file id missing", "linux", restore,
       restore_body({"bid_5f1e2d3c4b5a697887960a1b/fid_"}, "/r")},
      {"file id negative", "linux", restore,
       restore_body({"bid_5f1e2d3c4b5a697887960a1b/fid_-1"}, "/r")},
      {"file id followed by more", "linux", restore,
       restore_body({"bid_5f1e2d3c4b5a697887960a1b/fid_1 -x"}, "/r")},
      {"entry that is a number", "linux", restore, restore_body({7}, "/r")},
      {"relative folder", "linux", restore, restore_body({kEntryA}, "restored")},
      {"folder that is an option", "linux", restore, restore_body({kEntryA}, "-rf")},
      {"empty folder", "linux", restore, restore_body({kEntryA}, "")},
      {"no folder", "linux", restore, Value{{"files", {kEntryA}}}},
      {"folder holding NUL", "linux", restore, restore_body({kEntryA}, std::string("/r\0x", 4))},
      {"windows folder without drive", "win32", restore, restore_body({kEntryA}, "\\Restored")},
      {"windows relative folder", "win32", restore, restore_body({kEntryA}, "C:Restored")},
      {"job id that is an option", "linux", "/jobs/-x/run_backup", nullptr},
      {"job id of the global section", "linux", "/jobs/___/run_calc", nullptr},
      {"job id with a separator", "linux", "/jobs/a%2Fb/run_backup", nullptr},
      {"restore of a job id that is an option", "linux", "/jobs/--quiet/run_restore",
       restore_body({kEntryA}, "/r")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh fake for each row keeps started() to this row's request.
    use(row.platform, std::string(row.platform) == "win32" ? kWinProgramDir : "");
    vclient::testing::LogCapture log;
    const Value got = row.body.is_null() ? answer("GET", row.target, "", 400)
                                         : answer("POST", row.target, row.body.dump(), 400);
    EXPECT_TRUE(got.is_object() && got.contains("error") && got["error"].is_string()) << got.dump();
    // Both checks are needed: the request has to be refused before the WARNING line as well as
    // before the start, so the log never shows a command that was not attempted.
    EXPECT_TRUE(started().empty());
    EXPECT_TRUE(warnings(log).empty());
  }
}

TEST_F(RunRoutesTest, AcceptedFoldersOfEachPlatform) {
  struct Row {
    const char* platform;
    const char* dest;
  };
  // INPLACE is a keyword accepted on both platforms though it is no absolute path. On Windows the
  // drive letter may have either case and be followed by either slash, and a network share needs
  // no drive.
  for (const Row& row :
       {Row{"linux", "/"}, Row{"linux", "INPLACE"}, Row{"win32", "C:\\"},
        Row{"win32", "d:/restored"}, Row{"win32", "\\\\nas\\share"}, Row{"win32", "INPLACE"}}) {
    SCOPED_TRACE(std::string(row.platform) + " " + row.dest);
    use(row.platform, std::string(row.platform) == "win32" ? kWinProgramDir : "");
    (void)answer("POST", "/jobs/backup1/run_restore", restore_body({kEntryA}, row.dest).dump());
    EXPECT_EQ(started().size(), 1u);
  }
}

TEST_F(RunRoutesTest, RestoreWithoutFilesListFailsBeforeAnythingIsLogged) {
  vclient::testing::LogCapture log;
  // A missing list and plain text in its place both end as an unhandled error, hence 500 and not
  // the 400 of a refused entry. The text is itself a valid entry id, which shows that it is not
  // taken as a list of one.
  for (const Value& body : {Value{{"restoration_directory", "/r"}},
                            restore_body("bid_5f1e2d3c4b5a697887960a1b/fid_1", "/r")}) {
    EXPECT_EQ(send("POST", "/jobs/backup1/run_restore", body.dump()).status, 500);
  }
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(warnings(log).empty());
}

TEST_F(RunRoutesTest, FailedStartIs500AfterTheWarningLine) {
  // Makes the fake's start fail as if the program did not exist. The line is logged before the
  // attempt, so the log still shows which vector was tried.
  os_->start_errno = ENOENT;
  vclient::testing::LogCapture log;
  EXPECT_EQ(send("GET", "/jobs/backup1/run_backup").status, 500);
  EXPECT_EQ(warnings(log).size(), 1u);
}

TEST_F(RunRoutesTest, UnknownProgramFolderOnLinuxStartsNothing) {
  // The Linux program path is built from the program folder, so a relative folder gives no usable
  // path. getExecutable() throws, and the route turns that into a 500 instead of starting
  // something found relative to the current folder.
  use("linux", "relative/folder");
  EXPECT_THROW((void)getExecutable(), Error);
  EXPECT_EQ(send("GET", "/jobs/backup1/run_backup").status, 500);
  EXPECT_TRUE(started().empty());
}

TEST_F(RunRoutesTest, ExecPathFollowsTheLayout) {
  struct Row {
    const char* platform;
    bool dev;
    const char* expected;
  };
  // The result ends with a separator, so a file name can be appended directly. The development
  // layout wins on Linux and Windows; without it, Windows gives the program folder while Linux and
  // macOS give the current one.
  for (const Row& row :
       {Row{"linux", false, "./"}, Row{"linux", true, "../server/"}, Row{"darwin", false, "./"},
        Row{"win32", false, "C:\\Program Files\\Velm\\"}, Row{"win32", true, "../server/"}}) {
    SCOPED_TRACE(std::string(row.platform) + (row.dev ? " dev" : ""));
    use(row.platform, std::string(row.platform) == "win32" ? kWinProgramDir : "");
    if (row.dev) os_->existing.insert("../client/velm-dev");
    EXPECT_EQ(getExecPath(), row.expected);
  }
}

// ---- real children

TEST_F(RunRoutesTest, DetachedRunIsReaped) {
  const fs::path pid_file = tmp_ / "child.pid";
  // The script writes its process id to a ".tmp" file and then renames it. The rename is atomic,
  // so once child.pid exists it holds the complete number and the stoi below cannot meet a
  // half-written file.
  const fs::path program =
      tmp_.write("program/velm", "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp' && mv '" +
                                     pid_file.string() + ".tmp' '" + pid_file.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  // From here the fake starts real processes, and the Linux rule leads it to the script just
  // written.
  os_->real_processes = true;
  (void)answer("GET", "/jobs/backup1/run_backup");

  // The real system is asked about the process, as the fake's answer would prove nothing about
  // reaping.
  SystemOsServices system;
  // One deadline of 30 seconds covers both waits, the one for the file and the one for the process
  // to disappear. A child that never runs or is never reaped thus fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) ::sched_yield();
  ASSERT_TRUE(fs::exists(pid_file)) << "the child never ran";
  const int pid = std::stoi(vclient::testing::read_file(pid_file));
  // An ended child that nobody waits for stays visible as a zombie.
  while (system.processExists(pid) && std::chrono::steady_clock::now() < deadline) ::sched_yield();
  EXPECT_FALSE(system.processExists(pid)) << "the started child was never reaped";
}

// ---- through the running service

using RunningServiceTest = testing::ServiceTest;

TEST_F(RunningServiceTest, RunRouteStartsTheProgramAndWritesTheServiceLog) {
  start();
  ASSERT_NE(port(), 0) << err_.str();
  const std::string program = (program_dir_ / "velm").string();
  EXPECT_EQ(json("GET", "/jobs/backup1/run_calc"),
            (Value{{"status", "ok"}, {"cmd", {program, "calc", "--jobid", "backup1", "--quiet"}}}));
  ASSERT_EQ(os_->starts.size(), 1u);
  // The service is stopped before its log is read, so that what it wrote during the run is
  // complete.
  EXPECT_EQ(shutdown(), 0);
  // The newlines on both sides require the vector to fill a line by itself, with no logger name or
  // level in front, unlike the records checked through LogCapture.
  const std::string line = "\n['" + program + "', 'calc', '--jobid', 'backup1', '--quiet']\n";
  EXPECT_NE(service_log().find(line), std::string::npos) << service_log();
}

// ---- kernel routes

class KernelRoutesTest : public RunRoutesTest {
 protected:
  KernelRoutesTest() {
    // server_ is built from ca_, so this bundle has to be in place before a kernel opens its first
    // connection. The setting lies outside the fixture, which is why the destructor sets it again.
    set_ca_bundle(ca_.bundle_path());
    run_options_.make_kernel = [](const std::string& jobid) {
      Velm::Options options;
      options.gui = [](const step::GuiProgress&) {};
      return std::make_unique<Velm>(jobid, std::move(options));
    };
    // The base constructor has already built a router, before make_kernel was set. This second
    // call builds the one that uses it.
    use("linux");
  }
  ~KernelRoutesTest() override { set_ca_bundle(""); }

  // The four members are the ones the route requires; a later test erases them one at a time.
  [[nodiscard]] std::string register_body(const std::string& key) const {
    return Value{{"server", server_.host_port()}, {"name", "pc"}, {"key", key}, {"locale", "fr"}}
        .dump();
  }
  // The count runs from the start of the server and is never reset, so tests compare it with a
  // value taken beforehand.
  [[nodiscard]] long catalogue_downloads() const {
    const auto paths = server_.request_paths();
    return std::count(paths.begin(), paths.end(), "/dbm");
  }

  vclient::testing::TestCa ca_;
  vclient::testing::BackupServerStandin server_{ca_, tmp_ / "state"};
};

TEST_F(KernelRoutesTest, AcceptedRegistrationAnswersTheJobRecordAndSynchroDownloadsAgain) {
  // The second pass registers the same job again, so it also covers a job that already has an id.
  // The download count goes from 0 to 2 in the first pass and from 2 to 4 in the second.
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    const long before = catalogue_downloads();
    const Value record = answer(method, "/jobs/backup1/register", register_body("account"));
    // Read back through a new store, which proves that the id was saved to the file and not just
    // returned.
    const Value client_id = store()->get("params.clientid");
    ASSERT_TRUE(client_id.is_string() && !client_id.get<std::string>().empty());
    EXPECT_EQ(record["client_id"], client_id);
    EXPECT_EQ(record["registered"], true);
    EXPECT_EQ(record["sync_ok"], true);
    EXPECT_EQ(record["user_nom_machine"], "pc");
    // The account fields come from the downloaded catalogue, before any backup too.
    EXPECT_EQ(record["user_last_backup"], "");
    EXPECT_EQ(record["contrat_libelle"], "stand-in");
    // Registering downloads the catalogue once by itself; the synchronisation below has to fetch
    // it again and not reuse that copy.
    EXPECT_EQ(catalogue_downloads(), before + 1);

    EXPECT_EQ(answer("GET", "/jobs/backup1/run_synchro"), (Value{{"status", "ok"}}));
    EXPECT_EQ(catalogue_downloads(), before + 2);
  }
}

TEST_F(KernelRoutesTest, RefusedRegistrationAnswersKoAndKeepsTheFile) {
  (void)store("other");  // the section exists before
  // Taken after the section has been created, so that its creation does not count as a change. A
  // refusal is a normal answer with status 200, and the file must stay identical byte for byte.
  const std::string before = vclient::testing::read_file(conf_path_);
  EXPECT_EQ(answer("POST", "/jobs/other/register", register_body("")), (Value{{"status", "ko"}}));
  EXPECT_EQ(vclient::testing::read_file(conf_path_), before);
}

TEST_F(KernelRoutesTest, RegistrationWithoutAMemberIs500AndKeepsTheFile) {
  (void)store();
  const std::string before = vclient::testing::read_file(conf_path_);
  for (const char* member : {"server", "name", "key", "locale"}) {
    SCOPED_TRACE(member);
    // Parsed anew in each round, so exactly one member is missing at a time.
    Value body = Value::parse(register_body("account"));
    body.erase(member);
    EXPECT_EQ(send("POST", "/jobs/backup1/register", body.dump()).status, 500);
    EXPECT_EQ(vclient::testing::read_file(conf_path_), before);
  }
  // A body that cannot be parsed is the client's error and gives 400, unlike the 500 for valid
  // JSON that lacks a member.
  EXPECT_EQ(send("POST", "/jobs/backup1/register", "{not json").status, 400);
}

TEST_F(KernelRoutesTest, SynchroIsLightOnlyWhenLazyLoadingIsSet) {
  std::vector<bool> asked;
  run_options_.make_kernel = [&asked](const std::string& jobid) {
    Velm::Options options;
    // Takes the place of the real download and notes the flag it was asked with, so no server is
    // contacted for the catalogue.
    options.download_catalogue = [&asked](VServerApi&, bool light) { asked.push_back(light); };
    options.gui = [](const step::GuiProgress&) {};
    return std::make_unique<Velm>(jobid, std::move(options));
  };
  use("linux");
  {
    auto s = store();
    // An id and a key written straight into the file make the job count as registered without a
    // registration request.
    s->set("params.clientid", "c1");
    s->set("params.clientkey", "k1");
    s->save();
  }
  EXPECT_EQ(answer("GET", "/jobs/backup1/run_synchro"), (Value{{"status", "ok"}}));
  {
    auto s = store();
    // Changed between two requests to the same router: the second one must see it, so the setting
    // cannot be remembered from the first.
    s->set("params.lazy_loading", 1);
    s->save();
  }
  EXPECT_EQ(answer("GET", "/jobs/backup1/run_synchro"), (Value{{"status", "ok"}}));
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

TEST_F(KernelRoutesTest, SynchroOfAnUnknownJobAddsItsSectionAndFailsUnregistered) {
  (void)store();
  // The request fails because the new job has no registration, yet its section is already in the
  // file by then, as the fresh store below shows.
  EXPECT_EQ(send("GET", "/jobs/fresh/run_synchro").status, 500);
  auto s = store();
  EXPECT_TRUE(s->job_exists("fresh"));
}

}  // namespace
}  // namespace vclient::server
