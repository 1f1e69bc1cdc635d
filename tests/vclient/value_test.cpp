/*
 * Checks which JSON values count as true and how deep nested lists and maps are counted.
 */
#include "vclient/value.hpp"

#include <gtest/gtest.h>

namespace vclient {
namespace {

TEST(Truthy, FollowsTheOriginalTruthRules) {
  const struct {
    const char* name;
    Value value;
    bool expected;
  } cases[] = {
      {"null", nullptr, false},          {"false", false, false},
      {"true", true, true},              {"zero", 0, false},
      {"one", 1, true},                  {"negative", -1, true},
      {"zero float", 0.0, false},        {"float", 0.5, true},
      {"empty text", "", false},         {"text zero", "0", true},
      {"empty list", Value::array(), false}, {"list", Value::array({0}), true},
      {"empty map", Value::object(), false}, {"map", Value{{"a", nullptr}}, true},
      {"unsigned zero", std::uint64_t{0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truthy(c.value), c.expected);
  }
}

TEST(NestingDepth, CountsTheDeepestBranchWithoutRecursing) {
  EXPECT_EQ(nesting_depth(Value(1)), 0u);
  EXPECT_EQ(nesting_depth(Value::array()), 1u);
  // One level each for the outer map, the list under a, the map inside it and the empty list under
  // b, which makes four.
  EXPECT_EQ(nesting_depth(Value::parse(R"({"a": [1, {"b": []}], "c": 2})")), 4u);
  // A depth at which one call per level could exhaust the stack.
  const std::size_t depth = 300000;
  EXPECT_EQ(nesting_depth(Value::parse(std::string(depth, '[') + std::string(depth, ']'))), depth);
}

}  // namespace
}  // namespace vclient
