/*
 * Drives the updater against a local TLS server, from reading the descriptor to replacing
 * installed files. The fixture lays out a program folder and a data folder, and the server answers
 * from a map of files and one HEAD status that tests change. need_update() sends conditional HEADs
 * built from the installed files' dates. install() downloads into the data folder, fetches the
 * checksum, then moves a matching file into the program folder with the server's date. Tests
 * therefore set up contents and dates first, and afterwards look at both folders, the log and the
 * recorded requests.
 */
#include "vclient/lib/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/fakeOsServices.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "testsupport/testBackupServer.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient {
namespace {

using testing::FakeOsServices;
using testing::LogCapture;
using testing::read_file;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;
using testing::TestBackupServer;
using testing::TestCa;

constexpr std::time_t kJan2019 = 1546336800;  // Tue, 01 Jan 2019 10:00:00 GMT
constexpr const char* kJan2019Text = "Tue, 01 Jan 2019 10:00:00 GMT";
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// If stat fails, the test is marked failed and the zeroed structure makes the result 0.
std::time_t mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtime;
}

// Sets access and modification time alike, in whole seconds, because HTTP dates carry no
// fractions.
void set_times(const std::filesystem::path& p, std::time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Sets the local time zone for its lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string, since the setenv() below may invalidate the pointer that
    // getenv() gave. An unset variable leaves `saved_` empty.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A zone that was not set before is removed again and not set to some text; tzset() then makes
    // the C library take up the change.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Fixture holding the whole environment of one updater. Member order matters: make_os() runs in
// the initializer list and reads `dir_`, so `dir_` must be declared before `os_`, `adapter_` wraps
// `os_`, `use_` refers to `adapter_`, and `server_` is built from `ca_`.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : os_(make_os()), adapter_(os_), use_(adapter_) {
    // Makes the client accept certificates issued by the test's own authority; without it the
    // requests to `server_` would end in a transfer error.
    set_ca_bundle(ca_.bundle_path());
    std::filesystem::create_directories(dir_ / "prog");
    adapter_.setDataDir((dir_ / "data").string());
    // Has to exist before updater() is called, since constructing an Updater reads it.
    descriptor("url: " + server_.url("/updates") + "\n");
    // The update server: files and checksums from `files_`, HEADs from `head_status_`.
    server_.set_handler([this](const RecordedRequest& r) -> std::optional<Reply> {
      // A HEAD gets the same status for whatever path it asks; a GET needs an exact path in
      // `files_` or is answered with 404.
      if (r.method == "HEAD") return Reply::status_only(head_status_);
      const auto it = files_.find(r.path());
      if (it == files_.end()) return Reply::status_only(404);
      return it->second;
    });
  }
  ~UpdaterTest() override { set_ca_bundle(""); }

  std::shared_ptr<FakeOsServices> make_os() {
    auto os = std::make_shared<FakeOsServices>("linux");
    os->home = dir_.str();
    os->exe_dir = (dir_ / "prog").string();
    return os;
  }

  void descriptor(const std::string& yaml) { dir_.write("prog/resources/app-update.yml", yaml); }
  // Builds a new Updater per call, so a descriptor rewritten in between takes effect. The text it
  // prints gathers in `out_` until a test clears it.
  Updater updater() {
    Updater::Options options;
    options.out = &out_;
    return Updater(options);
  }
  // Serves `content` as the update file `name` (Last-Modified `date` unless empty) and
  // `checksum` as its checksum file.
  void serve(const std::string& name, const std::string& content, const std::string& checksum,
             const std::string& date = kJan2019Text) {
    // With an empty `date` the header is left out altogether. Serving a name again replaces both
    // of its entries.
    Reply file = Reply::text(content);
    if (!date.empty()) file.headers.emplace_back("Last-Modified", date);
    files_["/updates/win-unpacked/" + name] = file;
    files_["/updates/win-unpacked/" + name + ".md5"] = Reply::text(checksum);
  }
  std::filesystem::path installed(const std::string& name) const { return dir_ / "prog" / name; }
  std::filesystem::path data(const std::string& name) const { return dir_ / "data" / name; }
  // Every name in the data folder, sorted.
  std::vector<std::string> data_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "data")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Puts old versions of both files in place. The dates are set after writing, because writing
  // would move them to the present.
  void install_both(std::time_t when = kJan2019) {
    dir_.write("prog/library.zip", "old library");
    dir_.write(std::string("prog/") + kNativeHashModuleFile, "old module");
    set_times(installed("library.zip"), when);
    set_times(installed(kNativeHashModuleFile), when);
  }

  TempDir dir_;
  std::shared_ptr<FakeOsServices> os_;
  BackupOs adapter_;
  ScopedBos use_;
  TestCa ca_;
  TestBackupServer server_{ca_};
  std::ostringstream out_;
  int head_status_ = 304;
  std::map<std::string, Reply> files_;
};

// Uses file_md5() itself, whose results are held against fixed digests in UpdaterMd5Test. The
// dereference relies on the file having just been written.
std::string md5_of(const std::string& content) {
  TempDir dir;
  return *file_md5(dir.write("f", content).string());
}

// ---- addresses and texts ------------------------------------------------------------------

TEST_F(UpdaterTest, AddressesLieBelowWinUnpackedOfTheDescriptorUrl) {
  const auto u = updater();
  EXPECT_EQ(u.url(), server_.url("/updates/win-unpacked/"));
  EXPECT_EQ(u.file_url("library.zip"), server_.url("/updates/win-unpacked/library.zip"));
  EXPECT_EQ(u.filelist(), (std::vector<std::string>{"library.zip", kNativeHashModuleFile}));
  // A trailing "/" in the descriptor is kept before "win-unpacked".
  descriptor("url: " + server_.url("/updates/") + "\nchannel: latest\n");
  EXPECT_EQ(updater().file_url("library.zip"), server_.url("/updates//win-unpacked/library.zip"));
}

TEST_F(UpdaterTest, BrokenDescriptorFailsTheConstruction) {
  std::filesystem::remove(dir_ / "prog/resources/app-update.yml");
  EXPECT_THROW(updater(), IOError);
  // In turn: the address is a list, the document is a sequence, the key is absent, and a quote is
  // left open. All four count as bad values, whereas a missing file is an I/O error.
  for (const char* yaml : {"url: [a, b]\n", "- url\n", "other: x\n", "url: 'x\n"}) {
    SCOPED_TRACE(yaml);
    descriptor(yaml);
    EXPECT_THROW(updater(), ValueError);
  }
}

TEST(UpdaterDateTest, HttpDatesAreEnglishAndUtcWhateverTheLocalZone) {
  // In this POSIX notation the sign is reversed, so local time is 5:45 ahead of UTC. A conversion
  // that went through local time would be off by 20700 seconds.
  ScopedTimeZone zone("NPT-5:45");
  EXPECT_EQ(http_date(kJan2019), kJan2019Text);
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parse_http_date(kJan2019Text), kJan2019);
  // The last second of a leap day, with "UTC" accepted in place of "GMT".
  EXPECT_EQ(parse_http_date("Thu, 29 Feb 2024 23:59:59 UTC"), 1709251199);
  // Each text breaks one rule: zone, month name, weekday name, day range, leap year, hour range,
  // two-digit day, date layout, and a text that is empty. Failure is reported as no value, not as
  // an exception.
  for (const char* bad : {"Tue, 01 Jan 2019 10:00:00 PST", "Tue, 01 Foo 2019 10:00:00 GMT",
                          "Xyz, 01 Jan 2019 10:00:00 GMT", "Tue, 32 Jan 2019 10:00:00 GMT",
                          "Wed, 29 Feb 2023 10:00:00 GMT", "Tue, 01 Jan 2019 24:00:00 GMT",
                          "Tue, 1 Jan 2019 10:00:00 GMT", "Tuesday, 01-Jan-19 10:00:00 GMT", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_http_date(bad), std::nullopt);
  }
}

TEST(UpdaterMd5Test, DigestIsLowerCaseHexAndNoneForAMissingFile) {
  TempDir dir;
  EXPECT_EQ(file_md5(dir.write("empty", "").string()), kEmptyMd5);
  EXPECT_EQ(file_md5(dir.write("abc", "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(file_md5((dir / "missing").string()), std::nullopt);
}

// ---- need_update --------------------------------------------------------------------------

TEST_F(UpdaterTest, MissingLibraryNeedsUpdateWithoutAnyRequest) {
  // The fixture installs no files, so the answer is known from the local side and the server is
  // not contacted.
  EXPECT_TRUE(updater().need_update());
  EXPECT_EQ(out_.str(), "local file not found\n");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdaterTest, BothNotModifiedGivesFalseAfterExactlyTwoConditionalHeads) {
  install_both();
  // The server answers 304 by default, so the first file does not settle the question and the
  // second has to be asked about as well.
  EXPECT_FALSE(updater().need_update());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/updates/win-unpacked/library.zip");
  EXPECT_EQ(requests[1].target, std::string("/updates/win-unpacked/") + kNativeHashModuleFile);
  for (const auto& r : requests) EXPECT_EQ(r.header("if-modified-since"), kJan2019Text);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(UpdaterTest, NewerLibraryGivesTrueAfterOneHead) {
  install_both();
  // A 200 to a conditional request means the file has changed since that date. The library is
  // first in the list, so its answer ends the check.
  head_status_ = 200;
  EXPECT_TRUE(updater().need_update());
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(out_.str(),
            "remote more recent " + server_.url("/updates/win-unpacked/library.zip") + "\n");
}

TEST_F(UpdaterTest, RedirectOrErrorAnsweredToTheHeadCountsAsNotNewer) {
  install_both();
  // The check is tied to a success answer: a redirect, a missing file and a server failure all
  // leave the program as it is.
  for (const int status : {302, 404, 500}) {
    SCOPED_TRACE(status);
    head_status_ = status;
    EXPECT_FALSE(updater().need_update());
  }
}

TEST_F(UpdaterTest, UntrustedServerIsATransferError) {
  install_both();
  // An authority that did not issue the server's certificate, so the handshake fails. That reaches
  // the caller as an error and is not reported as "no update".
  TestCa other;
  set_ca_bundle(other.bundle_path());
  EXPECT_THROW((void)updater().need_update(), TransferError);
}

TEST_F(UpdaterTest, PlainHttpDescriptorIsRefusedWithoutAnyRequest) {
  descriptor("url: http://" + server_.host_port() + "/updates\n");
  LogCapture log;
  auto u = updater();
  // No library is installed, which would otherwise give true, so the address check comes before
  // the look at local files.
  EXPECT_FALSE(u.need_update());
  u.install();
  EXPECT_EQ(server_.request_count(), 0u);
  const auto lines = log.lines();
  // One refusal line from need_update() and one from install().
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR updater: updater: http://" + server_.host_port() +
                          "/updates/win-unpacked/: refused: updates are fetched over https only");
  EXPECT_FALSE(std::filesystem::exists(installed("library.zip")));
}

// ---- install ------------------------------------------------------------------------------

TEST_F(UpdaterTest, ChecksumDecidesWhetherTheUpdateIsApplied) {
  const std::string content = "new library";
  const std::string digest = md5_of(content);
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Row {
    const char* name;
    std::string checksum;
    bool applied;
  };
  // Text after the digest does not matter, as the second row shows. The comparison is
  // case-sensitive, and 31 characters of the right digest are not enough.
  for (const Row& row : {Row{"lower-case digest", digest, true},
                         Row{"digest, line break and name", digest + "\n library.zip\n", true},
                         Row{"upper-case digest", upper, false},
                         Row{"digest of something else", std::string(kEmptyMd5), false},
                         Row{"short checksum", digest.substr(0, 31), false}}) {
    SCOPED_TRACE(row.name);
    // Restores the old files for each row, since an applied row replaces the library. The date
    // 1000 differs from the served one, so a changed date shows up.
    install_both(1000);
    serve("library.zip", content, row.checksum);
    LogCapture log;
    updater().install_file("library.zip");
    if (row.applied) {
      EXPECT_EQ(read_file(installed("library.zip")), content);
      EXPECT_EQ(mtime_of(installed("library.zip")), kJan2019);
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"WARNING updater: library.zip : Update applied ..."});
      // An applied download is moved, so nothing of it remains in the data folder.
      EXPECT_FALSE(std::filesystem::exists(data("library.zip")));
    } else {
      EXPECT_EQ(read_file(installed("library.zip")), "old library");
      EXPECT_EQ(mtime_of(installed("library.zip")), 1000);
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"CRITICAL updater: library.zip Wrong MD5. no update"});
      EXPECT_EQ(read_file(data("library.zip")), content);  // the download stays
    }
    EXPECT_EQ(out_.str(), "get  " + server_.url("/updates/win-unpacked/library.zip") + "\n");
    // The stream gathers text over rows, and the exact comparison above needs it empty for the
    // next one.
    out_.str("");
  }
}

TEST_F(UpdaterTest, AppliedUpdateKeepsThePermissionsOfTheInstalledFile) {
  // The download is private while it is unverified; the installed file stays readable by
  // the users who run the program.
  struct Row {
    const char* name;
    // No value means the file is removed before the update, so there is no mode to carry over and
    // 0644 is expected.
    std::optional<mode_t> before;
    mode_t after;
  };
  for (const Row& row : {Row{"readable by all", 0644, 0644}, Row{"executable", 0755, 0755},
                         Row{"owner only", 0600, 0600}, Row{"not installed yet", {}, 0644}}) {
    SCOPED_TRACE(row.name);
    install_both(1000);
    if (row.before) {
      ASSERT_EQ(::chmod(installed("library.zip").c_str(), *row.before), 0);
    } else {
      std::filesystem::remove(installed("library.zip"));
    }
    serve("library.zip", "lib", md5_of("lib"));
    updater().install_file("library.zip");
    EXPECT_EQ(read_file(installed("library.zip")), "lib");
    struct stat st {};
    ASSERT_EQ(::stat(installed("library.zip").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, row.after);
  }
}

TEST_F(UpdaterTest, InstallFetchesEachFileThenItsChecksumInListOrder) {
  install_both(1000);
  serve("library.zip", "lib", md5_of("lib"));
  serve(kNativeHashModuleFile, "mod", md5_of("mod"));
  updater().install();
  std::vector<std::string> targets;
  // Method and path are joined so that one comparison covers the kind, the number and the order of
  // the requests. A checksum follows its own file directly, before the next download starts.
  for (const auto& r : server_.requests()) targets.push_back(r.method + " " + r.target);
  const std::string base = "GET /updates/win-unpacked/";
  EXPECT_EQ(targets, (std::vector<std::string>{base + "library.zip", base + "library.zip.md5",
                                               base + kNativeHashModuleFile,
                                               base + kNativeHashModuleFile + ".md5"}));
  EXPECT_EQ(read_file(installed("library.zip")), "lib");
  EXPECT_EQ(read_file(installed(kNativeHashModuleFile)), "mod");
  EXPECT_TRUE(data_names().empty());
}

TEST_F(UpdaterTest, DataFolderOnAnotherFileSystemInstallsByCopyKeepingTheDate) {
  // mkdtemp() replaces the X characters in place, so afterwards `pattern` is the path of the new
  // folder.
  std::string pattern = "/dev/shm/vclient-updater-XXXXXX";
  if (!std::filesystem::is_directory("/dev/shm") || ::mkdtemp(pattern.data()) == nullptr) {
    GTEST_SKIP() << "no second file system";
  }
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(pattern.c_str(), &a), 0);
  ASSERT_EQ(::stat(dir_.str().c_str(), &b), 0);
  // Equal device numbers mean a plain rename would do and the copy path would go untested. The
  // folder is removed first because the skip leaves the test at once.
  if (a.st_dev == b.st_dev) {
    std::filesystem::remove_all(pattern);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  // Overrides the data folder chosen by the fixture; an Updater made from here on downloads to the
  // other file system.
  adapter_.setDataDir(pattern);
  install_both(1000);
  serve("library.zip", "lib", md5_of("lib"));
  updater().install_file("library.zip");
  EXPECT_EQ(read_file(installed("library.zip")), "lib");
  EXPECT_EQ(mtime_of(installed("library.zip")), kJan2019);
  EXPECT_TRUE(std::filesystem::is_empty(pattern));  // the download moved, no temporary left
  // A temporary file left beside the target by the copy would make this count four.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "prog"),
                          std::filesystem::directory_iterator()),
            3);  // the two files and "resources"
  std::filesystem::remove_all(pattern);
}

TEST_F(UpdaterTest, ServerDateBecomesTheFileDateAndIsSentBackInAnyTimeZone) {
  // UTC, a zone ahead of it with an odd offset, and a zone behind it with summer time rules.
  for (const char* zone : {"UTC0", "NPT-5:45", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    install_both(1000);
    serve("library.zip", "lib", md5_of("lib"));
    updater().install_file("library.zip");
    struct stat st {};
    // The times are read before the contents are touched, because reading a file may move its
    // access time.
    ASSERT_EQ(::stat(installed("library.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, kJan2019);
    EXPECT_EQ(st.st_atime, kJan2019);
    // The module was not updated and still has the date 1000; it is aligned so that both HEADs
    // carry the same header.
    set_times(installed(kNativeHashModuleFile), kJan2019);
    // Drops the two download requests, which leaves the HEADs alone for the loop below.
    server_.clear_requests();
    EXPECT_FALSE(updater().need_update());
    for (const auto& r : server_.requests()) EXPECT_EQ(r.header("if-modified-since"), kJan2019Text);
  }
}

TEST_F(UpdaterTest, CompressedBodyIsDecodedBeforeTheDigest) {
  install_both(1000);
  // Registers the checksum of the decoded text; the file entry is then replaced by the compressed
  // reply while the checksum entry stays.
  serve("library.zip", "", md5_of("plain bytes"));
  Reply gz = Reply::gzip("plain bytes");
  gz.headers.emplace_back("Content-Encoding", "gzip");
  gz.headers.emplace_back("Last-Modified", kJan2019Text);
  files_["/updates/win-unpacked/library.zip"] = gz;
  updater().install_file("library.zip");
  EXPECT_EQ(read_file(installed("library.zip")), "plain bytes");
}

TEST_F(UpdaterTest, CutDownloadLeavesTheInstalledFileByteIdenticalAndNoPartialFile) {
  install_both(1000);
  serve("library.zip", std::string(100000, 'x'), md5_of(std::string(100000, 'x')));
  // The connection ends after 5000 of 100000 bytes. The checksum served is right for the full
  // body, so the failure comes from the transfer itself.
  files_["/updates/win-unpacked/library.zip"].cut_body_at = 5000;
  EXPECT_THROW(updater().install_file("library.zip"), TransferError);
  EXPECT_EQ(read_file(installed("library.zip")), "old library");
  EXPECT_EQ(mtime_of(installed("library.zip")), 1000);
  EXPECT_TRUE(data_names().empty());
  EXPECT_EQ(server_.request_count(), 1u);  // no checksum asked for
}

TEST_F(UpdaterTest, OkAnswerWithoutUsableDateStopsTheInstallationAndMovesNothing) {
  // No header at all, and a header that is no HTTP date; both end the same way.
  for (const char* date : {"", "yesterday"}) {
    SCOPED_TRACE(date);
    install_both(1000);
    serve("library.zip", "lib", md5_of("lib"), date);
    serve(kNativeHashModuleFile, "mod", md5_of("mod"));
    server_.clear_requests();
    // The date is judged after the body is stored but before the checksum is requested. The error
    // leaves install() as a whole, so the second file is not tried.
    EXPECT_THROW(updater().install(), Error);
    EXPECT_EQ(read_file(installed("library.zip")), "old library");
    EXPECT_EQ(read_file(data("library.zip")), "lib");  // the body was written, whole
    EXPECT_EQ(data_names(), std::vector<std::string>{"library.zip"});
    EXPECT_EQ(server_.request_count(), 1u);  // neither checksum nor the next file
  }
}

TEST_F(UpdaterTest, ErrorStatusBodyIsJudgedByTheChecksumAndKeepsNoServerDate) {
  install_both(1000);
  serve("library.zip", "", md5_of("not found"));
  // Replaces the served reply together with its date header. Unlike a 200 without a date, this
  // status does not stop the installation, and the matching checksum decides.
  files_["/updates/win-unpacked/library.zip"] = Reply::text("not found", 404);
  LogCapture log;
  updater().install_file("library.zip");
  EXPECT_EQ(read_file(installed("library.zip")), "not found");
  EXPECT_NE(mtime_of(installed("library.zip")), kJan2019);
}

}  // namespace
}  // namespace vclient
