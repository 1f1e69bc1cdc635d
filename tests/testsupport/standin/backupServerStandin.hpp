// Test support: a stand-in for the backup server that keeps what it receives.
//
// An HTTPS server on 127.0.0.1 (certificate from a `TestCa`) that speaks every endpoint
// the client uses: registration, the life of a backup ("/start", "/update_backup",
// "/meta", "/full", "/mfull", "/bigfull", "/bigfull/segment", "/deleted", "/stat",
// "/stop"), the job catalogue ("/dbm", "/dbm-part"), restorations ("/start_restoration",
// "/tarmrestore", "/stop_restoration") and the remote log ("/log"). Every request but
// "/register" and "/log" must carry a registered client id and its key (403 otherwise).
// Contents are checked against their SHA-1 (400 when the digest differs) and kept in a
// `StandinStore` folder, so a stand-in started again over the same folder finds every
// client, backup and content.
//
// Fault switches make the next requests of one path fail with a status, answer with a
// body cut short, or stall until `release_stalls` (or the stall limit).
//
//   TestCa ca;
//   vclient::set_ca_bundle(ca.bundle_path());
//   BackupServerStandin server(ca, state_dir.path());
//   ... params.server = server.host_port() ...
//
// Threads: every member may be called from any thread; the destructor stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/standin/standinStore.hpp"
#include "testsupport/standin/tlsHttpServer.hpp"
#include "testsupport/testCa.hpp"

namespace vclient::testing {

class BackupServerStandin {
 public:
  struct Options {
    uint16_t port = 0;  // 0: an ephemeral port
    std::chrono::milliseconds stall_limit{std::chrono::seconds(30)};
    // Restore streams as one gzip member of stored blocks, sent piece by piece while the
    // contents are read (no compression work on either side, for runs on loopback), in
    // place of one member compressed at the fastest level once the answer is gathered.
    bool restore_stored = false;
  };

  // Opens the store in `state_dir` and starts listening. Throws std::runtime_error.
  BackupServerStandin(const TestCa& ca, const std::filesystem::path& state_dir);
  BackupServerStandin(const TestCa& ca, const std::filesystem::path& state_dir, Options options);
  ~BackupServerStandin();
  BackupServerStandin(const BackupServerStandin&) = delete;
  BackupServerStandin& operator=(const BackupServerStandin&) = delete;

  // Ends stalls, closes every connection and joins the threads. Idempotent.
  void stop();

  [[nodiscard]] int port() const;
  // "127.0.0.1:<port>", the form of the `params.server` setting.
  [[nodiscard]] std::string host_port() const;
  // "https://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(const std::string& path = "") const;
  // What the stand-in keeps.
  [[nodiscard]] StandinStore& store() { return store_; }

  // Fault switches, each for requests of one path ("/full", "/dbm" ...):
  // the next `count` requests answer `status` (their bodies are read and dropped);
  void fail_next(const std::string& path, int count, int status);
  // the next request's answer stops after `bytes` bytes of its body, and the connection
  // closes;
  void cut_next(const std::string& path, uint64_t bytes);
  // the next `count` requests wait, before anything is read, until `release_stalls`,
  // `stop` or the stall limit, then their connections close.
  void stall_next(const std::string& path, int count = 1);
  void release_stalls();
  // Requests handled so far (counted when they arrive, faults included).
  [[nodiscard]] uint64_t request_count() const;
  // The paths of the requests handled so far, in arrival order.
  [[nodiscard]] std::vector<std::string> request_paths() const;

 private:
  struct Faults {
    int fail_count = 0;
    int fail_status = 500;
    std::optional<uint64_t> cut_at;
    int stall_count = 0;
  };

  void handle(const HttpRequest& req, BodyReader& body, HttpResponder& out);
  // Applies the fault switches of the request's path; true when the request is done.
  bool apply_faults(const HttpRequest& req, BodyReader& body, HttpResponder& out);
  void stall();
  // The gzip job catalogue of `uid`, written again only when the store changed since the
  // last one.
  std::shared_ptr<const std::string> catalogue_answer(const std::string& uid, bool light);

  struct CataloguePieces;  // the plain bytes of an answer and its pieces, deflated apart
  struct CachedCatalogue {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> gz;
    std::shared_ptr<const CataloguePieces> pieces;  // reused where the next answer is the same
  };

  Options options_;
  StandinStore store_;

  mutable std::mutex mutex_;
  std::condition_variable stall_changed_;
  // Guarded by mutex_.
  std::map<std::string, Faults> faults_;
  uint64_t stall_generation_ = 0;
  bool stopping_ = false;
  uint64_t requests_ = 0;
  std::vector<std::string> paths_;
  std::map<std::pair<std::string, bool>, CachedCatalogue> catalogues_;  // by uid and light

  std::unique_ptr<TlsHttpServer> http_;  // last: stopped before the rest goes
};

}  // namespace vclient::testing
