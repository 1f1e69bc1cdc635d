/*
 * Tests the selection of files: included roots, excluded paths and patterns, which IterConfig
 * loads from a ConfigManager and reduces to their shortest form. Most tests store three lists
 * through make, act on the selection, and then compare its lists in memory. To learn what was
 * saved they open a second store on the same file. The difference matters throughout: check and
 * add2backup write the file, while set_include and map_path change only the selection.
 */
#include "vclient/fileIterator/iterConfig.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"

namespace vclient {
namespace {

using Paths = std::vector<std::string>;

class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() : config_(std::make_unique<ConfigManager>("job1", conf_path(), dir_.str())) {}

  std::string conf_path() const { return (dir_ / "velm.conf").string(); }

  // A selection built from the given stored lists.
  IterConfig& make(const Paths& include, const Paths& exclude = {}, const Paths& patterns = {}) {
    // set changes the store in memory only. Nothing reaches the file until something saves, which
    // the tests on saving rely on.
    config_->set("files.include", Value(include));
    config_->set("files.exclude", Value(exclude));
    config_->set("files.excludepattern", Value(patterns));
    // This destroys the selection of an earlier call, so a reference returned by that call must
    // not be used any more.
    selection_ = std::make_unique<IterConfig>(*config_);
    return *selection_;
  }

  // The two lists as a fresh store reads them back from the file.
  std::pair<Value, Value> saved() const {
    ConfigManager fresh("job1", conf_path(), dir_.str());
    return {fresh.get("files.include"), fresh.get("files.exclude")};
  }

  // dir_ must stay first, because the initialiser of config_ reads it through conf_path() and
  // str(). selection_ comes last so that it is destroyed before the store it works on.
  testing::TempDir dir_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<IterConfig> selection_;
};

TEST_F(SelectionTest, ReductionDropsSlashesRepeatsNestedRootsAndStrayExcludes) {
  auto& sel = make({"/Users/u/Documents/", "/Users/u/Documents/Work", "/Users/u/Pictures",
                    "/Users/u/Documents/"},
                   {"/Users/u/Documents/tmp/", "/Users/u/Music", "/Users/u/Documents/tmp/old",
                    "/Users/u/Pictures"});
  // Without its slash, Documents appears twice and is kept once; Work lies below it and adds
  // nothing.
  EXPECT_EQ(sel.get_include(), (Paths{"/Users/u/Documents", "/Users/u/Pictures"}));
  // Music lies under no included root, tmp/old is covered by tmp, and Pictures is itself a root,
  // so just one exclude is left.
  EXPECT_EQ(sel.get_exclude(), (Paths{"/Users/u/Documents/tmp"}));
}

TEST_F(SelectionTest, ReductionKeepsOnlyTheOuterExcludedPath) {
  // /a/x covers both deeper paths although one of them is listed before it, so the result doesn't
  // depend on the order given. /b goes because it equals a root.
  auto& sel = make({"/a", "/b"}, {"/a/x/y", "/a/x", "/a/x/y/z", "/b"});
  EXPECT_EQ(sel.get_exclude(), (Paths{"/a/x"}));
}

TEST_F(SelectionTest, ReductionKeepsRepeatedExcludedPaths) {
  auto& sel = make({"/a"}, {"/a/x", "/a/x", "/b/y"});
  // Unlike included roots, equal excluded paths are not merged, since neither lies below the
  // other. /b/y goes because no root holds it.
  EXPECT_EQ(sel.get_exclude(), (Paths{"/a/x", "/a/x"}));
}

TEST_F(SelectionTest, ReductionKeepsSiblingsThatShareAPrefix) {
  // /a/foobar starts with the text /a/foo but is no child of it, so nesting has to be judged by
  // whole components.
  auto& sel = make({"/a/foo", "/a/foobar"}, {"/a/foo/x", "/a/foo/xy", "/a/foobar/z"});
  EXPECT_EQ(sel.get_include(), (Paths{"/a/foo", "/a/foobar"}));
  EXPECT_EQ(sel.get_exclude(), (Paths{"/a/foo/x", "/a/foo/xy", "/a/foobar/z"}));
}

TEST_F(SelectionTest, ReductionSortsByCodePointAndTreatsAllSlashesAsRoot) {
  auto& sel = make({"/b", "/\xc3\xa9", "/B", "/a"});
  // Upper case B (0x42) comes before a (0x61), and the accented letter comes after all of ASCII.
  EXPECT_EQ(sel.get_include(), (Paths{"/B", "/a", "/b", "/\xc3\xa9"}));
  auto& root = make({"//", "/x"});
  // "//" loses its extra slash and becomes "/", which then covers /x.
  EXPECT_EQ(root.get_include(), (Paths{"/"}));
}

TEST_F(SelectionTest, RootSlashIncludesEveryPathAndSwallowsExcludeSlash) {
  auto& sel = make({"/"}, {"/", "/tmp"});
  EXPECT_TRUE(sel.is_include("/anything/at/all"));
  EXPECT_TRUE(sel.is_include("relative"));
  // An excluded path equal to a root is dropped, so "/" in both lists doesn't exclude everything.
  EXPECT_EQ(sel.get_exclude(), (Paths{"/tmp"}));
}

TEST_F(SelectionTest, MembershipStopsAtTheComponentBoundary) {
  // The same table serves both lists, because both must draw the border in the same place. Names
  // such as /a/foo/foobar and /a/foo/x/foo2 repeat the text foo further down and must still count
  // as inside.
  const struct {
    const char* path;
    bool under;
  } cases[] = {
      {"/a/foo", true},         {"/a/foo/", true},        {"/a/foo/bar", true},
      {"/a/foo/x/bar", true},   {"/a/foo/foobar", true},  {"/a/foo/x/foo2", true},
      {"/a/foobar", false},     {"/a/foobar/", false},    {"/a/fo", false},
      {"/a", false},
  };
  auto& excl = make({"/a"}, {"/a/foo"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(excl.is_exclude(c.path), c.under);
  }
  auto& incl = make({"/a/foo"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("include ") + c.path);
    EXPECT_EQ(incl.is_include(c.path), c.under);
  }
}

TEST_F(SelectionTest, ExcludeConvertsNativeWindowsPathsIncludeDoesNot) {
  auto& sel = make({"/C/Users/u"}, {"/C/Users/u/tmp"});
  EXPECT_TRUE(sel.is_exclude("C:\\Users\\u\\tmp"));
  EXPECT_TRUE(sel.is_exclude("C:\\Users\\u\\tmp\\a.txt"));
  EXPECT_FALSE(sel.is_include("C:\\Users\\u\\doc"));
  EXPECT_TRUE(sel.is_include("/C/Users/u/doc"));
}

TEST_F(SelectionTest, PatternsDecideAfterExcludedPaths) {
  const struct {
    const char* name;
    Paths patterns;
    const char* path;
    bool excluded;
  } cases[] = {
      {"star suffix", {"*.tmp"}, "/Users/u/Documents/a.tmp", true},
      {"negation", {"*.tmp", "!keep.tmp"}, "/Users/u/keep.tmp", false},
      {"anchored", {"Users/u/Documents/*.log"}, "/Users/u/Documents/a.log", true},
      {"anchored elsewhere", {"Users/u/Documents/*.log"}, "/Volumes/x/Users/u/Documents/a.log",
       false},
      {"any depth", {"*.log"}, "/Volumes/x/Users/u/Documents/a.log", true},
      {"dir rule on dir", {"cache/"}, "/Users/u/cache", false},
      {"dir rule below", {"cache/"}, "/Users/u/cache/a", true},
      {"comment", {"#*.tmp"}, "/Users/u/a.tmp", false},
      {"escaped hash", {"\\#notes"}, "/Users/u/#notes", true},
      {"no patterns", {}, "/Users/u/a.tmp", false},
      {"negation below dir rule", {"build/", "!/Users/u/proj/build/keep.txt"},
       "/Users/u/proj/build/keep.txt", false},
      {"dir rule around the negation", {"build/", "!/Users/u/proj/build/keep.txt"},
       "/Users/u/proj/build/other.o", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make({"/"}, {}, c.patterns).is_exclude(c.path), c.excluded);
  }
}

TEST_F(SelectionTest, ChangedPatternsTakeEffectAtOnce) {
  auto& sel = make({"/"}, {}, {"*.tmp"});
  EXPECT_TRUE(sel.is_exclude("/a.tmp"));
  // The matcher has to be rebuilt here; one kept from the old lines would still exclude /a.tmp.
  sel.set_excludepattern({"*.log"});
  EXPECT_FALSE(sel.is_exclude("/a.tmp"));
  EXPECT_TRUE(sel.is_exclude("/a.log"));
  EXPECT_EQ(sel.excludepattern(), Paths{"*.log"});
}

TEST_F(SelectionTest, ToggleSequenceEndsWithTheRoot) {
  // Each step starts from the lists the step before it left, so the order is part of the test. A
  // path below a root becomes excluded, a path below an excluded one changes nothing, and an
  // excluded path checked again is released. A path outside the roots becomes a root, and a root
  // checked again is removed. Last, "/" absorbs Music, while the exclude Music/Live stays because
  // it now lies under "/".
  const struct {
    const char* path;
    Paths include;
    Paths exclude;
  } steps[] = {
      {"/Users/u/Documents/tmp/", {"/Users/u/Documents"}, {"/Users/u/Documents/tmp"}},
      {"/Users/u/Documents/tmp/a", {"/Users/u/Documents"}, {"/Users/u/Documents/tmp"}},
      {"/Users/u/Documents/tmp", {"/Users/u/Documents"}, {}},
      {"/Users/u/Music", {"/Users/u/Documents", "/Users/u/Music"}, {}},
      {"/Users/u/Documents", {"/Users/u/Music"}, {}},
      {"/Users/u/Music/Live", {"/Users/u/Music"}, {"/Users/u/Music/Live"}},
      {"/", {"/"}, {"/Users/u/Music/Live"}},
  };
  auto& sel = make({"/Users/u/Documents"});
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path);
    sel.check(s.path);
    EXPECT_EQ(sel.get_include(), s.include);
    EXPECT_EQ(sel.get_exclude(), s.exclude);
    // Compared after every step, including the one that changes nothing, so the file must keep up
    // with the lists in memory.
    const auto [include, exclude] = saved();
    EXPECT_EQ(include, Value(s.include));
    EXPECT_EQ(exclude, Value(s.exclude));
  }
}

TEST_F(SelectionTest, PathExcludedOnlyByPatternIsNotToggledButSaved) {
  auto& sel = make({"/Users/u"}, {}, {"*.tmp"});
  config_->set("label", "marker");  // an unsaved change: a save writes it
  sel.check("/Users/u/a.tmp");
  // The path is under a root but a pattern shuts it out, so neither list can express a toggle and
  // both stay as they were.
  EXPECT_EQ(sel.get_include(), Paths{"/Users/u"});
  EXPECT_TRUE(sel.get_exclude().empty());
  ConfigManager fresh("job1", conf_path(), dir_.str());
  EXPECT_EQ(fresh.get("label"), "marker");
}

TEST_F(SelectionTest, CheckRefusesEmptyAndRelativePathsAndSavesNothing) {
  auto& sel = make({"/Users/u"});
  config_->set("label", "unsaved");
  for (const char* bad : {"", "Users/u/x", "relative"}) {
    SCOPED_TRACE(bad);
    // The refusal must come before any change or save. The label set above would show up in the
    // file if check had saved first and thrown afterwards.
    EXPECT_THROW(sel.check(bad), ValueError);
    EXPECT_EQ(sel.get_include(), Paths{"/Users/u"});
  }
  ConfigManager fresh("job1", conf_path(), dir_.str());
  EXPECT_NE(fresh.get("label"), "unsaved");
}

TEST_F(SelectionTest, AbsentOrNullKeysReadAsEmptyLists) {
  config_->set("files.include", nullptr);
  config_->set("files.exclude", nullptr);
  config_->set("files.excludepattern", nullptr);
  IterConfig sel(*config_);
  EXPECT_TRUE(sel.get_include().empty());
  EXPECT_TRUE(sel.get_exclude().empty());
  EXPECT_TRUE(sel.excludepattern().empty());
  // This key is never set in the test, so it covers the absent case; the three above cover null.
  EXPECT_EQ(sel.includepattern(), Value::array());
  EXPECT_FALSE(sel.is_include("/x"));
  EXPECT_FALSE(sel.is_exclude("/x"));
}

TEST_F(SelectionTest, ListHoldingNonTextIsATypeError) {
  config_->set("files.include", Value::array({"/a", 3}));
  EXPECT_THROW(IterConfig{*config_}, TypeError);
  // A bare string is refused as well; it is not taken for a list with one entry. The check happens
  // in the constructor, so no selection exists with bad lists.
  config_->set("files.include", "/a");
  EXPECT_THROW(IterConfig{*config_}, TypeError);
}

TEST_F(SelectionTest, UnreadPatternListsAreKeptAsStored) {
  config_->set("files.include", Value::array({"/a"}));
  config_->set("files.includepattern", "anything");
  IterConfig sel(*config_);
  // The value is not even a list, yet construction succeeds, because this key is handed back
  // without being checked.
  EXPECT_EQ(sel.includepattern(), "anything");
  EXPECT_EQ(sel.forcefullpattern(), Value::array());
}

TEST_F(SelectionTest, MissingRootIsLoggedOnceWithItsQuotedPath) {
  // One root exists and one doesn't, so a single log line shows that only the missing one is
  // reported.
  const std::string present = dir_.str();
  auto& sel = make({present, "/Volumes/Disk2/Photos"});
  testing::LogCapture logs;
  sel.check_include_exists();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "CRITICAL vclient.FileIterator: dossier inclus inexistant : "
                              "'/Volumes/Disk2/Photos'"});
}

TEST_F(SelectionTest, MissingRootWithQuoteAndAccentIsEscaped) {
  auto& sel = make({"/Volumes/l'\xc3\xa9t\xc3\xa9"});
  testing::LogCapture logs;
  sel.check_include_exists();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "CRITICAL vclient.FileIterator: dossier inclus inexistant : "
                              "'/Volumes/l\\'\\xe9t\\xe9'"});
}

TEST_F(SelectionTest, MapPathRebasesWithoutReducingOrSaving) {
  auto& sel = make({"/a"}, {"/a/x"});
  const std::string before = testing::read_file(conf_path());
  // Both lists go through the function, so the excluded path stays below its root: /a and /a/x
  // become /snap/a and /snap/a/x.
  sel.map_path([](const std::string& p) { return "/snap" + p; });
  EXPECT_EQ(sel.get_include(), Paths{"/snap/a"});
  EXPECT_EQ(sel.get_exclude(), Paths{"/snap/a/x"});
  EXPECT_EQ(testing::read_file(conf_path()), before);
}

TEST_F(SelectionTest, SetIncludeReducesWithoutSaving) {
  auto& sel = make({"/a"});
  sel.set_include({"/b/c/", "/b"});
  EXPECT_EQ(sel.get_include(), Paths{"/b"});
  // The file holds neither /b nor the /a given to make, as neither call saves.
  EXPECT_EQ(saved().first, Value::array());
}

TEST_F(SelectionTest, Add2backupNormalisesAndSaves) {
  auto& sel = make({});
  // Neither x nor y is created here, so resolving ".." must not depend on the folders being there.
  sel.add2backup(dir_.str() + "/x/../y/");
  EXPECT_EQ(sel.get_include(), Paths{dir_.str() + "/y"});
  EXPECT_EQ(saved().first, Value(Paths{dir_.str() + "/y"}));
}

TEST_F(SelectionTest, Add2backupKeepsBlanksThatArePartOfTheName) {
  auto& sel = make({});
  sel.add2backup(dir_.str() + "/notes ");
  EXPECT_EQ(sel.get_include(), Paths{dir_.str() + "/notes "});
}

TEST_F(SelectionTest, TextFormListsQuotedEntries) {
  auto& sel = make({"/a", "/b"}, {"/a/x"}, {"*.tmp"});
  // The comparison is exact, down to the line breaks and the missing colon after "pattern".
  EXPECT_EQ(sel.str(), "include:['/a', '/b']\nexclude:['/a/x']\npattern['*.tmp']");
}

TEST(SelectionSubdir, ParentWalk) {
  EXPECT_TRUE(IterConfig::_check_if_subdir("/a/b/c", "/a"));
  EXPECT_TRUE(IterConfig::_check_if_subdir("/a/b/c", "/a/b"));
  // The relation is strict: a path is not below itself. That is how reduction can keep equal
  // excluded paths.
  EXPECT_FALSE(IterConfig::_check_if_subdir("/a/b/c", "/a/b/c"));
  EXPECT_TRUE(IterConfig::_check_if_subdir("/x", "/"));
  // The walk up through the parents must come to an end for a path with two leading slashes too,
  // and then answer false.
  EXPECT_FALSE(IterConfig::_check_if_subdir("//x", "/y"));
}

}  // namespace
}  // namespace vclient
