/*
 * Pins the byte layout of tar headers, long names and end padding at the sizes where the format
 * changes.
 */
#include "vclient/lib/tarFormat.hpp"

#include <gtest/gtest.h>

namespace vclient {
namespace {

TEST(TarFormatTest, SizeBeyondTheOctalFieldUsesBase256) {
  TarMember m;
  m.name = "big";
  m.size = std::uint64_t{1} << 33;  // 8 GiB does not fit 11 octal digits
  const std::string h = tar_header(m);
  ASSERT_EQ(h.size(), 512u);
  // The size field starts at byte 124 and has 12 bytes: 0x80 marks base-256, and 2^33 fills the
  // last five as 02 00 00 00 00.
  EXPECT_EQ(static_cast<unsigned char>(h[124]), 0x80);
  EXPECT_EQ(h.substr(124 + 7, 5), std::string("\x02\x00\x00\x00\x00", 5));
}

TEST(TarFormatTest, NameOfExactly100BytesNeedsNoLongNameMember) {
  TarMember m;
  m.name = std::string(100, 'a');
  EXPECT_EQ(tar_header(m).size(), 512u);
  m.name += 'b';
  const std::string h = tar_header(m);
  ASSERT_EQ(h.size(), 512u * 3);  // long-name header, the name block, the header
  EXPECT_EQ(h.substr(1024, 100), std::string(100, 'a'));
  EXPECT_EQ(h.substr(512, 102), m.name + '\0');
}

TEST(TarFormatTest, EndPadsToAWholeRecord) {
  EXPECT_EQ(tar_end(0).size(), 10240u);
  EXPECT_EQ(tar_end(512 * 18).size(), 1024u);
  // 19 blocks are 9728 bytes; with the 1024-byte end mark that passes 10240, so padding runs to
  // 20480.
  EXPECT_EQ(tar_end(512 * 19).size(), 1024u + 9728u);
  EXPECT_EQ(tar_padding(0).size(), 0u);
  EXPECT_EQ(tar_padding(1).size(), 511u);
  EXPECT_EQ(tar_padding(512).size(), 0u);
}

}  // namespace
}  // namespace vclient
