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

}  // namespace
}  // namespace vclient
