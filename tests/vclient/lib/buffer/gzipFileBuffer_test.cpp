/*
 * Checks the gzip bodies built for uploads from the input to the finished bytes. GzipFileBuffer
 * compresses its whole input on construction and then serves the result through len, read and
 * rewind, from memory or from disk past a bound. GzipWriter either streams its input or gathers it
 * up to a limit and compresses it at finish, within a budget shared by the writers of the process.
 * Spool is the store that moves to a temporary file when it outgrows memory. Most bodies are
 * inflated again and compared with the input, and headers and trailers are compared byte by byte.
 */
#include "vclient/lib/buffer/gzipFileBuffer.hpp"
#include "vclient/lib/buffer/buffer.hpp"
#include "vclient/lib/buffer/gzipWriter.hpp"

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/gunzip.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/files/fileObj.hpp"

namespace vclient {
namespace {

using testing::TempDir;

// The fraction must be dropped, as the gzip header holds whole seconds, low byte first: 0x6553f100
// appears as 00 f1 53 65.
constexpr double kNow = 1700000000.75;  // 0x6553f100 whole seconds
double fixed_clock() { return kNow; }

using vclient::testing::gunzip;

std::string read_all(StreamBuffer& body, std::size_t piece) {
  std::string out;
  // An empty string marks the end of the body, so `piece` must not be 0, or the loop would stop
  // before reading anything.
  for (std::string s = body.read(piece); !s.empty(); s = body.read(piece)) out += s;
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(GzipFileBufferTest, EmptyInputGivesTheExact27Bytes) {
  MemoryStream in;
  GzipFileBuffer body(in, fixed_clock);
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // the b of "buffer" is one. The 27 bytes are 10 of header, 7 of name with its zero, 2 of empty
  // deflate data and 8 of trailer.
  const std::string expected("\x1f\x8b\x08\x08\x00\xf1\x53\x65\x02\xff"
                             "buffer\x00"
                             "\x03\x00"
                             "\x00\x00\x00\x00\x00\x00\x00\x00",
                             27);
  EXPECT_EQ(body.len(), 27u);
  EXPECT_EQ(body.read(1000), expected);
  // Reading at the end goes on giving an empty string and does not raise.
  EXPECT_EQ(body.read(1000), "");
}

TEST(GzipFileBufferTest, HeaderAndTrailerCarryNameTimeCrcAndLength) {
  TempDir dir;
  const std::string content = "hello hello hello gzip";
  const auto p = dir.write("f", content);
  FileObj in(p.string());
  GzipFileBuffer body(in, fixed_clock);
  // Pieces of 7 bytes do not line up with the 17 bytes of header and name, so reads run across the
  // joints between header, data and trailer.
  const std::string gz = read_all(body, 7);
  ASSERT_EQ(gz.size(), body.len());
  EXPECT_EQ(gz.substr(0, 17), std::string("\x1f\x8b\x08\x08\x00\xf1\x53\x65\x02\xff"
                                          "buffer\x00",
                                          17));
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size());
  std::string trailer;
  // The trailer stores the CRC with its lowest byte first, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) trailer += static_cast<char>((crc >> (8 * i)) & 0xFF);
  // 0x16 is 22, the length of the content before compression.
  trailer += std::string("\x16\x00\x00\x00", 4);
  EXPECT_EQ(gz.substr(gz.size() - 8), trailer);
  EXPECT_EQ(gunzip(gz), content);
}

TEST(GzipFileBufferTest, RewindAfterPartialReadGivesTheBodyAgain) {
  MemoryStream in(random_bytes(200000, 1));
  GzipFileBuffer body(in, fixed_clock);
  const std::string first = body.read(1000);
  ASSERT_EQ(first.size(), 1000u);
  // The rewind comes in the middle of the body and must lead back to the gzip header, not to where
  // the last read began.
  body.rewind();
  const std::string all = read_all(body, 4096);
  EXPECT_EQ(all.substr(0, 1000), first);
  EXPECT_EQ(all.size(), body.len());
  EXPECT_EQ(gunzip(all), in.getvalue());
}

TEST(GzipFileBufferTest, SpilledBodyGivesTheSameBytesAsAnInMemoryOne) {
  const std::string content = random_bytes(300000, 2) + std::string(300000, 'z');
  MemoryStream in1(content);
  MemoryStream in2(content);
  GzipFileBuffer in_memory(in1, fixed_clock);
  // The third argument bounds the memory for the compressed body. The 300000 random bytes do not
  // shrink, so the body is far above 4096 bytes and has to go to disk.
  GzipFileBuffer on_disk(in2, fixed_clock, 4096);
  EXPECT_FALSE(in_memory.spilled());
  EXPECT_TRUE(on_disk.spilled());
  EXPECT_EQ(on_disk.len(), in_memory.len());
  const std::string a = read_all(in_memory, 65536);
  // The two bodies are read in different piece sizes, so equal results also show that reads from
  // disk join up without gaps.
  const std::string b = read_all(on_disk, 1000);
  EXPECT_EQ(a, b);
  on_disk.rewind();
  EXPECT_EQ(read_all(on_disk, 777), a);
  EXPECT_EQ(gunzip(b), content);
}

TEST(GzipFileBufferTest, BodyExactlyAtTheBoundStaysInMemoryAndOneByteOverSpills) {
  const std::string content = random_bytes(70000, 5);
  MemoryStream probe_in(content);
  // A first body is built just to learn its compressed length. Same input and same clock give the
  // same length again, which makes it usable as the exact bound.
  const std::uint64_t length = GzipFileBuffer(probe_in, fixed_clock).len();
  MemoryStream in1(content);
  MemoryStream in2(content);
  GzipFileBuffer at_bound(in1, fixed_clock, length);
  GzipFileBuffer over_bound(in2, fixed_clock, length - 1);
  EXPECT_FALSE(at_bound.spilled());
  EXPECT_TRUE(over_bound.spilled());
  EXPECT_EQ(read_all(at_bound, 4096), read_all(over_bound, 4096));
}

TEST(GzipFileBufferTest, BodyOfAFileRangeDecompressesToThatRange) {
  TempDir dir;
  const std::string content = random_bytes(100000, 3);
  const auto p = dir.write("f", content);
  // The end of the range is exclusive: 1000 to 51000 covers 50000 bytes.
  FileObj range(p.string(), 1000, 51000);
  GzipFileBuffer body(range, fixed_clock);
  EXPECT_EQ(gunzip(read_all(body, 65536)), content.substr(1000, 50000));
}

TEST(GzipFileBufferTest, InputReadErrorReachesTheCaller) {
  struct FailingInput : ReadStream {
    int calls = 0;
    std::string read(std::size_t size) override {
      // Two reads succeed before the failure, so the error strikes when part of the input has
      // already been compressed.
      if (++calls > 2) throw IOError("read: input: Input/output error", EIO);
      return std::string(size, 'a');
    }
  } in;
  // The input is read in the constructor, so that is where a read error appears, and no half-built
  // body is left to send.
  EXPECT_THROW(GzipFileBuffer(in, fixed_clock), IOError);
  // The failed read is the third call and is not tried again.
  EXPECT_EQ(in.calls, 3);
}

TEST(GzipWriterTest, EmptyWritesLeaveTheCrcOfTheDataBeforeThem) {
  MemoryStream out;
  GzipWriter gz(out, std::nullopt, 0);
  gz.write("abc");
  // zlib's crc32 returns its start value when given a null pointer, so passing this view on would
  // reset the running checksum and lose "abc".
  gz.write(std::string_view());  // a view with a null data pointer
  gz.write(std::string());
  gz.write("def");
  gz.finish();
  const std::string& bytes = out.getvalue();
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>("abcdef"), 6);
  std::string trailer;
  for (int i = 0; i < 4; ++i) trailer += static_cast<char>((crc >> (8 * i)) & 0xFF);
  trailer += std::string("\x06\x00\x00\x00", 4);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), trailer);
  EXPECT_EQ(gunzip(bytes), "abcdef");
}

// Gathering and streaming writers give the same gzip member around the gather bound:
// the same header, a deflate stream that gives the input back, the same trailer.
TEST(GzipWriterTest, GatheredStreamedAndOverflowingBodiesAreTheSameMember) {
  const std::string text = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i % 97) + " of words\n";
    return s;
  }();
  // The text makes up about 338000 bytes on each side of 150000 random ones, so one body has both
  // parts that shrink and a part that does not.
  const std::string content = text + random_bytes(150000, 9) + text;
  struct Row {
    const char* name;
    std::size_t gather_limit;
    // `piece` is the size of each write, so a row can cross the gather limit at the first write,
    // at a later one or not at all.
    std::size_t piece;
  };
  const Row rows[] = {
      {"streaming", 0, 65536},
      {"gathered in one write", content.size(), content.size()},
      {"gathered in small writes", content.size(), 1000},
      {"one byte over the bound switches to streaming", content.size() - 1, 65536},
      {"bound crossed by the first write", 10, 65536},
  };
  // The deflate data itself is not compared between rows, since the gathering and streaming
  // compressors may encode the same input differently.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream out;
    GzipWriter gz(out, std::string("buffer"), 0x6553f100u, kUploadGzipLevel, row.gather_limit);
    for (std::size_t pos = 0; pos < content.size(); pos += row.piece)
      gz.write(std::string_view(content).substr(pos, row.piece));
    gz.finish();
    const std::string& bytes = out.getvalue();
    EXPECT_EQ(bytes.substr(0, 17), std::string("\x1f\x8b\x08\x08\x00\xf1\x53\x65\x02\xff"
                                               "buffer\x00",
                                               17));
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size());
    std::string trailer;
    for (int i = 0; i < 4; ++i) trailer += static_cast<char>((crc >> (8 * i)) & 0xFF);
    // The last four bytes hold the input length, low byte first, and not the compressed length.
    for (int i = 0; i < 4; ++i) trailer += static_cast<char>((content.size() >> (8 * i)) & 0xFF);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), trailer);
    EXPECT_EQ(gunzip(bytes), content);
    EXPECT_LT(bytes.size(), content.size() / 2);  // the text parts compress
  }
}

TEST(GzipWriterTest, IncompressibleGatheredInputIsStoredInBlocksOf65535Bytes) {
  const std::string content = random_bytes(200000, 11);
  MemoryStream out;
  // A gather limit equal to the content size lets the whole input be gathered, so the choice to
  // store it is made with all of it at hand.
  GzipWriter gz(out, std::nullopt, 0, kUploadGzipLevel, content.size());
  gz.write(content);
  gz.finish();
  const std::string& bytes = out.getvalue();
  // Header, four stored blocks (three of 65535 bytes, the final one of 3395), trailer.
  EXPECT_EQ(bytes.size(), 10 + content.size() + 4 * 5 + 8);
  // A stored block starts with a flag byte, its length and the complement of that length: 65535 is
  // ff ff, so the complement is 00 00. The offset is 10 because no name is written.
  EXPECT_EQ(bytes.substr(10, 5), std::string("\x00\xff\xff\x00\x00", 5));
  // The fourth block follows three of 65535 + 5 bytes. Its length is 200000 - 3 * 65535 = 3395, or
  // 0x0d43, with the complement 0xf2bc; the leading 1 marks the final block.
  EXPECT_EQ(bytes.substr(10 + 3 * (65535 + 5), 5), std::string("\x01\x43\x0d\xbc\xf2", 5));
  EXPECT_EQ(gunzip(bytes), content);
}

// Archives mix text and random members: the random stretches are stored and the text
// between them compressed, all in one deflate stream that gives the input back whatever
// bit the compressed pieces end on.
TEST(GzipWriterTest, MixedTextAndRandomInputInflatesToItselfWhereverThePiecesMeet) {
  std::string words;
  for (int i = 0; words.size() < 400000; ++i) words += "word" + std::to_string(i % 211) + " and more\n";
  const std::string noise = random_bytes(400000, 21);
  // The start is taken modulo 1000, so pieces begin at shifting places while the source strings
  // stay long enough for the lengths asked for.
  const auto text = [&](std::size_t at, std::size_t n) { return words.substr(at % 1000, n); };
  const auto rand = [&](std::size_t at, std::size_t n) { return noise.substr(at % 1000, n); };
  struct Row {
    const char* name;
    std::string content;
  };
  std::vector<Row> rows = {
      {"text, random, text", text(0, 100000) + rand(0, 150000) + text(7, 90000)},
      {"random first", rand(1, 70000) + text(3, 50000)},
      {"random last", text(5, 50000) + rand(2, 70000)},
      {"random stretches too short to store", [&] {
         std::string s;
         // Changes of kind every few thousand bytes test the handling of stretches that are not
         // worth a stored block of their own.
         for (int i = 0; i < 40; ++i) s += text(i, 3000) + rand(i, 5000);
         return s;
       }()},
      {"members of every size in turn", [&] {
         std::string s;
         // Text and random parts both grow with `i`, so the sizes pass from under a thousand bytes
         // to more than fifty thousand within a single stream.
         for (std::size_t i = 1; i < 60; ++i) s += text(i, 700 * i + i) + rand(i, 900 * i);
         return s;
       }()},
  };
  // Compressed pieces that end on each bit of their last byte.
  for (std::size_t n = 20000; n < 20040; ++n)
    rows.push_back({"text piece of a length in turn", text(n, n) + rand(n, 30000) + text(0, 9000)});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(row.content.size()) + " bytes");
    MemoryStream out;
    // The limit equals the content size, so nothing overflows into streaming and the whole input
    // is sorted into stored and compressed parts.
    GzipWriter gz(out, std::nullopt, 0, kUploadGzipLevel, row.content.size());
    gz.write(row.content);
    gz.finish();
    EXPECT_EQ(gunzip(out.getvalue()), row.content);
  }
}

// Binary tables whose bytes repeat with a short period (32-bit counters, 16-bit stereo
// samples, RGBA pixels) have a spread-out value in one lane of the period and few values
// in the others: deflate shrinks them, so they are compressed, not stored as random.
TEST(GzipWriterTest, TablesWithAShortPeriodAreCompressedNotStoredAsRandom) {
  // Writes the low `bytes` bytes of `v`, lowest first, so each byte of the value always falls in
  // the same lane of the table.
  const auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  struct Row {
    const char* name;
    std::string content;
  };
  const Row rows[] = {
      {"32-bit counters", [&] {
         std::string s;
         // The counters stay below 2^18, so the top byte is always 0 while the lowest runs through
         // all 256 values.
         for (std::uint32_t i = 0; i < 262144; ++i) le(s, i, 4);
         return s;
       }()},
      {"16-bit stereo samples", [&] {
         std::string s;
         for (std::uint32_t i = 0; i < 262144; ++i) {
           // Each ten-bit sample is written for both channels, so every group of four bytes
           // repeats its first half.
           const std::uint32_t v = (i * 37) % 1024;
           le(s, v, 2);
           le(s, v, 2);
         }
         return s;
       }()},
      {"RGBA pixels", [&] {
         std::string s;
         for (std::uint32_t i = 0; i < 262144; ++i)
           le(s, 0xFF000000u | (i * 67 % 256) | ((i / 512) % 4) << 8, 4);
         return s;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream out;
    GzipWriter gz(out, std::nullopt, 0, kUploadGzipLevel, row.content.size());
    gz.write(row.content);
    gz.finish();
    EXPECT_EQ(gunzip(out.getvalue()), row.content);
    // Each table is 1048576 bytes, so the result must stay below 786432. Stored blocks would
    // exceed the input by their headers and fail this.
    EXPECT_LT(out.getvalue().size(), row.content.size() / 4 * 3);  // stored: larger than the input
  }
}

TEST(GzipWriterTest, WritersPastTheProcessBudgetStreamUntilItIsFreed) {
  const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i) s += "entry " + std::to_string(i % 1013) + " ok\n";
    return s;
  }();
  // Each call uses a new writer, so its way of working depends on the limit given and on the
  // budget free at that moment.
  const auto gzip = [&](std::size_t gather_limit) {
    MemoryStream out;
    GzipWriter gz(out, std::nullopt, 0, kUploadGzipLevel, gather_limit);
    gz.write(text);
    gz.finish();
    return out.getvalue();
  };
  const std::string streamed = gzip(0);
  const std::string gathered = gzip(kUploadGatherLimit);
  // The comparisons below tell from the bytes alone which way a writer took, and would mean
  // nothing if both gave the same output.
  ASSERT_NE(streamed, gathered);  // the two compressors differ: the test can tell them apart
  {
    MemoryStream sink;
    // A limit of twice the budget keeps the holder from switching to streaming by its own bound
    // while it fills the budget.
    GzipWriter holder(sink, std::nullopt, 0, kUploadGzipLevel, kGatherBudget * 2);
    const std::string block(1u << 20, '\0');
    for (std::size_t held = 0; held < kGatherBudget; held += block.size()) holder.write(block);
    // The writer's own limit would allow gathering here. It has to stream because the holder has
    // used up what the writers of the process share.
    EXPECT_EQ(gzip(kUploadGatherLimit), streamed);
  }
  // The holder went out of scope without a call to finish, so its destruction alone must give its
  // share of the budget back.
  EXPECT_EQ(gzip(kUploadGatherLimit), gathered);
  EXPECT_EQ(gunzip(streamed), text);
}

TEST(GzipWriterTest, GatheringWriterWritesTheHeaderAtOnceAndTheDataAtFinish) {
  MemoryStream out;
  GzipWriter gz(out, std::nullopt, 0, kUploadGzipLevel, 1000);
  gz.write(std::string(500, 'a'));
  // Ten bytes are the gzip header without a name; the 500 bytes written are held back until
  // finish.
  EXPECT_EQ(out.size(), 10u);
  gz.finish();
  EXPECT_EQ(gunzip(out.getvalue()), std::string(500, 'a'));
  // Once finished, the trailer is out and the member is closed, so further writes and a second
  // finish are both refused.
  EXPECT_THROW(gz.write("x"), Error);
  EXPECT_THROW(gz.finish(), Error);
}

TEST(SpoolTest, StaysInMemoryAtTheBoundAndSpillsOneByteLater) {
  const std::string chunk = random_bytes(1048576, 4);
  for (const std::uint64_t total : {kSpoolMaxMemory, kSpoolMaxMemory + 1}) {
    SCOPED_TRACE(total);
    Spool spool;
    std::string expected;
    while (expected.size() < total) {
      // The last piece is cut to what is missing, so the total lands exactly on the bound or one
      // byte past it.
      const std::string piece = chunk.substr(0, std::min<std::size_t>(chunk.size(), total - expected.size()));
      spool.write(piece);
      expected += piece;
    }
    EXPECT_EQ(spool.size(), total);
    EXPECT_EQ(spool.spilled(), total > kSpoolMaxMemory);
    std::string back;
    // Reads of 1000000 bytes do not match the writes of 1048576, so they run across the edges of
    // earlier writes, and the last one is cut short at the end.
    for (std::uint64_t pos = 0; pos < total; pos += 1000000) back += spool.read_at(pos, 1000000);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(spool.read_at(total, 10), "");
  }
}

TEST(SpoolTest, MissingTempDirIsAnIOError) {
  TempDir dir;
  // The missing folder is not noticed at construction or for the first four bytes, which fit in
  // memory. The fifth byte forces the spill, and the error appears there.
  Spool spool(4, (dir / "missing").string());
  spool.write("1234");
  EXPECT_THROW(spool.write("5"), IOError);
}

}  // namespace
}  // namespace vclient
