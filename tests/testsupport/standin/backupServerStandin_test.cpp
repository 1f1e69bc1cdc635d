#include "testsupport/standin/backupServerStandin.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "testsupport/catalogue.hpp"
#include "testsupport/randomBytes.hpp"
#include "testsupport/tempDir.hpp"
#include "testsupport/testBackupServer.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/buffer/gzipFileBuffer.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/lib/multiFileArchive.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient::testing {
namespace {

// The requests of the client's server API, built the way it builds them, over the
// transfer client. Kept apart from the tests so they can later go through the server API.
class Wire {
 public:
  // Only references are kept, so the config and the client must outlive the Wire. Several Wires
  // may share one config, each with a client of its own, which is how the parallel archive tests
  // send.
  Wire(ConfigManager& config, ConnectionManager& client) : config_(config), client_(client) {}

  // Has to run before the other requests: it writes uid and key into the config, and uid() and
  // key() read them back from there. The credentials are in the second element of the reply, the
  // key under "crt".
  void register_client() {
    VResponse r = client_.request(Request{"PUT", "/register", {},
                                          {{"vserver-name", "machine"}, {"vserver-key", "account"},
                                           {"Content-Length", "0"}, {"vserver-locale", "fr"}},
                                          {}});
    const Value reply = r.json();
    config_.set("params.clientid", reply[1]["uid"]);
    config_.set("params.clientkey", reply[1]["crt"]);
  }
  // Credentials are appended to the caller's fields at the moment of the call, so a test that
  // changes params.clientkey affects the very next request. An error status surfaces as an
  // exception, which is why several callers ignore the returned value.
  Value form(const std::string& path, Fields fields) {
    fields.emplace_back("vkey", key());
    fields.emplace_back("uid", uid());
    return client_.request(Request{"POST", path, std::move(fields), {}, {}}).json();
  }
  // The backup id sits in the third element of the reply. The time zone and configuration sent are
  // fixed, as no test here varies them.
  std::string start() { return form("/start", {{"tz_dec", "-3600"}, {"conf", "backup1: {}"}})[2]["bid"]; }
  // Here the credentials and backup id travel as headers, because the request body is taken up by
  // the content. The body is passed by address and must stay alive until the request returns,
  // which the callers ensure with a local buffer.
  Value upload(const std::string& method, const std::string& path, const std::string& bid, Fields extra,
               StreamBuffer& body) {
    Fields headers{{"vserver-uid", uid()}, {"vserver-vkey", key()}, {"vserver-bid", bid}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return client_.request(Request{method, path, {}, std::move(headers), &body}).json();
  }
  // The answer holds one entry per record, in the order sent: entry[0] is the fid and entry[1] the
  // verdict, "ok" when nothing more is needed or "full" when the content is wanted.
  Value meta(const std::string& bid, std::vector<VelmFileInfo*> items) {
    Value records = Value::array();
    for (auto* item : items) records.push_back(item->todict());
    StringBuffer body(json_dumps(records));
    return upload("POST", "/meta", bid, {}, body);
  }
  // `sha` is separate from the item so that a test can announce a wrong one. It stands for the
  // content before compression, although the body sent is gzipped. `body` reads from `stream`, so
  // the stream is declared first and destroyed last.
  Value put_full(const std::string& bid, VelmFileInfo& item, const std::string& sha) {
    FileObj stream = item.get_stream();
    GzipFileBuffer body(stream);
    return upload("PUT", "/full", bid,
                  {{"vserver-sha", sha}, {"vserver-path", item.get_b64_path()}, {"vserver-type", "File"},
                   {"vserver-gzipped", "1"}, {"vserver-meta", item.get_meta_str()}},
                  body);
  }
  // The archive is closed before its buffer is taken, so that what is sent is a finished archive
  // and not one still being written.
  Value put_mfull(const std::string& bid, std::vector<VelmFileInfo*> items) {
    auto archive = MultiFilesArchive::open();
    for (auto* item : items) archive->add_velm_file(*item);
    archive->close();
    StringBuffer body(archive->tobuf());
    return upload("PUT", "/mfull", bid, {}, body);
  }
  // `sha`: the SHA-1 announced for the whole file ("": the item's own).
  Value check_seg_full(const std::string& bid, VelmFileInfo& item, std::string sha = "") {
    if (sha.empty()) sha = item.get_sha();
    // Announces the segment SHA-1s together with that of the whole file. The answer gives a fid
    // and a list of segments with start, end, sha and res, where res is "send" for a segment still
    // wanted and "ok" for one held.
    StringBuffer body(json_dumps(Value{{"shas", item.get_fingerprints()}, {"base_sha", sha}}));
    return upload("POST", "/bigfull", bid,
                  {{"vserver-sha", sha}, {"vserver-path", item.get_b64_path()},
                   {"vserver-type", "File"}, {"vserver-meta", item.get_meta_str()},
                   {"content-type", "application/json"}},
                  body);
  }
  // `seg` is an entry of the check_seg_full answer, of which only start and end are read here. The
  // segment's SHA-1 is passed apart from it, so a test can announce one that does not match the
  // bytes, and `fid` comes from the same answer.
  Value put_seg(const std::string& bid, VelmFileInfo& item, const Value& seg, std::int64_t fid,
                const std::string& seg_sha, std::string file_sha = "") {
    if (file_sha.empty()) file_sha = item.get_sha();
    FileObj stream = item.get_stream(seg["start"].get<std::int64_t>(), seg["end"].get<std::int64_t>());
    GzipFileBuffer body(stream);
    return upload("PUT", "/bigfull/segment", bid,
                  {{"vserver-seg-sha", seg_sha}, {"vserver-fid", std::to_string(fid)}, {"vserver-gzipped", "1"},
                   {"content-type", "application/json"}, {"vserver-file-sha", file_sha}},
                  body);
  }
  // Takes fids from an earlier metadata answer and sends them as a list of objects, for example
  // [{"fid": 7}]. The answer is dropped, since a refusal arrives as an exception.
  void deleted(const std::string& bid, const std::vector<std::int64_t>& fids) {
    Value list = Value::array();
    for (auto fid : fids) list.push_back({{"fid", fid}});
    StringBuffer body(json_dumps(list));
    upload("POST", "/deleted", bid, {}, body);
  }
  // The figures are constants that the round-trip test looks up again in the catalogue's stat
  // table: 4 source files and 10 for the tar size.
  void stat(const std::string& bid) {
    form("/stat", {{"SendTarFileSize", "10"}, {"bid", bid}, {"SourceFiles", "4"}, {"SourceFileSize", "99"},
                   {"TimeBackup", "2"}});
  }
  // Closes the backup: metadata or deletions sent for this id afterwards are answered with 409.
  void stop(const std::string& bid) { form("/stop", {{"bid", bid}}); }
  // Downloads the job catalogue (inflated) to `file`.
  void synchro(const std::string& file, bool light = false) {
    client_.get_file("/dbm", file, Value{{"light", light ? 1 : 0}, {"vkey", key()}, {"uid", uid()}});
  }
  Value synchro_part(std::int64_t pfid, int level) {
    // Fetches the part of the catalogue around one directory, in the form Localdb::merge accepts,
    // to fill in what a light catalogue left unloaded.
    return client_.get("/dbm-part?vkey=" + key() + "&uid=" + uid() + "&pfid=" + std::to_string(pfid) +
                       "&level=" + std::to_string(level)).json();
  }
  // The restore stream of directory `fid`, inflated, as tar members name -> content
  // ("<dir>" for a directory).
  std::map<std::string, std::string> tar_m_restore(std::int64_t fid, const std::string& bid, const std::string& file) {
    // `bid` selects the state to restore: a backup's id gives the entries as of that backup, while
    // "0" gives the latest state.
    client_.get_file("/tarmrestore", file,
                     Value{{"uid", uid()}, {"bid", bid}, {"vkey", key()}, {"depth", 1}, {"fid", fid},
                           {"recursive", "True"}});
    // The free function is the deleter, so the reader is released on each way out, exceptions
    // included.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    // No decompression filter is enabled, so `file` has to be plain tar already. A stream that is
    // still gzipped would not be read as members.
    archive_read_support_format_tar(a.get());
    EXPECT_EQ(archive_read_open_filename(a.get(), file.c_str(), 65536), ARCHIVE_OK);
    std::map<std::string, std::string> members;
    archive_entry* e = nullptr;
    // Stops at the first result other than ARCHIVE_OK, be it the end of the archive or an error.
    // Members after a bad header are then absent from the map, and a caller's at() on them throws.
    while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
      std::string data = archive_entry_filetype(e) == AE_IFDIR ? "<dir>" : "";
      char buf[65536];
      // A read returns 0 at the end of a member and a negative value on error, and both end the
      // loop. A directory carries no data and so keeps its "<dir>" mark.
      for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
      members[archive_entry_pathname(e)] = data;
    }
    return members;
  }
  // Read from the config on each call and not cached, so a key replaced in mid-test takes effect.
  std::string uid() const { return config_.get("params.clientid").get<std::string>(); }
  std::string key() const { return config_.get("params.clientkey").get<std::string>(); }

 private:
  ConfigManager& config_;
  ConnectionManager& client_;
};

// Gives each test its own folders, certificate authority, running server and registered client.
// Declaration order matters: members are built top down and destroyed bottom up, so the Wire goes
// before the client it refers to, and the server before the state folder it works in.
class StandinTest : public ::testing::Test {
 protected:
  // The server is already running here, started by its member initializer, so its port is known.
  // The CA bundle and params.server are set before the client is built, and registration comes
  // last because it sends the first request.
  StandinTest() {
    set_ca_bundle(ca.bundle_path());
    config = std::make_unique<ConfigManager>("backup1", (dir / "velm.conf").string(), dir.str());
    config->set("params.server", server->host_port());
    ConnectionManager::Options options;
    // Replaces the wait between attempts with a note of its length. Retries then cost no time, and
    // a test can count them through `waits`.
    options.retry.sleep = [this](int seconds) { waits.push_back(seconds); };
    options.retry.trace = &traces;
    client = std::make_unique<ConnectionManager>(*config, options);
    wire = std::make_unique<Wire>(*config, *client);
    wire->register_client();
  }
  // The bundle is set through a free function and not on the client, so the setting would outlast
  // the fixture. It is put back before `ca` is destroyed.
  ~StandinTest() override { set_ca_bundle(""); }

  // A file of the backed-up tree, as the walk would yield it.
  std::unique_ptr<VelmFileInfo> item(const std::string& name, const std::string& content) {
    // Calling this again with a name already used rewrites that file and yields a new item for the
    // same path, which is how the tests express a changed file. The item is built after the write,
    // so it describes the new content.
    const auto path = files.write(name, content);
    return std::make_unique<VelmFileInfo>("File", path.string());
  }
  // Without a name this is the root of the backed-up tree itself. Parents that are missing are
  // created too, and a folder that exists already is accepted.
  std::unique_ptr<VelmFileInfo> folder(const std::string& name = "") {
    const auto path = name.empty() ? files.path() : files.path() / name;
    std::filesystem::create_directories(path);
    return std::make_unique<VelmFileInfo>("Dir", path.string());
  }
  // Each call downloads the catalogue again to backup1.db in the data directory. Tests rely on the
  // file staying there afterwards, to run more queries on it or to open it as a Localdb.
  std::vector<Value> catalogue_rows(const std::string& sql, bool light = false) {
    const auto file = (dir / "backup1.db").string();
    wire->synchro(file, light);
    return query(file, sql);
  }
  // The catalogue served now equals one written afresh by a store that kept nothing.
  void expect_served_equals_scratch(bool light) {
    const auto served = dir / "served.db";
    wire->synchro(served.string(), light);
    // A new store over the same folder has no catalogue in memory from earlier requests, so what
    // it writes comes from the recorded state alone. That makes it the reference for what the
    // running server may have kept and updated.
    StandinStore fresh(state.path());
    const auto scratch = dir / "scratch.db";
    // A test calls this several times, so the reference file of the previous call is removed lest
    // its rows mix with the new ones.
    std::filesystem::remove(scratch);
    fresh.write_catalogue(wire->uid(), light, scratch);
    EXPECT_EQ(dump(served), dump(scratch));
  }
  // Verdicts of a metadata answer, in order.
  static std::vector<std::string> verdicts(const Value& answer) {
    std::vector<std::string> out;
    for (const auto& entry : answer) out.push_back(entry[1]);
    return out;
  }

  TempDir dir;    // the client's data directory
  TempDir files;  // the backed-up tree
  TempDir state;  // the stand-in's folder
  TestCa ca;
  // Declared after `ca` and `state`, which it is built from. It is held by pointer so that a test
  // can destroy it and start another on the same folder; params.server then has to be set again
  // before the client sends more requests.
  std::unique_ptr<BackupServerStandin> server = std::make_unique<BackupServerStandin>(ca, state.path());
  std::unique_ptr<ConfigManager> config;
  // One entry per retry: the seconds the client asked to wait.
  std::vector<int> waits;
  std::ostringstream traces;
  std::unique_ptr<ConnectionManager> client;
  std::unique_ptr<Wire> wire;
};

TEST_F(StandinTest, BackupRoundTripLeavesEntriesAndVersionsWithTheMetadataSent) {
  auto root = folder();
  // The three sizes go through the three ways of sending content: 13 bytes in an archive, 300000
  // bytes as one body, and 4 MiB (3 MiB of 'b', then 1 MiB of 'c') in segments.
  auto small = item("small.txt", "small content");
  auto whole = item("whole.bin", std::string(300000, 'w'));
  auto big = item("big.bin", std::string(3 << 20, 'b') + std::string(1 << 20, 'c'));
  const std::string bid = wire->start();
  EXPECT_EQ(bid.size(), 24u);

  // A directory has no content to send, so it is "ok" at once, while the three files are unknown
  // and wanted in full.
  EXPECT_EQ(verdicts(wire->meta(bid, {root.get(), small.get(), whole.get(), big.get()})),
            (std::vector<std::string>{"ok", "full", "full", "full"}));
  const Value mfull = wire->put_mfull(bid, {small.get()});
  // The inner list has a verdict for each member of the archive, here one, followed by the verdict
  // on the whole.
  EXPECT_EQ(mfull, Value::array({Value::array({"ok"}), "ok"}));
  EXPECT_EQ(wire->put_full(bid, *whole, whole->get_sha())[0], "ok");
  const Value check = wire->check_seg_full(bid, *big);
  ASSERT_FALSE(check["segments"].empty());
  // The list was made before any segment was uploaded, so even segments with equal bytes are all
  // marked "send" in it.
  for (const auto& seg : check["segments"]) {
    EXPECT_EQ(seg["res"], "send");
    wire->put_seg(bid, *big, seg, check["fid"], seg["sha"]);
  }
  // Asking once more after the uploads shows that the server has kept the segments: none is wanted
  // now.
  const Value again = wire->check_seg_full(bid, *big);
  for (const auto& seg : again["segments"]) EXPECT_EQ(seg["res"], "ok");
  wire->stat(bid);
  wire->stop(bid);

  const auto rows = catalogue_rows("SELECT path, type, meta, pfid, loaded FROM f ORDER BY fid");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["path"], root->getbpath());
  // The root has no parent entry, which is recorded as -1. The other rows must point to a parent.
  // Row positions follow the order of the records sent, since fids are given in ascending order.
  EXPECT_EQ(rows[0]["pfid"], -1);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i]["pfid"], -1) << rows[i].dump();
  EXPECT_EQ(rows[3]["path"], big->getbpath());
  EXPECT_EQ(rows[3]["meta"], big->get_meta_str());
  const auto file = (dir / "backup1.db").string();
  // Four items were recorded in this one backup, hence four versions.
  EXPECT_EQ(query(file, "SELECT COUNT(*) AS n FROM v WHERE bid = '" + bid + "'")[0]["n"], 4);
  EXPECT_EQ(query(file, "SELECT bid, status FROM b")[0], (Value{{"bid", bid}, {"status", "ok"}}));
  EXPECT_EQ(query(file, "SELECT source_files, send_tar_file_size FROM stat")[0],
            (Value{{"source_files", 4}, {"send_tar_file_size", 10}}));
}

TEST_F(StandinTest, SecondBackupOfUnchangedItemsNeedsNoContent) {
  auto a = item("a.txt", "alpha");
  auto b = item("b.txt", std::string(200000, 'x'));
  const std::string first = wire->start();
  (void)wire->meta(first, {a.get(), b.get()});
  (void)wire->put_mfull(first, {a.get()});
  (void)wire->put_full(first, *b, b->get_sha());
  wire->stop(first);

  auto a_again = item("a.txt", "alpha");
  // A path not seen before, with content that is already held under another name. "ok" for it
  // shows that content is looked up by SHA-1 and not by path.
  auto copy = item("copy-of-b.txt", std::string(200000, 'x'));
  const std::string second = wire->start();
  // Ids grow from one backup to the next when compared as strings. Queries that use ORDER BY bid
  // depend on this to list versions in time order.
  EXPECT_GT(second, first);
  EXPECT_EQ(verdicts(wire->meta(second, {a_again.get(), copy.get()})), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(StandinTest, DeletionIsAVersionOfTheBackupThatReportedIt) {
  auto a = item("a.txt", "alpha");
  const std::string first = wire->start();
  // First entry of the answer, first element: the fid of a.txt. Its content is not sent in this
  // test, since the metadata alone records the version.
  const std::int64_t fid = wire->meta(first, {a.get()})[0][0];
  wire->stop(first);
  const std::string second = wire->start();
  wire->deleted(second, {fid});
  wire->stop(second);
  const auto rows = catalogue_rows("SELECT bid, type FROM v WHERE fid = " + std::to_string(fid) + " ORDER BY bid");
  // One version from the metadata of the first backup and one from the deletion, which adds a row
  // and leaves the earlier one in place.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (Value{{"bid", second}, {"type", "deleted"}}));
}


TEST_F(StandinTest, GzipBodyTakenDespiteAWrongCrcReadsBackAsTheSha1CheckedIt) {
  const std::string first(3000, 'p');
  const std::string second = "the second member";
  std::string body_bytes = gzip_compress(first);
  // A gzip member ends with four bytes of CRC-32 and four bytes of length, so size - 8 is the
  // first CRC byte. XOR with a nonzero value is certain to change it.
  body_bytes[body_bytes.size() - 8] ^= 0x5a;  // the CRC-32 of the first member
  // With a second member behind the damaged trailer, the reader has to go on past it: stopping
  // there would yield 3000 bytes and not 3017.
  body_bytes += gzip_compress(second);
  Sha1 digest;
  digest.update(first + second);
  const std::string sha = digest.hexdigest();
  const std::string bid = wire->start();
  StringBuffer body(body_bytes);
  (void)wire->upload("PUT", "/full", bid, {{"vserver-sha", sha}, {"vserver-gzipped", "1"}}, body);
  // Fatal on purpose, as reading back makes sense only once the content is held.
  ASSERT_TRUE(server->store().has_content(sha));
  std::string back;
  server->store().read_content(sha, [&](std::string_view piece) { back.append(piece); });
  EXPECT_EQ(back.size(), first.size() + second.size());
  // Compared as a boolean so that a failure does not print thousands of bytes.
  EXPECT_TRUE(back == first + second);
}

// One refused request: `path` selects the call made in the test body, and `status` is the HTTP
// status expected in the exception.
struct RefusalRow {
  const char* name;
  const char* method;
  const char* path;
  bool wrong_key;  // false: the body's SHA-1 is wrong
  long status;
};

class StandinRefusal : public StandinTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(StandinRefusal, IsAnErrorStatusAndKeepsNothing) {
  const RefusalRow& row = GetParam();
  auto a = item("a.txt", "alpha");
  // The backup is opened while the key is still right, so only the request under test can be the
  // one refused.
  const std::string bid = wire->start();
  if (row.wrong_key) config->set("params.clientkey", "not-the-key");
  // With a wrong key the true SHA-1 is announced, leaving the key as the sole reason for refusal.
  // With the right key, forty zeros have the length of a SHA-1 but do not match the content.
  const std::string sha = row.wrong_key ? a->get_sha() : std::string(40, '0');
  try {
    if (std::string(row.path) == "/full") {
      (void)wire->put_full(bid, *a, sha);
    } else if (std::string(row.path) == "/bigfull/segment") {
      (void)wire->put_seg(bid, *a, Value{{"start", 0}, {"end", 0}}, 1, sha);
    } else if (std::string(row.path) == "/start") {
      (void)wire->start();
    } else {
      (void)wire->meta(bid, {a.get()});
    }
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test; it
    // does not throw, so the handler below cannot swallow it.
    FAIL() << "accepted";
  } catch (const ServerApiException& e) {
    EXPECT_EQ(e.http_response_code, row.status);
  }
  EXPECT_FALSE(server->store().has_content(sha));
}

// The last argument names each case after its row. GoogleTest needs these names to be unique
// within the suite and made of letters and digits, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(
    Table, StandinRefusal,
    ::testing::Values(RefusalRow{"WrongKeyOnStart", "POST", "/start", true, 403},
                      RefusalRow{"WrongKeyOnMeta", "POST", "/meta", true, 403},
                      RefusalRow{"WrongKeyOnFull", "PUT", "/full", true, 403},
                      RefusalRow{"ShaMismatchOnFull", "PUT", "/full", false, 400},
                      RefusalRow{"ShaMismatchOnSegment", "PUT", "/bigfull/segment", false, 400}),
    [](const auto& info) { return std::string(info.param.name); });

// The files below the stand-in's objects/ folder, by name relative to it.
std::vector<std::string> object_files(const std::filesystem::path& state) {
  std::vector<std::string> out;
  // Throws if objects/ does not exist, unlike files_below further down, which treats a missing
  // folder as empty.
  for (const auto& e : std::filesystem::recursive_directory_iterator(state / "objects")) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), state / "objects").string());
  }
  // Directory iteration has no set order, so the names are sorted to be comparable with an
  // expected list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StandinTest, ContentSentAgainIsHeldOnceAndAnObjectFileCutShortIsReplacedWhole) {
  const std::string content(200000, 'r');
  auto a = item("a.txt", content);
  const std::string sha = a->get_sha();
  const std::string bid = wire->start();
  // An object lies in a folder named after the first two digits of its SHA-1: a digest starting
  // with "ab" is kept as ab/ab….gz.
  const std::vector<std::string> one_file{sha.substr(0, 2) + "/" + sha + ".gz"};
  // Reads through the store, so what gets compared is the content handed out and not the
  // compressed bytes on disk.
  const auto held = [&] {
    std::string back;
    server->store().read_content(sha, [&](std::string_view piece) { back.append(piece); });
    return back;
  };
  // The steps build on each other: store the content, send it again, then cut the file to 100
  // bytes and send it once more. The cut file still exists under its proper name, so finding it
  // there is not enough to count the content as held.
  const struct {
    const char* name;
    bool cut_before;  // the object file held is cut short first, as a machine stop may leave it
  } steps[] = {{"first", false}, {"again", false}, {"after the cut", true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.cut_before) std::filesystem::resize_file(state.path() / "objects" / one_file[0], 100);
    (void)wire->put_full(bid, *a, sha);
    EXPECT_EQ(object_files(state.path()), one_file);
    EXPECT_TRUE(held() == content);
  }
}

TEST_F(StandinTest, ContentSentAgainReplacesAHeldObjectFileOfTheSameSizeButOtherBytes) {
  const std::string content(200000, 's');
  auto a = item("a.txt", content);
  const std::string sha = a->get_sha();
  const std::string bid = wire->start();
  (void)wire->put_full(bid, *a, sha);
  // The held file damaged in place, its size kept (as a disk fault or a machine stop may leave it).
  const auto held_file = state.path() / "objects" / sha.substr(0, 2) / (sha + ".gz");
  // The size is noted before the file is truncated, because the damage must fill exactly this many
  // bytes.
  const auto size = std::filesystem::file_size(held_file);
  {
    // The enclosing block closes the stream, so its bytes are written out before the size is
    // checked below.
    std::ofstream damage(held_file, std::ios::binary | std::ios::trunc);
    damage << std::string(size, 'x');
  }
  // Confirms the premise of the test: the damaged file cannot be told from a sound one by its
  // size.
  ASSERT_EQ(std::filesystem::file_size(held_file), size);
  (void)wire->put_full(bid, *a, sha);
  std::string back;
  // Reading a damaged object may throw. The exception is turned into a failure with its message,
  // so the comparison after it still reports how much was read.
  try {
    server->store().read_content(sha, [&](std::string_view piece) { back.append(piece); });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_TRUE(back == content) << "the content held is " << back.size() << " bytes, not the one sent again";
}

TEST_F(StandinTest, BodiesRefusedLeaveNoFileBehind) {
  auto a = item("a.txt", "alpha");
  const std::string bid = wire->start();
  // Three kinds of announced value: one of the right form that does not match, one shaped like a
  // path leading out of the folder, and an empty one.
  for (const std::string& sha : {std::string(40, '0'), std::string("../x"), std::string()}) {
    SCOPED_TRACE(sha);
    try {
      (void)wire->put_full(bid, *a, sha);
      // Does not end the test, unlike FAIL, so the remaining values are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ServerApiException& e) {
      EXPECT_EQ(e.http_response_code, 400);
    }
    EXPECT_EQ(object_files(state.path()), std::vector<std::string>{});
  }
}

TEST_F(StandinTest, AnnouncedShaLongerThanASha1IsRefusedWithAnAnswer) {
  auto a = item("a.txt", "alpha");
  const std::string bid = wire->start();
  // Lengths of 41 and 340. Both begin with the true digest, so a comparison of only the first 40
  // characters would take them for a match.
  for (const std::string& sha : {a->get_sha() + "0", a->get_sha() + std::string(300, 'a')}) {
    SCOPED_TRACE(sha.size());
    try {
      (void)wire->put_full(bid, *a, sha);
      ADD_FAILURE() << "accepted";
    } catch (const ServerApiException& e) {
      EXPECT_EQ(e.http_response_code, 400) << e.what();
    } catch (const std::exception& e) {
      // Any other exception means that no HTTP status came back, for instance because the
      // connection broke off, and the test demands a proper refusal.
      ADD_FAILURE() << "no answer: " << e.what();
    }
    EXPECT_EQ(object_files(state.path()), std::vector<std::string>{});
  }
}

TEST_F(StandinTest, SegmentsThatDoNotMakeTheAnnouncedShaLeaveThatContentNotHeld) {
  auto big = item("big.bin", std::string(3 << 20, 'b') + std::string(1 << 20, 'c'));
  // A real digest, but of different content, so it is well formed and can be proved wrong only by
  // hashing the assembled segments.
  const std::string other_sha = item("other.bin", "other content")->get_sha();
  const std::string bid = wire->start();
  (void)wire->meta(bid, {big.get()});
  // The segments of `big`, each sound, announced as the content of another SHA-1.
  const Value check = wire->check_seg_full(bid, *big, other_sha);
  // Statuses are collected and the loop goes on, since the uploads are not all expected to fail.
  std::vector<long> refused;
  for (const auto& seg : check["segments"]) {
    try {
      (void)wire->put_seg(bid, *big, seg, check["fid"], seg["sha"], other_sha);
    } catch (const ServerApiException& e) {
      refused.push_back(e.http_response_code);
    }
  }
  // Exactly one upload is refused. Each segment matches its own SHA-1; the contradiction lies in
  // the whole that they make.
  EXPECT_EQ(refused, std::vector<long>{400});
  EXPECT_FALSE(server->store().has_content(other_sha));
  // Announced under its own SHA-1, the same segments make a content that is held.
  const Value again = wire->check_seg_full(bid, *big);
  for (const auto& seg : again["segments"]) EXPECT_EQ(seg["res"], "ok");
  EXPECT_TRUE(server->store().has_content(big->get_sha()));
}

struct ClosedBackupRow {
  const char* name;
  const char* path;  // "/meta" or "/deleted"
  bool stopped;      // true: a backup that was stopped; false: an id the stand-in never gave
  long status;
};

class StandinOutsideAnOpenBackup : public StandinTest, public ::testing::WithParamInterface<ClosedBackupRow> {};

TEST_P(StandinOutsideAnOpenBackup, IsRefusedAndRecordsNoVersion) {
  const ClosedBackupRow& row = GetParam();
  auto a = item("a.txt", "alpha");
  const std::string first = wire->start();
  // Records the one version that the final count expects, and gives the deletion rows a fid that
  // exists.
  const std::int64_t fid = wire->meta(first, {a.get()})[0][0];
  wire->stop(first);
  // Twenty-four characters, the length of a real id, so that it is refused as unknown and not for
  // its form.
  const std::string bid = row.stopped ? first : std::string(24, 'f');
  try {
    if (std::string(row.path) == "/meta") {
      (void)wire->meta(bid, {a.get()});
    } else {
      wire->deleted(bid, {fid});
    }
    FAIL() << "accepted";
  } catch (const ServerApiException& e) {
    EXPECT_EQ(e.http_response_code, row.status);
  }
  // Still only the version recorded before the stop: the refused request has added none.
  EXPECT_EQ(catalogue_rows("SELECT COUNT(*) AS n FROM v")[0]["n"], 1);
}

// A stopped backup is known but in the wrong state, hence 409. An id that was not given out is
// 404.
INSTANTIATE_TEST_SUITE_P(
    Table, StandinOutsideAnOpenBackup,
    ::testing::Values(ClosedBackupRow{"MetaOfAStoppedBackup", "/meta", true, 409},
                      ClosedBackupRow{"MetaOfAnUnknownBackup", "/meta", false, 404},
                      ClosedBackupRow{"DeletedOfAStoppedBackup", "/deleted", true, 409},
                      ClosedBackupRow{"DeletedOfAnUnknownBackup", "/deleted", false, 404}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinTest, RestartKeepsClientsBackupsAndContents) {
  auto a = item("a.txt", std::string(100000, 'a'));
  const std::string first = wire->start();
  (void)wire->meta(first, {a.get()});
  (void)wire->put_full(first, *a, a->get_sha());
  wire->stop(first);

  // The old server is gone before the new one opens the folder, so what the new one knows comes
  // from disk.
  server.reset();
  server = std::make_unique<BackupServerStandin>(ca, state.path());
  // The new server may listen on another port, and the client finds it through this setting.
  config->set("params.server", server->host_port());

  const std::string second = wire->start();  // the key is still known
  EXPECT_GT(second, first);
  // "ok" without an upload shows that the content outlived the restart, not just the entry.
  EXPECT_EQ(verdicts(wire->meta(second, {a.get()})), std::vector<std::string>{"ok"});
  const auto backups = server->store().backups(wire->uid());
  ASSERT_EQ(backups.size(), 2u);
  // Backups are listed in the order they were started, as pairs of id and status. The second one
  // is still open, so only the first is compared.
  EXPECT_EQ(backups[0], (std::pair<std::string, std::string>{first, "ok"}));
  EXPECT_EQ(catalogue_rows("SELECT path FROM f")[0]["path"], a->getbpath());
}

TEST_F(StandinTest, CatalogueDownloadedAfterEachStepOfABackupEqualsOneWrittenFromScratch) {
  auto root = folder();
  auto a = item("a.txt", "alpha");
  const std::string first = wire->start();
  // Second record, first element: the fid of a.txt, which the last step deletes.
  const std::int64_t a_fid = wire->meta(first, {root.get(), a.get()})[1][0];
  wire->stat(first);
  wire->stop(first);
  // Declared outside the steps because the lambdas capture them by reference: one step opens a
  // backup that a later one writes to and stops. The steps therefore have to run in the listed
  // order.
  std::string second, third;
  auto c = item("c.txt", "gamma");
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"after the first backup", [] {}},
      {"nothing changed", [] {}},
      {"a backup started", [&] { second = wire->start(); }},
      {"an item recorded", [&] { (void)wire->meta(second, {c.get()}); }},
      {"statistics and the stop", [&] {
         wire->stat(second);
         wire->stop(second);
       }},
      {"a deletion in a third backup", [&] {
         third = wire->start();
         wire->deleted(third, {a_fid});
         wire->stop(third);
       }},
  };
  for (const auto& [name, step] : steps) {
    step();
    // Both forms are requested after each step, so a catalogue kept by the server has to follow
    // the changes in its full and its light form alike.
    for (const bool light : {false, true}) {
      SCOPED_TRACE(std::string(name) + (light ? ", light" : ""));
      expect_served_equals_scratch(light);
    }
  }
  // The light catalogue was downloaded last, so this also shows that the light form lists all
  // three backups.
  EXPECT_EQ(query(dir / "served.db", "SELECT COUNT(*) AS n FROM b")[0]["n"], 3);
}

// A catalogue of several pieces of its answer: after a backup that changed only the backups
// and statistics, most pieces are the last answer's, and it still inflates to what a
// catalogue written afresh holds.
TEST_F(StandinTest, CatalogueAnswerOfManyPiecesPartlyReusedEqualsOneWrittenFromScratch) {
  auto root = folder();
  std::vector<std::unique_ptr<VelmFileInfo>> items;
  for (int i = 0; i < 6000; ++i)
    items.push_back(item("f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
  const std::string first = wire->start();
  (void)wire->meta(first, {root.get()});
  // Sent as twelve requests of 500 records each. The bound on the inner loop also covers a last
  // batch that is shorter.
  for (size_t at = 0; at < items.size(); at += 500) {
    std::vector<VelmFileInfo*> batch;
    for (size_t i = at; i < std::min(items.size(), at + 500); ++i) batch.push_back(items[i].get());
    (void)wire->meta(first, batch);
  }
  wire->stat(first);
  wire->stop(first);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"after the first backup", [] {}},
      {"a second backup with nothing changed", [&] {
         const std::string second = wire->start();
         wire->stat(second);
         wire->stop(second);
       }},
      {"one entry changed in a third backup", [&] {
         const std::string third = wire->start();
         auto changed = item("f17.txt", "content changed");
         (void)wire->meta(third, {changed.get()});
         wire->stop(third);
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    expect_served_equals_scratch(false);
    // Guards the premise of the test. Should the catalogue shrink to 2 MiB or less, the comparison
    // could still pass without covering an answer of several pieces.
    EXPECT_GT(std::filesystem::file_size(dir / "served.db"), 2u << 20);  // three pieces or more
  }
}

// A full catalogue served after a backup that changed a few entries is the one kept before,
// with the rows of those entries written again: it holds what one written afresh holds.
TEST_F(StandinTest, CatalogueOfAFewChangedEntriesEqualsOneWrittenFromScratch) {
  auto root = folder();
  auto a = item("a.txt", "alpha");
  auto b = item("b.txt", "beta");
  const std::string first = wire->start();
  // Entries follow the order sent, so fids[2][0], used in the last step, is the fid of b.txt.
  const Value fids = wire->meta(first, {root.get(), a.get(), b.get()});
  wire->stop(first);
  std::string second;
  // The second backup is opened in the second step and stays open until the last one, so the steps
  // cannot be reordered or run singly.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"kept", [] {}},
      {"one entry's metadata changed in a new backup", [&] {
         second = wire->start();
         auto changed = item("a.txt", "alpha, longer");
         (void)wire->meta(second, {changed.get()});
       }},
      {"the same entry sent again in that backup", [&] {
         auto again = item("a.txt", "alpha, longer still");
         (void)wire->meta(second, {again.get()});
       }},
      {"an entry changed without a version", [&] {
         (void)server->store().entry_fid(wire->uid(), b->getbpath(), "File", "{\"typ\": \"File\"}");
       }},
      {"an entry added and one deleted", [&] {
         auto c = item("c.txt", "gamma");
         (void)wire->meta(second, {c.get()});
         wire->deleted(second, {fids[2][0].get<std::int64_t>()});
         wire->stop(second);
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    expect_served_equals_scratch(false);
  }
  // Three versions in the first backup (root, a, b), then in the second one for a.txt, though it
  // was sent twice, one for c.txt and one for the deletion of b.txt. The entry changed directly in
  // the store adds none.
  EXPECT_EQ(query(dir / "served.db", "SELECT COUNT(*) AS n FROM v")[0]["n"], 6);
}

TEST_F(StandinTest, CatalogueWrittenByAnotherStoreOverTheSameFolderIsNeverServedInPlaceOfItsOwn) {
  auto root = folder();
  auto sub = folder("sub");
  auto deep = folder("sub/deep");
  auto leaf = item("sub/deep/leaf.txt", "leaf");
  const std::string bid = wire->start();
  (void)wire->meta(bid, {root.get(), sub.get(), deep.get(), leaf.get()});
  wire->stop(bid);
  ASSERT_EQ(catalogue_rows("SELECT path FROM f").size(), 4u);  // kept by the stand-in

  {
    StandinStore other(state.path());  // a second store over the same folder
    // Writes the light form, which for this tree holds just two entries. If the server took this
    // for its own kept catalogue, the count at the end would be 2 and not 4.
    other.write_catalogue(wire->uid(), true, dir / "other-light.db");
  }
  (void)wire->start();  // the backups change, the entries do not
  EXPECT_EQ(catalogue_rows("SELECT path FROM f").size(), 4u);
}

TEST_F(StandinTest, LightCatalogueLeavesDeeperDirectoriesUnloadedUntilAPartialAnswerLoadsThem) {
  auto root = folder();
  auto sub = folder("sub");
  auto deep = folder("sub/deep");
  auto leaf = item("sub/deep/leaf.txt", "leaf");
  const std::string bid = wire->start();
  (void)wire->meta(bid, {root.get(), sub.get(), deep.get(), leaf.get()});
  wire->stop(bid);

  const auto rows = catalogue_rows("SELECT fid, path, loaded FROM f ORDER BY fid", true);
  ASSERT_EQ(rows.size(), 2u);  // the root and its child directory only
  // A loaded directory has its children in the catalogue. The child directory itself is listed,
  // but its own children are still to be fetched.
  EXPECT_EQ(rows[0]["loaded"], 1);
  EXPECT_EQ(rows[1]["path"], sub->getbpath());
  EXPECT_EQ(rows[1]["loaded"], 0);

  // Opens the file that catalogue_rows has just downloaded, so the partial answer is merged into a
  // light catalogue.
  Localdb db((dir / "backup1.db").string());
  // One level is requested: `sub` becomes loaded and `deep` appears as its child, but `deep` stays
  // unloaded and the file inside it is not there yet.
  db.merge(wire->synchro_part(rows[1]["fid"], 1));
  EXPECT_TRUE(db.is_loaded(sub->getbpath()));
  EXPECT_FALSE(db.is_loaded(deep->getbpath()));
  EXPECT_TRUE(db.exists(deep->getbpath()));
  EXPECT_FALSE(db.exists(leaf->getbpath()));
}

TEST_F(StandinTest, RestoreStreamHoldsTheDirectoryEntriesAtThatBackup) {
  auto root = folder();
  auto a = item("a.txt", "first state");
  auto gone = item("gone.txt", "deleted later");
  auto sub = folder("sub");
  const std::string first = wire->start();
  // Answer positions match the items: 0 is the root and 2 is gone.txt, and both fids are used
  // below.
  const Value answer = wire->meta(first, {root.get(), a.get(), gone.get(), sub.get()});
  (void)wire->put_mfull(first, {a.get(), gone.get()});
  wire->stop(first);
  // Rewrites the file on disk, which is fine only because the first content has already been sent.
  auto a2 = item("a.txt", "second state");
  const std::string second = wire->start();
  (void)wire->meta(second, {a2.get()});
  (void)wire->put_mfull(second, {a2.get()});
  wire->deleted(second, {answer[2][0].get<std::int64_t>()});
  wire->stop(second);

  // Tar member names carry no leading slash, so the first character of the absolute path is
  // dropped: /tmp/x becomes tmp/x/.
  const std::string base = root->getbpath().substr(1) + "/";
  const std::int64_t root_fid = answer[0][0];
  const auto at_first = wire->tar_m_restore(root_fid, first, (dir / "r1.tar").string());
  EXPECT_EQ(at_first.at(base + "a.txt"), "first state");
  EXPECT_EQ(at_first.at(base + "gone.txt"), "deleted later");
  EXPECT_EQ(at_first.at(base + "sub/"), "<dir>");
  // No particular backup is named here, so the second content is expected and the deleted file
  // must be missing.
  const auto latest = wire->tar_m_restore(root_fid, "0", (dir / "r2.tar").string());
  EXPECT_EQ(latest.at(base + "a.txt"), "second state");
  EXPECT_EQ(latest.count(base + "gone.txt"), 0u);

  // Opens and closes a restoration, passing the id from the third element of the first reply to
  // the second request. There is nothing to compare; a refusal would throw and fail the test.
  const Value started = wire->form("/start_restoration", {{"b64path", root->get_b64_path()}});
  wire->form("/stop_restoration", {{"total_size", "12"}, {"total", "1"},
                                   {"restoration_id", std::to_string(started[2]["restoration_id"].get<std::int64_t>())}});
}

TEST_F(StandinTest, RestoreStreamOfStoredBlocksHoldsTheSameMembersAsTheCompressedOne) {
  auto root = folder();
  auto small = item("small.txt", "small content");
  // Past one stored block and one piece sent, and not a multiple of either.
  auto large = item("large.bin", random_bytes(300001, 7));
  auto sub = folder("sub");
  const std::string bid = wire->start();
  const Value answer = wire->meta(bid, {root.get(), small.get(), large.get(), sub.get()});
  (void)wire->put_mfull(bid, {small.get(), large.get()});
  wire->stop(bid);
  const std::int64_t root_fid = answer[0][0];
  const auto compressed = wire->tar_m_restore(root_fid, "0", (dir / "compressed.tar").string());

  BackupServerStandin::Options options;
  options.restore_stored = true;
  // Runs beside the first server on the same folder. The client's credentials are valid there too,
  // because registrations are kept in that folder.
  BackupServerStandin stored(ca, state.path(), options);
  // From here on the requests go to the second server.
  config->set("params.server", stored.host_port());
  const auto plain = wire->tar_m_restore(root_fid, "0", (dir / "stored.tar").string());
  EXPECT_EQ(plain, compressed);
  const std::string base = root->getbpath().substr(1) + "/";
  // The same arguments give the same bytes again, so the content need not be kept from above. This
  // also catches a mistake that both streams might share.
  EXPECT_EQ(plain.at(base + "large.bin"), random_bytes(300001, 7));
  EXPECT_EQ(plain.at(base + "sub/"), "<dir>");
}

TEST_F(StandinTest, FaultSwitchesFailCutAndStallTheNextRequests) {
  // Two attempts are answered 503 and the third succeeds, so two waits are recorded, both of 0
  // seconds.
  server->fail_next("/start", 2, 503);
  const std::string bid = wire->start();  // the third attempt passes
  EXPECT_EQ(waits, (std::vector<int>{0, 0}));

  server->cut_next("/dbm", 10);
  // Drops the two waits from above, so that the count below covers the cut download only.
  waits.clear();
  (void)catalogue_rows("SELECT 1 FROM f");  // the second attempt gets the whole catalogue
  EXPECT_EQ(waits.size(), 1u);

  server->stall_next("/stop");
  // Taken before the request is sent, so the helper thread can tell when the stalled request has
  // arrived.
  const uint64_t before = server->request_count();
  // stop() blocks while its request is stalled, so the release must come from another thread. It
  // waits for the request to be counted first, as a release before that would find nothing to let
  // go.
  std::thread release([&] {
    while (server->request_count() == before) std::this_thread::yield();
    server->release_stalls();
  });
  wire->stop(bid);  // the stalled request's connection closes; the request is sent again
  release.join();
  // The stalled request and the one sent again count as two.
  EXPECT_EQ(server->request_count(), before + 2);
  EXPECT_EQ(server->store().backups(wire->uid())[0].second, "ok");
}

}  // namespace

// ---- Multi-file archives ------------------------------------------------------------------

std::string sha1_hex(std::string_view data) {
  Sha1 s;
  s.update(data);
  return s.hexdigest();
}

// A tar of members "0".. holding `contents` and ".vfiles_meta" with a record of sha `shas[i]`
// for member i.
std::string tar_of(const std::vector<std::string>& contents, const std::vector<std::string>& shas) {
  std::string tar;
  // Declared after `tar`, so the writer is freed before the string its callback appends to.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_gnutar(a.get());
  // libarchive wants a plain function pointer. The lambda therefore captures nothing and gets the
  // string through the client-data argument. Returning n tells the library that the whole block
  // was taken.
  archive_write_open(
      a.get(), &tar, nullptr,
      +[](archive*, void* out, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  const auto add = [&](const std::string& name, const std::string& data) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    // A tar header states the member's size ahead of its data, so the size is set before the
    // header is written.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), data.data(), data.size());
  };
  Value records = Value::array();
  for (size_t i = 0; i < contents.size(); ++i) {
    add(std::to_string(i), contents[i]);
    // Pairs record i with member i, so `shas` must be at least as long as `contents`. The digests
    // are taken as given, which lets a caller claim a wrong one.
    records.push_back({{"path", "/f" + std::to_string(i)}, {"type", "File"}, {"sha", shas[i]}});
  }
  add(".vfiles_meta", json_dumps(records));
  // Closing writes the end of the archive through the callback, so it has to happen before the
  // string is returned.
  archive_write_close(a.get());
  return tar;
}

// Claims the true SHA-1 for each member, giving an archive that should be accepted.
std::string tar_of(const std::vector<std::string>& contents) {
  std::vector<std::string> shas;
  for (const auto& c : contents) shas.push_back(sha1_hex(c));
  return tar_of(contents, shas);
}


// Adds to the fixture the means to send archive bodies made by hand and to read contents back from
// the store.
class StandinArchiveTest : public StandinTest {
 protected:
  // The Wire is a parameter so that threads can send through connections of their own. No header
  // says whether the body is compressed.
  Value put_mfull_body(Wire& through, const std::string& bid, std::string body) {
    StringBuffer buffer(std::move(body));
    return through.upload("PUT", "/mfull", bid, {}, buffer);
  }
  // The content `sha` as the store hands it out.
  std::string held(const std::string& sha) {
    std::string out;
    server->store().read_content(sha, [&](std::string_view piece) { out.append(piece); });
    return out;
  }
  // The answer expected when n members are accepted; for n = 2 it is [["ok", "ok"], "ok"].
  static Value all_ok(size_t n) { return Value::array({Value(std::vector<std::string>(n, "ok")), "ok"}); }
};

// `encode` turns the tar into the bytes sent. It is a plain function pointer, so the lambdas in
// the table cannot capture anything.
struct BodyRow {
  const char* name;
  std::string (*encode)(const std::string& tar);
};

class StandinArchiveBody : public StandinArchiveTest, public ::testing::WithParamInterface<BodyRow> {};

TEST_P(StandinArchiveBody, IsReadWholeWhateverItsGzipFraming) {
  // Covers an empty member and one of 300003 bytes between small ones, so a reader that stops
  // early would lose the last.
  const std::vector<std::string> contents{"first", std::string(300000, 'x') + "end", "", "last member"};
  const std::string bid = wire->start();
  EXPECT_EQ(put_mfull_body(*wire, bid, GetParam().encode(tar_of(contents))), all_ok(contents.size()));
  for (const auto& c : contents) EXPECT_EQ(held(sha1_hex(c)), c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandinArchiveBody,
    ::testing::Values(BodyRow{"OneGzipMember", [](const std::string& tar) { return gzip_compress(tar); }},
                      BodyRow{"TwoGzipMembers",
                              [](const std::string& tar) {
                                // Views on the tar avoid copying it. The cut at 5000 falls inside
                                // the large member, so its data runs on from one gzip member into
                                // the next.
                                const std::string_view all(tar);
                                return gzip_compress(all.substr(0, 5000)) + gzip_compress(all.substr(5000));
                              }},
                      BodyRow{"PlainTar", [](const std::string& tar) { return tar; }},
                      BodyRow{"GzipWithAWrongSizeTrailer",
                              [](const std::string& tar) {
                                std::string body = gzip_compress(tar);
                                // The last four bytes of a gzip member give the inflated length,
                                // lowest byte first. Adding one makes that length wrong while the
                                // compressed data stays intact.
                                body[body.size() - 4] = static_cast<char>(body[body.size() - 4] + 1);
                                return body;
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinArchiveTest, MemberWithAWrongShaRefusesTheWholeArchive) {
  // The sound member comes first, so it has been read before the wrong claim on the second one
  // turns up.
  const std::vector<std::string> contents{"good one", "claimed wrongly"};
  const std::string bid = wire->start();
  try {
    (void)put_mfull_body(*wire, bid, gzip_compress(tar_of(contents, {sha1_hex(contents[0]), std::string(40, '0')})));
    FAIL() << "accepted";
  } catch (const ServerApiException& e) {
    EXPECT_EQ(e.http_response_code, 400);
  }
  // Acceptance is all or nothing: the sound member must not be kept either.
  EXPECT_FALSE(server->store().has_content(sha1_hex(contents[0])));
  EXPECT_FALSE(server->store().has_content(std::string(40, '0')));
  // Nothing received for the refused archive may stay behind in the incoming folder.
  EXPECT_TRUE(std::filesystem::is_empty(state.path() / "incoming"));
}

// `count` distinct contents of a few hundred bytes each, tagged with `tag`.
std::vector<std::string> many_contents(const std::string& tag, size_t count) {
  std::vector<std::string> out;
  // The index makes the contents distinct, and the padding of 200 to 499 characters varies their
  // length.
  for (size_t i = 0; i < count; ++i) out.push_back(tag + " " + std::to_string(i) + std::string(200 + i % 300, 'm'));
  return out;
}

// The regular files below `folder`, by name.
std::vector<std::string> files_below(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  // A missing folder counts as empty, so a server that has not created it yet passes for one that
  // holds nothing.
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StandinArchiveTest, WrongShaOfOneMemberAmongAThousandStoresNoneOfThem) {
  const std::vector<std::string> contents = many_contents("refused", 1000);
  std::vector<std::string> shas;
  for (const auto& c : contents) shas.push_back(sha1_hex(c));
  // A real digest of something else, placed in the middle, so sound members come both before and
  // after the refused one.
  shas[500] = sha1_hex("something else");
  const std::string bid = wire->start();
  try {
    (void)put_mfull_body(*wire, bid, gzip_compress(tar_of(contents, shas)));
    FAIL() << "accepted";
  } catch (const ServerApiException& e) {
    EXPECT_EQ(e.http_response_code, 400);
  }
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_FALSE(server->store().has_content(shas[i])) << i;
  // Looks at the disk as well, where leftovers would show that the store does not report as held.
  EXPECT_TRUE(files_below(state.path() / "objects").empty());
}

TEST_F(StandinArchiveTest, OverlappingArchivesSentAtOnceHoldEachContentOnceAndWhole) {
  // Every connection sends 600 contents shared by all (in its own order) and 400 of its own.
  constexpr size_t kConnections = 4;
  const std::vector<std::string> shared = many_contents("shared", 600);
  std::vector<std::vector<std::string>> sent(kConnections);
  std::vector<std::string> bodies(kConnections);
  // Collects the digests expected on disk: 600 shared ones and 4 times 400 own ones, 2200 in all.
  std::vector<std::string> all_shas;
  for (const auto& c : shared) all_shas.push_back(sha1_hex(c));
  for (size_t c = 0; c < kConnections; ++c) {
    sent[c] = many_contents("own " + std::to_string(c), 400);
    for (const auto& own : sent[c]) all_shas.push_back(sha1_hex(own));
    // The shared block starts at position 0, 100, 200 or 300 depending on the connection, so the
    // same contents are met at different moments by the uploads running side by side.
    sent[c].insert(sent[c].begin() + static_cast<std::ptrdiff_t>(c * 100), shared.begin(), shared.end());
    bodies[c] = gzip_compress(tar_of(sent[c]));
  }
  std::sort(all_shas.begin(), all_shas.end());
  const std::string bid = wire->start();
  // Sized beforehand and indexed by connection: each thread writes only its own element, so no
  // lock is needed.
  std::vector<Value> answers(kConnections);
  std::vector<std::thread> threads;
  std::atomic<size_t> ready{0};
  for (size_t c = 0; c < kConnections; ++c) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, c] {
      ConnectionManager own(*config);
      Wire through(*config, own);
      ++ready;
      while (ready.load() < kConnections) std::this_thread::yield();
      answers[c] = put_mfull_body(through, bid, bodies[c]);
    });
  }
  for (auto& t : threads) t.join();

  // Restarting makes the contents come from disk. The config keeps the old address, as only the
  // store is used from here on.
  server.reset();
  server = std::make_unique<BackupServerStandin>(ca, state.path());
  for (size_t c = 0; c < kConnections; ++c) {
    EXPECT_EQ(answers[c], all_ok(sent[c].size())) << c;
    for (const auto& content : sent[c]) EXPECT_EQ(held(sha1_hex(content)), content);
  }
  // Both lists are sorted, so a content stored twice or a stray file would show as a difference.
  // The names expected for contents sent in archives are the bare digests, without the ".gz" seen
  // above for /full.
  EXPECT_EQ(files_below(state.path() / "objects"), all_shas);
}

TEST_F(StandinArchiveTest, ArchivesFromParallelConnectionsAreHeldByteForByteAfterARestart) {
  // Each connection sends contents of its own, one shared by all, one repeated in its archive,
  // an empty one and one held before.
  const std::string bid = wire->start();
  const std::string before = "held before";
  // Fatal, because the later uploads are meant to meet a content that is already held.
  ASSERT_EQ(put_mfull_body(*wire, bid, gzip_compress(tar_of({before}))), all_ok(1));
  constexpr int kConnections = 3;
  std::vector<std::vector<std::string>> sent(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    for (int i = 0; i < 40; ++i) sent[c].push_back("connection " + std::to_string(c) + " member " + std::to_string(i));
    sent[c].push_back(std::string(70000, static_cast<char>('a' + c)));
    // Repeats the first member, so one archive brings the same content twice and still needs an
    // "ok" for both. With the five added here each archive has 45 members.
    sent[c].push_back(sent[c][0]);
    sent[c].push_back("shared by every connection");
    sent[c].push_back("");
    sent[c].push_back(before);
  }
  std::vector<Value> answers(kConnections);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      ConnectionManager own(*config);
      Wire through(*config, own);
      answers[c] = put_mfull_body(through, bid, gzip_compress(tar_of(sent[c])));
    });
  }
  for (auto& t : threads) t.join();

  server.reset();
  server = std::make_unique<BackupServerStandin>(ca, state.path());
  for (int c = 0; c < kConnections; ++c) {
    EXPECT_EQ(answers[c], all_ok(sent[c].size())) << c;
    for (const auto& content : sent[c]) EXPECT_EQ(held(sha1_hex(content)), content);
  }
  EXPECT_EQ(held(sha1_hex(before)), before);
  EXPECT_TRUE(std::filesystem::is_empty(state.path() / "incoming"));
}

}  // namespace vclient::testing
