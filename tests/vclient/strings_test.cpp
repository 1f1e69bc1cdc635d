#include "vclient/strings.hpp"

#include <gtest/gtest.h>

namespace vclient {
namespace {

TEST(AsciiCase, LowersAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89t\xC3\xA9 Z@[`"), "content-type: \xC3\x89t\xC3\xA9 z@[`");
  EXPECT_TRUE(iequals("Vserver-Key", "vSERVER-key"));
  EXPECT_FALSE(iequals("key", "keys"));
  EXPECT_FALSE(iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  EXPECT_TRUE(istarts_with("HTTP/1.1 200", "http/"));
  EXPECT_FALSE(istarts_with("HT", "http"));
}

TEST(Strprintf, FormatsTextsLongerThanAnyFixedBuffer) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(strprintf("%s-%d", long_text.c_str(), 42), long_text + "-42");
  EXPECT_EQ(strprintf("%s", ""), "");
}

}  // namespace
}  // namespace vclient
