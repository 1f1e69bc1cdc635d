// Costs on the hot paths of a run: a progress message (built and sent), a statistics
// update under contention, and the size text.
#include <benchmark/benchmark.h>

#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/lib/utils.hpp"

namespace {

void BM_SendInfo(benchmark::State& state) {
  // Port 9 (discard) on loopback: nothing listens, as when the front end is absent.
  vclient::GuiChannel channel(9);
  for (auto _ : state) {
    channel.send_info("backup", "/home/user/Documents/projet/rapport final été.odt", false, 42.5,
                      12345, 987654321, "987.7 Mo");
  }
}
BENCHMARK(BM_SendInfo);

vclient::StatCollector& shared_stats() {
  static vclient::StatCollector stats;
  return stats;
}

void BM_Incremente(benchmark::State& state) {
  for (auto _ : state) shared_stats().incremente("NewFileSize", 4096);
}
BENCHMARK(BM_Incremente)->Threads(1)->Threads(13);

void BM_Octet(benchmark::State& state) {
  std::int64_t size = 1536000;
  for (auto _ : state) benchmark::DoNotOptimize(vclient::octet(size++));
}
BENCHMARK(BM_Octet);

}  // namespace
