/*
 * Checks that the step takes one snapshot per drive, moves the selection onto the snapshots, and
 * shows walked items under their live paths again. start() builds the selection, puts its walker
 * into the context and calls on_start(), which requests the snapshots and fills vss_prefix().
 * rebase_callback() and on_file() translate through that map, forward and backward, so on_start()
 * has to come first; on_end() releases the snapshots. A fake provider records the requests and
 * answers numbered prefixes.
 */
#include "vclient/runner/step/snapvssStep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/runner/runContext.hpp"
#include "vclient/runner/runnerTestSupport.hpp"

namespace vclient::step {
namespace {

// Answers the prefix "\\?\GLOBALROOT\Device\ShadowCopy<n>" for the n-th drive key (from
// 1), or `short_by` fewer prefixes; records the requests and releases.
class FakeSnapshots : public VolumeSnapshots {
 public:
  std::vector<std::string> snapshot(const std::vector<std::string>& drive_keys) override {
    requests.push_back(drive_keys);
    std::vector<std::string> prefixes;
    // The min() keeps the unsigned subtraction from wrapping: with no drive keys and short_by 1
    // the count is 0, not a huge number.
    const std::size_t count = drive_keys.size() - std::min(short_by, drive_keys.size());
    for (std::size_t i = 0; i < count; ++i) prefixes.push_back(prefix(i + 1));
    return prefixes;
  }
  void release() override { ++releases; }

  static std::string prefix(std::size_t n) {
    return "\\\\?\\GLOBALROOT\\Device\\ShadowCopy" + std::to_string(n);
  }

  std::vector<std::vector<std::string>> requests;
  int releases = 0;
  std::size_t short_by = 0;
};

class SnapvssStepTest : public testing::RunnerFixture {
 protected:
  SnapvssStepTest() : RunnerFixture("win32") {
    context_.set_config(*config_);
    // The callback writes to printed_, which is declared before step_ and so is destroyed after
    // it.
    step_ = std::make_unique<SnapvssStep>(snapshots_,
                                          [this](const std::string& l) { printed_.push_back(l); });
  }

  // Starts the step over a selection with these include roots and excluded paths.
  void start(const std::vector<std::string>& include,
             const std::vector<std::string>& exclude = {}) {
    // walk() replaces the fixture's selection and walker, so it must run before on_start(), which
    // rewrites that selection in place.
    context_.set_file_iterator(walk(include, exclude));
    step_->on_start(context_);
  }

  // Shared with the step, so that the tests can still read the requests and releases after handing
  // it over.
  std::shared_ptr<FakeSnapshots> snapshots_ = std::make_shared<FakeSnapshots>();
  std::vector<std::string> printed_;
  RunContext context_;
  std::unique_ptr<SnapvssStep> step_;
};

using Keys = std::vector<std::string>;
using Map = std::vector<std::pair<std::string, std::string>>;

TEST_F(SnapvssStepTest, OneSnapshotPerDriveInOrderOfFirstAppearance) {
  testing::LogCapture logs;
  start({"/D/Work", "/C/Data", "/c/Work", "/d/Music"});
  // "/C/Data" and "/c/Work" fold into one key because drive letters are compared in lower case. D
  // is named first, so it is requested first and gets prefix 1.
  EXPECT_EQ(snapshots_->requests, std::vector<Keys>{(Keys{"d:\\", "c:\\"})});
  EXPECT_EQ(step_->vss_prefix(),
            (Map{{"d:\\", FakeSnapshots::prefix(1)}, {"c:\\", FakeSnapshots::prefix(2)}}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARNING Snapvss: using vss"});
}

TEST_F(SnapvssStepTest, SelectionIsRebasedOntoTheSnapshots) {
  start({"/C/Data", "/D/Work"}, {"/C/Data/cache"});
  const std::string c = FakeSnapshots::prefix(1);
  const std::string d = FakeSnapshots::prefix(2);
  EXPECT_EQ(selection_->get_include(), (Keys{c + "\\Data", d + "\\Work"}));
  // Excluded paths must move as well: the walk now yields snapshot paths, and an exclusion left at
  // the live path would no longer match them.
  EXPECT_EQ(selection_->get_exclude(), (Keys{c + "\\Data\\cache"}));
  EXPECT_EQ(step_->rebase_callback("/C/Data/a b/x.txt"), c + "\\Data\\a b\\x.txt");
  EXPECT_TRUE(printed_.empty());
}

TEST_F(SnapvssStepTest, PrefixEndingInABackslashGetsNoSecondOne) {
  // Answers a prefix that already ends in the separator, unlike the base class. Joining must add a
  // backslash only when one is lacking, or the result would be \\?\Snap\\Data\x.
  struct RootSnapshots : FakeSnapshots {
    std::vector<std::string> snapshot(const std::vector<std::string>& keys) override {
      requests.push_back(keys);
      return {"\\\\?\\Snap\\"};
    }
  };
  auto snapshots = std::make_shared<RootSnapshots>();
  // Built without the print callback, which is therefore optional.
  step_ = std::make_unique<SnapvssStep>(snapshots);
  start({"/C/Data"});
  EXPECT_EQ(step_->rebase_callback("/C/Data/x"), "\\\\?\\Snap\\Data\\x");
}

// The backward mapping undoes the forward one also for a prefix that ends in a backslash.
TEST_F(SnapvssStepTest, PrefixEndingInABackslashMapsWalkedItemsBack) {
  struct RootSnapshots : FakeSnapshots {
    std::vector<std::string> snapshot(const std::vector<std::string>& keys) override {
      requests.push_back(keys);
      return {"\\\\?\\Snap\\"};
    }
  };
  step_ = std::make_unique<SnapvssStep>(std::make_shared<RootSnapshots>());
  start({"/C/Data"});
  VelmFileInfo item("File", step_->rebase_callback("/C/Data/x"));
  (void)step_->on_file(item, context_);
  EXPECT_EQ(item.get_path(), "c:\\Data\\x");
  EXPECT_EQ(item.getbpath(), "/c/Data/x");
}

TEST_F(SnapvssStepTest, PathOnADriveWithoutSnapshotStaysNativeAndIsReportedOnce) {
  start({"/C/Data"});
  // Only C: has a snapshot, so the path is merely converted to its native form and no exception is
  // thrown. The printed line lists the known map with its backslashes escaped, and the C++ literal
  // below doubles them once more.
  EXPECT_EQ(step_->rebase_callback("/E/Tmp"), "E:\\Tmp");
  EXPECT_EQ(printed_, std::vector<std::string>{"drive not found in vss {u'c:\\\\': u'\\\\\\\\?"
                                               "\\\\GLOBALROOT\\\\Device\\\\ShadowCopy1'}"});
}

TEST_F(SnapvssStepTest, WalkedItemsAreShownUnderTheirLivePathWithALowerCaseDrive) {
  start({"/C/Data", "/D/Work"});
  VelmFileInfo item("File", FakeSnapshots::prefix(1) + "\\Data\\a.txt");
  EXPECT_EQ(step_->on_file(item, context_), CONTINUE);
  EXPECT_EQ(item.get_path(), "c:\\Data\\a.txt");
  EXPECT_EQ(item.getbpath(), "/c/Data/a.txt");
  // Only the displayed path changes. The content is still read from the snapshot, so the stream
  // file name must keep the prefix.
  EXPECT_EQ(item.get_backup_stream_filename(), FakeSnapshots::prefix(1) + "\\Data\\a.txt");
  // An item on the second snapshot must map to D:, which shows that the drive is chosen by the
  // matching prefix and not by position.
  VelmFileInfo other("File", FakeSnapshots::prefix(2) + "\\Work");
  (void)step_->on_file(other, context_);
  EXPECT_EQ(other.get_path(), "d:\\Work");
}

TEST_F(SnapvssStepTest, NoIncludeRootAsksForNoSnapshotAndRebasesNothing) {
  start({});
  // The provider is still called once, with an empty list.
  EXPECT_EQ(snapshots_->requests, std::vector<Keys>{Keys{}});
  EXPECT_TRUE(step_->vss_prefix().empty());
  EXPECT_TRUE(selection_->get_include().empty());
}

TEST_F(SnapvssStepTest, ShortAnswerIsAnErrorBeforeAnythingIsRebased) {
  // Two drives are requested but one prefix comes back, so the keys and prefixes cannot be paired.
  // The step must notice this before changing anything, or the selection would be left half
  // rebased.
  snapshots_->short_by = 1;
  EXPECT_THROW(start({"/C/Data", "/D/Work"}), ValueError);
  EXPECT_EQ(selection_->get_include(), (Keys{"/C/Data", "/D/Work"}));
  EXPECT_TRUE(step_->vss_prefix().empty());
}

TEST_F(SnapvssStepTest, MissingIncludeSettingIsAnError) {
  context_.set_file_iterator(walk({}));
  // Has to follow walk(), which writes this very setting. The setting is read before the provider
  // is asked, so no snapshot is left behind to release.
  config_->get_root_section()["job1"]["files"].erase("include");
  EXPECT_THROW(step_->on_start(context_), ConfigNotFound);
  EXPECT_TRUE(snapshots_->requests.empty());
}

TEST_F(SnapvssStepTest, EndReleasesTheSnapshotsOnce) {
  start({"/C/Data"});
  step_->on_end(context_);
  EXPECT_EQ(snapshots_->releases, 1);
}

TEST(DriveKeyTest, FirstThreeCharactersInLowerCase) {
  EXPECT_EQ(drive_key("C:\\Data\\Projects"), "c:\\");
  // A text shorter than three characters is returned whole, in lower case.
  EXPECT_EQ(drive_key("C:"), "c:");
}

}  // namespace
}  // namespace vclient::step
