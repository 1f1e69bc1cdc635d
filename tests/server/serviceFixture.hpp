// Test helper: the local web service run in-process on a free loopback port, on folders of its
// own (data directory, program directory, configuration file), reached with a real HTTP
// client. The service thread is stopped through "/shutdown" at the end.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "server/server.hpp"
#include "testsupport/fakeOsServices.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/logging.hpp"

namespace vclient::server::testing {

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest();
  ~ServiceTest() override;

  // Options on this test's folders: any free port, no process log, cheap password hashes.
  [[nodiscard]] ServiceOptions options() const;
  // Starts the service in a thread and waits until it accepts requests, or until it ended
  // (then the port is 0 and `status()` holds its exit status).
  void start(ServiceOptions options);
  void start() { start(options()); }
  // Waits for the service thread to end; returns its exit status.
  int wait();
  // GET "/shutdown" and wait; returns the exit status.
  int shutdown();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] httplib::Client client() const;
  // A request with `headers`; the body, when given, is sent as `content_type`.
  httplib::Result request(const std::string& method, const std::string& path,
                          const std::string& body = "", const httplib::Headers& headers = {},
                          const std::string& content_type = "application/json") const;
  // The JSON body of a request that must answer `status`.
  Value json(const std::string& method, const std::string& path, const std::string& body = "",
             int status = 200) const;

  // A store on the configuration file (creating the default job when missing).
  [[nodiscard]] std::unique_ptr<ConfigManager> store() const;
  [[nodiscard]] std::string config_text() const { return vclient::testing::read_file(conf_path_); }

  // Installs a start-up test plug-in ("a", "b", "fail") as the plug-in `name`.
  void install_hook_plugin(const std::string& name, const std::string& variant) const;
  // The lines the start hooks wrote.
  [[nodiscard]] std::string hook_log() const { return vclient::testing::read_file(hook_log_); }

  [[nodiscard]] std::string service_log() const {
    return vclient::testing::read_file(data_dir_ / "server.log");
  }

  vclient::testing::TempDir tmp_;
  const std::filesystem::path data_dir_ = tmp_ / "data";
  const std::filesystem::path program_dir_ = tmp_ / "program";
  const std::filesystem::path conf_path_ = tmp_ / "velm.conf";
  const std::filesystem::path hook_log_ = tmp_ / "hooks.log";
  std::shared_ptr<vclient::testing::FakeOsServices> os_;
  std::unique_ptr<BackupOs> adapter_;
  std::unique_ptr<ScopedBos> use_;
  std::ostringstream out_, err_;

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;          // guarded by mutex_
  std::optional<int> status_;     // guarded by mutex_
  int port_ = 0;
  int saved_root_level_ = 0;
};

}  // namespace vclient::server::testing
