// The asset step of the local web service (default and branding archives, the download of
// the branding archive over HTTPS) and the static route's refusals, on real folders.
#include "server/webAssets.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/router.hpp"
#include "server/serviceFixture.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/testBackupServer.hpp"
#include "testsupport/testCa.hpp"
#include "vclient/cHandle.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient::server::testing {
namespace {

namespace fs = std::filesystem;
using vclient::testing::read_file;

enum class Kind { kFile, kFolder, kLink };

struct Entry {
  std::string name;
  std::string data;  // the content, or the target of a link
  Kind kind = Kind::kFile;
};

using ArchiveWriter = CHandle<archive, archive_write_free>;
using ArchiveEntry = CHandle<archive_entry, archive_entry_free>;

// A deflated zip archive of `entries` at `path`, written by libarchive.
void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
  // The program folder need not exist yet, so the helper makes it. The ASSERTs below end only this
  // helper, not the test that called it.
  fs::create_directories(path.parent_path());
  ArchiveWriter writer(archive_write_new());
  archive* a = writer.get();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    ArchiveEntry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    if (e.kind == Kind::kFolder) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
    } else if (e.kind == Kind::kLink) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_set_symlink(entry.get(), e.data.c_str());
    } else {
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0644);
      // The size has to be known before the header is written, and libarchive accepts no more data
      // for the member than was announced.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry.get()), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Kind::kFile && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
  }
  // Closing writes the directory of the archive. Doing it here, and not leaving it to the handle,
  // lets the test see an error.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
}

// Low byte first, as zip requires: 0x1234 becomes the bytes 34 12. `put_u32` does the same with
// the two halves, so 0x04034b50 becomes 50 4b 03 04.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

struct StoredMember {
  std::string name;
  std::string data;
  bool bad_crc = false;  // store a CRC-32 that does not match the content
};

// A zip archive of stored (uncompressed) members, written byte by byte.
std::string stored_zip(const std::vector<StoredMember>& members) {
  // The directory entries are collected in `central` while the members go to `out`, because the
  // directory follows the last member and must state where each one begins.
  std::string out, central;
  for (const StoredMember& m : members) {
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    // XOR with a value other than zero changes the CRC for certain, whatever the content is. The
    // wrong value goes into both headers, so they still agree with each other and only the content
    // contradicts them.
    if (m.bad_crc) crc ^= 0x5a5a5a5a;
    // Taken before the header of the member is added, so it points at the start of that header, as
    // the directory entry needs.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(m.data.size());
    const auto name_size = static_cast<std::uint16_t>(m.name.size());
    put_u32(out, 0x04034b50);
    for (std::uint16_t v : {20, 0, 0, 0, 0x21})
      put_u16(out, v);  // version, flags, stored, time, date
    for (std::uint32_t v : {crc, size, size}) put_u32(out, v);
    put_u16(out, name_size);
    put_u16(out, 0);
    out += m.name + m.data;

    put_u32(central, 0x02014b50);
    for (std::uint16_t v : {20, 20, 0, 0, 0, 0x21}) put_u16(central, v);
    for (std::uint32_t v : {crc, size, size}) put_u32(central, v);
    for (std::uint16_t v :
         {name_size, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{0}})
      put_u16(central, v);
    put_u32(central, 0);  // external attributes
    put_u32(central, offset);
    central += m.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // The end record is 22 bytes long as it has no comment: 4 for the signature, four fields of 2,
  // two of 4, and 2 for the comment length. The tests that cut the archive rely on this size.
  put_u32(out, 0x06054b50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(members.size()));
  put_u16(out, static_cast<std::uint16_t>(members.size()));
  put_u32(out, static_cast<std::uint32_t>(central.size()));
  put_u32(out, central_offset);
  put_u16(out, 0);
  return out;
}

// Every path below `root` (relative, sorted), folders included.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing `root` gives an empty list instead of an exception. Linked
  // folders are listed but not entered.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// For messages whose end is not fixed by the test, such as an error text from the system or a
// library.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.starts_with(prefix); });
}

// Runs the asset step on the folders of the base fixture and captures the log. Archives go into
// `program_dir_`, and results are read from `static_`, which exists and is empty when a test
// begins.
class WebAssetsTest : public ServiceTest {
 protected:
  WebAssetsTest() { fs::create_directories(static_); }
  // Takes back the bundle that the derived download fixture sets, so that later tests do not
  // inherit it. The derived members, among them its `TestCa`, are already destroyed when this
  // runs.
  ~WebAssetsTest() override { set_ca_bundle(""); }

  void set_custom_url(const std::string& url) const {
    // Replaces the whole configuration file with the global section alone. The address stands in
    // single quotes, so it must not contain one.
    tmp_.write("velm.conf", "___:\n  custom_url: '" + url + "'\n");
  }
  [[nodiscard]] std::string custom_zip() const { return (program_dir_ / "custom.zip").string(); }
  [[nodiscard]] std::string asset(const std::string& name) const {
    return read_file(static_ / name);
  }

  const fs::path static_ = data_dir_ / "static";
  vclient::testing::LogCapture log_;
};

TEST_F(WebAssetsTest, WithNoArchiveAndNoAddressNothingIsFetchedUnpackedOrLogged) {
  tmp_.write("data/static/old.txt", "kept");
  run_asset_step();
  // The old file is still there: the step adds to the static folder and does not empty it first.
  EXPECT_EQ(tree(static_), std::vector<std::string>{"old.txt"});
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(fs::exists(custom_zip()));
}

TEST_F(WebAssetsTest, DefaultArchiveOfProgramFolderWinsOverResourcesAndResourcesServesAlone) {
  write_zip(program_dir_ / "Resources" / "static.zip", {{"index.html", "from resources"}});
  run_asset_step();
  EXPECT_EQ(asset("index.html"), "from resources");

  write_zip(program_dir_ / "static.zip",
            {{"app/", "", Kind::kFolder}, {"app/index.html", "from program"}});
  // The archive in Resources is still in place. With its earlier result removed, an `index.html`
  // in the tree below would show that it had been unpacked as well.
  fs::remove(static_ / "index.html");
  run_asset_step();
  EXPECT_EQ(tree(static_), (std::vector<std::string>{"app", "app/index.html"}));
  EXPECT_EQ(asset("app/index.html"), "from program");
}

TEST_F(WebAssetsTest, BrandingArchiveOverridesSameNamesAndKeepsTheOtherDefaults) {
  write_zip(program_dir_ / "static.zip",
            {{"index.html", "default"}, {"img/logo.png", "default logo"}});
  write_zip(custom_zip(), {{"img/logo.png", "brand logo"}, {"brand.css", "body{}"}});
  // The defaults are unpacked first and the branding over them, so a name in both archives ends up
  // with the branding content.
  run_asset_step();
  EXPECT_EQ(asset("index.html"), "default");
  EXPECT_EQ(asset("img/logo.png"), "brand logo");
  EXPECT_EQ(asset("brand.css"), "body{}");
  EXPECT_TRUE(fs::exists(custom_zip())) << "a sound branding archive stays";
  const auto lines = log_.lines();
  EXPECT_TRUE(has_line(lines, "WARNING server: opening custom zipfile at " + custom_zip()));
  EXPECT_TRUE(has_line(lines, "WARNING server: extracting custom zipfile"));
}

TEST_F(WebAssetsTest, BrandingArchiveIsLookedForInResourcesOnMacOnly) {
  for (const std::string platform : {"linux", "darwin"}) {
    SCOPED_TRACE(platform);
    auto os = std::make_shared<vclient::testing::FakeOsServices>(platform);
    os->exe_dir = program_dir_.string();
    BackupOs adapter(os);
    // Makes the adapter the current one until the end of this round. It is declared after
    // `adapter`, so it is undone before the adapter goes away.
    ScopedBos use(adapter);
    const std::string expected =
        platform == "darwin" ? (program_dir_ / "Resources" / "custom.zip").string() : custom_zip();
    EXPECT_EQ(get_custom_path(), expected);
  }
}

TEST_F(WebAssetsTest, MemberWithBadCrcLeavesEveryMemberUnwritten) {
  const std::vector<StoredMember> sound = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};
  // The bad member comes second on purpose. Unpacking that checked each member only as it wrote it
  // would already have left "a.txt" behind, so the whole archive has to be checked before the
  // first write.
  const std::vector<StoredMember> broken = {{"a.txt", "alpha"}, {"b.txt", "bravo", true}};

  // The hand-made archive is sound when its CRCs match ...
  tmp_.write("program/custom.zip", stored_zip(sound));
  extract_compressed_data();
  EXPECT_EQ(tree(static_), (std::vector<std::string>{"a.txt", "b.txt"}));

  // ... and with one bad CRC nothing at all is written, as branding or as defaults.
  fs::remove_all(static_);
  fs::create_directories(static_);
  tmp_.write("program/custom.zip", stored_zip(broken));
  // Drops the lines of the good run, so that the checks below see only the second one.
  log_.clear();
  extract_compressed_data();
  EXPECT_TRUE(tree(static_).empty());
  EXPECT_FALSE(fs::exists(custom_zip()));
  const auto lines = log_.lines();
  EXPECT_TRUE(
      has_line(lines, "ERROR server: " + custom_zip() + " is not a zipfile or is corrupted"));
  EXPECT_TRUE(has_line(lines, "WARNING server: removing " + custom_zip()));

  tmp_.write("program/static.zip", stored_zip(broken));
  // The same damage has two outcomes. A corrupt branding archive is logged and removed and the
  // call returns; a corrupt default archive throws. The branding archive is already gone here, so
  // the error comes from the default one.
  EXPECT_THROW(extract_compressed_data(), BadZipFile);
  EXPECT_TRUE(tree(static_).empty());
}

TEST_F(WebAssetsTest, ArchiveCutOffInItsDirectoryIsCorruptAndUnpacksNothing) {
  // Every member's content and CRC are whole; only the tail of the archive is missing, as
  // after a download that ended early without the server saying how long the body was.
  const std::string whole = stored_zip({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  struct Case {
    const char* label;
    std::size_t cut;  // bytes missing at the end
  };
  // The end record takes the last 22 bytes. Cutting 10 leaves part of it, cutting 22 removes it
  // exactly, and cutting 30 also takes 8 bytes from the directory entry of "b.txt".
  for (const Case& c : {Case{"end record cut", 10}, Case{"end record missing", 22},
                        Case{"directory cut short", 30}}) {
    SCOPED_TRACE(c.label);
    tmp_.write("cut.zip", whole.substr(0, whole.size() - c.cut));
    EXPECT_THROW(unzip((tmp_ / "cut.zip").string()), BadZipFile);
    EXPECT_TRUE(tree(static_).empty());
  }

  tmp_.write("program/custom.zip", whole.substr(0, whole.size() - 30));
  extract_compressed_data();
  EXPECT_TRUE(tree(static_).empty());
  EXPECT_FALSE(fs::exists(custom_zip())) << "removed, so that the next start fetches it again";
  EXPECT_TRUE(has_line(log_.lines(),
                       "ERROR server: " + custom_zip() + " is not a zipfile or is corrupted"));
}

TEST_F(WebAssetsTest, DefaultArchiveNotZipEndsTheStepBeforeTheBrandingArchive) {
  tmp_.write("program/static.zip", "<html>not a zip</html>");
  write_zip(custom_zip(), {{"brand.css", "body{}"}});
  EXPECT_THROW(extract_compressed_data(), BadZipFile);
  EXPECT_TRUE(tree(static_).empty());
  // The default archive comes first and its error ends the call, so the branding archive is
  // neither unpacked nor removed.
  EXPECT_TRUE(fs::exists(custom_zip()));
}

TEST_F(WebAssetsTest, UnreadableDefaultArchiveEndsTheServiceWithStatusOne) {
  fs::create_directories(program_dir_ / "static.zip");  // a folder: opens, but cannot be read
  ServiceOptions o = options();
  o.asset_step = run_asset_step;
  start(o);
  // The step runs before the service accepts requests. Its error ends the service, so `start`
  // returns with port 0 and `wait` gives the exit status.
  EXPECT_EQ(port(), 0);
  EXPECT_EQ(wait(), 1);
  EXPECT_TRUE(has_line_starting(log_.lines(),
                                "ERROR server: read: " + (program_dir_ / "static.zip").string()));
}

TEST_F(WebAssetsTest, ServiceStartsWithTheAssetsUnpackedAndServesThem) {
  write_zip(program_dir_ / "static.zip", {{"index.html", "<p>hello</p>"}});
  // The file lies right beside the static folder. A target that climbed one level would find real
  // content, so the 404s below do not come from a missing file.
  tmp_.write("data/velm.conf", "secret conf");
  ServiceOptions o = options();
  o.asset_step = run_asset_step;
  start(o);
  ASSERT_NE(port(), 0) << err_.str();
  const auto result = client().Get("/static/index.html");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "<p>hello</p>");
  // The same path three times: plain, with encoded dots, and with an encoded slash.
  for (const std::string target :
       {"/static/../velm.conf", "/static/%2e%2e/velm.conf", "/static/..%2fvelm.conf"}) {
    SCOPED_TRACE(target);
    const auto refused = client().Get(target);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
  }
  EXPECT_EQ(shutdown(), 0);
}

// Member names and where they land; every row also proves nothing lands outside.
struct NameCase {
  const char* label;
  std::string member;
  std::vector<std::string> tree;  // what the static folder holds afterwards
};

TEST_F(WebAssetsTest, MemberNamesStayInsideTheStaticFolder) {
  // A ".." is dropped and not resolved: "a/../../b/x" becomes a, b, x, where resolving would have
  // left the folder. A leading "/" or drive is dropped too, and a backslash separates like "/".
  // When nothing remains, as for "../..", the member is skipped without an error.
  const std::vector<NameCase> cases = {
      {"parent", "../x", {"x"}},
      {"parents deep", "a/../../b/x", {"a", "a/b", "a/b/x"}},
      {"absolute", "/x", {"x"}},
      {"drive and backslashes", "C:\\x", {"x"}},
      {"drive with slash", "c:/d/x", {"d", "d/x"}},
      {"dots", "./d/./x", {"d", "d/x"}},
      {"only dots", "../..", {}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(static_);
    fs::create_directories(static_);
    write_zip(tmp_ / "names.zip", {{c.member, "payload"}});
    unzip((tmp_ / "names.zip").string());
    EXPECT_EQ(tree(static_), c.tree);
    // The places one and two levels above the static folder, and the root of the file system,
    // where these names would lead if taken literally.
    EXPECT_FALSE(fs::exists(data_dir_ / "x"));
    EXPECT_FALSE(fs::exists(tmp_ / "x"));
    EXPECT_FALSE(fs::exists(fs::path("/x")));
  }
}

TEST_F(WebAssetsTest, LinkMembersAreNotCreated) {
  write_zip(tmp_ / "links.zip", {{"up", "..", Kind::kLink},
                                 {"conf", conf_path_.string(), Kind::kLink},
                                 {"index.html", "page"}});
  unzip((tmp_ / "links.zip").string());
  // The links are skipped quietly and the ordinary file after them is still unpacked. A created
  // link would appear as an additional entry, since `tree` lists links as well.
  EXPECT_EQ(tree(static_), std::vector<std::string>{"index.html"});
}

TEST_F(WebAssetsTest, LinksAlreadyInTheStaticFolderAreNeverFollowed) {
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  tmp_.write("outside/f", "untouched");
  // Two links that were there before unpacking: a folder link on the way to a member, and a file
  // link at the very place of one. They are handled differently below.
  fs::create_directory_symlink(outside, static_ / "sub");
  fs::create_symlink(outside / "f", static_ / "f");

  write_zip(tmp_ / "over_file_link.zip", {{"f", "new"}});
  unzip((tmp_ / "over_file_link.zip").string());
  EXPECT_EQ(read_file(outside / "f"), "untouched");
  EXPECT_FALSE(fs::is_symlink(static_ / "f")) << "the link is replaced by the file";
  EXPECT_EQ(asset("f"), "new");

  write_zip(tmp_ / "through_folder_link.zip", {{"sub/f", "new"}});
  // A link in the place of a folder is an error and not replaced, unlike the file link above.
  // Writing through it would have changed the file in `outside`.
  EXPECT_THROW(unzip((tmp_ / "through_folder_link.zip").string()), AssetFolderError);
  EXPECT_EQ(read_file(outside / "f"), "untouched");
  EXPECT_EQ(tree(outside), std::vector<std::string>{"f"});
}

TEST_F(WebAssetsTest, MemberComponentsDropEverythingThatLeavesTheFolder) {
  EXPECT_EQ(member_components("a/b\\c"), (std::vector<std::string>{"a", "b", "c"}));
  // The slashes in front are removed before the drive is looked for, so "Z:" still counts as being
  // at the start.
  EXPECT_EQ(member_components("//Z:/a"), std::vector<std::string>{"a"});
  EXPECT_EQ(member_components("a/C:/b"), (std::vector<std::string>{"a", "C:", "b"}))
      << "a drive letter counts only at the start";
  EXPECT_TRUE(member_components("./../").empty());
}

// ---- the download of the branding archive

class CustomDownloadTest : public WebAssetsTest {
 protected:
  // Trusts the test authority for the downloads and provides a default archive, so each test can
  // tell from `index.html` whether the defaults or the branding were unpacked last.
  CustomDownloadTest() {
    set_ca_bundle(ca_.bundle_path());
    write_zip(program_dir_ / "static.zip", {{"index.html", "default"}});
  }

  // Must stay above `server_`, which is built from it.
  vclient::testing::TestCa ca_;
  vclient::testing::TestBackupServer server_{ca_};
};

TEST_F(CustomDownloadTest, ArchiveFetchedOverVerifiedHttpsIsKeptAndUnpacked) {
  write_zip(tmp_ / "served.zip", {{"index.html", "branded"}});
  server_.enqueue(vclient::testing::Reply::text(read_file(tmp_ / "served.zip")));
  set_custom_url(server_.url("/brand/custom.zip"));
  run_asset_step();
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/brand/custom.zip");
  EXPECT_EQ(asset("index.html"), "branded");
  // The download is stored byte for byte as served, and it is kept because it is sound.
  EXPECT_EQ(read_file(custom_zip()), read_file(tmp_ / "served.zip"));
  EXPECT_TRUE(has_line(log_.lines(), "WARNING server: downloading custom zipfile from " +
                                         server_.url("/brand/custom.zip")));

  // Present now: the next start unpacks it without asking the server again.
  run_asset_step();
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(CustomDownloadTest, UnreachableOrRefusedAddressLogsTheErrorAndStillUnpacksDefaults) {
  vclient::testing::TestCa other;
  // This server presents a certificate from an authority that is not in the bundle set by the
  // fixture.
  vclient::testing::TestBackupServer untrusted(other);
  struct Case {
    const char* label;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"nothing listens", "https://127.0.0.1:1/custom.zip"},
      {"certificate of another authority", untrusted.url("/custom.zip")},
      {"plain http", "http://127.0.0.1:" + std::to_string(server_.port()) + "/custom.zip"},
      {"error status", server_.url("/missing.zip")},
  };
  // The default reply serves the "error status" row, the one row whose request reaches this
  // server.
  server_.set_default(vclient::testing::Reply::status_only(404));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each round with an empty folder, so the `index.html` found at its end was unpacked in
    // that round, after the failed download.
    fs::remove_all(static_);
    fs::create_directories(static_);
    set_custom_url(c.url);
    log_.clear();
    run_asset_step();
    EXPECT_TRUE(has_line_starting(log_.lines(), "ERROR server: Unable to get custom zipfile: "));
    EXPECT_FALSE(fs::exists(custom_zip()));
    EXPECT_EQ(asset("index.html"), "default");
  }
  // The connection is given up during the certificate check, before a request is sent.
  EXPECT_EQ(untrusted.request_count(), 0u);
  EXPECT_EQ(server_.request_count(), 1u) << "only the https request with a trusted certificate";
}

TEST_F(CustomDownloadTest, HtmlPageSavedAsBrandingArchiveIsReportedAndRemoved) {
  // The download itself succeeds here, so the problem shows only when the file is opened as an
  // archive. The defaults were unpacked before that and stay.
  server_.set_default(vclient::testing::Reply::text("<html><body>login</body></html>"));
  set_custom_url(server_.url("/custom.zip"));
  run_asset_step();
  const auto lines = log_.lines();
  EXPECT_TRUE(
      has_line(lines, "ERROR server: " + custom_zip() + " is not a zipfile or is corrupted"));
  EXPECT_TRUE(has_line(lines, "WARNING server: removing " + custom_zip()));
  EXPECT_FALSE(fs::exists(custom_zip()));
  EXPECT_EQ(tree(static_), std::vector<std::string>{"index.html"});

  run_asset_step();
  EXPECT_EQ(server_.request_count(), 2u) << "fetched again at the next start";
}

// ---- the static route

TEST_F(WebAssetsTest, StaticRouteRefusesEscapesEncodedFormsAndLinks) {
  tmp_.write("data/static/app/main.js", "let a;");
  tmp_.write("secret.txt", "secret");
  // Two links inside the static folder that lead out of it: one to the whole test folder, where
  // `secret.txt` lies, and one to the configuration file.
  fs::create_directory_symlink(tmp_.path(), static_ / "up");
  fs::create_symlink(conf_path_, static_ / "conf");
  tmp_.write("data/velm.conf", "secret conf");
  Router router(static_);
  // Hands the target to the router exactly as written, with no HTTP client in between that might
  // change it.
  const auto get = [&](const std::string& target) {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    return router.dispatch(request);
  };
  EXPECT_EQ(get("/static/app/main.js").status, 200);
  // Encoded separators and dots are refused even where the decoded path is a file that exists:
  // "app/main.js" answers 200 above, while "app%2fmain.js" and "app/main%2ejs" answer 404. A
  // folder such as "/static/app" is a 404 too.
  for (const std::string target :
       {"/static/../velm.conf", "/static/%2e%2e/velm.conf", "/static/%2E%2E/velm.conf",
        "/static/.%2e/velm.conf", "/static/app/..%2f..%2fvelm.conf",
        "/static/app%2F..%2F..%2Fvelm.conf", "/static/..%5cvelm.conf", "/static/app%2fmain.js",
        "/static/app/main%2ejs", "/static/up/velm.conf", "/static/up/secret.txt", "/static/conf",
        "/static/app"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = get(target);
    EXPECT_EQ(r.status, 404);
    // The files outside the static folder contain the word "secret", so this also catches a body
    // that carries their content under a 404 status.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vclient::server::testing
