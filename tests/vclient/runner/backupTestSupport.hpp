// Test helper for the backup runner's tests: a job registered with a server (the stateful
// stand-in or a scripted test server), a catalogue copy from it, and one call that builds
// the run context the way the kernel does and runs a BackupRunner over it. Transfer
// retries never sleep; an end of the process is recorded instead of ending the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/catalogue.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/standin/backupServerStandin.hpp"
#include "testsupport/testCa.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/net/vserverApi.hpp"
#include "vclient/runner/backup_runner.hpp"
#include "vclient/runner/runnerTestSupport.hpp"

namespace vclient::testing {

// A transfer client whose retries do not sleep.
inline std::unique_ptr<ConnectionManager> quick_connection(const ConfigManager& config) {
  ConnectionManager::Options options;
  options.retry.sleep = [](int) {};
  return std::make_unique<ConnectionManager>(config, options);
}

class BackupFixture : public RunnerFixture {
 protected:
  BackupFixture() { set_ca_bundle(ca_.bundle_path()); }
  ~BackupFixture() override { set_ca_bundle(""); }

  // Aims the job at `host_port` and makes the scanning thread's server API.
  void use_server(const std::string& host_port) {
    config_->set("params.server", host_port);
    connection_ = quick_connection(*config_);
    api_ = std::make_unique<VServerApi>(*config_, *connection_);
  }
  // Registers the job with the server in use.
  void register_job() {
    const Value reply = api_->register_("machine", "account", "fr").json();
    config_->set("params.clientid", reply[1]["uid"]);
    config_->set("params.clientkey", reply[1]["crt"]);
  }

  struct Outcome {
    int status = 0;  // 0: `run` returned; else the status the process would end with
    std::filesystem::path copy;
  };

  // One backup of `include`: a catalogue copy made by `make_catalogue` (empty when not
  // set), the run context as the kernel fills it, and a BackupRunner over it.
  Outcome backup(const std::vector<std::string>& include, IterDecorator decorator = {}) {
    Outcome out;
    out.copy = dir_ / ("vsync" + std::to_string(++runs_) + ".db");
    if (make_catalogue) {
      make_catalogue(out.copy);
    } else {
      write_catalogue(out.copy, "");
    }
    Localdb db(out.copy.string(), api_->fetch_dir());
    if (private_copy) {
      db.tune_private_copy();
      db.ensure_lookup_indexes();
    }
    StatCollector stats;
    RunContext context;
    context.set_config(*config_);
    context.set_file_iterator(walk(include));
    context.set_iter_decorator(std::move(decorator));
    context.set_job("job1");
    context.set_uid(config_->get("params.clientid").get<std::string>());
    context.set_vkey(config_->get("params.clientkey").get<std::string>());
    context.set_shutdown_after_backup(0);
    context.set_use_vss(0);
    context.set_vserverapi(*api_);
    context.set_stat_collector(stats);
    context.set_db(db);
    BackupRunner::Options options;
    options.gui = [this](const step::GuiProgress& m) { gui_labels.push_back(m.label); };
    options.make_connection = make_connection ? make_connection : quick_connection;
    options.progress_interval = progress_interval;
    options.exit_process = [this, &out](int status) {
      out.status = status;
      if (at_exit) at_exit();
    };
    options.plugins = std::make_unique<PluginManager>(dir_ / "plugins");
    BackupRunner runner(context, std::move(options));
    try {
      runner.run();
    } catch (const ExitRequest& request) {
      if (out.status == 0) out.status = request.status;
    }
    last_stats = stats.getDict();
    return out;
  }

  TestCa ca_;
  std::unique_ptr<ConnectionManager> connection_;
  std::unique_ptr<VServerApi> api_;
  // Settings of the next backups.
  std::function<void(const std::filesystem::path&)> make_catalogue;
  // Whether the copy is set up as the kernel sets up its private copies.
  bool private_copy = false;
  ConnectionFactory make_connection;
  double progress_interval = 15.0;
  // Called where the process would end (after the status is recorded).
  std::function<void()> at_exit;
  // What the last backups left.
  std::vector<std::string> gui_labels;
  Value last_stats;

 private:
  int runs_ = 0;
};

// The fixture over the stateful stand-in, with a registered job whose catalogue copies
// come from what the stand-in holds.
class StandinBackupFixture : public BackupFixture {
 protected:
  StandinBackupFixture() {
    use_server(server_->host_port());
    register_job();
    make_catalogue = [this](const std::filesystem::path& copy) {
      server_->store().write_catalogue(uid(), false, copy);
    };
  }
  [[nodiscard]] std::string uid() const {
    return config_->get("params.clientid").get<std::string>();
  }
  // The paths of the requests since the last call.
  std::vector<std::string> new_requests() {
    const auto all = server_->request_paths();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  TempDir state_;
  std::unique_ptr<BackupServerStandin> server_ =
      std::make_unique<BackupServerStandin>(ca_, state_.path());

 private:
  std::size_t seen_ = 0;
};

}  // namespace vclient::testing
