/*
 * Checks which job ids are accepted and which raise a ValueError, from spaces and accented letters
 * to separators, a reserved name and control characters.
 */
#include "vclient/jobId.hpp"

#include <gtest/gtest.h>

#include "vclient/error.hpp"

namespace vclient {
namespace {

TEST(CheckJobId, AcceptsOrdinaryIds) {
  for (const char* id : {"backup1", "my job", "Sauvegarde-été_2"}) {
    SCOPED_TRACE(id);
    EXPECT_NO_THROW(check_job_id(id));
  }
}

TEST(CheckJobId, RefusesIdsThatCouldEscapeOrSplit) {
  const struct {
    const char* name;
    // A string with its own length, because a plain pointer would end the nul row at "a".
    std::string id;
  } rows[] = {
      {"empty", ""},
      {"global section", "___"},
      {"dot splits dotted keys", "a.b"},
      {"parent folder", ".."},
      {"slash", "a/b"},
      {"backslash", "a\\b"},
      {"nul", std::string("a\0b", 3)},
      {"line feed", "a\nb"},
      {"delete", "a\x7f"},
      {"c1 control", "a\xc2\x85"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(check_job_id(row.id), ValueError);
  }
}

}  // namespace
}  // namespace vclient
