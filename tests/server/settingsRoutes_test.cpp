// The job settings routes: the settings view, the selection toggle, the change of the view
// (with the job's task rewritten into a cron folder of the test) and the configuration text.
// Requests go through the router; one test runs them through the whole service.
#include "server/settingsRoutes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/serviceFixture.hpp"
#include "vclient/config/yaml.hpp"
#include "vclient/lib/scheduler/scheduler.hpp"

namespace vclient::server::testing {
namespace {

namespace fs = std::filesystem;

// The view of a job that has a section but no changes yet. The tests parse this text and compare
// dumps, so its spacing does not matter. The null of "shutdown_after_backup" is the one value that
// differs for a job without a section.
constexpr const char* kNewJobView =
    R"({"default_restore_path": false, "shutdown_after_backup": null,
  "files": {"include": [], "exclude": [], "excludepattern": "", "use_vss": 0},
  "scheduler": {"hour": "00", "min": "00"}, "params": {"active": 1}})";

// Requests go straight into `router_`, with no service thread and no socket. Set-up and checks
// open the configuration through a new `store()` each time, so a test compares what the routes
// wrote to the file, not what a store kept from an earlier step. The members are ready before the
// constructor body wires them together, and `cron_dir_` builds on the `tmp_` of the base class.
class SettingsRoutesTest : public ServiceTest {
 protected:
  SettingsRoutesTest() {
    fs::create_directories(cron_dir_);
    SettingsRouteOptions options;
    // The program's scheduling, on a cron folder of this test.
    options.kernel.scheduler = [this](ConfigManager& config, const std::string& jobid) {
      // With the cron folder replaced, the real scheduler writes its task files below `tmp_`,
      // where `cron_files()` can count them, and not into the cron folder of the machine.
      SchedulerRoots roots;
      roots.cron_dir = cron_dir_.string();
      const auto scheduler = make_scheduler(&config, false, roots);
      // Both calls run for one change, and a test expects a single file in the folder afterwards.
      scheduler->add_task(jobid);
      scheduler->add_update_task();
    };
    // Scheduling errors are printed here and not put into the answer, so this stream is the place
    // where a test can see them. It stays empty when scheduling worked.
    options.kernel.out = &kernel_out_;
    add_settings_routes(router_, settings_, options);
  }

  // Dispatches one request and returns the answer as it is, whatever the status. The content type
  // is sent only along with a body, so the GET requests of these tests carry none.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::string& content_type = "application/json") const {
    HttpRequest request{method, target, {{"Host", "127.0.0.1"}}, body};
    if (!body.empty()) request.headers.emplace_back("Content-Type", content_type);
    return router_.dispatch(request);
  }

  // Like `call`, but expects `status` and parses the body. A wrong status is only recorded and the
  // function goes on, because an ASSERT cannot be used in a function that returns a value. The
  // body must therefore be JSON even for an error.
  Value answer(const std::string& method, const std::string& target, const std::string& body = "",
               int status = 200) const {
    const HttpResponse response = call(method, target, body);
    EXPECT_EQ(response.status, status) << method << " " << target << ": " << response.body;
    return Value::parse(response.body);
  }

  Value view(const std::string& jobid = "backup1") const {
    return answer("GET", "/jobs/" + jobid + "/backup_config");
  }

  // Sets `key` of the default job in the file.
  void store_value(const std::string& key, const Value& value) const {
    // The store creates the default job when the file lacks it, so a test may begin with this
    // helper and needs no `store()` call of its own.
    auto s = store();
    s->set(key, value);
    s->save();
  }

  Value stored(const std::string& key) const {
    auto s = store();
    return s->get(key, nullptr);
  }

  // The names come in the order of the directory iterator, which is unspecified. Tests therefore
  // use the count, and take an element only after checking that there is exactly one.
  [[nodiscard]] std::vector<std::string> cron_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cron_dir_))
      names.push_back(entry.path().filename());
    return names;
  }

  const fs::path cron_dir_ = tmp_ / "cron";
  std::ostringstream kernel_out_;
  RouteSettings settings_;
  Router router_{tmp_ / "static"};
};

// ---- the view

TEST_F(SettingsRoutesTest, NewJobViewIsTheDefaultsWithNullShutdownAndMissingJobGivesZero) {
  (void)store();
  EXPECT_EQ(view().dump(), Value::parse(kNewJobView).dump());
  Value defaults = Value::parse(kNewJobView);
  // A job without a section is answered with status 200 and the defaults, not with an error. The
  // selection toggle and the configuration text answer 500 for the same job.
  defaults["shutdown_after_backup"] = 0;
  EXPECT_EQ(view("nojob").dump(), defaults.dump());
}

TEST_F(SettingsRoutesTest, StoredScheduleShowsAsTwoDigitTexts) {
  // Numbers and texts are both padded to two digits. A number with a fraction is cut and not
  // rounded, so 7.9 shows as "07" and not "08"; the text "7.5" is an error in the next test.
  const struct {
    const char* name;
    Value stored;
    const char* shown;
  } rows[] = {{"text 7", "7", "07"},   {"number 7", 7, "07"},   {"number 5", 5, "05"},
              {"number 23", 23, "23"}, {"text 08", "08", "08"}, {"fraction cut", 7.9, "07"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store_value("scheduler.hour", row.stored);
    store_value("scheduler.min", row.stored);
    const Value scheduler = view()["scheduler"];
    EXPECT_EQ(scheduler, (Value{{"hour", row.shown}, {"min", row.shown}}));
  }
}

TEST_F(SettingsRoutesTest, ViewOfUnreadableStoredValuesIs500) {
  // A stored null counts as unreadable, which is not the same as a missing key: a schedule map
  // that has no minute at all shows "00".
  const struct {
    const char* key;
    Value stored;
  } rows[] = {{"scheduler.hour", "x"},      {"scheduler.min", nullptr},
              {"scheduler.hour", "7.5"},    {"files.include", nullptr},
              {"files.exclude", nullptr},   {"files.excludepattern", nullptr},
              {"files.excludepattern", {1}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + row.stored.dump());
    // Both maps are put back before each row. Otherwise the bad value of the row before would
    // still be in the file and could cause the 500 by itself, hiding a row that no longer fails.
    store_value("files", Value{{"include", Value::array()},
                               {"exclude", Value::array()},
                               {"excludepattern", Value::array()},
                               {"use_vss", 0}});
    store_value("scheduler", Value{{"hour", 0}, {"min", 0}});
    store_value(row.key, row.stored);
    EXPECT_EQ(call("GET", "/jobs/backup1/backup_config").status, 500);
  }
}

TEST_F(SettingsRoutesTest, RemoteDiskIsShownOnlyWhenTrue) {
  const struct {
    const char* name;
    Value stored;
    bool shown;
  } rows[] = {{"empty text", "", false}, {"zero", 0, false}, {"drive", "Z:", true}};
  // With nothing stored the key is left out of the view, not shown as null or false. The empty
  // text and 0 must look the same as this.
  EXPECT_FALSE(view().contains("remote_disk"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    store_value("remote_disk", row.stored);
    const Value v = view();
    EXPECT_EQ(v.contains("remote_disk"), row.shown);
    if (row.shown) {
      EXPECT_EQ(v["remote_disk"], row.stored);
    }
  }
}

TEST_F(SettingsRoutesTest, AncestorListsAreFiniteAndStartAtTheRoot) {
  // The list runs from the root down to the folder above the last "/". A trailing "/" thus makes
  // the path its own last ancestor: "/Users/me/" gives "/", "/Users", "/Users/me". A relative path
  // gets "/" in front although cutting it never arrives there, and doubled slashes stay at the
  // start ("//share") but not in the middle ("/a//b" gives "/a").
  const struct {
    const char* path;
    std::vector<std::string> parents;
  } rows[] = {{"/Users/me/Documents", {"/", "/Users", "/Users/me"}},
              {"/Users", {"/"}},
              {"/", {"/"}},
              {"", {"/"}},
              {"me/Documents", {"/", "me"}},
              {"/Users/me/", {"/", "/Users", "/Users/me"}},
              {"//share/data", {"/", "//share"}},
              {"/a//b", {"/", "/a"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(filepath_parents(row.path), row.parents);
  }
}

TEST_F(SettingsRoutesTest, PathEntriesTrimTrailingSlashesAndTellFilesFromFolders) {
  const fs::path base = tmp_ / "sel";
  fs::create_directories(base / "dir");
  (void)tmp_.write("sel/file.txt", "x");
  // One link leads to a real folder and one to nothing. Both are expected with the file icon, so
  // the icon must be chosen from the link itself and not from its target.
  fs::create_symlink(base / "dir", base / "link");
  fs::create_symlink(base / "gone", base / "dangling");
  const std::string b = base.string();
  const Value entries = path_with_parents(Value::array(
      {b + "/dir/", b + "/file.txt", b + "/link", b + "/dangling", b + "/missing", "/"}));
  // A stored trailing "/" leaves the path, not the ancestor list.
  const struct {
    // These are the first five entries. The first was stored as ".../dir/": its path loses the
    // slash, while its ancestors still end in ".../dir". A path that does not exist gets the
    // folder icon.
    std::string path;
    const char* icon;
    std::string last_parent;
  } rows[] = {{b + "/dir", "folder", b + "/dir"},
              {b + "/file.txt", "file", b},
              {b + "/link", "file", b},
              {b + "/dangling", "file", b},
              {b + "/missing", "folder", b}};
  // An ASSERT, because the loop and the last check index into the list and must not run on a
  // shorter one.
  ASSERT_EQ(entries.size(), 6u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(entries[i]["path"], rows[i].path);
    EXPECT_EQ(entries[i]["icon"], rows[i].icon);
    EXPECT_EQ(entries[i]["parents"].back(), rows[i].last_parent);
  }
  // The root is checked by itself: trimming trailing slashes must stop before it turns "/" into an
  // empty path.
  EXPECT_EQ(entries[5], Value::parse(R"({"path": "/", "parents": ["/"], "icon": "folder"})"));
}

// ---- the selection toggle

TEST_F(SettingsRoutesTest, CheckTogglesExcludedPathsAndIncludeRootsAndAnswersTheView) {
  store_value("files.include", Value::array({"/Users/me"}));
  // The steps build on each other, so their order matters. Music lies below the included
  // "/Users/me" and is excluded first; the same path with a trailing "/" finds that entry and
  // takes it out again. Toggling the root itself then empties the include list, and "/Data", which
  // lies below no included root, becomes a root of its own.
  const struct {
    const char* toggled;
    std::vector<std::string> include, exclude;
  } steps[] = {{"/Users/me/Music", {"/Users/me"}, {"/Users/me/Music"}},
               {"/Users/me/Music/", {"/Users/me"}, {}},
               {"/Users/me", {}, {}},
               {"/Data", {"/Data"}, {}}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.toggled);
    const Value v = answer("GET", "/jobs/backup1/check/?path=" + std::string(step.toggled));
    std::vector<std::string> shown_include, shown_exclude;
    for (const auto& e : v["files"]["include"]) shown_include.push_back(e["path"]);
    for (const auto& e : v["files"]["exclude"]) shown_exclude.push_back(e["path"]);
    EXPECT_EQ(shown_include, step.include);
    EXPECT_EQ(shown_exclude, step.exclude);
    // The answer and the file must agree after each step, which shows that the toggle saved the
    // lists and did not only compute the view.
    EXPECT_EQ(stored("files.include"), Value(step.include));
    EXPECT_EQ(stored("files.exclude"), Value(step.exclude));
  }
}

TEST_F(SettingsRoutesTest, CheckWithoutPathOrForAMissingJobIs500AndSavesNothing) {
  (void)store();
  // Read after `store()` has created the default job; otherwise the creation of the file would
  // itself look like a change.
  const std::string before = config_text();
  EXPECT_EQ(call("GET", "/jobs/backup1/check/").status, 500);
  EXPECT_EQ(call("GET", "/jobs/nojob/check/?path=/Data").status, 500);
  EXPECT_EQ(config_text(), before);
}

// ---- the change of the view

TEST_F(SettingsRoutesTest,
       PutSplitsExcludePatternsAtLineBreaksDroppingEmptyLinesAndCarriageReturns) {
  // The text is split at "\n", then one "\r" at the end of a line is dropped, then empty lines go.
  // "\r\n\r\n\n" therefore leaves no pattern at all, while the "\r" inside "a\rb" belongs to the
  // pattern and stays.
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> patterns;
  } rows[] = {
      {"blank line and final break", "*.tmp\n\nnode_modules/\n", {"*.tmp", "node_modules/"}},
      {"CRLF", "a\r\nb", {"a", "b"}},
      {"only breaks", "\r\n\r\n\n", {}},
      {"inner CR kept", "a\rb", {"a\rb"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The dotted name is a single key of the JSON map. It addresses `excludepattern` inside
    // `files`, so the other values of `files` need not be sent.
    const Value body = {{"files.excludepattern", row.text}};
    EXPECT_EQ(answer("PUT", "/jobs/backup1/backup_config", body.dump()), (Value{{"status", "ok"}}));
    EXPECT_EQ(stored("files.excludepattern"), Value(row.patterns));
    // The view joins the stored patterns with "\n" and adds no final break:
    // "*.tmp\n\nnode_modules/\n" comes back as "*.tmp\nnode_modules/".
    std::string joined;
    for (const auto& p : row.patterns) joined += (joined.empty() ? "" : "\n") + p;
    EXPECT_EQ(view()["files"]["excludepattern"], joined);
  }
}

TEST_F(SettingsRoutesTest, PutStoresTheValuesSavesOnceAndRewritesTheJobsTask) {
  (void)store();
  const std::string before = config_text();
  const Value body = {{"scheduler.hour", "08"}, {"scheduler.min", "30"}, {"params.active", 1}};
  EXPECT_EQ(answer("PUT", "/jobs/backup1/backup_config", body.dump()), (Value{{"status", "ok"}}));
  // The backup copy tells how often the file was saved. After one save it holds the text from
  // before the request; a second save would have put the already changed text there.
  EXPECT_EQ(vclient::testing::read_file(conf_path_.string() + ".bak"), before);
  const Value v = view();
  EXPECT_EQ(v["scheduler"], (Value{{"hour", "08"}, {"min", "30"}}));
  EXPECT_EQ(v["params"]["active"], 1);
  const auto files = cron_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string task = vclient::testing::read_file(cron_dir_ / files[0]);
  // A cron line starts with the minute, so hour "08" and minute "30" appear in the opposite order,
  // with the leading zero kept.
  EXPECT_TRUE(task.starts_with("30 08 * * * ")) << task;
  EXPECT_EQ(kernel_out_.str(), "");

  EXPECT_EQ(answer("PUT", "/jobs/backup1/backup_config", R"({"params.active": 0})"),
            (Value{{"status", "ok"}}));
  EXPECT_EQ(view()["params"]["active"], 0);
}

TEST_F(SettingsRoutesTest, PutAcceptsVendorJsonTypesAndRefusesOtherTypesWith500) {
  (void)store();
  // A type that ends in "+json" counts as JSON, and the charset parameter after it is ignored.
  // "text/json" is refused below in spite of its name.
  EXPECT_EQ(call("PUT", "/jobs/backup1/backup_config", R"({"label": "A"})",
                 "application/vnd.x+json; charset=utf-8")
                .status,
            200);
  // Taken after the accepted request, so that label "A" belongs to the expected text and a stored
  // "B" would show.
  const std::string before = config_text();
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "text/json"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(call("PUT", "/jobs/backup1/backup_config", R"({"label": "B"})", type).status, 500);
    EXPECT_EQ(config_text(), before);
  }
  EXPECT_TRUE(cron_files().size() == 1u);
}

TEST_F(SettingsRoutesTest, PutThatCannotBeStoredIs500AndLeavesTheFileAsItWas) {
  (void)store();
  const std::string before = config_text();
  // A change is stored whole or not at all. In the first row `label` alone would be fine, but
  // `nomap.field` has no map to go into, so the label must not reach the file either. The last row
  // shows that the job's section is required even when there is nothing to store.
  const struct {
    const char* name;
    const char* jobid;
    const char* body;
  } rows[] = {{"missing upper map", "backup1", R"({"label": "changed", "nomap.field": 1})"},
              {"pattern list as a list", "backup1", R"({"files.excludepattern": ["a"]})"},
              {"body not a map", "backup1", R"(["label"])"},
              {"job without a section", "nojob", R"({"label": "x"})"},
              {"empty change of a job without a section", "nojob", R"({})"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call("PUT", std::string("/jobs/") + row.jobid + "/backup_config", row.body).status,
              500);
    EXPECT_EQ(config_text(), before);
  }
  EXPECT_TRUE(cron_files().empty());
}

TEST_F(SettingsRoutesTest, PutWithAScheduleTheSchedulerRefusesIs400AndSavesNothing) {
  (void)store();
  const std::string before = config_text();
  // The schedule is checked before anything is saved, and a refusal is a 400, unlike the 500 of a
  // value that cannot be stored. The minute becomes part of a cron line, so a text with further
  // fields and a line break must not pass as one. A map without a minute is refused here, although
  // the configuration text route accepts it.
  const struct {
    const char* name;
    const char* body;
  } rows[] = {{"hour 24", R"({"scheduler.hour": 24})"},
              {"hour text with a letter", R"({"scheduler.hour": "7a", "scheduler.min": "00"})"},
              {"negative hour", R"({"scheduler.hour": -1})"},
              {"minute 60", R"({"scheduler.min": "60"})"},
              {"null minute", R"({"scheduler.min": null})"},
              {"map without a minute", R"({"scheduler": {"hour": 3}})"},
              {"cron text in the minute", R"({"scheduler.min": "1 * * * * root x\n"})"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse response = call("PUT", "/jobs/backup1/backup_config", row.body);
    EXPECT_EQ(response.status, 400);
    // Reading the field with a default makes a body without "error" fail this check instead of
    // throwing.
    EXPECT_NE(Value::parse(response.body).value("error", "").find("scheduler: "), std::string::npos)
        << response.body;
    EXPECT_EQ(config_text(), before);
  }
  EXPECT_TRUE(cron_files().empty());
}

TEST_F(SettingsRoutesTest, PutWhoseSchedulingFailsAnswersOkAndPrintsTheError) {
  // A router of its own, because `router_` already has the routes with the working scheduler.
  Router router(tmp_ / "static");
  SettingsRouteOptions options;
  options.kernel.scheduler = [](ConfigManager&, const std::string&) {
    throw std::runtime_error("cron: folder missing");
  };
  options.kernel.out = &kernel_out_;
  add_settings_routes(router, settings_, options);
  (void)store();
  const HttpResponse response = router.dispatch(HttpRequest{"PUT",
                                                            "/jobs/backup1/backup_config",
                                                            {{"Content-Type", "application/json"}},
                                                            R"({"label": "L"})"});
  // The save comes before the scheduling. When the scheduler throws, the change stays in the file,
  // the answer is still 200, and the error is only printed.
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(stored("label"), "L");
  EXPECT_NE(kernel_out_.str().find("Schedule error:  "), std::string::npos) << kernel_out_.str();
  EXPECT_NE(kernel_out_.str().find("cron: folder missing"), std::string::npos) << kernel_out_.str();
}

TEST_F(SettingsRoutesTest, GlobalSectionAndUnsafeJobIdsAre400OnEveryRoute) {
  (void)store();
  const std::string before = config_text();
  // "___" names the global section, "." separates the parts of a key, and "%2F" is an encoded "/".
  // Each of them must be refused as a job id, with 400 and not with the answers given for a job
  // that merely does not exist.
  for (const std::string jobid : {"___", "a.b", "a%2Fb"}) {
    const struct {
      const char* method;
      std::string target;
      const char* body;
    } rows[] = {{"GET", "/jobs/" + jobid + "/backup_config", ""},
                {"PUT", "/jobs/" + jobid + "/backup_config", R"({"label": "x"})"},
                {"GET", "/jobs/" + jobid + "/check/?path=/Data", ""},
                {"GET", "/jobs/" + jobid + "/config", ""},
                {"POST", "/jobs/" + jobid + "/config", R"({"config": "label: x"})"}};
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.method) + " " + row.target);
      EXPECT_EQ(call(row.method, row.target, row.body).status, 400);
    }
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_TRUE(cron_files().empty());
}

// Lists nested `levels` deep around a number, as JSON or YAML flow text.
std::string nested_list(std::size_t levels) {
  // For example, `nested_list(2)` is "[[1]]".
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

TEST_F(SettingsRoutesTest, ValuesNestedDeeperThanTheFileReadsBackAre400AndSaveNothing) {
  (void)store();
  const std::string before = config_text();
  // The file's reader takes 1000 levels of maps and lists: the file's top map and the job's
  // section are two of them, and each "." of a key one more.
  const struct {
    // 999 lists below the two fixed levels make 1001, one too many. With `files.use_vss` the
    // `files` map is a third level, so 998 lists are enough for 1001. The row with 300000 levels
    // needs a depth check that does not itself recurse through the value.
    const char* name;
    const char* method;
    const char* route;
    std::string body;
  } rows[] = {
      {"change one level too deep", "PUT", "backup_config",
       "{\"label\": " + nested_list(999) + "}"},
      {"dotted change one level too deep", "PUT", "backup_config",
       "{\"files.use_vss\": " + nested_list(998) + "}"},
      {"change deep enough to exhaust the stack", "PUT", "backup_config",
       "{\"label\": " + nested_list(300000) + "}"},
      {"text one level too deep", "POST", "config",
       Value{{"config", "label: " + nested_list(999)}}.dump()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse response =
        call(row.method, std::string("/jobs/backup1/") + row.route, row.body);
    // Only the start of the body is printed on failure, since an answer could repeat a very long
    // value.
    EXPECT_EQ(response.status, 400) << response.body.substr(0, 200);
    EXPECT_EQ(config_text(), before);
  }
  EXPECT_TRUE(cron_files().empty());
  // The deepest value the file holds is stored and reads back.
  EXPECT_EQ(answer("PUT", "/jobs/backup1/backup_config", "{\"label\": " + nested_list(998) + "}"),
            (Value{{"status", "ok"}}));
  // 998 lists and the two fixed levels make exactly 1000, so the limit itself is still allowed.
  EXPECT_EQ(stored("label"), Value::parse(nested_list(998)));
}

// ---- the configuration text

TEST_F(SettingsRoutesTest, ConfigTextReadsBackToTheJobsSection) {
  (void)store();
  const Value text = answer("GET", "/jobs/backup1/config")["config"];
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("scheduler: {hour: 0, min: 0}"), std::string::npos)
      << text;
  auto s = store();
  // Loading the text again must give the same section, so a client can send back what it received
  // without changing the job.
  EXPECT_EQ(yaml_load(text.get<std::string>()), s->get_root_section()["backup1"]);
  EXPECT_EQ(call("GET", "/jobs/nojob/config").status, 500);
}

TEST_F(SettingsRoutesTest, ConfigTextOfAnUnopenableFileIsAnErrorAnswer) {
  // The folder does not exist, so the file cannot be opened. `answer` still expects status 200
  // here: this error is told by the "error" field, which names the path.
  adapter_->setConfPath((tmp_ / "nofolder" / "velm.conf").string());
  const Value error = answer("GET", "/jobs/backup1/config");
  ASSERT_TRUE(error.contains("error")) << error;
  EXPECT_NE(error["error"].get<std::string>().find("nofolder"), std::string::npos) << error;
}

TEST_F(SettingsRoutesTest, PostedTextReplacesTheKeysItNamesWholeAndKeepsTheOthers) {
  store_value("files.include", Value::array({"/Data"}));
  store_value("scheduler", Value{{"hour", 1}, {"min", 45}});
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    // Replacement works on the top keys only. `{hour: 3}` takes the place of the whole schedule
    // map, so the minute 45 is gone afterwards, while `files`, which the text does not name, keeps
    // its list.
    const Value body = {{"config", "label: Documents\nscheduler: {hour: 3}\n"}};
    EXPECT_EQ(answer(method, "/jobs/backup1/config", body.dump()), (Value{{"status", "ok"}}));
    EXPECT_EQ(stored("label"), "Documents");
    EXPECT_EQ(stored("scheduler"), (Value{{"hour", 3}}));
    EXPECT_EQ(stored("files.include"), Value::array({"/Data"}));
    // Puts the minute back, so that the second method also starts from a map that has something to
    // lose.
    store_value("scheduler", Value{{"hour", 1}, {"min", 45}});
  }
  // The text keeps its strings as text, and a view of the map without a minute shows "00".
  (void)answer("POST", "/jobs/backup1/config", Value{{"config", "scheduler: {hour: '07'}"}}.dump());
  EXPECT_EQ(view()["scheduler"], (Value{{"hour", "07"}, {"min", "00"}}));
  // Unlike the change of the view, posting the text does not run the scheduler, even when it
  // changes the schedule.
  EXPECT_TRUE(cron_files().empty());
}

TEST_F(SettingsRoutesTest, PostedTextThatIsNoMapOrNamesNoJobIs500AndSavesNothing) {
  (void)store();
  const std::string before = config_text();
  // An empty text loads as no map, just like a list. The row without a "config" field shows that a
  // bare settings map is not taken for the text.
  const struct {
    const char* name;
    const char* jobid;
    Value body;
  } rows[] = {{"empty text", "backup1", {{"config", ""}}},
              {"list", "backup1", {{"config", "- a\n- b\n"}}},
              {"not YAML", "backup1", {{"config", "a: [\n"}}},
              {"no config field", "backup1", {{"label", "x"}}},
              {"job without a section", "nojob", {{"config", "label: x\n"}}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call("POST", std::string("/jobs/") + row.jobid + "/config", row.body.dump()).status,
              500);
    EXPECT_EQ(config_text(), before);
  }
}

// ---- through the service

class SettingsServiceTest : public ServiceTest {};

TEST_F(SettingsServiceTest, ServiceAnswersTheSettingsViewAndTheConfigurationText) {
  start();
  ASSERT_NE(port(), 0) << err_.str();
  // No `store()` call comes first, yet the null of a job with a section is expected: the default
  // job must exist by the time the service answers.
  EXPECT_EQ(json("GET", "/jobs/backup1/backup_config").dump(), Value::parse(kNewJobView).dump());
  EXPECT_TRUE(json("GET", "/jobs/backup1/config").contains("config"));
}

}  // namespace
}  // namespace vclient::server::testing
