// Transfer throughput over loopback HTTPS against the test backup server: 1 GiB uploaded
// in 10 MiB bodies and a 1 GiB body downloaded, each beside the `curl` program doing the
// same transfers in the same run; and a 48 MB job catalogue downloaded by `get_file`, as a
// zlib body (inflated as it arrives) and as a gzip body (held and inflated at once). The
// "MB/s" counter is in 10^6 bytes per second (of inflated bytes for the catalogue).
//
//   ./build/vclient_bench --benchmark_filter=Transfer
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "testsupport/tempDir.hpp"
#include "testsupport/testBackupServer.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/net/vResponse.hpp"

namespace {

using vclient::testing::Reply;
using vclient::testing::TestBackupServer;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kTotal = 1024 * kMiB;
constexpr uint64_t kBody = 10 * kMiB;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// One server, CA and configuration for the whole run.
struct Setup {
  vclient::testing::TempDir dir;
  vclient::testing::TestCa ca;
  std::unique_ptr<TestBackupServer> server;
  std::unique_ptr<vclient::ConfigManager> config;
  std::string body = pattern(kBody);
  std::string tail = pattern(kTotal % kBody);

  Setup() {
    vclient::set_ca_bundle(ca.bundle_path());
    TestBackupServer::Options options;
    options.record_bodies = false;
    server = std::make_unique<TestBackupServer>(ca, options);
    config = std::make_unique<vclient::ConfigManager>("backup1", (dir / "velm.conf").string(), dir.str());
    config->set("params.server", server->host_port());
    dir.write("body.bin", body);
    dir.write("tail.bin", tail);
  }

  void serve_download() {
    Reply big;
    big.body = pattern(kMiB);
    big.body_repeat = kTotal / kMiB;
    server->set_default(big);
  }
  void serve_empty() { server->set_default(Reply::status_only(200)); }

  std::string curl_base() const {
    return "curl -s -S --fail --http1.1 --cacert '" + ca.bundle_path() + "' -o /dev/null";
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_TransferUpload_Client(benchmark::State& state) {
  Setup& s = setup();
  s.serve_empty();
  vclient::ConnectionManager client(*s.config);
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (uint64_t sent = 0; sent < kTotal;) {
      vclient::StringBuffer body(kTotal - sent >= kBody ? s.body : s.tail);
      (void)client.request("PUT", "/bigfull/segment", nullptr, nullptr, &body);
      sent += body.len();
    }
    bytes += kTotal;
  }
  report(state, bytes);
}

void BM_TransferUpload_CurlProgram(benchmark::State& state) {
  Setup& s = setup();
  s.serve_empty();
  std::string cmd = s.curl_base();
  const std::string url = s.server->url("/bigfull/segment");
  for (uint64_t sent = 0; sent < kTotal; sent += kBody) {
    const bool whole = kTotal - sent >= kBody;
    cmd += " -T '" + (s.dir / (whole ? "body.bin" : "tail.bin")).string() + "' '" + url + "'";
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    bytes += kTotal;
  }
  report(state, bytes);
}

void BM_TransferDownload_Client(benchmark::State& state) {
  Setup& s = setup();
  s.serve_download();
  vclient::ConnectionManager client(*s.config);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto stream = client.get_stream_file("/tarmrestore", nullptr);
    for (std::string piece = stream->read(kMiB); !piece.empty(); piece = stream->read(kMiB)) bytes += piece.size();
  }
  report(state, bytes);
}

void BM_TransferDownload_CurlProgram(benchmark::State& state) {
  Setup& s = setup();
  s.serve_download();
  const std::string cmd = s.curl_base() + " '" + s.server->url("/tarmrestore") + "'";
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    bytes += kTotal;
  }
  report(state, bytes);
}

// Catalogue-like text: rows of paths and metadata, compressing about eight to one.
std::string catalogue_text(size_t n) {
  std::string s;
  s.reserve(n + 256);
  for (uint64_t i = 0; s.size() < n; ++i) {
    s += "/home/user/tree/folder" + std::to_string(i / 19) + "/file" + std::to_string(i) +
         ".txt|{\"size\": " + std::to_string(i * 7919 % 1048576) + ", \"mtime\": " +
         std::to_string(1700000000 + i * 37) + ", \"mode\": 33188}\n";
  }
  s.resize(n);
  return s;
}

// `get_file` of a 48 MB catalogue: state.range(0) 0 sends it as a zlib body, 1 as gzip.
void BM_TransferCatalogueDownload(benchmark::State& state) {
  Setup& s = setup();
  const std::string plain = catalogue_text(48 * 1000 * 1000);
  s.server->set_default(state.range(0) == 0 ? Reply::zlib(plain) : Reply::gzip(plain));
  vclient::ConnectionManager client(*s.config);
  const std::string target = (s.dir / "backup1.db").string();
  uint64_t bytes = 0;
  for (auto _ : state) {
    client.get_file("/dbm", target, nullptr);
    bytes += plain.size();
  }
  report(state, bytes);
}

// Parsing the header text of an answer with `state.range(0)` distinct header lines (no
// transfer: the text is handed to the response as libcurl would). Doubling the lines
// should about double the time.
void BM_TransferHeaderParse(benchmark::State& state) {
  const auto lines = static_cast<size_t>(state.range(0));
  std::string text = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i < lines; ++i) text += "X-Header-" + std::to_string(i) + ": value\r\n";
  text += "\r\n";
  const auto reader = [](const vclient::CurlInfoEntry& e) -> vclient::Value {
    return std::string(e.key) == "HTTP_CODE" ? vclient::Value(200) : vclient::Value(0);
  };
  for (auto _ : state) {
    vclient::VResponse response("/x", reader, "", text);
    benchmark::DoNotOptimize(response.headers().size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}

BENCHMARK(BM_TransferHeaderParse)->Arg(12500)->Arg(25000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferUpload_Client)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransferUpload_CurlProgram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransferDownload_Client)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransferDownload_CurlProgram)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransferCatalogueDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
