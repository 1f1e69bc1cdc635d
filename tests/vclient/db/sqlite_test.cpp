/*
 * Drives SqliteConnection against a real database file and checks its transactions, value binding,
 * row maps, error texts and guards. The fixture opens one connection on a new file with table t;
 * helpers that take the file path show what has been committed, apart from what the connection
 * itself sees. The guards apply to the connection for as long as they are in scope, so tests use
 * inner blocks to compare the behaviour under a guard with that after it.
 */
#include "vclient/db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testsupport/catalogue.hpp"
#include "testsupport/tempDir.hpp"

namespace vclient {
namespace {

using testing::query;

class SqliteTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so con is already open on the file when t is
  // created.
  SqliteTest() { testing::run_sql(file, "CREATE TABLE t (a, b);"); }

  // Reads by file path and not through con, so rows in con's open transaction are not counted.
  [[nodiscard]] std::size_t committed_rows() const {
    return query(file, "SELECT * FROM t").size();
  }

  // The order of these members matters: file is built from dir and con from file. Destruction runs
  // the other way, so con goes before dir.
  testing::TempDir dir;
  std::filesystem::path file = dir / "t.db";
  SqliteConnection con{file.string()};
};

TEST_F(SqliteTest, RowChangeOpensTransactionThatOnlyCommitEnds) {
  auto insert = con.prepare("INSERT INTO t VALUES (?, ?)");
  con.execute_many(insert, Value::array({Value::array({1, "x"})}));
  EXPECT_TRUE(con.in_transaction());
  EXPECT_EQ(committed_rows(), 0u);
  con.commit();
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(committed_rows(), 1u);
}

TEST_F(SqliteTest, QueriesOpenNoTransaction) {
  con.prepare("SELECT * FROM t").fetch_all();
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(SqliteTest, CloseDropsUncommittedRows) {
  auto insert = con.prepare("INSERT INTO t VALUES (?, ?)");
  con.execute_many(insert, Value::array({Value::array({1, 2})}));
  con.close();
  EXPECT_EQ(committed_rows(), 0u);
  EXPECT_THROW(con.prepare("SELECT 1"), Error);
}

TEST_F(SqliteTest, ExecuteManyRefusesRowWithWrongNumberOfValuesAndStopsThere) {
  auto insert = con.prepare("INSERT INTO t VALUES (?, ?)");
  const Value rows = Value::array({Value::array({1, 2}), Value::array({3}), Value::array({4, 5})});
  // The row {1, 2} is already inserted when {3} fails, and {4, 5} is not reached. The exception
  // doesn't roll back, so the commit keeps one row.
  EXPECT_THROW(con.execute_many(insert, rows), ValueError);
  con.commit();
  EXPECT_EQ(query(file, "SELECT a FROM t"), std::vector<Value>({Value{{"a", 1}}}));
}

TEST_F(SqliteTest, BindsScalarsAndRefusesContainers) {
  auto insert = con.prepare("INSERT INTO t VALUES (?, ?)");
  // The columns of t have no declared type, so SQLite stores the bound values without converting
  // them. Booleans come back as the integers 1 and 0.
  con.execute_many(insert, Value::array({Value::array({true, false}), Value::array({nullptr, 2.5})}));
  con.commit();
  EXPECT_EQ(query(file, "SELECT a, b FROM t ORDER BY rowid"),
            std::vector<Value>({Value{{"a", 1}, {"b", 0}}, Value{{"a", nullptr}, {"b", 2.5}}}));
  EXPECT_THROW(con.execute_many(insert, Value::array({Value::array({Value::array(), 1})})), TypeError);
  EXPECT_THROW(con.execute_many(insert, Value::array({Value::array({Value::object(), 1})})), TypeError);
}

TEST_F(SqliteTest, RowMapKeysAreNamesAliasesOrExpressionTextAndLaterDuplicateWins) {
  // Four columns give three keys: the bare 1 is named by its own text, and the second k replaces
  // 'a' with 'b'.
  const auto rows = con.prepare("SELECT 1, 2 AS two, 'a' AS k, 'b' AS k").fetch_all();
  EXPECT_EQ(rows, std::vector<Value>({Value{{"1", 1}, {"two", 2}, {"k", "b"}}}));
}

TEST_F(SqliteTest, DoubleQuotedWordThatNamesNoColumnIsText) {
  EXPECT_EQ(con.prepare("SELECT \"Dir\" AS d").fetch_one(), (Value{{"d", "Dir"}}));
}

TEST_F(SqliteTest, RefusesSecondStatementButAcceptsTrailingCommentsAndSemicolons) {
  EXPECT_NO_THROW(con.prepare("SELECT 1; -- done\n /* really */ ;"));
  EXPECT_THROW(con.prepare("SELECT 1; DROP TABLE t"), ValueError);
  EXPECT_EQ(committed_rows(), 0u);
  // The refusal comes at prepare, before anything runs, so t is still the one entry in the schema.
  EXPECT_EQ(query(file, "SELECT name FROM sqlite_master").size(), 1u);
}

TEST_F(SqliteTest, OpensInDefensiveModeWithTrustedSchemaOff) {
  EXPECT_EQ(con.prepare("PRAGMA trusted_schema").fetch_one(), (Value{{"trusted_schema", 0}}));
  con.exec("PRAGMA writable_schema=ON");
  EXPECT_THROW(con.exec("UPDATE sqlite_master SET sql='x' WHERE name='t'"), SqliteError);
}

TEST_F(SqliteTest, AuthorizerRefusalNamesTheAction) {
  // The callback refuses whatever it is asked, and the guard needs a name to live to the end of
  // the test.
  SqliteConnection::AuthorizerGuard guard(con, [](const AuthRequest&) { return false; });
  try {
    (void)con.prepare("ATTACH 'x.db' AS x");
    // Without FAIL the test would pass when nothing is thrown, since the checks are in the catch
    // block.
    FAIL() << "not refused";
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("not authorized: ATTACH"), std::string::npos) << e.what();
  }
}

TEST_F(SqliteTest, EngineErrorCarriesFileAndCause) {
  try {
    (void)con.prepare("SELECT nope FROM t");
    FAIL() << "no error";
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()), "sqlite: " + file.string() + ": no such column: nope");
  }
}

TEST_F(SqliteTest, QueryOneGivesTheFirstRowEachTimeOrNothing) {
  testing::run_sql(file, "INSERT INTO t VALUES (1, 'x'), (1, 'y');");
  const std::string sql = "SELECT b FROM t WHERE a=? ORDER BY b";
  EXPECT_EQ(con.query_one(sql, Value::array({1})), (Value{{"b", "x"}}));
  EXPECT_EQ(con.query_one(sql, Value::array({1})), (Value{{"b", "x"}}));  // not the second row
  EXPECT_EQ(con.query_one(sql, Value::array({2})), std::nullopt);
  // The statement has one mark and gets no values, which is a ValueError as in execute_many;
  // faults found by the engine are SqliteError.
  EXPECT_THROW((void)con.query_one(sql, Value::array()), ValueError);
  EXPECT_THROW((void)con.query_one("SELECT nope FROM t", nullptr), SqliteError);
}

// Ten rows, so that a join of t with itself n times has 10^n rows.
constexpr const char* kTenRows =
    "INSERT INTO t VALUES (0, 0), (1, 1), (2, 2), (3, 3), (4, 4), (5, 5), (6, 6), (7, 7), (8, 8), (9, 9);";
// Ten aliases give 10^10 rows, far beyond what 1,000,000 steps can visit, so the statement can end
// only by being stopped.
constexpr const char* kRunaway = "SELECT count(*) FROM t a, t b, t c, t d, t e, t f, t g, t h, t i, t j";

TEST_F(SqliteTest, BoundsStopARunawayStatementByItsStepCountAndEndWithTheGuard) {
  testing::run_sql(file, kTenRows);
  {
    SqliteConnection::BoundsGuard guard(con, {1 << 20, 1 << 16, 99, 1'000'000});
    try {
      (void)con.prepare(kRunaway).fetch_one();
      FAIL() << "not stopped";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.code(), SQLITE_INTERRUPT);
      EXPECT_EQ(std::string(e.what()),
                "sqlite: " + file.string() + ": statement stopped: over the budget of 1000000 engine steps");
    }
    // The budget is spent for every statement run under the guard.
    EXPECT_THROW((void)con.prepare("SELECT count(*) FROM t a, t b, t c, t d").fetch_one(), SqliteError);
  }
  // This join of 10^4 rows was refused inside the block, so it was the spent budget that stopped
  // it, and the connection stays usable after an interrupt.
  EXPECT_EQ(con.prepare("SELECT count(*) AS n FROM t a, t b, t c, t d").fetch_one(), (Value{{"n", 10000}}));
}

TEST_F(SqliteTest, BoundsLimitValuesStatementsAndMarksAndEndWithTheGuard) {
  // 11 + 70,000 + 2 = 70,013 characters, over the statement bound of 1 << 16 = 65,536.
  const std::string long_sql = "SELECT 1 /*" + std::string(70'000, '*') + "*/";
  // hex writes two characters for each byte, so 600,000 bytes become 1,200,000 characters. The
  // blob alone would fit in the value bound of 1 << 20 = 1,048,576; its hex text does not.
  const std::string big_value = "SELECT length(hex(zeroblob(600000))) AS n";  // 1.2 MB of text
  const std::string many_marks = "SELECT ?100";
  {
    // The step budget is a thousand times larger than in the test above, so that the other three
    // bounds are what stops these statements.
    SqliteConnection::BoundsGuard guard(con, {1 << 20, 1 << 16, 99, 1'000'000'000});
    EXPECT_THROW((void)con.prepare(long_sql), SqliteError);
    EXPECT_THROW((void)con.prepare(big_value).fetch_one(), SqliteError);
    EXPECT_THROW((void)con.prepare("SELECT zeroblob(1000000000)").fetch_one(), SqliteError);
    EXPECT_THROW((void)con.prepare(many_marks), SqliteError);
    auto insert = con.prepare("INSERT INTO t VALUES (?, ?)");
    // 2 << 20 is 2,097,152 bytes, twice the value bound. The refusal comes at binding, before the
    // insert runs.
    EXPECT_THROW(insert.bind_text(1, std::string(2 << 20, 'x')), SqliteError);
  }
  EXPECT_NO_THROW((void)con.prepare(long_sql));
  EXPECT_EQ(con.prepare(big_value).fetch_one(), (Value{{"n", 1200000}}));
  EXPECT_NO_THROW((void)con.prepare(many_marks));
}

}  // namespace
}  // namespace vclient
