/*
 * Drives one job's registration, catalogue synchronisation, backup, size calculation, scheduling
 * and restore. The constructor fills in default operations, loads the configuration and builds the
 * connection and server API over it; later calls share these objects. A backup synchronises the
 * catalogue, runs on a temporary copy, deletes that copy and synchronises again. Registration
 * stores the client id and key without which synchronisation throws. The process log and the root
 * logger's remote handler are shared by all kernels in the process, so each is changed under its
 * own mutex.
 */
#include "vclient/velm.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "vclient/config/configManager.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/error.hpp"
#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/iterator.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/scheduler/scheduler.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/lib/updater.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/vserverApi.hpp"
#include "vclient/restore/restorer.hpp"
#include "vclient/runner/backup_runner.hpp"
#include "vclient/runner/calc_runner.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

logging::Logger& logger() { return logging::root(); }

struct KernelModule {
  std::mutex mutex;
  // Empty until the first setup_kernel_module call, which is how that function knows whether to
  // attach.
  std::optional<ProcessLog> log;  // guarded by mutex
};

KernelModule& kernel_module() {
  static KernelModule module;
  return module;
}

// Serialises the replacement of the root logger's remote log handler.
std::mutex& remote_handler_mutex() {
  static std::mutex m;
  return m;
}

// A configuration value as text for log lines and the run context.
std::string value_text(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Unlike `truthy`, this counts the number 0 as present, because its text is "0"; null and empty
// text are absent.
bool present_text(const Value& v) { return !v.is_null() && value_text(v) != ""; }

// Closes the temporary catalogue copy and deletes its file, on every way out of a backup.
class TemporaryCatalogue {
 public:
  explicit TemporaryCatalogue(std::unique_ptr<Localdb> db) : db_(std::move(db)) {}
  ~TemporaryCatalogue() { release(); }
  TemporaryCatalogue(const TemporaryCatalogue&) = delete;
  TemporaryCatalogue& operator=(const TemporaryCatalogue&) = delete;

  [[nodiscard]] Localdb& db() const { return *db_; }
  // May run twice: `backup` calls it before the second synchronisation, and the destructor then
  // finds db_ null and returns. On an exception the destructor does the work.
  void release() noexcept {
    if (!db_) return;
    // The name is taken now because db_ is reset before the deletion; Windows refuses to delete a
    // file that is still open.
    const std::string file = db_->dbfile();
    try {
      db_->close();
    } catch (...) {
      // The file goes anyway.
    }
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    // An absent journal is no error for `remove`, and real failures go into `ignored`, so nothing
    // is thrown from this noexcept function.
    std::filesystem::remove(file + "-journal", ignored);
  }

 private:
  std::unique_ptr<Localdb> db_;
};

const char kAutotestChars[] = "abcdefghijklmnopqrstuvwxyz1234567890";
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

// Attaches the log on the first call only. The returned reference stays valid after the mutex is
// released because `log` lives in a static object and is not replaced once set.
const ProcessLog& setup_kernel_module() {
  KernelModule& module = kernel_module();
  std::lock_guard g(module.mutex);
  if (!module.log) module.log = attach_process_log(bos(), false);
  return *module.log;
}

// Returns a copy, or an empty ProcessLog before set-up, so callers must test its members as
// set_verbose does with `console`.
ProcessLog kernel_process_log() {
  KernelModule& module = kernel_module();
  std::lock_guard g(module.mutex);
  return module.log.value_or(ProcessLog{});
}

// The result has a fixed length, so a log line does not reveal even how long the key is.
std::string redact_key(std::string_view key) {
  (void)key;
  return "********";
}

// gen_autotest_data draws from this list at random for each file; 60000 stands twice and so comes
// up twice as often as any other size, and 0 gives an empty file.
const std::vector<std::int64_t>& autotest_sizes() {
  static const std::vector<std::int64_t> sizes{10,     20,    100000000, 250000, 2000,   10000, 1500000,
                                               100000, 60000, 60000,     120000, 101000, 0};
  return sizes;
}

// ---- construction

namespace {

// The pieces the kernel drives, as the program uses them.

void run_backup(RunContext& context) { BackupRunner(context).run(); }

void write_scheduled_tasks(ConfigManager& config, const std::string& jobid) {
  const std::unique_ptr<BaseScheduler> scheduler = make_scheduler(&config);
  scheduler->add_task(jobid);
  scheduler->add_update_task();
}

void update_program_files() {
  Updater updater;
  if (updater.need_update()) updater.install();
}

// An entry id "bid_<backup id>/fid_<file id>" as the backup id and the file id.
std::pair<std::string, std::int64_t> parse_entry_id(const std::string& entry) {
  const auto refuse = [&] {
    return ValueError("restore: " + entry + ": not an entry id bid_<backup id>/fid_<file id>");
  };
  constexpr std::string_view kBid = "bid_", kFid = "/fid_";
  if (!entry.starts_with(kBid)) throw refuse();
  // For "bid_ab/fid_12" the search starts at 4 and finds 6, giving "ab" and "12". A second "/fid_"
  // would fall into the file id and fail the digit test.
  const std::size_t slash = entry.find(kFid, kBid.size());
  if (slash == std::string::npos) throw refuse();
  const std::string bid = entry.substr(kBid.size(), slash - kBid.size());
  const std::string fid = entry.substr(slash + kFid.size());
  const auto bid_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (bid.empty() || !std::all_of(bid.begin(), bid.end(), bid_char)) throw refuse();
  // Eighteen digits are at most 999999999999999999, which fits a 64-bit integer, so stoll below
  // cannot overflow.
  if (fid.empty() || fid.size() > 18 || !std::all_of(fid.begin(), fid.end(), digit)) throw refuse();
  return {bid, std::stoll(fid)};
}

void restore_entries(Velm& kernel, const std::vector<std::string>& bfids, const std::string& dest) {
  std::vector<std::pair<std::string, std::int64_t>> entries;
  // Every id is parsed before the first restore, so one malformed id refuses the whole request
  // with nothing restored.
  for (const std::string& entry : bfids) entries.push_back(parse_entry_id(entry));
  const std::string job = kernel.job();
  Restorer restorer(kernel.config(), kernel.vserverapi(), [job] { return get_db(job); });
  for (const auto& [bid, fid] : entries) (void)restorer.restore_fid(fid, bid, dest);
}

}  // namespace

Velm::Velm(const std::string& jobid) : Velm(jobid, Options{}) {}

Velm::Velm(const std::string& jobid, Options options) : options_(std::move(options)), job_(jobid) {
  // Comes before the id is used to load a configuration.
  check_job_id(jobid);
  // Only empty operations get a default. `download_catalogue`, `gui` and `randint` stay empty here
  // and are tested where they are used.
  if (!options_.backup_runner) options_.backup_runner = run_backup;
  if (!options_.scheduler) options_.scheduler = write_scheduled_tasks;
  if (!options_.updater) options_.updater = update_program_files;
  if (!options_.restore) options_.restore = restore_entries;
  current_dir_ = bos().getCurrentDir();
  bos().update_data_dir();
  data_dir_ = bos().getDataDir();
  config_ = std::make_unique<ConfigManager>(jobid);
  config_->load(bos().getConfPath());
  // Needs the loaded configuration, from which it reads the server and client id; without either
  // it attaches nothing.
  init_logger();
  con_manager_ = std::make_unique<ConnectionManager>(*config_, options_.connection);
  vserverapi_ = std::make_unique<VServerApi>(*config_, *con_manager_);
  // Without lazy loading the callback stays empty, and `backup` passes it to get_db that way.
  if (truthy(config_->get(kLazyLoadingKey, 0))) lazy_loading_callback_ = vserverapi_->fetch_dir();
  client_version_ = get_full_version();

  const std::filesystem::path tmp = std::filesystem::path(current_dir_) / "tmp";
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link named "tmp" counts as existing
  // and is left alone. A failed creation only logs a warning; construction goes on.
  if (!std::filesystem::exists(std::filesystem::symlink_status(tmp, ec))) {
    std::filesystem::create_directory(tmp, ec);
    if (ec) logger().warning(strprintf("kernel: %s: cannot create: %s", tmp.string().c_str(), ec.message().c_str()));
  }
}

Velm::~Velm() = default;

void Velm::init_logger() {
  // One handler per kernel: a repeated call changes nothing once one is attached.
  if (https_handler_) return;
  const Value server = get_server(*config_);
  if (server.is_null()) return;
  const Value clientid = config_->get("params.clientid", "");
  if (!present_text(clientid)) return;
  const std::string uid = value_text(clientid);

  std::shared_ptr<HTTPSHandler> handler;
  try {
    handler = std::make_shared<HTTPSHandler>(value_text(server), "/log?uid=" + uid, "GET", options_.https);
  } catch (const std::exception& e) {
    // Remote logging is optional: a handler that cannot be built costs a warning, not the kernel.
    logger().warning(std::string("kernel: remote log: ") + e.what() + "; no remote log");
    return;
  }
  handler->setLevel(logging::WARNING);
  {
    // The lock spans removal and addition, so two kernels set up at once cannot both leave their
    // handler on the root logger. The latest one wins.
    std::lock_guard g(remote_handler_mutex());
    auto& root = logging::root();
    for (const auto& h : root.handlers()) {
      if (std::dynamic_pointer_cast<HTTPSHandler>(h)) root.removeHandler(h);
    }
    root.addHandler(handler);
  }
  https_handler_ = std::move(handler);
}

// ---- registration

Value Velm::register_(const std::string& server, const std::string& name, const std::string& key,
                      const std::string& locale, bool synchro) {
  logger().info(strprintf("Trying to register with %s : %s", redact_key(key).c_str(), name.c_str()));
  // Set before the request because the API works over this configuration. `save` is reached only
  // once the server has accepted.
  config_->set("params.server", server);
  VResponse response = vserverapi_->register_(reduce_to_ascii(name), key, locale);
  if (!response.is_ok()) {
    logger().info("Cannot connect");
    return Value::array({false, "Cannot connect"});
  }
  init_logger();

  const Value reply = response.json();
  // Expected shape: ["ok", {"uid": ..., "crt": ...}], or another first entry with {"msg": ...} for
  // a refusal. Further entries are tolerated.
  if (!reply.is_array() || reply.size() < 2 || !reply[1].is_object()) {
    throw Error("kernel: register: the server's answer is not a registration reply");
  }
  const Value& answer = reply[1];
  if (reply[0] != "ok") {
    if (!answer.contains("msg")) throw Error("kernel: register: refusal without a reason");
    const std::string msg = value_text(answer["msg"]);
    logger().info("Register fail: " + msg);
    return Value::array({false, answer["msg"]});
  }
  // Both members are checked before the first `set`, so an incomplete answer cannot store an id
  // without its key.
  if (!answer.contains("uid") || !answer.contains("crt")) {
    throw Error("kernel: register: the server's answer holds no client id or key");
  }
  config_->set("params.clientid", answer["uid"]);
  config_->set("params.clientkey", answer["crt"]);
  config_->set("params.registered", true);
  // Maps -4..7 onto the night hours 20..23 and 0..7: -4 + 24 = 20, while 7 + 24 = 31 gives 7.
  // Adding 24 first keeps the remainder from being negative.
  const std::int64_t hour = (randint(-4, 7) + 24) % 24;
  const std::int64_t minute = randint(0, 59);
  config_->set("scheduler.hour", strprintf("%02d", static_cast<int>(hour)));
  config_->set("scheduler.min", strprintf("%02d", static_cast<int>(minute)));
  config_->save();
  logger().info(strprintf("Registered with %s : %s ( uid: %s )", redact_key(key).c_str(), name.c_str(),
                          value_text(answer["uid"]).c_str()));
  // `this->` is needed because the parameter hides the method of the same name.
  if (synchro) this->synchro();
  return Value::array({true, answer});
}

// ---- runs

Value Velm::calc(IterDecorator iter_decorator) {
  IterConfig iter_config(*config_);
  FileIterator file_iterator(iter_config);
  // Declared after the iterator and its configuration, so it is destroyed before them.
  RunContext context;
  context.set_config(*config_);
  context.set_iter_decorator(std::move(iter_decorator));
  context.set_file_iterator(file_iterator);
  context.set_job(job_);
  CalcRunner runner(context, options_.gui);
  runner.run();
  config_->set("params.nbfiles", context.total());
  return Value{{"total", context.total()}, {"total_size", context.total_size()}};
}

bool Velm::backup(IterDecorator iter_decorator) {
  // A missing setting defaults to 1, so a job counts as active unless it is switched off.
  if (!truthy(config_->get("params.active", 1))) {
    logger().info(strprintf("job \"%s\" is inactive, no backup", job_.c_str()));
    return false;
  }
  const bool light = truthy(config_->get(kLazyLoadingKey, 0));
  // Must precede get_db below, so that the temporary copy is taken from the synchronised
  // catalogue.
  synchro(light);

  IterConfig iter_config(*config_);
  iter_config.check_include_exists();
  FileIterator file_iterator(iter_config);
  StatCollector stat_collector;
  std::unique_ptr<Localdb> copy = get_db(job_, true, tmp_path(), lazy_loading_callback_);
  if (!copy) throw Error("kernel: backup: " + job_ + ": no job catalogue after the synchronisation");
  // Takes ownership at once: from here the copy is deleted even when the runner throws.
  TemporaryCatalogue catalogue(std::move(copy));

  RunContext context;
  context.set_config(*config_);
  context.set_file_iterator(file_iterator);
  context.set_iter_decorator(std::move(iter_decorator));
  context.set_uid(value_text(config_->get("params.clientid")));
  context.set_vkey(value_text(config_->get("params.clientkey")));
  context.set_shutdown_after_backup(config_->get("shutdown_after_backup", 0));
  context.set_use_vss(config_->get("files.use_vss", 0));
  context.set_vserverapi(*vserverapi_);
  context.set_stat_collector(stat_collector);
  context.set_db(catalogue.db());
  context.set_job(job_);
  options_.backup_runner(context);
  // Deletes the copy before the next synchronisation. The context was given this catalogue, so it
  // must not be used for catalogue access afterwards.
  catalogue.release();

  synchro(light);
  out() << "end Backup" << std::endl;
  // The backup is already complete here, so a standard exception from the updater is logged and
  // the result stays true.
  if (bos().isWin32() && options_.updater) {
    try {
      options_.updater();
    } catch (const std::exception& e) {
      logger().error(std::string("kernel: update after the backup failed: ") + e.what());
    }
  }
  return true;
}

// Failures are printed to the output stream instead of reaching the caller, who gets no result to
// test.
void Velm::schedule() noexcept {
  try {
    options_.scheduler(*config_, job_);
  } catch (const std::exception& e) {
    print_schedule_error(e.what());
  } catch (...) {
    print_schedule_error("unknown error");
  }
}

// Called from the handlers of a noexcept function, where an escaping exception would end the
// process; hence it swallows its own errors.
void Velm::print_schedule_error(const std::string& cause) const noexcept {
  try {
    out() << "Schedule error:  " << cause << std::endl;
  } catch (...) {
    // Nothing more can be reported.
  }
}

bool Velm::synchro(bool light) {
  send_gui("Synchro", false);
  // Throws for an unregistered client before any download starts.
  const std::string uid = registered_client_id();
  // At warning level this routine message passes the threshold that init_logger sets on the remote
  // handler.
  logger().warning(strprintf(light ? "light synchro for uid %s" : "full synchro for uid %s", uid.c_str()));
  if (options_.download_catalogue) {
    options_.download_catalogue(*vserverapi_, light);
  } else {
    vserverapi_->synchro(light);
  }
  bool valid = false;
  {
    // The block closes this catalogue handle before the outcome is reported; a null result counts
    // as invalid.
    std::unique_ptr<Localdb> db = get_db(config_->job);
    valid = db && db->is_valid();
  }
  if (valid) {
    logger().warning("synchro ok " + uid);
    send_gui("Synchro terminée", true);
  } else {
    logger().critical("synchro error " + uid);
    send_gui("Erreur synchro", true);
  }
  return true;
}

void Velm::gen_autotest_data(const std::filesystem::path& base) {
  const std::filesystem::path folder = base / "_autotest";
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    // Creates one level only, so `base` must already exist.
    std::filesystem::create_directory(folder, ec);
    if (ec) throw io_error("mkdir", folder.string(), ec.value());
  }
  const std::vector<std::int64_t>& sizes = options_.autotest_sizes.empty() ? autotest_sizes() : options_.autotest_sizes;
  // One randint draw seeds a separate engine for the letters, so large files need no randint call
  // per byte, and a fixed `options_.randint` also fixes the seed.
  std::mt19937_64 letters(static_cast<std::uint64_t>(randint(0, INT64_MAX)));
  // The array has 52 letters and a terminator, so sizeof is 53 and the last valid index is 51.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(kLetters)) - 2);
  for (const char* c = kAutotestChars; *c != '\0'; ++c) {
    const std::filesystem::path file = folder / (std::string("fichier-") + *c + ".txt");
    const std::int64_t n = sizes[static_cast<size_t>(randint(0, static_cast<std::int64_t>(sizes.size()) - 1))];
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    // Streams need not set errno, so EIO stands in when it is 0.
    if (!stream) throw io_error("open", file.string(), errno != 0 ? errno : EIO);
    std::string block;
    for (std::int64_t written = 0; written < n;) {
      // Writes in blocks to bound memory: 250000 bytes become three blocks of 65536 and one of
      // 53392. Size 0 skips the loop and leaves an empty file.
      const std::int64_t len = std::min<std::int64_t>(n - written, 65536);
      block.resize(static_cast<size_t>(len));
      for (char& ch : block) ch = kLetters[pick(letters)];
      stream.write(block.data(), static_cast<std::streamsize>(len));
      written += len;
    }
    // Closing flushes buffered data, so a late write failure shows only in the test after it.
    stream.close();
    if (!stream) throw io_error("write", file.string(), EIO);
  }
}

void Velm::restore(const std::vector<std::string>& bfids, const std::string& dest) {
  options_.restore(*this, bfids, dest);
}

// ---- small operations

Value Velm::get_nb_files() const { return config_->get("params.total", 1); }

// Collects problems instead of stopping at the first, so one call can report a bad client id
// together with a missing key.
std::vector<std::string> Velm::checkConfig() const {
  const Value params = config_->get("params");
  const Value clientid = config_->get("params.clientid");
  std::vector<std::string> problems;
  if (clientid == "X") problems.emplace_back("Client not registered");
  if (clientid == "") problems.emplace_back("Clientid invalid");
  if (!params.is_object() || !params.contains("clientkey")) problems.emplace_back("Client key invalid");
  return problems;
}

void Velm::_initStats() {
  // Replaces any earlier collector, so counters and timers start from zero again.
  stat_coll_ = std::make_unique<StatCollector>();
  for (const char* counter :
       {"NewFiles", "NewFileSize", "ChangedFiles", "ChangedFileSize", "SourceFiles", "SourceFileSize"}) {
    stat_coll_->initCpt(counter, 0);
  }
  for (const char* timer : {"ElapsedTime", "TimeBackup", "TimeSend"}) stat_coll_->initTps(timer, 0.0);
}

void Velm::set_verbose() {
  if (auto console = kernel_process_log().console) console->setLevel(logging::DEBUG);
}

// ---- helpers

std::ostream& Velm::out() const { return options_.out ? *options_.out : std::cout; }

// Both bounds are included. An injected generator takes precedence; otherwise an engine is seeded
// on first use and kept, so later calls continue its sequence.
std::int64_t Velm::randint(std::int64_t lo, std::int64_t hi) {
  if (options_.randint) return options_.randint(lo, hi);
  if (!default_randint_) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    // The engine is shared by pointer, so copies of this function draw from one sequence instead
    // of repeating each other's numbers.
    default_randint_ = [engine](std::int64_t a, std::int64_t b) {
      return std::uniform_int_distribution<std::int64_t>(a, b)(*engine);
    };
  }
  return default_randint_(lo, hi);
}

void Velm::send_gui(const std::string& label, bool end) const {
  // The callback replaces send_info rather than adding to it, so each step is reported once.
  if (options_.gui) {
    options_.gui(step::GuiProgress{"synchro", label, end, 0, 0, 0, ""});
  } else {
    send_info("synchro", label, end, 0);
  }
}

std::string Velm::registered_client_id() const {
  try {
    const Value clientid = config_->get("params.clientid");
    const Value clientkey = config_->get("params.clientkey");
    // Thrown inside the try on purpose of flow: blank values and absent ones both end in the
    // handler below, which turns them into one "unregistered" error naming the job.
    if (!present_text(clientid)) throw ConfigNotFound("params.clientid missing in " + config_->filename);
    if (!present_text(clientkey)) throw ConfigNotFound("params.clientkey missing in " + config_->filename);
    return value_text(clientid);
  } catch (const ConfigNotFound& e) {
    throw Error(config_->job + " unregistered -> " + e.what());
  }
}

// Null and missing settings both mean no path; exceptions other than ConfigNotFound reach the
// caller.
std::optional<std::string> Velm::tmp_path() const {
  try {
    const Value v = config_->get("tmp_path");
    if (v.is_null()) return std::nullopt;
    return value_text(v);
  } catch (const ConfigNotFound&) {
    return std::nullopt;
  }
}

}  // namespace vclient
