// Throughput of the content-defined chunker and of the content pipeline.
//
//   ChunkerThroughput   the rolling-hash chunker over 256 MiB of random data, 1 MiB buffers
//   Sha1Throughput      OpenSSL SHA-1 over the same buffer, 1 MiB updates
//   PipelineVsSum       one pipeline pass (whole-file SHA-1 + content-defined segments with
//                       their SHA-1s) over a file, and in the same iteration two SHA-1
//                       passes plus one chunker pass over the same bytes in memory; reports
//                       the ratio of the best times of each side and the pipeline's peak
//                       heap use
//   PipelineGzipped     a gzipped input that inflates to 256 MiB of zeros from 256 KiB of
//                       compressed bytes (under one read): the pipeline's peak heap stays
//                       at two blocks
//
// The file holds 256 MiB by default, to keep the default run short; for the 1 GiB figure:
//   VCLIENT_BENCH_PIPELINE_MIB=1024 build/vclient_bench --benchmark_filter=PipelineVsSum
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "chunker/rabinKarpCdc.hpp"
#include "testsupport/randomBytes.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/files/pipeline/pipeline.hpp"
#include "vclient/files/pipeline/rabin_split_job.hpp"
#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/files/pipeline/sha_job.hpp"
#include "vclient/files/pipeline/split_job.hpp"

#include <zlib.h>

// ---- heap accounting: current and peak bytes allocated through operator new

namespace {
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::int64_t now = g_heap_now.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_heap_now.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

constexpr std::size_t kBlock = vclient::JOB_BLOCKSIZE;

const std::string& random_256mib() {
  static const std::string data = vclient::testing::random_bytes(256u << 20, 42);
  return data;
}

std::size_t chunk_pass(std::string_view data, std::int64_t chunk_size) {
  auto chunker = vclient::chunker::RabinKarpCDC(48, 0).create_chunker(chunk_size);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < data.size(); pos += kBlock) {
    count += chunker->next_chunk_boundaries(data.substr(pos, kBlock)).size();
  }
  return count;
}

std::string sha_pass(std::string_view data) {
  vclient::Sha1 sha;
  for (std::size_t pos = 0; pos < data.size(); pos += kBlock) sha.update(data.substr(pos, kBlock));
  return sha.take_hexdigest();
}

// Bytes per second in 10^9 units (the bytes_per_second column counts 2^30).
benchmark::Counter decimal_rate(const benchmark::State& state, std::size_t bytes) {
  return benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e9,
                            benchmark::Counter::kIsRate);
}

void ChunkerThroughput(benchmark::State& state) {
  const std::string& data = random_256mib();
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = chunk_pass(data, state.range(0));
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["GBps"] = decimal_rate(state, data.size());
}
BENCHMARK(ChunkerThroughput)->Arg(10485760)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void Sha1Throughput(benchmark::State& state) {
  const std::string& data = random_256mib();
  for (auto _ : state) benchmark::DoNotOptimize(sha_pass(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["GBps"] = decimal_rate(state, data.size());
}
BENCHMARK(Sha1Throughput)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void PipelineVsSum(benchmark::State& state) {
  const char* env = std::getenv("VCLIENT_BENCH_PIPELINE_MIB");
  const std::size_t mib = env != nullptr ? std::strtoul(env, nullptr, 10) : 256;
  vclient::testing::TempDir dir;
  const std::string path = (dir / "content").string();
  {
    // The file: the 256 MiB random buffer repeated, with a different first byte per copy.
    std::string piece = random_256mib();
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0, left = mib << 20; left > 0; ++i) {
      const std::size_t take = std::min(piece.size(), left);
      piece[0] = static_cast<char>(i);
      out.write(piece.data(), static_cast<std::streamsize>(take));
      left -= take;
    }
  }
  // The baseline reads the same bytes through a mapping of the file (no heap copy).
  const int map_fd = ::open(path.c_str(), O_RDONLY);
  void* mapped = ::mmap(nullptr, mib << 20, PROT_READ, MAP_PRIVATE | MAP_POPULATE, map_fd, 0);
  ::close(map_fd);
  if (mapped == MAP_FAILED) {
    state.SkipWithError("cannot map the content file");
    return;
  }
  const std::string_view data(static_cast<const char*>(mapped), mib << 20);
  // Best of the rounds for each side: the figures are taken on a shared machine.
  double sum_seconds = 1e300;
  double pipe_seconds = 1e300;
  std::int64_t peak = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sha_pass(data));
    benchmark::DoNotOptimize(sha_pass(data));
    benchmark::DoNotOptimize(chunk_pass(data, vclient::RabinSplitJob::kDefaultBlockSize));
    sum_seconds = std::min(sum_seconds, seconds_since(t0));

    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("cannot open the content file");
      break;
    }
    const std::int64_t base = g_heap_now.load();
    g_heap_peak.store(base);
    t0 = std::chrono::steady_clock::now();
    {
      vclient::ShaJob sha;
      vclient::RabinSplitJob split;
      vclient::FdReader reader(fd, path);
      vclient::Pipeline({&sha, &split}, false).run(reader);
      benchmark::DoNotOptimize(sha.get_sha());
      records = split.get_fingerprints().size();
    }
    const double t = seconds_since(t0);
    pipe_seconds = std::min(pipe_seconds, t);
    state.SetIterationTime(t);
    peak = std::max(peak, g_heap_peak.load() - base);
    ::close(fd);
  }
  ::munmap(mapped, mib << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["GBps"] = static_cast<double>(data.size()) / pipe_seconds / 1e9;
  state.counters["ratio_to_sum"] = pipe_seconds / sum_seconds;
  state.counters["sum_GBps"] = static_cast<double>(data.size()) / sum_seconds / 1e9;
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(PipelineVsSum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Gives `data` in reads of at most the size asked for.
class MemoryStream : public vclient::InStream {
 public:
  explicit MemoryStream(std::string_view data) : data_(data) {}
  std::size_t read(char* dst, std::size_t size) override {
    const std::size_t n = data_.copy(dst, size, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::string gzip_of_zeros(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(kBlock, '\0');
  std::string out;
  std::string chunk(kBlock, '\0');
  for (std::size_t left = size; left > 0;) {
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

void PipelineGzipped(benchmark::State& state) {
  const std::size_t inflated = std::size_t{256} << 20;
  const std::string input = gzip_of_zeros(inflated);
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t base = g_heap_now.load();
    g_heap_peak.store(base);
    vclient::ShaJob sha;
    vclient::SplitJob split;
    MemoryStream in(input);
    vclient::Pipeline({&sha, &split}, true).run(in);
    benchmark::DoNotOptimize(sha.get_sha());
    benchmark::DoNotOptimize(split.get_fingerprints().size());
    peak = std::max(peak, g_heap_peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inflated));
  state.counters["compressed_MiB"] = static_cast<double>(input.size()) / (1 << 20);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(PipelineGzipped)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
