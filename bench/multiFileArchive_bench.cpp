// Multi-file archives as the archive worker builds them, over files like the backup
// benchmark's small ones (half text of words, half random bytes, most below 10 KiB, up to
// 42 KiB): a fresh writer per archive, against a workspace kept from one archive to the
// next with 0 and 3 helper threads for the compression.
//
//   ./build/vclient_bench --benchmark_filter=Archive
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/tempDir.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/buffer/gzipWriter.hpp"
#include "vclient/lib/multiFileArchive.hpp"

namespace {

using vclient::testing::TempDir;

constexpr std::size_t kFiles = 6000;
constexpr std::int64_t kArchiveBound = 10485760;  // the worker closes an archive past this

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::string content(std::uint64_t seed, std::size_t n) {
  static const char* const kWords[] = {"backup", "restore", "file", "folder", "the",   "of",
                                       "and",    "server",  "a",    "river",  "stone", "year"};
  std::string out;
  std::uint64_t state = seed;
  if (seed & 1) {
    while (out.size() < n) {
      const std::uint64_t r = splitmix(state);
      out += kWords[r % 12];
      out += r % 11 == 0 ? '\n' : ' ';
    }
  } else {
    while (out.size() < n) {
      const std::uint64_t r = splitmix(state);
      out.append(reinterpret_cast<const char*>(&r), 8);
    }
  }
  out.resize(n);
  return out;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Files {
  TempDir dir;
  std::vector<std::unique_ptr<vclient::VelmFileInfo>> items;
  std::int64_t bytes = 0;
  Files() {
    std::uint64_t state = 42;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const double u = static_cast<double>(splitmix(state) >> 11) / 9007199254740992.0;
      const auto size = static_cast<std::size_t>(42 * 1024 * u * u * u);
      const auto p = dir.write("f" + std::to_string(i), content(splitmix(state), size));
      auto item = std::make_unique<vclient::VelmFileInfo>("File", p.string());
      // The metadata worker has taken the record and the SHA-1 before packing.
      (void)item->get_meta_str();
      (void)item->get_sha();
      bytes += item->get_size();
      items.push_back(std::move(item));
    }
  }
};

Files& files() {
  static Files f;
  return f;
}

// Arg 0: -1 a fresh writer per archive; else the helpers of a kept workspace.
void BM_ArchiveSmallFiles(benchmark::State& state) {
  Files& f = files();
  const auto helpers = state.range(0);
  std::unique_ptr<vclient::GzipWorkspace> workspace;
  if (helpers >= 0)
    workspace = std::make_unique<vclient::GzipWorkspace>(static_cast<std::size_t>(helpers));
  double cpu = 0;
  std::uint64_t out = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    std::size_t i = 0;
    while (i < f.items.size()) {
      std::int64_t total = 0;
      auto archive = vclient::MultiFilesArchive::open("w:gz", nullptr, vclient::logging::system_now,
                                                      workspace.get());
      archive->scope([&](vclient::MultiFilesArchive& a) {
        while (i < f.items.size() && total <= kArchiveBound) {
          total += f.items[i]->get_size();
          if (!a.add_velm_file(*f.items[i])) state.SkipWithError("file refused");
          ++i;
        }
      });
      out += archive->tobuf().size();
    }
    cpu += cpu_seconds() - c0;
  }
  const double mib =
      static_cast<double>(state.iterations()) * static_cast<double>(f.bytes) / 1048576.0;
  state.counters["cpu_s_per_MiB"] = cpu / mib;
  state.counters["ratio"] = static_cast<double>(out) / (mib * 1048576.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.bytes);
}
BENCHMARK(BM_ArchiveSmallFiles)
    ->Arg(-1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
