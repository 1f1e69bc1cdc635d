// Packing small files into multi-file archives and compressing a large gzip upload body,
// beside `gzip -9` on the same data: level-9 compression is the cost that bounds a first
// backup.
//
//   ./build/vclient_bench --benchmark_filter='Pack|Gzip'
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>

#include <utility>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/tempDir.hpp"
#include "vclient/files/fileObj.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/buffer/gzipFileBuffer.hpp"
#include "vclient/lib/multiFileArchive.hpp"

// Measures the CPU seconds per MiB that the client's archive packing and gzip body cost, and the
// same figure for a gzip child process over the same bytes, so that the two sides compare
// directly. The inputs are generated text held in two static fixtures, built on first use before a
// timed loop starts and then shared, so a filtered run builds only what it needs. Work in this
// process is read from the process CPU clock, and the child's from the usage returned when it is
// reaped.
extern char** environ;

namespace {

using vclient::testing::TempDir;

constexpr std::size_t kSmallFiles = 1000;
constexpr std::size_t kSmallSize = 10 * 1024;
constexpr std::size_t kLargeSize = 100 * 1024 * 1024;
constexpr std::int64_t kArchiveBound = 10485760;  // the worker closes an archive past this

// Text-like data (words from a small vocabulary with some digits), which compresses
// roughly as office documents and source files do.
std::string sample_data(std::size_t n, std::uint64_t seed) {
  std::uint64_t x = seed * 2862933555777941757ull + 3037000493ull;
  // Unsigned overflow wraps, so this is a generator modulo 2^64 and a seed gives the same data on
  // each run. The shift drops the low 33 bits, which repeat with short periods in such a
  // generator.
  auto next = [&x] { return (x = x * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) {
    std::string w;
    const int len = 2 + static_cast<int>(next() % 9);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + next() % 26);
    words.push_back(w);
  }
  std::string out;
  // The last round starts at n - 1 bytes at most and adds up to 10 letters, 5 digits and a line
  // break, ending at n + 15, so the buffer does not grow before the final cut to n.
  out.reserve(n + 16);
  while (out.size() < n) {
    out += words[next() % words.size()];
    out += (next() % 13 == 0) ? std::to_string(next() % 100000) + "\n" : " ";
  }
  out.resize(n);
  return out;
}

// User and system time of all threads of this process. Child processes are not included, which is
// why run_gzip9 takes its figure from wait4.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct SmallFiles {
  TempDir dir;
  std::vector<std::unique_ptr<vclient::VelmFileInfo>> items;
  SmallFiles() {
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
      const auto p = dir.write("f" + std::to_string(i), sample_data(kSmallSize, i));
      auto item = std::make_unique<vclient::VelmFileInfo>("File", p.string());
      // The metadata worker has taken the record and the SHA-1 before packing.
      (void)item->get_meta_str();
      (void)item->get_sha();
      items.push_back(std::move(item));
    }
  }
};

struct LargeFile {
  TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this initialiser
  // already writes into the folder.
  std::string path = dir.write("large", sample_data(kLargeSize, 99)).string();
};

SmallFiles& small_files() {
  static SmallFiles f;
  return f;
}

LargeFile& large_file() {
  static LargeFile f;
  return f;
}

void BM_PackSmallFilesIntoArchives(benchmark::State& state) {
  auto& files = small_files();
  std::size_t archives = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    std::size_t i = 0;
    while (i < files.items.size()) {
      std::int64_t total = 0;
      auto archive = vclient::MultiFilesArchive::open();
      archive->scope([&](vclient::MultiFilesArchive& a) {
        // The total is tested before a file is added, so an archive can end past the bound by one
        // file. With 10,240 bytes each, all 1000 files come to 10,240,000, below 10,485,760, so
        // one pass fills a single archive.
        while (i < files.items.size() && total <= kArchiveBound) {
          total += files.items[i]->get_size();
          if (!a.add_velm_file(*files.items[i])) state.SkipWithError("file refused");
          ++i;
        }
      });
      // Taken once scope() has returned, but still inside the CPU interval, so producing the
      // buffer counts as packing cost.
      benchmark::DoNotOptimize(archive->tobuf());
      ++archives;
    }
    cpu += cpu_seconds() - c0;
  }
  const double mib = static_cast<double>(state.iterations() * kSmallFiles * kSmallSize) / 1048576.0;
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSmallFiles), benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_MiB"] = cpu / mib;
  // The count runs over all iterations, hence the division to get archives per pass.
  state.counters["archives"] = static_cast<double>(archives) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmallFiles * kSmallSize));
}
BENCHMARK(BM_PackSmallFilesIntoArchives)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GzipFileBuffer100MiB(benchmark::State& state) {
  auto& file = large_file();
  double cpu = 0;
  std::uint64_t out = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    vclient::FileObj in(file.path);
    vclient::GzipFileBuffer body(in);
    // Kept inside the CPU interval with the construction of the body. The length becomes the ratio
    // counter: 25 MiB out of 100 MiB would show as 0.25.
    out = body.len();
    cpu += cpu_seconds() - c0;
  }
  const double mib = static_cast<double>(state.iterations() * kLargeSize) / 1048576.0;
  state.counters["cpu_s_per_MiB"] = cpu / mib;
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(kLargeSize);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}
BENCHMARK(BM_GzipFileBuffer100MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

// Runs `gzip -9 -c path` into /dev/null; returns {wall seconds, child CPU seconds}, or
// {-1, -1} when gzip cannot be started.
std::pair<double, double> run_gzip9(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Applies to the child's descriptor 1 only, so the benchmark's own report still reaches standard
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The argument vector needs writable char pointers, so the strings are local objects that
  // outlive the spawn call.
  std::string prog = "gzip", flag = "-9c", file = path;
  char* argv[] = {prog.data(), flag.data(), file.data(), nullptr};
  pid_t pid = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, and on failure there is no child to wait for.
  if (rc != 0) return {-1, -1};
  int status = 0;
  struct rusage ru {};
  // Reaps the child and returns the usage of this one process, so earlier gzip runs do not add to
  // the figure.
  wait4(pid, &status, 0, &ru);
  const auto t1 = std::chrono::steady_clock::now();
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  return {std::chrono::duration<double>(t1 - t0).count(), cpu};
}

void gzip9_bench(benchmark::State& state, const std::string& path, std::size_t bytes) {
  double cpu = 0;
  for (auto _ : state) {
    const auto [wall, child_cpu] = run_gzip9(path);
    if (wall < 0) {
      state.SkipWithError("gzip not found");
      return;
    }
    // Goes with UseManualTime in the registrations: the reported time is the child's wall time,
    // from before the spawn until it has been reaped.
    state.SetIterationTime(wall);
    cpu += child_cpu;
  }
  const double mib = static_cast<double>(state.iterations() * bytes) / 1048576.0;
  state.counters["cpu_s_per_MiB"] = cpu / mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// `gzip -9` over the 100 MiB file of the body above.
void BM_Gzip9Tool100MiB(benchmark::State& state) {
  gzip9_bench(state, large_file().path, kLargeSize);
}
BENCHMARK(BM_Gzip9Tool100MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// `gzip -9` over the 1000 small files' contents joined in one file: the compression
// floor under packing them.
void BM_Gzip9ToolSmallFilesJoined(benchmark::State& state) {
  auto& files = small_files();
  std::string joined;
  for (const auto& item : files.items) joined += vclient::testing::read_file(item->get_path());
  // The name cannot clash with the fixture's own files, f0 to f999, in the same folder.
  const auto path = files.dir.write("joined", joined);
  gzip9_bench(state, path.string(), joined.size());
}
BENCHMARK(BM_Gzip9ToolSmallFilesJoined)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
