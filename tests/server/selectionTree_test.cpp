// The selection tree: the local disks one level per request, with the default job's marks.
#include "server/selectionTree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/restoreTree.hpp"
#include "server/serviceFixture.hpp"
#include "vclient/clock.hpp"

namespace vclient::server {
namespace {

namespace fs = std::filesystem;

// Tests build real files under disk_ and ask for them through a router of their own, without
// starting the service; the last test alone calls start(). The selection is read from the
// configuration file, so select() has to run before the listing whose marks are checked.
class SelectionTreeTest : public testing::ServiceTest {
 protected:
  SelectionTreeTest() {
    add_tree_routes(router_, settings_);
    fs::create_directories(disk_);
  }

  // The JSON answer of GET `target`, which must answer 200.
  Value get(const std::string& target) const {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    const HttpResponse response = router_.dispatch(request);
    EXPECT_EQ(response.status, 200) << target << ": " << response.body;
    return Value::parse(response.body);
  }
  // The path goes into the query as it stands, so folders listed this way need names without
  // characters that require percent encoding.
  Value list(const fs::path& folder) const { return get("/treenode/?path=" + folder.string()); }

  // Collects one member from each node in answer order, so it also checks sorting. The id lies one
  // level deeper, under "value", and is handled apart.
  static std::vector<std::string> member(const Value& nodes, const char* key) {
    std::vector<std::string> out;
    for (const Value& node : nodes)
      out.push_back(key == std::string("id") ? node["value"]["id"] : node[key]);
    return out;
  }
  // The node named `text` of `nodes`.
  static Value node(const Value& nodes, const std::string& text) {
    for (const Value& n : nodes) {
      if (n["text"] == text) return n;
    }
    ADD_FAILURE() << "no node " << text << " in " << nodes;
    return nullptr;
  }

  void touch(const fs::path& path) const { std::ofstream(path) << "x"; }
  // Gives `folder` a modification time of its own, far from now.
  static void set_mtime(const fs::path& folder, long seconds) {
    // The first entry is the access time, the second the modification time. Creating an entry
    // updates the folder's time, so this is called after the files are in place.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  }

  // Sets the default job's (or `job`'s) selection.
  void select(const Value& include, const Value& exclude, const Value& patterns,
              const std::string& job = "backup1") const {
    auto config = store();
    // Another job has to be added before set_job() can switch to it; the default job needs no such
    // step.
    if (job != "backup1") config->add_job(job);
    config->set_job(job);
    config->set("files.include", include);
    config->set("files.exclude", exclude);
    config->set("files.excludepattern", patterns);
    config->save();
  }

  const fs::path disk_ = tmp_ / "disk";
  RouteSettings settings_;
  Router router_{tmp_ / "static"};
};

TEST_F(SelectionTreeTest, NoQueryAnswersTheRootNodeAlone) {
  // Without a path, or with an empty one, the answer is one node standing for the whole disk. It
  // can be opened but not checked, unlike the folders below it.
  const Value root = Value::parse(R"([{"text": "/", "icon": "folder", "value": {"id": "/"},
      "state": {"selected": false, "excluded": false, "partial": false, "openable": true,
                "checkable": false}}])");
  EXPECT_EQ(get("/treenode/"), root);
  EXPECT_EQ(get("/treenode/?path="), root);
}

TEST_F(SelectionTreeTest, SlashListsTheRootFolderOnLinux) {
  // This reads the real root folder of the machine, so it looks for "/etc" alone instead of
  // comparing the full list.
  const Value nodes = get("/treenode/?path=/");
  const auto ids = member(nodes, "id");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "/etc"), ids.end());
  EXPECT_EQ(node(nodes, "etc")["state"]["checkable"], true);
}

TEST_F(SelectionTreeTest, TrailingSlashListsTheSameFolderWithoutDoubledSlashes) {
  fs::create_directories(disk_ / "u");
  touch(disk_ / "u" / "f");
  const Value plain = list(disk_ / "u");
  // The slash is dropped before names are appended; otherwise the id would read "u//f" and would
  // not match the paths stored in a selection.
  EXPECT_EQ(list(disk_.string() + "/u/"), plain);
  EXPECT_EQ(member(plain, "id"), std::vector<std::string>{(disk_ / "u" / "f").string()});
}

TEST_F(SelectionTreeTest, WhatIsNotAListableFolderAnswersAnEmptyArray) {
  touch(disk_ / "file");
  fs::create_directories(disk_ / "real");
  touch(disk_ / "real" / "inside");
  // A trailing slash normally makes the system follow a link to its folder, so the link is tried
  // both ways. The file inside would show up if it were followed. None of these paths is an error:
  // the status stays 200.
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  for (const std::string& path :
       {(disk_ / "file").string(), (disk_ / "missing").string(), (disk_ / "link").string(),
        (disk_ / "link").string() + "/", std::string("relative/path")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get("/treenode/?path=" + path), Value::array());
  }
}

TEST_F(SelectionTreeTest, PathWithANulByteDoesNotListTheFolderBeforeIt) {
  // The %00 is decoded to a NUL byte, at which a C file call would stop reading and list disk_
  // itself. This file would then appear in the answer.
  touch(disk_ / "inside");
  EXPECT_EQ(get("/treenode/?path=" + disk_.string() + "%00/elsewhere"), Value::array());
}

TEST_F(SelectionTreeTest, NamesSortByLowerCaseIdKeepingCodePointOrderForTies) {
  // The accented names are split into two literals because a hexadecimal escape takes as many
  // digits as follow: the "a" or "b" would otherwise become part of it.
  for (const char* name : {"b", "A", "a", ".hidden", "readme", "README",
                           "\xC3\xA9"
                           "a",
                           "\xC3\x89"
                           "b",
                           "Z"}) {
    touch(disk_ / name);
  }
  // "A" and "a" are equal in lower case, so code point order puts the capital first, as with
  // README. The accented capital is lowered too: its name ends in "b" and comes after the one
  // ending in "a", although its own bytes sort lower.
  EXPECT_EQ(member(list(disk_), "text"),
            (std::vector<std::string>{".hidden", "A", "a", "b", "README", "readme", "Z",
                                      "\xC3\xA9"
                                      "a",
                                      "\xC3\x89"
                                      "b"}));
}

TEST_F(SelectionTreeTest, AlphabeticSortComparesLowerCasedIds) {
  const auto n = [](const char* id) { return Value{{"value", {{"id", id}}}}; };
  // Compared as they stand, "B" would come before "a". Lower-cased it comes after, hence 1. A tie
  // gives 0, so the order of "A" and "a" in a listing is not decided here.
  EXPECT_EQ(alphabetic_sort(n("/B"), n("/a")), 1);
  EXPECT_EQ(alphabetic_sort(n("/A"), n("/a")), 0);
  EXPECT_EQ(alphabetic_sort(n("/a"), n("/b")), -1);
}

TEST_F(SelectionTreeTest, LinksAreFilesThatDoNotOpen) {
  fs::create_directories(disk_ / "folder");
  touch(disk_ / "plain");
  fs::create_directory_symlink(disk_ / "folder", disk_ / "to-folder");
  fs::create_symlink(disk_ / "nowhere", disk_ / "dangling");
  // A fifo is neither a regular file nor a link, and whatever is neither is shown as a folder that
  // opens. The same rule gives a missing path the folder icon below.
  ASSERT_EQ(::mkfifo((disk_ / "fifo").c_str(), 0600), 0);
  const Value nodes = list(disk_);
  const struct {
    const char* name;
    const char* icon;
    bool openable;
  } rows[] = {{"folder", "folder", true},
              {"plain", "file", false},
              {"to-folder", "file", false},
              {"dangling", "file", false},
              {"fifo", "folder", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Value n = node(nodes, row.name);
    EXPECT_EQ(n["icon"], row.icon);
    EXPECT_EQ(n["state"]["openable"], row.openable);
    EXPECT_EQ(n["state"]["checkable"], true);
    EXPECT_EQ(n["value"]["id"], (disk_ / row.name).string());
  }
  EXPECT_EQ(icon_type((disk_ / "to-folder").string()), "file");
  EXPECT_EQ(icon_type((disk_ / "missing").string()), "folder");
}

TEST_F(SelectionTreeTest, MarksComeFromTheDefaultJobAndPartialFromWhatLiesBelow) {
  const fs::path user = disk_ / "home" / "user";
  for (const auto& folder : {user / "tmp" / "deep", user / "docs", disk_ / "home" / "other"}) {
    fs::create_directories(folder);
  }
  touch(user / "a.log");
  // The include root is "user", with one excluded folder and one pattern inside it, so the rows
  // can look above, beside and below each boundary.
  select(Value::array({user.string()}), Value::array({(user / "tmp").string()}),
         Value::array({"*.log"}));
  // Another job's selection changes nothing here.
  select(Value::array({(disk_ / "home" / "other").string()}), Value::array(), Value::array(),
         "other");

  // The flags are independent: what is excluded inside an included folder keeps selected true as
  // well, and "deep" inherits both from "tmp". Partial means that something below differs: "home"
  // is not selected but holds an include root, and "user" is selected but holds an exclusion.
  const struct {
    const char* name;
    fs::path folder;
    const char* text;
    bool selected, excluded, partial;
  } rows[] = {
      {"above the include root", disk_, "home", false, false, true},
      {"the include root, an exclusion below", disk_ / "home", "user", true, false, true},
      {"beside the include root", disk_ / "home", "other", false, false, false},
      {"excluded folder", user, "tmp", true, true, false},
      {"below an excluded folder", user / "tmp", "deep", true, true, false},
      {"included folder", user, "docs", true, false, false},
      {"matched by a pattern", user, "a.log", true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Value state = node(list(row.folder), row.text)["state"];
    EXPECT_EQ(state["selected"], row.selected);
    EXPECT_EQ(state["excluded"], row.excluded);
    EXPECT_EQ(state["partial"], row.partial);
  }
  EXPECT_EQ(get("/treenode/")[0]["state"]["partial"], true);
}

// A clock at a fixed moment.
class FixedClock final : public Clock {
 public:
  // Both clocks return the same moment and sleeping returns at once, so time stands still while
  // this clock is in use.
  explicit FixedClock(double now) : now_(now) {}
  double now() const override { return now_; }
  double monotonic_now() const override { return now_; }
  void sleep_for(double) const override {}

 private:
  double now_;
};

TEST_F(SelectionTreeTest, ListingIsReusedUntilTheFolderChanges) {
  ListingCache cache;
  touch(disk_ / "one");
  // A time long past lets the listing be kept: a folder changed just now would be read again, as a
  // later test shows.
  set_mtime(disk_, 1000000000);
  EXPECT_EQ(member(treenode(settings_, disk_.string(), cache), "text"),
            std::vector<std::string>{"one"});
  EXPECT_EQ(member(treenode(settings_, disk_.string(), cache), "text"),
            std::vector<std::string>{"one"});
  // Two listings, one read of the disk: the second was answered from the cache.
  EXPECT_EQ(cache.reads(), 1);

  touch(disk_ / "two");
  set_mtime(disk_, 1000000001);
  EXPECT_EQ(member(treenode(settings_, disk_.string(), cache), "text"),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(cache.reads(), 2);
}

// Copying tools (archive extraction, mirroring with times kept) add entries to a folder and
// then put its modification time back; a folder may also be replaced by another one with
// the same time. Either way the listing must show what the folder now holds.
TEST_F(SelectionTreeTest, ListingIsReadAgainWhenTheFolderChangedBehindAnUnchangedTime) {
  // In both rows the name list grows while the modification time stays equal. What still differs
  // is the status change time, which utimensat cannot set, and for the replaced folder the inode
  // as well.
  const struct {
    const char* name;
    void (*change)(const fs::path& folder);
  } rows[] = {
      {"entry added, time put back",
       [](const fs::path& folder) { std::ofstream(folder / "two") << "x"; }},
      {"folder replaced by another",
       [](const fs::path& folder) {
         // The new folder is built beside the old one and swapped in by renaming. The old one is
         // kept under another name, so its inode is still taken and cannot be given to the new
         // folder.
         const fs::path other = folder.string() + ".new";
         fs::create_directory(other);
         std::ofstream(other / "one") << "x";
         std::ofstream(other / "two") << "x";
         fs::rename(folder, folder.string() + ".old");
         fs::rename(other, folder);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = disk_ / row.name;
    fs::create_directory(folder);
    touch(folder / "one");
    set_mtime(folder, 1000000000);
    // A cache for each row, so the first listing is a real read and the second is the one under
    // test.
    ListingCache cache;
    EXPECT_EQ(member(treenode(settings_, folder.string(), cache), "text"),
              std::vector<std::string>{"one"});
    row.change(folder);
    set_mtime(folder, 1000000000);
    EXPECT_EQ(member(treenode(settings_, folder.string(), cache), "text"),
              (std::vector<std::string>{"one", "two"}));
  }
}

TEST_F(SelectionTreeTest, ListingOfAFolderChangedJustBeforeIsReadAgain) {
  ListingCache cache;
  // The listing happens half a second after the folder's time. An entry added within the same tick
  // would leave that time unchanged, so such a listing must not be reused: two calls give two
  // reads.
  set_mtime(disk_, 1000000000);
  const FixedClock moment(1000000000.5);  // within the file-system clock's tick
  const ScopedClock use(moment);
  (void)treenode(settings_, disk_.string(), cache);
  (void)treenode(settings_, disk_.string(), cache);
  EXPECT_EQ(cache.reads(), 2);
}

TEST_F(SelectionTreeTest, WindowsSlashAnswersOneDiskNodePerDrive) {
  auto os = std::make_shared<vclient::testing::FakeOsServices>("win32");
  os->home = tmp_.str();
  os->local_app_data = (tmp_ / "appdata").string();
  // The drive list is a run of texts, each ended by a NUL, so the length of 8 is passed to keep
  // those bytes: two drives of three characters plus their NUL.
  os->drives = std::string("D:\\\0c:\\\0", 8);
  BackupOs windows(os);
  windows.setDataDir(data_dir_.string());
  windows.setConfPath(conf_path_.string());
  // Declared after the adapter it refers to, so it ends first. Until then the routes see the
  // Windows platform.
  const ScopedBos use(windows);
  // The drives were given as "D" and then "c". They come back sorted, with a capital in the text
  // and a small letter in the id.
  EXPECT_EQ(get("/treenode/?path=/"), Value::parse(R"([
      {"text": "C:", "icon": "disk", "value": {"id": "/c"},
       "state": {"selected": false, "excluded": false, "partial": false, "openable": true,
                 "checkable": false}},
      {"text": "D:", "icon": "disk", "value": {"id": "/d"},
       "state": {"selected": false, "excluded": false, "partial": false, "openable": true,
                 "checkable": false}}])"));
}

// Through the running service, as the front end reaches it.
TEST_F(SelectionTreeTest, ServiceAnswersTheTreeAndRedirectsWithoutTheSlash) {
  start();
  EXPECT_EQ(json("GET", "/treenode/")[0]["value"]["id"], "/");
  // The client does not follow the redirect, so the 301 itself can be checked. The pointer-like
  // result is asserted first, as a failed request gives nothing to read.
  const auto moved = request("GET", "/treenode?path=/x");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
}

}  // namespace
}  // namespace vclient::server
