/*
 * Drives Pipeline with generated content and compares what the jobs report with digests,
 * boundaries and block sizes worked out separately. CutStream decides how the input is split into
 * reads, the pipeline inflates it if asked and hands each block to the jobs in list order, and the
 * results are fetched once run has returned. RecordingJob exposes the blocks themselves, while
 * run_all puts the three real jobs through one pass so that they see the same blocks. Random
 * content and cuts come from fixed seeds, so a failure can be repeated.
 */
#include "vclient/files/pipeline/pipeline.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chunker/errors.hpp"
#include "chunker/rabinKarpCdc.hpp"
#include "testsupport/randomBytes.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/files/pipeline/rabin_split_job.hpp"
#include "vclient/files/pipeline/sha_job.hpp"
#include "vclient/files/pipeline/split_job.hpp"
#include "vclient/jsonText.hpp"

namespace vclient {
namespace {

using testing::random_bytes;

// The expectations below rely on this being equal to JOB_BLOCKSIZE: 3 * MiB of input must arrive
// as three full blocks.
constexpr std::int64_t MiB = 1048576;
const std::string kEmptySha = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// An input that gives `data` in reads of the sizes in `cuts` (cycled; each capped by the
// size asked for) and counts its reads.
class CutStream : public InStream {
 public:
  // The list of cuts must not be empty, because it is the divisor when cycling, and must hold no
  // zero, because a read of 0 bytes means the end of the input.
  explicit CutStream(std::string data, std::vector<std::size_t> cuts = {JOB_BLOCKSIZE})
      : data_(std::move(data)), cuts_(std::move(cuts)) {}
  std::size_t read(char* dst, std::size_t size) override {
    // Counted before the cut is chosen, so the first read uses the second entry: {1, 7, 4093}
    // gives reads of 7, 4093, 1, 7 and so on. The final read that returns 0 is counted too.
    ++reads;
    // Capping by the bytes left keeps pos_ within data_ and makes the reads return 0 once all is
    // given.
    const std::size_t n = std::min({size, cuts_[reads % cuts_.size()], data_.size() - pos_});
    data_.copy(dst, n, pos_);
    pos_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  std::vector<std::size_t> cuts_;
  std::size_t pos_ = 0;
};

// A job that notes the blocks it receives, into a log shared with other recorders.
class RecordingJob : public Job {
 public:
  // The log is held by reference, so it must outlive the job; sharing it is what shows the order
  // between two jobs.
  RecordingJob(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void update(std::string_view block) override {
    sizes.push_back(block.size());
    // The block is only a view, so its bytes are copied to stay valid after update returns.
    content.append(block);
    log_.push_back(name_ + ":" + std::to_string(block.size()));
  }
  std::vector<std::size_t> sizes;
  std::string content;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// Compresses in a single deflate call. Z_FINISH gives Z_STREAM_END only when the whole output
// fits, hence the buffer sized by deflateBound. The input length must fit in uInt. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::string compress(const std::string& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
// In zlib, 15 selects the largest window with a zlib header and trailer; adding 16 asks for the
// gzip wrapper instead.
std::string gzip(const std::string& data) { return compress(data, 15 + 16); }
std::string zlib(const std::string& data) { return compress(data, 15); }

// What one pass of SHA-1 + content-defined + fixed-length jobs gives.
struct Results {
  std::string sha;
  SegmentRecords rabin;
  SegmentRecords split;
  // Lets one EXPECT_EQ compare the digest and both record lists of two runs.
  bool operator==(const Results&) const = default;
};

Results run_all(const std::string& input, bool gzipped, std::int64_t rabin_size, std::int64_t split_len,
                std::vector<std::size_t> cuts = {JOB_BLOCKSIZE}) {
  ShaJob sha;
  RabinSplitJob rabin(rabin_size);
  SplitJob split(split_len);
  CutStream in(input, std::move(cuts));
  Pipeline({&sha, &rabin, &split}, gzipped).run(in);
  return {sha.get_sha(), rabin.get_fingerprints(), split.get_fingerprints()};
}

// Records sorted, contiguous, covering the content, each with the SHA-1 of its bytes.
void expect_tiles(const SegmentRecords& records, const std::string& content) {
  std::int64_t at = 0;
  for (const auto& r : records) {
    ASSERT_EQ(r.start, at);
    ASSERT_GE(r.end, r.start);
    ASSERT_LE(r.end, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(r.sha, sha1_hex(std::string_view(content).substr(r.start, r.end - r.start)))
        << "record " << r.start << "-" << r.end;
    at = r.end;
  }
  // Catches a missing tail; an empty list passes only for empty content.
  EXPECT_EQ(at, static_cast<std::int64_t>(content.size()));
}

std::vector<std::int64_t> ends(const SegmentRecords& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.end);
  return out;
}

// ---- the pipeline

TEST(Pipeline, EmptyContentGivesNoBlockAndTheEmptyDigests) {
  std::vector<std::string> log;
  RecordingJob rec("r", log);
  ShaJob sha;
  RabinSplitJob rabin;
  SplitJob split;
  CutStream in("");
  Pipeline({&rec, &sha, &rabin, &split}, false).run(in);
  EXPECT_TRUE(rec.sizes.empty());
  EXPECT_EQ(sha.get_sha(), kEmptySha);
  // The two kinds of segments differ on empty content: the content-defined job reports one record
  // from 0 to 0, the fixed-length job reports none.
  EXPECT_EQ(rabin.get_fingerprints(), (SegmentRecords{{0, 0, kEmptySha}}));
  EXPECT_TRUE(split.get_fingerprints().empty());
}

TEST(Pipeline, ExactMultipleOfTheBlockSizeGivesFullBlocksAndNoEmptyOne) {
  std::vector<std::string> log;
  RecordingJob rec("r", log);
  CutStream in(std::string(3 * MiB, 'a'));
  Pipeline({&rec}, false).run(in);
  EXPECT_EQ(rec.sizes, (std::vector<std::size_t>{JOB_BLOCKSIZE, JOB_BLOCKSIZE, JOB_BLOCKSIZE}));
  // Three reads fill the blocks and a fourth returns 0; that last one must not reach the job as an
  // empty block.
  EXPECT_EQ(in.reads, 4);
}

TEST(Pipeline, EveryJobTakesABlockBeforeTheNextJobAndShortReadsPassUnchanged) {
  std::vector<std::string> log;
  RecordingJob a("a", log), b("b", log);
  CutStream in(std::string(10, 'x'), {4});
  Pipeline({&a, &b}, false).run(in);
  // Ten bytes in reads of 4 arrive as 4, 4 and 2. Plain input is not gathered into full blocks,
  // and the log shows a finishing with each block before b gets it.
  EXPECT_EQ(log, (std::vector<std::string>{"a:4", "b:4", "a:4", "b:4", "a:2", "b:2"}));
}

TEST(Pipeline, EmptyJobListReadsTheInputToItsEnd) {
  CutStream in(std::string(2 * MiB + 5, 'x'));
  Pipeline({}, false).run(in);
  // Two full reads, one of 5 bytes and the empty one at the end.
  EXPECT_EQ(in.reads, 4);
}

TEST(Pipeline, ReaderClaimingMoreThanItWasAskedIsAnError) {
  struct Liar : InStream {
    // A count above the size asked for would make the block reach past the buffer, so it must be
    // refused before a job hashes it.
    std::size_t read(char*, std::size_t size) override { return size + 1; }
  } liar;
  ShaJob sha;
  EXPECT_THROW(Pipeline({&sha}, false).run(liar), Error);
}

TEST(Pipeline, NullJobIsRefused) { EXPECT_THROW(Pipeline({nullptr}, false), ValueError); }

TEST(Pipeline, ReadErrorsReachTheCaller) {
  testing::TempDir dir;
  // A directory can be opened read-only, but read on it fails with EISDIR, which gives a real
  // system error without special setup.
  const int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ShaJob sha;
  FdReader reader(fd, dir.str());
  try {
    Pipeline({&sha}, false).run(reader);
    ADD_FAILURE() << "no error";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_NE(std::string(e.what()).find(dir.str()), std::string::npos);
  }
  ::close(fd);
}

TEST(Pipeline, ReadsFilesAndStdStreams) {
  testing::TempDir dir;
  const std::string content = random_bytes(3 * MiB + 17, 6);
  const std::string path = (dir / "f").string();
  { std::ofstream(path, std::ios::binary) << content; }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The same bytes go in through a descriptor and through a standard stream; both digests are
  // compared with sha1_hex over the content, not merely with each other.
  ShaJob from_fd, from_stream;
  FdReader reader(fd, path);
  Pipeline({&from_fd}, false).run(reader);
  ::close(fd);
  std::istringstream stream(content);
  Pipeline({&from_stream}, false).run(stream);
  EXPECT_EQ(from_fd.get_sha(), sha1_hex(content));
  EXPECT_EQ(from_stream.get_sha(), sha1_hex(content));
}

// ---- compressed input

TEST(Pipeline, GzipAndZlibInputGiveTheSameResultsAsPlain) {
  // The 3 MiB of zeros shrink to very little, so a small piece of compressed input expands over
  // several output blocks; the random parts hardly shrink at all.
  const std::string content = random_bytes(2 * MiB, 1) + std::string(3 * MiB, '\0') + random_bytes(MiB / 2, 2);
  const Results plain = run_all(content, false, 65536, 3 * MiB / 2);
  // The plain run is checked on its own first, because the rows below are only compared with it.
  expect_tiles(plain.rabin, content);
  expect_tiles(plain.split, content);
  EXPECT_EQ(plain.sha, sha1_hex(content));
  struct Row { const char* name; std::string input; std::vector<std::size_t> cuts; };
  const std::vector<Row> rows{
      {"gzip", gzip(content), {JOB_BLOCKSIZE}},
      {"zlib", zlib(content), {JOB_BLOCKSIZE}},
      {"gzip in short reads", gzip(content), {1, 7, 4093}},
      {"two gzip members", gzip(content.substr(0, 1234567)) + gzip(content.substr(1234567)), {JOB_BLOCKSIZE}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Equal split records show that inflated data is gathered into full blocks whatever the reads
    // were: those segments close at block ends, so passing on pieces of 1, 7 or 4093 bytes would
    // move their ends.
    EXPECT_EQ(run_all(row.input, true, 65536, 3 * MiB / 2, row.cuts), plain);
  }
}

TEST(Pipeline, GzippedInputReachesTheJobsInFullBlocks) {
  std::vector<std::string> log;
  RecordingJob a("a", log), b("b", log);
  const std::string content(5 * MiB + 3, 'z');  // compresses to a few KiB
  CutStream in(gzip(content));
  Pipeline({&a, &b}, true).run(in);
  // 5 MiB + 3 bytes give five full blocks and a rest of 3, even though the compressed input fits
  // in a single read.
  EXPECT_EQ(a.sizes, (std::vector<std::size_t>{MiB, MiB, MiB, MiB, MiB, 3}));
  EXPECT_EQ(b.content, content);
}

TEST(Pipeline, GzippedEmptyContentGivesTheEmptyDigests) {
  // The first input is a complete gzip member with no content, the second has no bytes at all;
  // both count as empty content.
  for (const std::string& input : {gzip(""), std::string()}) {
    const Results r = run_all(input, true, 65536, MiB);
    EXPECT_EQ(r.sha, kEmptySha);
    EXPECT_EQ(r.rabin, (SegmentRecords{{0, 0, kEmptySha}}));
    EXPECT_TRUE(r.split.empty());
  }
}

TEST(Pipeline, DamagedCompressedInputFails) {
  const std::string good = gzip(random_bytes(100000, 3));
  std::string flipped = good;
  // One flipped bit in the middle leaves the header and trailer whole, so the damage has to show
  // in the compressed data or in the checksum over the result.
  flipped[good.size() / 2] ^= 0x40;
  const std::vector<std::pair<const char*, std::string>> rows{
      {"not compressed", "plain text, not a stream"},
      {"damaged", flipped},
      {"truncated", good.substr(0, good.size() - 10)},
      {"trailing garbage", good + "garbage!"},
  };
  for (const auto& [name, input] : rows) {
    SCOPED_TRACE(name);
    ShaJob sha;
    CutStream in(input);
    EXPECT_THROW(Pipeline({&sha}, true).run(in), InflateError);
  }
}

TEST(Pipeline, ZeroPaddingAfterTheLastMemberIsIgnored) {
  const std::string content = random_bytes(MiB + 4321, 4);
  const Results plain = run_all(content, false, 65536, MiB / 2);
  const std::string member = gzip(content);
  struct Row { const char* name; std::string input; std::vector<std::size_t> cuts; };
  const std::vector<Row> rows{
      {"one zero byte", member + std::string(1, '\0'), {JOB_BLOCKSIZE}},
      {"a tar record of zeros in short reads", member + std::string(10240, '\0'), {1, 7, 4093}},
      {"zeros filling blocks of their own", member + std::string(3 * MiB, '\0'), {JOB_BLOCKSIZE}},
      {"two members then zeros", gzip(content.substr(0, 1000)) + gzip(content.substr(1000)) +
                                     std::string(512, '\0'), {JOB_BLOCKSIZE}},
      {"zlib then zeros", zlib(content) + std::string(100, '\0'), {JOB_BLOCKSIZE}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_all(row.input, true, 65536, MiB / 2, row.cuts), plain);
  }
}

TEST(Pipeline, BytesAfterTheZeroPaddingFail) {
  const std::string member = gzip(random_bytes(5000, 5));
  for (const std::string& input : {member + std::string(10, '\0') + "x",
                                   member + std::string(10, '\0') + member}) {
    ShaJob sha;
    CutStream in(input);
    EXPECT_THROW(Pipeline({&sha}, true).run(in), InflateError);
  }
}

// ---- content-defined segments

TEST(RabinSplitJob, RecordsTileTheContentWithTheSha1OfEachRange) {
  const std::string content = random_bytes(3 * MiB + 1000, 21);
  const Results r = run_all(content, false, 8192, MiB);
  EXPECT_GT(r.rabin.size(), 100u);  // several boundaries in each block
  expect_tiles(r.rabin, content);
}

TEST(RabinSplitJob, ContentWithoutBoundaryIsOneRecordWithTheWholeSha) {
  const std::string content = random_bytes(MiB, 5) + std::string(2 * MiB, '\0');
  // The size is so large that no boundary turns up in 3 MiB. The record's digest is therefore
  // built across three blocks and must equal the one ShaJob computes over the same bytes.
  const Results r = run_all(content, false, 1LL << 40, MiB);  // a segment spanning blocks
  ASSERT_EQ(r.rabin.size(), 1u);
  EXPECT_EQ(r.rabin[0], (SegmentRecord{0, 3 * MiB, r.sha}));
}

TEST(RabinSplitJob, ZeroFilledContentIsOneSegment) {
  const std::string content(12 * MiB, '\0');
  const Results r = run_all(content, false, 4096, 10 * MiB);
  // Zeros give no boundary at all, so the result is one record and not one for each 4 KiB.
  ASSERT_EQ(r.rabin.size(), 1u);
  EXPECT_EQ(r.rabin[0], (SegmentRecord{0, 12 * MiB, r.sha}));
}

// Offsets at which a 4 KiB chunker cuts `data`.
std::vector<std::int64_t> boundaries_of(const std::string& data) {
  // The chunker here must cut like the one inside RabinSplitJob; otherwise the two tests below
  // would place their cuts at offsets the job does not see as boundaries.
  return chunker::RabinKarpCDC(48, 0).create_chunker(4096)->next_chunk_boundaries(data);
}

TEST(RabinSplitJob, BoundaryAtABlockEndOpensTheNextSegmentAtTheNextBlock) {
  // Boundaries depend only on the last 48 bytes: cut the data so that one of its
  // boundaries lands exactly at the end of the first block.
  const std::string data = random_bytes(3 * MiB, 8);
  std::int64_t b = 0;
  for (auto candidate : boundaries_of(data)) {
    // Takes the first boundary more than 100 bytes past the first block, so that something can be
    // cut off in front. Were there none, b would stay 0 and the substr below would throw.
    if (candidate > MiB + 100) { b = candidate; break; }
  }
  // Dropping the first b - MiB bytes moves the boundary to MiB: with b = MiB + 500, 500 bytes go
  // and it lands on the block end.
  const std::string content = data.substr(static_cast<std::size_t>(b - MiB));
  const Results r = run_all(content, false, 4096, 10 * MiB);
  expect_tiles(r.rabin, content);
  const auto e = ends(r.rabin);
  EXPECT_NE(std::find(e.begin(), e.end(), MiB), e.end());
  // A boundary on a block end must not leave a record of length zero between the two neighbours.
  for (const auto& rec : r.rabin) EXPECT_LT(rec.start, rec.end) << "empty record inside";
}

TEST(RabinSplitJob, BoundaryAtTheVeryEndGivesAnEmptyLastRecord) {
  const std::string data = random_bytes(MiB, 9);
  const std::int64_t b = boundaries_of(data).back();
  // The content ends exactly where the last boundary falls, so the segment closes with no byte
  // left for the next one.
  const std::string content = data.substr(0, static_cast<std::size_t>(b));
  const Results r = run_all(content, false, 4096, 10 * MiB);
  expect_tiles(r.rabin, content);
  ASSERT_GE(r.rabin.size(), 2u);
  // The job still reports the segment it has just opened, from b to b with the empty digest; the
  // record before it ends at b.
  EXPECT_EQ(r.rabin.back(), (SegmentRecord{b, b, kEmptySha}));
  EXPECT_EQ(r.rabin[r.rabin.size() - 2].end, b);
}

TEST(RabinSplitJob, ShortReadsGiveTheSameRecordsAsOneWholeBuffer) {
  const std::string content = random_bytes(4 * MiB + 333, 12);
  RabinSplitJob one_buffer(16384);
  // The whole content goes in as one block, bypassing the pipeline, as the reference for the other
  // runs.
  one_buffer.update(content);
  const Results whole = run_all(content, false, 16384, MiB);
  EXPECT_EQ(whole.rabin, one_buffer.get_fingerprints());
  std::mt19937_64 rng(77);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::size_t> cuts;
    // Odd rounds use cuts of 1 to 200 bytes, so segments span many blocks; even rounds allow up to
    // twice the block size, capped by what is asked for. The lower bound is 1 because a read of 0
    // would end the input.
    std::uniform_int_distribution<std::size_t> size(1, round % 2 ? 200 : 2 * JOB_BLOCKSIZE);
    for (int i = 0; i < 50; ++i) cuts.push_back(size(rng));
    SCOPED_TRACE("round " + std::to_string(round));
    // Only the content-defined records are compared: fixed-length segments close at block ends and
    // so change with the cuts.
    EXPECT_EQ(run_all(content, false, 16384, 1, cuts).rabin, whole.rabin);
  }
}

TEST(RabinSplitJob, ZeroBlockSizeFailsAtCreation) {
  // The error comes from the constructor, before a block is handed over.
  EXPECT_THROW(RabinSplitJob(0), chunker::ZeroDivisionError);
}

// ---- fixed-length segments

struct SplitCase {
  const char* name;
  std::int64_t size;
  std::int64_t bloc_length;
  // The expected end offset of each segment; a start is not listed because expect_tiles requires
  // it to equal the end before it.
  std::vector<std::int64_t> ends;
};

class SplitJobTest : public ::testing::TestWithParam<SplitCase> {};

// A segment closes at the first block end where it has reached the length. With 1.5 MiB and blocks
// of 1 MiB, 1 is too short and 2 is enough, so the ends are 2 and 4, and the last MiB closes at 5
// with the content. Content that ends exactly on a close, such as 20 MiB at 10 MiB, gets no empty
// record after it, unlike the content-defined job.
TEST_P(SplitJobTest, SegmentsCloseAtTheFirstBlockEndPastTheLength) {
  const SplitCase& c = GetParam();
  const std::string content(static_cast<std::size_t>(c.size), 'q');
  const Results r = run_all(content, false, 10 * MiB, c.bloc_length);
  EXPECT_EQ(ends(r.split), c.ends);
  expect_tiles(r.split, content);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitJobTest,
    ::testing::Values(SplitCase{"TwentyFiveMiB", 25 * MiB, 10 * MiB, {10 * MiB, 20 * MiB, 25 * MiB}},
                      SplitCase{"TwentyMiBHasNoEmptyThird", 20 * MiB, 10 * MiB, {10 * MiB, 20 * MiB}},
                      SplitCase{"OneAndAHalfMiBLength", 5 * MiB, 3 * MiB / 2, {2 * MiB, 4 * MiB, 5 * MiB}},
                      SplitCase{"Empty", 0, 10 * MiB, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitJob, LengthBelowOneIsRefused) { EXPECT_THROW(SplitJob(0), ValueError); }

// ---- records

TEST(SegmentRecord, ValueKeepsTheKeyOrderStartEndSha) {
  // Comparing the dumped text, not the parsed values, is what makes the key order count.
  EXPECT_EQ(json_dumps(to_value(SegmentRecords{{0, 5, "ab"}})),
            R"([{"start": 0, "end": 5, "sha": "ab"}])");
}

}  // namespace
}  // namespace vclient
