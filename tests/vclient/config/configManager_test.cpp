/*
 * Drives a configuration store on real files in a temporary folder and checks both its tree in
 * memory and the text on disk. A first construction, add_job, del_job and rename_job write the
 * file at once, while set and changes through the root section wait for save. Each save leaves the
 * previous text in the .bak file, which several tests use as a trace of whether a save took place.
 * To see what reached the disk, tests parse the file or open a second store. The failure tests
 * compare texts from before and after the failing call.
 */
#include "vclient/config/configManager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testsupport/tempDir.hpp"
#include "vclient/config/yaml.hpp"
#include "vclient/lib/backupOs.hpp"

namespace vclient {
namespace {

using testing::read_file;
using testing::TempDir;

// Only the prog folder is made in advance. There is no configuration file yet, so the first
// store() in a test is a first construction.
class ConfigManagerTest : public ::testing::Test {
 protected:
  ConfigManagerTest() { std::filesystem::create_directories(dir_ / "prog"); }

  [[nodiscard]] std::string conf() const { return (dir_ / "velm.conf").string(); }
  [[nodiscard]] std::string prog() const { return (dir_ / "prog").string(); }

  ConfigManager store(const std::string& jobid = "backup1") { return ConfigManager(jobid, conf(), prog()); }
  void presets(const std::string& json) { dir_.write("prog/config.json", json); }
  // Parses the file itself, not a store's tree; the suffix ".bak" selects the backup.
  [[nodiscard]] Value file_tree(const std::string& suffix = "") const {
    return yaml_load(read_file(conf() + suffix));
  }

  TempDir dir_;
};

// `v` with its maps' order dropped, for comparisons.
nlohmann::json unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }

// The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The section expected for a new job when there is no presets file; only the label varies.
Value fresh_section(const std::string& label) {
  Value section = Value::parse(R"({"files": {"exclude": [], "include": [], "excludepattern": [], "use_vss": 0},
    "params": {"clientkey": null, "clientid": null, "server": null},
    "scheduler": {"hour": 0, "min": 0}, "shutdown_after_backup": null})");
  section["label"] = label;
  return section;
}

// ---- Construction -------------------------------------------------------------------------

TEST_F(ConfigManagerTest, FirstConstructionWritesTwiceAndBakHoldsTheGlobalSectionAlone) {
  const auto cm = store();
  const Value global = {{"default_server", default_server_address()}};
  // The first of the two saves writes the global section and the second adds backup1. The backup
  // lags one save behind, so it shows the state between them.
  EXPECT_EQ(file_tree(".bak"), Value({{"___", global}}));
  EXPECT_EQ(unordered(file_tree()),
            unordered(Value({{"___", global}, {"backup1", fresh_section("backup1")}})));
  EXPECT_EQ(cm.filename, conf());
  EXPECT_EQ(cm.job, "backup1");
}

TEST_F(ConfigManagerTest, FilesHoldingSecretsAreCreatedOwnerOnly) {
  (void)store();
  // The empty suffix stands for the configuration file itself.
  for (const char* suffix : {"", ".bak", ".lock"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(mode_of(conf() + suffix), 0600u);
  }
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            4);  // velm.conf, .bak, .lock, prog
}

TEST_F(ConfigManagerTest, DefaultConstructionUsesThePlatformConfigurationPath) {
  bos().setConfPath(conf());
  // Without arguments the path comes from the platform object set up above and the job is backup1.
  const ConfigManager cm;
  bos().setConfPath("");
  EXPECT_EQ(cm.filename, conf());
  EXPECT_EQ(cm.job, "backup1");
  EXPECT_TRUE(file_tree().contains("backup1"));
}

TEST_F(ConfigManagerTest, DefaultServerAddressIsAnHttpsAddressWithPort4443) {
  const std::string address = default_server_address();
  EXPECT_TRUE(address.starts_with("https://")) << address;
  EXPECT_TRUE(address.ends_with(":4443")) << address;
}

TEST_F(ConfigManagerTest, GlobalStoreSelectsTheGlobalSectionAndAddsNoJob) {
  // Selecting the global section adds no job, so construction saves once instead of twice.
  const auto cm = store("___");
  EXPECT_EQ(cm.get("default_server"), default_server_address());
  EXPECT_TRUE(cm.get_job_list().empty());
  EXPECT_EQ(read_file(conf() + ".bak"), "");  // the one save found the new empty file
}

TEST_F(ConfigManagerTest, ExistingFileIsNotRewritten) {
  (void)store();
  const std::string before = read_file(conf());
  // With the backup gone, its absence after the second construction proves that no save ran, not
  // even one writing the same text.
  std::filesystem::remove(conf() + ".bak");
  (void)store();
  EXPECT_EQ(read_file(conf()), before);
  EXPECT_FALSE(std::filesystem::exists(conf() + ".bak"));
}

TEST_F(ConfigManagerTest, TypicalConfigurationIsWrittenByteForByte) {
  // The four known keys go into the new section's files map; "other" must not show up in the
  // output.
  presets(R"({"include": ["/home/user"], "exclude": ["/home/user/.cache"],
             "excludepattern": ["*.tmp", "~*"], "use_vss": 1, "other": "ignored"})");
  auto cm = store();
  cm.set("label", "Sauvegarde \xc3\xa9t\xc3\xa9");
  cm.set("params.clientid", "c0ffee");
  cm.set("params.clientkey", "k3y");
  cm.set("params.server", "backup.example.org:4443");
  cm.set("params.registered", true);
  cm.set("params.total_size", 123456789);
  // Replaces the whole map, so the numeric hour and min of the new section become texts.
  cm.set("scheduler", Value{{"hour", "07"}, {"min", "30"}});
  cm.save();
  // Keys come out sorted within the section. '*.tmp' is quoted because a leading asterisk would
  // start a YAML alias, and '07' so that it stays text. The two bytes C3 A9 are the single
  // character U+00E9, written as \xE9 to keep the file ASCII.
  EXPECT_EQ(read_file(conf()),
            "___:\n"
            "  default_server: " + default_server_address() + "\n"
            "backup1:\n"
            "  files:\n"
            "    exclude:\n"
            "    - /home/user/.cache\n"
            "    excludepattern:\n"
            "    - '*.tmp'\n"
            "    - ~*\n"
            "    include:\n"
            "    - /home/user\n"
            "    use_vss: 1\n"
            "  label: \"Sauvegarde \\xE9t\\xE9\"\n"
            "  params:\n"
            "    clientid: c0ffee\n"
            "    clientkey: k3y\n"
            "    registered: true\n"
            "    server: backup.example.org:4443\n"
            "    total_size: 123456789\n"
            "  scheduler:\n"
            "    hour: '07'\n"
            "    min: '30'\n"
            "  shutdown_after_backup: null\n");
  // The same section without its name and with the innermost maps and lists on one line. The
  // server address is quoted here, inside braces, although it is plain in the file.
  EXPECT_EQ(cm.get_job_section(),
            "files:\n"
            "  exclude: [/home/user/.cache]\n"
            "  excludepattern: ['*.tmp', ~*]\n"
            "  include: [/home/user]\n"
            "  use_vss: 1\n"
            "label: \"Sauvegarde \\xE9t\\xE9\"\n"
            "params: {clientid: c0ffee, clientkey: k3y, registered: true, server: 'backup.example.org:4443', "
            "total_size: 123456789}\n"
            "scheduler: {hour: '07', min: '30'}\n"
            "shutdown_after_backup: null\n");
}

// ---- get and set --------------------------------------------------------------------------

TEST_F(ConfigManagerTest, MissingKeyAnswersTheDefaultOrRaisesWithTheAbsolutePath) {
  std::filesystem::create_directories(dir_ / "sub");
  // The path holds "sub/..", which the store resolves: filename and the error message both show
  // the shortened form.
  ConfigManager cm("backup1", (dir_ / "sub" / ".." / "velm.conf").string(), prog());
  EXPECT_EQ(cm.filename, conf());
  // tmp_path is not in a new section, so each default comes back with its own type, falsy ones
  // included.
  EXPECT_EQ(cm.get("tmp_path", 0), 0);
  EXPECT_EQ(cm.get("tmp_path", false), false);
  EXPECT_EQ(cm.get("tmp_path", ""), "");
  EXPECT_EQ(cm.get("tmp_path", Value::array()), Value::array());
  // Caught by hand instead of with EXPECT_THROW because the message is compared as well.
  try {
    (void)cm.get("tmp_path");
    FAIL() << "no error";
  } catch (const ConfigNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "tmp_path missing in " + conf());
  }
}

// A new section holds clientid with a null value. The key is therefore present, and the default
// applies only to missing keys.
TEST_F(ConfigManagerTest, PresentNullAnswersNullWhateverTheDefault) {
  const auto cm = store();
  EXPECT_TRUE(cm.get("params.clientid").is_null());
  EXPECT_TRUE(cm.get("params.clientid", "fallback").is_null());
}

TEST_F(ConfigManagerTest, LookupThroughANonMapIsATypeError) {
  auto cm = store();
  EXPECT_EQ(cm.get("params.lazy_loading.level", 1), 1);  // no lazy_loading: missing key
  EXPECT_EQ(cm.get(kLazyLoadingKey, 0), 0);
  EXPECT_EQ(cm.get(kLazyLoadingLevelKey, 1), 1);
  // From here on a number stands where the dotted path below needs a map. Going one level further
  // is then a TypeError even with a default, unlike the missing key above.
  cm.set(kLazyLoadingKey, 1);
  cm.set(kLazyLoadingLevelKey, 3);
  EXPECT_THROW((void)cm.get("params.lazy_loading.level", 1), TypeError);
  EXPECT_THROW(cm.set("params.lazy_loading.level", 2), TypeError);
  EXPECT_THROW((void)cm.get("label.x", 1), TypeError);
  // The refused set must not have replaced the number by a map.
  EXPECT_EQ(cm.get(kLazyLoadingKey), 1);
  EXPECT_EQ(cm.get(kLazyLoadingLevelKey), 3);
}

TEST_F(ConfigManagerTest, SetChangesMemoryOnlyUntilSave) {
  auto cm = store();
  cm.set("scheduler.hour", "07");
  EXPECT_EQ(cm.get("scheduler.hour"), "07");
  // A second store reads the file, which still has the 0 of the new section.
  EXPECT_EQ(store().get("scheduler.hour"), 0);
  cm.save();
  EXPECT_EQ(store().get("scheduler.hour"), "07");
}

TEST_F(ConfigManagerTest, SetCreatesNoLevel) {
  auto cm = store();
  const Value before = cm.get_root_section();
  EXPECT_THROW(cm.set("nolevel.key", 1), KeyError);
  // set_job accepts an id that has no section; the error comes only when a key is set there.
  cm.set_job("nojob");
  EXPECT_THROW(cm.set("label", "x"), KeyError);
  // Neither failure may leave a half-made level behind in the tree.
  EXPECT_EQ(cm.get_root_section(), before);
}

TEST_F(ConfigManagerTest, TwoDigitTextsReadBackAsText) {
  auto cm = store();
  cm.set("scheduler.hour", "07");
  // Written without quotes, 22 would read back as a number.
  cm.set("scheduler.min", "22");
  cm.save();
  const auto again = store();
  EXPECT_EQ(again.get("scheduler.hour"), "07");
  EXPECT_EQ(again.get("scheduler.min"), "22");
}

TEST_F(ConfigManagerTest, DottedSectionIdCannotBeReached) {
  auto cm = store();
  // load_dict puts the section into the tree directly, past the check by which add_job refuses
  // such an id. The lookup still fails, because the dot is read as a step from one level to the
  // next.
  cm.load_dict(Value{{"a.b", {{"x", 1}}}});
  cm.set_job("a.b");
  EXPECT_THROW((void)cm.get("x"), ConfigNotFound);
}

// ---- Jobs ---------------------------------------------------------------------------------

TEST_F(ConfigManagerTest, PresetsApplyPerKey) {
  const struct {
    const char* name;
    const char* json;  // nullptr: no presets file
    Value files;
  } rows[] = {
      {"absent", nullptr, fresh_section("x")["files"]},
      {"include only", R"({"include": ["/data"]})",
       Value::parse(R"({"exclude": [], "include": ["/data"], "excludepattern": [], "use_vss": 0})")},
      {"all four", R"({"include": ["/i"], "exclude": ["/e"], "excludepattern": ["*.o"], "use_vss": 1})",
       Value::parse(R"({"exclude": ["/e"], "include": ["/i"], "excludepattern": ["*.o"], "use_vss": 1})")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The presets file of the row before would otherwise still apply to the row that has none.
    std::filesystem::remove(dir_ / "prog" / "config.json");
    if (row.json) presets(row.json);
    auto cm = store();
    // From the second row on job2 already exists; add_job resets it, so each row sees its own
    // presets.
    cm.add_job("job2");
    EXPECT_EQ(unordered(file_tree()["job2"]["files"]), unordered(row.files));
  }
}

TEST_F(ConfigManagerTest, SectionsNeverShareTheirLists) {
  auto cm = store();
  cm.add_job("job2");
  // Changes job2's list in place. If new sections took the same default list, backup1 would show
  // the entry too.
  cm.get_root_section()["job2"]["files"]["include"].push_back("/x");
  EXPECT_EQ(cm.get("files.include"), Value::array());
}

TEST_F(ConfigManagerTest, AddJobResetsAnExistingSection) {
  auto cm = store();
  cm.set("params.clientid", "id");
  cm.set("label", "Mine");
  cm.save();
  // The second argument becomes the label, while clientid and the other keys go back to their
  // initial values.
  cm.add_job("backup1", "Renamed");
  EXPECT_EQ(unordered(file_tree()["backup1"]), unordered(fresh_section("Renamed")));
  cm.set("label", "Mine");
  // Without a label, the section's id is used.
  cm.add_job();  // the selected section
  EXPECT_EQ(unordered(file_tree()["backup1"]), unordered(fresh_section("backup1")));
}

TEST_F(ConfigManagerTest, AddJobRefusesIdsThatCannotNameASection) {
  auto cm = store();
  const std::string before = read_file(conf());
  // The length given for the NUL row keeps the character inside the string, where a plain literal
  // would end at it. The bytes C2 85 in the last row are the UTF-8 form of the control character
  // U+0085.
  const struct {
    const char* name;
    std::string id;
  } rows[] = {
      {"dot", "a.b"},
      {"slash", "a/b"},          {"backslash", "a\\b"},
      {"nul", std::string("a\0b", 3)}, {"tab", "a\tb"},
      {"newline", "a\n"},        {"delete", "a\x7f"},
      {"c1 control", "a\xc2\x85"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(cm.add_job(row.id), ValueError);
    EXPECT_FALSE(cm.job_exists(row.id));
  }
  EXPECT_THROW(cm.add_job("___"), ValueError);
  // The empty id is selected too, so add_job has no usable name to fall back on.
  cm.set_job("");
  EXPECT_THROW(cm.add_job(""), ValueError);
  // None of the refused calls may have saved.
  EXPECT_EQ(read_file(conf()), before);
}

TEST_F(ConfigManagerTest, NonAsciiLabelRoundTripsThroughAnAsciiFile) {
  auto cm = store();
  // The literal is split after \xa9 because the following "e" is a hex digit and would be read as
  // part of the escape.
  const std::string label = "Donn\xc3\xa9" "es \xe2\x82\xac \xf0\x9f\x98\x80";
  cm.rename_job(label);
  const std::string text = read_file(conf());
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
  // comparison.
  for (char c : text) ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80);
  EXPECT_EQ(store().get("label"), label);
}

TEST_F(ConfigManagerTest, JobListSkipsTheGlobalSectionInTreeOrder) {
  auto cm = store("___");
  EXPECT_TRUE(cm.get_job_list().empty());
  cm.add_job("zeta");
  cm.add_job("alpha");
  // The order in which the jobs were added, not the alphabetical one.
  EXPECT_EQ(cm.get_job_list(), (std::vector<std::string>{"zeta", "alpha"}));
  // job_exists looks at all sections, so it finds the global one that the list leaves out.
  EXPECT_TRUE(cm.job_exists("___"));
  cm.del_job("zeta");
  EXPECT_EQ(cm.get_job_list(), (std::vector<std::string>{"alpha"}));
  EXPECT_FALSE(file_tree().contains("zeta"));
}

TEST_F(ConfigManagerTest, RenameJobSetsTheLabelAndSaves) {
  auto cm = store();
  cm.add_job("job2");
  // The second argument names the job to rename, which need not be the selected one.
  cm.rename_job("Second", "job2");
  EXPECT_EQ(file_tree()["job2"]["label"], "Second");
  EXPECT_THROW(cm.rename_job("x", "absent"), KeyError);
}

TEST_F(ConfigManagerTest, BakHoldsTheTextOfThePreviousSave) {
  auto cm = store();
  cm.set("label", "first");
  cm.save();
  const std::string first = read_file(conf());
  cm.set("label", "second");
  cm.save();
  // The backup is compared as text, so it must be the old file unchanged and not a new dump of the
  // old tree.
  EXPECT_EQ(read_file(conf() + ".bak"), first);
}

TEST_F(ConfigManagerTest, RootSectionStaysValidAcrossSaveAndLoad) {
  auto cm = store();
  // Callers keep this reference, so neither save nor reload may move the tree to another object.
  Value& root = cm.get_root_section();
  root["___"]["security"] = Value{{"auth_user", "me"}};
  cm.save();
  EXPECT_EQ(&root, &cm.get_root_section());
  EXPECT_EQ(file_tree()["___"]["security"]["auth_user"], "me");
  cm.reload();
  // Read through the old reference after the reload, which must have refilled the same object.
  EXPECT_EQ(root["___"]["security"]["auth_user"], "me");
}

TEST_F(ConfigManagerTest, SaveAfterLoadDictWritesTheTreeAsItIs) {
  auto cm = store();
  // Replaces the whole tree. The save then writes it without merging, so the global section and
  // backup1 disappear from the file.
  cm.load_dict(Value{{"only", {{"label", "x"}}}});
  cm.save();
  EXPECT_EQ(file_tree(), Value({{"only", {{"label", "x"}}}}));
  EXPECT_THROW(cm.load_dict(Value::array()), TypeError);
}

TEST_F(ConfigManagerTest, JobSectionOfAMissingJobIsAKeyError) {
  auto cm = store();
  // Selecting the absent job succeeds; only asking for its section fails.
  cm.set_job("absent");
  EXPECT_THROW((void)cm.get_job_section(), KeyError);
}

// ---- Failures -----------------------------------------------------------------------------

TEST_F(ConfigManagerTest, UnopenableFileNamesThePathAsPassed) {
  auto cm = store();
  const Value before = cm.get_root_section();
  dir_.write("plain", "x");
  const struct {
    const char* name;
    std::string path;
    const char* cause;
  } rows[] = {
      {"missing", (dir_ / "nowhere" / "x.conf").string(), "No such file or directory"},
      {"below a file", (dir_ / "plain" / "x.conf").string(), "Not a directory"},
      {"a folder", (dir_ / "prog").string(), "Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      cm.load(row.path);
      FAIL() << "no error";
    } catch (const ConfigNotFound& e) {
      EXPECT_EQ(std::string(e.what()), "unopenable " + row.path + ": " + row.cause);
    }
    // The failed load has already switched filename to the new path, but the tree still holds what
    // was loaded before.
    EXPECT_EQ(cm.filename, row.path);
    EXPECT_EQ(cm.get_root_section(), before);
  }
}

// A FIFO where the store expects a file is an error naming that file, never a wait for a
// writer that does not come.
TEST_F(ConfigManagerTest, AFifoInPlaceOfAnyOfItsFilesIsAnErrorNamingIt) {
  const struct {
    const char* name;
    std::string fifo;
    std::string expected;  // the start of the error message
  } rows[] = {
      {"configuration at load", conf(), "unopenable " + conf() + ": not a regular file"},
      {"configuration at save", conf(), "copy: " + conf() + ": not a regular file"},
      {"lock file", conf() + ".lock", "lock: " + conf() + ".lock: not a regular file"},
      {"presets", prog() + "/config.json", "open: " + prog() + "/config.json: not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Opened while the files are still regular, so that the error comes from the call under test
    // and not from the constructor.
    auto cm = store();
    std::filesystem::remove(row.fifo);
    ASSERT_EQ(::mkfifo(row.fifo.c_str(), 0600), 0);
    try {
      // The row's name picks the call: reload and add_job for their own rows, save for the other
      // two.
      if (std::string(row.name) == "configuration at load") {
        cm.reload();
      } else if (std::string(row.name) == "presets") {
        cm.add_job("job2");
      } else {
        cm.save();
      }
      // Not FAIL, which would return from the test and leave the FIFO in place for the remaining
      // rows.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), row.expected);
    }
    std::filesystem::remove(row.fifo);
    // Puts a regular file back for the next row's store, as the configuration itself was removed.
    if (row.fifo == conf()) dir_.write("velm.conf", "");
  }
}

TEST_F(ConfigManagerTest, InvalidFilesFailWithoutWritingAnything) {
  // Content that parses but is no map at the top is a TypeError; content that does not parse is a
  // YamlError.
  const struct {
    const char* name;
    std::string content;
    bool type_error;
  } rows[] = {
      {"list at the top", "- a\n- b\n", true},
      {"text at the top", "just text\n", true},
      {"bad yaml", "a: [1\n", false},
      {"bad utf-8", "a: \xff\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.write("velm.conf", row.content);
    // Removed before each row, so a backup found afterwards could only come from a save.
    std::filesystem::remove(conf() + ".bak");
    if (row.type_error) {
      EXPECT_THROW((void)store(), TypeError);
    } else {
      EXPECT_THROW((void)store(), YamlError);
    }
    EXPECT_EQ(read_file(conf()), row.content);
    EXPECT_FALSE(std::filesystem::exists(conf() + ".bak"));
  }
}

TEST_F(ConfigManagerTest, DelJobOfAnAbsentIdLeavesTheFileUnchanged) {
  auto cm = store();
  const std::string before = read_file(conf());
  // The backup is compared too, because a save that rewrote the same text would still replace it.
  const std::string bak = read_file(conf() + ".bak");
  EXPECT_THROW(cm.del_job("absent"), KeyError);
  EXPECT_THROW(cm.del_job("___"), ValueError);
  EXPECT_EQ(read_file(conf()), before);
  EXPECT_EQ(read_file(conf() + ".bak"), bak);
}

// A save needs the present file, which it copies to the backup first. When the file is gone it
// throws, and neither the file is made again nor the old backup touched.
TEST_F(ConfigManagerTest, SaveWhenTheFileHasDisappearedWritesNothing) {
  auto cm = store();
  const std::string bak = read_file(conf() + ".bak");
  std::filesystem::remove(conf());
  cm.set("label", "x");
  EXPECT_THROW(cm.save(), IOError);
  EXPECT_FALSE(std::filesystem::exists(conf()));
  EXPECT_EQ(read_file(conf() + ".bak"), bak);
}

TEST_F(ConfigManagerTest, ConstructionInAMissingFolderFails) {
  EXPECT_THROW(ConfigManager("backup1", (dir_ / "nowhere" / "velm.conf").string(), prog()), IOError);
  // The store does not make missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(ConfigManagerTest, CreateFileNeedsAnExistingFolder) {
  auto cm = store();
  EXPECT_THROW(cm.create_file((dir_ / "nowhere" / "x.conf").string()), IOError);
  dir_.write("full.conf", "a: 1\n");
  // On an existing file, create_file empties it.
  cm.create_file((dir_ / "full.conf").string());
  EXPECT_EQ(read_file(dir_ / "full.conf"), "");
}

TEST_F(ConfigManagerTest, BrokenPresetsLeaveTheNewSectionUnsaved) {
  auto cm = store();
  presets("{not json");
  EXPECT_THROW(cm.add_job("job2"), ValueError);
  // add_job puts the section into the tree before it reads the presets and saves only afterwards.
  // The error between these steps leaves job2 in memory but not in the file.
  EXPECT_TRUE(cm.job_exists("job2"));
  EXPECT_FALSE(file_tree().contains("job2"));
}

TEST_F(ConfigManagerTest, EmptyFilenameSavesNothing) {
  auto cm = store();
  // Without a name, save and reload do nothing and raise no error, so the file keeps the label
  // from construction.
  cm.filename.clear();
  cm.set("label", "x");
  EXPECT_NO_THROW(cm.save());
  EXPECT_NO_THROW(cm.reload());
  EXPECT_EQ(file_tree()["backup1"]["label"], "backup1");
}

}  // namespace
}  // namespace vclient
