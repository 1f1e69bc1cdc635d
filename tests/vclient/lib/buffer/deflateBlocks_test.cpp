/*
 * Checks the code that finds the end of a raw deflate stream and the code that opens such a stream
 * so that another can follow it. Inputs of differing character are compressed with libdeflate and
 * zlib, and the resulting table of streams feeds the tests. For the position of the final block
 * and of the end, zlib's own inflate serves as the reference; for the joined streams, the proof is
 * that they inflate to both inputs. Cut and damaged streams must be refused with an Error.
 */
#include "vclient/lib/buffer/deflateBlocks.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "testsupport/gunzip.hpp"
#include "vclient/error.hpp"

namespace vclient {
namespace {

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each run
// and a failing row can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string words(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"backup",  "the",   "of",    "river",  "stone", "a",
                                       "archive", "table", "north", "letter", "7",     "\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += std::string(kWords[rng() % 12]) + ' ';
  // The loop stops at or past `n`, so the last word may be cut to get the exact length.
  s.resize(n);
  return s;
}

std::string libdeflate_stream(const std::string& in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
  // The compressor returns 0 when the output does not fit, which the bound rules out. Its result
  // then cuts the string to the real length.
  out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// A raw deflate stream by zlib: `level` and `strategy`, a full flush after every `flush_every`
// bytes (empty stored blocks in between).
std::string zlib_stream(const std::string& in, int level, int strategy, std::size_t flush_every) {
  z_stream z{};
  // Negative window bits ask zlib for raw deflate, without a zlib header or checksum.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  // deflateBound does not count flushes, so 64 bytes are added for each piece: 140000 bytes at
  // 7777 a piece give 19 * 64 = 1216 more.
  std::string out(deflateBound(&z, in.size()) + 64 * (in.size() / flush_every + 1), '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0;; at += flush_every) {
    // `at` is clamped to the input size so that the subtraction cannot wrap below zero. Empty
    // input gives one piece of no bytes, which goes straight to Z_FINISH.
    const std::size_t n = std::min(flush_every, in.size() - std::min(at, in.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + std::min(at, in.size())));
    z.avail_in = static_cast<uInt>(n);
    const bool last = at + flush_every >= in.size();
    EXPECT_NE(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), Z_STREAM_ERROR);
    if (last) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's view of the stream: where its final block starts and where it ends, in bits.
DeflateEnd zlib_end(const std::string& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  // The inflated bytes are thrown away, as only the positions matter here; the buffer is reused on
  // each turn.
  unsigned char junk[65536];
  DeflateEnd end;
  for (;;) {
    z.next_out = junk;
    z.avail_out = sizeof junk;
    // Z_BLOCK makes inflate return at block boundaries. In data_type, 128 then marks such a stop,
    // 64 marks the final block, and the low three bits count the unused bits of the last byte
    // taken.
    const int rc = inflate(&z, Z_BLOCK);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // inflate also returns when the output buffer is full in the middle of a block; that is no
    // boundary, so it goes on.
    if ((z.data_type & 128) == 0) continue;
    // Bits taken are whole bytes times eight, less the unused ones: 10 bytes with 3 bits left over
    // give bit 77.
    const auto bit = (static_cast<std::uint64_t>(
                         z.next_in - reinterpret_cast<Bytef*>(const_cast<char*>(stream.data())))) *
                         8 -
                     static_cast<unsigned>(z.data_type & 7);
    if (z.data_type & 64) {
      end.end_bit = bit;
      break;
    }
    // The end of a block that is not final is the start of the next, so the last value stored is
    // where the final block begins. A stream of a single block never gets here and keeps the
    // initial value.
    end.last_block_bit = bit;
  }
  inflateEnd(&z);
  return end;
}

std::string inflate_raw(const std::string& stream) { return testing::zlib_inflate(stream, -MAX_WBITS); }

struct StreamRow {
  std::string name;
  std::string input;
  std::string stream;
};

// Streams of every block kind: dynamic (long and short codes, several blocks), fixed,
// stored (empty ones of flushes too), Huffman only, and the empty stream.
std::vector<StreamRow> stream_rows() {
  const std::string text = words(300000, 1);
  const std::string noise = random_bytes(100000, 2);
  const std::string mixed = text.substr(0, 50000) + noise.substr(0, 30000) + text.substr(7, 60000);
  std::string skewed;  // literal codes longer than ten bits
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; ++i) {
    const unsigned r = rng();
    // One byte in 64 is drawn from all 256 values and the rest from a, b and c. A rare value thus
    // appears about once in 16384 bytes, which calls for a long code.
    skewed += static_cast<char>(r % 64 == 0 ? (r >> 8) % 256 : 'a' + (r >> 8) % 3);
  }
  std::vector<StreamRow> rows;
  for (const int level : {1, 6, 12}) {
    const std::string l = "libdeflate level " + std::to_string(level) + ", ";
    rows.push_back({l + "text", text, libdeflate_stream(text, level)});
    rows.push_back({l + "random", noise, libdeflate_stream(noise, level)});
    rows.push_back({l + "mixed", mixed, libdeflate_stream(mixed, level)});
    rows.push_back({l + "skewed", skewed, libdeflate_stream(skewed, level)});
    rows.push_back({l + "empty", "", libdeflate_stream("", level)});
    rows.push_back({l + "one byte", "x", libdeflate_stream("x", level)});
  }
  // A flush distance of 1u << 30 is larger than any input here, so these streams have no flush in
  // them.
  rows.push_back({"zlib fixed codes", text, zlib_stream(text, 6, Z_FIXED, 1u << 30)});
  rows.push_back({"zlib stored", mixed, zlib_stream(mixed, 0, Z_DEFAULT_STRATEGY, 1u << 30)});
  rows.push_back({"zlib huffman only", skewed, zlib_stream(skewed, 6, Z_HUFFMAN_ONLY, 1u << 30)});
  rows.push_back({"zlib full flushes", mixed, zlib_stream(mixed, 1, Z_DEFAULT_STRATEGY, 7777)});
  rows.push_back({"zlib empty", "", zlib_stream("", 6, Z_DEFAULT_STRATEGY, 1u << 30)});
  return rows;
}

TEST(DeflateBlocksTest, FinalBlockAndEndAreWhereZlibFindsThem) {
  for (const StreamRow& row : stream_rows()) {
    SCOPED_TRACE(row.name);
    const DeflateEnd expected = zlib_end(row.stream);
    const DeflateEnd found = find_deflate_end(row.stream);
    EXPECT_EQ(found.last_block_bit, expected.last_block_bit);
    EXPECT_EQ(found.end_bit, expected.end_bit);
  }
}

// Each stream made open-ended and followed by another complete stream inflates to both
// inputs in turn, whatever bit its last byte ended on.
TEST(DeflateBlocksTest, OpenEndedStreamFollowedByAnotherInflatesToBothInputs) {
  std::vector<StreamRow> rows = stream_rows();
  // Sixteen lengths in a row vary the bit on which the stream ends, beyond what the fixed rows
  // happen to give.
  for (std::size_t n = 20000; n < 20016; ++n) {
    const std::string in = words(n, static_cast<unsigned>(n));
    rows.push_back({"text of " + std::to_string(n) + " bytes", in, libdeflate_stream(in, 1)});
  }
  const std::string tail = words(5000, 9);
  const std::string tail_stream = libdeflate_stream(tail, 1);
  for (const StreamRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Opening the stream writes past its end in place, so the buffer needs room there. The filler
    // is not zero, so leftover bytes cannot pass for valid padding.
    std::string open = row.stream + std::string(5, '\x55');
    // The return value is the new length in bytes, so the following stream can be appended on a
    // byte boundary.
    open.resize(make_open_ended(reinterpret_cast<unsigned char*>(open.data()), row.stream.size()));
    EXPECT_EQ(inflate_raw(open + tail_stream), row.input + tail);
  }
}

TEST(DeflateBlocksTest, CutOrDamagedStreamsAreRefused) {
  const std::string stream = libdeflate_stream(words(3000, 4), 1);
  // Each proper prefix is tried, from the empty one to the stream without its last byte; none may
  // pass as complete.
  for (std::size_t n = 0; n < stream.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
    EXPECT_THROW((void)find_deflate_end(stream.substr(0, n)), Error);
  }
  // These strings contain zero bytes, so their lengths are given explicitly; without them the text
  // would stop at the first zero.
  const struct {
    const char* name;
    std::string stream;
  } damaged[] = {
      {"reserved block type", std::string("\x07\x00", 2)},
      {"stored length without its complement", std::string("\x01\x05\x00\x00\x00", 5) + "hello"},
      {"more literal codes than there are", std::string("\x05\xff\xff\xff\xff\xff\xff", 7)},
  };
  for (const auto& row : damaged) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW((void)find_deflate_end(row.stream), Error);
  }
  // The length passed below takes in one byte after the real end, and five more remain as room.
  // The stream has to end within its last byte, so this is refused.
  std::string padded = stream + std::string(6, '\0');  // a whole unused byte, and room
  EXPECT_THROW(
      (void)make_open_ended(reinterpret_cast<unsigned char*>(padded.data()), stream.size() + 1),
      Error);
}

}  // namespace
}  // namespace vclient
