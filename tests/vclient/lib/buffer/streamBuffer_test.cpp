/*
 * Checks the two in-memory buffers by byte count and position: one body is read in pieces and
 * rewound, the other stream is written at positions set by seeking.
 */
#include "vclient/lib/buffer/streamBuffer.hpp"

#include <gtest/gtest.h>

namespace vclient {
namespace {

TEST(StringBufferTest, LengthCountsBytesNotCharacters) {
  // The accented letter takes two bytes and the euro sign three, so 3 + 2 + 1 + 3 gives 9 for
  // seven characters.
  StringBuffer body("caf\xc3\xa9 \xe2\x82\xac");  // "café €"
  EXPECT_EQ(body.len(), 9u);
  EXPECT_EQ(body.read(100), "caf\xc3\xa9 \xe2\x82\xac");
}

TEST(StringBufferTest, ReadsInPiecesThenEmptyAndRewindRestarts) {
  StringBuffer body("0123456789");
  EXPECT_EQ(body.read(4), "0123");
  EXPECT_EQ(body.read(4), "4567");
  EXPECT_EQ(body.read(4), "89");
  EXPECT_EQ(body.read(4), "");
  body.rewind();
  EXPECT_EQ(body.read(3), "012");
  body.rewind();
  EXPECT_EQ(body.read(100), "0123456789");
  EXPECT_EQ(body.len(), 10u);
}

TEST(StringBufferTest, WorksThroughTheAbstractBody) {
  std::unique_ptr<StreamBuffer> body = std::make_unique<StringBuffer>("{\"a\": 1}");
  EXPECT_EQ(body->len(), 8u);
  EXPECT_EQ(body->read(8), "{\"a\": 1}");
  body->rewind();
  EXPECT_EQ(body->read(1), "{");
}

TEST(MemoryStreamTest, WritesOverwriteThenGrowAndReadsFollowThePosition) {
  MemoryStream s;
  s.write("hello world");
  s.seek(6);
  s.write("there!");
  EXPECT_EQ(s.getvalue(), "hello there!");
  s.seek(0);
  EXPECT_EQ(s.read(5), "hello");
  EXPECT_EQ(s.tell(), 5u);
  // The content is 12 bytes long, so writing at 14 fills offsets 12 and 13 with zeros. The
  // expected string needs its explicit length of 15, or it would end at the first zero.
  s.seek(14);
  s.write("x");
  EXPECT_EQ(s.getvalue(), std::string("hello there!\0\0x", 15));
}

}  // namespace
}  // namespace vclient
