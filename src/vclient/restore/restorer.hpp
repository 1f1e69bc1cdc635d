// The restore engine of one job: brings backed-up directories back to disk from the
// backup server's restore streams.
//
// A `Restorer` walks the directories below a chosen entry of the job catalogue, depth
// first, asks the server for one restore stream per directory that existed at the chosen
// backup (or is virtual), and unpacks each through a `TarExtractor` while it arrives.
// Each `restore_fid` is one restoration on the server, started before the walk and
// stopped after it with the counters. It borrows the job's configuration store and the
// server API (both must outlive it) and opens the catalogue through the opener it is given.
// Threads: one object is used by one thread; server calls are made one after another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vclient/restore/tarExtract.hpp"
#include "vclient/value.hpp"

namespace vclient {

class ConfigManager;
class GuiChannel;
class Localdb;
class VServerApi;

// The extraction root of a destination: "INPLACE" gives `inplace_root`, an empty text
// ".", any other text its lexical normal form (repeated "/" and "." components dropped,
// each ".." removed with the component before it, no trailing "/").
[[nodiscard]] std::string resolve_destination(const std::string& dest,
                                              const std::string& inplace_root = "/");

class Restorer {
 public:
  // Opens the job catalogue; nothing when the job has none.
  using CatalogueOpener = std::function<std::unique_ptr<Localdb>()>;

  struct Options {
    // The extraction root of "INPLACE".
    std::string inplace_root = "/";
    // Output, progress channel and owner rule of the extraction.
    TarExtractor::Options extract;
  };

  Restorer(const ConfigManager& config, VServerApi& api, CatalogueOpener open_catalogue);
  Restorer(const ConfigManager& config, VServerApi& api, CatalogueOpener open_catalogue,
           Options options);
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  // Restores the entry at backup path `path` ("/": every root entry, one after the
  // other) at backup `bid` (0: the latest state) into `dest`, one `restore_fid` per entry.
  // Throws `Error` when the job has no catalogue or the path has no entry (nothing is
  // started), and whatever `restore_fid` throws.
  void restore(const std::string& path, const Value& bid = 0, const std::string& dest = "",
               bool recursive = true);

  // One complete restoration of the entry `fid` and, when `recursive`, the directories
  // below it. Returns the counters sent with the stop. Throws `Error` when the job has no
  // catalogue or `fid` no entry (before the start), when a stream cannot be opened as a
  // gzip tar, or when the start answer holds no restoration id (after the walk, nothing
  // stopped); the server API's and the configuration store's errors pass through. An error
  // inside one stream ends that stream only.
  RestoreCounters restore_fid(std::int64_t fid, const Value& bid = 0, const std::string& dest = ".",
                              bool recursive = true);

  // Unpacks one restore stream below `outdir` (already resolved), keeping the members at
  // or below the backup path `scope`; adds to `counters`. Throws as `TarExtractor::extract`.
  void extract_stream(ReadStream& stream, const std::string& outdir, RestoreCounters& counters,
                      const std::string& scope = "/");

 private:
  // Requests and unpacks the directory `row`; true when it qualifies at `bid`.
  bool restore_directory(Localdb& db, std::int64_t fid, const Value& bid, bool recursive,
                         const std::string& root, RestoreCounters& counters);
  std::unique_ptr<Localdb> catalogue();
  GuiChannel& gui();

  const ConfigManager& config_;
  VServerApi& api_;
  const CatalogueOpener open_catalogue_;
  const Options options_;
  TarExtractor extractor_;
};

}  // namespace vclient
