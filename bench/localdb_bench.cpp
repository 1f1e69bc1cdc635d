// Catalogue speed on a backup-sized job: 1,000,000 entries (100 files per folder, folders
// three to a parent, 10 levels). Reports entries per second for `find`, `check`, `find` +
// `check` depth first and in the backup walk's own order, and `get_deleted`, against an lstat of real files at the same
// paths on a warm cache. Every timed loop covers every entry.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "testsupport/catalogue.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/strings.hpp"

namespace {

using vclient::Localdb;
using vclient::Value;

constexpr std::size_t kFilesPerFolder = 100;
constexpr std::size_t kFolders = 9901;  // folders 0..9900 in breadth-first order: 10 levels
constexpr std::size_t kSubfoldersPerFolder = 3;

struct Entry {
  std::string path;
  std::int64_t fid;
};

// The catalogue file and its entries in walk order (a folder, its files, then its folders).
struct Catalogue {
  vclient::testing::TempDir dir;
  std::vector<Entry> walk;
  // The same entries in the order the backup's walk meets them: the root, then for each
  // folder its subfolders and its files, before the walk goes into its first subfolder.
  std::vector<Entry> folder_walk;

  Catalogue() {
    std::vector<std::vector<std::size_t>> children(kFolders);
    std::vector<std::string> names(kFolders);
    names[0] = "/data";
    for (std::size_t i = 1; i < kFolders; ++i) {
      const std::size_t parent = (i - 1) / kSubfoldersPerFolder;
      children[parent].push_back(i);
      names[i] = names[parent] + vclient::strprintf("/folder%zu", i);
    }
    walk.reserve(kFolders * (kFilesPerFolder + 1));

    // The program opens every database through its own connection class, which sets the
    // engine up on first use: open that connection before the fixture's helper does.
    vclient::SqliteConnection con((dir / "backup1.db").string());
    vclient::testing::run_sql(dir / "backup1.db", vclient::testing::kCatalogueSchema);
    con.exec("PRAGMA cache_size=-262144");
    con.exec("PRAGMA journal_mode=OFF");
    con.exec("PRAGMA synchronous=OFF");
    auto insert = con.prepare("INSERT INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) "
                              "VALUES (?, ?, ?, ?, 0, ?, 0, 1)");
    const auto add = [&](std::int64_t pfid, const std::string& path, const char* type) {
      const std::int64_t fid = static_cast<std::int64_t>(walk.size()) + 1;
      const std::string meta = vclient::strprintf(
          "{\"mode\": 33188, \"uid\": 1000, \"gid\": 1000, \"size\": %lld, \"mtime\": 1700000000.0}",
          static_cast<long long>(fid));
      insert.bind_all(Value::array({fid, pfid, path, type, meta}));
      while (insert.step()) {
      }
      walk.push_back({path, fid});
      return fid;
    };
    // Depth-first, as a walk of the disk meets the entries.
    std::vector<std::pair<std::size_t, std::int64_t>> stack{{0, -1}};
    while (!stack.empty()) {
      const auto [folder, pfid] = stack.back();
      stack.pop_back();
      const std::int64_t fid = add(pfid, names[folder], "Dir");
      for (std::size_t f = 0; f < kFilesPerFolder; ++f) {
        add(fid, names[folder] + vclient::strprintf("/file%02zu.txt", f), "File");
      }
      for (auto it = children[folder].rbegin(); it != children[folder].rend(); ++it) stack.push_back({*it, fid});
    }
    insert.reset();
    con.commit();

    // Each folder's own entry and its files, from the depth-first order above.
    std::vector<const Entry*> folder_entry(kFolders);
    std::vector<std::vector<const Entry*>> files(kFolders);
    {
      std::size_t folder = 0;
      std::unordered_map<std::string, std::size_t> folder_by_path;
      for (std::size_t i = 0; i < kFolders; ++i) folder_by_path.emplace(names[i], i);
      for (const Entry& e : walk) {
        if (const auto at = folder_by_path.find(e.path); at != folder_by_path.end()) {
          folder = at->second;
          folder_entry[folder] = &e;
        } else {
          files[folder].push_back(&e);
        }
      }
    }
    folder_walk.reserve(walk.size());
    folder_walk.push_back(*folder_entry[0]);
    std::vector<std::size_t> to_enter{0};
    while (!to_enter.empty()) {
      const std::size_t folder = to_enter.back();
      to_enter.pop_back();
      for (const std::size_t child : children[folder]) folder_walk.push_back(*folder_entry[child]);
      for (const Entry* file : files[folder]) folder_walk.push_back(*file);
      for (auto it = children[folder].rbegin(); it != children[folder].rend(); ++it) to_enter.push_back(*it);
    }
  }

  // A fresh temporary copy of the catalogue, as a backup run opens it.
  std::unique_ptr<Localdb> open_copy() {
    std::filesystem::create_directories(dir / "tmp");
    return vclient::get_db_in(dir.path(), "backup1", true, (dir / "tmp").string());
  }

  // The copy that the lookups and marks share (opened once: making one takes a while).
  Localdb& shared_copy() {
    if (!copy) copy = open_copy();
    return *copy;
  }

  ~Catalogue() {
    if (!copy) return;
    const std::string file = copy->dbfile();
    copy.reset();
    std::filesystem::remove(file);
  }

  std::unique_ptr<Localdb> copy;
};

Catalogue& catalogue() {
  static Catalogue instance;
  return instance;
}

// Real files and folders at the catalogue's paths (below a temporary folder), so that the
// lstat baseline visits the same 1,000,001 entries as the lookups, in walk order.
struct RealTree {
  vclient::testing::TempDir dir;
  std::vector<std::string> paths;
  RealTree() {
    const auto& walk = catalogue().walk;
    paths.reserve(walk.size());
    for (const Entry& e : walk) {
      paths.push_back(dir.path().string() + e.path);
      if (e.path.ends_with(".txt")) {
        const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        ::close(fd);
      } else {
        std::filesystem::create_directory(paths.back());
      }
    }
  }
};

// Each timed loop goes through every entry once, in walk order.
void BM_Lstat(benchmark::State& state) {
  static RealTree tree;
  struct stat st {};
  for (auto _ : state) {
    for (const std::string& path : tree.paths) benchmark::DoNotOptimize(::lstat(path.c_str(), &st));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.paths.size()));
}
BENCHMARK(BM_Lstat)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state) {
  auto& cat = catalogue();
  Localdb* db = &cat.shared_copy();
  for (auto _ : state) {
    for (const Entry& e : cat.walk) benchmark::DoNotOptimize(db->find(e.path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cat.walk.size()));
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

void BM_Check(benchmark::State& state) {
  auto& cat = catalogue();
  Localdb* db = &cat.shared_copy();
  for (auto _ : state) {
    for (const Entry& e : cat.walk) db->check(e.fid);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cat.walk.size()));
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond);

// The change check of a backup: look each walked entry up, then mark it.
void BM_FindThenCheck(benchmark::State& state) {
  auto& cat = catalogue();
  Localdb* db = &cat.shared_copy();
  for (auto _ : state) {
    for (const Entry& e : cat.walk) {
      const auto row = db->find(e.path);
      db->check(row->at("fid").get<std::int64_t>());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cat.walk.size()));
}
BENCHMARK(BM_FindThenCheck)->Unit(benchmark::kMillisecond);

// Find then check in the order the backup's walk meets the entries, on a fresh copy each
// time so that every mark changes its row; `prepare` runs on each copy first, untimed.
template <typename Prepare>
void find_then_check_in_folder_order(benchmark::State& state, Prepare prepare) {
  auto& cat = catalogue();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Localdb> db = cat.open_copy();
    prepare(*db, cat);
    state.ResumeTiming();
    for (const Entry& e : cat.folder_walk) {
      const auto row = db->find(e.path);
      db->check(row->at("fid").get<std::int64_t>());
    }
    state.PauseTiming();
    const std::string file = db->dbfile();
    db.reset();
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cat.folder_walk.size()));
}

// Each folder's rows read once, when the walk reaches it.
void BM_FindThenCheckInFolderOrder(benchmark::State& state) {
  find_then_check_in_folder_order(state, [](Localdb&, auto&) {});
}
BENCHMARK(BM_FindThenCheckInFolderOrder)->Unit(benchmark::kMillisecond);

// The same with the folders read ahead on their own thread, at most `range(0)` folders (and
// 256 rows per folder) ahead; the folders are announced before the walk, as
// the walk's thread announces them ahead of its reader.
void BM_FindThenCheckInFolderOrderReadAhead(benchmark::State& state) {
  const auto folders = static_cast<std::size_t>(state.range(0));
  find_then_check_in_folder_order(state, [folders](Localdb& db, auto& cat) {
    const auto ahead = db.start_folder_read_ahead(vclient::FolderReadAhead::Limits{folders, folders * 256});
    std::string last;
    for (const Entry& e : cat.folder_walk) {
      std::string folder = vclient::paths::parent(e.path);
      if (folder == last) continue;
      last = folder;
      ahead->announce(std::move(folder));
    }
  });
}
BENCHMARK(BM_FindThenCheckInFolderOrderReadAhead)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every entry unmarked: the deleted batches of 1000 cover the whole catalogue.
void BM_GetDeleted(benchmark::State& state) {
  auto& cat = catalogue();
  static const std::unique_ptr<Localdb> db = cat.open_copy();  // removed with the catalogue's folder
  std::size_t rows = 0;
  for (auto _ : state) {
    for (const auto& batch : db->get_deleted(1000)) rows += batch.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_GetDeleted)->Unit(benchmark::kMillisecond);

// Making the temporary copy (bytes and lookup indexes) of the 1,000,000-entry catalogue.
void BM_OpenTemporaryCopy(benchmark::State& state) {
  auto& cat = catalogue();
  for (auto _ : state) {
    auto db = cat.open_copy();
    const std::string copy = db->dbfile();
    db.reset();
    std::filesystem::remove(copy);
  }
}
BENCHMARK(BM_OpenTemporaryCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

// A partial answer of 10,000 file rows, merged into a small catalogue of its own: `merge`
// (authorizer, length limits and step budget) against the same rows run directly on a
// connection without them.
Value merge_rows() {
  Value rows = Value::array();
  for (std::int64_t fid = 1; fid <= 10'000; ++fid) {
    rows.push_back(Value::array({fid, -1, vclient::strprintf("/merged/file%05lld", static_cast<long long>(fid)),
                                 "File", 0, "{\"mode\": 33188, \"size\": 1}", 0, 1}));
  }
  return rows;
}
constexpr const char* kMergeInsert =
    "INSERT OR REPLACE INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

void BM_Merge(benchmark::State& state) {
  vclient::testing::TempDir dir;
  vclient::testing::write_catalogue(dir / "m.db", "");
  Localdb db((dir / "m.db").string());
  const Value answer = Value::array({{{"sql", kMergeInsert}, {"data", merge_rows()}},
                                     {{"sql", "SELECT ?"}, {"data", Value::array()}}});
  for (auto _ : state) db.merge(answer);
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

void BM_UnboundedInsert(benchmark::State& state) {
  vclient::testing::TempDir dir;
  vclient::testing::write_catalogue(dir / "m.db", "");
  vclient::SqliteConnection con((dir / "m.db").string());
  const Value rows = merge_rows();
  for (auto _ : state) {
    auto insert = con.prepare(kMergeInsert);
    con.execute_many(insert, rows);
    con.commit();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_UnboundedInsert)->Unit(benchmark::kMillisecond);

}  // namespace
