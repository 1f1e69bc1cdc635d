// The routes of the local web service through a real HTTP client: jobs, statistics,
// credentials, fixed routes, and the request policy.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/serviceFixture.hpp"
#include "testsupport/catalogue.hpp"
#include "vclient/strings.hpp"

namespace vclient::server::testing {
namespace {

namespace fs = std::filesystem;
using vclient::testing::write_catalogue;

// The service is already listening when a test body begins, so a file that a test writes
// afterwards shows up only if the route reads it while answering.
class ServerRoutesTest : public ServiceTest {
 protected:
  void SetUp() override {
    start();
    // A failed fatal assertion in SetUp keeps GoogleTest from running the test body, which would
    // otherwise send its requests to port 0.
    ASSERT_NE(port(), 0) << err_.str();
  }

  Value jobs() const { return json("GET", "/jobs"); }

  // Opens the configuration file afresh on each call, so the result is what the service has saved,
  // not what it holds in memory. Without a stored record the fallback is an empty object.
  Value security() const {
    auto s = store();
    s->set_job(kGlobalSection);
    return s->get("security", Value::object());
  }
};

// ---- job routes

TEST_F(ServerRoutesTest, LivenessRoutesAnswerFixedStatus) {
  EXPECT_EQ(json("GET", "/"), (Value{{"status", "ok"}}));
  EXPECT_EQ(json("GET", "/check_port"), (Value{{"log", true}, {"server", true}}));
  const auto head = request("HEAD", "/check_port");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(ServerRoutesTest, ConfigAnswersThePresetsFileAnd500WithoutIt) {
  EXPECT_EQ(request("GET", "/config")->status, 500);
  // Written while the service runs: the route that just answered 500 must find the file without a
  // restart.
  tmp_.write("program/config.json", R"({"include": ["/home"], "use_vss": 0})");
  EXPECT_EQ(json("GET", "/config"), Value::parse(R"({"include": ["/home"], "use_vss": 0})"));
}

TEST_F(ServerRoutesTest, ConfigurationWithoutDefaultJobListsItAndSavesIt) {
  // The file has no backup1 section. The listing must add that job with its id as label, and leave
  // out ___, which holds settings and not a job.
  tmp_.write("velm.conf", "___:\n  default_server: https://s.example:4443\nother:\n  label: Other\n");
  EXPECT_EQ(jobs(), Value::parse(R"([{"id": "backup1", "label": "backup1"}, {"id": "other", "label": "Other"}])"));
  // The listing is a GET, yet it writes: the added job must be in the file too, not only in the
  // answer.
  EXPECT_NE(config_text().find("backup1:"), std::string::npos) << config_text();
}

TEST_F(ServerRoutesTest, NeverSynchronisedJobRecordHasEmptyAccountFields) {
  // Two kinds of missing value: client_id and server are null when unset, while the account fields
  // are empty strings when there is no catalogue.
  EXPECT_EQ(json("GET", "/jobs/backup1"), Value::parse(R"({
    "id": "backup1", "client_id": null, "server": null, "registered": false,
    "user_nom_machine": "", "user_last_backup": "", "user_historique": "",
    "contrat_libelle": "", "contrat_email_alerte": "", "sync_ok": false})"));
}

TEST_F(ServerRoutesTest, SynchronisedJobRecordReadsTheCatalogueAndRegistration) {
  {
    // store() selects the default job, so these keys go to backup1 without a set_job call. The
    // service sees them once save() has written the file.
    auto s = store();
    s->set("params.clientid", "c1");
    s->set("params.clientkey", "k1");
    s->set("params.server", "https://s.example:4443");
    s->save();
  }
  // The catalogue is found through the job id, here backup1.db. All five info rows that the record
  // shows are present, which the record needs.
  write_catalogue(data_dir_ / "backup1.db",
                  "INSERT INTO info VALUES ('user_nom_machine', 'pc'), ('user_last_backup', '2017'),"
                  " ('user_historique', '30 days'), ('contrat_libelle', 'Basic'),"
                  " ('contrat_email_alerte', 'a@example.com');");
  EXPECT_EQ(json("GET", "/jobs/backup1"), Value::parse(R"({
    "id": "backup1", "client_id": "c1", "server": "https://s.example:4443", "registered": true,
    "user_nom_machine": "pc", "user_last_backup": "2017", "user_historique": "30 days",
    "contrat_libelle": "Basic", "contrat_email_alerte": "a@example.com", "sync_ok": true})"));
}

TEST_F(ServerRoutesTest, JobRecordOfUnknownIdOrIncompleteCatalogueIs500) {
  EXPECT_EQ(request("GET", "/jobs/nojob")->status, 500);
  // Only one of the five info rows exists. A partial catalogue is an error, whereas a missing one
  // gives a record with empty fields.
  write_catalogue(data_dir_ / "backup1.db", "INSERT INTO info VALUES ('user_nom_machine', 'pc');");
  EXPECT_EQ(request("GET", "/jobs/backup1")->status, 500);
}

TEST_F(ServerRoutesTest, AddJobWithoutLabelListsNullLabel) {
  EXPECT_EQ(json("POST", "/add_job", R"({"jobid": "backup2"})"), (Value{{"status", "ok"}}));
  // Index 0 is the default job. The new job's label stays null; it does not fall back to the id as
  // the default job's label does.
  EXPECT_EQ(jobs()[1], (Value{{"id", "backup2"}, {"label", nullptr}}));
}

TEST_F(ServerRoutesTest, AddJobTakesPresetsAndLabelAndReadsTextPlainBodies) {
  tmp_.write("program/config.json", R"({"include": ["/srv"], "exclude": [], "excludepattern": [], "use_vss": 0})");
  // The body is JSON sent as text/plain, and it must be parsed all the same. PUT has to work like
  // POST.
  const auto result = request("PUT", "/add_job", R"({"jobid": "docs", "label": "Documents"})", {}, "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
  EXPECT_EQ(jobs()[1], (Value{{"id", "docs"}, {"label", "Documents"}}));
  auto s = store();
  s->set_job("docs");
  // The presets file has include at its top level, but in the job's own section the list is stored
  // under files.
  EXPECT_EQ(s->get("files.include"), Value::array({"/srv"}));
}

TEST_F(ServerRoutesTest, AddJobRefusesUnsafeEmptyAndExistingIds) {
  (void)jobs();  // the default job exists from here on
  const std::string before = config_text();
  for (const std::string body : {R"({"jobid": ""})", R"({"jobid": "___"})", R"({"jobid": "a.b"})",
                                 R"({"jobid": "../x"})", R"({"jobid": "a\u0001"})", R"({})",
                                 R"({"jobid": 7})", R"({"jobid": "backup1", "label": "New"})"}) {
    SCOPED_TRACE(body);
    const Value answer = json("POST", "/add_job", body, 400);
    EXPECT_TRUE(answer.contains("error")) << answer;
    // The whole text is compared, so a refused job must not leave even an empty section behind.
    EXPECT_EQ(config_text(), before);
  }
}

TEST_F(ServerRoutesTest, RenameJobWithoutIdRenamesTheDefaultJobAndRefusesAnEmptyOne) {
  // A missing jobid means the default job, but an empty one is an error and gets 400 below.
  EXPECT_EQ(json("POST", "/rename_job", R"({"label": "Main"})"), (Value{{"status", "ok"}}));
  EXPECT_EQ(jobs()[0], (Value{{"id", "backup1"}, {"label", "Main"}}));
  EXPECT_TRUE(json("POST", "/rename_job", R"({"jobid": "", "label": "X"})", 400).contains("error"));
  EXPECT_TRUE(json("PUT", "/rename_job", R"({"jobid": "a/b", "label": "X"})", 400).contains("error"));
  // A well-formed id that names no job gives 500, unlike the malformed ids above, which give 400.
  EXPECT_EQ(request("PUT", "/rename_job", R"({"jobid": "nojob", "label": "X"})")->status, 500);
  EXPECT_EQ(jobs()[0]["label"], "Main");
}

TEST_F(ServerRoutesTest, DelJobRemovesTheSectionAndTheDefaultJobComesBack) {
  EXPECT_EQ(json("POST", "/add_job", R"({"jobid": "backup2"})"), (Value{{"status", "ok"}}));
  EXPECT_EQ(json("POST", "/del_job", R"({"jobid": "backup2"})"), (Value{{"status", "ok"}}));
  EXPECT_EQ(jobs().size(), 1u);
  // Deleting the default job succeeds, but the next listing creates it again with its id as label,
  // so the earlier label is not kept.
  EXPECT_EQ(json("PUT", "/del_job", R"({"jobid": "backup1"})"), (Value{{"status", "ok"}}));
  EXPECT_EQ(jobs(), Value::parse(R"([{"id": "backup1", "label": "backup1"}])"));
  EXPECT_EQ(request("POST", "/del_job", R"({"jobid": "nojob"})")->status, 500);
}

TEST_F(ServerRoutesTest, BodyThatIsNotJsonIs400WithJsonErrorAndSavesNothing) {
  (void)jobs();
  const std::string before = config_text();
  // Each of these routes must parse the body before it touches the configuration. The comparison
  // after the loop would reveal an early save.
  for (const std::string path : {"/add_job", "/del_job", "/rename_job", "/authenticate"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(json("POST", path, "{not json", 400).contains("error"));
  }
  EXPECT_EQ(config_text(), before);
}

TEST_F(ServerRoutesTest, UnlistedMethodIs405WithAllowedMethods) {
  const auto result = request("GET", "/add_job");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 405);
  // The header is compared as one string, so the order of the methods and the presence of OPTIONS
  // both count.
  EXPECT_EQ(result->get_header_value("Allow"), "OPTIONS, POST, PUT");
  EXPECT_EQ(request("DELETE", "/jobs")->status, 405);
}

// ---- statistics

TEST_F(ServerRoutesTest, StatsWithoutCatalogueAreEmpty) { EXPECT_EQ(json("GET", "/jobs/backup1/stats"), Value::array()); }

TEST_F(ServerRoutesTest, StatsAreNewestFirstWithRatiosSizesAndLocalDates) {
  // setenv may overwrite what getenv points to, so the value is copied first. Later the pointer
  // serves only to tell an unset TZ from an empty one. The service runs in this process, so the
  // zone set here governs its local dates too.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The last four values of a row are the elapsed seconds, the file count, the source size and the
  // size sent. Row 1 ends 3725 seconds after its start; row 3 has no end and a source size of 0.
  write_catalogue(data_dir_ / "backup1.db",
                  "INSERT INTO stat VALUES (1, datetime(1500000000, 'unixepoch'),"
                  " datetime(1500003725, 'unixepoch'), 3725, 10, 1000, 250);"
                  "INSERT INTO stat VALUES (2, datetime(1500100000, 'unixepoch'),"
                  " datetime(1500190000, 'unixepoch'), 90000, 3, 3, 2);"
                  "INSERT INTO stat VALUES (3, datetime(1500200000, 'unixepoch'), NULL, NULL, 5, 0, 7);");
  const Value stats = json("GET", "/jobs/backup1/stats");
  // The zone is put back before the first assertion, because a failed ASSERT leaves the test at
  // once and later tests would then run in UTC.
  if (saved) ::setenv("TZ", saved_tz.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(stats.size(), 3u) << stats;
  // A backup still running has no end: empty end and duration, the rest shown.
  EXPECT_EQ(stats[0]["end_date"], "");
  EXPECT_EQ(stats[0]["formatted_elapsed_time"], "");
  // The source size is 0, so 7 / 0 cannot be computed and the ratio is given as 100.00.
  EXPECT_EQ(stats[0]["ratio"], "100.00");
  // 2 bytes sent for 3 source bytes is 66.666 percent, rounded to two decimals.
  EXPECT_EQ(stats[1]["ratio"], "66.67");
  // 90000 seconds are exactly 25 hours. There is no day part, so the hours run past 24.
  EXPECT_EQ(stats[1]["formatted_elapsed_time"], "25h 00m 00s");
  // The oldest row comes last. 250 / 1000 gives 25.00, and 3725 = 3600 + 2 * 60 + 5 gives 01h 02m
  // 05s. Dates drop the seconds, so 03:42:05 shows as 03:42.
  EXPECT_EQ(stats[2], Value::parse(R"({
    "start_date": "14/07/2017 02:40", "end_date": "14/07/2017 03:42", "elapsed_time": 3725,
    "source_files": 10, "source_file_size": 1000, "send_tar_file_size": 250, "ratio": "25.00",
    "formatted_elapsed_time": "01h 02m 05s", "formatted_send_tar_file_size": "250.0 octets",
    "formatted_source_file_size": "1.0 Ko"})"));
}

TEST_F(ServerRoutesTest, StatsOfACatalogueTheEngineCannotReadAre500) {
  write_catalogue(data_dir_ / "backup1.db", "", "CREATE TABLE f (fid INTEGER);");
  // A catalogue that exists but cannot be read must not look like a missing one, which answers
  // with an empty list.
  EXPECT_EQ(request("GET", "/jobs/backup1/stats")->status, 500);
  EXPECT_NE(service_log().find("Exception on /jobs/backup1/stats [GET]"), std::string::npos);
}

// ---- credentials and fixed routes

TEST_F(ServerRoutesTest, WithoutStoredCredentialsEveryCheckSucceeds) {
  EXPECT_EQ(json("POST", "/authenticate", "{}"), (Value{{"status", "ok"}}));
  EXPECT_EQ(json("POST", "/authenticate", R"({"auth_user": "u", "auth_pass": "x"})"), (Value{{"status", "ok"}}));
}

TEST_F(ServerRoutesTest, StoredCredentialsMatchOnlyTheRightUserAndPassword) {
  // Fatal on failure, because without a stored record every check succeeds and the rows below
  // would test nothing.
  ASSERT_EQ(json("PUT", "/credentials", R"({"auth_user": "u", "auth_pass": "p"})"), (Value{{"status", "ok"}}));
  struct Row {
    const char* name;
    const char* body;
    const char* status;
  };
  for (const Row& row : {Row{"right", R"({"auth_user": "u", "auth_pass": "p"})", "ok"},
                         Row{"wrong password", R"({"auth_user": "u", "auth_pass": "q"})", "nok"},
                         Row{"user in other case", R"({"auth_user": "U", "auth_pass": "p"})", "nok"},
                         Row{"no password", R"({"auth_user": "u"})", "nok"},
                         Row{"no user", R"({"auth_pass": "p"})", "nok"}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json("POST", "/authenticate", row.body), (Value{{"status", row.status}}));
  }
  // Removing the record brings back the state without credentials, so a request with no password
  // passes again.
  EXPECT_EQ(json("DELETE", "/credentials"), (Value{{"status", "ok"}}));
  EXPECT_EQ(json("POST", "/authenticate", R"({"auth_user": "x"})"), (Value{{"status", "ok"}}));
}

TEST_F(ServerRoutesTest, StoredRecordIsASaltedSlowHashAndEachStoreDrawsANewSalt) {
  ASSERT_EQ(json("PUT", "/credentials", R"({"auth_user": "u", "auth_pass": "p"})"), (Value{{"status", "ok"}}));
  const Value first = security();
  // The same user and password are stored again, so a difference between the two records comes
  // from the new salt.
  ASSERT_EQ(json("PUT", "/credentials", R"({"auth_user": "u", "auth_pass": "p"})"), (Value{{"status", "ok"}}));
  const Value second = security();
  EXPECT_EQ(first["auth_user"], "u");
  EXPECT_EQ(first["salt"].get<std::string>().size(), 32u);
  // The iteration count is part of the stored text. Here it is the 1000 set in options(), so
  // changing that value means changing this prefix.
  EXPECT_TRUE(first["auth_pass"].get<std::string>().starts_with("pbkdf2-sha256$1000$")) << first;
  EXPECT_EQ(config_text().find("\"p\""), std::string::npos);
  EXPECT_NE(first["salt"], second["salt"]);
  EXPECT_NE(first["auth_pass"], second["auth_pass"]);
  struct stat st{};
  ASSERT_EQ(::stat(conf_path_.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerRoutesTest, LegacyDigestRecordVerifiesAndIsUpgradedAtTheNextSuccess) {
  const std::string salt = "AbCdEfGhIjKlMnOp";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The legacy record is the hexadecimal MD5 digest of the salt followed by the password.
  const std::string input = salt + "secret";
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), md, &size, EVP_md5(), nullptr), 1);
  std::string legacy;
  // Two zero-padded digits for each byte, so 16 bytes give 32 characters. A byte of 10 must become
  // 0a, not a.
  for (unsigned i = 0; i < size; ++i) legacy += strprintf("%02x", md[i]);
  {
    // The record is written straight to the file, because PUT /credentials would store the newer
    // format.
    auto s = store();
    s->set_job(kGlobalSection);
    s->set("security", Value{{"auth_user", "u"}, {"salt", salt}, {"auth_pass", legacy}});
    s->save();
  }
  EXPECT_EQ(json("POST", "/authenticate", R"({"auth_user": "u", "auth_pass": "wrong"})"), (Value{{"status", "nok"}}));
  // A failed check must leave the old record alone. The new hash needs the clear password, which
  // is known to be right only after a successful check.
  EXPECT_EQ(security()["auth_pass"], legacy);
  EXPECT_EQ(json("POST", "/authenticate", R"({"auth_user": "u", "auth_pass": "secret"})"), (Value{{"status", "ok"}}));
  const Value upgraded = security();
  EXPECT_TRUE(upgraded["auth_pass"].get<std::string>().starts_with("pbkdf2-sha256$")) << upgraded;
  EXPECT_EQ(upgraded["auth_user"], "u");
  // The upgraded record is tried both ways: the right password still passes and a wrong one still
  // fails.
  EXPECT_EQ(json("POST", "/authenticate", R"({"auth_user": "u", "auth_pass": "secret"})"), (Value{{"status", "ok"}}));
  EXPECT_EQ(json("POST", "/authenticate", R"({"auth_user": "u", "auth_pass": "wrong"})"), (Value{{"status", "nok"}}));
}

TEST_F(ServerRoutesTest, PutCredentialsAnswersKoAndKeepsTheRecordOnABadBody) {
  ASSERT_EQ(json("PUT", "/credentials", R"({"auth_user": "u", "auth_pass": "p"})"), (Value{{"status", "ok"}}));
  const Value before = security();
  // Unlike the job routes, which answer 400, this one reports a bad body as ko with status 200.
  for (const std::string body : {"{not json", R"({"auth_user": "v"})", "[1]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(json("PUT", "/credentials", body), (Value{{"status", "ko"}}));
  }
  // The salt is compared too, so even storing the same credentials again would be noticed.
  EXPECT_EQ(security(), before);
}

TEST_F(ServerRoutesTest, VersionAndColoursAreFixed) {
  const auto version = request("GET", "/version");
  ASSERT_TRUE(version);
  // The space before the number is part of the expected body.
  EXPECT_EQ(version->body, " 4.0.15440");
  EXPECT_EQ(version->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(json("GET", "/css_info"),
            (Value{{"color1", "#FF7744"}, {"color2", "#44DD66"}, {"color3", "#12CC44"}}));
}

// ---- the request policy

TEST_F(ServerRoutesTest, RequestsFromOtherSitesAreRefusedAndChangeNothing) {
  (void)jobs();
  const std::string before = config_text();
  struct Row {
    const char* name;
    httplib::Headers headers;
  };
  for (const Row& row : {Row{"foreign host", {{"Host", "evil.example:" + std::to_string(port())}}},
                         Row{"own host on another port", {{"Host", "127.0.0.1:1"}}},
                         Row{"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}},
                         Row{"foreign origin", {{"Origin", "http://evil.example"}}},
                         Row{"loopback name inside a foreign origin", {{"Origin", "http://127.0.0.1.evil.example"}}}}) {
    SCOPED_TRACE(row.name);
    const auto added = request("POST", "/add_job", R"({"jobid": "stolen"})", row.headers);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 403);
    // An absent header reads as an empty string, so this checks that no permission is granted.
    EXPECT_EQ(added->get_header_value("Access-Control-Allow-Origin"), "");
    // A plain GET is enough to stop the service, so it must be refused too. The last request of
    // the test shows that the service still runs.
    EXPECT_EQ(request("GET", "/shutdown", "", row.headers)->status, 403);
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(json("GET", "/"), (Value{{"status", "ok"}}));
}

TEST_F(ServerRoutesTest, LoopbackAndNullOriginsAreAllowedAndGetPermissionHeaders) {
  // Port and scheme are free for loopback origins, and an IPv6 host stands in brackets. Browsers
  // send null for pages without an origin of their own, such as local files.
  for (const std::string origin : {"http://127.0.0.1:3000", "http://localhost", "https://[::1]:8443", "null"}) {
    SCOPED_TRACE(origin);
    const auto result = request("GET", "/jobs", "", {{"Origin", origin}, {"Sec-Fetch-Site", "same-site"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    // The caller's own origin is echoed, not a wildcard.
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), origin);
  }
  const auto own = request("GET", "/jobs", "", {{"Host", "localhost:" + std::to_string(port())}});
  EXPECT_EQ(own->status, 200);
}

}  // namespace
}  // namespace vclient::server::testing
