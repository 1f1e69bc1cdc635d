// Intake of the backup server stand-in: 2 GiB of gzip bodies uploaded as PUT "/full" over
// loopback HTTPS from 11 parallel keep-alive connections, each body inflated, checked
// against its SHA-1 and stored. Measured with libcurl handles in this process, and beside
// it with 11 `curl` programs doing the same uploads in the same run. The "MB/s" counter is
// in 10^6 gzip bytes per second; "CPU s" is the process CPU time of a round: the stand-in
// alone beside the `curl` programs, the stand-in and the uploading handles with libcurl.
//
// Also the same intake with every upload a content not held yet, as in a first backup, each
// round to a fresh stand-in (libcurl handles).
//
// Also the intake of multi-file archives: 3 connections (the client's archive workers) each
// upload PUT "/mfull" gzip tars of about 10 MiB holding 600 small text-like members, every
// member a content not held yet; the "CPU s" counter is the process CPU time of a round
// (the stand-in and the uploading handles).
//
// Also the job catalogue of a client with 100,000 entries downloaded with GET "/dbm": once
// after a change (the catalogue written and compressed again), once with nothing changed
// since the last download.
//
//   ./build/vclient_bench --benchmark_filter=Standin
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/standin/backupServerStandin.hpp"
#include "testsupport/tempDir.hpp"

namespace {

using vclient::testing::BackupServerStandin;

constexpr int kConnections = 11;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kTotal = 2048 * kMiB;
constexpr uint64_t kPlain = 8 * kMiB;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string gzip(const std::string& plain) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string sha1_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha1(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

// One stand-in, one client and one gzip body per connection for the whole run.
struct Setup {
  vclient::testing::TempDir dir;
  vclient::testing::TestCa ca;
  std::unique_ptr<BackupServerStandin> server;
  std::string uid, key;
  std::vector<std::string> bodies, shas, files;
  uint64_t uploads_per_connection = 0;

  Setup() {
    server = std::make_unique<BackupServerStandin>(ca, dir / "state");
    std::tie(uid, key) = server->store().register_client("bench", "fr");
    for (int i = 0; i < kConnections; ++i) {
      const std::string plain = pattern(kPlain, 2463534242u + static_cast<uint32_t>(i));
      bodies.push_back(gzip(plain));
      shas.push_back(sha1_hex(plain));
      files.push_back(dir.write("body" + std::to_string(i) + ".gz", bodies.back()).string());
    }
    uploads_per_connection = (kTotal / kConnections + bodies[0].size() - 1) / bodies[0].size();
  }
  std::vector<std::string> headers(int i) const {
    return {"vserver-uid:" + uid, "vserver-vkey:" + key, "vserver-bid:b", "vserver-sha:" + shas[i],
            "vserver-gzipped:1", "Expect:"};
  }
  int64_t bytes_per_round() const {
    int64_t n = 0;
    for (const auto& b : bodies) n += static_cast<int64_t>(b.size() * uploads_per_connection);
    return n;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One connection's share with a libcurl handle; false when an upload failed.
bool upload_with_libcurl(const Setup& s, int i) {
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : s.headers(i)) list = curl_slist_append(list, h.c_str());
  const std::string url = s.server->url("/full");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, s.ca.bundle_path().c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, s.bodies[i].data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.bodies[i].size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  bool ok = true;
  for (uint64_t k = 0; k < s.uploads_per_connection && ok; ++k) {
    long status = 0;
    ok = curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return ok;
}

// One connection's share with the `curl` program: one process, the file uploaded to the
// same URL again and again over one kept-alive connection.
bool upload_with_curl_program(const Setup& s, int i) {
  std::string cmd = "curl -s -S --fail --http1.1 --cacert '" + s.ca.bundle_path() + "'";
  for (const auto& h : s.headers(i)) cmd += " -H '" + h + "'";
  for (uint64_t k = 0; k < s.uploads_per_connection; ++k) {
    cmd += " -o /dev/null -T '" + s.files[i] + "' '" + s.server->url("/full") + "'";
  }
  return std::system(cmd.c_str()) == 0;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <bool (*Upload)(const Setup&, int)>
void run_parallel(benchmark::State& state) {
  Setup& s = setup();
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<char> ok(kConnections, 0);
    for (int i = 0; i < kConnections; ++i) threads.emplace_back([&, i] { ok[i] = Upload(s, i); });
    for (auto& t : threads) t.join();
    for (char o : ok) {
      if (!o) state.SkipWithError("an upload failed");
    }
  }
  state.counters["CPU s"] =
      benchmark::Counter((process_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * s.bytes_per_round());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(s.bytes_per_round()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StandinIntakeLibcurl(benchmark::State& state) { run_parallel<upload_with_libcurl>(state); }
void BM_StandinIntakeCurlProgram(benchmark::State& state) { run_parallel<upload_with_curl_program>(state); }

// ---- Multi-file archives ----------------------------------------------------------------

constexpr int kArchiveConnections = 3;
constexpr int kArchivesPerConnection = 8;
constexpr int kMembersPerArchive = 600;

// Text-like content of `n` bytes that no other (seed, n) pair gives.
std::string text_like(size_t n, uint64_t seed) {
  static const char* const kWords[] = {"backup ", "folder ", "file ", "the ", "of ", "content ", "store ",
                                       "archive ", "member ", "record ", "line\n", "value ", "= ", "42 "};
  std::string s = "seed " + std::to_string(seed) + "\n";
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += kWords[x % (sizeof kWords / sizeof kWords[0])];
  }
  s.resize(n);
  return s;
}

// One "/mfull" body: members "0".."n-1" and ".vfiles_meta", a gzip tar.
std::string mfull_body(uint64_t first_seed) {
  std::string tar;
  archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &tar, nullptr,
      +[](archive*, void* out, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  const auto add = [&](const std::string& name, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  std::string meta = "[";
  for (int i = 0; i < kMembersPerArchive; ++i) {
    const uint64_t seed = first_seed + static_cast<uint64_t>(i);
    const std::string data = text_like(seed * 7919 % 32768, seed);
    add(std::to_string(i), data);
    meta += (i ? ", " : "") + std::string(R"({"path": "/data/f)") + std::to_string(seed) +
            R"(", "type": "File", "sha": ")" + sha1_hex(data) + "\"}";
  }
  add(".vfiles_meta", meta + "]");
  archive_write_close(a);
  archive_write_free(a);
  return gzip(tar);
}

struct ArchiveSetup {
  std::vector<std::vector<std::string>> bodies;  // by connection
  int64_t bytes = 0;

  ArchiveSetup() {
    uint64_t seed = 1;
    for (int c = 0; c < kArchiveConnections; ++c) {
      bodies.emplace_back();
      for (int k = 0; k < kArchivesPerConnection; ++k, seed += kMembersPerArchive) {
        bodies.back().push_back(mfull_body(seed));
        bytes += static_cast<int64_t>(bodies.back().back().size());
      }
    }
  }
};

// Uploads `bodies` in turn to `path` over one connection; with `shas`, each body is a gzip
// content announced with its SHA-1. False when an upload failed.
bool upload_bodies(const BackupServerStandin& server, const vclient::testing::TestCa& ca, const std::string& uid,
                   const std::string& key, const std::string& path, const std::vector<std::string>& bodies,
                   const std::vector<std::string>* shas = nullptr) {
  CURL* c = curl_easy_init();
  const std::string url = server.url(path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.bundle_path().c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  bool ok = true;
  for (size_t k = 0; k < bodies.size() && ok; ++k) {
    curl_slist* list = nullptr;
    std::vector<std::string> headers{"vserver-uid:" + uid, "vserver-vkey:" + key, "vserver-bid:b", "Expect:"};
    if (shas) headers.insert(headers.end(), {"vserver-sha:" + (*shas)[k], "vserver-gzipped:1"});
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, bodies[k].data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodies[k].size()));
    long status = 0;
    ok = curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(c);
  return ok;
}

// Runs the rounds of `state`, each against a fresh stand-in with a client registered anew,
// so that every content sent is a new one: `upload(server, ca, uid, key, i)` for each
// connection i in parallel. Sets the "CPU s" counter to the process CPU time of a round.
template <class Upload>
void rounds_on_fresh_standins(benchmark::State& state, int connections, Upload upload) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<vclient::testing::TempDir>();
    vclient::testing::TestCa ca;
    auto server = std::make_unique<BackupServerStandin>(ca, *dir / "state");
    const auto [uid, key] = server->store().register_client("bench", "fr");
    const double cpu_before = process_cpu_seconds();
    state.ResumeTiming();
    std::vector<std::thread> threads;
    std::vector<char> ok(static_cast<size_t>(connections), 0);
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] { ok[i] = upload(*server, ca, uid, key, i); });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    cpu += process_cpu_seconds() - cpu_before;
    for (char o : ok) {
      if (!o) state.SkipWithError("an upload failed");
    }
    server.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["CPU s"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}

void BM_StandinArchiveIntake(benchmark::State& state) {
  static const ArchiveSetup archives;
  rounds_on_fresh_standins(state, kArchiveConnections,
                           [&](const BackupServerStandin& server, const vclient::testing::TestCa& ca,
                               const std::string& uid, const std::string& key, int i) {
                             return upload_bodies(server, ca, uid, key, "/mfull", archives.bodies[i]);
                           });
  state.counters["members/s"] = benchmark::Counter(
      static_cast<double>(kArchiveConnections * kArchivesPerConnection * kMembersPerArchive),
      benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(archives.bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// ---- New contents -----------------------------------------------------------------------

// The 2 GiB of "/full" bodies of a first backup: every upload a content of its own.
struct NewContentsSetup {
  std::vector<std::vector<std::string>> bodies, shas;  // by connection, then upload
  int64_t bytes = 0;

  NewContentsSetup() : bodies(kConnections), shas(kConnections) {
    const uint64_t uploads = (kTotal / kConnections + kPlain - 1) / kPlain;
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        for (uint64_t k = 0; k < uploads; ++k) {
          // Odd multiplier: distinct non-zero seeds for distinct (c, k).
          const std::string plain = pattern(kPlain, 0x9E3779B9u * static_cast<uint32_t>(c * 1000 + k + 1));
          bodies[c].push_back(gzip(plain));
          shas[c].push_back(sha1_hex(plain));
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& list : bodies) {
      for (const auto& b : list) bytes += static_cast<int64_t>(b.size());
    }
  }
};

void BM_StandinIntakeNewContents(benchmark::State& state) {
  static const NewContentsSetup contents;
  rounds_on_fresh_standins(state, kConnections,
                           [&](const BackupServerStandin& server, const vclient::testing::TestCa& ca,
                               const std::string& uid, const std::string& key, int i) {
                             return upload_bodies(server, ca, uid, key, "/full", contents.bodies[i],
                                                  &contents.shas[i]);
                           });
  state.SetBytesProcessed(state.iterations() * contents.bytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(contents.bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// A client with `kEntries` entries (one folder per 100 files), each with one version.
struct CatalogueSetup {
  static constexpr int kEntries = 100000;
  vclient::testing::TempDir dir;
  vclient::testing::TestCa ca;
  std::unique_ptr<BackupServerStandin> server;
  std::string uid, key, bid;

  CatalogueSetup() {
    server = std::make_unique<BackupServerStandin>(ca, dir / "state");
    auto& store = server->store();
    std::tie(uid, key) = store.register_client("bench", "fr");
    bid = store.start_backup(uid, "0", "{}");
    vclient::Value batch = vclient::Value::array();
    const auto flush = [&] {
      (void)store.record_items(uid, bid, batch);
      batch = vclient::Value::array();
    };
    batch.push_back({{"path", "/data"}, {"type", "Dir"}, {"meta", R"({"mode": 16877})"}, {"sha", ""}});
    for (int i = 0; i < kEntries; ++i) {
      const std::string folder = "/data/d" + std::to_string(i / 100);
      if (i % 100 == 0) batch.push_back({{"path", folder}, {"type", "Dir"}, {"meta", R"({"mode": 16877})"}, {"sha", ""}});
      const std::string meta = R"({"st_mtime": 1700000000, "st_size": )" + std::to_string(i * 37 % 100000) +
                               R"(, "mode": 33188, "uid": 1000, "gid": 1000, "st_ino": )" + std::to_string(i) + "}";
      batch.push_back({{"path", folder + "/file" + std::to_string(i) + ".txt"}, {"type", "File"}, {"meta", meta},
                       {"sha", sha1_hex(std::to_string(i))}});
      if (batch.size() >= 1000) flush();
    }
    flush();
    store.stop_backup(uid, bid);
  }
};

CatalogueSetup& catalogue_setup() {
  static CatalogueSetup s;
  return s;
}

// Downloads the catalogue once; its size in bytes, or -1 on a failure.
int64_t download_catalogue(const CatalogueSetup& s) {
  CURL* c = curl_easy_init();
  const std::string url = s.server->url("/dbm?light=0&uid=" + s.uid + "&vkey=" + s.key);
  int64_t size = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, s.ca.bundle_path().c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &size);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* total) {
    *static_cast<int64_t*>(total) += static_cast<int64_t>(size * n);
    return size * n;
  });
  long status = 0;
  const bool ok = curl_easy_perform(c) == CURLE_OK &&
                  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(c);
  return ok ? size : -1;
}

template <bool kChanged>
void BM_StandinCatalogue(benchmark::State& state) {
  CatalogueSetup& s = catalogue_setup();
  if (download_catalogue(s) < 0) state.SkipWithError("the download failed");
  int64_t size = 0;
  for (auto _ : state) {
    if (kChanged) {
      state.PauseTiming();
      s.server->store().record_stats(s.uid, s.bid, {{"TimeBackup", "1"}});
      state.ResumeTiming();
    }
    size = download_catalogue(s);
    if (size < 0) state.SkipWithError("the download failed");
  }
  state.counters["gzip MB"] = static_cast<double>(size) / 1e6;
}

// The catalogue file alone, without its compression and transfer.
void BM_StandinCatalogueFile(benchmark::State& state) {
  CatalogueSetup& s = catalogue_setup();
  const auto file = s.dir / "catalogue.db";
  for (auto _ : state) {
    std::filesystem::remove(file);
    s.server->store().write_catalogue(s.uid, false, file);
  }
  state.counters["file MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
}

BENCHMARK(BM_StandinCatalogueFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StandinCatalogue<true>)->Name("BM_StandinCatalogueAfterAChange")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);
BENCHMARK(BM_StandinCatalogue<false>)->Name("BM_StandinCatalogueUnchanged")->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);
BENCHMARK(BM_StandinArchiveIntake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StandinIntakeLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StandinIntakeCurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StandinIntakeNewContents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
