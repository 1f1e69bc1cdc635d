/*
 * Adapts paths, processes, data directories and the time offset to the platform, whose name is
 * read once from the services object at construction. System work goes through that object, except
 * that lstat calls the C library directly. The data directory, configuration path and time offset
 * are shared state under one mutex. Until setDataDir or update_data_dir fixes the data directory,
 * getDataDir answers with a computed fallback, and the plugin and default configuration paths
 * follow it. bos() hands out one process-wide instance unless a ScopedBos has put another in its
 * place.
 */
#include "vclient/lib/backupOs.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "vclient/error.hpp"
#include "vclient/utf8.hpp"

namespace vclient {

namespace {

constexpr const char* kAppName = "backup";
constexpr const char* kAppAuthor = "Velm Backup";
constexpr int kShowMinimized = 2;
constexpr std::uint32_t kFileAttributeHidden = 0x2;

// Compares ASCII ranges, so the answer does not depend on the locale and bytes of a UTF-8 sequence
// are not letters.
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Every "//" replaced by "/", left to right over non-overlapping pairs.
std::string collapse_double_slashes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    // Steps over the second slash of a pair without looking further, so "a///b" becomes "a//b":
    // longer runs shrink but do not vanish in one pass.
    if (in[i] == '/' && i + 1 < in.size() && in[i + 1] == '/') ++i;
  }
  return out;
}

// Replaces the first "//" of `in` (if any) by "/".
std::string collapse_first_double_slash(std::string in) {
  const auto at = in.find("//");
  if (at != std::string::npos) in.erase(at, 1);
  return in;
}



int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Windows: the length of the drive part of a backslash path ("C:" or "\\host\share").
std::size_t windows_drive_length(const std::string& p) {
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\' && (p.size() < 3 || p[2] != '\\')) {
    // In \\srv\data\x the host ends at index 5 and the share at 10, so the drive part is
    // \\srv\data. A host without a share, or with an empty share name, gives 0 and is folded like
    // an ordinary rooted path.
    const auto host_end = p.find('\\', 2);
    if (host_end == std::string::npos) return 0;
    const auto share_end = p.find('\\', host_end + 1);
    if (share_end == host_end + 1) return 0;
    return share_end == std::string::npos ? p.size() : share_end;
  }
  if (p.size() >= 2 && p[1] == ':') return 2;
  return 0;
}

// Windows path normalisation: "/" as "\", repeated separators, "." and ".." folded; the
// drive (or network share) prefix kept.
std::string windows_normpath(std::string path) {
  if (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\")) return path;
  std::replace(path.begin(), path.end(), '/', '\\');
  const std::size_t drive = windows_drive_length(path);
  std::string prefix = path.substr(0, drive);
  std::string rest = path.substr(drive);
  if (!rest.empty() && rest[0] == '\\') {
    prefix += '\\';
    rest.erase(0, rest.find_first_not_of('\\') == std::string::npos
                      ? rest.size()
                      : rest.find_first_not_of('\\'));
  }
  std::vector<std::string> comps;
  std::size_t start = 0;
  // With <= an empty rest still yields one empty component, which the next loop drops; the loop
  // ends because start moves past the size.
  while (start <= rest.size()) {
    std::size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    comps.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> kept;
  for (const auto& c : comps) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // C:\a\..\..\b folds to C:\b: the first ".." removes a, and the second has nothing above the
      // root to remove and is dropped. In a relative path leading ".." parts are kept, since their
      // target is unknown here.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (kept.empty() && !prefix.empty() && prefix.back() == '\\') continue;
    }
    kept.push_back(c);
  }
  // A relative path that folds away entirely, such as a\.. or the empty text, becomes "." instead
  // of an empty name.
  if (prefix.empty() && kept.empty()) kept.emplace_back(".");
  std::string out = prefix;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '\\';
    out += kept[k];
  }
  return out;
}

// One element of a Windows command line, always enclosed in double quotes: a quotation
// mark inside is escaped, and the backslashes right before it (or before the closing
// quote) are doubled.
std::string windows_quote(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // With one backslash pending before a quotation mark, three are written: two read back as
      // the backslash and the third escapes the mark.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // An argument ending in a backslash, such as C:\dir\, needs it doubled here, or it would escape
  // the closing quote and join the next argument to this one.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

// Returns null for a code without a name; run_detach then prints the number itself.
const char* shell_execute_error_name(std::intptr_t code) {
  switch (code) {
    case 0: return "ZERO";
    case 2: return "FILE_NOT_FOUND";
    case 3: return "PATH_NOT_FOUND";
    case 5: return "ACCESS_DENIED";
    case 8: return "OOM";
    case 11: return "BAD_FORMAT";
    case 26: return "SHARE";
    case 27: return "ASSOC_INCOMPLETE";
    case 28: return "DDE_TIMEOUT";
    case 29: return "DDE_FAIL";
    case 30: return "DDE_BUSY";
    case 31: return "NO_ASSOC";
    case 32: return "DLL_NOT_FOUND";
    default: return nullptr;
  }
}

// `services` must not be null, as it is used at once. The initialiser of os_ reads services_, and
// members are initialised in declaration order, so the class must declare services_ first.
BackupOs::BackupOs(std::shared_ptr<OsServices> services)
    : services_(std::move(services)), os_(services_->platform()) {
  try {
    services_->makeDirs(fallbackDataDir());
  } catch (const Error&) {
    // The folder may exist already; later file operations report their own errors.
  }
}

bool BackupOs::isWin32() const { return os_ == "win32"; }
// A prefix test, so "linux2" counts as well, while isWin32 wants the exact text. A platform that
// matches none of the three takes the non-Windows branch wherever only isWin32 is asked.
bool BackupOs::isLinux() const { return os_.starts_with("linux"); }
bool BackupOs::isOsX() const { return os_.starts_with("darwin"); }

// ---- text conversions

std::string BackupOs::encode(std::string_view in_string) const {
  // Only valid UTF-8 on Windows is converted, one byte per character: "é" (U+00E9) becomes 0xE9,
  // and anything above U+00FF, such as "€", becomes "?" and is lost. Other input is copied as it
  // is.
  if (!isWin32() || invalid_utf8_at(in_string) != std::string_view::npos) {
    return std::string(in_string);
  }
  std::string out;
  out.reserve(in_string.size());
  std::size_t i = 0;
  while (i < in_string.size()) {
    char32_t cp = 0;
    i += utf8_sequence(in_string, i, cp);  // the whole text was checked above
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return out;
}

std::string BackupOs::decode(std::string_view in_string) const {
  const auto at = invalid_utf8_at(in_string);
  if (at != std::string_view::npos) {
    throw ValueError("decode: invalid UTF-8 byte sequence at offset " + std::to_string(at));
  }
  return std::string(in_string);
}

std::string BackupOs::b64decode(std::string_view string) const {
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (const char c : string) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    const int v = base64_value(c);
    // Once a "=" was seen, a further data symbol is refused, so padding can stand only at the end;
    // white space is skipped anywhere.
    if (v < 0 || padding > 0) throw ValueError("b64decode: invalid Base64 text");
    ++symbols;
    // Old bits simply shift out of the unsigned buffer; `bits` counts those not yet written. For
    // "TWE=" 12 bits give "M" and leave 4, then 10 give "a" and leave 2, which are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Padding counts as symbols, so "TWE=" passes with four and "TWE" fails with three. Empty input
  // passes and gives an empty text.
  if (symbols % 4 != 0 || padding > 2 || (padding > 0 && (symbols - padding) % 4 + padding != 4)) {
    throw ValueError("b64decode: incorrect Base64 padding");
  }
  if (invalid_utf8_at(bytes) != std::string::npos) {
    throw ValueError("b64decode: decoded bytes are not UTF-8");
  }
  return bytes;
}

// ---- disk roots and small file tests

std::vector<std::string> BackupOs::getInitialDirectory() const {
  // Outside Windows the single root is the empty text, which joinPath passes over and formatPath
  // turns into "/".
  if (!isWin32()) return {std::string()};
  const std::string drives = services_->logicalDriveStrings();
  std::vector<std::string> letters;
  std::size_t start = 0;
  while (start < drives.size()) {
    std::size_t end = drives.find('\0', start);
    if (end == std::string::npos) end = drives.size();
    if (end > start) {
      letters.emplace_back(1, static_cast<char>(std::tolower(static_cast<unsigned char>(drives[start]))));
    }
    start = end + 1;
  }
  std::sort(letters.begin(), letters.end());
  return letters;
}

int BackupOs::isHiddenFile(const std::string& arg) const {
  if (!isWin32()) return 0;
  const auto attributes = services_->fileAttributes(arg);
  // A file whose attributes cannot be read counts as hidden.
  if (!attributes) return 1;
  return (*attributes & kFileAttributeHidden) ? 1 : 0;
}

int BackupOs::isExecutable(const std::string& filename) const {
  if (!isWin32()) return 0;
  const auto dot = filename.rfind('.');
  // A name without a dot is compared whole, and case matters: "exe" and "a.exe" give 1, "a.EXE"
  // gives 0.
  const std::string extension = dot == std::string::npos ? filename : filename.substr(dot + 1);
  return extension == "exe" ? 1 : 0;
}

struct stat BackupOs::lstat(const std::string& arg) const {
  struct stat st {};
  // On Windows stat follows a link and describes its target; elsewhere the link itself is
  // described.
  const int rc = isWin32() ? ::stat(arg.c_str(), &st) : ::lstat(arg.c_str(), &st);
  if (rc != 0) throw io_error("lstat", arg, errno);
  return st;
}

bool BackupOs::exists(const std::string& path) const { return services_->exists(path); }

// ---- path conversions

std::string BackupOs::toBackupFilename(std::string_view arg) const {
  std::string out;
  // The drive test looks at the text, not at the platform: C:\dir\a becomes /C/dir/a, with the
  // letter's case kept.
  if (arg.size() >= 2 && is_letter(arg[0]) && arg[1] == ':') {
    out.reserve(arg.size());
    out.push_back('/');
    out.push_back(arg[0]);
    out.append(arg.substr(2));
  } else {
    out.assign(arg);
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string BackupOs::toOsFilename(std::string_view arg, std::optional<std::string>) const {
  if (!isWin32()) return collapse_double_slashes(arg);
  std::string path;
  std::size_t from = 0;
  // Reverses toBackupFilename: /C/dir/a becomes C:\dir\a, which is then normalised. Outside
  // Windows only double slashes are reduced, and "." and ".." stay.
  if (arg.size() >= 2 && arg[0] == '/' && is_letter(arg[1])) {
    path.push_back(arg[1]);
    path.push_back(':');
    from = 2;
  }
  for (std::size_t i = from; i < arg.size(); ++i) path.push_back(arg[i] == '/' ? '\\' : arg[i]);
  return windows_normpath(path);
}

std::vector<std::string> BackupOs::toOsFilenameArray(const std::vector<std::string>& arr) const {
  std::vector<std::string> out;
  out.reserve(arr.size());
  for (const auto& p : arr) out.push_back(toOsFilename(p));
  return out;
}

std::string BackupOs::formatPath(std::string_view arg) const {
  std::string collapsed = collapse_double_slashes(arg);
  if (isWin32()) return collapsed;
  // "a/b" becomes "/a/b"; "/a/b" first becomes "//a/b" and loses the extra slash again, so both
  // spellings give the same path.
  return collapse_first_double_slash("/" + collapsed);
}

// ---- processes

bool BackupOs::we_are_frozen() const { return services_->frozen(); }

void BackupOs::kill(int pid) {
  // On POSIX systems a pid of 0 signals the caller's own process group and a negative one a whole
  // group or every reachable process, so these must not get through to SIGKILL.
  if (pid <= 0) throw ValueError("kill: refusing process id " + std::to_string(pid));
  if (isLinux() || isOsX()) {
    services_->sendSignal(pid, SIGKILL);
  } else if (isWin32()) {
    services_->terminateProcess(pid);
  }
}

bool BackupOs::isrunning(int pid) const { return pid > 0 && services_->processExists(pid); }

void BackupOs::run_detach(const std::vector<std::string>& cmd) {
  if (cmd.empty()) throw ValueError("run_detach: empty command");
  if (isWin32()) {
    std::string parameters;
    // Starts at 1 because the program, cmd[0], is handed over separately and must not appear among
    // its own parameters.
    for (std::size_t i = 1; i < cmd.size(); ++i) {
      if (i > 1) parameters += ' ';
      parameters += windows_quote(cmd[i]);
    }
    const std::intptr_t result = services_->shellExecute("open", cmd[0], parameters, kShowMinimized);
    // ShellExecute reports success with a value above 32. A failure is only printed, so the caller
    // does not learn of it.
    if (result <= 32) {
      const char* name = shell_execute_error_name(result);
      services_->printLine(name ? name : std::to_string(result));
    }
    return;
  }
  // macOS looks the program up in PATH like any direct start; elsewhere the first element
  // names the program file itself.
  services_->spawnDetached(cmd, os_ == "darwin");
}

void BackupOs::shutdown_computer() {
  std::vector<std::string> argv;
  if (isLinux() || isOsX()) {
    argv = {"shutdown", "-h", "now"};
  } else if (isWin32()) {
    argv = {"shutdown", "-s", "-t", "0"};
  } else {
    // An unknown platform leaves here, so runAndWait is not called with an empty command.
    return;
  }
  try {
    (void)services_->runAndWait(argv, true);
  } catch (const Error&) {
    // A failure of the shutdown command is not reported.
  }
}

// ---- directories

std::string BackupOs::joinPath(const std::string& a, const std::string& b) const {
  if (a.empty()) return b;
  if (isWin32()) {
    if (a.back() == '\\' || a.back() == '/') return a + b;
    return a + "\\" + b;
  }
  // Outside Windows an absolute second part replaces the first: "/x" and "/y" give "/y". On
  // Windows it is appended regardless. An empty second part leaves a trailing separator.
  if (!b.empty() && b[0] == '/') return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string BackupOs::userDataFolder() const {
  if (isWin32()) return services_->localAppDataDir();
  if (isOsX()) return services_->homeDir() + "/Library/Application Support/";
  // An empty XDG_DATA_HOME counts as unset, as the base-directory convention says.
  if (auto xdg = services_->getenv("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
  return services_->homeDir() + "/.local/share";
}

std::string BackupOs::fallbackDataDir() const {
  if (isWin32()) return joinPath(joinPath(userDataFolder(), kAppAuthor), kAppName);
  // Without the author level used on Windows, so this differs from update_data_dir's default
  // target: ~/.local/share/backup here, ~/.local/share/Velm Backup/backup there.
  return joinPath(userDataFolder(), kAppName);
}

std::string BackupOs::getCurrentDir() const {
  if (isOsX()) {
    if (auto resource_path = services_->getenv("RESOURCEPATH")) return *resource_path;
  }
  return services_->executableDir();
}

std::string BackupOs::getDataDir() const {
  {
    // The lock ends with this block, before the fallback is worked out. The fallback is not
    // stored, so update_data_dir can still fix the directory later.
    std::lock_guard lock(mutex_);
    if (!datadir_.empty()) return datadir_;
  }
  return fallbackDataDir();
}

std::string BackupOs::getPluginsDir() const { return joinPath(getDataDir(), "plugins"); }

void BackupOs::setDataDir(const std::string& datadir) {
  {
    std::lock_guard lock(mutex_);
    // Replaces whatever was set before, and a non-empty value makes later update_data_dir calls
    // return at once.
    datadir_ = datadir;
  }
  try {
    services_->makeDirs(datadir);
  } catch (const Error&) {
    // Exists already, or cannot be made: later file operations report their own errors.
  }
}

void BackupOs::setConfPath(const std::string& confpath) {
  std::lock_guard lock(mutex_);
  confpath_ = confpath;
}

std::string BackupOs::getConfPath() const {
  {
    std::lock_guard lock(mutex_);
    // An explicitly set path wins; an empty one counts as unset. The block releases the lock
    // before getDataDir below takes the same mutex.
    if (confpath_ && !confpath_->empty()) return *confpath_;
  }
  if (isLinux()) {
    // The second name is the answer even when neither file exists, so callers must expect a
    // missing file.
    return services_->exists("/etc/backup.conf") ? "/etc/backup.conf" : "/etc/velm.conf";
  }
  return joinPath(getDataDir(), "velm.conf");
}

long BackupOs::getTzDec() {
  {
    std::lock_guard lock(mutex_);
    // A stored 0 counts as not yet known, so at offset 0 each call asks the services again; a
    // non-zero value is kept from then on.
    if (tz_dec_ && *tz_dec_ != 0) return *tz_dec_;
  }
  const LocalZone zone = services_->localZone(services_->now());
  // The result counts west as positive, hence the minus: a utc_offset of 7200 during daylight time
  // gives -7200.
  const long offset =
      (zone.daylight_defined && zone.isdst > 0) ? -zone.utc_offset : zone.standard_west;
  std::lock_guard lock(mutex_);
  if (tz_dec_ && *tz_dec_ != 0) return *tz_dec_;  // another thread stored it first
  tz_dec_ = offset;
  return offset;
}

std::pair<std::string, std::string> BackupOs::dataDirTarget() const {
  const std::string info_path = getCurrentDir() + "/resources/info.json";
  if (!services_->exists(info_path)) return {kAppAuthor, kAppName};
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(services_->readFile(info_path));
  } catch (const nlohmann::json::exception& e) {
    throw ValueError("update_data_dir: " + info_path + ": not valid JSON: " + e.what());
  }
  // A missing file or missing key selects the default names, whereas broken JSON or a name that is
  // not a text throws, so a damaged file does not silently move the data directory.
  if (!info.is_object() || !info.contains("productName") || !info.contains("companyName")) {
    return {kAppAuthor, kAppName};
  }
  const auto& company = info["companyName"];
  const auto& product = info["productName"];
  if (!company.is_string() || !product.is_string()) {
    throw TypeError("update_data_dir: " + info_path +
                    ": companyName and productName must be texts");
  }
  return {company.get<std::string>(), product.get<std::string>()};
}

void BackupOs::update_data_dir() {
  {
    std::lock_guard lock(mutex_);
    if (!datadir_.empty()) return;
  }
  std::string base;
  // The variable replaces only the base folder; the company and product levels are still appended
  // below.
  if (auto alt = services_->getenv("VELM_ALT_DATADIR"); alt && !alt->empty()) {
    base = *alt;
  } else {
    base = userDataFolder();
  }
  // Runs without the lock because it reads a file. If it throws, datadir_ is still empty and a
  // later call can try again; the second check below keeps a directory fixed in the meantime.
  const auto [first, second] = dataDirTarget();
  const std::string target = joinPath(joinPath(base, first), second);
  std::lock_guard lock(mutex_);
  if (!datadir_.empty()) return;  // fixed meanwhile by another thread
  datadir_ = target;
  try {
    // The lock is still held here, unlike in setDataDir, so other threads asking for the data
    // directory wait until the creation attempt is over.
    services_->makeDirs(target);
  } catch (const Error&) {
    // As setDataDir: a failure of the creation is ignored.
  }
}

namespace {
// Not owned; atomic because bos() reads it without a lock.
std::atomic<BackupOs*> g_override{nullptr};
}  // namespace

BackupOs& bos() {
  if (BackupOs* replacement = g_override.load()) return *replacement;
  // Built at the first call that finds no replacement, and its constructor tries to create the
  // fallback directory; while a ScopedBos is in place from the start, that does not happen.
  static BackupOs instance;
  return instance;
}

// Remembers the replacement it displaces, so scopes can nest but must end in reverse order.
// `replacement` must outlive the scope and any use of the reference bos() returned.
ScopedBos::ScopedBos(BackupOs& replacement) : previous_(g_override.exchange(&replacement)) {}

ScopedBos::~ScopedBos() { g_override.store(previous_); }

}  // namespace vclient
