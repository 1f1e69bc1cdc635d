/*
 * Runs Localdb against small SQLite catalogues that each test writes into its own temporary
 * directory. The base fixture writes the rows and opens the file with a callback that records
 * every lazy load, and each test then drives the returned object through lookups, marks, merges or
 * listings. Results are read in two ways: through the object itself, and through helpers that take
 * the file's path and see only committed data, which is how pending marks are told from saved
 * ones. Derived fixtures swap in other rows. The two parameterised suites send one bad merge after
 * another and require the catalogue to stay as it was.
 */
#include "vclient/db/localdb.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "testsupport/catalogue.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

using testing::dump;
using testing::query;

// /home/u/docs/Report_1.txt is three levels below the root /home; /etc is not loaded and
// holds an entry with virtual 2.
constexpr const char* kTree = R"sql(
INSERT INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) VALUES
  (1, -1, '/home', 'Dir', 0, 'm1', 0, 1),
  (2, 1, '/home/u', 'Dir', 0, 'm2', 0, 1),
  (3, 2, '/home/u/docs', 'Dir', 0, 'm3', 0, 1),
  (4, 3, '/home/u/docs/Report_1.txt', 'File', 0, 'm4', 0, 1),
  (5, 2, '/home/u/a.txt', 'File', 0, 'm5', 0, 1),
  (6, -1, '/etc', 'Dir', 0, 'm6', 0, 0),
  (7, 6, '/etc/ghost', 'File', 2, 'm7', 0, 1);
)sql";

// One call of the lazy-loading callback.
struct Load {
  // The callback is reached in two ways: a lookup by path passes the path and 0, as in
  // {"/home/u/new", 0}, and a directory listing passes an empty path and the directory's fid, as
  // in {"", 20}.
  std::string filepath;
  std::int64_t pfid;
  // Lets a test compare the whole list of calls at once, so a missing, extra or reordered call
  // fails as well as a wrong argument.
  bool operator==(const Load&) const = default;
};

// Keeps the order of the rows, so comparing the result also checks their order. A row without a
// fid column makes at() throw.
std::vector<Value> fids(const std::vector<Row>& rows) {
  std::vector<Value> out;
  for (const auto& row : rows) out.push_back(row.at("fid"));
  return out;
}

// Takes the sequence by value and drains it. Listings do their work lazily, so their queries and
// callbacks run inside this loop, and an error in them comes out of this call.
std::vector<std::string> paths(Sequence<Row> rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.at("path").get<std::string>());
  return out;
}

// Reads the file and not the object under test, so marks still waiting in an open transaction do
// not show up. Sorting by fid makes the result independent of the order of marking.
Value checked_fids(const std::filesystem::path& file) {
  Value out = Value::array();
  for (const auto& row : query(file, "SELECT fid FROM f WHERE checked=1 ORDER BY fid")) out.push_back(row["fid"]);
  return out;
}

// A partial answer: the file part, then the version part.
Value answer(const std::string& file_sql, const Value& file_rows, const std::string& version_sql = "SELECT ?",
             const Value& version_rows = Value::array()) {
  // Each data is a list of rows, and each row is a list of values for the ? marks in their order:
  // {{5, 6, "/etc/a.txt", "File"}} is one row of four values. The default version part has no
  // rows, so a test that gives only a file part changes nothing through the second one.
  return Value::array({{{"sql", file_sql}, {"data", file_rows}}, {{"sql", version_sql}, {"data", version_rows}}});
}

class LocaldbTest : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so the directory and the catalogue path are
  // ready. Derived fixtures pass other rows through the parameter.
  explicit LocaldbTest(const std::string& rows_sql = kTree) { testing::write_catalogue(catalogue, rows_sql); }

  // The job's catalogue, with a callback that records its calls and then runs `on_load`.
  std::unique_ptr<Localdb> open(bool tmp_copy = false) {
    // Does not create the folder "tmp": a test that wants a temporary copy must create it first,
    // or the open fails with IOError. The callback captures the fixture, so the returned object
    // must not be used after the fixture is gone.
    return get_db_in(dir.path(), "backup1", tmp_copy, (dir / "tmp").string(),
                     [this](Localdb& db, const std::string& filepath, std::int64_t pfid) {
                       // Recorded before on_load runs, so the call counts even if on_load throws.
                       // on_load is looked up at each call, which lets a test set it or change it
                       // after opening.
                       loads.push_back({filepath, pfid});
                       if (on_load) on_load(db, filepath, pfid);
                     });
  }

  // Must stay declared before the catalogue path: members are initialised in the order of
  // declaration, and that path is built from this directory.
  testing::TempDir dir;
  std::filesystem::path catalogue = dir / "backup1.db";
  std::vector<Load> loads;
  LazyLoadCallback on_load;
};

// ---- opening ----

TEST_F(LocaldbTest, GetDbOfJobWithoutCatalogueReturnsNothingAndCreatesNothing) {
  EXPECT_EQ(get_db_in(dir.path(), "other"), nullptr);
  EXPECT_EQ(get_db_in(dir.path(), "other", true, (dir / "tmp").string()), nullptr);
  // SQLite normally creates a missing file when it opens one, so the null results alone would not
  // show that the directory was left untouched.
  EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));
}

TEST_F(LocaldbTest, GetDbRefusesJobIdThatWouldLeaveTheDataDirectory) {
  // A catalogue really exists where "../escape" leads from x. The throw below therefore comes from
  // the job id, since a catalogue that is merely missing gives null.
  testing::write_catalogue(dir / "x" / ".." / "escape.db", "");
  EXPECT_THROW((void)get_db_in(dir / "x", "../escape"), ValueError);
  EXPECT_THROW((void)get_db_in(dir.path(), "___"), ValueError);
}

TEST_F(LocaldbTest, GetDbFindsTheCatalogueInTheDataDirectory) {
  bos().setDataDir(dir.str());
  auto db = get_db();
  // Reset before the first assertion, because a failing ASSERT leaves the test at once and would
  // let the setting leak into later tests.
  bos().setDataDir("");  // unfixed again, as the process started
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->dbfile(), catalogue.string());
  EXPECT_TRUE(db->exists("/home"));
}

TEST_F(LocaldbTest, TemporaryCopyIsPrivateAndLeavesTheCatalogueByteIdentical) {
  std::filesystem::create_directory(dir / "tmp");
  const std::string before = testing::read_file(catalogue);
  auto db = open(true);
  ASSERT_NE(db, nullptr);
  const std::filesystem::path copy = db->dbfile();
  EXPECT_EQ(copy.parent_path(), dir / "tmp");
  EXPECT_TRUE(copy.filename().string().starts_with("vsync"));
  EXPECT_EQ(copy.extension(), ".db");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Marks 4 and its ancestors 3, 2 and 1. The merge then deletes fid 5, so the copy ends with four
  // marks and 6 of its 7 rows, while the catalogue must not change by a byte.
  db->check(4);
  db->merge(Value::array({{{"sql", "DELETE FROM f WHERE fid=?"}, {"data", {{5}}}},
                          {{"sql", "DELETE FROM v WHERE fid=?"}, {"data", Value::array()}}}));
  db->commit();
  db->close();  // the copy is the object's own: it keeps the file locked while open
  EXPECT_EQ(checked_fids(copy), Value::array({1, 2, 3, 4}));
  EXPECT_EQ(query(copy, "SELECT count(*) AS n FROM f").at(0).at("n"), 6);
  EXPECT_EQ(testing::read_file(catalogue), before);
}

TEST_F(LocaldbTest, TemporaryCopyOfCatalogueWithoutLookupIndexesGetsThem) {
  // There is no primary key and no index here, so even fid is a plain column and both lookups
  // below would have to read the whole table.
  const std::string schema =
      "CREATE TABLE f (fid INTEGER, pfid INTEGER, path TEXT, type TEXT, virtual INTEGER, meta TEXT,"
      " checked INTEGER, loaded INTEGER);";
  testing::write_catalogue(dir / "bare.db", "INSERT INTO f VALUES (1, -1, '/a', 'Dir', 0, 'm', 0, 1);", schema);
  std::filesystem::create_directory(dir / "tmp");
  const std::string before = testing::read_file(dir / "bare.db");
  auto db = get_db_in(dir.path(), "bare", true, (dir / "tmp").string());
  EXPECT_EQ(db->find("/a").value().at("fid"), 1);
  const std::string copy = db->dbfile();
  // Released before the copy is queried by its path, because the object keeps the file locked
  // while it is open. The path is saved first, and the file outlives the object.
  db.reset();
  // In SQLite's query plan the detail of a step starts with SEARCH when an index or the rowid
  // narrows the read, and with SCAN when the whole table is walked.
  const auto plan = [&](const std::filesystem::path& file, const std::string& sql) {
    return query(file, "EXPLAIN QUERY PLAN " + sql).at(0).at("detail").get<std::string>();
  };
  EXPECT_TRUE(plan(copy, "SELECT fid FROM f WHERE path='/a'").starts_with("SEARCH"));
  EXPECT_TRUE(plan(copy, "SELECT pfid FROM f WHERE fid=1").starts_with("SEARCH"));
  EXPECT_TRUE(plan(dir / "bare.db", "SELECT fid FROM f WHERE path='/a'").starts_with("SCAN"));
  EXPECT_EQ(testing::read_file(dir / "bare.db"), before);
}

TEST_F(LocaldbTest, FailedTemporaryCopyRaisesIOErrorAndLeavesNothing) {
  EXPECT_THROW((void)open(true), IOError);  // the folder "tmp" does not exist
  testing::write_catalogue(dir / "file", "");
  // "file" is a regular file, so no folder can exist below it. This is a second way for the copy
  // to fail, apart from a folder that is merely absent.
  EXPECT_THROW((void)get_db_in(dir.path(), "backup1", true, (dir / "file" / "sub").string()), IOError);
}

TEST_F(LocaldbTest, IsValidTellsACatalogueFromAnEmptyDatabaseAndFailsOnOtherFiles) {
  EXPECT_TRUE(open()->is_valid());
  // Built directly on a path that does not exist yet, Localdb gets a database without tables,
  // which is reported as not valid. get_db_in would have returned null for such a path.
  EXPECT_FALSE(Localdb((dir / "empty.db").string()).is_valid());
  testing::TempDir other;
  // The text stands where SQLite expects its file header, so the outcome is an exception and not
  // the plain false that an empty database gives.
  other.write("backup1.db", "this is not a database, only some text long enough to be read");
  EXPECT_THROW((void)get_db_in(other.path())->is_valid(), SqliteError);
}

// ---- lookups and lazy loading ----

TEST_F(LocaldbTest, FindReturnsTheFileRowWithoutCallingTheCallback) {
  auto db = open();
  // The row from find has meta and checked but no path, while getFid returns the path and leaves
  // those two out.
  EXPECT_EQ(db->find("/home/u/a.txt"),
            (Row{{"fid", 5}, {"type", "File"}, {"virtual", 0}, {"meta", "m5"}, {"checked", 0}, {"loaded", 1}}));
  EXPECT_TRUE(loads.empty());
}

TEST_F(LocaldbTest, FindOfMissingPathCallsTheCallbackOnceAndFindsWhatItMerged) {
  auto db = open();
  // on_load is not set, so the callback records the call and adds nothing. The lookup must then
  // give up after one call instead of asking again.
  EXPECT_EQ(db->find("/home/u/new"), std::nullopt);
  EXPECT_EQ(loads, (std::vector<Load>{{"/home/u/new", 0}}));

  on_load = [](Localdb& d, const std::string& path, std::int64_t) {
    // The merge runs on the same object whose find is still in progress. find must therefore look
    // again after the callback and not rely on what it read before, which is how it returns fid 9
    // below.
    d.merge(Value::array({{{"sql", "INSERT INTO f (fid, pfid, path, type) VALUES (?, ?, ?, ?)"},
                           {"data", {{9, 2, path, "File"}}}},
                          {{"sql", "SELECT ?"}, {"data", Value::array()}}}));
  };
  EXPECT_EQ(db->find("/home/u/other").value().at("fid"), 9);
  EXPECT_EQ(loads.size(), 2u);
}

TEST_F(LocaldbTest, FindOfVirtualTwoEntryCallsTheCallbackOnceThenReturnsIt) {
  auto db = open();
  // exists does not count a row with virtual 2. find also treats it as missing at first and calls
  // the callback, but afterwards accepts the row as it stands, although nothing was merged.
  EXPECT_FALSE(db->exists("/etc/ghost"));
  EXPECT_EQ(db->find("/etc/ghost").value().at("fid"), 7);
  EXPECT_EQ(loads, (std::vector<Load>{{"/etc/ghost", 0}}));
}

TEST_F(LocaldbTest, WithoutCallbackFindOfMissingPathReturnsNothing) {
  Localdb db(catalogue.string());
  EXPECT_EQ(db.find("/nowhere"), std::nullopt);
  EXPECT_EQ(db.get_fid_if_exists("/nowhere"), std::nullopt);
  EXPECT_EQ(db.get_fid_if_exists("/home/u"), 2);
}

TEST_F(LocaldbTest, RowLookupsReturnTheirColumnsOrNothing) {
  auto db = open();
  EXPECT_EQ(db->getFid("/etc"), (Row{{"fid", 6}, {"path", "/etc"}, {"virtual", 0}, {"type", "Dir"}, {"loaded", 0}}));
  EXPECT_EQ(db->getFid("/none"), std::nullopt);
  EXPECT_EQ(db->getFidInfo(5).value().size(), 8u);
  EXPECT_EQ(db->getFidInfo(99), std::nullopt);
  // The answer is a row with a column named "1", the name SQLite gives to the result of SELECT 1.
  // Having a row at all means loaded, and an entry that is not loaded gives no row.
  EXPECT_EQ(db->is_loaded("/home"), (Row{{"1", 1}}));
  EXPECT_EQ(db->is_loaded("/etc"), std::nullopt);
  EXPECT_EQ(db->get_unloaded_directories(), std::vector<Row>({Row{{"pfid", -1}, {"fid", 6}, {"path", "/etc"}}}));
}

TEST_F(LocaldbTest, GetMetaMatchesCaseAndWildcardsOnlyWhenNotCaseSensitive) {
  auto db = open();
  EXPECT_EQ(db->get_meta("/home/u/docs/Report_1.txt"), "m4");
  EXPECT_EQ(db->get_meta("/HOME/U/DOCS/REPORT_1.TXT"), nullptr);
  EXPECT_EQ(db->get_meta("/HOME/U/DOCS/REPORT_1.TXT", false), "m4");
  // Without case sensitivity the asked path acts as a LIKE pattern. A question mark is no wildcard
  // there, so it does not match the underscore stored in Report_1.txt.
  EXPECT_EQ(db->get_meta("/home/u/docs/Report?1.txt", false), nullptr);
  // The underscore matches any one character in LIKE, so the second one stands for the dot and the
  // entry is found under a path it does not have.
  EXPECT_EQ(db->get_meta("/home/u/docs/Report_1_txt", false), "m4");
}

// ---- marks ----

TEST_F(LocaldbTest, GetAllParentsListsAncestorsNearestFirst) {
  auto db = open();
  // The entry itself is not part of the list, and the walk ends at a root, whose pfid is -1. An
  // unknown fid gives an empty list and no error.
  EXPECT_EQ(db->get_all_parents(4), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_TRUE(db->get_all_parents(1).empty());
  EXPECT_TRUE(db->get_all_parents(99).empty());
}

TEST_F(LocaldbTest, ParentCycleIsAnErrorNotAnEndlessWalk) {
  // Makes the loop 4, 3, 2 and back to 4. Entry 5 is not in the loop, but its parent 2 is, so
  // check(5) must notice a cycle that never returns to its starting point.
  testing::run_sql(catalogue, "UPDATE f SET pfid=4 WHERE fid=2;");
  auto db = open();
  EXPECT_THROW((void)db->get_all_parents(4), Error);
  EXPECT_THROW(db->check(5), Error);
}

TEST_F(LocaldbTest, CheckMarksTheEntryAndAllItsAncestors) {
  auto db = open();
  db->check(4);
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4}));
  db->check(6);
  // No row has fid 99. The call must neither fail nor disturb the mark on 6 that is still pending.
  db->check(99);
  db->commit();
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4, 6}));
  EXPECT_EQ(db->nb_deleted(), 3);
}

TEST_F(LocaldbTest, CheckCommitsAfterThe1stAnd1001stCallOnly) {
  auto db = open();
  db->check(5);
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 5}));
  // These are calls 2 to 1000, that is 999 checks of one entry. Repeats count as calls even though
  // they mark nothing new, and the marks on 3 and 4 stay out of the file until check(6), call
  // 1001, commits them together with its own.
  for (int i = 2; i <= 1000; ++i) db->check(4);
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 5}));
  db->check(6);
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4, 5, 6}));
}

TEST_F(LocaldbTest, CloseWithoutCommitDropsPendingMarks) {
  auto db = open();
  db->check(5);
  // The first check was committed at once, so 1, 2 and 5 are already in the file. The marks this
  // one adds on 3 and 4 are pending and disappear with the close.
  db->check(4);
  db->close();
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 5}));
}

TEST_F(LocaldbTest, AncestorsReplacedByAMergeAreMarkedAgain) {
  auto db = open();
  db->check(5);
  db->merge(Value::array({{{"sql", "INSERT OR REPLACE INTO f (fid, pfid, path, type, checked) VALUES (?, ?, ?, ?, 0)"},
                           {"data", {{2, 1, "/home/u", "Dir"}}}},
                          {{"sql", "SELECT ?"}, {"data", Value::array()}}}));
  // The replacement row carries checked 0, so /home/u has lost its mark. Any memory that fid 2 was
  // marked earlier is now out of date, and check(4) has to walk up and mark it again.
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 5}));
  db->check(4);
  db->commit();
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4, 5}));
}

TEST_F(LocaldbTest, CheckAfterFindFollowsTheParentAsAMergeLeftIt) {
  auto db = open();
  ASSERT_TRUE(db->find("/home/u/a.txt"));  // fid 5 under /home/u
  // Moves fid 5 from /home/u to /etc after find has already read it. A parent remembered from the
  // lookup would now be wrong.
  db->merge(answer("INSERT OR REPLACE INTO f (fid, pfid, path, type) VALUES (?, ?, ?, ?)",
                   {{5, 6, "/etc/a.txt", "File"}}));
  // Must climb from 5 to 6. Using the old parent 2 would have marked 1, 2 and 5 instead.
  db->check(5);
  EXPECT_EQ(checked_fids(catalogue), Value::array({5, 6}));
  // Leaves fid 3 as the entry found last, so that check(4) cannot borrow its parent: 4 has to
  // reach 3, 2 and 1 through its own row.
  ASSERT_TRUE(db->find("/home/u/docs"));
  db->check(4);  // not the entry found last
  db->commit();
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4, 5, 6}));
}

TEST_F(LocaldbTest, DirectoryMarkedThroughFindIsMarkedAgainAfterAMergeReplacedIt) {
  auto db = open();
  ASSERT_TRUE(db->find("/home/u"));
  // Here the directory itself is checked, not an entry below it, so it is marked as the target of
  // the call and not as an ancestor. The merge must make that mark forgotten too.
  db->check(2);
  db->merge(answer("INSERT OR REPLACE INTO f (fid, pfid, path, type, checked) VALUES (?, ?, ?, ?, 0)",
                   {{2, 1, "/home/u", "Dir"}}));
  EXPECT_EQ(checked_fids(catalogue), Value::array({1}));
  ASSERT_TRUE(db->find("/home/u/a.txt"));
  db->check(5);
  db->commit();
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 5}));
}

// A private copy answers `find` from the rows of the whole folder; it must answer what the
// lookup by path answers, marks and merges made between the lookups included.
constexpr const char* kFolderRows = R"sql(
INSERT INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) VALUES
  (8, 2, '/home/u/dup', 'File', 0, 'm8', 0, 1),
  (9, 2, '/home/u/dup', 'File', 0, 'm9', 0, 1),
  (10, 1, '/home/u/stray.txt', 'File', 0, 'm10', 0, 1),
  (11, 2, '/home/u/half', 'File', 2, 'm11', 0, 1),
  (12, 2, '/home/u/late.txt', 'File', 0, 'm12', 0, 1);
)sql";

// The added rows are cases where reading a folder by pfid could differ from looking up a path: two
// rows share /home/u/dup, stray.txt has parent 1 although its path lies in /home/u, half has
// virtual 2, and late.txt is changed by a merge before it is first asked for.
class FolderReadTest : public LocaldbTest {
 protected:
  FolderReadTest() : LocaldbTest(std::string(kTree) + kFolderRows) {}

  // The answers of one sequence of finds, checks and merges, and the marks it left.
  std::vector<Value> run(Localdb& db) {
    // The objects of one test share this list through the fixture, so without the reset the second
    // run would count the loads of the first.
    loads.clear();
    std::vector<Value> out;
    const auto find = [&](const std::string& path) {
      const auto row = db.find(path);
      // A path that is not found is recorded as null, so answers of two runs keep the same
      // positions and can be compared one by one.
      out.push_back(row ? *row : Value(nullptr));
    };
    find("/home/u");
    db.check(2);
    find("/home/u/a.txt");
    db.check(3);  // a sibling not asked for yet
    find("/home/u/docs");
    // a.txt was already answered with checked 0. The next find of it must show 1, so rows kept
    // from the folder have to follow the marks made since they were read.
    db.check(5);
    find("/home/u/a.txt");
    find("/home/u/dup");
    find("/home/u/stray.txt");
    // This row has virtual 2 and the next path has no row at all, so both lookups go to the
    // callback and count in the number of loads added at the end.
    find("/home/u/half");
    find("/home/u/new");
    // Changes two entries already answered, 8 and 5, and one not asked for yet, 12. The rows are
    // spelled out as arrays because braces around a text and a value can be taken for a key and
    // its value, as happens with "sql" and "data" in an answer.
    db.merge(answer("UPDATE f SET meta = ? WHERE fid = ?",
                    Value::array({Value::array({"m8-new", 8}), Value::array({"m5-new", 5}),
                                  Value::array({"m12-new", 12})})));
    find("/home/u/late.txt");
    find("/home/u/dup");
    find("/home/u/a.txt");
    find("/home/u/docs/Report_1.txt");
    db.check(4);
    db.commit();
    Value checked = Value::array();
    // Uses the object's own connection, since a private copy is locked against other readers while
    // the object is open.
    for (const auto& fid : fids(db.con().prepare("SELECT fid FROM f WHERE checked=1 ORDER BY fid").fetch_all()))
      checked.push_back(fid);
    out.push_back(checked);
    // The marks and the number of callback calls join the answers, so the comparison also covers
    // the side effects of the run.
    out.push_back(static_cast<std::int64_t>(loads.size()));
    return out;
  }
};

TEST_F(FolderReadTest, PrivateCopyAnswersFindAsTheLookupByPathDoes) {
  std::filesystem::create_directories(dir / "tmp");
  // The copy is made and used first. The run on the catalogue itself commits marks and a merge
  // into it, so a copy made afterwards would start from different rows.
  const auto copy = open(true);
  const std::vector<Value> from_copy = run(*copy);
  const auto direct = open(false);
  const std::vector<Value> from_catalogue = run(*direct);
  // Stops the test if the lengths differ, because the loop below uses one index for both lists.
  ASSERT_EQ(from_copy.size(), from_catalogue.size());
  for (std::size_t i = 0; i < from_copy.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    EXPECT_EQ(from_copy[i], from_catalogue[i]);
  }
}

// A path held by a row that `find` does not count (virtual 2, a virtual that is not a
// number) and by a counted one: the lookup by path answers with the first of them.
constexpr const char* kSharedWithUncounted = R"sql(
INSERT INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) VALUES
  (20, 2, '/home/u/twice', 'File', 2, 'm20', 0, 1),
  (21, 2, '/home/u/twice', 'File', 0, 'm21', 0, 1),
  (22, 2, '/home/u/odd', 'File', NULL, 'm22', 0, 1),
  (23, 2, '/home/u/odd', 'File', 0, 'm23', 0, 1);
)sql";

class SharedWithUncountedTest : public LocaldbTest {
 protected:
  SharedWithUncountedTest() : LocaldbTest(std::string(kTree) + kSharedWithUncounted) {}
};

TEST_F(SharedWithUncountedTest, PrivateCopyLeavesAPathSharedWithAnUncountedRowToTheLookupByPath) {
  std::filesystem::create_directories(dir / "tmp");
  const auto copy = open(true);
  const auto direct = open(false);
  // a.txt comes first as an ordinary lookup in the same folder, so the two shared paths are asked
  // for when the copy has already had reason to read the rows of /home/u.
  for (const char* path : {"/home/u/a.txt", "/home/u/twice", "/home/u/odd"}) {
    SCOPED_TRACE(path);
    const auto from_copy = copy->find(path);
    const auto from_catalogue = direct->find(path);
    // Both results are checked before they are dereferenced. Two empty answers would otherwise
    // pass for agreement.
    ASSERT_TRUE(from_catalogue.has_value());
    ASSERT_TRUE(from_copy.has_value());
    EXPECT_EQ(*from_copy, *from_catalogue);
  }
}

// ---- deleted entries ----

class DeletedBatchesTest : public LocaldbTest {
 protected:
  // `n` unmarked entries with virtual 0, plus a virtual 1 and a marked one that never count.
  static std::string rows(int n) {
    // These two fids lie far above the generated ones, which run from 1 to n, so the sets cannot
    // collide.
    std::string sql = "INSERT INTO f (fid, pfid, path, type, virtual, checked) VALUES (900000, -1, '/v', 'Dir', 1, 0),"
                      " (900001, -1, '/c', 'Dir', 0, 1);";
    // The recursive query yields its first row before the WHERE is applied, so with n = 0 it would
    // still insert one entry. Zero entries therefore need the query left out.
    if (n > 0) {
      sql += "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
             ") INSERT INTO f (fid, pfid, path, type) SELECT i, -1, '/' || i, 'File' FROM n;";
    }
    return sql;
  }
  // Keeps one size per batch, so an empty batch appears as a 0 and stays different from having no
  // batch.
  static std::vector<std::size_t> shapes(Sequence<std::vector<Row>> batches) {
    std::vector<std::size_t> out;
    for (const auto& batch : batches) out.push_back(batch.size());
    return out;
  }
};

TEST_F(DeletedBatchesTest, BatchShapes) {
  const struct {
    const char* name;
    int deleted;
    std::size_t size;
    // Braces list the expected batches one by one: {0} is a single empty batch, {} is no batch,
    // and {2500} is one batch of 2500 rows, not 2500 batches.
    std::vector<std::size_t> batches;
  } cases[] = {
      {"size 0 and none: one empty batch", 0, 0, {0}},
      {"size 1000 and none: no batch", 0, 1000, {}},
      {"size 0: one batch of all", 2500, 0, {2500}},
      {"exactly 1000", 1000, 1000, {1000}},
      {"2500 by 1000", 2500, 1000, {1000, 1000, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already written its own catalogue, so every case gets a fresh directory with
    // exactly the number of entries it needs.
    testing::TempDir d;
    testing::write_catalogue(d / "backup1.db", rows(c.deleted));
    auto db = get_db_in(d.path());
    EXPECT_EQ(shapes(db->get_deleted(c.size)), c.batches);
  }
}

TEST_F(DeletedBatchesTest, BatchRowsHoldOnlyTheFidOfUnmarkedEntries) {
  auto db = open();
  // Marks 5, 2 and 1, which leaves 3, 4, 6 and 7 unmarked.
  db->check(5);
  auto batches = db->get_deleted(1000);
  const auto batch = batches.next().value();
  EXPECT_EQ(fids(batch), std::vector<Value>({3, 4, 6}));  // 7 is virtual 2
  EXPECT_EQ(batch.at(0), (Row{{"fid", 3}}));
  // The three rows fit in one batch of 1000, and the sequence then ends without adding an empty
  // batch.
  EXPECT_EQ(batches.next(), std::nullopt);
}

// ---- merging partial answers ----

TEST_F(LocaldbTest, MergeAppliesAPartialAnswerAndCommits) {
  auto db = open();
  db->check(5);
  db->check(6);  // pending until the merge commits
  // The rows mix value types on purpose: the boolean in loaded is stored as 1, and the version
  // rows carry a real number and a null. Row 6 arrives with checked 0 and replaces the row marked
  // by check(6), so the mark is gone from the result although it belonged to the same commit.
  db->merge(answer("INSERT OR REPLACE INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {{6, -1, "/etc", "Dir", 0, "m6", 0, true}, {8, 6, "/etc/hosts", "File", 0, "m8", 0, 1}},
                   "INSERT OR REPLACE INTO v (vid, fid, bid, type, meta) VALUES (?, ?, ?, ?, ?)",
                   {{1, 8, "0001", "file", "m8"}, {2, 8, 1.5, "file", nullptr}}));
  EXPECT_EQ(query(catalogue, "SELECT fid, loaded, checked FROM f WHERE pfid=6 OR fid=6 ORDER BY fid"),
            std::vector<Value>({Value{{"fid", 6}, {"loaded", 1}, {"checked", 0}},
                                Value{{"fid", 7}, {"loaded", 1}, {"checked", 0}},
                                Value{{"fid", 8}, {"loaded", 1}, {"checked", 0}}}));
  EXPECT_EQ(query(catalogue, "SELECT count(*) AS n FROM v").at(0).at("n"), 2);
  // The second check had left a transaction open. The merge has to finish it and not only its own
  // changes.
  EXPECT_FALSE(db->con().in_transaction());
}

TEST_F(LocaldbTest, MergeWithEmptyPartsStillCommitsPendingMarks) {
  auto db = open();
  db->check(5);
  db->check(4);
  // With no rows to bind, neither DELETE removes anything, but the merge still commits, and that
  // puts the pending marks on 3 and 4 into the file.
  db->merge(answer("DELETE FROM f WHERE fid=?", Value::array(), "DELETE FROM v WHERE fid=?", Value::array()));
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4, 5}));
}

// A merge that must fail without changing anything: before it, one mark is committed and
// one is pending; afterwards the catalogue is as it was, and the pending mark still commits.
struct FailingMerge {
  // Also used as the suffix of the test's name, so it must be unique within the suite and made of
  // letters and digits.
  const char* name;
  // Passed to merge as it is. Some cases are malformed on purpose, so they are written out here
  // and not built with answer.
  Value data;
  const char* message;  // part of the error text
};

class RefusedMergeTest : public LocaldbTest, public ::testing::WithParamInterface<FailingMerge> {};

TEST_P(RefusedMergeTest, ChangesNothingAndKeepsPendingMarks) {
  auto db = open();
  db->check(5);
  db->check(4);
  // Taken from the file, so it holds the committed marks 1, 2 and 5 but not the pending ones on 3
  // and 4.
  const std::string before = dump(catalogue);
  // The error text has to be inspected, which EXPECT_THROW does not offer, so a merge that returns
  // normally is reported by hand.
  try {
    db->merge(GetParam().data);
    ADD_FAILURE() << "merge accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << "message: " << e.what();
  }
  EXPECT_EQ(dump(catalogue), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "evil.db"));
  // Works only if the failed merge undid its own changes and nothing before them: the marks on 3
  // and 4 must still be in the open transaction.
  db->commit();
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4, 5}));
}

// Valid by itself and expects four values. Cases that pair it with a bad version part, or follow a
// good row with a bad one, check that an acceptable file row is not kept when something later
// fails.
const char* kInsertF = "INSERT OR REPLACE INTO f (fid, pfid, path, type) VALUES (?, ?, ?, ?)";

// The cases cover a wrong shape, forbidden statements, values that cannot be bound and errors
// while running. DROP TABLE is reported as a delete on sqlite_master because SQLite asks its
// authorizer about that step first. INSERT OR ROLLBACK is refused because on a conflict SQLite
// would end the whole transaction and the pending mark would go with it. In the last case the
// second row repeats vid 1, so the failure comes after rows have been written.
INSTANTIATE_TEST_SUITE_P(
    Merge, RefusedMergeTest,
    ::testing::Values(
        FailingMerge{"ShortAnswer", Value::array({{{"sql", kInsertF}, {"data", {{8, 1, "/x", "File"}}}}}),
                     "a file part and a version part"},
        FailingMerge{"MissingData", Value::array({{{"sql", kInsertF}}, {{"sql", "SELECT 1"}, {"data", Value::array()}}}),
                     "no \"data\""},
        FailingMerge{"Attach", answer("ATTACH ? AS evil", {{"evil.db"}}), "not authorized: ATTACH"},
        FailingMerge{"Detach", answer("DETACH ?", {{"main"}}), "not authorized: DETACH"},
        FailingMerge{"DropTable", answer("DROP TABLE b", {Value::array()}), "not authorized: DELETE sqlite_master"},
        FailingMerge{"CreateTrigger",
                     answer("CREATE TRIGGER t AFTER UPDATE ON f BEGIN DELETE FROM b; END", {Value::array()}),
                     "not authorized: CREATE_TRIGGER"},
        FailingMerge{"Pragma", answer("PRAGMA writable_schema=ON", {Value::array()}), "not authorized: PRAGMA"},
        FailingMerge{"Commit", answer("COMMIT", {Value::array()}), "not authorized: TRANSACTION"},
        FailingMerge{"OtherTable", answer("INSERT INTO b VALUES (?, ?, ?)", {{"x", "y", "z"}}),
                     "not authorized: INSERT b"},
        FailingMerge{"SecondStatement", answer(std::string(kInsertF) + "; DROP TABLE v", {{8, 1, "/x", "File"}}),
                     "only one statement"},
        FailingMerge{"HostileVersionPart",
                     answer(kInsertF, {{8, 1, "/x", "File"}}, "DELETE FROM info WHERE key=?", {{"k"}}),
                     "not authorized: DELETE info"},
        FailingMerge{"WrongNumberOfValuesInALaterRow",
                     answer(kInsertF, {{8, 1, "/x", "File"}, {9, 1, "/y"}}), "wrong number of values"},
        FailingMerge{"ContainerValue", answer(kInsertF, {{8, 1, Value::array({"/x"}), "File"}}), "unsupported type"},
        FailingMerge{"RollbackConflictClause",
                     answer(kInsertF, {{8, 1, "/x", "File"}}, "INSERT OR ROLLBACK INTO v (vid) VALUES (?)",
                            {{1}, {1}}),
                     "may roll back the whole transaction"},
        FailingMerge{"FailingVersionRowUndoesFileRows",
                     answer(kInsertF, {{8, 1, "/x", "File"}}, "INSERT INTO v (vid) VALUES (?)", {{1}, {1}}),
                     "UNIQUE constraint failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A merge whose statements would make the engine work without end or build huge values is
// stopped, and fails as a refused one does: nothing kept, the pending mark still pending.
struct OverBoundsMerge {
  const char* name;
  std::function<Value()> data;  // built on use: some answers are large
  const char* message;
};

// gtest finds this function by the type of its argument and uses it to print the parameter.
// Without it the report would show the raw bytes of the struct.
void PrintTo(const OverBoundsMerge& merge, std::ostream* out) { *out << merge.name; }

class OverBoundsMergeTest : public LocaldbTest, public ::testing::WithParamInterface<OverBoundsMerge> {};

TEST_P(OverBoundsMergeTest, IsStoppedChangesNothingAndKeepsPendingMarks) {
  auto db = open();
  db->check(5);
  db->check(4);
  const std::string before = dump(catalogue);
  try {
    // The answer is built here, so only the running case holds its large strings in memory.
    db->merge(GetParam().data());
    ADD_FAILURE() << "merge accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << "message: " << e.what();
    EXPECT_EQ(std::string(e.what()).find("lost"), std::string::npos) << "message: " << e.what();
  }
  EXPECT_EQ(dump(catalogue), before);
  // Interrupting a write can make SQLite roll back the entire transaction. Still being inside one
  // shows that the pending mark survived the stopped statement.
  EXPECT_TRUE(db->con().in_transaction());
  db->commit();
  EXPECT_EQ(checked_fids(catalogue), Value::array({1, 2, 3, 4, 5}));
}

// f holds 7 rows: joined with itself 14 times it has 7^14 (about 7 * 10^11) rows.
const char* kRunawayInsert =
    "INSERT INTO f (fid, pfid, path, type) SELECT ?, ?, ?, count(*) "
    "FROM f a, f b, f c, f d, f e, f g, f h, f i, f j, f k, f l, f m, f n, f o";

// The joins are stopped by the work they do, the recursive query is refused for its form, and the
// others exceed a limit on the length of a value or of the statement. The second case stops in the
// version part, so the file row before it must be undone as well.
INSTANTIATE_TEST_SUITE_P(
    Merge, OverBoundsMergeTest,
    ::testing::Values(
        OverBoundsMerge{"RunawayJoin", [] { return answer(kRunawayInsert, {{8, 1, "/x"}}); },
                        "statement stopped: over the budget of"},
        OverBoundsMerge{"RunawayVersionPartAfterFileRows",
                        [] { return answer(kInsertF, {{8, 1, "/x", "File"}}, kRunawayInsert, {{9, 1, "/y"}}); },
                        "statement stopped: over the budget of"},
        OverBoundsMerge{"RecursiveCount",
                        [] {
                          // Would count to 10^12 without joining anything. The expected message
                          // shows that recursion is refused outright and not left to run into the
                          // budget.
                          return answer("INSERT INTO f (fid, pfid, path, type) SELECT ?, ?, ?, max(n) FROM "
                                        "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                                        "WHERE n < 1000000000000) SELECT n FROM c)",
                                        {{8, 1, "/x"}});
                        },
                        "not authorized: RECURSIVE"},
        OverBoundsMerge{"GigabyteZeroblob",
                        [] {
                          // The size is just a number in the text: a very short statement asks for
                          // 1,000,000,000 bytes, so measuring the answer that was sent could not
                          // catch it.
                          return answer("INSERT INTO f (fid, pfid, path, type, meta) "
                                        "VALUES (?, ?, ?, ?, zeroblob(1000000000))",
                                        {{8, 1, "/x", "File"}});
                        },
                        "too big"},
        OverBoundsMerge{"ComputedGiantText",
                        [] {
                          // hex writes two characters per byte, so 10,000,000 zero bytes become
                          // 20,000,000 characters. The large value arises inside the engine and is
                          // neither sent nor bound.
                          return answer("INSERT INTO f (fid, pfid, path, type, meta) "
                                        "VALUES (?, ?, ?, ?, hex(zeroblob(10000000)))",
                                        {{8, 1, "/x", "File"}});
                        },
                        "too big"},
        OverBoundsMerge{"SentGiantText",
                        [] { return answer(kInsertF, {{8, 1, std::string(20 << 20, 'x'), "File"}}); },
                        "too big"},
        OverBoundsMerge{"GiantStatement",
                        [] { return answer(std::string(kInsertF) + " /*" + std::string(2 << 20, '*') + "*/",
                                           {{8, 1, "/x", "File"}}); },
                        "too long"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocaldbTest, MergeKeepsLargeRowsAndLargeAnswersFarInsideTheBounds) {
  auto db = open();
  Value rows = Value::array();
  // Fids 100 to 50,099 give 50,000 rows, enough to show that the budget does not stop a large but
  // honest answer.
  for (int fid = 100; fid < 50'100; ++fid) {
    rows.push_back(Value::array({fid, 1, strprintf("/home/f%d", fid), "File", R"({"size": 1})"}));
  }
  // One value of 4,194,304 characters must pass, while the cases above fail at about 20 million,
  // so the limit on a value lies between the two.
  rows.push_back(Value::array({8, 1, "/home/big", "File", std::string(4 << 20, 'm')}));
  // The version part is a single statement that touches every child of /home, 50,002 rows with
  // /home/u and /home/big, so one long statement has to fit in the budget too.
  db->merge(answer("INSERT INTO f (fid, pfid, path, type, meta) VALUES (?, ?, ?, ?, ?)", rows,
                   "UPDATE f SET loaded = 1 WHERE pfid = ?", {{1}}));
  // 7 rows from the fixture, 50,000 from the loop and the big one make 50,008.
  EXPECT_EQ(query(catalogue, "SELECT count(*) AS n, max(length(meta)) AS m FROM f").at(0),
            (Value{{"n", 50'008}, {"m", 4 << 20}}));
  // The bounds end with the merge.
  EXPECT_EQ(db->con().prepare("SELECT length(hex(zeroblob(10000000))) AS n").fetch_one(), (Value{{"n", 20'000'000}}));
}

// ---- browsing and history ----

// Directory /r (fid 10) at backup 0003 holds A (deleted by 0003), B (virtual 1, deleted),
// C (no version) and D (live). Directory /s (20) holds the folder /s/a (deleted) with /s/a/x
// (live) and /s/a/y (no version), and the file /s/b (live). Root /z has virtual 2.
constexpr const char* kHistory = R"sql(
INSERT INTO f (fid, pfid, path, type, virtual) VALUES
  (10, -1, '/r', 'Dir', 0), (11, 10, '/r/A', 'File', 0), (12, 10, '/r/B', 'File', 1),
  (13, 10, '/r/C', 'File', 0), (14, 10, '/r/D', 'File', 0),
  (20, -1, '/s', 'Dir', 0), (21, 20, '/s/a', 'Dir', 0), (22, 21, '/s/a/x', 'File', 0),
  (23, 21, '/s/a/y', 'File', 0), (24, 20, '/s/b', 'File', 0), (25, 20, '/s/l', 'Link', 0),
  (30, -1, '/z', 'Dir', 2);
INSERT INTO v (vid, fid, bid, type, meta) VALUES
  (1, 11, '0002', 'file', 'a2'), (2, 11, '0003', 'deleted', NULL), (3, 12, '0003', 'deleted', NULL),
  (4, 14, '0001', 'file', 'd1'), (5, 21, '0001', 'dir', NULL), (6, 21, '0002', 'deleted', NULL),
  (7, 22, '0001', 'file', 'x1'), (8, 24, '0001', 'file', 'b1'), (9, 11, '0009', 'file', 'orphan'),
  (10, 10, '0001', 'dir', NULL);
INSERT INTO b (bid, date, status) VALUES
  ('0001', '1970-01-01 00:01:40', 'ok'), ('0002', '2024-03-05 10:20:30', 'ok'), ('0003', 'not a date', 'ko');
INSERT INTO info (key, data) VALUES ('user_nom_machine', 'pc'), ('k', '1'), ('k', '2');
INSERT INTO stat (id, date, end_time, elapsed_time, source_files, source_file_size, send_tar_file_size) VALUES
  (3, '1970-01-01 00:01:40', '1970-01-01 00:02:00', 20, 4, 5, 6),
  (7, '1970-01-01 00:03:20', NULL, 0, 0, 0, 0);
)sql";

// Version 9 belongs to backup 0009, for which b has no row. Queries that go by versions alone see
// it, and those that need the backup's date do not.
class BrowseTest : public LocaldbTest {
 protected:
  BrowseTest() : LocaldbTest(kHistory) {}
};

TEST_F(BrowseTest, RootDirListsEveryRootWithoutCallback) {
  auto db = open();
  // /z is listed although it has virtual 2, and /s although it has no version: roots are not
  // filtered as children are.
  EXPECT_EQ(paths(db->getRootDir()), (std::vector<std::string>{"/r", "/s", "/z"}));
  EXPECT_TRUE(loads.empty());
}

TEST_F(BrowseTest, ListingLeavesOutChildrenDeletedAtTheBackup) {
  auto db = open();
  // A has a file version at 0002, a deletion at 0003 and a file version at 0009. The latest one
  // not after the chosen backup decides: at 0003 that is the deletion, at 0002 the file, and
  // without a backup 0009 wins. B stays in every list because virtual 1 is exempt from the test,
  // and C is never listed because it has no version.
  const struct {
    const char* name;
    Value bid;
    std::vector<std::string> listed;
  } cases[] = {
      {"at 0003: A deleted, C never backed up", "0003", {"/r/B", "/r/D"}},
      {"at 0002: A's later deletion does not hide it", "0002", {"/r/A", "/r/B", "/r/D"}},
      // Overall, A's latest version is the one of backup 0009, which is no deletion.
      {"null: latest version overall", nullptr, {"/r/A", "/r/B", "/r/D"}},
      {"0: latest version overall", 0, {"/r/A", "/r/B", "/r/D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths(db->getFilesPfid(10, c.bid)), c.listed);
  }
}

TEST_F(BrowseTest, ListingWithAllShowsEveryChildAndRunsNoDeletionTest) {
  // With the version table out of the way, any query that tests for deletion must fail. The first
  // listing succeeding proves that it never asks, and the second one shows that the trap works.
  testing::run_sql(catalogue, "ALTER TABLE v RENAME TO v_gone;");
  auto db = open();
  EXPECT_EQ(paths(db->getFilesPfid(10, "0003", false, 0, true)),
            (std::vector<std::string>{"/r/A", "/r/B", "/r/C", "/r/D"}));
  EXPECT_THROW((void)paths(db->getFilesPfid(10, "0003")), SqliteError);
}

TEST_F(BrowseTest, RecursiveListingIsDepthFirstAndTestsEveryNestedRow) {
  auto db = open();
  // /s/a is deleted and so not listed, yet the walk still goes down into it and finds the live
  // /s/a/x.
  EXPECT_EQ(paths(db->getFilesPfid(20, nullptr, true)), (std::vector<std::string>{"/s/a/x", "/s/b"}));
  // Asking for all shows the deleted /s/a and the versionless /s/l, but not /s/a/y, which has no
  // version either: the exemption holds for the first level, and nested rows are still tested.
  EXPECT_EQ(paths(db->getFilesPfid(20, nullptr, true, 1, true)),
            (std::vector<std::string>{"/s/a", "/s/a/x", "/s/b", "/s/l"}));
  // Each of the two listings calls once for 20 and once for 21. Files and the link are not
  // descended into, so they cause no call.
  EXPECT_EQ(loads, (std::vector<Load>{{"", 20}, {"", 21}, {"", 20}, {"", 21}}));
}

TEST_F(BrowseTest, ListingRunsNothingUntilTheFirstItemAndEachLevelCallsTheCallbackFirst) {
  auto db = open();
  on_load = [](Localdb& d, const std::string&, std::int64_t pfid) {
    // The callback runs for every level, starting with 20. The guard makes the insert happen once,
    // when the walk reaches /s/a.
    if (pfid != 21) return;
    d.merge(answer("INSERT INTO f (fid, pfid, path, type) VALUES (?, ?, ?, ?)", {{26, 21, "/s/a/new", "File"}},
                   "INSERT INTO v (vid, fid, bid, type) VALUES (?, ?, ?, ?)", {{50, 26, "0001", "file"}}));
  };
  auto listing = db->getFilesPfid(20, nullptr, true);
  EXPECT_TRUE(loads.empty());
  // The merged file shows up because a level is queried after its callback has returned. It
  // precedes x although its fid 26 is higher than 22, so the listing does not follow the fids.
  EXPECT_EQ(paths(std::move(listing)), (std::vector<std::string>{"/s/a/new", "/s/a/x", "/s/b"}));
  // Entry 22 is a file without children. The callback is still called for it, since the listing
  // learns that there is nothing below only from its query.
  auto empty = db->getFilesPfid(22);
  EXPECT_EQ(empty.next(), std::nullopt);
  EXPECT_EQ(loads.back(), (Load{"", 22}));
}

TEST_F(BrowseTest, GetFilesListsTheEntryThenItsChildren) {
  auto db = open();
  auto files = db->getFiles("/r", "0003");
  EXPECT_TRUE(loads.empty());
  EXPECT_EQ(files.next().value(), (Row{{"fid", 10}, {"path", "/r"}, {"virtual", 0}, {"type", "Dir"}, {"loaded", 1}}));
  // The same sequence goes on after the entry was taken from it, so what remains are the children,
  // filtered for backup 0003.
  EXPECT_EQ(paths(std::move(files)), (std::vector<std::string>{"/r/B", "/r/D"}));
  // /s is absent from the answer while the entries below it are listed, so leaving out the entry
  // does not end the walk.
  EXPECT_EQ(paths(db->getFiles("/s", nullptr, true, 0)), (std::vector<std::string>{"/s/a/x", "/s/b"}));
}

TEST_F(BrowseTest, GetFilesCallsTheCallbackForAPathWithoutCountedEntry) {
  auto db = open();
  EXPECT_TRUE(paths(db->getFiles("/missing")).empty());
  EXPECT_EQ(loads, (std::vector<Load>{{"/missing", 0}}));
  loads.clear();
  // A virtual 2 row does not count at first, so the callback is called with the path. The row is
  // then used all the same, and the listing of its children makes the second call with fid 30.
  EXPECT_TRUE(paths(db->getFiles("/z")).empty());  // virtual 2, no version: not listed, no children
  EXPECT_EQ(loads, (std::vector<Load>{{"/z", 0}, {"", 30}}));
}

TEST_F(BrowseTest, BackupDatesComeInBothFormatsLatestFirst) {
  auto db = open();
  // The backup whose date cannot be read keeps its place with a null date and is not dropped. This
  // list writes dates with slashes, while get_backup below uses dashes.
  EXPECT_EQ(db->getBackups(),
            std::vector<Row>({Row{{"bid", "0003"}, {"formatted_date", nullptr}, {"status", "ko"}},
                              Row{{"bid", "0002"}, {"formatted_date", "05/03/2024 10:20:30"}, {"status", "ok"}},
                              Row{{"bid", "0001"}, {"formatted_date", "01/01/1970 00:01:40"}, {"status", "ok"}}}));
  EXPECT_EQ(db->get_backup("0001"), (Row{{"bid", "0001"}, {"formatted_date", "01-01-1970 00:01:40"}, {"status", "ok"}}));
  EXPECT_EQ(db->get_backup("9999"), std::nullopt);
  testing::run_sql(catalogue, "DELETE FROM b;");
  EXPECT_TRUE(db->getBackups().empty());
}

TEST_F(BrowseTest, StatisticsLatestFirstWithUnixSecondsText) {
  auto db = open();
  const auto stats = db->get_stats();
  ASSERT_EQ(stats.size(), 2u);
  // The dates become seconds since 1970 as text: 00:03:20 is 3 * 60 + 20 = 200, and the older run
  // goes from 100 to 120. A run without an end time keeps a null.
  EXPECT_EQ(stats[0].at("start_date"), "200");
  EXPECT_EQ(stats[0].at("end_date"), nullptr);
  EXPECT_EQ(stats[1], (Row{{"start_date", "100"}, {"end_date", "120"}, {"elapsed_time", 20}, {"source_files", 4},
                           {"source_file_size", 5}, {"send_tar_file_size", 6}}));
}

TEST_F(BrowseTest, InfosMapKeysToDataAndALaterRowWins) {
  auto db = open();
  EXPECT_EQ(db->get_infos(), (Value{{"user_nom_machine", "pc"}, {"k", "2"}}));
  testing::run_sql(catalogue, "DELETE FROM info;");
  EXPECT_EQ(db->get_infos(), Value::object());
}

TEST_F(BrowseTest, ChildDirectoriesIncludeDeletedOnesAndNothingElse) {
  auto db = open();
  // Under /s, 21 is a directory, 24 a file and 25 a link. The deletion of 21 plays no part here.
  EXPECT_EQ(db->get_child_directories(20), std::vector<Row>({Row{{"fid", 21}}}));
  EXPECT_TRUE(loads.empty());
}

TEST_F(BrowseTest, VersionQueries) {
  auto db = open();
  EXPECT_EQ(db->get_vid(21), nullptr);             // latest is a deletion
  EXPECT_EQ(db->get_vid(21, "0001"), 5);           // that backup's version only
  // Given a backup, get_vid accepts only a version made by that very backup. Listings and
  // is_deleted would fall back to the latest earlier one, here the deletion of 0003.
  EXPECT_EQ(db->get_vid(11, "0004"), nullptr);     // no version made by that backup
  EXPECT_EQ(db->get_vid(13), nullptr);
  EXPECT_EQ(db->get_meta_vid(1), "a2");
  EXPECT_EQ(db->get_meta_vid(99), nullptr);
  EXPECT_EQ(db->getVersions("/s/a"), std::vector<Row>({Row{{"vid", 5}, {"date", "1970-01-01 00:01:40"}, {"type", "dir"}},
                                                      Row{{"vid", 6}, {"date", "2024-03-05 10:20:30"}, {"type", "deleted"}}}));
  // Of the two versions with a known backup, the deletion at 0003 lies after the given one, so
  // only the file version of 0002 is left.
  EXPECT_EQ(db->getVersions("/r/A", "0002").size(), 1u);
  EXPECT_EQ(db->getVersions("/r/A").size(), 2u);  // the version of the unknown backup 0009 is not listed
  EXPECT_TRUE(db->getVersions("/missing").empty());
  EXPECT_EQ(db->getAllFiles().size(), 10u);
  EXPECT_EQ(db->getAllFilesAndDirectories().size(), 12u);
}

TEST_F(BrowseTest, IsDeletedJudgesTheLatestVersionAtOrBeforeTheBackup) {
  auto db = open();
  // Having no version to judge by counts as deleted. The same rule gives the last result below,
  // where the only version, 0001, is later than the backup asked for.
  EXPECT_TRUE(db->is_deleted(13));            // no version at all
  EXPECT_FALSE(db->is_deleted(11));           // latest overall: 0009
  EXPECT_TRUE(db->is_deleted(11, "0003"));
  EXPECT_FALSE(db->is_deleted(11, "0002"));
  EXPECT_TRUE(db->is_deleted(14, "0000"));    // only later versions
}

}  // namespace
}  // namespace vclient
