// The kernel against the backup server stand-in, on folders of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/fakeOsServices.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/standin/backupServerStandin.hpp"
#include "testsupport/tempDir.hpp"
#include "testsupport/testBackupServer.hpp"
#include "testsupport/testCa.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/init.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/velm.hpp"

namespace vclient {
namespace {

using testing::BackupServerStandin;
using testing::LogCapture;
using testing::TempDir;
using testing::TestCa;

// Searched for in the log by the registration test, so it must be a text that cannot turn up there
// by chance.
const char kAccountKey[] = "account-key-5f3a9c";

std::vector<std::shared_ptr<HTTPSHandler>> remote_handlers() {
  std::vector<std::shared_ptr<HTTPSHandler>> out;
  for (const auto& h : logging::root().handlers()) {
    if (auto r = std::dynamic_pointer_cast<HTTPSHandler>(h)) out.push_back(r);
  }
  return out;
}

void drop_remote_handlers() {
  // Works on the list copied by remote_handlers, so removing a handler does not disturb the loop.
  for (const auto& h : remote_handlers()) logging::root().removeHandler(h);
}

class KernelTest : public ::testing::Test {
 protected:
  // os_, adapter_ and use_ are built from one another in this order, and make_os already needs
  // tmp_, so the declaration order of the members below must be kept.
  KernelTest() : os_(make_os()), adapter_(os_), use_(adapter_) {
    set_ca_bundle(ca_.bundle_path());
    adapter_.setDataDir((tmp_ / "data").string());
    adapter_.setConfPath(conf_path());
    // The root logger belongs to the whole process; a remote handler left by an earlier test would
    // spoil the handler counts.
    drop_remote_handlers();
  }
  ~KernelTest() override {
    drop_remote_handlers();
    set_ca_bundle("");
  }

  std::shared_ptr<testing::FakeOsServices> make_os() {
    auto os = std::make_shared<testing::FakeOsServices>("linux");
    os->home = tmp_.str();
    std::filesystem::create_directories(tmp_ / "program");
    os->exe_dir = (tmp_ / "program").string();
    return os;
  }
  std::string conf_path() const { return (tmp_ / "velm.conf").string(); }

  // Replaces what would make a run slow, random or noisy: retries do not sleep, draws come from a
  // generator with a fixed seed, and output goes to string streams. The lambdas keep this pointer,
  // so no kernel may outlive the fixture.
  Velm::Options options() {
    Velm::Options o;
    o.connection.retry.sleep = [](int) {};
    o.connection.retry.trace = &trace_;
    o.gui = [this](const step::GuiProgress& m) { gui_.push_back(m); };
    o.out = &out_;
    o.randint = [this](std::int64_t lo, std::int64_t hi) {
      return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
    };
    return o;
  }
  std::unique_ptr<Velm> kernel(const std::string& job = "backup1") {
    return std::make_unique<Velm>(job, options());
  }
  std::unique_ptr<Velm> kernel(const std::string& job, Velm::Options o) {
    return std::make_unique<Velm>(job, std::move(o));
  }
  // Registers `job` with the stand-in (no synchronisation); returns its client id.
  std::string register_job(const std::string& job = "backup1") {
    auto k = kernel(job);
    // The answer is [true, {"uid": ..., "crt": ...}] on success and [false, reason] on refusal.
    const Value r = k->register_(server_.host_port(), "machine", kAccountKey, "fr", false);
    EXPECT_EQ(r[0], true) << r.dump();
    return r[1]["uid"].get<std::string>();
  }
  // Sets `key` of `job` in the configuration file.
  void set_key(const std::string& job, const std::string& key, Value value) {
    // Writes the file through a manager of its own, so tests call this before they build the
    // kernel that should see the value.
    ConfigManager cm(job, conf_path());
    cm.set(key, std::move(value));
    cm.save();
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& m : gui_) out.push_back(m.label + (m.end ? "/end" : ""));
    return out;
  }
  long lines_with(const std::string& text) const {
    const auto lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  TempDir tmp_;
  TestCa ca_;
  // Needs ca_ and the folder of tmp_, so both are declared before it.
  BackupServerStandin server_{ca_, tmp_ / "state"};
  std::shared_ptr<testing::FakeOsServices> os_;
  BackupOs adapter_;
  ScopedBos use_;
  LogCapture log_;
  std::ostringstream trace_, out_;
  std::vector<step::GuiProgress> gui_;
  std::mt19937_64 rng_{20240607};
};

// ---- construction, remote log handler, small operations

TEST_F(KernelTest, CheckConfigListsTheProblemsOfTheClientIdAndKey) {
  const struct {
    const char* name;
    Value params;
    std::vector<std::string> expected;
  } rows[] = {
      {"placeholder id with key", Value::parse(R"({"clientid": "X", "clientkey": "k"})"), {"Client not registered"}},
      {"empty id, no key", Value::parse(R"({"clientid": ""})"), {"Clientid invalid", "Client key invalid"}},
      {"new job: null id", Value::parse(R"({"clientid": null, "clientkey": null})"), {}},
      {"registered", Value::parse(R"({"clientid": "12", "clientkey": "k"})"), {}},
  };
  auto k = kernel();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Changed in the kernel's own configuration only, without saving, so one kernel serves every
    // row.
    k->config().get_root_section()["backup1"]["params"] = row.params;
    EXPECT_EQ(k->checkConfig(), row.expected);
  }
}

TEST_F(KernelTest, ConstructorGivesBannerNbFilesAndLazyLoadingCallback) {
  auto k = kernel();
  EXPECT_EQ(k->client_version(), get_full_version());
  EXPECT_TRUE(k->client_version().starts_with("Vclient  4.0.15440 ("));
  EXPECT_EQ(k->get_nb_files(), 1);
  EXPECT_FALSE(k->lazy_loading_callback());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "program" / "tmp"));
  set_key("backup1", "params.lazy_loading", 1);
  EXPECT_TRUE(kernel()->lazy_loading_callback());
}

// Building the second kernel must replace the handler of the first, not add to it, so the root
// logger ends with one handler whose address carries the second job's id.
TEST_F(KernelTest, TwoRegisteredJobsLeaveOneRemoteHandlerAimedAtTheSecond) {
  const std::string first = register_job("j1");
  const std::string second = register_job("j2");
  // Starts from none, so that what is found below comes from the two constructors alone.
  drop_remote_handlers();
  auto a = kernel("j1");
  auto b = kernel("j2");
  const auto handlers = remote_handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->url(), "/log?uid=" + second);
  EXPECT_EQ(handlers[0]->level(), logging::WARNING);
  EXPECT_EQ(b->https_handler(), handlers[0]);
  b->init_logger();  // a second call changes nothing
  EXPECT_EQ(remote_handlers(), handlers);
}

// Two constructors race to install their handler. Either may win, so the address of either job is
// accepted, but two handlers or none would be an error. Several rounds give the race more chances
// to show.
TEST_F(KernelTest, KernelsBuiltConcurrentlyLeaveExactlyOneRemoteHandler) {
  const std::string first = register_job("j1");
  const std::string second = register_job("j2");
  for (int round = 0; round < 5; ++round) {
    drop_remote_handlers();
    std::unique_ptr<Velm> a, b;
    std::thread ta([&] { a = kernel("j1"); });
    std::thread tb([&] { b = kernel("j2"); });
    ta.join();
    tb.join();
    const auto handlers = remote_handlers();
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_TRUE(handlers[0]->url() == "/log?uid=" + first || handlers[0]->url() == "/log?uid=" + second);
  }
}

TEST_F(KernelTest, JobWithoutIdOrServerAttachesNoHandlerAndKeepsTheExistingOne) {
  register_job("j1");
  set_key("j2", "params.clientid", "77");  // no server
  // The kernel is a temporary and is gone after this line; the handler lives on because the root
  // logger and this pointer share it.
  auto existing = kernel("j1")->https_handler();
  ASSERT_TRUE(existing);
  // The job fresh has no id and j2 has an id but no server; neither may disturb the handler of j1.
  for (const char* job : {"fresh", "j2"}) {
    SCOPED_TRACE(job);
    auto k = kernel(job);
    EXPECT_FALSE(k->https_handler());
    EXPECT_EQ(remote_handlers(), std::vector{existing});
  }
}

TEST_F(KernelTest, UnresolvableLogHostAndUnwritableProgramFolderAreWarningsOnly) {
  set_key("backup1", "params.server", "no-such-host.invalid:4443");
  set_key("backup1", "params.clientid", "5");
  os_->exe_dir = (tmp_ / "missing" / "program").string();
  Velm::Options o = options();
  // Fails without asking a real name service, so the result does not depend on the network.
  o.https.resolver = [](const std::string& host) -> std::string { throw Error("resolve: " + host + ": unknown"); };
  log_.clear();
  std::unique_ptr<Velm> k;
  ASSERT_NO_THROW(k = kernel("backup1", std::move(o)));
  EXPECT_FALSE(k->https_handler());
  EXPECT_TRUE(remote_handlers().empty());
  EXPECT_EQ(lines_with("WARNING root: kernel: remote log:"), 1);
  // The shorter prefix also matches the remote log line counted above, so two means exactly one
  // more warning, the one for the program folder.
  EXPECT_EQ(lines_with("WARNING root: kernel: "), 2) << ::testing::PrintToString(log_.lines());
}

// The refusal must come before anything is saved, which the unchanged file shows.
TEST_F(KernelTest, TheGlobalSectionIsNoJobForAKernel) {
  const std::string before = testing::read_file(conf_path());
  EXPECT_THROW(kernel("___"), ValueError);
  EXPECT_EQ(testing::read_file(conf_path()), before);
}

TEST_F(KernelTest, InitStatsZeroesTheRunCounters) {
  auto k = kernel();
  k->_initStats();
  ASSERT_TRUE(k->stat_collector());
  EXPECT_EQ(k->stat_collector()->getDictCpt().size(), 6u);
  EXPECT_EQ(k->stat_collector()->getDictTps().size(), 3u);
  EXPECT_EQ(k->stat_collector()->getTpsValue("TimeSend"), 0.0);
}

// Each handler must be attached once after two calls; a second copy would write every record
// twice.
TEST(KernelInit, CallingInitTwiceLeavesOneProcessLogFileHandler) {
  init();
  init();
  const ProcessLog log = kernel_process_log();
  ASSERT_TRUE(log.file);
  const auto handlers = logging::root().handlers();
  EXPECT_EQ(std::count(handlers.begin(), handlers.end(), log.file), 1);
  EXPECT_EQ(std::count(handlers.begin(), handlers.end(), log.console), 1);
}

// ---- registration

TEST_F(KernelTest, RegistrationStoresIdKeyAndANightlyTimeAndKeepsABackup) {
  auto k = kernel();
  const std::string before = testing::read_file(conf_path());
  const Value r = k->register_(server_.host_port(), "Pépé's machine", kAccountKey, "fr", false);
  ASSERT_EQ(r[0], true) << r.dump();
  EXPECT_TRUE(r[1].contains("uid") && r[1].contains("crt"));

  ConfigManager saved("backup1", conf_path());
  EXPECT_EQ(saved.get("params.clientid"), r[1]["uid"]);
  EXPECT_EQ(saved.get("params.clientkey"), r[1]["crt"]);
  EXPECT_EQ(saved.get("params.registered"), true);
  EXPECT_EQ(saved.get("params.server"), server_.host_port());
  // The accepted hours are the twelve from 20 to 07, as two-digit texts, since the drawn hour is
  // random.
  const std::set<std::string> night{"20", "21", "22", "23", "00", "01", "02", "03", "04", "05", "06", "07"};
  EXPECT_TRUE(night.count(saved.get("scheduler.hour").get<std::string>())) << saved.get("scheduler.hour");
  EXPECT_EQ(saved.get("scheduler.min").get<std::string>().size(), 2u);
  // The backup holds the file as it was before the registration was saved.
  EXPECT_EQ(testing::read_file(conf_path() + ".bak"), before);
  EXPECT_EQ(lines_with("synchro"), 0);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kAccountKey), std::string::npos) << line;
  EXPECT_EQ(lines_with("INFO root: Trying to register with ******** : Pépé's machine"), 1);
}

// Forces every draw to one end of its range. The lowest draws give 20:00 and the highest 07:59, so
// the range covers twelve hours and passes midnight.
TEST_F(KernelTest, TheDrawnHourWrapsToTheNightAtBothEnds) {
  const struct {
    const char* name;
    bool lowest;
    const char* hour;
    const char* minute;
  } rows[] = {{"lowest draws", true, "20", "00"}, {"highest draws", false, "07", "59"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Velm::Options o = options();
    o.randint = [&](std::int64_t lo, std::int64_t hi) { return row.lowest ? lo : hi; };
    auto k = kernel("backup1", std::move(o));
    ASSERT_EQ(k->register_(server_.host_port(), "m", kAccountKey, "fr", false)[0], true);
    ConfigManager saved("backup1", conf_path());
    EXPECT_EQ(saved.get("scheduler.hour"), row.hour);
    EXPECT_EQ(saved.get("scheduler.min"), row.minute);
  }
}

TEST_F(KernelTest, RefusedRegistrationReturnsTheReasonAndLeavesTheFile) {
  auto k = kernel();
  const std::string before = testing::read_file(conf_path());
  const Value r = k->register_(server_.host_port(), "machine", "", "fr", false);
  EXPECT_EQ(r, Value::array({false, "no account key"}));
  EXPECT_EQ(testing::read_file(conf_path()), before);
  EXPECT_EQ(lines_with("INFO root: Register fail: no account key"), 1);
}

// The body would be a valid success with status 200, so the refusal rests on the status alone, and
// the configuration stays as it was. The single request also shows that this answer is not
// retried.
TEST_F(KernelTest, AnAnswer201IsCannotConnect) {
  testing::TestBackupServer scripted(ca_);
  scripted.enqueue(testing::Reply::json(R"(["ok", {"uid": "1", "crt": "2"}])", 201));
  auto k = kernel();
  const std::string before = testing::read_file(conf_path());
  EXPECT_EQ(k->register_(scripted.host_port(), "machine", kAccountKey), Value::array({false, "Cannot connect"}));
  EXPECT_EQ(testing::read_file(conf_path()), before);
  const auto requests = scripted.requests();
  ASSERT_EQ(requests.size(), 1u);
  // No locale was passed to register_, so this is its default.
  EXPECT_EQ(requests[0].header("vserver-locale"), "fr");
}

// ---- runs

TEST_F(KernelTest, InactiveJobIsNotBackedUpAndContactsNoServer) {
  register_job();
  set_key("backup1", "params.active", 0);
  // Counted after register_job, which makes requests of its own.
  const auto requests = server_.request_count();
  bool ran = false;
  Velm::Options o = options();
  o.backup_runner = [&](RunContext&) { ran = true; };
  EXPECT_FALSE(kernel("backup1", std::move(o))->backup());
  EXPECT_FALSE(ran);
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_EQ(lines_with("INFO root: job \"backup1\" is inactive, no backup"), 1);
}

// The run works on a temporary database file in tmp_path, named with the prefix vsync and open to
// its owner only. The runner is replaced by a function that notes the file's path and the plugin
// view, because the file can be examined only during the run and must be gone after it.
TEST_F(KernelTest, BackupHandsTheRunnerElevenEntriesAndDeletesTheCopy) {
  const std::string uid = register_job();
  set_key("backup1", "params.lazy_loading", 1);
  set_key("backup1", "tmp_path", (tmp_ / "copies").string());
  std::filesystem::create_directories(tmp_ / "copies");
  std::string copy;
  Value view;
  Velm::Options o = options();
  o.backup_runner = [&](RunContext& context) {
    copy = context.db().dbfile();
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    view = context.plugin_view();
  };
  log_.clear();
  EXPECT_TRUE(kernel("backup1", std::move(o))->backup());

  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  // The order of the members is not part of the check, so the names are sorted before comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "db", "file_iterator", "iter_decorator", "job",
                                            "shutdown_after_backup", "stat_collector", "uid", "use_vss",
                                            "vkey", "vserverapi"}));
  EXPECT_EQ(view["uid"], uid);
  EXPECT_EQ(view["job"], "backup1");
  EXPECT_TRUE(std::filesystem::path(copy).filename().string().starts_with("vsync"));
  EXPECT_EQ(std::filesystem::path(copy).parent_path(), tmp_ / "copies");
  EXPECT_FALSE(std::filesystem::exists(copy));
  // With lazy_loading set, one run logs two light synchronisations and no full one.
  EXPECT_EQ(lines_with("WARNING root: light synchro for uid " + uid), 2);
  EXPECT_EQ(lines_with("full synchro"), 0);
  EXPECT_EQ(out_.str(), "end Backup\n");
}

// The copy must be deleted whichever exception ends the run, and the exception must still reach
// the caller. An empty folder shows that nothing else stayed behind, and the empty output that the
// closing message is not printed after a failure.
TEST_F(KernelTest, TheCopyIsDeletedWhenTheRunFails) {
  register_job();
  set_key("backup1", "tmp_path", (tmp_ / "copies").string());
  std::filesystem::create_directories(tmp_ / "copies");
  const struct {
    const char* name;
    std::function<void()> fail;
  } rows[] = {{"error", [] { throw Error("runner: broken"); }}, {"exit request", [] { throw ExitRequest{1}; }}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string copy;
    Velm::Options o = options();
    o.backup_runner = [&](RunContext& context) {
      copy = context.db().dbfile();
      row.fail();
    };
    auto k = kernel("backup1", std::move(o));
    bool failed = false;
    try {
      k->backup();
    } catch (const Error&) {
      failed = true;
    } catch (const ExitRequest&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    ASSERT_FALSE(copy.empty());
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "copies"));
  }
  EXPECT_EQ(out_.str(), "");
}

// An empty selection is a valid answer, not an error: both totals are 0, and the count is also
// stored in the configuration under params.nbfiles.
TEST_F(KernelTest, CalcOfAnEmptySelectionIsZero) {
  auto k = kernel();
  EXPECT_EQ(k->calc(), (Value{{"total", 0}, {"total_size", 0}}));
  EXPECT_EQ(k->config().get("params.nbfiles"), 0);
}

// The missing key is noticed before the server is contacted: the request count does not change,
// and the progress shows Synchro started but never ended.
TEST_F(KernelTest, JobWithoutClientIdIsUnregisteredBeforeAnyRequest) {
  auto k = kernel();
  // Erased rather than set to null, since the message reports a missing key.
  k->config().get_root_section()["backup1"]["params"].erase("clientid");
  const auto requests = server_.request_count();
  try {
    k->backup();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "backup1 unregistered -> params.clientid missing in " + k->config().filename);
  }
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_EQ(labels(), std::vector<std::string>{"Synchro"});
}

// Both rows run to the end and return true; the difference shows only in the log line and in the
// closing progress label.
TEST_F(KernelTest, SynchroReportsACatalogueWithoutTables) {
  const std::string uid = register_job();
  const struct {
    const char* name;
    bool empty_catalogue;
    const char* line;
    const char* label;
  } rows[] = {{"server's catalogue", false, "WARNING root: synchro ok ", "Synchro terminée/end"},
              {"no tables", true, "CRITICAL root: synchro error ", "Erreur synchro/end"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Velm::Options o = options();
    if (row.empty_catalogue) {
      // Truncating the file leaves a catalogue of zero bytes, which has no tables.
      o.download_catalogue = [&](VServerApi&, bool) { std::ofstream(tmp_ / "data" / "backup1.db", std::ios::trunc); };
    }
    gui_.clear();
    log_.clear();
    EXPECT_TRUE(kernel("backup1", std::move(o))->synchro());
    EXPECT_EQ(lines_with(row.line + uid), 1);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Synchro", row.label}));
    EXPECT_EQ(gui_.back().percentage, Number(0));
  }
}

// An error from the scheduler is written to the output stream and does not leave schedule(); the
// second kernel shows the job name being passed on.
TEST_F(KernelTest, ScheduleErrorsArePrintedAndTheRunReturns) {
  Velm::Options failing = options();
  failing.scheduler = [](ConfigManager&, const std::string&) { throw Error("cron: no folder"); };
  kernel("backup1", std::move(failing))->schedule();
  EXPECT_EQ(out_.str(), "Schedule error:  cron: no folder\n");
  Velm::Options o = options();
  std::string scheduled;
  o.scheduler = [&](ConfigManager&, const std::string& job) { scheduled = job; };
  kernel("backup1", std::move(o))->schedule();
  EXPECT_EQ(scheduled, "backup1");
}

// The names run from fichier-0 to fichier-z, one for each digit and letter: 10 + 26 = 36.
TEST_F(KernelTest, AutotestDataWritesThirtySixFilesOfLetters) {
  Velm::Options o = options();
  o.autotest_sizes = {0, 3, 5};
  auto k = kernel("backup1", std::move(o));
  // The second pass finds the files of the first and must not add to them, so the count stays 36
  // and the contents keep a permitted size.
  for (int pass = 0; pass < 2; ++pass) k->gen_autotest_data(tmp_.path());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "_autotest")) {
    names.push_back(e.path().filename().string());
    const std::string content = testing::read_file(e.path());
    EXPECT_TRUE(content.size() == 0 || content.size() == 3 || content.size() == 5) << names.back();
    // isalpha is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
  }
  EXPECT_EQ(names.size(), 36u);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "_autotest" / "fichier-0.txt"));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "_autotest" / "fichier-z.txt"));
}

}  // namespace
}  // namespace vclient
