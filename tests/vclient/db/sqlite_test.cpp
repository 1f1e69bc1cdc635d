#include "vclient/db/sqlite.hpp"

#include <gtest/gtest.h>

#include "testsupport/catalogue.hpp"
#include "testsupport/tempDir.hpp"

namespace vclient {
namespace {

using testing::query;

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() { testing::run_sql(file, "CREATE TABLE t (a, b);"); }

  [[nodiscard]] std::size_t committed_rows() const {
    return query(file, "SELECT * FROM t").size();
  }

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
  EXPECT_THROW(con.execute_many(insert, rows), ValueError);
  con.commit();
  EXPECT_EQ(query(file, "SELECT a FROM t"), std::vector<Value>({Value{{"a", 1}}}));
}

TEST_F(SqliteTest, BindsScalarsAndRefusesContainers) {
  auto insert = con.prepare("INSERT INTO t VALUES (?, ?)");
  con.execute_many(insert, Value::array({Value::array({true, false}), Value::array({nullptr, 2.5})}));
  con.commit();
  EXPECT_EQ(query(file, "SELECT a, b FROM t ORDER BY rowid"),
            std::vector<Value>({Value{{"a", 1}, {"b", 0}}, Value{{"a", nullptr}, {"b", 2.5}}}));
  EXPECT_THROW(con.execute_many(insert, Value::array({Value::array({Value::array(), 1})})), TypeError);
  EXPECT_THROW(con.execute_many(insert, Value::array({Value::array({Value::object(), 1})})), TypeError);
}

TEST_F(SqliteTest, RowMapKeysAreNamesAliasesOrExpressionTextAndLaterDuplicateWins) {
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
  EXPECT_EQ(query(file, "SELECT name FROM sqlite_master").size(), 1u);
}

TEST_F(SqliteTest, OpensInDefensiveModeWithTrustedSchemaOff) {
  EXPECT_EQ(con.prepare("PRAGMA trusted_schema").fetch_one(), (Value{{"trusted_schema", 0}}));
  con.exec("PRAGMA writable_schema=ON");
  EXPECT_THROW(con.exec("UPDATE sqlite_master SET sql='x' WHERE name='t'"), SqliteError);
}

TEST_F(SqliteTest, AuthorizerRefusalNamesTheAction) {
  SqliteConnection::AuthorizerGuard guard(con, [](const AuthRequest&) { return false; });
  try {
    (void)con.prepare("ATTACH 'x.db' AS x");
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

}  // namespace
}  // namespace vclient
