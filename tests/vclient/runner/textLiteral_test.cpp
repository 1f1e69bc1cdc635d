/*
 * Compares the output of text_literal and text_map_literal with complete expected strings, so a
 * wrong quote, prefix or escape fails the test. A table of named rows feeds one parameterised
 * test, and the map form has a test of its own.
 */
#include "vclient/runner/textLiteral.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vclient {
namespace {

struct LiteralCase {
  // Becomes the last part of the test name, so it may hold only letters, digits and underscores
  // and must differ between rows.
  const char* name;
  std::string text;
  std::string literal;
};

class TextLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(TextLiteralTest, WritesTheQuotedLiteral) {
  EXPECT_EQ(text_literal(GetParam().text), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextLiteralTest,
    ::testing::Values(
        LiteralCase{"Plain", "/data/disk.img", "u'/data/disk.img'"},
        LiteralCase{"Empty", "", "u''"},
        LiteralCase{"SingleQuoteChoosesDoubleQuotes", "it's", "u\"it's\""},
        LiteralCase{"DoubleQuoteKeepsSingleQuotes", "say \"hi\"", "u'say \"hi\"'"},
        LiteralCase{"BothQuotesEscapeTheSingleOne", "a'b\"c", "u'a\\'b\"c'"},
        LiteralCase{"BackslashIsDoubled", "C:\\Data\\x", "u'C:\\\\Data\\\\x'"},
        LiteralCase{"TabLineFeedCarriageReturn", "a\tb\nc\rd", "u'a\\tb\\nc\\rd'"},
        LiteralCase{"ControlBytesAndDelete", std::string("\x01\x1f\x7f\0", 4),
                    "u'\\x01\\x1f\\x7f\\x00'"},
        LiteralCase{"LatinOneAsTwoHexDigits", "caf\xc3\xa9 \xc2\x80", "u'caf\\xe9 \\x80'"},
        LiteralCase{"BasicPlaneAsFourHexDigits", "\xe2\x82\xac\xc4\x80", "u'\\u20ac\\u0100'"},
        LiteralCase{"AstralAsEightHexDigits", "\xf0\x9f\x98\x80", "u'\\U0001f600'"},
        LiteralCase{"InvalidByteAsItsValue", "a\xff", "u'a\\xff'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys are given in descending order, d before c, so an output sorted by key would fail.
TEST(TextMapLiteralTest, WritesEntriesInTheirOrder) {
  EXPECT_EQ(text_map_literal({}), "{}");
  EXPECT_EQ(text_map_literal({{"d:\\", "\\\\?\\S1"}, {"c:\\", "P"}}),
            "{u'd:\\\\': u'\\\\\\\\?\\\\S1', u'c:\\\\': u'P'}");
}

}  // namespace
}  // namespace vclient
