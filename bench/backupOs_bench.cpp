// Path conversions run once per file item of a walk.
#include <benchmark/benchmark.h>

#include <memory>

#include "testsupport/fakeOsServices.hpp"
#include "vclient/lib/backupOs.hpp"

namespace {

// Times BackupOs path conversions in both directions, with the platform passed as a string to a
// fake OS service, so the Windows cases need no Windows host. Each benchmark builds its adapter
// and its input path before the loop, which leaves only the conversion and the handling of its
// result in the measured time.
std::unique_ptr<vclient::BackupOs> make_adapter(const char* platform) {
  auto os = std::make_shared<vclient::testing::FakeOsServices>(platform);
  os->real_make_dirs = false;
  return std::make_unique<vclient::BackupOs>(os);
}

void BM_ToBackupFilenameWindows(benchmark::State& state) {
  const auto bos = make_adapter("win32");
  const std::string path = "C:\\Users\\Ann\\Documents\\Projects\\2026\\report-final.docx";
  for (auto _ : state) benchmark::DoNotOptimize(bos->toBackupFilename(path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToBackupFilenameWindows);

void BM_ToBackupFilenameLinux(benchmark::State& state) {
  const auto bos = make_adapter("linux");
  const std::string path = "/home/ann/Documents/Projects/2026/report-final.docx";
  for (auto _ : state) benchmark::DoNotOptimize(bos->toBackupFilename(path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToBackupFilenameLinux);

// The input is in backup form, with the drive letter as first folder: /C/Users here against
// C:\Users in the forward case.
void BM_ToOsFilenameWindows(benchmark::State& state) {
  const auto bos = make_adapter("win32");
  const std::string path = "/C/Users/Ann/Documents/Projects/2026/report-final.docx";
  for (auto _ : state) benchmark::DoNotOptimize(bos->toOsFilename(path));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToOsFilenameWindows);

}  // namespace
