// Path conversions, directories and the configuration path of the platform adapter, on
// each platform through injected OS services. Folders live in the test's own TempDir.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "testsupport/fakeOsServices.hpp"

namespace vclient {
namespace {

using testing::FakeOsServices;
using testing::TempDir;
namespace fs = std::filesystem;

// Keeps the fake services within reach beside the adapter, so that a test can change the
// environment or the existing files after construction.
struct Adapter {
  std::shared_ptr<FakeOsServices> os;
  std::unique_ptr<BackupOs> bos;
};

// An adapter for `platform` whose home folder lies in `tmp`.
Adapter make_adapter(const std::string& platform, const TempDir& tmp) {
  auto os = std::make_shared<FakeOsServices>(platform);
  os->home = (tmp / "home").string();
  os->exe_dir = (tmp / "program").string();
  // Windows paths use backslashes, which a POSIX system would accept as part of one odd folder
  // name, so those folders are not really made.
  os->real_make_dirs = platform != "win32";
  // The constructor already picks and creates the fallback folder, so the fields above must be set
  // first.
  auto adapter = std::make_unique<BackupOs>(os);
  return {os, std::move(adapter)};
}

// One conversion to check. The same row type serves both directions; `input` and `expected` swap
// roles between a backup path and a native one.
struct PathRow {
  const char* name;
  const char* platform;
  const char* input;
  const char* expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// place of the struct's raw bytes.
void PrintTo(const PathRow& row, std::ostream* out) { *out << row.name; }

class ToBackupFilename : public ::testing::TestWithParam<PathRow> {};

TEST_P(ToBackupFilename, GivesTheBackupPath) {
  TempDir tmp;
  auto a = make_adapter(GetParam().platform, tmp);
  EXPECT_EQ(a.bos->toBackupFilename(GetParam().input), GetParam().expected);
}

// A leading letter and colon turn into a slash and the letter, with its case kept, and backslashes
// become slashes: "C:\Users" gives "/C/Users". A digit is not a drive, so "1:\x" changes in its
// backslash alone. The platform makes no difference to the drive rule, and bytes that are not
// UTF-8 pass through.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToBackupFilename,
    ::testing::Values(
        PathRow{"WindowsDrivePath", "win32", "C:\\Users\\Ann\\doc.txt", "/C/Users/Ann/doc.txt"},
        PathRow{"WindowsDriveRootKeepsCase", "win32", "c:\\", "/c/"},
        PathRow{"WindowsBareDrive", "win32", "c:", "/c"},
        PathRow{"WindowsNetworkPath", "win32", "\\\\nas\\share\\f", "//nas/share/f"},
        PathRow{"ColonElsewhereUntouched", "win32", "C:dir:x", "/Cdir:x"},
        PathRow{"DriveLetterAppliesOnEveryPlatform", "linux", "D:\\x", "/D/x"},
        PathRow{"MacBackslashInFileName", "darwin", "/tmp/a\\b", "/tmp/a/b"},
        PathRow{"MacUnchanged", "darwin", "/Users/ann/x", "/Users/ann/x"},
        PathRow{"LinuxRoot", "linux", "/", "/"},
        PathRow{"LinuxRepeatedSlashesKept", "linux", "//a//b/", "//a//b/"},
        PathRow{"DigitIsNoDrive", "win32", "1:\\x", "1:/x"},
        PathRow{"NonAsciiBytesKept", "linux", "/home/\xc3\xa9t\xe9", "/home/\xc3\xa9t\xe9"}),
    [](const auto& info) { return std::string(info.param.name); });

class ToOsFilename : public ::testing::TestWithParam<PathRow> {};

TEST_P(ToOsFilename, GivesTheNativePath) {
  TempDir tmp;
  auto a = make_adapter(GetParam().platform, tmp);
  EXPECT_EQ(a.bos->toOsFilename(GetParam().input), GetParam().expected);
}

// Off Windows, double slashes are replaced in one pass from left to right, so "///x" gives "//x"
// and "////" gives "//", while dots and backslashes stay. Windows paths are fully normalised: dot
// parts are resolved, a parent step above the drive root is dropped, and an empty path becomes
// ".".
INSTANTIATE_TEST_SUITE_P(
    Rows, ToOsFilename,
    ::testing::Values(
        PathRow{"MacDoubleSlashes", "darwin", "//Users//ann", "/Users/ann"},
        PathRow{"LinuxTripleSlashGivesTwo", "linux", "///x", "//x"},
        PathRow{"LinuxFourSlashesGiveTwo", "linux", "////", "//"},
        PathRow{"LinuxDotsKept", "linux", "/a/./b/../c", "/a/./b/../c"},
        PathRow{"LinuxBackslashKept", "linux", "/a\\b", "/a\\b"},
        PathRow{"WindowsDrivePath", "win32", "/C/Users/ann", "C:\\Users\\ann"},
        PathRow{"WindowsDriveRoot", "win32", "/c/", "c:\\"},
        PathRow{"WindowsBareDrive", "win32", "/C", "C:"},
        PathRow{"WindowsNetworkPath", "win32", "//nas/share/f", "\\\\nas\\share\\f"},
        PathRow{"WindowsNormalised", "win32", "/C/a//b/./c/../d", "C:\\a\\b\\d"},
        PathRow{"WindowsParentAboveRootDropped", "win32", "/C/../x", "C:\\x"},
        PathRow{"WindowsRelative", "win32", "a/../..", ".."},
        PathRow{"WindowsEmptyIsDot", "win32", "", "."}),
    [](const auto& info) { return std::string(info.param.name); });

// The first step keeps the dot parts and the doubled separator, giving "/C/Users/./Ann//x/../doc";
// the second one resolves them, so the round trip does not return the input text.
TEST(BackupOsPaths, WindowsNativePathRoundTripComesOutNormalised) {
  TempDir tmp;
  auto a = make_adapter("win32", tmp);
  const auto native = a.bos->toOsFilename(a.bos->toBackupFilename("C:\\Users\\.\\Ann\\\\x\\..\\doc"));
  EXPECT_EQ(native, "C:\\Users\\Ann\\doc");
}

// A single letter after the slash is read as a drive, so "/d" becomes "d:" and not a folder name.
TEST(BackupOsPaths, ToOsFilenameArrayConvertsEachInOrder) {
  TempDir tmp;
  auto a = make_adapter("win32", tmp);
  EXPECT_EQ(a.bos->toOsFilenameArray({"/C/x", "//nas/s/y", "/d"}),
            (std::vector<std::string>{"C:\\x", "\\\\nas\\s\\y", "d:"}));
}

// Off Windows a missing leading slash is added and a doubled one reduced, while on Windows a
// relative path stays relative.
TEST(BackupOsPaths, FormatPathGivesOneLeadingSlashExceptOnWindows) {
  TempDir tmp;
  auto mac = make_adapter("darwin", tmp);
  auto win = make_adapter("win32", tmp);
  EXPECT_EQ(mac.bos->formatPath("a//b"), "/a/b");
  EXPECT_EQ(mac.bos->formatPath("/a/b"), "/a/b");
  EXPECT_EQ(mac.bos->formatPath("//a"), "/a");
  EXPECT_EQ(win.bos->formatPath("a//b"), "a/b");
}

TEST(BackupOsPaths, PlatformTestsFollowTheReportedName) {
  TempDir tmp;
  struct Row {
    const char* platform;
    // The trailing underscore is needed because GNU compilers may predefine `linux` as a macro.
    bool win, linux_, mac;
  };
  // "linux2" counts as Linux as well, so an exact comparison with "linux" would be too strict. A
  // platform can also match none of the three tests.
  for (const Row& row : {Row{"win32", true, false, false}, Row{"linux", false, true, false},
                         Row{"linux2", false, true, false}, Row{"darwin", false, false, true},
                         Row{"freebsd13", false, false, false}}) {
    SCOPED_TRACE(row.platform);
    auto a = make_adapter(row.platform, tmp);
    EXPECT_EQ(a.bos->isWin32(), row.win);
    EXPECT_EQ(a.bos->isLinux(), row.linux_);
    EXPECT_EQ(a.bos->isOsX(), row.mac);
  }
}

// Scopes nest: leaving the inner one brings back the outer adapter, not the process default.
// Addresses are compared because the very same object must be returned, not an equal one.
TEST(BackupOsPaths, ScopedBosReplacesTheProcessAdapterAndRestoresIt) {
  TempDir tmp;
  auto outer = make_adapter("win32", tmp);
  auto inner = make_adapter("darwin", tmp);
  {
    ScopedBos use_outer(*outer.bos);
    EXPECT_EQ(&bos(), outer.bos.get());
    {
      ScopedBos use_inner(*inner.bos);
      EXPECT_EQ(&bos(), inner.bos.get());
    }
    EXPECT_EQ(&bos(), outer.bos.get());
  }
}

// ---- directories

class DataDir : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home() const { return (tmp / "home").string(); }
  std::string program() const { return (tmp / "program").string(); }
  // The file has to lie under the folder that `make_adapter` reports as the program directory,
  // since the names are looked up there.
  void write_info(const std::string& json) const { tmp.write("program/resources/info.json", json); }
};

// Building the adapter is enough to create the folder; no call to `update_data_dir` is needed.
TEST_F(DataDir, ConstructorCreatesTheFallbackFolder) {
  auto a = make_adapter("linux", tmp);
  EXPECT_TRUE(fs::is_directory(home() + "/.local/share/backup"));
  EXPECT_EQ(a.bos->getDataDir(), home() + "/.local/share/backup");
}

TEST_F(DataDir, FallbackFolderPerPlatform) {
  struct Row {
    const char* name;
    const char* platform;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::string xdg = (tmp / "xdg").string();
  // An empty XDG_DATA_HOME counts as unset, and an unknown platform uses the same layout as Linux.
  // The Windows row does not start from `home`.
  const std::vector<Row> rows = {
      {"Linux", "linux", {}, home() + "/.local/share/backup"},
      {"LinuxXdg", "linux", {{"XDG_DATA_HOME", xdg}}, xdg + "/backup"},
      {"LinuxEmptyXdgIsUnset", "linux", {{"XDG_DATA_HOME", ""}}, home() + "/.local/share/backup"},
      {"Mac", "darwin", {}, home() + "/Library/Application Support/backup"},
      {"Windows", "win32", {}, "C:\\Users\\ann\\AppData\\Local\\Velm Backup\\backup"},
      {"Other", "sunos5", {}, home() + "/.local/share/backup"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto os = std::make_shared<FakeOsServices>(row.platform);
    os->home = home();
    os->env = row.env;
    os->real_make_dirs = false;
    BackupOs adapter(os);
    EXPECT_EQ(adapter.getDataDir(), row.expected);
    // The list has one entry, so construction and the query together create the fallback folder
    // once and no other.
    EXPECT_EQ(os->made_dirs, std::vector<std::string>{row.expected});
  }
}

// The folder is built as base, company, product. VELM_ALT_DATADIR replaces the platform's base
// unless it is empty, and names from the information file count just when both are present; one
// alone leaves the default pair in place.
TEST_F(DataDir, UpdateDataDirRules) {
  struct Row {
    const char* name;
    const char* platform;
    std::map<std::string, std::string> env;
    const char* info;  // nullptr: no information file
    std::string expected;
  };
  const std::string alt = (tmp / "srv x").string();
  const std::vector<Row> rows = {
      {"DefaultLinux", "linux", {}, nullptr, home() + "/.local/share/Velm Backup/backup"},
      {"DefaultMac", "darwin", {}, nullptr,
       home() + "/Library/Application Support/Velm Backup/backup"},
      {"AltDataDirIsTheBase", "linux", {{"VELM_ALT_DATADIR", alt}}, nullptr,
       alt + "/Velm Backup/backup"},
      {"EmptyAltDataDirIgnored", "linux", {{"VELM_ALT_DATADIR", ""}}, nullptr,
       home() + "/.local/share/Velm Backup/backup"},
      {"InfoGivesCompanyThenProduct", "linux", {{"VELM_ALT_DATADIR", alt}},
       R"({"productName": "Safe", "companyName": "Acme", "other": 1})", alt + "/Acme/Safe"},
      {"InfoWithOnlyProductKeepsDefault", "linux", {{"VELM_ALT_DATADIR", alt}},
       R"({"productName": "Safe"})", alt + "/Velm Backup/backup"},
      {"InfoWithOnlyCompanyKeepsDefault", "linux", {{"VELM_ALT_DATADIR", alt}},
       R"({"companyName": "Acme"})", alt + "/Velm Backup/backup"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the information file of the previous row, which would otherwise decide the names in
    // this one.
    fs::remove_all(tmp / "program");
    if (row.info) write_info(row.info);
    auto os = std::make_shared<FakeOsServices>(row.platform);
    os->home = home();
    os->exe_dir = program();
    os->env = row.env;
    BackupOs adapter(os);
    adapter.update_data_dir();
    EXPECT_EQ(adapter.getDataDir(), row.expected);
    // The folder must exist after the call, not merely be reported.
    EXPECT_TRUE(fs::is_directory(row.expected));
  }
}

// Here a variable that is set but empty counts as set, unlike the data directory variables. It is
// read again on each call, since the answers follow changes made after construction, and Linux
// ignores it.
TEST_F(DataDir, MacProgramDirectoryComesFromResourcePathEvenWhenEmpty) {
  auto a = make_adapter("darwin", tmp);
  EXPECT_EQ(a.bos->getCurrentDir(), program());
  a.os->env["RESOURCEPATH"] = "";
  EXPECT_EQ(a.bos->getCurrentDir(), "");
  a.os->env["RESOURCEPATH"] = "/Applications/x/Resources";
  EXPECT_EQ(a.bos->getCurrentDir(), "/Applications/x/Resources");
  auto linux_ = make_adapter("linux", tmp);
  linux_.os->env["RESOURCEPATH"] = "/elsewhere";
  EXPECT_EQ(linux_.bos->getCurrentDir(), program());
}

TEST_F(DataDir, RealProgramDirectoryHoldsTheRunningExecutable) {
  SystemOsServices system;
  const auto dir = system.executableDir();
  ASSERT_FALSE(dir.empty());
  // The /proc link points to the running binary, so its file name must be found in the reported
  // folder. This ties the test to Linux.
  EXPECT_TRUE(fs::exists(fs::path(dir) / fs::read_symlink("/proc/self/exe").filename()));
}

// The names are read before the data directory changes, so an error leaves the folder chosen by
// the constructor in force.
TEST_F(DataDir, InfoFileThatIsNotJsonFailsAndLeavesTheFallback) {
  write_info("{not json");
  auto a = make_adapter("linux", tmp);
  EXPECT_THROW(a.bos->update_data_dir(), ValueError);
  EXPECT_EQ(a.bos->getDataDir(), home() + "/.local/share/backup");
}

TEST_F(DataDir, InfoFileWithNamesThatAreNotTextsFails) {
  // Well-formed JSON with a number where a text belongs, so the failure is a TypeError and not the
  // ValueError of a parse error.
  write_info(R"({"productName": 3, "companyName": "Acme"})");
  auto a = make_adapter("linux", tmp);
  EXPECT_THROW(a.bos->update_data_dir(), TypeError);
  EXPECT_EQ(a.bos->getDataDir(), home() + "/.local/share/backup");
}

// A missing information file means default names, but one that exists and cannot be read is an
// error, so a broken installation does not quietly use another folder.
TEST_F(DataDir, UnreadableInfoFileFails) {
  fs::create_directories(tmp / "program/resources/info.json");  // a folder cannot be read
  auto a = make_adapter("linux", tmp);
  EXPECT_THROW(a.bos->update_data_dir(), IOError);
  EXPECT_EQ(a.bos->getDataDir(), home() + "/.local/share/backup");
}

// Once `update_data_dir` has settled the folder, a second call changes nothing, even with a new
// environment. An explicit `setDataDir` does replace it, and a later update leaves that choice
// alone.
TEST_F(DataDir, FirstFixingWins) {
  auto a = make_adapter("linux", tmp);
  a.bos->update_data_dir();
  const auto fixed = a.bos->getDataDir();
  a.os->env["VELM_ALT_DATADIR"] = (tmp / "later").string();
  a.bos->update_data_dir();
  EXPECT_EQ(a.bos->getDataDir(), fixed);

  const auto chosen = (tmp / "chosen").string();
  a.bos->setDataDir(chosen);
  a.bos->update_data_dir();
  EXPECT_EQ(a.bos->getDataDir(), chosen);
  EXPECT_TRUE(fs::is_directory(chosen));
  // The plugins folder follows the data directory in force, not the one settled first.
  EXPECT_EQ(a.bos->getPluginsDir(), chosen + "/plugins");
}

// An empty text withdraws the earlier choice instead of being stored as a path.
TEST_F(DataDir, SetDataDirEmptyReturnsToTheFallback) {
  auto a = make_adapter("linux", tmp);
  a.bos->setDataDir((tmp / "d").string());
  a.bos->setDataDir("");
  EXPECT_EQ(a.bos->getDataDir(), home() + "/.local/share/backup");
}

// The path is kept although its parent is a regular file and the folder cannot be made, so a
// caller learns of the problem when using the folder, not here.
TEST_F(DataDir, SetDataDirIgnoresACreationFailure) {
  tmp.write("file", "x");
  auto a = make_adapter("linux", tmp);
  const auto below_file = (tmp / "file" / "d").string();  // ENOTDIR
  EXPECT_NO_THROW(a.bos->setDataDir(below_file));
  EXPECT_EQ(a.bos->getDataDir(), below_file);
}

// ---- configuration path

TEST_F(DataDir, MacConfigurationPathFollowsTheDataDirectory) {
  // The path is derived from the current data directory at the time of the call, so it moves when
  // `update_data_dir` does.
  auto a = make_adapter("darwin", tmp);
  EXPECT_EQ(a.bos->getConfPath(), home() + "/Library/Application Support/backup/velm.conf");
  a.bos->update_data_dir();
  EXPECT_EQ(a.bos->getConfPath(),
            home() + "/Library/Application Support/Velm Backup/backup/velm.conf");
}

TEST_F(DataDir, ConfigurationPathRules) {
  struct Row {
    const char* name;
    const char* platform;
    bool backup_conf_exists;
    // Null means that no override is set, while "" passes an empty one, which must have no effect.
    const char* override_path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"LinuxWithoutBackupConf", "linux", false, nullptr, "/etc/velm.conf"},
      {"LinuxWithBackupConf", "linux", true, nullptr, "/etc/backup.conf"},
      {"LinuxOverride", "linux", true, "/x/my.conf", "/x/my.conf"},
      {"LinuxEmptyOverrideIgnored", "linux", true, "", "/etc/backup.conf"},
      {"WindowsInDataDir", "win32", true, nullptr,
       "C:\\Users\\ann\\AppData\\Local\\Velm Backup\\backup\\velm.conf"},
      {"WindowsOverride", "win32", false, "D:\\v.conf", "D:\\v.conf"},
      {"OtherPlatformIsNotLinux", "freebsd13", true, nullptr,
       home() + "/.local/share/backup/velm.conf"},
      {"MacOverride", "darwin", false, "/y.conf", "/y.conf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = make_adapter(row.platform, tmp);
    // Added after construction, so the check for this file cannot have been settled by the
    // constructor.
    if (row.backup_conf_exists) a.os->existing.insert("/etc/backup.conf");
    if (row.override_path) a.bos->setConfPath(row.override_path);
    EXPECT_EQ(a.bos->getConfPath(), row.expected);
  }
}

}  // namespace
}  // namespace vclient
