/*
 * Checks the JSON writer against exact texts, since spacing, escapes and number formats are part
 * of its contract. Values it cannot express, such as NaN or text that is not UTF-8, must raise a
 * ValueError. Float texts are also parsed back to show that no precision is lost.
 */
#include "vclient/jsonText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "vclient/error.hpp"

namespace vclient {
namespace {

struct JsonCase {
  const char* name;
  Value value;
  const char* text;
};

// Texts as the original system wrote them.
TEST(JsonDumps, WritesTheOriginalTexts) {
  // The float rows sit on both sides of the switch to exponent form: 1e15 is written out and 1e16
  // is not, 0.0001 is written out and 1e-05 is not.
  const JsonCase cases[] = {
      {"null", nullptr, "null"},
      {"booleans", Value::array({true, false}), "[true, false]"},
      {"integers", Value::array({0, -7, 1234567890123LL}), "[0, -7, 1234567890123]"},
      {"unsigned", std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {"whole float", 100.0, "100.0"},
      {"tenth", 0.1, "0.1"},
      {"large exponent", 1e16, "1e+16"},
      {"just below exponent", 1e15, "1000000000000000.0"},
      {"small exponent", 1e-05, "1e-05"},
      {"just above small exponent", 0.0001, "0.0001"},
      {"negative zero", -0.0, "-0.0"},
      {"long fraction", 1700000000.25, "1700000000.25"},
      {"tiny with digits", 1.5e-7, "1.5e-07"},
      {"huge", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"third", 1.0 / 3.0, "0.3333333333333333"},
      {"plain text", "abc", "\"abc\""},
      {"two-character escapes", "\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
      {"other controls", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"slash kept", "a/b", "\"a/b\""},
      {"latin", "caf\xc3\xa9", "\"caf\\u00e9\""},
      {"cjk", "\xe6\x97\xa5", "\"\\u65e5\""},
      {"astral", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"empty list", Value::array(), "[]"},
      {"empty map", Value::object(), "{}"},
      {"nested", Value::parse(R"({"b": [1, {"c": null}], "a": {"d": "x"}})"),
       "{\"b\": [1, {\"c\": null}], \"a\": {\"d\": \"x\"}}"},
      {"non-ascii key", Value{{"\xc3\xa9t\xc3\xa9", 1}}, "{\"\\u00e9t\\u00e9\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_dumps(c.value), c.text);
  }
}

// The number sits inside a list, so the check has to reach nested values as well.
TEST(JsonDumps, RefusesNanAndInfinities) {
  for (double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW((void)json_dumps(Value::array({x})), ValueError);
  }
}

TEST(JsonDumps, RefusesTextThatIsNotUtf8) {
  // In order: a byte UTF-8 does not use, two cut-off sequences, an overlong nul, a surrogate, and
  // a code point above U+10FFFF.
  const std::string bad[] = {"\xff", "\xc3", "\xe6\x97", "\xc0\x80", "\xed\xa0\x80",
                             "\xf4\x90\x80\x80"};
  for (const auto& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW((void)json_quote(text), ValueError);
  }
}

TEST(JsonDumps, FloatTextReadsBackToTheSameValue) {
  std::uint64_t state = 12345;
  for (int i = 0; i < 2000; ++i) {
    // The wrapping 64-bit generator supplies whole bit patterns, so the doubles are spread over
    // the exponent range, tiny and huge values included.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    double x;
    std::memcpy(&x, &state, sizeof x);
    // Some patterns are NaN or infinity, which have no JSON text.
    if (!std::isfinite(x)) continue;
    EXPECT_EQ(std::strtod(float_repr(x).c_str(), nullptr), x) << float_repr(x);
  }
}

}  // namespace
}  // namespace vclient
