// StartStopBackup: the step that brackets a backup run on the backup server.
//
// At the start it opens the backup ("/start"), stores the backup id as the run context's
// `bid`, starts the statistics timer "TimeBackup" and re-aims every remote log handler of
// the root logger at "/log?uid=<client id>&bid=<backup id>". At the end it stops the timer,
// commits the catalogue copy, completes its unloaded folders, reports the entries the run
// did not see as deleted (batches of 1000), sends the statistics and closes the backup
// ("/stop", the run's last request). The catalogue entries at or below the places the walk
// could not see (`unseen_roots`) are marked seen first, so they are not reported deleted.
// Logs on the root logger. Used on the scanning thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vclient/runner/step/calcStep.hpp"
#include "vclient/runner/step/step.hpp"

namespace vclient {

class ConfigManager;
class Localdb;
class VServerApi;

namespace step {

// Backup paths below which the walk saw nothing (include roots or folders it could not
// list); asked for at the end of the run.
using UnseenPaths = std::function<std::vector<std::string>()>;

class StartStopBackup : public Step {
 public:
  // Reads `config` and `vserverapi` of `context` (KeyError when absent). `gui` receives the
  // GUI progress messages (by default the process's channel); `unseen` the places the walk
  // could not see (none when empty).
  explicit StartStopBackup(RunContext& context, GuiSink gui = {}, UnseenPaths unseen = {});

  [[nodiscard]] const char* name() const override { return "StartStopBackup"; }

  // Throws what the server API, the configuration store and the log handlers throw.
  void on_start(RunContext& context) override;
  // Throws what the catalogue, the server API and the statistics collector throw; after a
  // failure nothing later (no "/stop") is sent.
  void on_end(RunContext& context) override;

 private:
  void send(const std::string& label) const;
  // Marks seen every catalogue entry at or below the unseen places.
  void keep_unseen(Localdb& db) const;

  ConfigManager& config_;
  VServerApi& vserverapi_;
  const GuiSink gui_;
  const UnseenPaths unseen_;
};

}  // namespace step
}  // namespace vclient
