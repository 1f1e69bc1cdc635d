/*
 * Checks how byte streams are cut into chunks, by fixed size and by rolling hash, with one size or
 * several levels of sizes. A chunker keeps its state between calls, so a test feeds one object
 * buffer after buffer and compares the answers with hand-worked lists or with a second chunker fed
 * another way. Boundaries are counted from the start of the buffer just given and name the
 * position after a chunk's last byte. Random input comes from fixed seeds, which lets the
 * statistical limits hold from run to run.
 */
#include "chunker/chunker.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testsupport/randomBytes.hpp"

namespace vclient::chunker {
namespace {

using testing::random_bytes;

// Feeds `data` to `chunker` cut at `cuts` (sizes, cycled) and gives the stream offsets.
Boundaries stream_boundaries(BaseChunker& chunker, const std::string& data,
                             const std::vector<std::size_t>& cuts) {
  // Each answer is relative to its own buffer, so the bytes fed before it are added: boundary 5 in
  // a buffer that starts at stream offset 100 becomes 105. A cut of 0 feeds an empty buffer. At
  // least one cut must be above 0, or the loop makes no progress, and an empty `cuts` would divide
  // by zero.
  Boundaries out;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const std::size_t len = std::min(cuts[i % cuts.size()], data.size() - pos);
    for (auto b : chunker.next_chunk_boundaries(std::string_view(data).substr(pos, len))) {
      out.push_back(static_cast<std::int64_t>(pos) + b);
    }
    pos += len;
  }
  return out;
}

// ---- static chunker

struct StaticCall {
  std::size_t length;
  std::int64_t prepend;
  Boundaries expected;
};

// The calls of one case run in order on a single chunker, so each expected list depends on the
// bytes left over from the calls before it.
struct StaticCase {
  const char* name;
  std::int64_t chunk_size;
  std::vector<StaticCall> calls;
};

class StaticChunkerTest : public ::testing::TestWithParam<StaticCase> {};

TEST_P(StaticChunkerTest, AnswersBoundariesAtMultiplesOfTheChunkSize) {
  const StaticCase& c = GetParam();
  auto chunker = SC().create_chunker(c.chunk_size);
  for (std::size_t i = 0; i < c.calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    const auto& call = c.calls[i];
    EXPECT_EQ(chunker->next_chunk_boundaries(std::string(call.length, 'x'), call.prepend),
              call.expected);
  }
}

// With size 4, ten bytes give 4 and 8 and leave two over, so the next buffer's first boundary
// comes after 2 bytes. Prepended bytes count as stream content, but a boundary within them or at
// the buffer's very start is not reported: prepending 6 hides the one at 4 and leaves two over,
// hence 2, 6, 10. In the last case 2 + 7 bytes end exactly on a multiple of 3, so the next
// boundary is 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaticChunkerTest,
    ::testing::Values(
        StaticCase{"TenThenSix", 4, {{10, 0, {4, 8}}, {6, 0, {2, 6}}}},
        StaticCase{"ExactlyOneChunk", 4, {{4, 0, {4}}, {5, 0, {4}}}},
        StaticCase{"EmptyBufferChangesNothing", 4, {{3, 0, {}}, {0, 0, {}}, {5, 0, {1, 5}}}},
        StaticCase{"PrependedBoundaryNotReported", 4, {{10, 6, {2, 6, 10}}}},
        StaticCase{"NoBoundaryAtBufferStart", 4, {{5, 4, {4}}}},
        StaticCase{"PrependLongerThanChunk", 3, {{2, 0, {}}, {4, 7, {3}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Positions 4 and 8 are multiples of both sizes, yet each is listed once, tagged 1 for the larger
// size. In the later 3-byte buffer, stream offset 10 is a multiple of 2 only and offset 12 of
// both, hence {1, 0} and {3, 1}.
TEST(StaticChunker, MultiLevelTagsEachBoundaryWithItsHighestLevel) {
  auto chunker = SC().create_multilevel_chunker({2, 4});
  const std::string buf(9, 'x');
  EXPECT_EQ(chunker->next_chunk_boundaries_levels(buf),
            (LevelBoundaries{{2, 0}, {4, 1}, {6, 0}, {8, 1}}));
  auto again = SC().create_multilevel_chunker({2, 4});
  EXPECT_EQ(again->next_chunk_boundaries(buf), (Boundaries{2, 4, 6, 8}));
  // Both levels consumed the buffer: the next one continues the stream at offset 9.
  EXPECT_EQ(again->next_chunk_boundaries_levels(std::string(3, 'x')),
            (LevelBoundaries{{1, 0}, {3, 1}}));
}

// A negative size is refused at creation, while zero gets through and fails only when a buffer
// arrives. The rolling-hash strategy differs: it refuses both at creation.
TEST(StaticChunker, ZeroChunkSizeFailsAtTheFirstCallNotAtCreation) {
  auto chunker = SC().create_chunker(0);
  EXPECT_THROW((void)chunker->next_chunk_boundaries("abc"), ZeroDivisionError);
  EXPECT_THROW((void)SC().create_chunker(-4), ValueError);
}

// ---- strategies and base classes

TEST(Strategies, WindowSizeIsOneForStaticAndTheArgumentForRabinKarp) {
  EXPECT_EQ(SC().window_size(), 1);
  EXPECT_EQ(RabinKarpCDC(48, 0).window_size(), 48);
}

// The threshold is 1 / chunk size, the share of positions expected to end a chunk; 1 / 10485760 is
// 9.5367431640625e-08. The multi-level hash holds one threshold per size, in the order given. The
// reference casts throw if a strategy returns another chunker type.
TEST(Strategies, RabinKarpChunkerBuildsItsHashWithWindowSeedAndThreshold) {
  const RabinKarpCDC cdc(48, 0);
  auto chunker = cdc.create_chunker(10485760);
  const auto& hash = dynamic_cast<RabinKarpCDC::Chunker&>(*chunker).rolling_hash();
  EXPECT_EQ(hash.window_size(), 48);
  EXPECT_EQ(hash.seed(), 0u);
  EXPECT_EQ(hash.threshold(), 9.5367431640625e-08);

  auto multi = RabinKarpCDC(32, 7).create_multilevel_chunker({1024, 4096});
  const auto& mhash = dynamic_cast<RabinKarpCDC::MultiLevelChunker&>(*multi).rolling_hash();
  EXPECT_EQ(mhash.window_size(), 32);
  EXPECT_EQ(mhash.seed(), 7u);
  EXPECT_EQ(mhash.thresholds(), (std::vector<double>{1.0 / 1024, 1.0 / 4096}));
}

TEST(Strategies, RabinKarpRejectsZeroAndNegativeChunkSizesAtCreation) {
  const RabinKarpCDC cdc(48, 0);
  EXPECT_THROW((void)cdc.create_chunker(0), ZeroDivisionError);
  EXPECT_THROW((void)cdc.create_multilevel_chunker({4096, 0}), ZeroDivisionError);
  EXPECT_THROW((void)cdc.create_chunker(-1), ValueError);
  EXPECT_THROW((void)RabinKarpCDC(0, 0).create_chunker(4096), ValueError);
  EXPECT_THROW((void)RabinKarpCDC(65, 0).create_chunker(4096), ValueError);
}

// The first check uses try and catch because the error's text must be empty too, which
// EXPECT_THROW cannot tell.
TEST(Strategies, BaseOperationsFailWithAnEmptyNotImplementedError) {
  BaseChunker base;
  BaseMultiLevelChunker multi;
  try {
    (void)base.next_chunk_boundaries("x");
    ADD_FAILURE() << "no error";
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_THROW((void)multi.next_chunk_boundaries_levels("x"), NotImplementedError);
  EXPECT_THROW((void)multi.next_chunk_boundaries("x"), NotImplementedError);
}

// The flat list alternates boundary and level. In {10, 0, 20} the 20 has no level after it, so
// only the pair {10, 0} comes out.
TEST(Strategies, FlatNativeAnswerOfOddLengthDropsTheUnpairedBoundary) {
  EXPECT_EQ(RabinKarpCDC::MultiLevelChunker::pair_off({10, 0, 20}), (LevelBoundaries{{10, 0}}));
  EXPECT_EQ(RabinKarpCDC::MultiLevelChunker::pair_off({10, 0, 20, 1}),
            (LevelBoundaries{{10, 0}, {20, 1}}));
  EXPECT_TRUE(RabinKarpCDC::MultiLevelChunker::pair_off({}).empty());
}

// Level 0 could answer for size 2, but the failing level makes the whole call throw instead of
// giving a partial list.
TEST(Strategies, DefaultMultiLevelChunkerPropagatesALevelsError) {
  auto chunker = SC().create_multilevel_chunker({2, 0});
  EXPECT_THROW((void)chunker->next_chunk_boundaries_levels("abcd"), ZeroDivisionError);
}

// ---- rolling-hash chunker

TEST(RabinKarpChunker, BoundariesDoNotDependOnWhereTheStreamIsCut) {
  const std::string data = random_bytes(3 << 20, 11);
  const RabinKarpCDC cdc(48, 0);
  auto whole = cdc.create_chunker(4096);
  const Boundaries expected = stream_boundaries(*whole, data, {data.size()});
  // 3 MiB at an expected 4096 bytes per chunk gives about 768 boundaries. The floor of 500 keeps
  // the comparisons below from passing on nearly empty lists.
  ASSERT_GT(expected.size(), 500u);

  std::mt19937_64 rng(5);
  for (int round = 0; round < 6; ++round) {
    std::vector<std::size_t> cuts;
    // The first three rounds cut buffers of 0 to 100 bytes, so the 48-byte window often spans
    // several of them; the other rounds go up to 300000 bytes.
    std::uniform_int_distribution<std::size_t> size(0, round < 3 ? 100 : 300000);
    for (int i = 0; i < 64; ++i) cuts.push_back(size(rng));
    cuts.push_back(1);  // never only empty buffers
    SCOPED_TRACE("round " + std::to_string(round));
    auto cut = cdc.create_chunker(4096);
    EXPECT_EQ(stream_boundaries(*cut, data, cuts), expected);
  }
}

TEST(RabinKarpChunker, AByteSwayOnlyThe48WindowsThatHoldIt) {
  // Chunk size 2 (threshold 0.5) makes every tested position a coin toss, so a changed
  // byte shows in the windows that hold it and nowhere else.
  const std::string data = random_bytes(20000, 1);
  const RabinKarpCDC cdc(48, 0);
  const Boundaries base = cdc.create_chunker(2)->next_chunk_boundaries(data);
  auto outside = [](Boundaries b, std::int64_t x) {
    // Boundary p is decided by bytes p - 48 to p - 1, so byte x counts for p from x + 1 to x + 48.
    // For x = 100 these are 101 to 148, and just those are taken out of both lists.
    std::erase_if(b, [x](std::int64_t p) { return p > x && p <= x + 48; });
    return b;
  };
  for (std::int64_t x : {100, 5000, 19000}) {
    SCOPED_TRACE("changed byte at " + std::to_string(x));
    std::string changed = data;
    changed[static_cast<std::size_t>(x)] ^= 0x5a;
    const Boundaries moved = cdc.create_chunker(2)->next_chunk_boundaries(changed);
    EXPECT_EQ(outside(moved, x), outside(base, x));
    EXPECT_NE(moved, base);
  }
}

// Chunkers agree on the same data only when built with the same seed; comparing boundaries across
// different seeds is meaningless.
TEST(RabinKarpChunker, SeedDecidesTheBoundaries) {
  const std::string data = random_bytes(1 << 20, 3);
  auto b0 = RabinKarpCDC(48, 0).create_chunker(4096)->next_chunk_boundaries(data);
  auto b0again = RabinKarpCDC(48, 0).create_chunker(4096)->next_chunk_boundaries(data);
  auto b1 = RabinKarpCDC(48, 1).create_chunker(4096)->next_chunk_boundaries(data);
  EXPECT_EQ(b0, b0again);
  EXPECT_NE(b0, b1);
}

TEST(RabinKarpChunker, PrependedZerosAreStreamContentButNotReported) {
  const std::string data = random_bytes(200000, 4);
  const RabinKarpCDC cdc(48, 0);
  // The lengths lie on both sides of the 48-byte window. After 47 zeros a single data byte
  // completes the first window, after 30 zeros it takes 18, and from 48 on the window is full
  // before the data starts.
  for (std::int64_t prepend : {0, 1, 30, 47, 48, 100, 5000}) {
    SCOPED_TRACE("prepend " + std::to_string(prepend));
    auto fed = cdc.create_chunker(512);
    const std::string zeros(static_cast<std::size_t>(prepend), '\0');
    (void)fed->next_chunk_boundaries(zeros);
    auto prepended = cdc.create_chunker(512);
    EXPECT_EQ(prepended->next_chunk_boundaries(data, prepend), fed->next_chunk_boundaries(data));
  }
}

TEST(RabinKarpChunker, MultiLevelPrependedZerosAreStreamContentToo) {
  const std::string data = random_bytes(200000, 14);
  const RabinKarpCDC cdc(48, 0);
  auto fed = cdc.create_multilevel_chunker({256, 2048});
  (void)fed->next_chunk_boundaries_levels(std::string(20, '\0'));
  auto prepended = cdc.create_multilevel_chunker({256, 2048});
  const LevelBoundaries expected = fed->next_chunk_boundaries_levels(data);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(prepended->next_chunk_boundaries_levels(data, 20), expected);
}

TEST(RabinKarpChunker, NoBoundaryBeforeTheFirstFullWindow) {
  // With a threshold of 0.5 half of all tested positions end a chunk.
  auto chunker = RabinKarpCDC(48, 0).create_chunker(2);
  const Boundaries b = chunker->next_chunk_boundaries(random_bytes(4096, 9));
  ASSERT_FALSE(b.empty());
  // Position 48 is the first with a full window behind it. That leaves 4049 tested positions in
  // 4096 bytes, about 2024 of them boundaries, so the next check's 1500 is a wide margin.
  EXPECT_GE(b.front(), 48);
  EXPECT_GT(b.size(), 1500u);
}

TEST(RabinKarpChunker, MultiLevelTagsMatchTheSingleLevelChunkers) {
  // A position passes level i exactly when the single-level chunker of size i has a
  // boundary there; the multi-level answer lists it once with its highest level.
  const std::string data = random_bytes(2 << 20, 8);
  const std::vector<std::int64_t> sizes{512, 4096, 32768};
  const RabinKarpCDC cdc(48, 0);
  auto multi = cdc.create_multilevel_chunker(sizes);
  // The 3-byte buffer is shorter than the window, so the hash state must carry across calls on
  // every level.
  const std::vector<std::size_t> cuts{70000, 3, 1 << 20};
  LevelBoundaries levels;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const std::size_t len = std::min(cuts[i % cuts.size()], data.size() - pos);
    for (auto [b, l] : multi->next_chunk_boundaries_levels(std::string_view(data).substr(pos, len))) {
      levels.emplace_back(static_cast<std::int64_t>(pos) + b, l);
    }
    pos += len;
  }
  for (std::size_t level = 0; level < sizes.size(); ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    Boundaries at_least;
    for (auto [b, l] : levels) {
      // A larger size means a lower threshold, so a position that passes a level also passes those
      // below it. A boundary tagged 2 therefore counts for levels 0, 1 and 2. This needs `sizes`
      // in ascending order.
      if (l >= static_cast<std::int64_t>(level)) at_least.push_back(b);
    }
    auto single = cdc.create_chunker(sizes[level]);
    EXPECT_EQ(at_least, single->next_chunk_boundaries(data));
    EXPECT_FALSE(at_least.empty());
  }
}

TEST(RabinKarpChunker, SegmentSizesSpreadAroundTheExpectedSize) {
  // 64 MiB of fixed-seed data with an expected size of 4 KiB.
  constexpr std::int64_t kExpected = 4096;
  const std::string data = random_bytes(64 << 20, 2024);
  auto chunker = RabinKarpCDC(48, 0).create_chunker(kExpected);
  const Boundaries b = stream_boundaries(*chunker, data, {1 << 20});
  ASSERT_FALSE(b.empty());
  std::int64_t previous = 0;
  std::int64_t longest = 0;
  for (auto boundary : b) {
    ASSERT_GT(boundary, previous) << "empty chunk";
    longest = std::max(longest, boundary - previous);
    previous = boundary;
  }
  // The bytes after the last boundary form a chunk too; they count for the longest one here and as
  // the + 1 in the mean.
  longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(data.size()) - previous);
  const double mean = static_cast<double>(data.size()) / static_cast<double>(b.size() + 1);
  // About 16384 chunks are expected. The mean must lie between 3686.4 and 4505.6 bytes, and no
  // chunk may exceed 81920.
  EXPECT_NEAR(mean, kExpected, 0.1 * kExpected);
  EXPECT_LE(longest, 20 * kExpected);
}

TEST(RabinKarpChunker, RunsOfOneByteValueNeverEndAChunk) {
  // A window full of byte c hashes to -G[c] (mod 2^48), whose top bit the byte table sets:
  // its score is at least 0.5, so no threshold up to 0.5 (chunk size 2) passes it. Zero
  // filled content therefore has no boundary at all, whatever the expected size.
  const RabinKarpCDC cdc(48, 0);
  for (std::int64_t size : {2, 4096, 10485760}) {
    SCOPED_TRACE("chunk size " + std::to_string(size));
    auto chunker = cdc.create_chunker(size);
    EXPECT_TRUE(stream_boundaries(*chunker, std::string(8 << 20, '\0'), {1 << 20}).empty());
    auto ones = cdc.create_chunker(size);
    EXPECT_TRUE(ones->next_chunk_boundaries(std::string(100000, '\xff')).empty());
  }
}

TEST(RollingHash, RejectsBadThresholdsAndNegativePrepends) {
  RabinKarpHash hash(48, 0);
  // NaN compares false with everything, so a range check written as "below 0 or above 1" would let
  // it through. The ends 0 and 1 themselves are valid thresholds.
  for (double bad : {-0.1, 1.5, std::nan("")}) EXPECT_THROW(hash.set_threshold(bad), ValueError);
  EXPECT_THROW((void)hash.next_chunk_boundaries("abc", -1), ValueError);
  EXPECT_THROW(RabinKarpMultiThresholdHash(48, 0, {0.5, 2.0}), ValueError);
}

// With a window of 8, ten bytes have three full windows, ending at 8, 9 and 10. Threshold 1 passes
// them all and threshold 0 passes none.
TEST(RollingHash, ThresholdOneEndsAChunkAtEveryPositionAfterTheFirstWindow) {
  RabinKarpHash hash(8, 0);
  hash.set_threshold(1.0);
  EXPECT_EQ(hash.next_chunk_boundaries("abcdefghij"), (Boundaries{8, 9, 10}));
  RabinKarpHash none(8, 0);  // threshold 0 until set
  EXPECT_TRUE(none.next_chunk_boundaries(random_bytes(10000, 1)).empty());
}

}  // namespace
}  // namespace vclient::chunker
