#include "vclient/lib/buffer/gzipWriter.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "testsupport/gunzip.hpp"
#include "vclient/error.hpp"

namespace vclient {
namespace {

using vclient::testing::gunzip;

std::string random_bytes(std::size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text_bytes(std::size_t n, std::mt19937& rng) {
  static const char* const kWords[] = {"backup",  "the",   "of",    "river",  "stone", "a",
                                       "archive", "table", "north", "letter", "\n"};
  std::string s;
  while (s.size() < n) s += std::string(kWords[rng() % 11]) + ' ';
  s.resize(n);
  return s;
}

// The verdict counted the plain way: one table, every counted byte in turn.
bool plain_looks_random(std::string_view slice) {
  const std::size_t n = slice.size() / 4 * 4;
  if (n == 0) return false;
  std::uint64_t counts[256] = {};
  for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<unsigned char>(slice[i])];
  std::uint64_t pairs = 0;
  for (const std::uint64_t c : counts) pairs += c * c;
  return pairs * 256 < 2 * std::uint64_t{n} * n;
}

// 4096 bytes whose equal pairs lie just at the bound: 128 values 32 times each (256 times
// the chance of a pair is exactly 2, not random); `moved` bytes of the last value moved to
// values not yet used (just below the bound, random). `sorted` keeps equal values
// together, else they are shuffled.
std::string at_the_bound(int moved, bool sorted) {
  std::string s;
  for (int v = 0; v < 128; ++v) s += std::string(32, static_cast<char>(v * 2));
  for (int i = 0; i < moved; ++i)
    s[s.size() - 1 - static_cast<std::size_t>(i)] = static_cast<char>(2 * i + 1);
  if (!sorted) {
    std::mt19937 rng(5);
    std::shuffle(s.begin(), s.end(), rng);
  }
  return s;
}

// The verdicts are those of the plain count, at the bound, for lengths around the whole
// fours and eights that the count takes at a time, and for halves that differ.
TEST(LooksRandomTest, VerdictsAreThoseOfThePlainCount) {
  std::mt19937 rng(1);
  const std::string noise = random_bytes(8192, rng);
  const std::string text = text_bytes(8192, rng);
  struct Row {
    std::string name;
    std::string slice;
    std::optional<bool> expected;
  };
  std::vector<Row> rows = {
      {"exactly at the bound", at_the_bound(0, false), false},
      {"exactly at the bound, sorted", at_the_bound(0, true), false},
      {"one byte moved below the bound", at_the_bound(1, false), true},
      {"one byte moved below the bound, sorted", at_the_bound(1, true), true},
      {"random", noise.substr(0, 4096), true},
      {"text", text.substr(0, 4096), false},
      {"zeros", std::string(4096, '\0'), false},
      {"random half, zero half", noise.substr(0, 2048) + std::string(2048, '\0'), false},
      {"zero half, random half", std::string(2048, '\0') + noise.substr(0, 2048), false},
      {"random, a text tail", noise.substr(0, 3800) + text.substr(0, 296), std::nullopt},
      {"text, a random tail", text.substr(0, 296) + noise.substr(0, 3800), std::nullopt},
  };
  for (std::size_t n = 0; n <= 17; ++n)
    rows.push_back({"random of " + std::to_string(n), noise.substr(0, n), std::nullopt});
  for (std::size_t n = 4087; n <= 4105; ++n)
    rows.push_back({"random of " + std::to_string(n), noise.substr(0, n), std::nullopt});
  // A random slice whose bytes past the last whole four are all one value: they are not
  // counted, so the verdict stays random.
  for (std::size_t tail = 1; tail <= 3; ++tail)
    rows.push_back({"random with " + std::to_string(tail) + " uncounted bytes",
                    noise.substr(0, 4096) + std::string(tail, 'z'), true});
  for (int seed = 0; seed < 200; ++seed) {
    // Spreads between text and random: a random slice with a share of one value.
    std::string s = noise.substr(static_cast<std::size_t>(seed) * 17,
                                 4096 - static_cast<std::size_t>(seed % 9));
    for (std::size_t i = 0; i < s.size(); i += 1 + static_cast<std::size_t>(seed % 23)) s[i] = 'e';
    rows.push_back(
        {"random with one value every " + std::to_string(1 + seed % 23), s, std::nullopt});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool verdict = looks_random(row.slice);
    EXPECT_EQ(verdict, plain_looks_random(row.slice));
    if (row.expected) {
      EXPECT_EQ(verdict, *row.expected);
    }
  }
}

// A body of stretches of text, random bytes and zeros of many lengths in turn.
std::string layout(std::mt19937& rng, std::size_t total) {
  std::string s;
  while (s.size() < total) {
    const std::size_t n = rng() % 3 == 0 ? rng() % 300000 : rng() % 20000;
    switch (rng() % 3) {
      case 0: s += text_bytes(n, rng); break;
      case 1: s += random_bytes(n, rng); break;
      default: s += std::string(n, '\0'); break;
    }
  }
  s.resize(total);
  return s;
}

std::string gzip(const std::string& content, GzipWorkspace* workspace, std::size_t piece = 65536) {
  MemoryStream out;
  GzipWriter gz(out, std::nullopt, 0x6553f100u, kUploadGzipLevel, kUploadGatherLimit, workspace);
  for (std::size_t at = 0; at < content.size(); at += piece)
    gz.write(std::string_view(content).substr(at, piece));
  gz.finish();
  return out.getvalue();
}

// Bodies compressed in pieces on several threads are one gzip member that zlib inflates
// to the input, its CRC and length right (zlib checks both), whatever the layout.
TEST(GzipWorkspaceTest, BodiesCompressedInPiecesInflateToTheirInputWhateverTheLayout) {
  std::mt19937 rng(7);
  std::vector<std::string> bodies = {
      std::string(),
      std::string(1, 'x'),
      text_bytes(kGzipPieceSize, rng),
      text_bytes(kGzipPieceSize + 1, rng),
      text_bytes(3 * kGzipPieceSize - 1, rng),
      text_bytes(kGzipPieceSize, rng) + random_bytes(3 * kRandomSlice, rng),
      random_bytes(3 * kRandomSlice, rng) + text_bytes(2 * kGzipPieceSize + 3, rng),
  };
  for (int i = 0; i < 40; ++i) bodies.push_back(layout(rng, rng() % (3u << 20)));
  for (const std::size_t helpers : {0u, 1u, 3u}) {
    GzipWorkspace workspace(helpers);
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      SCOPED_TRACE("helpers " + std::to_string(helpers) + ", body " + std::to_string(b) + " of " +
                   std::to_string(bodies[b].size()) + " bytes");
      const std::string gz = gzip(bodies[b], &workspace);
      EXPECT_EQ(gunzip(gz), bodies[b]);
      if (bodies[b].size() > 1) {
        EXPECT_LT(gz.size(), bodies[b].size() + bodies[b].size() / 64 + 64);
      }
    }
  }
}

// A workspace without helpers gives the bytes of a writer of its own, body after body,
// whatever the bodies before (a large one, then a smaller one over its kept pages).
TEST(GzipWorkspaceTest, KeptBuffersGiveTheBytesOfAFreshWriter) {
  std::mt19937 rng(11);
  const std::string bodies[] = {layout(rng, 9u << 20), layout(rng, 100000), std::string(),
                                layout(rng, 5u << 20), text_bytes(300, rng)};
  GzipWorkspace workspace;
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size());
    EXPECT_EQ(gzip(body, &workspace, 1000), gzip(body, nullptr));
  }
}

// With helpers a body is compressed in rounds as it comes in: bodies around a round's
// length, and random and compressible stretches that a round's end cuts, are one member
// that inflates to the input whatever the sizes of the writes; a body of several rounds
// reaches the sink before `finish`.
TEST(GzipWorkspaceTest, BodiesCompressedInRoundsInflateToTheirInputWhereverTheRoundsEnd) {
  for (const std::size_t helpers : {1u, 2u}) {
    const std::size_t round = (helpers + 1) * kGzipRoundPiecesPerThread * kGzipPieceSize;
    std::mt19937 rng(static_cast<unsigned>(13 + helpers));
    struct Row {
      std::string name;
      std::string content;
    };
    std::vector<Row> rows = {
        {"empty", std::string()},
        {"one byte", std::string(1, 'x')},
        {"a round less one byte", text_bytes(round - 1, rng)},
        {"one round", text_bytes(round, rng)},
        {"a round and one byte", text_bytes(round + 1, rng)},
        {"random, a round and one byte", random_bytes(round + 1, rng)},
        {"random stretch across a round's end",
         text_bytes(round - 5000, rng) + random_bytes(20000, rng) + text_bytes(round, rng)},
        {"random stretch ending a round, text after", text_bytes(round - 3 * kRandomSlice, rng) +
                                                          random_bytes(3 * kRandomSlice, rng) +
                                                          text_bytes(1000, rng)},
        {"text stretch across a round's end between random ones",
         random_bytes(round - 100000, rng) + text_bytes(200000, rng) + random_bytes(round, rng)},
        {"random rounds then one text byte", random_bytes(2 * round, rng) + "x"},
    };
    for (int i = 0; i < 6; ++i)
      rows.push_back({"layout " + std::to_string(i), layout(rng, round * 2 + rng() % (3 * round))});
    GzipWorkspace workspace(helpers);
    for (const Row& row : rows) {
      for (const std::size_t piece :
           {std::size_t{1000}, std::size_t{65536}, row.content.size() + 1}) {
        SCOPED_TRACE("helpers " + std::to_string(helpers) + ", " + row.name + ", " +
                     std::to_string(row.content.size()) + " bytes in writes of " +
                     std::to_string(piece));
        MemoryStream out;
        GzipWriter gz(out, std::nullopt, 0, kUploadGzipLevel, kUploadGatherLimit, &workspace);
        for (std::size_t at = 0; at < row.content.size(); at += piece)
          gz.write(std::string_view(row.content).substr(at, piece));
        if (row.content.size() > round) {
          EXPECT_GT(out.size(), 10u);  // the first round went out before finish
        } else {
          EXPECT_EQ(out.size(), 10u);
        }
        gz.finish();
        EXPECT_EQ(gunzip(out.getvalue()), row.content);
        EXPECT_LT(out.size(), row.content.size() + row.content.size() / 64 + 64);
      }
    }
  }
}

// A body compressed in rounds that then passes its gather limit, or finds the process's
// gather budget taken by other writers, goes on as a stream after the rounds already out:
// still one member that inflates to the input.
TEST(GzipWorkspaceTest, RoundsFollowedByAStreamStillInflateToTheInput) {
  std::mt19937 rng(29);
  GzipWorkspace workspace(1);
  const std::size_t round = 2 * kGzipRoundPiecesPerThread * kGzipPieceSize;
  const std::string content = text_bytes(2 * round + 5000, rng) + random_bytes(round / 2, rng) +
                              text_bytes(round, rng);
  const auto gzip_with = [&](std::size_t gather_limit, bool budget_taken) {
    MemoryStream out;
    GzipWriter gz(out, std::nullopt, 0, kUploadGzipLevel, gather_limit, &workspace);
    const std::string_view all(content);
    gz.write(all.substr(0, 2 * round + 1000));  // two rounds out, a little held
    MemoryStream sink;
    std::optional<GzipWriter> holder;
    if (budget_taken) {
      holder.emplace(sink, std::nullopt, 0, kUploadGzipLevel, kGatherBudget * 2);
      const std::string block(1u << 20, '\0');
      for (std::size_t held = 0; held < kGatherBudget; held += block.size()) holder->write(block);
    }
    for (std::size_t at = 2 * round + 1000; at < content.size(); at += 70000)
      gz.write(all.substr(at, 70000));
    gz.finish();
    return out.getvalue();
  };
  for (const auto& [name, limit, budget_taken] :
       {std::tuple{"gather limit passed", 2 * round + round / 2, false},
        std::tuple{"budget taken", kUploadGatherLimit, true},
        std::tuple{"neither", kUploadGatherLimit, false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(gunzip(gzip_with(limit, budget_taken)), content);
  }
}

TEST(GzipWorkspaceTest, SecondWriterOnABusyWorkspaceIsRefused) {
  GzipWorkspace workspace(1);
  MemoryStream a;
  MemoryStream b;
  {
    GzipWriter first(a, std::nullopt, 0, kUploadGzipLevel, kUploadGatherLimit, &workspace);
    EXPECT_THROW(GzipWriter(b, std::nullopt, 0, kUploadGzipLevel, kUploadGatherLimit, &workspace),
                 Error);
    first.write("first");
    first.finish();
  }
  GzipWriter second(b, std::nullopt, 0, kUploadGzipLevel, kUploadGatherLimit, &workspace);
  second.write("second");
  second.finish();
  EXPECT_EQ(gunzip(a.getvalue()), "first");
  EXPECT_EQ(gunzip(b.getvalue()), "second");
}

}  // namespace
}  // namespace vclient
