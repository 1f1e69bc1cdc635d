// The operating-system services that the platform adapter (`BackupOs`) relies on.
//
// `OsServices` is the seam between the adapter and the machine: which platform the
// program believes it runs on, the environment, the clock and local time-zone rules, the
// program's own folder, a few file-system calls, starting and killing processes, and the
// Windows services (shell-execute, drive list, file attributes, process termination). The
// adapter takes every such answer from here, so a test replaces what it needs (platform,
// environment, clock, process start ...) and runs the Windows and macOS branches on Linux.
//
// `SystemOsServices` is the real machine. Its Windows services throw NotImplementedError
// on this system. It keeps no state; every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vclient {

// The local time-zone rules at one moment (what the C library reports after tzset).
struct LocalZone {
  bool daylight_defined = false;  // the rules know daylight saving at all
  int isdst = 0;                  // daylight flag of the broken-down local time (> 0: in force)
  long utc_offset = 0;            // seconds east of UTC in force at that moment
  long standard_west = 0;         // standard offset, seconds west of UTC
};

class OsServices {
 public:
  OsServices() = default;
  OsServices(const OsServices&) = delete;
  OsServices& operator=(const OsServices&) = delete;
  virtual ~OsServices() = default;

  // The platform name as the runtime reports it: "linux", "darwin", "win32" ...
  [[nodiscard]] virtual std::string platform() const = 0;

  // The value of an environment variable; nullopt when it is not present.
  [[nodiscard]] virtual std::optional<std::string> getenv(const std::string& name) const = 0;
  // The user's home folder ($HOME, else the password database).
  [[nodiscard]] virtual std::string homeDir() const = 0;
  // Windows only: the user's local (not roaming) application-data folder.
  [[nodiscard]] virtual std::string localAppDataDir() const = 0;

  // Seconds since the epoch.
  [[nodiscard]] virtual double now() const = 0;
  // The local time-zone rules in force at `when` (seconds since the epoch).
  [[nodiscard]] virtual LocalZone localZone(double when) const = 0;

  // The folder that holds the running executable.
  [[nodiscard]] virtual std::string executableDir() const = 0;
  // Whether the program runs as a packaged build that marks itself so.
  [[nodiscard]] virtual bool frozen() const = 0;

  // Whether a file-system entry named `path` exists (a dangling link counts).
  [[nodiscard]] virtual bool exists(const std::string& path) const = 0;
  // Creates `path` with all missing parents. Throws IOError.
  virtual void makeDirs(const std::string& path) = 0;
  // The whole content of a file. Throws IOError when it cannot be read.
  [[nodiscard]] virtual std::string readFile(const std::string& path) const = 0;

  // Starts `argv` (program first) without a shell, descriptors above stderr closed in the
  // child, and does not wait for it; the child is reaped when it ends. With `search_path`
  // a program name without "/" is looked up in PATH. Returns the child's pid.
  // Throws IOError when the program cannot be started.
  virtual int spawnDetached(const std::vector<std::string>& argv, bool search_path) = 0;
  // Runs `argv` like spawnDetached and waits for that child; returns its wait status.
  // Throws IOError when the program cannot be started.
  virtual int runAndWait(const std::vector<std::string>& argv, bool search_path) = 0;
  // Sends `signal` to the process `pid`. Throws IOError (no such process, no permission).
  virtual void sendSignal(int pid, int signal) = 0;
  // Whether a process with id `pid` exists, whoever owns it.
  [[nodiscard]] virtual bool processExists(int pid) const = 0;

  // Writes one line on the standard output.
  virtual void printLine(const std::string& line) = 0;

  // Windows: ShellExecute(no window, verb, file, parameters, no folder, show); its result.
  virtual std::intptr_t shellExecute(const std::string& verb, const std::string& file,
                                     const std::string& parameters, int show) = 0;
  // Windows: GetLogicalDriveStrings, the drive roots separated (and ended) by NUL.
  [[nodiscard]] virtual std::string logicalDriveStrings() const = 0;
  // Windows: GetFileAttributes of `path`; nullopt on any error.
  [[nodiscard]] virtual std::optional<std::uint32_t> fileAttributes(
      const std::string& path) const = 0;
  // Windows: OpenProcess(PROCESS_TERMINATE, not inheritable), TerminateProcess(exit code
  // 0), CloseHandle. Throws on failure.
  virtual void terminateProcess(int pid) = 0;
};

// The real machine.
class SystemOsServices : public OsServices {
 public:
  [[nodiscard]] std::string platform() const override;
  [[nodiscard]] std::optional<std::string> getenv(const std::string& name) const override;
  [[nodiscard]] std::string homeDir() const override;
  [[nodiscard]] std::string localAppDataDir() const override;
  [[nodiscard]] double now() const override;
  [[nodiscard]] LocalZone localZone(double when) const override;
  [[nodiscard]] std::string executableDir() const override;
  [[nodiscard]] bool frozen() const override;
  [[nodiscard]] bool exists(const std::string& path) const override;
  void makeDirs(const std::string& path) override;
  [[nodiscard]] std::string readFile(const std::string& path) const override;
  int spawnDetached(const std::vector<std::string>& argv, bool search_path) override;
  int runAndWait(const std::vector<std::string>& argv, bool search_path) override;
  void sendSignal(int pid, int signal) override;
  [[nodiscard]] bool processExists(int pid) const override;
  void printLine(const std::string& line) override;
  std::intptr_t shellExecute(const std::string& verb, const std::string& file,
                             const std::string& parameters, int show) override;
  [[nodiscard]] std::string logicalDriveStrings() const override;
  [[nodiscard]] std::optional<std::uint32_t> fileAttributes(
      const std::string& path) const override;
  void terminateProcess(int pid) override;
};

}  // namespace vclient
