// The directory walk over a synthetic tree of 100,000 files in 1,000 folders, beside
// `find -printf '%s'` (which takes an lstat of every entry) over the same tree, in the
// same run. Each benchmark reports files/s (the 100,000 regular files over wall time).
// Beside them, one exclude-pattern test of a line with 12 "**" components against a path
// of 30 components that it almost matches (the worst case for a backtracking matcher).
//
//   ./build/vclient_bench --benchmark_filter=Selection
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "vclient/config/configManager.hpp"
#include "vclient/fileIterator/excludePatterns.hpp"
#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/iterator.hpp"

extern char** environ;

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr double kFiles = kFolders * kFilesPerFolder;

// The tree, made once per process in a temporary folder and removed at exit.
class Tree {
 public:
  Tree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "selection-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    root_ = base_ + "/tree";
    ::mkdir(root_.c_str(), 0755);
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = root_ + "/folder" + std::to_string(d);
      ::mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string file = folder + "/file" + std::to_string(f) + ".dat";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + file);
        ::close(fd);
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string conf() const { return base_ + "/velm.conf"; }
  [[nodiscard]] const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string root_;
};

Tree& tree() {
  static Tree t;
  return t;
}

void report(benchmark::State& state, size_t entries) {
  state.counters["files/s"] =
      benchmark::Counter(kFiles * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["entries"] = static_cast<double>(entries);
}

// The selection of the whole synthetic tree and its walker.
struct TreeWalk {
  TreeWalk()
      : config("bench", tree().conf(), tree().base()),
        selection((config.set("files.include", vclient::Value::array({tree().root()})), config)),
        walker(selection) {}
  vclient::ConfigManager config;
  vclient::IterConfig selection;
  vclient::FileIterator walker;
};

void BM_SelectionWalk(benchmark::State& state) {
  TreeWalk w;
  vclient::FileIterator& walker = w.walker;
  size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    auto items = walker.iter();
    while (auto item = items.next()) ++entries;
  }
  report(state, entries);
}

// The walk and one lstat per item, as a backup takes for the metadata record.
void BM_SelectionWalkWithLstat(benchmark::State& state) {
  TreeWalk w;
  vclient::FileIterator& walker = w.walker;
  size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    auto items = walker.iter();
    struct stat st;
    while (auto item = items.next()) {
      entries += ::lstat(item->get_backup_stream_filename().c_str(), &st) == 0 ? 1 : 0;
    }
  }
  report(state, entries);
}

void BM_SelectionFindPrintf(benchmark::State& state) {
  const Tree& t = tree();
  std::string root = t.root();
  std::string find = "find", printf_opt = "-printf", format = "%s\\n";
  char* argv[] = {find.data(), root.data(), printf_opt.data(), format.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("cannot start find");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("find failed");
      return;
    }
  }
  report(state, static_cast<size_t>(kFolders) * (kFilesPerFolder + 1) + 1);
}

// 12 "**" between 11 "a" and a last "z"; the path holds 29 "a" and ends in "y", so every
// way of spreading the "a" over the path has to be ruled out.
void BM_SelectionPatternManyGlobstars(benchmark::State& state) {
  std::string line;
  for (int i = 0; i < 11; ++i) line += "**/a/";
  line += "**/z";
  std::string path;
  for (int i = 0; i < 29; ++i) path += "a/";
  path += "y";
  const vclient::ExcludePatterns patterns({line});
  bool excluded = true;
  for (auto _ : state) {
    excluded = patterns.matches(path);
    benchmark::DoNotOptimize(excluded);
  }
  if (excluded) state.SkipWithError("the path should not match");
}

BENCHMARK(BM_SelectionPatternManyGlobstars)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectionFindPrintf)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SelectionWalk)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_SelectionWalkWithLstat)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace
