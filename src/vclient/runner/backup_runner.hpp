// BackupRunner: one backup run of one job.
//
// The kernel fills the run context (configuration, walk, server API, statistics, catalogue
// copy ...) and calls `run` once; that thread becomes the scanning thread. The runner
// builds the step chain (StartStopBackup, [SnapvssStep on Windows with `use_vss`],
// CalcStep, CheckMTime, [ShutdownStep]), creates the four work queues (metadata 500,
// whole-file 500, segment 500, multi-file 5000), lets the steps open the backup, starts 13
// worker threads (3 whole-file, 5 segment, 3 multi-file, 1 metadata, 1 progress), passes
// every item of the walk through the chain, waits until every queued item has been handled
// (metadata queue first), stops and joins every worker, and ends the run through the
// steps' ends. No worker outlives `run`.
//
// Failure rule: an unexpected error on any thread of the run is written with its trace to
// standard error and logged at CRITICAL on "vclient.backup_runner"; an exit request raised
// by a worker counts as a failure with its own status (255). The run's catalogue copies
// (its own and the folder read-ahead's) are deleted and the process ends with status 1 (or
// the request's status) at once. An exit request on the scanning thread leaves `run` to the
// caller once the workers are joined.
// Logs on "vclient.backup_runner".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vclient/runner/base_runner.hpp"
#include "vclient/runner/step/calcStep.hpp"
#include "vclient/runner/workerEnv.hpp"

namespace vclient {

class BackupRunner : public BaseRunner {
 public:
  // The limit of the segment checks of one file.
  static constexpr int MAX_BIGFULL_COUNT = 6;

  struct Options {
    // Receives the GUI progress messages; empty: the process's GUI channel.
    step::GuiSink gui;
    // Makes each worker's transfer client; empty: the usual one over the configuration.
    ConnectionFactory make_connection;
    // Seconds between two progress reports to the server.
    double progress_interval = 15.0;
    // Ends the process with a status; empty: at once, without clean-up (std::_Exit).
    // When it returns (tests), the run stops its workers and `run` throws
    // ExitRequest{status}.
    std::function<void(int status)> exit_process;
    // The plug-ins; null: those of the data directory.
    std::unique_ptr<PluginManager> plugins;
  };

  // Sends the GUI message "Initialisation" and builds the chain. Throws KeyError when the
  // context lacks `db`, `vserverapi`, `shutdown_after_backup`, `config` (or `use_vss` on
  // Windows).
  explicit BackupRunner(RunContext& context);
  BackupRunner(RunContext& context, Options options);
  // Stops and joins the workers still running (after an error left `run`).
  ~BackupRunner() override;

  // The whole run (see above). Throws ExitRequest from the scanning thread; every other
  // error ends the process under the failure rule.
  void run() override;
  // The base runner's end over the runner's own context.
  void on_end(RunContext& context) override;

 private:
  void run_unguarded();
  void start_thread();
  // Raises the progress stop, closes the queues and joins every worker. Idempotent.
  void stop_workers();
  // The failure rule for the error being handled (null: an exit request with `status`).
  void fail(const char* where, std::exception_ptr error, int status);
  // Runs a worker body under the failure rule.
  void guarded(const char* where, const std::function<void()>& body);
  void close_queues();

  Options options_;
  Localdb& db_;
  VServerApi& vserverapi_;
  StopSignal progress_stop_;
  std::vector<std::thread> workers_;
  // Backup paths below which the walk saw nothing, taken at the end of the walk.
  std::vector<std::string> unseen_;

  std::mutex failure_mutex_;
  int failure_status_ = 0;  // guarded by failure_mutex_; 0 while nothing failed
  std::atomic<bool> failed_{false};
};

}  // namespace vclient
