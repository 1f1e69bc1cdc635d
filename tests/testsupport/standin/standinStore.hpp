// Test support: what the backup server stand-in keeps, in one folder.
//
// "state.db" (SQLite) holds the registered clients, their backups, the entries and
// versions of each client's job catalogue, the statistics, the remote log records, the
// restorations and the index of the stored contents; "objects/" holds each content under
// its SHA-1 ("objects/ab/ab12...", plain, or ".gz" when kept as the gzip body received).
// A big file's content is the list of its segments, each stored as a content of its own.
// Everything survives a restart: a new store over the same folder finds it all.
//
// Threads: every operation may be called from any thread; one mutex guards the database
// and is held only for its rows. Contents are written by the caller into `temp_path()`
// files and handed over by `add_object`, or written by `add_contents`, so that no lock is
// held while a body arrives or a file is written.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vclient/value.hpp"

namespace vclient::testing {

using FormFields = std::vector<std::pair<std::string, std::string>>;

class StandinStatement;

class StandinStore {
 public:
  // Opens (creating when missing) the state kept in `folder`. Throws std::runtime_error.
  explicit StandinStore(std::filesystem::path folder);
  ~StandinStore();
  StandinStore(const StandinStore&) = delete;
  StandinStore& operator=(const StandinStore&) = delete;

  // Clients: a new client id (decimal) and key for a machine name.
  [[nodiscard]] std::pair<std::string, std::string> register_client(const std::string& name,
                                                                    const std::string& locale);
  // True when `uid` is registered with the key `key`.
  [[nodiscard]] bool key_matches(const std::string& uid, const std::string& key);

  // Backups. `start_backup` returns the new backup id: 24 characters that sort after
  // every earlier id of this store.
  [[nodiscard]] std::string start_backup(const std::string& uid, const std::string& tz_dec,
                                         const std::string& conf);
  // Throws HttpError 404 when `bid` is not a backup of `uid`.
  void stop_backup(const std::string& uid, const std::string& bid);
  void update_backup(const std::string& uid, const std::string& bid, const std::string& data);
  void record_stats(const std::string& uid, const std::string& bid, const FormFields& fields);
  void record_log(const std::string& uid, const std::string& bid, const FormFields& fields);
  // The backup ids of `uid`, oldest first, with their status ("running" or "ok").
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> backups(const std::string& uid);

  // Records the item records (path, meta, type, sha) of one metadata batch as versions of
  // backup `bid`; answers one entry [fid, verdict] per record: "full" for a file whose
  // content is not held yet, "ok" otherwise. Throws HttpError 404 when `bid` is not a
  // backup of `uid`, 409 when it is stopped.
  [[nodiscard]] Value record_items(const std::string& uid, const std::string& bid, const Value& records);
  // Records a deletion version in `bid` for each {"fid": n} of `fids` that is an entry of
  // `uid`. Throws like `record_items` for a backup that is not open.
  void record_deleted(const std::string& uid, const std::string& bid, const Value& fids);
  // The fid of the entry at `path`, made (without a version) when missing.
  [[nodiscard]] std::int64_t entry_fid(const std::string& uid, const std::string& path, const std::string& type,
                                       const std::string& meta);

  // Contents.
  [[nodiscard]] bool has_content(const std::string& sha);
  // A fresh path for a content being received (in the store's folder).
  [[nodiscard]] std::filesystem::path temp_path();
  // A fresh path for a content announced as `sha` (gzip when `gzipped`), beside its final
  // name, so that `add_object` renames it within one folder and parallel bodies spread over
  // the object folders. Throws HttpError 400 when `sha` is not 40 lower-case hex digits.
  [[nodiscard]] std::filesystem::path temp_path_for(const std::string& sha, bool gzipped);
  // Moves `file` (plain content of `size` bytes, gzip when `gzipped`) into the store as
  // the content `sha`, replacing an object file already there. Throws HttpError 400 when
  // `sha` is not 40 lower-case hex digits.
  void add_object(const std::string& sha, const std::filesystem::path& file, std::uint64_t size, bool gzipped);
  // A content for `add_contents`: its SHA-1 and its plain bytes.
  struct NewContent {
    std::string sha;
    std::string_view data;
  };
  // Stores the contents of `contents` that are not held yet, as plain objects: each file
  // written and renamed into objects/ without the lock (spread over a few threads that end
  // with the call), then their rows in one transaction. Throws HttpError 400 (nothing stored) when a sha is not a lower-case hex
  // digest, std::runtime_error when a file cannot be written.
  void add_contents(const std::vector<NewContent>& contents);
  // Records that content `sha` is the concatenation of the segments of `shas` (records
  // start, end, sha); returns the segments, each with "res" "send" when not held. The
  // content counts as held once its segments are all held and make the SHA-1 `sha`;
  // throws HttpError 400 when they are all held and do not.
  [[nodiscard]] Value record_big(const std::string& sha, const Value& shas);
  // Checks every big content of which `seg_sha` is a segment, as `record_big` does.
  void check_big_files_of(const std::string& seg_sha);
  // Hands the plain bytes of content `sha` to `sink` piece by piece; its size first.
  // Throws std::runtime_error when it is not held.
  [[nodiscard]] std::uint64_t content_size(const std::string& sha);
  void read_content(const std::string& sha, const std::function<void(std::string_view)>& sink);

  // Where a held content lies: its plain size and its stored pieces (sha, gzipped), in order.
  struct Content {
    std::uint64_t size = 0;
    std::vector<std::pair<std::string, bool>> parts;
  };
  // Hands the plain bytes of `parts` to `sink`, reading the files without the lock.
  // Throws std::runtime_error when a piece is missing from objects/.
  void read_parts(const std::vector<std::pair<std::string, bool>>& parts,
                  const std::function<void(std::string_view)>& sink) const;

  // Job catalogue of `uid` written as a fresh SQLite file at `out` (tables f, v, b, info,
  // stat). Light: directories below the first level are present but unloaded (loaded 0)
  // and their children left out.
  void write_catalogue(const std::string& uid, bool light, const std::filesystem::path& out);
  // Writes that catalogue into the file kept for the next request (in "catalogues/",
  // changed in place while its entries allow) and hands the file to `read` while no other
  // call can change it.
  void catalogue(const std::string& uid, bool light,
                 const std::function<void(const std::filesystem::path&)>& read);
  // A number that changes whenever something a catalogue holds may have changed (entries,
  // versions, backups, statistics, clients): a catalogue written while it stays the same
  // is still current.
  [[nodiscard]] std::uint64_t catalogue_generation();
  // Partial-database answer for the entries below `pfid`, `level` levels deep; the entry
  // `pfid` itself comes marked loaded, directories of the last level unloaded.
  [[nodiscard]] Value partial_catalogue(const std::string& uid, std::int64_t pfid, int level);

  // Restorations.
  [[nodiscard]] std::int64_t start_restoration(const std::string& uid, const std::string& b64path);
  void stop_restoration(const std::string& uid, const FormFields& fields);

  // One entry of a restore: what the tar of a directory holds at a backup.
  struct RestoreEntry {
    std::string path;
    std::string type;  // "File", "Dir", "Link"
    std::string sha;
    Value meta;        // the metadata record, parsed (null when it is not JSON)
    std::optional<Content> content;  // a file's content, when held
  };
  // The entry `fid` and its descendants down to `depth` levels, as they were at backup
  // `bid` ("" or "0": the latest state); entries deleted then are left out, and so is
  // the subtree of a directory left out. Throws HttpError 404 for an unknown fid.
  [[nodiscard]] std::vector<RestoreEntry> restore_entries(const std::string& uid, std::int64_t fid,
                                                          const std::string& bid, int depth);

 private:
  struct Entry;
  struct Statements;
  // The statement for `sql`, prepared on first use and kept. Requires: mutex_ held.
  StandinStatement& cached(const char* sql);
  // Throws HttpError 404 when `bid` is not a backup of `uid`, 409 when it is stopped.
  void require_open_backup_locked(const std::string& uid, const std::string& bid);
  std::int64_t entry_fid_locked(const std::string& uid, const std::string& path, const std::string& type,
                                const std::string& meta);
  std::vector<Entry> load_entries(const std::string& uid);
  // The rows of f and v of a light catalogue into the attached "out".
  void write_light_entries_locked(const std::string& uid);
  Value versions_of(const std::vector<std::int64_t>& fids);
  bool has_content_locked(const std::string& sha);
  // The content `sha` when held; `parts_locked` also answers for a big content whose
  // segments are not yet found whole (no parts when nothing is known of it).
  std::optional<Content> content_locked(const std::string& sha);
  Content parts_locked(const std::string& sha);
  bool segments_held_locked(const std::string& sha);
  Value record_big_segments(const std::string& sha, const Value& shas);
  // Marks the big content `sha` held once its segments are all held and make `sha`.
  // Throws HttpError 400 when they are all held and do not.
  void check_big(const std::string& sha);
  std::filesystem::path object_path(const std::string& sha, bool gzipped) const;
  // object_path(sha, gzipped), its folder made when missing.
  std::filesystem::path prepared_object_path(const std::string& sha, bool gzipped);
  // Writes `data` to a fresh temporary file and renames it to object `sha` (plain).
  void write_object(const std::string& sha, std::string_view data);

  const std::filesystem::path folder_;
  // Names this store's files in "catalogues/", apart from those of any other store over the
  // same folder; they are removed with the store.
  const std::string kept_prefix_;
  const std::string temp_tag_;  // random, in the names of this store's temporary files
  std::atomic<std::uint64_t> temp_counter_{0};
  // objects/<xx>/ made, by the value of the hex prefix xx.
  std::array<std::atomic<bool>, 256> object_folders_{};
  std::mutex mutex_;
  sqlite3* db_ = nullptr;  // guarded by mutex_
  std::unique_ptr<Statements> statements_;  // guarded by mutex_
  std::uint64_t catalogue_generation_ = 0;  // guarded by mutex_
  std::uint64_t entries_generation_ = 0;    // guarded by mutex_; changes with the rows of f and v
  // The catalogues kept in "catalogues/" by client and light mode, with the entries
  // generation they hold (none yet: no value). Guarded by mutex_.
  struct KeptCatalogue {
    std::filesystem::path file;
    std::optional<std::uint64_t> entries_generation;
    std::int64_t touched_seq = 0;  // the last row of temp.touched its entries include
  };
  // Records in temp.touched (seq, fid) every fid whose rows of f or v change from now on.
  void track_touched_locked();
  // Writes again into the attached "out" the rows of f and v of `uid` of every fid touched
  // after row `since` of temp.touched.
  void write_touched_entries_locked(const std::string& uid, std::int64_t since);
  // Past this many entries touched, a kept catalogue is written afresh rather than patched.
  static constexpr std::int64_t kPatchedEntries = 20000;
  bool tracking_touched_ = false;  // guarded by mutex_
  std::map<std::pair<std::string, bool>, KeptCatalogue> kept_catalogues_;
};

}  // namespace vclient::testing
