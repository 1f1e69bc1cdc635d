#include "vclient/db/folderReadAhead.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/catalogue.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/error.hpp"

namespace vclient {
namespace {

// Table f without a typed key, so that a row may hold a fid that is not an integer; the
// copy gets the lookup indexes from `get_db`.
constexpr const char* kSchema = R"sql(
CREATE TABLE f (fid, pfid, path TEXT, type TEXT, virtual DEFAULT 0, meta TEXT, checked INTEGER DEFAULT 0,
                loaded INTEGER DEFAULT 1);
CREATE TABLE v (vid INTEGER PRIMARY KEY, fid INTEGER, bid TEXT, type TEXT, meta TEXT);
)sql";

// Folders /r/a ... /r/e below /r. /r/a holds a path held twice, a virtual 2 row, a row whose
// fid is text and one whose virtual is text; /r/b's blob meta must come back as a blob; /r/e
// has an id too large for a bitmap.
constexpr const char* kRows = R"sql(
INSERT INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) VALUES
  (1, -1, '/r', 'Dir', 0, 'm1', 0, 1),
  (2, 1, '/r/a', 'Dir', 0, 'm2', 0, 1),
  (3, 2, '/r/a/x1', 'File', 0, 'm3', 0, 1),
  (4, 2, '/r/a/x2', 'File', 0, 'm4', 0, 1),
  (5, 2, '/r/a/dup', 'File', 0, 'm5', 0, 1),
  (6, 2, '/r/a/dup', 'File', 0, 'm6', 0, 1),
  (7, 2, '/r/a/v2', 'File', 2, 'm7', 0, 1),
  ('t8', 2, '/r/a/textfid', 'File', 0, 'm8', 0, 1),
  (9, 2, '/r/a/textvirtual', 'File', 'zero', 'm9', 0, 1),
  (10, 1, '/r/b', 'Dir', 0, 'm10', 0, 1),
  (11, 10, '/r/b/y1', 'File', 0, x'00ff', 0, 1),
  (12, 10, '/r/b/y2', 'File', 0, 1.5, 0, 1),
  (13, 1, '/r/c', 'Dir', 0, 'm13', 0, 1),
  (14, 13, '/r/c/z1', 'File', 0, 'm14', 0, 1),
  (15, 1, '/r/d', 'Dir', 0, 'm15', 0, 1),
  (16, 15, '/r/d/w1', 'File', 0, 'm16', 0, 1),
  (5000000000, 1, '/r/e', 'Dir', 0, 'm17', 0, 1),
  (18, 5000000000, '/r/e/q', 'File', 0, NULL, 0, 1);
)sql";

class FolderReadAheadTest : public ::testing::Test {
 protected:
  FolderReadAheadTest() {
    testing::run_sql(dir / "backup1.db", std::string(kSchema) + kRows);
    std::filesystem::create_directories(tmp);
  }

  std::unique_ptr<Localdb> open() {
    return get_db_in(dir.path(), "backup1", true, tmp.string(),
                     [this](Localdb&, const std::string&, std::int64_t) { ++loads; });
  }

  // The files in the temporary folder.
  std::vector<std::string> tmp_files() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) out.push_back(entry.path().string());
    return out;
  }

  // A walk of the tree: the folders the walk announces, then what `find` answers along it
  // (with the marks of the backup after each), a merge that changes a row of an announced
  // folder, and the marks and callback calls at the end.
  std::vector<Value> walk(Localdb& db, const std::shared_ptr<FolderReadAhead>& ahead) {
    for (const char* folder : {"/r/e", "/r", "/r/a", "/r/unused", "/r/b", "/r/a", "/r/c"}) {
      if (ahead) ahead->announce(folder);
    }
    std::vector<Value> out;
    const auto find = [&](const std::string& path, bool check = true) {
      const auto row = db.find(path);
      out.push_back(row ? *row : Value(nullptr));
      if (row && check && (*row)["fid"].is_number_integer()) db.check((*row)["fid"].get<std::int64_t>());
    };
    find("/r/e/q");  // marks /r/e and /r as ancestors before folder /r is reached
    find("/r/e");
    find("/r/a");
    find("/r/b", false);
    for (const char* path : {"/r/a/x1", "/r/a/dup", "/r/a/v2", "/r/a/textfid", "/r/a/textvirtual", "/r/a/none"})
      find(path);
    find("/r/b/y1");  // /r/unused passed
    find("/r/b/y2");
    find("/r/b");
    find("/r/a/x2");  // /r/a again
    find("/r/a/x1");
    find("/r/d/w1");  // never announced
    db.merge(Value::array({{{"sql", "UPDATE f SET meta = ? WHERE fid = ?"}, {"data", Value::array({Value::array({"m14-new", 14})})}},
                           {{"sql", "SELECT ?"}, {"data", Value::array()}}}));
    find("/r/c/z1");
    find("/r/c");
    db.commit();
    Value checked = Value::array();
    for (const auto& row : db.con().prepare("SELECT fid FROM f WHERE checked=1 ORDER BY fid").fetch_all())
      checked.push_back(row.at("fid"));
    out.push_back(checked);
    out.push_back(loads);
    return out;
  }

  testing::TempDir dir;
  std::filesystem::path tmp = dir / "tmp";
  std::int64_t loads = 0;
};

TEST_F(FolderReadAheadTest, FindAnswersTheSameRowsWithTheReadAheadAsWithout) {
  for (const FolderReadAhead::Limits limits : {FolderReadAhead::Limits{}, FolderReadAhead::Limits{1, 1}}) {
    SCOPED_TRACE("limits " + std::to_string(limits.folders) + " folders, " + std::to_string(limits.rows) + " rows");
    loads = 0;
    const auto plain = open();
    const std::vector<Value> expected = walk(*plain, nullptr);
    loads = 0;
    const auto db = open();
    const auto ahead = db->start_folder_read_ahead(limits);
    ASSERT_NE(ahead, nullptr);
    const std::vector<Value> got = walk(*db, ahead);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("answer " + std::to_string(i));
      EXPECT_EQ(got[i], expected[i]);
    }
  }
}

TEST_F(FolderReadAheadTest, AnnouncedFoldersAreReadFromTheCopyAndStaleRowsAreNotUsedAfterAMerge) {
  // Rows changed in the first copy after the second was made, through the connection,
  // show up: the read-ahead stopped.
  const auto db = open();
  const auto ahead = db->start_folder_read_ahead();
  ASSERT_NE(ahead, nullptr);
  ahead->announce("/r/c");
  ahead->announce("/r/d");
  ASSERT_TRUE(db->find("/r/c/z1").has_value());
  db->con().exec("UPDATE f SET meta = 'changed' WHERE fid = 16");
  EXPECT_EQ((*db->find("/r/d/w1"))["meta"], "changed");
}

// A temporary folder given with a leading "//" is still a plain path to the file system.
TEST_F(FolderReadAheadTest, ATemporaryFolderStartingWithTwoSlashesIsReadAheadWithoutAWarning) {
  ASSERT_TRUE(tmp.is_absolute());
  const auto db = get_db_in(dir.path(), "backup1", true, "/" + tmp.string());
  ASSERT_NE(db, nullptr);
  testing::LogCapture logs;
  const auto ahead = db->start_folder_read_ahead();
  ASSERT_NE(ahead, nullptr);
  ahead->announce("/r/a");
  EXPECT_EQ((*db->find("/r/a/x1"))["meta"], "m3");
  EXPECT_EQ(tmp_files(), std::vector<std::string>{tmp / std::filesystem::path(db->dbfile()).filename()});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
  std::filesystem::remove(db->dbfile());
}

TEST_F(FolderReadAheadTest, SecondCopyIsGoneOnceOpenAndAfterAFailure) {
  const auto db = open();
  const auto ahead = db->start_folder_read_ahead();
  ASSERT_NE(ahead, nullptr);
  ahead->announce("/r/a");
  ASSERT_TRUE(db->find("/r/a/x1").has_value());  // taken from the thread: its copy is open
  EXPECT_EQ(tmp_files(), std::vector<std::string>{db->dbfile()});
}

// What a failing run does on any thread right before the process ends: the read-ahead's copy
// is gone at once, whether it was being made, made and not yet open, or not started, and
// none is made after it; `find` goes on answering as without the read-ahead.
TEST_F(FolderReadAheadTest, RemovingTheTemporaryCopiesFromAnotherThreadLeavesNoSecondCopyAtAnyMoment) {
  testing::run_sql(dir / "backup1.db", "CREATE TABLE padding (b BLOB); INSERT INTO padding VALUES (zeroblob(8 << 20));");
  std::vector<Value> expected;
  {
    const auto plain = open();
    expected = walk(*plain, nullptr);
    std::filesystem::remove(plain->dbfile());
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    loads = 0;
    const auto db = open();
    const auto ahead = db->start_folder_read_ahead();
    ASSERT_NE(ahead, nullptr);
    std::thread failing([&db] { db->remove_temporary_copies(); });
    failing.join();
    EXPECT_EQ(tmp_files(), std::vector<std::string>{db->dbfile()});
    EXPECT_EQ(walk(*db, ahead), expected);
    EXPECT_EQ(tmp_files(), std::vector<std::string>{db->dbfile()});
    std::filesystem::remove(db->dbfile());
  }
}

TEST_F(FolderReadAheadTest, WithoutTableFTheReadAheadFailsWithOneWarningAndLeavesNoCopy) {
  testing::run_sql(dir / "backup1.db", "DROP TABLE f");
  const auto db = open();
  testing::LogCapture logs;
  const auto ahead = db->start_folder_read_ahead();
  ASSERT_NE(ahead, nullptr);
  ahead->announce("/r");
  EXPECT_THROW((void)db->find("/r/a"), SqliteError);  // as without the read-ahead
  EXPECT_THROW((void)db->find("/r/b/y1"), SqliteError);
  EXPECT_EQ(tmp_files(), std::vector<std::string>{db->dbfile()});
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARNING vclient.localdb: localdb: read ahead: sqlite: ")) << lines[0];
  EXPECT_NE(lines[0].find("no such table: f"), std::string::npos) << lines[0];
}

TEST_F(FolderReadAheadTest, WhenTheCopyCannotBeMadeFindReadsTheFoldersItselfAfterOneWarning) {
  // The first copy's name gone (its connection keeps the file): nothing to copy from.
  const auto plain = open();
  const std::vector<Value> expected = walk(*plain, nullptr);
  loads = 0;
  const auto db = open();
  std::filesystem::remove(db->dbfile());
  testing::LogCapture logs;
  const auto ahead = db->start_folder_read_ahead();
  ASSERT_NE(ahead, nullptr);
  const auto lines_before_walk = logs.lines();
  EXPECT_TRUE(lines_before_walk.empty());
  EXPECT_EQ(walk(*db, ahead), expected);
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.find("read ahead") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("WARNING vclient.localdb: localdb: read ahead: localdb: temporary copy: "))
      << warnings[0];
  EXPECT_EQ(tmp_files(), std::vector<std::string>{plain->dbfile()});
}

TEST_F(FolderReadAheadTest, OnlyAPrivateCopyWithoutOpenTransactionStartsOne) {
  Localdb shared((dir / "backup1.db").string());
  EXPECT_EQ(shared.start_folder_read_ahead(), nullptr);
  const auto db = open();
  db->check(3);  // committed at once
  db->check(4);  // left open
  EXPECT_EQ(db->start_folder_read_ahead(), nullptr);
  db->commit();
  EXPECT_NE(db->start_folder_read_ahead(), nullptr);
}

// ---- stopping (run under the thread sanitizer too) ----

// The points where the object's owner lets it go: the thread waits on an empty queue, or
// on a full buffer (one folder taken, one read, the rest waiting), or is still copying.
TEST_F(FolderReadAheadTest, DestroyingTheCatalogueStopsTheThreadWhereverItWaits) {
  const struct {
    const char* name;
    std::vector<std::string> announced;
    bool take_first;
  } cases[] = {
      {"copying", {}, false},
      {"empty queue", {"/r/a"}, true},
      {"full buffer", {"/r/a", "/r/b", "/r/c", "/r/d", "/r/e"}, true},
      {"none taken", {"/r/a", "/r/b", "/r/c", "/r/d", "/r/e"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open();
    const std::string file = db->dbfile();
    auto ahead = db->start_folder_read_ahead(FolderReadAhead::Limits{1, 1});
    ASSERT_NE(ahead, nullptr);
    for (const auto& folder : c.announced) ahead->announce(folder);
    if (c.take_first) (void)db->find(c.announced.front() + "/x1");
    db.reset();
    ahead->announce("/r/late");  // after the end: nothing
    std::filesystem::remove(file);
    EXPECT_TRUE(tmp_files().empty());
  }
}

TEST_F(FolderReadAheadTest, AnnouncingFromAnotherThreadWhileTheOwnerStopsEarly) {
  auto db = open();
  auto ahead = db->start_folder_read_ahead(FolderReadAhead::Limits{2, 4});
  ASSERT_NE(ahead, nullptr);
  std::thread walker([ahead] {
    for (int round = 0; round < 200; ++round) {
      for (const char* folder : {"/r", "/r/a", "/r/b", "/r/c"}) ahead->announce(folder);
    }
  });
  for (int i = 0; i < 20; ++i) {
    (void)db->find("/r/a/x1");
    (void)db->find("/r/b/y1");
  }
  db->stop_folder_read_ahead();
  EXPECT_EQ((*db->find("/r/c/z1"))["meta"], "m14");
  walker.join();
}

}  // namespace
}  // namespace vclient
