/*
 * Runs one table of SQL statements through sql_has_keyword, with ROLLBACK as the word to find. A
 * hit must be a whole word outside string literals, quoted identifiers and comments, and its
 * letter case doesn't matter.
 */
#include "vclient/db/sqlText.hpp"

#include <gtest/gtest.h>

namespace vclient {
namespace {

TEST(SqlHasKeyword, FindsTheWordOnlyOutsideLiteralsAndComments) {
  const struct {
    const char* name;
    const char* sql;
    bool found;
  } rows[] = {
      {"conflict clause", "INSERT OR ROLLBACK INTO f VALUES (?)", true},
      {"lower case", "insert or rollback into f values (?)", true},
      {"on conflict", "INSERT INTO f VALUES (?) ON CONFLICT(fid) DO NOTHING; -- x", false},
      {"upsert rollback", "CREATE TABLE t (a UNIQUE ON CONFLICT ROLLBACK)", true},
      {"in a text literal", "INSERT INTO f VALUES ('ROLLBACK')", false},
      {"doubled quote inside literal", "INSERT INTO f VALUES ('it''s ROLLBACK')", false},
      {"quoted identifier", "INSERT INTO \"rollback\" VALUES (1)", false},
      {"backquoted identifier", "INSERT INTO `rollback` VALUES (1)", false},
      {"bracketed identifier", "INSERT INTO [rollback] VALUES (1)", false},
      {"line comment", "INSERT INTO f VALUES (1) -- ROLLBACK", false},
      {"block comment", "INSERT /* ROLLBACK */ INTO f VALUES (1)", false},
      {"part of a longer word", "INSERT INTO f (rollback_count) VALUES (1)", false},
      {"after a comment", "INSERT /* x */ OR\nROLLBACK INTO f VALUES (1)", true},
      {"unterminated literal", "INSERT INTO f VALUES ('ROLLBACK", false},
  };
  for (const auto& row : rows) {
    // The trace puts the row's name into a failure message, as the rows share one assertion.
    SCOPED_TRACE(row.name);
    // The keyword goes in as upper case, so the lower case row shows that the statement's case is
    // ignored. A literal with no closing quote runs to the end of the text, which hides its
    // ROLLBACK.
    EXPECT_EQ(sql_has_keyword(row.sql, "ROLLBACK"), row.found);
  }
}

}  // namespace
}  // namespace vclient
