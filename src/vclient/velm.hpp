// The kernel: `Velm`, one object per backup job, the single-call facade of registration,
// volume calculation, backup, scheduling, catalogue synchronisation and restore.
//
// A `Velm` owns the job's configuration store, transfer client and server API. Building one
// for a job that has a server address and a client id replaces the root logger's remote log
// handler (one process-wide lock keeps at most one). The kernel module's one-time set-up
// (`setup_kernel_module`, run by `vclient::init()`) fixes the data directory and attaches
// the process log. Pieces that live in other modules (the backup runner, the task
// scheduler, the updater, the restore engine) are reached through `Velm::Options`, so the
// kernel builds and runs without them and tests run every branch without the machine.
// Threads: one kernel is used by one thread at a time; kernels on several threads share
// only the root logger, the configuration file and the job catalogue.
//
// The module functions `get_server`, `is_registered` (config/server.hpp) and
// `get_full_version` (version.hpp) are re-exported here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vclient/config/server.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/logger/handlers.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/processLog.hpp"
#include "vclient/runner/runContext.hpp"
#include "vclient/runner/step/calcStep.hpp"
#include "vclient/value.hpp"
#include "vclient/version.hpp"

namespace vclient {

class ConfigManager;
class StatCollector;
class VServerApi;

// The kernel module's one-time set-up: fixes the data directory (`update_data_dir`) and
// attaches the process log (console on stderr at WARNING, then "velm.log" at INFO) to the
// root logger at INFO. Later calls return the same handlers. Throws what
// `attach_process_log` throws (nothing is attached then; a later call tries again).
const ProcessLog& setup_kernel_module();

// The process log's handlers when `setup_kernel_module` has run; null handlers otherwise.
[[nodiscard]] ProcessLog kernel_process_log();

// The form of an account key that log lines and errors carry: never the key itself.
[[nodiscard]] std::string redact_key(std::string_view key);

// The sizes `gen_autotest_data` draws from (60000 twice: drawn twice as often).
[[nodiscard]] const std::vector<std::int64_t>& autotest_sizes();

class Velm {
 public:
  // What the kernel takes from outside; every member has a working default (tests replace
  // the pieces of other modules).
  struct Options {
    // Runs one whole backup over the run context. Default: the backup runner.
    std::function<void(RunContext& context)> backup_runner;
    // Writes the job's scheduled task and the update task. Default: the platform's task
    // scheduler (`make_scheduler`), `add_task` then `add_update_task`.
    std::function<void(ConfigManager& config, const std::string& jobid)> scheduler;
    // Brings the program files up to date after a backup on Windows builds. Default: the
    // updater, when `need_update` says so.
    std::function<void()> updater;
    // Restores the entries "bid_<bid>/fid_<fid>" of `bfids` into `dest` for the kernel.
    // Default: the restore engine, one `restore_fid` per entry in order, after every entry
    // id was checked (ValueError names the first malformed one, nothing restored).
    std::function<void(class Velm& kernel, const std::vector<std::string>& bfids,
                       const std::string& dest)>
        restore;
    // Downloads the job catalogue (light or whole). Default: the server API's `synchro`.
    std::function<void(VServerApi& api, bool light)> download_catalogue;
    // GUI progress messages of `synchro` and `calc`. Default: the process's channel.
    step::GuiSink gui;
    // A whole number drawn uniformly from [lo, hi]. Default: a generator seeded once per
    // kernel from the system's random source.
    std::function<std::int64_t(std::int64_t lo, std::int64_t hi)> randint;
    // Transfer client options (retry waits ...).
    ConnectionManager::Options connection;
    // Remote log handler options (name resolver ...).
    HTTPSHandler::Options https;
    // Where the informational lines ("end Backup", "Schedule error: ...") go. Null: stdout.
    std::ostream* out = nullptr;
    // Sizes drawn by `gen_autotest_data`. Empty: `autotest_sizes()`.
    std::vector<std::int64_t> autotest_sizes;
  };

  // Builds the kernel of `jobid`: the program and data directories, the configuration
  // store (creating the file or the job's section when missing, then loading the
  // configuration path again), the remote log handler (`init_logger`), the transfer client
  // and server API, the lazy-loading callback when `params.lazy_loading` is set, the
  // version banner, and the folder "tmp" in the program directory when missing (a failure
  // to make it is one WARNING). Throws ValueError for an invalid job id or the global
  // section's id "___" (before the file is touched), and what the configuration store
  // throws (ConfigNotFound, YamlError ...).
  explicit Velm(const std::string& jobid);
  Velm(const std::string& jobid, Options options);
  ~Velm();
  Velm(const Velm&) = delete;
  Velm& operator=(const Velm&) = delete;

  // Attaches the remote log handler when this kernel has none yet, the job has a server
  // address and a non-empty `params.clientid`: the root logger's remote handlers are
  // replaced by one at WARNING aimed at "/log?uid=<clientid>", under one process-wide
  // lock. A server name that cannot be resolved (or another failure to make the handler)
  // is logged as one WARNING and leaves the root logger as it was. Never throws for that;
  // throws TypeError for a `params` that is not a map.
  void init_logger();

  // Registers the machine: sets `params.server`, sends the name (reduced to ASCII, "?" for
  // the rest), the account key and the locale, and on acceptance stores the client id and
  // key, `params.registered` and a random nightly time (hour 20-23 or 00-07, minute 00-59),
  // saves, then synchronises fully when `synchro`. Returns [true, the server's map] or
  // [false, reason] ("Cannot connect" for a 201 answer). The account key never reaches a
  // log line or an error. Throws the transfer client's errors, Error for an answer that is
  // no registration reply, KeyError when the section lacks `params` or `scheduler`, and
  // what the save and the synchronisation throw.
  Value register_(const std::string& server, const std::string& name, const std::string& key,
                  const std::string& locale = "fr", bool synchro = true);

  // Measures the selection with the calculation runner; sets `params.nbfiles` in memory.
  // Returns {"total": items, "total_size": bytes}. Throws the runner's errors.
  Value calc(IterDecorator iter_decorator = {});

  // One backup of the job: false (INFO line, nothing else) when `params.active` is false;
  // otherwise synchronises, runs the backup runner over a 0600 temporary copy of the
  // catalogue (deleted on every way out), synchronises again, prints "end Backup", runs
  // the updater on Windows builds (its failure is logged at ERROR only) and returns true.
  // Throws the synchronisations' and the runner's errors, IOError/SqliteError for the copy.
  bool backup(IterDecorator iter_decorator = {});

  // Writes the job's scheduled task and the update task. Never throws: an error is printed
  // as "Schedule error:  <cause>".
  void schedule() noexcept;

  // Replaces the job catalogue by the server's copy (light: directories left unloaded) and
  // tests it; GUI messages "Synchro", then "Synchro terminée" or "Erreur synchro". Returns
  // true. Throws Error "<job> unregistered -> <cause>" when the job has no (or an empty)
  // client id or key, before any request; the download's errors otherwise.
  bool synchro(bool light = false);

  // Writes the sample files "_autotest/fichier-<c>.txt" below `base` (by default the
  // working folder). Throws IOError when a file cannot be written.
  void gen_autotest_data(const std::filesystem::path& base = std::filesystem::current_path());

  // Restores the entries `bfids` ("bid_<bid>/fid_<fid>") into `dest` ("" or "INPLACE").
  // Throws what the restore engine throws.
  void restore(const std::vector<std::string>& bfids, const std::string& dest);

  // `params.total`, 1 when absent.
  [[nodiscard]] Value get_nb_files() const;
  // The job's configuration problems: "Client not registered" (client id "X"), "Clientid
  // invalid" (empty client id), "Client key invalid" (no `clientkey` entry). Throws
  // ConfigNotFound when `params` or its `clientid` entry is absent.
  [[nodiscard]] std::vector<std::string> checkConfig() const;
  // A fresh statistics collector with the run's counters and timers at zero.
  void _initStats();
  // Lowers the console handler of the process log to DEBUG (nothing when none).
  void set_verbose();

  // ---- fields
  [[nodiscard]] const std::string& job() const { return job_; }
  [[nodiscard]] const std::string& current_dir() const { return current_dir_; }
  [[nodiscard]] const std::string& data_dir() const { return data_dir_; }
  [[nodiscard]] ConfigManager& config() { return *config_; }
  [[nodiscard]] const std::shared_ptr<HTTPSHandler>& https_handler() const { return https_handler_; }
  [[nodiscard]] ConnectionManager& con_manager() { return *con_manager_; }
  [[nodiscard]] VServerApi& vserverapi() { return *vserverapi_; }
  [[nodiscard]] const LazyLoadCallback& lazy_loading_callback() const { return lazy_loading_callback_; }
  [[nodiscard]] const std::string& client_version() const { return client_version_; }
  // Null until `_initStats`.
  [[nodiscard]] StatCollector* stat_collector() const { return stat_coll_.get(); }

 private:
  [[nodiscard]] std::ostream& out() const;
  void print_schedule_error(const std::string& cause) const noexcept;
  [[nodiscard]] std::int64_t randint(std::int64_t lo, std::int64_t hi);
  void send_gui(const std::string& label, bool end) const;
  // The client id as text for log lines; throws the unregistered-job error when the
  // client id or key is absent, null or empty.
  [[nodiscard]] std::string registered_client_id() const;
  [[nodiscard]] std::optional<std::string> tmp_path() const;

  Options options_;
  std::string job_;
  std::string current_dir_;
  std::string data_dir_;
  std::unique_ptr<ConfigManager> config_;
  std::shared_ptr<HTTPSHandler> https_handler_;
  std::unique_ptr<ConnectionManager> con_manager_;
  std::unique_ptr<VServerApi> vserverapi_;
  LazyLoadCallback lazy_loading_callback_;
  std::string client_version_;
  std::unique_ptr<StatCollector> stat_coll_;
  std::function<std::int64_t(std::int64_t, std::int64_t)> default_randint_;
};

}  // namespace vclient
