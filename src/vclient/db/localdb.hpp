// Access to a job catalogue: the per-job SQLite database (tables f, v, b, info, stat) that
// the backup server builds and the client downloads.
//
// `Localdb` owns one connection to a catalogue file (the job's own "<jobid>.db" or a
// temporary copy made by `get_db`). Rows come back as row maps: `Value` objects from result
// column name to value. Statements that change rows open a transaction that stays open until
// `commit` (which `check` and `merge` also call); closing without a commit drops it.
// When a lookup or a listing could miss entries of a directory not yet loaded, the object
// first calls its lazy-loading callback, which may merge a partial answer from the server.
// Threads: one object, and every sequence it returns, are used by the thread that made it.
// A sequence must not outlive its object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vclient/db/folderReadAhead.hpp"
#include "vclient/db/sequence.hpp"
#include "vclient/db/sqlite.hpp"
#include "vclient/db/tempCopy.hpp"
#include "vclient/value.hpp"

namespace vclient {

// A row map (see above). A file row is a row map of table f.
using Row = Value;

class Localdb;

// The lazy-loading callback: called with the catalogue object and either a backup path
// (`filepath`, with `pfid` 0) by `find` and `getFiles`, or an empty path and a parent id
// (`pfid`) by `getFilesPfid`. It may add the missing entries (through `merge`); its errors
// reach the caller of the operation that called it.
using LazyLoadCallback = std::function<void(Localdb& db, const std::string& filepath, std::int64_t pfid)>;

// The row map of the current row of `statement` (the connection's row builder).
[[nodiscard]] Row dict_factory(const SqliteStatement& statement);

class Localdb {
 public:
  // Opens `dbfile` (an empty database is created when no file exists there). A null
  // `load_dir` means `load_null`. Throws `SqliteError` when the engine cannot open it.
  explicit Localdb(const std::string& dbfile, LazyLoadCallback load_dir = nullptr);
  // Stops the folder read-ahead, if any.
  ~Localdb();
  Localdb(const Localdb&) = delete;
  Localdb& operator=(const Localdb&) = delete;

  // The callback used when none is given: does nothing.
  static void load_null(Localdb& db, const std::string& filepath, std::int64_t pfid);

  // On a private copy with no transaction open: starts reading the rows of the folders that
  // `find` will ask for on a thread of their own (see `FolderReadAhead`), and returns the
  // object to announce them to, in the order the walk reaches them (from any thread; it stays
  // valid after the read-ahead stopped, announcing nothing then). `find` answers exactly as
  // without it. The first `merge`, any call of `con`, `close` and the destruction stop it for
  // good; so does a failure of its own, reported by one WARNING line. Returns null when it
  // is not started (not a private copy, a transaction open, no thread could be started: the
  // latter also with a WARNING line, or one already running).
  std::shared_ptr<FolderReadAhead> start_folder_read_ahead(FolderReadAhead::Limits limits = {});
  // Stops the folder read-ahead, if any, for good. Idempotent.
  void stop_folder_read_ahead() noexcept;
  // Deletes the folder read-ahead's copy of the catalogue if it is on disk (waiting for it
  // while it is being made) and keeps it from making one from then on: for a process about
  // to end without unwinding. Any thread.
  void remove_temporary_copies() noexcept;

  // Closes the connection; what was not committed is discarded.
  void close();
  // Commits the open transaction, if any.
  void commit();

  // Applies a partial answer of the server: an array whose element 0 (rows of f) and
  // element 1 (rows of v) each hold "sql" (one statement with "?" marks) and "data" (an
  // array of parameter rows). Runs the file part over every row, then the version part, then
  // commits. The statements may only read, call functions, and insert, update or delete rows
  // of f and v, and run within bounds: values and rows of at most 16 MiB, statements of at
  // most 1 MiB and 999 "?" marks, and 10^8 engine steps plus 10^4 per parameter row for the
  // whole merge (a statement that runs longer is stopped). On any failure every change of the merge is undone (changes pending before it
  // stay pending) and the error is thrown: `ValueError` for a malformed answer (fewer than two
  // parts, a second statement, a wrong number of values), `KeyError` for a missing "sql" or
  // "data", `TypeError` for a value of the wrong type, `SqliteError` for a refused action
  // (its message names it) or an engine error.
  void merge(const Value& data);

  // True when an entry whose `virtual` is not 2 has the backup path `filepath`.
  [[nodiscard]] bool exists(const std::string& filepath);

  // The file row (fid, type, virtual, meta, checked, loaded) at `filepath`, or nothing;
  // calls the lazy-loading callback first when `exists(filepath)` is false.
  [[nodiscard]] std::optional<Row> find(const std::string& filepath);

  // The fid of the first entry at `filepath`, or nothing.
  [[nodiscard]] std::optional<std::int64_t> get_fid_if_exists(const std::string& filepath);

  // The ancestor ids of `fid`, nearest first, without `fid` and without the root marker -1.
  // Throws `Error` when the parent links form a cycle.
  [[nodiscard]] std::vector<std::int64_t> get_all_parents(std::int64_t fid);

  // Marks `fid` and all its ancestors with checked = 1 (ancestors already marked through
  // this object since the last merge are not marked again); commits after the 1st, 1001st,
  // 2001st ... call. Throws `Error` on a parent cycle.
  void check(std::int64_t fid);

  // True when the entry's latest version (its latest at or before backup `bid` when `bid`
  // is set: neither null, 0, false nor "") is a deletion, or when it has no version.
  [[nodiscard]] bool is_deleted(std::int64_t fid, const Value& bid = 0);

  // The meta text of the entry at `filepath` (matched with LIKE when not case-sensitive),
  // or null when there is none.
  [[nodiscard]] Value get_meta(const std::string& filepath, bool case_sensitive = true);

  // Every entry whose `virtual` is 0: rows fid, path, type, virtual.
  [[nodiscard]] std::vector<Row> getAllFiles();

  // The directories not yet loaded: rows pfid, fid, path.
  [[nodiscard]] std::vector<Row> get_unloaded_directories();

  // The row {"1": 1} when the entry at `filepath` is loaded, else nothing.
  [[nodiscard]] std::optional<Row> is_loaded(const std::string& filepath);

  // Every row of table f: fid, path, meta, type, virtual, loaded, checked.
  [[nodiscard]] std::vector<Row> getAllFilesAndDirectories();

  // Every column of the entry `fid`, or nothing.
  [[nodiscard]] std::optional<Row> getFidInfo(std::int64_t fid);

  // The entry at `path` and its children (recursively when `recursive`), as listed at
  // backup `bid`; the entry's own row only when `myself` is non-zero. Lazy.
  [[nodiscard]] Sequence<Row> getFiles(const std::string& path, const Value& bid = nullptr,
                                       bool recursive = false, int myself = 1);

  // The row fid, path, virtual, type, loaded of the entry at `path`, or nothing.
  [[nodiscard]] std::optional<Row> getFid(const std::string& path);

  // The children of `pfid` (rows fid, path, virtual, type) in path order, depth first when
  // `recursive`; deleted children (at backup `bid`) are left out unless their `virtual` is 1
  // or `all` is set (the latter for this level only). `myself` has no effect. Lazy; each
  // level calls the lazy-loading callback with its parent id first.
  [[nodiscard]] Sequence<Row> getFilesPfid(std::int64_t pfid, const Value& bid = nullptr,
                                           bool recursive = false, int myself = 1, bool all = false);

  // The root entries (pfid -1), rows fid, path, virtual, type, all of them. Lazy.
  [[nodiscard]] Sequence<Row> getRootDir();

  // The entries with virtual = 0 not marked by `check`, as batches of rows holding only
  // fid: one batch of everything when `size` is 0, else batches of up to `size` rows and no
  // empty batch. Lazy; reads through its own statement.
  [[nodiscard]] Sequence<std::vector<Row>> get_deleted(std::size_t size = 0);

  // The vid of the entry's latest version (of its version of backup `bid` when set), or
  // null when there is none or it is a deletion.
  [[nodiscard]] Value get_vid(std::int64_t fid, const Value& bid = 0);

  // The meta text of version `vid`, or null when the version does not exist.
  [[nodiscard]] Value get_meta_vid(std::int64_t vid);

  // The versions (rows vid, date, type) of the entry at `path`, of backup `bid` only unless
  // `bid` is null; empty when the path has no entry.
  [[nodiscard]] std::vector<Row> getVersions(const std::string& path, const Value& bid = nullptr);

  // The backups, latest first: rows bid, formatted_date ("%d/%m/%Y %H:%M:%S"), status.
  [[nodiscard]] std::vector<Row> getBackups();

  // The backup `bid`: row bid, formatted_date ("%d-%m-%Y %H:%M:%S"), status; or nothing.
  [[nodiscard]] std::optional<Row> get_backup(const Value& bid);

  // Table info as one map key -> data (a later row with the same key wins).
  [[nodiscard]] Value get_infos();

  // The statistics rows, highest id first, with start_date and end_date as Unix seconds text.
  [[nodiscard]] std::vector<Row> get_stats();

  // The directories among the children of `pfid`, deleted or not: rows holding only fid.
  [[nodiscard]] std::vector<Row> get_child_directories(std::int64_t pfid);

  // True when the database holds at least one table. Throws `SqliteError` for a file that
  // is not a database.
  [[nodiscard]] bool is_valid();

  // Adds an index for the per-entry lookups (by path, by fid) when the catalogue has none,
  // so that they stay logarithmic. Commits. `get_db` calls it on temporary copies only.
  void ensure_lookup_indexes();

  // Settings for a private temporary copy that no other process opens: the connection keeps
  // its file lock, keeps its rollback journal in memory, maps the file into memory, and
  // commits without waiting for the disk.
  // `get_db` calls it on copies only.
  void tune_private_copy();

  [[nodiscard]] const std::string& dbfile() const noexcept { return dbfile_; }
  // The connection (commit through it after completing unloaded directories). Stops the
  // folder read-ahead: the caller may change rows through it.
  [[nodiscard]] SqliteConnection& con() noexcept;
  // The number of `check` calls made through this object.
  [[nodiscard]] std::int64_t nb_deleted() const noexcept { return nb_deleted_; }

 private:
  [[nodiscard]] std::optional<std::int64_t> parent_of(std::int64_t fid);
  [[nodiscard]] bool passes_listing_test(const Row& row, const Value& bid, bool all);
  void load_dir(const std::string& filepath, std::int64_t pfid);
  // The statement of `slot`, prepared from `sql` on first use, rewound.
  SqliteStatement& statement(std::optional<SqliteStatement>& slot, const char* sql);
  // Runs the marking update for `id`.
  void mark(std::int64_t id);
  void remember_mark(std::int64_t id);
  [[nodiscard]] bool marked_since_copy(std::int64_t id) const;
  // The row of `find` for `filepath` taken from the rows of its folder, read in one query
  // when the walk reaches a new folder; nothing when the folder's rows do not answer for it
  // (then `find` asks for the path itself). Only on a private copy.
  [[nodiscard]] std::optional<Row> find_in_folder(const std::string& filepath);
  void forget_folder() noexcept;
  // Fills the folder rows from one row source (the engine's current row, or a row read ahead).
  template <typename Source>
  void add_folder_row(const Source& source);
  // After the engine rolled back the open transaction: makes the marks it held again.
  // Returns false when that failed.
  bool remark_pending() noexcept;

  // Constant after construction.
  const std::string dbfile_;
  const LazyLoadCallback load_dir_;

  SqliteConnection con_;
  std::int64_t nb_deleted_ = 0;
  // Ancestors marked by `check` through this object (their own ancestors are marked too);
  // cleared by every merge, which may replace rows of f.
  std::unordered_set<std::int64_t> marked_ancestors_;
  // The ids marked since the open transaction began, so that a merge can mark them again
  // when the engine rolls the whole transaction back (a statement stopped by its bounds).
  std::vector<std::int64_t> pending_marks_;
  // The entry of the last successful `find` lookup, its parent (none for a root entry or a
  // null parent id) and whether it is a directory, so that the `check` which usually follows
  // need not read it again; cleared by every merge.
  struct FoundEntry {
    std::int64_t fid;
    std::optional<std::int64_t> parent;
    bool is_dir;
  };
  std::optional<FoundEntry> last_found_;
  // The rows of the children of the folder read last by `find_in_folder`, sorted by path
  // (rows that share one, or that `find` does not count, are not held), and their ids, sorted,
  // with their places among the rows. A row is handed out once (a second `find` of the path
  // reads it again); a row that was marked is not handed out either. Cleared by every merge.
  // Kept between folders so that their room is reused.
  struct FolderEntry {
    std::string path;
    Row row;
    FoundEntry found;
    bool held;  // not handed out and not marked
  };
  bool folder_reads_ = false;  // set on a private copy: no one else changes its rows
  std::optional<std::string> folder_;
  std::vector<FolderEntry> folder_rows_;
  std::vector<std::pair<std::int64_t, std::size_t>> folder_fids_;
  // The folder read-ahead while it runs, whether the first mark already waited for its copy,
  // and the ids marked since that copy was made: their rows read ahead are out of date.
  // Small ids (catalogue ids are dense from 1) take a bit each, others go to the set.
  std::shared_ptr<FolderReadAhead> read_ahead_;
  // The read-ahead's own copies, shared with any thread through `remove_temporary_copies`.
  const std::shared_ptr<TemporaryCopies> temporary_copies_;
  bool read_ahead_copied_ = false;
  std::vector<std::uint64_t> marked_since_copy_bits_;
  std::unordered_set<std::int64_t> marked_since_copy_;
  // The statements run once per walked entry, kept prepared by this object (declared after
  // the connection, so that they are finalised before it closes).
  std::optional<SqliteStatement> find_statement_;
  std::optional<SqliteStatement> exists_statement_;
  std::optional<SqliteStatement> parent_statement_;
  std::optional<SqliteStatement> check_statement_;
  std::optional<SqliteStatement> folder_statement_;
};

// Opens the catalogue "<jobid>.db" of the data directory, or a fresh copy of it when
// `tmp_copy` ("vsync*.db", mode 0600, in `tmp_path` or the system's temporary folder when
// `tmp_path` is unset or empty; the copy gets the lookup indexes and the private-copy
// settings, see `tune_private_copy`; the caller deletes it). Returns nothing when the
// job has no catalogue file (nothing is created). Throws `ValueError` for an invalid job id,
// `IOError` when the copy cannot be made (no partial copy is left), `SqliteError` when the
// engine cannot open the file.
[[nodiscard]] std::unique_ptr<Localdb> get_db(const std::string& jobid = "backup1", bool tmp_copy = false,
                                              const std::optional<std::string>& tmp_path = std::nullopt,
                                              LazyLoadCallback lazy_loading_callback = nullptr);

// `get_db` with the data directory given.
[[nodiscard]] std::unique_ptr<Localdb> get_db_in(const std::filesystem::path& data_dir,
                                                 const std::string& jobid = "backup1", bool tmp_copy = false,
                                                 const std::optional<std::string>& tmp_path = std::nullopt,
                                                 LazyLoadCallback lazy_loading_callback = nullptr);

}  // namespace vclient
