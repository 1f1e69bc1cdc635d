/*
 * Runs VServerApi against a local test server and checks what goes over the wire: targets, the
 * order of form fields and header lines, bodies, and how bad answers are refused. ApiTest prepares
 * a temporary data folder, fake OS services, a configuration with clientid and clientkey, and the
 * api object. A typical test queues a reply, calls one operation and reads the recorded request
 * back; where a call must fail early, the request count has to stay zero. Later fixtures add a
 * catalogue database for partial loading and a batch of forty items for metadata.
 */
#include "vclient/net/vserverApi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "testsupport/catalogue.hpp"
#include "testsupport/fakeOsServices.hpp"
#include "testsupport/gunzip.hpp"
#include "vclient/config/yaml.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/multiFileArchive.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/net/netFixture.hpp"
#include "vclient/version.hpp"

namespace vclient::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Returned by the callback given to the api in ApiTest, and expected unchanged, double blank and
// brackets included, in the VersionClient field of the statistics.
constexpr const char* kBanner = "Vclient  4.0.15440 (test)";
// A client key with characters that the form and query encodings must escape.
constexpr const char* kKey = "k3y/+=";
// The slash is %2F, the plus %2B and the equals sign %3D. A bare plus in a query would be decoded
// as a blank and give another key.
constexpr const char* kKeyInUrl = "k3y%2F%2B%3D";
// Forty hexadecimal digits, the form put_seg accepts for a segment; the refusal test drops the
// first digit to get 39.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

// Table rows print as their name.
template <class RowType>
requires requires(const RowType& r) { r.name; }
// GoogleTest finds this overload through the namespace of the row types. Without it a failing
// parameter would be printed as raw bytes, since the rows hold std::function members and have no
// output operator. The constraint keeps it away from types that have no name member.
void PrintTo(const RowType& row, std::ostream* os) { *os << row.name; }

// OS services with a fixed zone: one hour east of UTC, no daylight saving.
class ZoneOs : public FakeOsServices {
 public:
  ZoneOs() : FakeOsServices("linux") {}
  [[nodiscard]] LocalZone localZone(double) const override {
    // The time argument is ignored, so the answer is the same at any date. The forms are expected
    // to carry -3600 as tz_dec: a zone east of UTC counts as negative there.
    return LocalZone{false, 0, 3600, -3600};
  }
};

class ApiTest : public NetTest {
 protected:
  // dir belongs to the base class and therefore exists before this list runs. make_os is static
  // because it is called while the members of this object are still being built.
  ApiTest() : os(make_os(dir)), adapter(os), use_adapter(adapter) {
    adapter.setDataDir((dir / "data").string());
    // The short names land in the params of job backup1: later tests erase them there to take the
    // identity away.
    config->set("params.clientid", 77);
    config->set("params.clientkey", kKey);
    // The api reads the configuration when an operation is called, so tests may change it after
    // this point; WithoutClientKey and the lazy loading level depend on that.
    api = std::make_unique<VServerApi>(*config, *client,
                                       VServerApi::Options{[] { return std::string(kBanner); }});
  }

  static std::shared_ptr<ZoneOs> make_os(const TempDir& dir) {
    auto os = std::make_shared<ZoneOs>();
    // The home folder of the fake services is the test folder, so paths derived from it stay
    // inside the temporary area.
    os->home = dir.str();
    return os;
  }

  [[nodiscard]] RecordedRequest only_request() const {
    const auto reqs = server.requests();
    // EXPECT_EQ records the failure but does not leave the function, so the empty list has to be
    // handled below: front() on an empty vector is undefined. The test then goes on with a blank
    // record.
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.front();
  }

  // The header lines sent under the given names, exactly as sent, in order.
  static std::vector<std::string> lines_named(const RecordedRequest& r,
                                              const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& line : r.raw_headers) {
      // The name is the part before the first colon and is compared with its exact letter case. A
      // line without a colon is compared whole, since find() then gives npos.
      if (names.count(line.substr(0, line.find(':')))) out.push_back(line);
    }
    return out;
  }
  // The server's own header lines: every "vserver-" line and our lower-case "content-type".
  static std::vector<std::string> api_lines(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& line : r.raw_headers) {
      if (line.starts_with("vserver-") || line.starts_with("content-type:")) out.push_back(line);
    }
    return out;
  }

  // A file item of `type` over `name` in the test folder, with `content` for a file.
  std::unique_ptr<VelmFileInfo> item(const std::string& name, const std::string& content = "",
                                     const std::string& type = "File") {
    // Only File and Dir create something on disk. For another type the caller has to make the
    // entry at this path, as the symbolic link test does without this helper.
    const fs::path p = dir / name;
    if (type == "File") dir.write(name, content);
    if (type == "Dir") fs::create_directories(p);
    return std::make_unique<VelmFileInfo>(type, p.string());
  }

  [[nodiscard]] fs::path catalogue_path() const { return dir / "data" / "backup1.db"; }

  // Members are built in this order and destroyed in reverse: the adapter needs the services, the
  // scoped object needs the adapter, and api goes away before the three of them. Moving a line
  // changes that order.
  std::shared_ptr<ZoneOs> os;
  BackupOs adapter;
  ScopedBos use_adapter;
  std::unique_ptr<VServerApi> api;
};

// ---- control requests on the wire ------------------------------------------------------

struct FormRow {
  const char* name;
  std::function<void(VServerApi&)> call;
  const char* target;
  HeaderList form;
};

class FormRequests : public ApiTest, public ::testing::WithParamInterface<FormRow> {};

TEST_P(FormRequests, CarryTheirFieldsInOrder) {
  server.set_default(Reply::json("[0, 1, {\"bid\": \"B1\"}]"));
  GetParam().call(*api);
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, GetParam().target);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  // Both sides are ordered lists of pairs, so a field that moves fails the test just as a wrong
  // value does.
  EXPECT_EQ(r.form(), GetParam().form);
}

StatCollector& empty_stats() {
  // One collector shared by the rows of two tables. It must never be counted into, because the
  // statistics row expects zeros whatever ran before it.
  static StatCollector stats;
  return stats;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormRequests,
    ::testing::Values(
        FormRow{"StopBackup",
                [](VServerApi& a) { (void)a.stop_backup("B1"); },
                "/stop",
                {{"bid", "B1"}, {"vkey", kKey}, {"uid", "77"}}},
        FormRow{"UpdateBackupSendsDataAsJsonText",
                [](VServerApi& a) {
                  (void)a.update_backup("B1", Value{{"total", 3}, {"label", "é"}});
                },
                "/update_backup",
                {{"data", R"({"total": 3, "label": "\u00e9"})"},
                 {"bid", "B1"},
                 {"vkey", kKey},
                 {"uid", "77"}}},
        FormRow{"StartRestoration",
                [](VServerApi& a) { (void)a.start_restoration("/home/x"); },
                "/start_restoration",
                {{"vkey", kKey}, {"uid", "77"}, {"b64path", "L2hvbWUveA==\n"}}},
        FormRow{"StopRestoration",
                [](VServerApi& a) {
                  (void)a.stop_restoration("R9", Value{{"total", 4}, {"total_size", 1000}});
                },
                "/stop_restoration",
                {{"total_size", "1000"},
                 {"total", "4"},
                 {"vkey", kKey},
                 {"uid", "77"},
                 {"restoration_id", "R9"}}},
        FormRow{"SendStatsOfAnEmptyRunSendsTheFourteenFieldsAtZero",
                [](VServerApi& a) { (void)a.send_stats("B1", empty_stats()); },
                "/stat",
                {{"SendTarFileSize", "0"},
                 {"uid", "77"},
                 {"ChangedFileSize", "0"},
                 {"tz_dec", "-3600"},
                 {"bid", "B1"},
                 {"vkey", kKey},
                 {"ChangedFiles", "0"},
                 {"TimeSend", "0"},
                 {"TimeBackup", "0"},
                 {"VersionClient", kBanner},
                 {"SourceFileSize", "0"},
                 {"NewFileSize", "0"},
                 {"SourceFiles", "0"},
                 {"NewFiles", "0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, SendStatsPutsCountersOfOtherNamesAfterTheFourteen) {
  StatCollector stats;
  // NewFiles belongs to the fixed fields and keeps its place, index 13, with the new value. Zeta
  // is not one of them and is appended behind, at index 14.
  stats.incremente("NewFiles", 2);
  stats.incremente("Zeta", 5);
  (void)api->send_stats("B1", stats);
  const HeaderList form = only_request().form();
  ASSERT_EQ(form.size(), 15u);
  EXPECT_EQ(form[13], (std::pair<std::string, std::string>{"NewFiles", "2"}));
  EXPECT_EQ(form[14], (std::pair<std::string, std::string>{"Zeta", "5"}));
}

TEST_F(ApiTest, SendStatsWithoutABannerSourceSendsTheProgramsOwnBanner) {
  // Built without Options, so there is no callback to ask and get_full_version() supplies the
  // text. Index 9 is the place of VersionClient in the fixed order.
  VServerApi bare(*config, *client);
  (void)bare.send_stats("B1", empty_stats());
  const HeaderList form = only_request().form();
  ASSERT_EQ(form.size(), 14u);
  EXPECT_EQ(form[9], (std::pair<std::string, std::string>{"VersionClient", get_full_version()}));
}

TEST_F(ApiTest, StopRestorationWithoutTotalSendsNothing) {
  // Both totals are required. The error comes before anything is sent, so the restoration is not
  // reported to the server with half its numbers.
  EXPECT_THROW((void)api->stop_restoration("R9", Value{{"total_size", 1}}), KeyError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiTest, RegisterSendsItsFourHeaderLinesAndNoIdentity) {
  server.enqueue(Reply::json(R"(["ok", {"uid": 5, "crt": "c"}])", 201));
  VResponse response = api->register_("my host", "acct-key", "fr");
  // is_ok() stands for 200 alone, so a successful registration answered with 201 is not ok; the
  // response is handed back whole for the caller to judge by status_code().
  EXPECT_FALSE(response.is_ok());
  EXPECT_EQ(response.status_code(), 201);
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/register");
  // The names that must be absent are asked for together with the four expected ones. An exact
  // match of the result then proves that neither identity line nor a Content-Type was sent.
  EXPECT_THAT(lines_named(r, {"vserver-name", "vserver-key", "Content-Length", "vserver-locale",
                              "vserver-uid", "vserver-vkey", "Content-Type"}),
              ElementsAre("vserver-name:my host", "vserver-key:acct-key", "Content-Length:0",
                          "vserver-locale:fr"));
  EXPECT_TRUE(r.body.empty());
}

TEST_F(ApiTest, DeletedSendsTheBatchAsJsonWithHeaderLines) {
  LogCapture log;
  (void)api->deleted("B1", Value::array({Value{{"fid", 12}}, Value{{"fid", 3}}}));
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/deleted");
  EXPECT_EQ(r.body, R"([{"fid": 12}, {"fid": 3}])");
  EXPECT_THAT(api_lines(r),
              ElementsAre("vserver-uid:77", std::string("vserver-vkey:") + kKey, "vserver-bid:B1"));
  // The number in the log line is the size of the batch, here two entries.
  EXPECT_THAT(log.lines(), ::testing::Contains("INFO vserverapi: sending 2 deleted"));
}

TEST_F(ApiTest, RestoreDownloadsItsQueryInOrderIntoTheFile) {
  server.enqueue(Reply::gzip("restored bytes"));
  api->restore(77, kKey, 9, "B1", (dir / "out.bin").string());
  // The key passes through the query encoding, so the target holds its escaped form. The answer
  // travels compressed and is expected unpacked in the file.
  EXPECT_EQ(only_request().target,
            std::string("/restore?bid=B1&vkey=") + kKeyInUrl + "&uid=77&fid=9");
  EXPECT_EQ(read_file(dir / "out.bin"), "restored bytes");
}

TEST_F(ApiTest, TarMRestoreCreatesTheNestedFolderThenOpensTheStream) {
  server.enqueue(Reply::text("tar stream"));
  const fs::path outdir = dir / "restore" / "a" / "b";
  auto stream = api->tar_m_restore(77, kKey, 9, "B1", true, 1, outdir.string());
  // The two missing parents are created along with the last folder.
  EXPECT_TRUE(fs::is_directory(outdir));
  EXPECT_EQ(only_request().target, std::string("/tarmrestore?uid=77&bid=B1&vkey=") + kKeyInUrl +
                                       "&depth=1&fid=9&recursive=True");
  // The answer comes back as a stream and is not unpacked into the folder. Asking for 100 bytes
  // gives the 10 that exist.
  EXPECT_EQ(stream->read(100), "tar stream");
}

TEST_F(ApiTest, TarMRestoreIntoAFolderThatCannotBeMadeSendsNothing) {
  // A plain file stands where the parent folder would have to be, so creating file/sub fails. The
  // request comes after that step, and the count of zero checks this order.
  dir.write("file", "x");
  EXPECT_THROW(
      (void)api->tar_m_restore(77, kKey, 9, "B1", false, 1, (dir / "file" / "sub").string()),
      IOError);
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- client identity -------------------------------------------------------------------

struct IdentifiedRow {
  const char* name;
  // The signature is the same for each row; a row takes the file item or the database if its
  // operation needs one and ignores the rest.
  std::function<void(VServerApi&, VelmFileInfo&, Localdb&)> call;
};

class WithoutClientKey : public ApiTest, public ::testing::WithParamInterface<IdentifiedRow> {};

TEST_P(WithoutClientKey, EveryIdentifiedOperationFailsBeforeSending) {
  // Taken out after the api was built, so each operation has to look the key up at the time of the
  // call and fail with ConfigNotFound before it sends.
  config->get_root_section()["backup1"]["params"].erase("clientkey");
  auto file = item("f.txt", "content");
  // A database file of its own, without the catalogue tables; the row that needs table f creates
  // it.
  Localdb db((dir / "c.db").string());
  EXPECT_THROW(GetParam().call(*api, *file, db), ConfigNotFound);
  EXPECT_EQ(server.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, WithoutClientKey,
                         ::testing::
                             Values(
                                 IdentifiedRow{"StartBackup",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.start_backup();
                                               }},
                                 IdentifiedRow{"StopBackup",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.stop_backup("B1");
                                               }},
                                 IdentifiedRow{"UpdateBackup",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.update_backup("B1", Value::object());
                                               }},
                                 IdentifiedRow{"Deleted",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.deleted("B1", Value::array());
                                               }},
                                 IdentifiedRow{"SendStats",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.send_stats("B1", empty_stats());
                                               }},
                                 IdentifiedRow{"StartRestoration",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.start_restoration("/x");
                                               }},
                                 IdentifiedRow{"StopRestoration",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.stop_restoration(
                                                     "R", Value{{"total", 1}, {"total_size", 1}});
                                               }},
                                 IdentifiedRow{"Synchro", [](VServerApi& a, VelmFileInfo&,
                                                             Localdb&) { a.synchro(true); }},
                                 IdentifiedRow{"SynchroPart",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.synchro_part(1, 1);
                                               }},
                                 IdentifiedRow{"PostFull",
                                               [](VServerApi& a, VelmFileInfo& f, Localdb&) {
                                                 (void)a.post_full("B1", f);
                                               }},
                                 IdentifiedRow{"CheckSegFull",
                                               [](VServerApi& a, VelmFileInfo& f, Localdb&) {
                                                 (void)a.check_seg_full("B1", f);
                                               }},
                                 IdentifiedRow{"PutSeg",
                                               [](VServerApi& a, VelmFileInfo& f, Localdb&) {
                                                 (void)a.put_seg(
                                                     Value{{"sha", kSha}, {"start", 0}, {"end", 0}},
                                                     4, "B1", f);
                                               }},
                                 IdentifiedRow{"PostMeta",
                                               [](VServerApi& a, VelmFileInfo& f, Localdb&) {
                                                 (void)a.post_meta("B1", {&f});
                                               }},
                                 IdentifiedRow{"PutMfull",
                                               [](VServerApi& a, VelmFileInfo&, Localdb&) {
                                                 (void)a.put_mfull("B1", "x");
                                               }},
                                 IdentifiedRow{"PutFull",
                                               [](VServerApi& a, VelmFileInfo& f, Localdb&) {
                                                 (void)a.put_full("B1", f);
                                               }},
                                 IdentifiedRow{
                                     "CompleteUnloaded",
                                     [](VServerApi& a, VelmFileInfo&, Localdb& db) {
                                       // complete_unloaded returns without a request when no
                                       // directory is unloaded, and would then never ask for the
                                       // key. The table and its one row with loaded = 0 make sure
                                       // that it has something to fetch.
                                       db.con()
                                           .prepare(
                                               "CREATE TABLE f (fid INTEGER, pfid INTEGER, path "
                                               "TEXT, type TEXT, "
                                               "checked INTEGER, loaded INTEGER)")
                                           .step();
                                       db.con()
                                           .prepare(
                                               "INSERT INTO f VALUES (2, -1, '/a', 'Dir', 0, 0)")
                                           .step();
                                       a.complete_unloaded(db);
                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, RegisterNeedsNoClientKey) {
  // Both identity values go, which shows that register_ reads neither of them: it works on the
  // account key passed as an argument.
  config->get_root_section()["backup1"]["params"].erase("clientkey");
  config->get_root_section()["backup1"]["params"].erase("clientid");
  (void)api->register_("host", "acct", "en");
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- b64path ---------------------------------------------------------------------------

struct B64Row {
  const char* name;
  std::string path;
  std::string b64path;  // as the server decodes it
  std::string encoded;  // as it travels in the body
};

// Base64 of "/" followed by 56 "a": exactly one line.
const std::string kLine76 =
    "L2FhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh";

class B64Path : public ApiTest, public ::testing::WithParamInterface<B64Row> {};

TEST_P(B64Path, IsCutIntoLinesOf76WithLineFeeds) {
  (void)api->start_restoration(GetParam().path);
  const RecordedRequest r = only_request();
  // form() decodes the fields, so this line proves the value only. The raw body is checked as
  // well, because the escaping of the equals signs and line feeds would otherwise go unseen.
  EXPECT_EQ(r.form().back(), (std::pair<std::string, std::string>{"b64path", GetParam().b64path}));
  EXPECT_THAT(r.body, HasSubstr("&b64path=" + GetParam().encoded));
  EXPECT_TRUE(r.body.ends_with("&b64path=" + GetParam().encoded));
}

// 57 bytes make 57 / 3 * 4 = 76 characters, exactly one line, which still gets its line feed. The
// 58th byte opens a second line, YQ==, with a line feed of its own. An empty path has no line and
// therefore no line feed either.
INSTANTIATE_TEST_SUITE_P(
    Table, B64Path,
    ::testing::Values(B64Row{"FiftySevenBytesIsOneLine", "/" + std::string(56, 'a'), kLine76 + "\n",
                             kLine76 + "%0A"},
                      B64Row{"FiftyEightBytesIsTwoLines", "/" + std::string(57, 'a'),
                             kLine76 + "\nYQ==\n", kLine76 + "%0AYQ%3D%3D%0A"},
                      B64Row{"NonAsciiPathIsEncodedAsUtf8", "/\xc3\xa9t\xc3\xa9", "L8OpdMOp\n",
                             "L8OpdMOp%0A"},
                      B64Row{"EmptyPathIsEmpty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- start of a backup -----------------------------------------------------------------

TEST_F(ApiTest, StartBackupSendsEveryJobWithSecretsMasked) {
  // Must be a reference: the sections below are written into the store itself, and a copy would
  // leave the request without them.
  Value& root = config->get_root_section();
  root["backup2"] =
      Value{{"label", "other"}, {"params", {{"clientid", 88}, {"clientkey", "other-job-key"}}}};
  root["___"]["security"] =
      Value{{"auth_user", "ann"}, {"auth_pass", "pass-digest"}, {"salt", "salty"}};
  // B-1_x shows that a hyphen and an underscore are accepted in a bid; the refusals follow in the
  // next table.
  server.enqueue(Reply::json(R"([0, 0, {"bid": "B-1_x"}])"));
  const Value answer = api->start_backup();
  EXPECT_EQ(answer[2]["bid"], "B-1_x");

  const RecordedRequest r = only_request();
  EXPECT_EQ(r.target, "/start");
  const HeaderList form = r.form();
  ASSERT_EQ(form.size(), 4u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"tz_dec", "-3600"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"vkey", kKey}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"uid", "77"}));
  EXPECT_EQ(form[3].first, "conf");
  // Parsed back rather than compared as text, so the layout of the YAML is left open. clientid and
  // label have to come through unmasked next to the masked values.
  const Value conf = yaml_load(form[3].second);
  EXPECT_EQ(conf["backup1"]["params"]["clientkey"], "********");
  EXPECT_EQ(conf["backup2"]["params"]["clientkey"], "********");
  EXPECT_EQ(conf["backup2"]["params"]["clientid"], 88);
  EXPECT_EQ(conf["backup2"]["label"], "other");
  EXPECT_EQ(conf["___"]["security"],
            (Value{{"auth_pass", "********"}, {"auth_user", "********"}, {"salt", "********"}}));
  // k3y is the beginning of the client key and would be found even if the rest had been escaped.
  // The search covers the conf field alone, since the vkey field has to carry the real key.
  for (const char* secret : {"other-job-key", "pass-digest", "salty", "k3y"}) {
    EXPECT_THAT(form[3].second, Not(HasSubstr(secret))) << secret;
  }
  // The store itself keeps its values.
  EXPECT_EQ(config->get("params.clientkey"), kKey);
}

struct StartAnswerRow {
  const char* name;
  Reply reply;
  const char* names;  // what the error names
};

class StartAnswer : public ApiTest, public ::testing::WithParamInterface<StartAnswerRow> {};

TEST_P(StartAnswer, IsRefusedNamingWhatIsWrong) {
  server.enqueue(GetParam().reply);
  try {
    (void)api->start_backup();
    FAIL() << "accepted";
  } catch (const ServerApiException& e) {
    // The message has to name the request as well as the part at fault, so that a log line is
    // enough to place it.
    EXPECT_THAT(e.what(), HasSubstr("POST /start"));
    EXPECT_THAT(e.what(), HasSubstr(GetParam().names));
  }
}

// A bid goes into header lines later, so a slash, a carriage return and empty text are refused on
// receipt. It must be text: the number 12 is refused although its digits would do. Elements are
// counted from zero, so ["ok", 1] lacks element 2.
INSTANTIATE_TEST_SUITE_P(
    Table, StartAnswer,
    ::testing::Values(
        StartAnswerRow{"BidWithSlash", Reply::json(R"([0, 0, {"bid": "a/b"}])"), "bid"},
        StartAnswerRow{"BidWithCarriageReturn", Reply::json(R"([0, 0, {"bid": "a\rb"}])"), "bid"},
        StartAnswerRow{"EmptyBid", Reply::json(R"([0, 0, {"bid": ""}])"), "bid"},
        StartAnswerRow{"NumericBid", Reply::json(R"([0, 0, {"bid": 12}])"), "bid"},
        StartAnswerRow{"NoBid", Reply::json(R"([0, 0, {}])"), "\"bid\""},
        StartAnswerRow{"NoElementTwo", Reply::json(R"(["ok", 1])"), "element 2"},
        StartAnswerRow{"NotJson", Reply::text("Internal trouble"), "not a JSON list"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, BadBackupIdIsRefusedBeforeItReachesAHeaderLine) {
  // CR LF inside the value would end the header line and start another one, x: y. The check runs
  // on the argument of the call, not just on the answer of start_backup.
  EXPECT_THROW((void)api->deleted("B1\r\nx: y", Value::array()), ServerApiException);
  EXPECT_THROW((void)api->put_mfull("a/b", "x"), ServerApiException);
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- job catalogue download ----------------------------------------------------------

class Synchro : public ApiTest {
 protected:
  // The bytes of a fresh catalogue holding one entry at `path`.
  std::string catalogue_bytes(const std::string& path) {
    // The counter gives each source database its own name, so a test can ask for several without
    // writing into the same file.
    const fs::path p = dir / ("src-" + std::to_string(++made_) + ".db");
    // The path is pasted into the SQL text as it is, so it must not contain a single quote.
    write_catalogue(p,
                    "INSERT INTO f (fid, pfid, path, type) VALUES (1, -1, '" + path + "', 'Dir');");
    return read_file(p);
  }
  int made_ = 0;
};

TEST_F(Synchro, LightFlagTravelsAsZeroOrOneAndTheFileIsReplaced) {
  // The light round runs second and finds the full catalogue of the first round in place, so it
  // checks the replacement of an existing file too.
  for (const bool light : {false, true}) {
    SCOPED_TRACE(light);
    // only_request() insists on exactly one request, so the one from the previous round has to go
    // first.
    server.clear_requests();
    const std::string db = catalogue_bytes(light ? "/light" : "/full");
    server.enqueue(Reply::gzip(db));
    api->synchro(light);
    EXPECT_EQ(only_request().target,
              std::string("/dbm?light=") + (light ? "1" : "0") + "&vkey=" + kKeyInUrl + "&uid=77");
    EXPECT_EQ(read_file(catalogue_path()), db);
  }
  // Exactly read and write for the owner and nothing for group or others; the mask strips bits
  // that are not permissions.
  EXPECT_EQ((fs::status(catalogue_path()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Synchro, CatalogueThatAlreadyHoldsTheServedBytesIsLeftInPlace) {
  const std::string db = catalogue_bytes("/same");
  fs::create_directories(catalogue_path().parent_path());
  // Same bytes and same permissions as synchro itself leaves behind, so there is nothing to change
  // in the file.
  dir.write("data/backup1.db", db);
  fs::permissions(catalogue_path(), fs::perms::owner_read | fs::perms::owner_write);
  // The inode number tells a file that was left alone from one that was replaced by an identical
  // copy, which a comparison of the contents cannot show.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(catalogue_path().c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  server.enqueue(Reply::gzip(db));
  api->synchro();
  EXPECT_EQ(inode(), before);
  // The counterpart: with other bytes the inode has to change. Without this the first expectation
  // could pass because synchro never wrote anything.
  server.enqueue(Reply::gzip(catalogue_bytes("/other")));
  api->synchro();
  EXPECT_NE(inode(), before);
}

// A catalogue file that was last written in write-ahead-log mode says so in its header; the
// file alone holds the whole database, and it is as good a catalogue as any other.
TEST_F(Synchro, CatalogueMarkedForWriteAheadLoggingIsAccepted) {
  const fs::path p = dir / "wal-source.db";
  write_catalogue(p, "INSERT INTO f (fid, pfid, path, type) VALUES (1, -1, '/wal', 'Dir');");
  run_sql(p, "PRAGMA journal_mode=WAL;");
  const std::string db = read_file(p);
  ASSERT_EQ(db.at(18), 2);
  server.enqueue(Reply::gzip(db));
  api->synchro();
  EXPECT_EQ(read_file(catalogue_path()), db);
}

struct BadCatalogueRow {
  const char* name;
  // Gets the bytes of a valid catalogue, so that a row can damage them, and returns the finished
  // body.
  std::function<std::string(const std::string& db)> body;  // the gzip body for a valid `db`
};

class BadCatalogue : public Synchro, public ::testing::WithParamInterface<BadCatalogueRow> {};

TEST_P(BadCatalogue, LeavesTheOldCatalogueByteIdentical) {
  fs::create_directories(catalogue_path().parent_path());
  const std::string old = catalogue_bytes("/old");
  dir.write("data/backup1.db", old);
  // The rows deliver bytes that are already compressed, so the body is set directly. It is the
  // default reply and not a queued one, so a repeated request would meet the same bad body.
  Reply reply;
  reply.body = GetParam().body(catalogue_bytes("/new"));
  server.set_default(reply);
  // The rows fail at different stages, so the kind of exception is left open; what counts is the
  // state of the folder afterwards.
  EXPECT_ANY_THROW(api->synchro());
  EXPECT_EQ(read_file(catalogue_path()), old);
  std::vector<std::string> names;
  // The folder must hold nothing but the old catalogue, so a partly written or rejected download
  // has to be removed as well.
  for (const auto& e : fs::directory_iterator(catalogue_path().parent_path()))
    names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("backup1.db"));
}

// Each row breaks another step: content that is no database, a database cut in half, a gzip stream
// cut in half, and a sound database that lacks the catalogue tables. The last one opens without
// trouble and has to be rejected by what it contains.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCatalogue,
    ::testing::Values(
        BadCatalogueRow{
            "NotSqlite",
            [](const std::string&) { return gzip_compress("this is no database at all"); }},
        BadCatalogueRow{
            "TruncatedDatabase",
            [](const std::string& db) { return gzip_compress(db.substr(0, db.size() / 2)); }},
        BadCatalogueRow{"TruncatedGzipStream",
                        [](const std::string& db) {
                          // Halving the compressed bytes removes the end of the stream with its
                          // checksum and length, so the data cannot be unpacked completely.
                          const std::string gz = gzip_compress(db);
                          return gz.substr(0, gz.size() / 2);
                        }},
        BadCatalogueRow{
            "DatabaseWithoutCatalogueTables",
            [](const std::string& db) {
              (void)db;
              // A folder of its own, because this function is built with the table and has no
              // access to the fixture.
              TempDir other;
              run_sql(other / "x.db",
                      "CREATE TABLE unrelated (a INTEGER); INSERT INTO unrelated VALUES (1);");
              return gzip_compress(read_file(other / "x.db"));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, SynchroPartSendsItsQueryInOrderAndParsesTheAnswer) {
  server.enqueue(
      Reply::json(R"([{"sql": "SELECT ?", "data": []}, {"sql": "SELECT ?", "data": []}])"));
  // The arguments are the pfid and the level, in this order.
  const Value answer = api->synchro_part(5, 2);
  EXPECT_EQ(only_request().target,
            std::string("/dbm-part?vkey=") + kKeyInUrl + "&uid=77&pfid=5&level=2");
  EXPECT_EQ(answer.size(), 2u);
}

TEST_F(ApiTest, SynchroPartAnswerThatIsNotJsonIsAnError) {
  server.enqueue(Reply::text("<html>"));
  try {
    (void)api->synchro_part(5, 1);
    FAIL() << "accepted";
  } catch (const ServerApiException& e) {
    EXPECT_THAT(e.what(), HasSubstr("GET /dbm-part"));
    EXPECT_THAT(e.what(), HasSubstr("not JSON"));
    // k3y begins the client key, which stands in the query of the failed request. The error must
    // name the path without repeating it.
    EXPECT_THAT(e.what(), Not(HasSubstr("k3y")));
  }
}

// ---- lazy loading ----------------------------------------------------------------------

// A partial answer that stores `rows` (fid, pfid, path, type, loaded) in f.
Value partial_answer(const Value& rows) {
  // The first statement runs once for each row of data; OR REPLACE lets a row with a known fid
  // take the place of the old one, which is how an unloaded directory becomes loaded. The second
  // comes with no rows and adds nothing.
  return Value::array(
      {{{"sql", "INSERT OR REPLACE INTO f (fid, pfid, path, type, loaded) VALUES (?, ?, ?, ?, ?)"},
        {"data", rows}},
       {{"sql", "SELECT ?"}, {"data", Value::array()}}});
}

class LazyLoading : public ApiTest {
 protected:
  LazyLoading() {
    // /a loaded with its child /a/b, which is not loaded; /r a loaded root.
    write_catalogue(
        dir / "cat.db",
        "INSERT INTO f (fid, pfid, path, type, loaded) VALUES (1, -1, '/a', 'Dir', 1);"
        "INSERT INTO f (fid, pfid, path, type, loaded) VALUES (2, 1, '/a/b', 'Dir', 0);"
        "INSERT INTO f (fid, pfid, path, type, loaded) VALUES (3, 1, '/a/f', 'File', 1);");
    // The callback from the api is what lets find() request a missing part. A Localdb opened
    // without it looks only at what is stored.
    db = std::make_unique<Localdb>((dir / "cat.db").string(), api->fetch_dir());
    server.set_handler([](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.path() != "/dbm-part") return std::nullopt;
      // The same answer whatever the pfid: /a/b returns marked as loaded and gains the child
      // /a/b/c with fid 4.
      return Reply::json(
          partial_answer(Value::array({{2, 1, "/a/b", "Dir", 1}, {4, 2, "/a/b/c", "File", 1}}))
              .dump());
    });
  }
  // Declared in the derived fixture and so destroyed before api, whose callback it was given.
  std::unique_ptr<Localdb> db;
};

TEST_F(LazyLoading, NothingIsRequestedWhenNothingIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // A load needs a parent row that exists and is not loaded. For /a/b/c/d the parent /a/b/c is
  // absent, and the unloaded /a/b one level higher does not count. The pfids 0 and -1 name no
  // directory of the catalogue, so they are passed over without a request.
  const Case cases[] = {
      {"ExistingPath", [&] { EXPECT_TRUE(db->find("/a/f")); }},
      {"NoPathAndPfidZero", [&] { api->inner_fetch_dir(*db, "", 0); }},
      {"PfidOfTheRootsParent", [&] { api->inner_fetch_dir(*db, "", -1); }},
      {"ParentLoaded", [&] { EXPECT_FALSE(db->find("/a/g")); }},
      {"ParentAbsent", [&] { EXPECT_FALSE(db->find("/x/y/z")); }},
      {"GrandparentUnloadedButParentAbsent", [&] { EXPECT_FALSE(db->find("/a/b/c/d")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    // Requests add up over the loop, so a case that sends one makes the cases after it fail too;
    // look at the first name reported.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST_F(LazyLoading, UnloadedParentIsMergedAtTheConfiguredDepth) {
  // Set after the api was built and still used, as level=3 in the target shows.
  config->set(kLazyLoadingLevelKey, 3);
  LogCapture log;
  // One call does it all: the path is missing, its parent /a/b (fid 2) is unloaded, the part is
  // fetched and merged, and the lookup is repeated and finds fid 4.
  const auto row = db->find("/a/b/c");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["fid"], 4);
  EXPECT_EQ(only_request().target,
            std::string("/dbm-part?vkey=") + kKeyInUrl + "&uid=77&pfid=2&level=3");
  EXPECT_THAT(log.lines(), ::testing::Contains("WARNING vserverapi: loading /a/b"));
  EXPECT_TRUE(db->is_loaded("/a/b"));
}

TEST_F(LazyLoading, DepthDefaultsToOneAndListingsLoadThroughThePfid) {
  // With an empty path the directory is found by its fid, 2, and no level is configured, so 1 is
  // sent.
  api->inner_fetch_dir(*db, "", 2);
  EXPECT_EQ(only_request().target,
            std::string("/dbm-part?vkey=") + kKeyInUrl + "&uid=77&pfid=2&level=1");
  EXPECT_EQ(query(dir / "cat.db", "SELECT path FROM f WHERE pfid = 2").size(), 1u);
}

// ---- completion of unloaded directories ------------------------------------------------

class CompleteUnloaded : public ApiTest {
 protected:
  CompleteUnloaded() {
    // Three directories with different marks: /r/a is the unloaded one and is already checked, its
    // parent /r is not checked, and /r/z is loaded and unchecked, so that a check spreading too
    // far would show.
    write_catalogue(
        dir / "cat.db",
        "INSERT INTO f (fid, pfid, path, type, loaded, checked) VALUES (1, -1, '/r', 'Dir', 1, 0);"
        "INSERT INTO f (fid, pfid, path, type, loaded, checked) VALUES (2, 1, '/r/a', 'Dir', 0, 1);"
        "INSERT INTO f (fid, pfid, path, type, loaded, checked) VALUES (3, 1, '/r/z', 'Dir', 1, "
        "0);");
    // Opened without the callback of the api, so the requests counted here come from
    // complete_unloaded and not from lookups.
    db = std::make_unique<Localdb>((dir / "cat.db").string());
  }
  // Answers "/dbm-part" for a pfid from `answers` (an empty merge for other ids).
  void answer_with(std::map<std::string, Value> answers) {
    server.set_handler(
        [answers = std::move(answers)](const RecordedRequest& r) -> std::optional<Reply> {
          std::string pfid;
          for (const auto& [k, v] : r.query_fields()) {
            if (k == "pfid") pfid = v;
          }
          const auto it = answers.find(pfid);
          // An unknown pfid gets an answer that is valid but merges no rows, so its directory
          // stays unloaded.
          return Reply::json(
              (it == answers.end() ? partial_answer(Value::array()) : it->second).dump());
        });
  }
  [[nodiscard]] std::vector<std::string> targets() const {
    std::vector<std::string> out;
    // Cuts off the path and the key, leaving for example &pfid=2&level=1. Each recorded target
    // must contain &pfid=, because substr() throws when find() gives npos.
    for (const auto& r : server.requests()) out.push_back(r.target.substr(r.target.find("&pfid=")));
    return out;
  }
  std::unique_ptr<Localdb> db;
};

TEST_F(CompleteUnloaded, NoUnloadedDirectoryMeansNoRequest) {
  run_sql(dir / "cat.db", "UPDATE f SET loaded = 1;");
  LogCapture log;
  api->complete_unloaded(*db);
  EXPECT_EQ(server.request_count(), 0u);
  // The line is logged before the search for directories has a result, so its presence does not
  // mean that something was loaded.
  EXPECT_THAT(log.lines(), ::testing::Contains("WARNING vserverapi: completing unloaded dirs"));
}

TEST_F(CompleteUnloaded, DirectoriesAddedByAPassAreHandledInTheNextAndCheckedAgain) {
  // The first pass loads fid 2, and its answer brings in /r/a/s as a new unloaded directory, fid
  // 5. The second pass finds and loads that one, and a third finds nothing.
  answer_with(
      {{"2", partial_answer(Value::array({{2, 1, "/r/a", "Dir", 1}, {5, 2, "/r/a/s", "Dir", 0}}))},
       {"5", partial_answer(
                 Value::array({{5, 2, "/r/a/s", "Dir", 1}, {6, 5, "/r/a/s/f", "File", 1}}))}});
  LogCapture log;
  api->complete_unloaded(*db);
  EXPECT_THAT(targets(), ElementsAre("&pfid=2&level=1", "&pfid=5&level=1"));
  EXPECT_TRUE(db->get_unloaded_directories().empty());
  // /r/a was checked before its merge: it and its ancestor are checked again, nothing else.
  const auto checked = query(dir / "cat.db", "SELECT path FROM f WHERE checked = 1 ORDER BY path");
  // The merged row has no value for checked, so replacing /r/a loses its mark and it has to be set
  // again afterwards. That also marks the ancestor /r, which was unchecked at the start, while
  // /r/z and /r/a/s stay as they were.
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0]["path"], "/r");
  EXPECT_EQ(checked[1]["path"], "/r/a");
  EXPECT_THAT(log.lines(), ::testing::Contains("DEBUG vserverapi: completing subdirectory /r/a/s"));
  EXPECT_THAT(log.lines(), ::testing::Contains("DEBUG vserverapi: checking /r/a"));
  EXPECT_THAT(log.lines(), Not(::testing::Contains("DEBUG vserverapi: checking /r/a/s")));
}

TEST_F(CompleteUnloaded, ServerThatNeverMarksLoadedStopsAfterOneUselessPass) {
  // An empty merge changes nothing, so /r/a would be found again in each pass. A pass without
  // progress has to end the loop; it does so with an error line naming the directory, not with an
  // exception.
  answer_with({});
  LogCapture log;
  api->complete_unloaded(*db);
  EXPECT_THAT(targets(), ElementsAre("&pfid=2&level=1"));
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr(
                               "ERROR vserverapi: completing unloaded dirs: the server did "
                               "not mark these directories loaded: /r/a")));
}

// ---- metadata batches ------------------------------------------------------------------

TEST_F(ApiTest, EmptyMetaBatchSendsAnEmptyList) {
  // An empty batch is still sent, and the server gets [] as its body.
  server.enqueue(Reply::json("[]"));
  const MetaAnswer out = api->post_meta("B1", {});
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.target, "/meta");
  EXPECT_EQ(r.body, "[]");
  EXPECT_THAT(api_lines(r),
              ElementsAre("vserver-uid:77", std::string("vserver-vkey:") + kKey, "vserver-bid:B1"));
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(out.answer, Value::array());
}

TEST_F(ApiTest, UnreadableItemIsLeftOutOfTheBatchAndTheRestStayInOrder) {
  auto first = item("one", "1");
  auto second = item("two", "2");
  auto third = item("three", "3");
  (void)second->get_meta();
  // The metadata was taken while the file existed, so what fails later is the reading of its
  // content. Such an item is skipped; one whose metadata cannot be obtained ends the batch, as
  // ItemThatCannotBeExaminedEndsTheBatch shows.
  fs::remove(dir / "two");
  server.enqueue(Reply::json(R"([[0, "full"], [0, "skip"]])"));
  LogCapture log;
  const MetaAnswer out = api->post_meta("B1", {first.get(), second.get(), third.get()});
  EXPECT_EQ(only_request().body, "[" + first->tojson() + ", " + third->tojson() + "]");
  // Entries of the answer belong to the items in sent, not to those in the batch: entry 1 is about
  // the third item, since the second was dropped. Callers must pair by sent.
  EXPECT_THAT(out.sent, ElementsAre(first.get(), third.get()));
  EXPECT_EQ(out.answer[1][1], "skip");
  // Counted rather than searched for, so that a line logged twice is noticed.
  size_t unreadable = 0;
  for (const auto& line : log.lines())
    unreadable += line == "ERROR vserverapi: " + second->get_path() + " unreadable";
  EXPECT_EQ(unreadable, 1u);
}

TEST_F(ApiTest, ItemThatCannotBeExaminedEndsTheBatch) {
  // get_meta() was not called beforehand, so the missing file is met when the record is made, and
  // the whole batch fails before it is sent.
  auto gone = std::make_unique<VelmFileInfo>("File", (dir / "missing").string());
  EXPECT_THROW((void)api->post_meta("B1", {gone.get()}), IOError);
  EXPECT_EQ(server.request_count(), 0u);
}

// A batch large enough for its records to be made on several threads: a few items that
// cannot be read, files of 10 MiB and more among many small ones, folders.
class LargeMetaBatch : public ApiTest {
 protected:
  LargeMetaBatch() {
    for (int i = 0; i < 40; ++i) {
      const std::string name = "i" + std::to_string(i);
      // The large files are 5, 18 and 31 with 10 MiB plus i bytes; the others have 100 + i.
      // Together with the changing letter this gives each file its own content, so a record that
      // ends up in the wrong place changes the body.
      const std::size_t size = i % 13 == 5 ? (10u << 20) + static_cast<std::size_t>(i) : 100u + i;
      // Items 9, 19, 29 and 39 are folders; none of them is among the large or the unreadable
      // ones.
      items.push_back(i % 10 == 9 ? item(name, "", "Dir") : item(name, std::string(size, 'a' + i % 26)));
    }
    // As in the small batch, the metadata is taken first and the file removed after, so that these
    // items count as unreadable and do not end the batch.
    for (const int i : kUnreadable) {
      (void)items[i]->get_meta();
      fs::remove(dir / ("i" + std::to_string(i)));
    }
  }
  [[nodiscard]] std::vector<VelmFileInfo*> batch() const {
    std::vector<VelmFileInfo*> out;
    // Plain pointers that stay owned by items, so an element must not be replaced while a batch
    // made from it is in use.
    for (const auto& i : items) out.push_back(i.get());
    return out;
  }
  [[nodiscard]] static std::vector<std::string> unreadable_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.ends_with(" unreadable")) out.push_back(line);
    return out;
  }
  [[nodiscard]] std::string unreadable_line(int i) const {
    return "ERROR vserverapi: " + items[i]->get_path() + " unreadable";
  }

  static constexpr int kUnreadable[] = {3, 17, 30};
  std::vector<std::unique_ptr<VelmFileInfo>> items;
};

TEST_F(LargeMetaBatch, RecordsAndUnreadableLinesKeepTheBatchOrder) {
  server.enqueue(Reply::json("[]"));
  LogCapture log;
  const MetaAnswer out = api->post_meta("B1", batch());
  std::vector<VelmFileInfo*> readable;
  std::string body = "[";
  // Builds the expected body one item after the other in batch order. readable is still empty at
  // the first record kept, so no separator stands in front of it.
  for (int i = 0; i < 40; ++i) {
    if (std::find(std::begin(kUnreadable), std::end(kUnreadable), i) != std::end(kUnreadable)) continue;
    body += (readable.empty() ? "" : ", ") + items[i]->tojson();
    readable.push_back(items[i].get());
  }
  EXPECT_EQ(only_request().body, body + "]");
  EXPECT_EQ(out.sent, readable);
  // The order of the lines must follow the batch, whichever record is finished first.
  EXPECT_THAT(unreadable_lines(log), ElementsAre(unreadable_line(3), unreadable_line(17), unreadable_line(30)));
}

TEST_F(LargeMetaBatch, ItemThatCannotBeExaminedEndsTheBatchAfterTheLinesOfTheItemsBeforeIt) {
  // Replaced before batch() collects the pointers, since the old item is destroyed here.
  items[25] = std::make_unique<VelmFileInfo>("File", (dir / "missing").string());
  LogCapture log;
  EXPECT_THROW((void)api->post_meta("B1", batch()), IOError);
  EXPECT_EQ(server.request_count(), 0u);
  // Item 30 is unreadable too but stands behind the failing 25, so it must not be logged, even if
  // its record was already tried on another thread.
  EXPECT_THAT(unreadable_lines(log), ElementsAre(unreadable_line(3), unreadable_line(17)));
}

TEST_F(LargeMetaBatch, RecordsMadeAheadSendTheSameRequest) {
  server.enqueue(Reply::json("[]"));
  server.enqueue(Reply::json("[]"));
  const MetaAnswer direct = api->post_meta("B1", batch());
  // Starts after the direct call, so the lines counted at the end belong to the records made ahead
  // and not to the first request.
  LogCapture log;
  const MetaAnswer ahead = api->post_meta_records("B1", make_meta_records(batch()));
  const auto reqs = server.requests();
  // An assertion that stops the test, because the next line reads reqs[1].
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(ahead.sent, direct.sent);
  EXPECT_THAT(unreadable_lines(log), ElementsAre(unreadable_line(3), unreadable_line(17), unreadable_line(30)));
}

// ---- segments ----------------------------------------------------------------------------

TEST_F(ApiTest, SegmentCheckOfADirectoryOrALinkSendsNothing) {
  auto folder = item("folder", "", "Dir");
  // The target is relative to the folder that holds the link, so it points at the directory
  // created above.
  fs::create_symlink("folder", dir / "link");
  auto link = std::make_unique<VelmFileInfo>("Link", (dir / "link").string());
  // Neither a directory nor a link has a content sha, and the operations that need one must refuse
  // with ValueError instead of sending an empty field.
  for (VelmFileInfo* i : {folder.get(), link.get()}) {
    SCOPED_TRACE(i->get_type());
    try {
      (void)api->check_seg_full("B1", *i);
      FAIL() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("cannot send empty sha"));
    }
    EXPECT_THROW((void)api->post_full("B1", *i), ValueError);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiTest, SegmentCheckSendsTheSegmentRecordsAndItsHeaderLinesInOrder) {
  auto file = item("big", "some content");
  server.enqueue(Reply::json(R"({"fid": 41, "segments": []})"));
  const Value answer = api->check_seg_full("B1", *file);
  EXPECT_EQ(answer["fid"], 41);
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/bigfull");
  const std::string sha = file->get_sha();
  EXPECT_THAT(api_lines(r), ElementsAre("vserver-uid:77", "vserver-sha:" + sha,
                                        "vserver-path:" + file->get_b64_path(), "vserver-type:File",
                                        "vserver-meta:" + file->get_meta_str(),
                                        std::string("vserver-vkey:") + kKey,
                                        "content-type:application/json", "vserver-bid:B1"));
  // The content is 12 bytes long and fits in one segment, 0 to 12. That segment is the whole file,
  // so its sha and base_sha are the same.
  EXPECT_EQ(r.body, R"({"shas": [{"start": 0, "end": 12, "sha": ")" + sha +
                        R"("}], "base_sha": ")" + sha + "\"}");
}

struct BadSegmentAnswerRow {
  const char* name;
  const char* answer;
  const char* names;
};

class BadSegmentAnswer : public ApiTest,
                         public ::testing::WithParamInterface<BadSegmentAnswerRow> {};

TEST_P(BadSegmentAnswer, IsRefusedNamingTheField) {
  auto file = item("big", "content");
  server.enqueue(Reply::text(GetParam().answer));
  try {
    (void)api->check_seg_full("B1", *file);
    FAIL() << "accepted";
  } catch (const ServerApiException& e) {
    EXPECT_THAT(e.what(), HasSubstr("POST /bigfull"));
    EXPECT_THAT(e.what(), HasSubstr(GetParam().names));
  }
}

// The first row starts with a digit on purpose: the text must be refused as a whole and not read
// as 1. An answer that is no JSON object is reported as such, before a field is looked for.
INSTANTIATE_TEST_SUITE_P(
    Table, BadSegmentAnswer,
    ::testing::Values(BadSegmentAnswerRow{"FidNotAnInteger", R"({"fid": "1; x", "segments": []})",
                                          "fid"},
                      BadSegmentAnswerRow{"NoFid", R"({"segments": []})", "fid"},
                      BadSegmentAnswerRow{"NoSegments", R"({"fid": 1})", "segments"},
                      BadSegmentAnswerRow{"NotJson", "oops", "not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SegmentRow {
  const char* name;
  std::string content;
  std::int64_t start;
  std::int64_t end;
  std::string sent;
};

class SegmentUpload : public ApiTest, public ::testing::WithParamInterface<SegmentRow> {};

TEST_P(SegmentUpload, BodyIsTheGzipOfTheRange) {
  auto file = item("seg", GetParam().content);
  StatCollector stats;
  (void)api->put_seg(
      Value{{"sha", kSha}, {"start", GetParam().start}, {"end", GetParam().end}, {"res", "send"}},
      41, "B1", *file, &stats);
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/bigfull/segment");
  EXPECT_EQ(gunzip(r.body), GetParam().sent);
  // The counter takes the compressed bytes that were sent, not the length of the range.
  EXPECT_EQ(stats.getCptValue("SendTarFileSize"), Number(static_cast<std::int64_t>(r.body.size())));
}

// The start is included and the end is not, so 2 to 5 of 0123456789 is 234. An end of zero or
// below means the end of the file: 4 to 0 gives 456789. An empty file therefore still sends a
// valid gzip body, with nothing in it.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentUpload,
    ::testing::Values(SegmentRow{"InnerRange", "0123456789", 2, 5, "234"},
                      SegmentRow{"EmptyFile", "", 0, 0, ""},
                      SegmentRow{"EndZeroMeansEndOfFile", "0123456789", 4, 0, "456789"},
                      SegmentRow{"NegativeEndMeansEndOfFile", "0123456789", 7, -1, "789"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, SegmentUploadHeaderLinesInOrderWithJsonContentTypeOverGzip) {
  auto file = item("seg", "abc");
  LogCapture log;
  (void)api->put_seg(Value{{"sha", kSha}, {"start", 0}, {"end", 3}}, 41, "B1", *file);
  const RecordedRequest r = only_request();
  // The content type says JSON although the body is gzip; vserver-gzipped:1 is the line that tells
  // the server to unpack it. The sha of the segment and that of the file are separate lines.
  EXPECT_THAT(api_lines(r),
              ElementsAre("vserver-uid:77", std::string("vserver-seg-sha:") + kSha,
                          "vserver-fid:41", "vserver-gzipped:1", "content-type:application/json",
                          std::string("vserver-vkey:") + kKey,
                          "vserver-file-sha:" + file->get_sha(), "vserver-bid:B1"));
  // libcurl can add Expect: 100-continue to an upload and then wait for the server before it sends
  // the body, so its absence is checked here.
  EXPECT_EQ(r.header_count("Expect"), 0u);
  EXPECT_THAT(log.lines(),
              ::testing::Contains(std::string("INFO vserverapi: SEND segment ") + kSha));
}

TEST_F(ApiTest, SegmentUploadRefusesServerValuesThatCannotBeSent) {
  auto file = item("seg", "abc");
  struct Case {
    const char* name;
    Value seg;
    Value fid;
    const char* names;
  };
  // ShaNotHex has the right length: 39 letters and a line feed make 40 characters, so a check of
  // the length alone would let a line break into the header. The 39-digit row covers the length.
  const Case cases[] = {
      {"FidWithText", Value{{"sha", kSha}, {"start", 0}, {"end", 3}}, "1; x", "fid"},
      {"ShaOf39Digits", Value{{"sha", std::string(kSha).substr(1)}, {"start", 0}, {"end", 3}}, 41,
       "sha"},
      {"ShaNotHex", Value{{"sha", std::string(39, 'a') + "\n"}, {"start", 0}, {"end", 3}}, 41,
       "sha"},
      {"StartMissing", Value{{"sha", kSha}, {"end", 3}}, 41, "start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)api->put_seg(c.seg, c.fid, "B1", *file);
      // ADD_FAILURE records the error and lets the loop go on; FAIL would leave the test and hide
      // the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const ServerApiException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.names));
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiTest, SegmentFidAsDecimalTextIsSentInDecimal) {
  auto file = item("seg", "abc");
  (void)api->put_seg(Value{{"sha", kSha}, {"start", 0}, {"end", 3}}, "0041", "B1", *file);
  // The text is turned into a number and written again, so the leading zeros vanish. It is read as
  // decimal: taken as octal, 0041 would be 33.
  EXPECT_EQ(only_request().header("vserver-fid"), "41");
}

// ---- whole files and archives -------------------------------------------------------

TEST_F(ApiTest, WholeFileUploadSendsTheGzipOfTheFileWithItsHeaderLines) {
  // The different ending shows that the last bytes of a long, highly compressible file are sent as
  // well.
  auto file = item("whole", std::string(100000, 'w') + "end");
  server.enqueue(Reply::json(R"(["ok", 0, "stored"])"));
  StatCollector stats;
  const Value answer = api->put_full("B1", *file, &stats);
  EXPECT_EQ(answer[2], "stored");
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/full");
  EXPECT_EQ(gunzip(r.body), std::string(100000, 'w') + "end");
  EXPECT_THAT(api_lines(r), ElementsAre("vserver-uid:77", "vserver-sha:" + file->get_sha(),
                                        "vserver-path:" + file->get_b64_path(), "vserver-type:File",
                                        "vserver-gzipped:1", "vserver-meta:" + file->get_meta_str(),
                                        std::string("vserver-vkey:") + kKey, "vserver-bid:B1"));
  // Unlike a segment upload, a whole file goes without a content type, in any spelling the server
  // would recognise.
  EXPECT_EQ(r.header_count("Content-Type"), 0u);
  EXPECT_EQ(stats.getCptValue("SendTarFileSize"), Number(static_cast<std::int64_t>(r.body.size())));
}

struct FullAnswerRow {
  const char* name;
  Reply reply;
  std::vector<std::string> logged;  // api records at WARNING and above
  const char* error;                // nullptr: accepted
};

class FullAnswer : public ApiTest, public ::testing::WithParamInterface<FullAnswerRow> {};

TEST_P(FullAnswer, IsLoggedOrRefused) {
  auto file = item("whole", "abc");
  server.enqueue(GetParam().reply);
  LogCapture log;
  StatCollector stats;
  // A null error text means that the answer is accepted; otherwise the exception has to name the
  // request and the expected detail.
  if (GetParam().error) {
    try {
      (void)api->put_full("B1", *file, &stats);
      ADD_FAILURE() << "accepted";
    } catch (const ServerApiException& e) {
      EXPECT_THAT(e.what(), HasSubstr("PUT /full"));
      EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    }
  } else {
    (void)api->put_full("B1", *file, &stats);
  }
  // The upload happened and was counted whatever the answer says.
  EXPECT_GT(stats.getCptValue("SendTarFileSize").as_int(), 0);
  std::vector<std::string> logged;
  for (const auto& rec : log.records()) {
    // Lines of other loggers and lower levels are left out. The comparison runs for refused
    // answers too, which must not log anything at these levels.
    if (rec.name == "vserverapi" && rec.levelno >= logging::WARNING)
      logged.push_back(rec.levelname + " " + rec.message);
  }
  EXPECT_EQ(logged, GetParam().logged);
}

// A text in element 2 that mentions sha is logged as a warning even when the answer is ok, while
// stored is not. When element 0 is error, the text comes from the string field of element 5,
// counted from zero, and its absence is itself refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FullAnswer,
    ::testing::Values(
        FullAnswerRow{"OkIsQuiet", Reply::json(R"(["ok", 0, "stored"])"), {}, nullptr},
        FullAnswerRow{"ShaNoticeIsAWarning",
                      Reply::json(R"(["ok", 0, "sha already known"])"),
                      {"WARNING sha already known"},
                      nullptr},
        FullAnswerRow{"FailureLogsTheServersText",
                      Reply::json(R"(["error", 0, "sha mismatch", 0, 0, {"string": "disk full"}])"),
                      {"CRITICAL disk full", "WARNING sha mismatch"},
                      nullptr},
        FullAnswerRow{"ShortList", Reply::json(R"(["ok", 0])"), {}, "at least 3 elements"},
        FullAnswerRow{"NotJson", Reply::text("stored"), {}, "at least 3 elements"},
        FullAnswerRow{"FailureWithoutText", Reply::json(R"(["error", 0, "x"])"), {}, "element 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiTest, UploadsWithoutACollectorSendAndCountNothing) {
  auto file = item("whole", "abc");
  server.set_default(Reply::json(R"(["ok", 0, "stored"])"));
  StatCollector run_stats;  // the run's collector, not handed to the uploads
  (void)api->put_full("B1", *file);
  (void)api->put_mfull("B1", "archive");
  (void)api->put_seg(Value{{"sha", kSha}, {"start", 0}, {"end", 0}}, 1, "B1", *file);
  // The three uploads are really sent; leaving the collector out turns off the counting and
  // nothing else.
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_TRUE(run_stats.getDictCpt().empty());
}

TEST_F(ApiTest, ArchiveUploadSendsTheArchiveBytesUnchanged) {
  auto a = item("a", "alpha");
  auto b = item("b", "beta");
  auto archive = MultiFilesArchive::open();
  archive->scope([&](MultiFilesArchive& m) {
    EXPECT_TRUE(m.add_velm_file(*a));
    EXPECT_TRUE(m.add_velm_file(*b));
  });
  // Taken once scope() has returned and kept as the reference for the body. The archive is already
  // gzip data, so put_mfull must not compress it again, and no vserver-gzipped line is expected.
  const std::string bytes = archive->tobuf();
  server.enqueue(Reply::json(R"([["ok", "ok"], "ok"])"));
  StatCollector stats;
  const Value answer = api->put_mfull("B1", bytes, &stats);
  EXPECT_EQ(answer[1], "ok");
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/mfull");
  EXPECT_EQ(r.body, bytes);
  EXPECT_THAT(api_lines(r),
              ElementsAre("vserver-uid:77", std::string("vserver-vkey:") + kKey, "vserver-bid:B1"));
  auto stream = std::make_shared<MemoryStream>(gunzip(r.body));
  MultiFilesArchive read(stream, "r");
  // Members are named by their position and not by their path: a is 0 and b is 1. The entry
  // .vfiles_meta comes after them.
  EXPECT_THAT(read.getnames(), ElementsAre("0", "1", ".vfiles_meta"));
  EXPECT_EQ(read.extractfile("1")->read(100), "beta");
  EXPECT_EQ(stats.getCptValue("SendTarFileSize"), Number(static_cast<std::int64_t>(bytes.size())));
}

TEST_F(ApiTest, PostFullSendsOneRecordWithShaMetaAndWalkedPath) {
  auto file = item("pf", "abc");
  (void)api->post_full("B1", *file);
  const RecordedRequest r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/full");
  // A list with a single record, in the key order sha, meta, path. It is compared as text, so that
  // order counts.
  EXPECT_EQ(r.body, "[" +
                        json_dumps(Value{{"sha", file->get_sha()},
                                         {"meta", file->get_meta_str()},
                                         {"path", file->get_path()}}) +
                        "]");
}

// ---- transfer client quirks kept ----------------------------------------------------

TEST_F(ApiTest, FaultHeaderFormsOfTheTransferClientReachTheServer) {
  // The list is static and thus shared by the connection managers of the process. One entry covers
  // one request, which is why it is set again before the second call.
  ConnectionManager::set_failures_list({true});
  (void)api->stop_backup("B1");
  EXPECT_EQ(only_request().header("vserver-bug-active"), "True");
  server.clear_requests();
  ConnectionManager::set_failures_list({true});
  // The function is called on the spot: it first creates an empty but valid catalogue and then
  // gives its path to read_file. synchro would reject a body without the catalogue tables.
  server.enqueue(Reply::gzip(read_file([&] {
    write_catalogue(dir / "fresh.db", "");
    return dir / "fresh.db";
  }())));
  api->synchro();
  // The download sends the flag as 1 where the form request sent True; both spellings are expected
  // as they stand.
  EXPECT_EQ(only_request().header("vserver-bug-active"), "1");
}

}  // namespace
}  // namespace vclient::testing
