// The platform adapter: the one place that knows the operating system and the folders.
//
// `BackupOs` tells the platform (Windows, Linux, macOS), converts native paths to backup
// paths ("/" separators, a drive "C:" written "/C") and back, knows the program directory,
// the data directory (fixed once per process by `update_data_dir`) and the configuration
// path, gives the local time-zone offset, starts detached child processes, kills a process
// and shuts the machine down. Every answer about the machine comes from its `OsServices`.
//
// Threads: one instance, `bos()`, is shared by the whole process. Its only state is the
// data directory, the configuration-path override and the cached time-zone offset, all
// guarded by one mutex, so `setDataDir`, `setConfPath` and `getTzDec` are safe against
// concurrent readers. Every other operation keeps no state.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vclient/lib/osServices.hpp"

namespace vclient {

// Name of a failure code of the Windows shell-execute call; nullptr for an undocumented one.
[[nodiscard]] const char* shell_execute_error_name(std::intptr_t code);

class BackupOs {
 public:
  // Takes the platform from `services`; creates the fallback data directory (a failure of
  // that creation is ignored).
  explicit BackupOs(std::shared_ptr<OsServices> services = std::make_shared<SystemOsServices>());
  BackupOs(const BackupOs&) = delete;
  BackupOs& operator=(const BackupOs&) = delete;

  // The platform name as the runtime reported it at construction ("linux", "darwin", "win32").
  [[nodiscard]] const std::string& os() const { return os_; }
  [[nodiscard]] bool isWin32() const;
  [[nodiscard]] bool isLinux() const;
  [[nodiscard]] bool isOsX() const;

  // ---- text conversions
  // Text to bytes in the platform's path encoding: on Windows ISO-8859-1 with "?" for what
  // it cannot hold; elsewhere (UTF-8) unchanged. Input that is not valid UTF-8 text is
  // taken as bytes already and returned unchanged.
  [[nodiscard]] std::string encode(std::string_view in_string) const;
  // Bytes to text in the file-system encoding (UTF-8). Throws ValueError when `in_string`
  // is not valid UTF-8.
  [[nodiscard]] std::string decode(std::string_view in_string) const;
  // Standard Base64 (line breaks tolerated) decoded, read as UTF-8. Throws ValueError on
  // input that is not Base64 or bytes that are not UTF-8.
  [[nodiscard]] std::string b64decode(std::string_view string) const;

  // ---- disk roots and small file tests
  // Windows: the drive letters in lower case, sorted; elsewhere one empty text.
  [[nodiscard]] std::vector<std::string> getInitialDirectory() const;
  // Windows: 1 when the hidden attribute is set or the attributes cannot be read; else 0.
  [[nodiscard]] int isHiddenFile(const std::string& arg) const;
  // Windows: 1 when the part after the last "." is exactly "exe"; elsewhere 0.
  [[nodiscard]] int isExecutable(const std::string& filename) const;
  // Status of the entry (Windows: links followed). Throws IOError.
  [[nodiscard]] struct stat lstat(const std::string& arg) const;
  // Whether an entry named `path` exists (a dangling link counts). Throws nothing.
  [[nodiscard]] bool exists(const std::string& path) const;

  // ---- path conversions
  // Native path to backup path: a leading "X:" becomes "/X", every backslash "/".
  [[nodiscard]] std::string toBackupFilename(std::string_view arg) const;
  // Backup path to native path. Windows: "/X" becomes "X:", "/" a backslash, then
  // normalised. Elsewhere: every "//" becomes "/" (one pass). `encoding` is not used.
  // Paths are taken as byte strings in the file-system encoding; nothing is checked.
  [[nodiscard]] std::string toOsFilename(std::string_view arg,
                                         std::optional<std::string> encoding = {}) const;
  [[nodiscard]] std::vector<std::string> toOsFilenameArray(
      const std::vector<std::string>& arr) const;
  // "//" collapsed (one pass); except on Windows with exactly one leading "/".
  [[nodiscard]] std::string formatPath(std::string_view arg) const;

  // ---- processes
  [[nodiscard]] bool we_are_frozen() const;
  // Ends the process at once (signal 9; on Windows TerminateProcess).
  // Requires: pid > 0 (throws ValueError otherwise). Throws IOError from the system.
  void kill(int pid);
  // Whether a process with id `pid` exists on this machine, whoever owns it; false for
  // pid <= 0.
  [[nodiscard]] bool isrunning(int pid) const;
  // Starts `cmd` (program first) without waiting. Windows: shell-execute, a failure is
  // written by name as one line on the standard output. Elsewhere: no shell, descriptors
  // above stderr closed in the child, the child reaped when it ends; throws IOError when
  // the program cannot be started. Requires: `cmd` not empty (throws ValueError).
  void run_detach(const std::vector<std::string>& cmd);
  // Runs the platform's shutdown command and waits for it; failures are ignored.
  void shutdown_computer();

  // ---- directories
  // The program directory.
  [[nodiscard]] std::string getCurrentDir() const;
  // The fixed data directory, or the fallback data directory while none is fixed.
  [[nodiscard]] std::string getDataDir() const;
  [[nodiscard]] std::string getPluginsDir() const;
  // Fixes the data directory (empty: back to unfixed) and creates it; a failure of the
  // creation is ignored.
  void setDataDir(const std::string& datadir);
  void setConfPath(const std::string& confpath);
  // The configuration path: the override, else on Linux "/etc/backup.conf" when it exists
  // or "/etc/velm.conf", else "velm.conf" in the data directory.
  [[nodiscard]] std::string getConfPath() const;
  // Seconds west of UTC (daylight offset while daylight saving is in force); kept for the
  // life of the object once it is not 0.
  [[nodiscard]] long getTzDec();
  // Fixes the data directory unless already fixed: base $VELM_ALT_DATADIR (when present and
  // not empty) or the user data folder, then "Velm Backup"/"backup", or companyName/
  // productName of "resources/info.json" in the program directory. Throws IOError when
  // that file cannot be read, ValueError when it is not JSON, TypeError when the names
  // are not texts; the data directory then stays unfixed.
  void update_data_dir();

  // The user's application-data folder of the platform (no application name below it).
  [[nodiscard]] std::string userDataFolder() const;
  // `a` joined with `b` by the platform's separator.
  [[nodiscard]] std::string joinPath(const std::string& a, const std::string& b) const;

 private:
  [[nodiscard]] std::string fallbackDataDir() const;
  // The two folder levels below the base of the data directory. Throws as update_data_dir.
  [[nodiscard]] std::pair<std::string, std::string> dataDirTarget() const;

  // Constant after construction.
  const std::shared_ptr<OsServices> services_;
  const std::string os_;

  mutable std::mutex mutex_;
  std::string datadir_;                 // guarded by mutex_
  std::optional<std::string> confpath_; // guarded by mutex_
  std::optional<long> tz_dec_;          // guarded by mutex_
};

// The process-wide adapter on the real machine, made on first use; while a `ScopedBos`
// lives, its replacement instead.
BackupOs& bos();

// Makes `bos()` give `replacement` for the life of this object, so that a test runs code
// that reaches `bos()` on its own folders and platform (the machine's adapter is then not
// even made). Install it before starting threads that call `bos()`; when it ends, the previous
// answer of `bos()` comes back.
class ScopedBos {
 public:
  explicit ScopedBos(BackupOs& replacement);
  ~ScopedBos();
  ScopedBos(const ScopedBos&) = delete;
  ScopedBos& operator=(const ScopedBos&) = delete;

 private:
  BackupOs* previous_;
};

}  // namespace vclient
