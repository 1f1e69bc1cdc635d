// Load and save of a configuration with many job sections (time per operation), to catch
// a writer, reader or merge whose cost grows faster than the file.
#include <benchmark/benchmark.h>

#include <string>

#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/config/yaml.hpp"

namespace {

using vclient::ConfigManager;
using vclient::Value;

// A configuration of `jobs` typical job sections, saved to a file in `dir`.
ConfigManager make_config(const vclient::testing::TempDir& dir, int jobs) {
  ConfigManager cm("___", (dir / "velm.conf").string(), dir.str());
  Value tree = cm.get_root_section();
  for (int i = 0; i < jobs; ++i) {
    const std::string id = "job" + std::to_string(i);
    Value files = Value::object();
    files["include"] = Value::array({"/home/user" + std::to_string(i), "/srv/data/\xc3\xa9t\xc3\xa9"});
    files["exclude"] = Value::array({"/home/user/.cache"});
    files["excludepattern"] = Value::array({"*.tmp", "~*", "Thumbs.db"});
    files["use_vss"] = 0;
    Value section = Value::object();
    section["files"] = files;
    section["label"] = "Job " + std::to_string(i);
    section["params"] = {{"clientid", "c" + std::to_string(i)}, {"clientkey", "0123456789abcdef"},
                         {"server", "backup.example.org"}, {"total", 123456}, {"total_size", 987654321},
                         {"lazy_loading", 0}};
    section["scheduler"] = {{"hour", "07"}, {"min", "30"}};
    section["shutdown_after_backup"] = nullptr;
    tree[id] = section;
  }
  cm.load_dict(tree);
  cm.save();
  cm.reload();
  cm.set_job("job0");
  return cm;
}

void BM_ConfigLoad(benchmark::State& state) {
  vclient::testing::TempDir dir;
  auto cm = make_config(dir, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cm.reload();
    benchmark::DoNotOptimize(cm.get_root_section());
  }
}
BENCHMARK(BM_ConfigLoad)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// One changed key, then the locked, merged, synced save (two fsync calls: ".bak" and file).
void BM_ConfigSave(benchmark::State& state) {
  vclient::testing::TempDir dir;
  auto cm = make_config(dir, static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    cm.set("label", "Job " + std::to_string(++n));
    cm.save();
  }
}
BENCHMARK(BM_ConfigSave)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// The writer alone, without the file system.
void BM_ConfigAsString(benchmark::State& state) {
  vclient::testing::TempDir dir;
  auto cm = make_config(dir, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(cm.as_string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(cm.as_string().size()));
}
BENCHMARK(BM_ConfigAsString)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
