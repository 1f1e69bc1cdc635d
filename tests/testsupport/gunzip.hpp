// Test helper: the content of one gzip member, decompressed by zlib's own reader, so a test
// checks our gzip writers against an independent implementation.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vclient::testing {

// The whole of `stream` inflated by zlib with `window_bits` (16 + MAX_WBITS: one gzip member;
// -MAX_WBITS: a raw deflate stream); the stream must end exactly at its last byte.
inline std::string zlib_inflate(const std::string& stream, int window_bits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

inline std::string gunzip(const std::string& gz) { return zlib_inflate(gz, 16 + MAX_WBITS); }

}  // namespace vclient::testing
