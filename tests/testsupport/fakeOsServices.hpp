// Test helper: OS services that answer from the test instead of the machine.
//
// Platform, environment, home folder, program folder and clock are plain fields; the
// file-system calls stay real (tests point every folder into their own TempDir), except
// that `existing` names entries that count as present (system paths the test must not
// create). Process starts, signals and the Windows services are recorded and scripted.
//
// Code that reaches the process-wide adapter runs on a fake like this:
//   auto os = std::make_shared<FakeOsServices>("linux");
//   os->home = tmp.str();                      // fallback data folder inside the TempDir
//   BackupOs adapter(os);
//   ScopedBos use(adapter);                    // bos() now gives `adapter`
//   adapter.setConfPath((tmp / "velm.conf").string());
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/lib/osServices.hpp"

namespace vclient::testing {

class FakeOsServices : public SystemOsServices {
 public:
  explicit FakeOsServices(std::string platform_name) : platform_name(std::move(platform_name)) {}

  std::string platform_name;
  std::map<std::string, std::string> env;
  std::string home = "/nonexistent-home";
  std::string local_app_data = "C:\\Users\\ann\\AppData\\Local";
  std::string exe_dir = "/nonexistent-program";
  bool is_frozen = false;
  std::set<std::string> existing;          // extra entries that count as present
  std::vector<std::string> made_dirs;      // every makeDirs call, in order (guarded by mutex)
  std::mutex mutex;
  bool real_make_dirs = true;              // create folders for real (inside a TempDir)

  double clock = 0;
  mutable std::atomic<int> clock_reads = 0;
  bool real_processes = false;             // start, signal and test real processes

  struct Start {
    std::vector<std::string> argv;
    bool search_path;
    bool waited;
  };
  std::vector<Start> starts;
  int start_errno = 0;                     // non-zero: every start fails with this errno
  std::vector<std::pair<int, int>> signals;
  std::vector<int> terminated;
  std::set<int> live_pids;

  struct ShellCall {
    std::string verb, file, parameters;
    int show;
  };
  std::vector<ShellCall> shell_calls;
  std::intptr_t shell_result = 42;
  std::string drives;
  std::map<std::string, std::uint32_t> attributes;
  std::vector<std::string> printed;

  [[nodiscard]] std::string platform() const override { return platform_name; }
  [[nodiscard]] std::optional<std::string> getenv(const std::string& name) const override {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::string homeDir() const override { return home; }
  [[nodiscard]] std::string localAppDataDir() const override { return local_app_data; }
  [[nodiscard]] double now() const override {
    ++clock_reads;
    return clock;
  }
  [[nodiscard]] std::string executableDir() const override { return exe_dir; }
  [[nodiscard]] bool frozen() const override { return is_frozen; }
  [[nodiscard]] bool exists(const std::string& path) const override {
    // System folders answer only from `existing`, whatever this machine holds.
    if (path.starts_with("/etc/")) return existing.count(path) > 0;
    return existing.count(path) > 0 || SystemOsServices::exists(path);
  }
  void makeDirs(const std::string& path) override {
    {
      std::lock_guard lock(mutex);
      made_dirs.push_back(path);
    }
    // A Windows or relative path is no folder of this machine: making it would leave a folder
    // named "C:\\Users\\..." in the working directory.
    if (real_make_dirs && path.starts_with('/')) SystemOsServices::makeDirs(path);
  }
  int spawnDetached(const std::vector<std::string>& argv, bool search_path) override {
    const int pid = record_start(argv, search_path, false);
    return real_processes ? SystemOsServices::spawnDetached(argv, search_path) : pid;
  }
  int runAndWait(const std::vector<std::string>& argv, bool search_path) override {
    const int status = record_start(argv, search_path, true);
    return real_processes ? SystemOsServices::runAndWait(argv, search_path) : status;
  }
  void sendSignal(int pid, int signal) override {
    signals.emplace_back(pid, signal);
    if (real_processes) return SystemOsServices::sendSignal(pid, signal);
    if (!live_pids.count(pid)) throw io_error("kill", std::to_string(pid), ESRCH);
  }
  [[nodiscard]] bool processExists(int pid) const override {
    if (real_processes) return SystemOsServices::processExists(pid);
    return live_pids.count(pid) > 0;
  }
  void printLine(const std::string& line) override { printed.push_back(line); }
  std::intptr_t shellExecute(const std::string& verb, const std::string& file,
                             const std::string& parameters, int show) override {
    shell_calls.push_back({verb, file, parameters, show});
    return shell_result;
  }
  [[nodiscard]] std::string logicalDriveStrings() const override { return drives; }
  [[nodiscard]] std::optional<std::uint32_t> fileAttributes(
      const std::string& path) const override {
    const auto it = attributes.find(path);
    if (it == attributes.end()) return std::nullopt;
    return it->second;
  }
  void terminateProcess(int pid) override { terminated.push_back(pid); }

 private:
  int record_start(const std::vector<std::string>& argv, bool search_path, bool waited) {
    starts.push_back({argv, search_path, waited});
    if (real_processes) return 0;
    if (start_errno != 0) throw io_error("start", argv.at(0), start_errno);
    return waited ? 0 : 4242;
  }
};

}  // namespace vclient::testing
