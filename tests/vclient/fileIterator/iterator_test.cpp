/*
 * Checks which items a file walk yields, in what order, and what it reports when entries cannot be
 * read. A test describes a tree, either in a fake file system or on disk in a temporary directory,
 * turns include, exclude and pattern lists into a selection, and gives it to a walker whose
 * sequences are read one item at a time. Because the walk is lazy, tests can change the tree
 * between two reads and see what the next read makes of it. Log captures are set up before the
 * first read, and the fake's record of listed directories shows where the walk really went.
 */
#include "vclient/fileIterator/fileIterator.hpp"
#include "vclient/fileIterator/iterator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/fakeWalkFileSystem.hpp"

namespace vclient {
namespace {

using testing::FakeWalkFileSystem;
using Item = std::pair<std::string, std::string>;  // item type, path

// The warning lines among the captured records (the walk also logs each root at debug).
std::vector<std::string> warnings(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    // Whatever is not a debug record is kept, so an info or error line would also make a test that
    // expects no warnings fail.
    if (!line.starts_with("DEBUG")) out.push_back(line);
  }
  return out;
}

// Owns the configuration and selection that a test's walker is built on. The temporary directory
// is declared first and so destroyed last, after the configuration whose file path lies inside it.
// The reference returned by selection() points into selection_, so a second call in one test
// destroys the object that an earlier walker was given.
class WalkTest : public ::testing::Test {
 protected:
  // A selection of the job "job1" in a configuration file of its own.
  IterConfig& selection(const std::vector<std::string>& include,
                        const std::vector<std::string>& exclude = {},
                        const std::vector<std::string>& patterns = {}) {
    config_ = std::make_unique<ConfigManager>("job1", (dir_ / "velm.conf").string(), dir_.str());
    config_->set("files.include", Value(include));
    config_->set("files.exclude", Value(exclude));
    config_->set("files.excludepattern", Value(patterns));
    // Built after the three values are set, so it finds them however early it reads them.
    selection_ = std::make_unique<IterConfig>(*config_);
    return *selection_;
  }

  // Every item of one sequence, checking that each native path equals its path.
  static std::vector<Item> drain(FileIterator::Items& items, size_t limit = 1000) {
    std::vector<Item> out;
    // The limit stops a walk that would go on for ever. A sequence cut off at 1000 items then
    // shows up as a failed comparison instead of a hanging test.
    while (out.size() < limit) {
      auto item = items.next();
      if (!item) break;
      EXPECT_EQ(item->get_backup_stream_filename(), item->get_path());
      out.emplace_back(item->get_type(), item->get_path());
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<IterConfig> selection_;
};

// The tree of the walk's reference example: listing order matters.
std::shared_ptr<FakeWalkFileSystem> example_tree(bool report_kinds) {
  // The flag chooses whether the fake's listing already tells each entry's kind or the walk has to
  // ask for it. The entries are added in the order in which the listing returns them, so moving a
  // line here changes the order that the tests expect.
  auto fs = std::make_shared<FakeWalkFileSystem>(report_kinds);
  fs->dir("/home/user/docs");
  fs->file("/home/user/docs/b.txt");
  fs->dir("/home/user/docs/cache");
  fs->file("/home/user/docs/cache/inside.bin");
  fs->dir("/home/user/docs/sub");
  // A link to a directory inside a listed folder comes out as a "Dir" item but is not entered,
  // while the link to a missing target below comes out as "Link". The FIFO gives no item at all.
  fs->link("/home/user/docs/ln", EntryKind::Dir);
  fs->fifo("/home/user/docs/pipe");
  fs->file("/home/user/docs/x.tmp");
  fs->link("/home/user/docs/dead", EntryKind::Missing);
  fs->file("/home/user/docs/sub/c.txt");
  fs->dir("/home/user/docs/sub/deep");
  fs->file("/home/user/notes.txt");
  return fs;
}

// A folder's own item comes first, then its subdirectories, then its files and links, and after
// that the contents of each subdirectory. So docs gives sub and ln, then b.txt and dead; going
// down into sub gives deep before c.txt; notes.txt, the second root, comes last. Missing from the
// list are cache (excluded), x.tmp (matched by *.tmp) and pipe (a FIFO).
const std::vector<Item> kExampleItems = {
    {"Dir", "/home/user/docs"},          {"Dir", "/home/user/docs/sub"},
    {"Dir", "/home/user/docs/ln"},       {"File", "/home/user/docs/b.txt"},
    {"Link", "/home/user/docs/dead"},    {"Dir", "/home/user/docs/sub/deep"},
    {"File", "/home/user/docs/sub/c.txt"}, {"File", "/home/user/notes.txt"},
};

// The parameter is passed to example_tree, so the same items and listings are demanded whether or
// not the listing reports kinds.
class WorkedExample : public WalkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WorkedExample, YieldsTheItemsInWalkOrder) {
  auto fs = example_tree(GetParam());
  FileIterator walker(selection({"/home/user/docs", "/home/user/notes.txt"},
                                {"/home/user/docs/cache"}, {"*.tmp"}),
                      fs);
  testing::LogCapture logs;
  auto items = walker.iter();
  EXPECT_EQ(drain(items), kExampleItems);
  // cache is never entered, ln never followed, deep listed and empty.
  EXPECT_EQ(fs->listed, (std::vector<std::string>{"/home/user/docs", "/home/user/docs/sub",
                                                  "/home/user/docs/sub/deep"}));
  EXPECT_TRUE(warnings(logs).empty());
  // A link that is not followed and an excluded folder do not count as unlisted; that list is for
  // places the walk wanted to read and could not.
  EXPECT_TRUE(items.unlisted().empty());
}

INSTANTIATE_TEST_SUITE_P(Listing, WorkedExample, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "KindsFromListing" : "KindsByQuery");
});

TEST_F(WalkTest, ListsADirectoryOnlyWhenTheWalkReachesIt) {
  auto fs = example_tree(true);
  FileIterator walker(selection({"/home/user/docs"}, {"/home/user/docs/cache"}), fs);
  auto items = walker.iter();
  // Making the sequence lists nothing, and neither does the first item: a root is handed out
  // before its contents are read.
  EXPECT_TRUE(fs->listed.empty());
  ASSERT_EQ(items.next()->get_path(), "/home/user/docs");
  EXPECT_TRUE(fs->listed.empty());
  // These five are sub, ln, b.txt, x.tmp and dead. No pattern is set here, so x.tmp stays in, and
  // pipe is passed over without using up a read. All five come from the one listing of docs.
  for (int i = 0; i < 5; ++i) ASSERT_NE(items.next(), nullptr);  // up to dead, and x.tmp
  EXPECT_EQ(fs->listed, std::vector<std::string>{"/home/user/docs"});
  // The eighth item needs the contents of sub, which is what brings the count of listings to two.
  ASSERT_EQ(items.next()->get_path(), "/home/user/docs/sub/deep");
  EXPECT_EQ(fs->listed.size(), 2u);
}

// Here next() on the walker returns a whole sequence, just as iter() does, not a single item. Both
// sequences are made before either is read, which shows that they share no position.
TEST_F(WalkTest, EachSequenceWalksAnewAndNextGivesASequence) {
  auto fs = example_tree(true);
  FileIterator walker(selection({"/home/user/docs", "/home/user/notes.txt"},
                                {"/home/user/docs/cache"}, {"*.tmp"}),
                      fs);
  auto first = walker.iter();
  auto second = walker.next();
  EXPECT_EQ(drain(first), kExampleItems);
  EXPECT_EQ(drain(second), kExampleItems);
  // Three folders are listed per walk (docs, sub and deep), and nothing is cached between the two
  // walks, hence six.
  EXPECT_EQ(fs->listed.size(), 6u);
}

TEST_F(WalkTest, RangeForGivesTheSameItems) {
  auto fs = example_tree(true);
  FileIterator walker(selection({"/home/user/docs", "/home/user/notes.txt"},
                                {"/home/user/docs/cache"}, {"*.tmp"}),
                      fs);
  std::vector<Item> seen;
  for (auto& item : walker.iter()) seen.emplace_back(item->get_type(), item->get_path());
  EXPECT_EQ(seen, kExampleItems);
}

TEST_F(WalkTest, NoRootsGiveNothingAndTouchNothing) {
  auto fs = example_tree(true);
  FileIterator walker(selection({}), fs);
  auto items = walker.iter();
  EXPECT_EQ(items.next(), nullptr);
  EXPECT_TRUE(fs->listed.empty());
}

// A root is judged by the link itself, so a link to a directory gives "Link" here, whereas the
// same kind of link found inside a folder gives "Dir". Neither is entered.
TEST_F(WalkTest, LinkRootIsOneLinkItem) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->link("/home/user/docs", EntryKind::Dir);
  FileIterator walker(selection({"/home/user/docs"}), fs);
  auto items = walker.iter();
  EXPECT_EQ(drain(items), (std::vector<Item>{{"Link", "/home/user/docs"}}));
  EXPECT_TRUE(fs->listed.empty());
}

// The root's item is given before its listing is tried, so it appears even though the listing
// fails. The failure costs only that root's contents: it is logged with errno 13 (EACCES), the
// path is kept in unlisted(), and the walk goes on to notes.txt.
TEST_F(WalkTest, UnlistableRootWarnsAndTheNextRootFollows) {
  auto fs = example_tree(true);
  fs->unlistable("/home/user/docs", EACCES);
  FileIterator walker(selection({"/home/user/docs", "/home/user/notes.txt"}), fs);
  testing::LogCapture logs;
  auto items = walker.iter();
  EXPECT_EQ(drain(items), (std::vector<Item>{{"Dir", "/home/user/docs"},
                                             {"File", "/home/user/notes.txt"}}));
  EXPECT_EQ(warnings(logs), std::vector<std::string>{
                              "WARNING vclient.FileIterator: Error: /home/user/docs : "
                              "IOError: [Errno 13] Permission denied"});
  EXPECT_EQ(items.unlisted(), std::vector<std::string>{"/home/user/docs"});
}

TEST_F(WalkTest, UnlistableSubdirectoryWarnsWhenReachedAfterEarlierSiblings) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/home/user/docs");
  fs->dir("/home/user/docs/a");
  fs->dir("/home/user/docs/private");
  fs->dir("/home/user/docs/z");
  fs->file("/home/user/docs/a/1.txt");
  fs->file("/home/user/docs/private/secret.txt");
  fs->file("/home/user/docs/z/2.txt");
  fs->unlistable("/home/user/docs/private", EIO);
  FileIterator walker(selection({"/home/user/docs"}), fs);
  testing::LogCapture logs;
  auto items = walker.iter();
  std::vector<Item> got;
  while (auto item = items.next()) {
    got.emplace_back(item->get_type(), item->get_path());
    // By now docs and a have been listed but private has not, so its failure must not have been
    // logged yet. A walk that listed all subdirectories ahead of time would fail here.
    if (item->get_path() == "/home/user/docs/a/1.txt") {
      EXPECT_TRUE(warnings(logs).empty());
    }
  }
  // The folder private keeps its item, since that came from the listing of docs. Its secret.txt is
  // lost, and the walk carries on with its sibling z.
  EXPECT_EQ(got, (std::vector<Item>{{"Dir", "/home/user/docs"},
                                    {"Dir", "/home/user/docs/a"},
                                    {"Dir", "/home/user/docs/private"},
                                    {"Dir", "/home/user/docs/z"},
                                    {"File", "/home/user/docs/a/1.txt"},
                                    {"File", "/home/user/docs/z/2.txt"}}));
  EXPECT_EQ(warnings(logs), std::vector<std::string>{
                              "WARNING vclient.FileIterator: Error: /home/user/docs/private : "
                              "IOError: [Errno 5] Input/output error"});
  EXPECT_EQ(items.unlisted(), std::vector<std::string>{"/home/user/docs/private"});
}

// Unlike a root that exists but cannot be listed, a root that is not there gives no item and no
// warning. The entry in unlisted() is the one trace it leaves, which lets a caller tell an absent
// volume from an empty one.
TEST_F(WalkTest, MissingRootIsKeptAsUnlistedWithoutWarning) {
  auto fs = example_tree(true);
  FileIterator walker(selection({"/Volumes/Disk2/Photos", "/home/user/notes.txt"}), fs);
  testing::LogCapture logs;
  auto items = walker.iter();
  EXPECT_EQ(drain(items), (std::vector<Item>{{"File", "/home/user/notes.txt"}}));
  EXPECT_TRUE(warnings(logs).empty());
  EXPECT_EQ(items.unlisted(), std::vector<std::string>{"/Volumes/Disk2/Photos"});
}

TEST_F(WalkTest, NameThatIsNotUtf8IsReportedWithItsAsciiAndSkipped) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/home/user/docs");
  // The hex escape ends at the first character that is not a hex digit, here the dot and below the
  // r. A name that went on with a letter from a to f would be swallowed into the escape.
  fs->raw_entry("/home/user/docs", "c\xe9.txt", EntryKind::File);
  fs->raw_entry("/home/user/docs", "d\xe9r", EntryKind::Dir);
  fs->file("/home/user/docs/ok.txt");
  FileIterator walker(selection({"/home/user/docs"}), fs);
  testing::LogCapture logs;
  auto items = walker.iter();
  EXPECT_EQ(drain(items), (std::vector<Item>{{"Dir", "/home/user/docs"},
                                             {"File", "/home/user/docs/ok.txt"}}));
  // The bad byte is left out of the logged path, so c, 0xe9, .txt is shown as c.txt, while the
  // message gives the byte and its position counted from zero. The badly named directory is
  // reported in the same way and is never listed.
  EXPECT_EQ(warnings(logs),
            (std::vector<std::string>{
                "WARNING vclient.FileIterator: Error: /home/user/docs/c.txt : ValueError: name "
                "is not valid UTF-8 (byte 0xe9 at position 1)",
                "WARNING vclient.FileIterator: Error: /home/user/docs/dr : ValueError: name "
                "is not valid UTF-8 (byte 0xe9 at position 1)"}));
  EXPECT_EQ(fs->listed, std::vector<std::string>{"/home/user/docs"});
}

TEST_F(WalkTest, PatternOnRootPathKeepsTheRootItem) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/data/x.tmp");
  fs->file("/data/x.tmp/a.txt");
  fs->file("/data/x.tmp/b.tmp");
  FileIterator walker(selection({"/data/x.tmp"}, {}, {"b.tmp", "!a.txt"}), fs);
  auto items = walker.iter();
  EXPECT_EQ(drain(items), (std::vector<Item>{{"Dir", "/data/x.tmp"},
                                             {"File", "/data/x.tmp/a.txt"}}));
}

// A pattern with a trailing slash works differently from an entry in the exclude list: the folder
// cache still gives its own item and loses what is inside it, whereas an excluded folder gives no
// item at all.
TEST_F(WalkTest, DirectoryPatternKeepsTheFolderItemAndDropsItsEntries) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/p");
  fs->dir("/p/cache");
  fs->file("/p/cache/blob");
  fs->file("/p/keep.txt");
  FileIterator walker(selection({"/p"}, {}, {"cache/"}), fs);
  auto items = walker.iter();
  EXPECT_EQ(drain(items), (std::vector<Item>{
                              {"Dir", "/p"}, {"Dir", "/p/cache"}, {"File", "/p/keep.txt"}}));
}

// For keep.txt to come back, the walk has to list build even though a pattern excludes its
// contents. The negated pattern rescues just that path: other.o and the folder obj, with x.o in
// it, stay out. Since keep.txt comes from the listing of build, it follows main.c, which belongs
// to the parent.
TEST_F(WalkTest, NegatedPatternBringsBackOneFileOfAnExcludedFolder) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/home/user/proj");
  fs->dir("/home/user/proj/build");
  fs->file("/home/user/proj/build/other.o");
  fs->file("/home/user/proj/build/keep.txt");
  fs->dir("/home/user/proj/build/obj");
  fs->file("/home/user/proj/build/obj/x.o");
  fs->file("/home/user/proj/main.c");
  FileIterator walker(
      selection({"/home/user/proj"}, {}, {"build/", "!/home/user/proj/build/keep.txt"}), fs);
  auto items = walker.iter();
  EXPECT_EQ(drain(items), (std::vector<Item>{{"Dir", "/home/user/proj"},
                                             {"Dir", "/home/user/proj/build"},
                                             {"File", "/home/user/proj/main.c"},
                                             {"File", "/home/user/proj/build/keep.txt"}}));
}

// Entries that change between their folder's listing and their item: the walk tests
// each one again when it comes to it and drops what is no longer a file or a link.
class ChangedAfterListing : public WalkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangedAfterListing, VanishedOrNowFolderEntriesAreDroppedSilently) {
  auto fs = std::make_shared<FakeWalkFileSystem>(GetParam());
  fs->dir("/d");
  fs->file("/d/first.txt");
  fs->file("/d/gone.txt");
  fs->file("/d/now_dir");
  fs->link("/d/gone_link", EntryKind::File);
  fs->file("/d/now_link");
  fs->file("/d/kept.txt");
  FileIterator walker(selection({"/d"}), fs);
  testing::LogCapture logs;
  auto items = walker.iter();
  ASSERT_EQ(items.next()->get_path(), "/d");
  // Reading the first file forces the listing of /d, so the changes below hit entries the walk
  // already knows by name. Made any earlier, they would simply be part of the listing and test
  // nothing.
  ASSERT_EQ(items.next()->get_path(), "/d/first.txt");  // /d is listed by now
  fs->vanish("/d/gone.txt");
  fs->become("/d/now_dir", EntryKind::Dir);
  fs->vanish("/d/gone_link");
  fs->become("/d/now_link", EntryKind::Link);
  // Of the five entries left, gone.txt and gone_link no longer exist and now_dir has become a
  // folder, so all three are dropped. The entry now_link was listed as a file but is given as what
  // it is at the time of its turn.
  EXPECT_EQ(drain(items), (std::vector<Item>{{"Link", "/d/now_link"}, {"File", "/d/kept.txt"}}));
  EXPECT_TRUE(warnings(logs).empty());
  EXPECT_EQ(fs->listed, std::vector<std::string>{"/d"});  // the new folder is not entered
}

INSTANTIATE_TEST_SUITE_P(Listing, ChangedAfterListing, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "KindsFromListing" : "KindsByQuery");
});

TEST_F(WalkTest, RealFilesDeletedOrReplacedByAFolderAfterListingGiveNothing) {
  const std::string root = (dir_ / "tree").string();
  std::filesystem::create_directories(root);
  for (const char* name : {"a", "b", "c"}) dir_.write(std::string("tree/") + name, name);
  // Without a second argument the walker reads the machine's own file system.
  FileIterator walker(selection({root}));
  testing::LogCapture logs;
  auto items = walker.iter();
  ASSERT_EQ(items.next()->get_path(), root);
  const auto first = items.next();  // the folder is listed by now, in the machine's order
  ASSERT_NE(first, nullptr);
  std::vector<std::string> rest;
  // Any of the three files may have come first, so the two still to come are worked out from it.
  // If b was first, rest holds a and c: a is deleted and c becomes a folder.
  for (const char* name : {"a", "b", "c"}) {
    if (first->get_path() != root + "/" + name) rest.push_back(root + "/" + name);
  }
  ASSERT_EQ(rest.size(), 2u);
  std::filesystem::remove(rest[0]);
  std::filesystem::remove(rest[1]);
  std::filesystem::create_directory(rest[1]);
  // Both remaining entries are skipped within this one call, which therefore reaches the end of
  // the walk.
  EXPECT_EQ(items.next(), nullptr);
  EXPECT_TRUE(warnings(logs).empty());
}

// Between the listing of a folder and the question about each entry: a link put in place of
// a file is a link item (never followed), and a file removed gives nothing.
TEST_F(WalkTest, RealFileSwappedForALinkAfterListingIsALinkItemAndARemovedOneGivesNothing) {
  const std::string root = (dir_ / "tree").string();
  // The subdirectory is there for timing. Subdirectories are given before files, so receiving sub
  // proves that the root has been listed while neither a nor b has been looked at yet.
  std::filesystem::create_directories(root + "/sub");
  dir_.write("tree/a", "a");
  dir_.write("tree/b", "b");
  dir_.write("target", "the target's text");
  FileIterator walker(selection({root}));
  testing::LogCapture logs;
  auto items = walker.iter();
  ASSERT_EQ(items.next()->get_path(), root);
  ASSERT_EQ(items.next()->get_path(), root + "/sub");  // the folder is listed by now
  std::filesystem::remove(root + "/a");
  std::filesystem::create_symlink((dir_ / "target").string(), root + "/a");
  std::filesystem::remove(root + "/b");
  const auto link = items.next();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->get_path(), root + "/a");
  EXPECT_EQ(link->get_meta()["typ"], "Link");
  // The target's text is 17 bytes long, so a size of 17 would mean that the link had been
  // followed. A link's own lstat size is the length of the path stored in it.
  EXPECT_NE(link->get_meta()["st_size"], 17);
  EXPECT_EQ(items.next(), nullptr);
  EXPECT_TRUE(warnings(logs).empty());
}

// The entries of a listed folder are asked about in that folder, even when a link to another
// folder has taken its place since.
TEST_F(WalkTest, RealEntriesAreAskedAboutInTheFolderAsListedNotThroughALinkPutInItsPlace) {
  const std::string root = (dir_ / "tree").string();
  std::filesystem::create_directories(root);
  dir_.write("tree/f", "12345");
  // The f in the other folder is a directory, so the two possible answers differ: asked about
  // through the new link, f would be dropped as a folder, while in the listed folder it is a file
  // of 5 bytes.
  std::filesystem::create_directories(dir_ / "elsewhere" / "f");
  std::filesystem::create_directories(root + "/z");
  FileIterator walker(selection({root}));
  auto items = walker.iter();
  ASSERT_EQ(items.next()->get_path(), root);
  ASSERT_EQ(items.next()->get_path(), root + "/z");  // the folder is listed by now
  // The listed folder lives on under another name while its old path now leads elsewhere. The item
  // must still carry the old path, but with the type and size of the file that was listed.
  std::filesystem::rename(root, dir_ / "moved");
  std::filesystem::create_directory_symlink((dir_ / "elsewhere").string(), root);
  const auto file = items.next();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->get_path(), root + "/f");
  EXPECT_EQ(file->get_meta()["typ"], "File");
  EXPECT_EQ(file->get_meta()["st_size"], 5);
}

// The walk's own lstat of a file is the one its metadata record is made of: a file
// removed after the walk handed it on still has the record the walk saw.
TEST_F(WalkTest, RealFileItemsCarryTheWalksLstatIntoTheirMetadata) {
  const std::string root = (dir_ / "tree").string();
  std::filesystem::create_directories(root);
  dir_.write("tree/f", "12345");
  FileIterator walker(selection({root}));
  auto items = walker.iter();
  ASSERT_EQ(items.next()->get_path(), root);
  const auto file = items.next();
  ASSERT_NE(file, nullptr);
  // The record is first asked for after the file is gone, so its size of 5 can only come from what
  // the walk saw earlier.
  std::filesystem::remove(root + "/f");
  EXPECT_EQ(file->get_meta()["st_size"], 5);
  EXPECT_EQ(file->get_meta()["typ"], "File");
}

TEST_F(WalkTest, FileSystemRootJoinsWithoutDoubleSlash) {
  // The real root, read lazily: only its own listing is taken.
  FileIterator walker(selection({"/"}));
  auto items = walker.iter();
  ASSERT_EQ(items.next()->get_path(), "/");
  bool saw_etc = false;
  for (int i = 0; i < 200; ++i) {
    auto item = items.next();
    // Stops at the first item that is not a directory directly under the root, which keeps the
    // test from walking the whole machine. The search starts at index 1 to pass over the leading
    // slash: "/etc" has no other, "/usr/bin" has one at index 4. A path joined as "//etc" has one
    // at index 1, so the loop would end before /etc was seen and the last check would fail.
    if (!item || item->get_type() != "Dir" || item->get_path().find('/', 1) != std::string::npos) {
      break;
    }
    EXPECT_FALSE(item->get_path().starts_with("//")) << item->get_path();
    saw_etc = saw_etc || item->get_path() == "/etc";
  }
  EXPECT_TRUE(saw_etc);
}

TEST_F(WalkTest, MapPathMovesTheRootsOfLaterSequences) {
  auto fs = std::make_shared<FakeWalkFileSystem>();
  fs->dir("/snap/a");
  fs->file("/snap/a/f");
  fs->file("/snap/a/x");
  // Neither /a nor /a/x exists in the fake, which knows just the /snap paths, so the selection
  // matches something only once the mapping is set.
  FileIterator walker(selection({"/a"}, {"/a/x"}), fs);
  auto before = walker.iter();
  ASSERT_EQ(before.next(), nullptr);  // /a does not exist
  walker.map_path([](const std::string& p) { return "/snap" + p; });
  auto after = walker.iter();
  // The exclusion written as /a/x still keeps out /snap/a/x, so an unmapped selection goes on
  // working for mapped roots. The items carry the mapped paths.
  EXPECT_EQ(drain(after), (std::vector<Item>{{"Dir", "/snap/a"}, {"File", "/snap/a/f"}}));
}

// Goes one layer below the items: each step of walk() gives a folder with its subdirectories and
// its other entries.
TEST_F(WalkTest, DirWalkHandsOnTriplesTopDown) {
  auto fs = example_tree(true);
  FileIterator walker(selection({"/home/user/docs"}, {"/home/user/docs/cache"}), fs);
  std::vector<std::string> reports;
  auto walk = walker.walk({"/home/user/docs", "/home/user/docs"},
                          [&](const std::string& top, const std::string&) {
                            reports.push_back(top);
                          });
  const auto* triple = walk.next();
  ASSERT_NE(triple, nullptr);
  auto names = [](const std::vector<ListedEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  };
  // The excluded cache is already taken out of dirs here, and ln is present though no later step
  // enters it.
  EXPECT_EQ(names(triple->dirs), (std::vector<std::string>{"sub", "ln"}));
  // The FIFO and x.tmp are still among these names. The test for files and links comes later, when
  // items are made from them.
  EXPECT_EQ(names(triple->others),
            (std::vector<std::string>{"b.txt", "pipe", "x.tmp", "dead"}));
  // The steps follow the same order as the listings of the item walk: a folder, then what lies
  // below it. An excluded folder or a link to a directory gets no step.
  EXPECT_EQ(walk.next()->top.display, "/home/user/docs/sub");
  EXPECT_EQ(walk.next()->top.display, "/home/user/docs/sub/deep");
  EXPECT_EQ(walk.next(), nullptr);
  EXPECT_TRUE(reports.empty());
}

// A real tree: the machine's listing order is not fixed, so items are compared as sets.
TEST_F(WalkTest, RealTreeWithFifoLinksHiddenFileAndBadName) {
  const std::string root = (dir_ / "tree").string();
  std::filesystem::create_directories(root + "/sub");
  dir_.write("tree/a.txt", "a");
  dir_.write("tree/sub/b.txt", "b");
  // A FIFO serves as an entry that is neither file, directory nor link, and it must give no item.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(root + "/missing", root + "/dead");
  std::filesystem::create_directory_symlink(root + "/sub", root + "/ln");
  // Needs a file system that accepts names which are not UTF-8, as the usual Linux ones do.
  dir_.write("tree/c\xe9.txt", "bad name");
  dir_.write("tree/.hidden", "dot files are entries like any other");
  FileIterator walker(selection({root}));
  testing::LogCapture logs;
  auto items = walker.iter();
  auto got = drain(items);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), Item("Dir", root));
  // The seven are the root, sub, ln, .hidden, a.txt, dead and sub/b.txt. The FIFO and the badly
  // named file are left out, and b.txt appears once because ln is not followed. The check is fatal
  // since the lines below index into the vector.
  ASSERT_EQ(got.size(), 7u);
  // The root's subdirectories first, then its files and links, then what lies in sub.
  EXPECT_EQ(got[1].first, "Dir");
  EXPECT_EQ(got[2].first, "Dir");
  EXPECT_EQ(got.back(), Item("File", root + "/sub/b.txt"));
  // Sorting goes by type and then by path, so the expected list has to be written in that order:
  // Dir, File, Link. The checks that depend on walk order must stay above this line.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Item>{{"Dir", root},
                                    {"Dir", root + "/ln"},
                                    {"Dir", root + "/sub"},
                                    {"File", root + "/.hidden"},
                                    {"File", root + "/a.txt"},
                                    {"File", root + "/sub/b.txt"},
                                    {"Link", root + "/dead"}}));
  EXPECT_EQ(warnings(logs), std::vector<std::string>{
                              "WARNING vclient.FileIterator: Error: " + root +
                              "/c.txt : ValueError: name is not valid UTF-8 (byte 0xe9 at "
                              "position 1)"});
}

TEST_F(WalkTest, RealDirectoryThatVanishesBeforeItIsListedIsReported) {
  const std::string root = (dir_ / "tree").string();
  std::filesystem::create_directories(root + "/gone");
  dir_.write("tree/f.txt", "f");
  FileIterator walker(selection({root}));
  testing::LogCapture logs;
  auto items = walker.iter();
  ASSERT_EQ(items.next()->get_path(), root);
  ASSERT_EQ(items.next()->get_path(), root + "/gone");
  // The folder has been given as an item but not yet listed, because the root's files come before
  // the contents of its subdirectories. That leaves a gap in which it can be removed.
  std::filesystem::remove(root + "/gone");
  ASSERT_EQ(items.next()->get_path(), root + "/f.txt");
  // This call tries to list gone, logs errno 2 and finds nothing more. A folder that was seen and
  // then vanished is logged as well as kept in unlisted(), whereas a root missing from the start
  // is kept without a warning.
  EXPECT_EQ(items.next(), nullptr);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{
                              "WARNING vclient.FileIterator: Error: " + root +
                              "/gone : IOError: [Errno 2] No such file or directory"});
  EXPECT_EQ(items.unlisted(), std::vector<std::string>{root + "/gone"});
}

}  // namespace
}  // namespace vclient
