// The metadata worker of a first backup against the backup server stand-in on loopback:
// every entry of a tree goes through the metadata queue (capacity 500, filled by a thread
// standing for the walk), gets its record made (the SHA-1 of each file) and sent to "/meta"
// in batches, and is routed by size onto queues that other threads empty at once. Fresh
// items each round (nothing hashed yet), a new backup on the same stand-in; the stand-in
// holds no content, so it asks for every file, as in a first backup. The "items/s" counter
// is the worker's rate, "CPU s" the process CPU time of a round (worker, its helpers, the
// stand-in and the threads around them).
//
// Also the same with every record made beforehand, so that only the requests, the
// stand-in's answers and the routing remain; and the stand-in's "/meta" intake alone
// (`StandinStore::record_items`, no transfer) for batches of 500 records.
//
// The tree is the benchmark tree at scale 0.2 (20,000 entries, about 420 MB), written once
// with the `vclient_benchtree` program found beside this one into a temporary folder, or
// the tree named by VELM_META_BENCH_TREE.
//
//   ./build/vclient_bench --benchmark_filter=MetaWorker
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/standin/backupServerStandin.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/init.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/runner/workers.hpp"

namespace {

namespace fs = std::filesystem;
using vclient::ItemQueue;
using vclient::Value;
using vclient::VelmFileInfo;
using vclient::testing::BackupServerStandin;

constexpr std::size_t kMetaQueue = 500;  // the runner's metadata queue

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The tree, the stand-in, a registered job and the run context of its workers.
struct Setup {
  vclient::testing::TempDir dir;
  vclient::testing::TestCa ca;
  fs::path tree;
  std::vector<std::pair<std::string, std::string>> entries;  // type, path
  std::unique_ptr<BackupServerStandin> server;
  std::unique_ptr<vclient::ConfigManager> config;
  vclient::RunContext context;
  std::string uid;

  Setup() {
    vclient::init();
    vclient::set_ca_bundle(ca.bundle_path());
    const char* given = std::getenv("VELM_META_BENCH_TREE");
    tree = given != nullptr ? fs::path(given) : dir / "tree";
    if (given == nullptr) {
      const std::string cmd = (program_folder() / "vclient_benchtree").string() + " generate '" +
                              tree.string() + "' 0.2 >/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot write the tree");
    }
    entries.emplace_back("Dir", tree.string());
    for (const auto& e : fs::recursive_directory_iterator(tree))
      entries.emplace_back(e.is_directory() ? "Dir" : "File", e.path().string());
    server = std::make_unique<BackupServerStandin>(ca, dir / "state");
    std::string key;
    std::tie(uid, key) = server->store().register_client("bench", "fr");
    config = std::make_unique<vclient::ConfigManager>("job1", (dir / "velm.conf").string(),
                                                      dir.str());
    config->set("params.server", server->host_port());
    config->set("params.clientid", uid);
    config->set("params.clientkey", key);
    context.set_config(*config);
  }

  // Fresh items of every entry, their metadata taken (as the walk does).
  std::vector<std::unique_ptr<VelmFileInfo>> items() const {
    std::vector<std::unique_ptr<VelmFileInfo>> out;
    out.reserve(entries.size());
    for (const auto& [type, path] : entries) {
      out.push_back(std::make_unique<VelmFileInfo>(type, path));
      (void)out.back()->get_meta();
    }
    return out;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Acknowledges everything put on `q` until it is closed.
void discard(ItemQueue& q) {
  while (auto item = q.get()) q.task_done();
}

// One round: the items through the metadata worker of a new backup.
void round(Setup& s, std::vector<std::unique_ptr<VelmFileInfo>> items) {
  s.context.set_bid(s.server->store().start_backup(s.uid, "1.0", "{}"));
  const vclient::WorkerEnv env{s.context, {}};
  ItemQueue q(kMetaQueue), full(500), mfull(5000), seg(500);
  std::thread worker([&] { vclient::meta_worker(env, q, full, mfull, seg); });
  std::vector<std::thread> sinks;
  for (ItemQueue* sink : {&full, &mfull, &seg}) sinks.emplace_back(discard, std::ref(*sink));
  for (auto& item : items) {
    if (!q.put(std::move(item))) throw std::runtime_error("the metadata queue closed");
  }
  (void)q.join();
  q.close();
  worker.join();
  for (ItemQueue* sink : {&full, &mfull, &seg}) sink->close();
  for (auto& t : sinks) t.join();
}

void run_rounds(benchmark::State& state, bool records_made) {
  Setup& s = setup();
  double cpu = 0;
  const std::uint64_t requests_before = s.server->request_count();
  for (auto _ : state) {
    state.PauseTiming();
    auto items = s.items();
    if (records_made)
      for (auto& item : items) (void)item->tojson();
    const double cpu_before = process_cpu_seconds();
    state.ResumeTiming();
    round(s, std::move(items));
    cpu += process_cpu_seconds() - cpu_before;
  }
  const auto n = static_cast<double>(s.entries.size());
  state.counters["items/s"] = benchmark::Counter(n * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["CPU s"] = cpu / static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(s.server->request_count() - requests_before) /
                               static_cast<double>(state.iterations());
}

void BM_MetaWorkerFirstBackup(benchmark::State& state) { run_rounds(state, false); }
void BM_MetaWorkerRecordsMade(benchmark::State& state) { run_rounds(state, true); }

// The stand-in's intake of one "/meta" batch of 500 records, without the transfer. Each pass
// over the tree is made by a new client, so every entry is new to the stand-in, as in a
// first backup.
void BM_StandinMetaBatch(benchmark::State& state) {
  Setup& s = setup();
  auto items = s.items();
  std::vector<Value> batches;
  Value batch = Value::array();
  for (auto& item : items) {
    batch.push_back(item->todict());
    if (batch.size() == kMetaQueue) batches.push_back(std::exchange(batch, Value::array()));
  }
  vclient::testing::StandinStore& store = s.server->store();
  std::string uid, bid;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == 0) {
      state.PauseTiming();
      uid = store.register_client("bench", "fr").first;
      bid = store.start_backup(uid, "1.0", "{}");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(store.record_items(uid, bid, batches[next]));
    next = (next + 1) % batches.size();
  }
  state.counters["items/s"] = benchmark::Counter(
      static_cast<double>(kMetaQueue * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MetaWorkerFirstBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MetaWorkerRecordsMade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StandinMetaBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
