#include "vclient/db/localdb.hpp"

#include "vclient/db/sqlText.hpp"
#include "vclient/db/tempCopy.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <strings.h>

#include "vclient/error.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/strings.hpp"

namespace vclient {

namespace {

// Statement texts of the catalogue (the blanks inside belong to them).
constexpr const char* kExists = "select 1 from f where virtual <> 2 and path=? LIMIT 1";
// The lookup of `find`; the parent id after its six columns is kept for the `check` that
// usually follows and is not part of the returned row.
constexpr const char* kFind =
    " SELECT fid, type, virtual, meta, checked, loaded, pfid\n"
    "                             FROM f WHERE path=?\n"
    "                             LIMIT 1 ";
constexpr int kFindRowColumns = 6;
// The keys of the row of `find`: its result column names.
constexpr const char* kFindKeys[kFindRowColumns] = {"fid", "type", "virtual", "meta", "checked", "loaded"};
constexpr int kFindFid = 0;
constexpr int kFindType = 1;
constexpr int kFindVirtual = 2;
// The children of a folder given by its path, with the columns of `kFind` and the path.
constexpr const char* kFolder =
    "SELECT fid, type, virtual, meta, checked, loaded, pfid, path FROM f "
    "WHERE pfid IN (SELECT fid FROM f WHERE path=?)";
constexpr const char* kFidIfExists = "select fid from f where path=?";
constexpr const char* kParent = "select pfid from f where fid=?";
constexpr const char* kCheck = "UPDATE f SET checked=1 WHERE fid=?";
constexpr const char* kIsDeletedAt = "SELECT type FROM v WHERE fid = ? AND bid <= ? ORDER BY bid DESC LIMIT 1";
constexpr const char* kIsDeleted = "SELECT type FROM v WHERE fid = ? ORDER BY bid DESC LIMIT 1";
constexpr const char* kMeta = "select meta from f where path=? LIMIT 1;";
constexpr const char* kMetaLike = "select meta from f where path LIKE ? LIMIT 1;";
constexpr const char* kUnloaded =
    " SELECT pfid, fid, path FROM f\n"
    "                    WHERE type=\"Dir\" AND loaded=0 ";
constexpr const char* kIsLoaded = "SELECT 1 FROM f WHERE path=? AND loaded=1";
constexpr const char* kFidInfo = "select * from f where fid=?";
constexpr const char* kFid = "select fid, path, virtual, type, loaded from f where path=?";
constexpr const char* kDeleted =
    " SELECT fid\n"
    "                    FROM f\n"
    "                    WHERE virtual = 0\n"
    "                    AND checked=0 ";
constexpr const char* kIsValid = "SELECT name FROM sqlite_master WHERE type=\"table\"";

constexpr const char* kMergeSavepoint = "localdb_merge";
// What the statements of one partial answer may make the engine do. A catalogue row (a path,
// the JSON metadata of a file) is a few kilobytes, one insert a few hundred engine steps.
constexpr int kMergeMaxLength = 16 << 20;     // bytes of one value or row
constexpr int kMergeMaxSqlLength = 1 << 20;   // bytes of one statement
constexpr int kMergeMaxVariables = 999;       // "?" marks of one statement
constexpr std::uint64_t kMergeBaseSteps = 100'000'000;
constexpr std::uint64_t kMergeStepsPerRow = 10'000;
constexpr std::int64_t kRootMarker = -1;
constexpr std::int64_t kCommitEvery = 1000;
// Ids below this are remembered as marked in a bitmap (at most 2 MiB), others in a set.
constexpr std::int64_t kMarkBitmapIds = std::int64_t{1} << 24;

logging::Logger& log() { return logging::getLogger("vclient.localdb"); }

// The columns of a folder row, from the engine's current row.
struct StatementColumns {
  const SqliteStatement& query;
  [[nodiscard]] int type(int i) const { return query.column_type(i); }
  [[nodiscard]] std::int64_t integer(int i) const { return query.column_int(i); }
  [[nodiscard]] std::string_view text(int i) const { return query.column_text(i); }
  [[nodiscard]] Value value(int i) const { return query.column(i); }
};

// The columns of a folder row read ahead, as the engine's row would give them.
struct ReadAheadColumns {
  const FolderReadAhead::Folder& folder;
  const FolderReadAhead::RawRow& row;
  [[nodiscard]] int type(int i) const { return row.cells[i].kind; }
  [[nodiscard]] std::int64_t integer(int i) const { return row.cells[i].integer; }
  [[nodiscard]] std::string_view text(int i) const {
    return std::string_view(folder.bytes).substr(row.cells[i].offset, row.cells[i].size);
  }
  [[nodiscard]] Value value(int i) const {
    const FolderReadAhead::Cell& cell = row.cells[i];
    switch (cell.kind) {
      case SQLITE_INTEGER:
        return cell.integer;
      case SQLITE_FLOAT:
        return cell.real;
      case SQLITE_TEXT:
        return std::string(text(i));
      case SQLITE_BLOB: {
        const auto* p = reinterpret_cast<const std::uint8_t*>(folder.bytes.data() + cell.offset);
        return Value::binary(std::vector<std::uint8_t>(p, p + cell.size));
      }
      default:
        return nullptr;
    }
  }
};

// What a statement of a partial answer may do: read, call functions, and change rows of
// f and v in the main database.
bool merge_may(const AuthRequest& request) {
  switch (request.action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
      return true;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE: {
      const auto table_is = [&](const char* name) { return iequals(request.arg1, name); };
      return request.database == "main" && (table_is("f") || table_is("v"));
    }
    default:
      return false;
  }
}

// One part of a partial answer: its statement text and its parameter rows.
struct MergePart {
  const std::string& sql;
  const Value& rows;
};

MergePart merge_part(const Value& part, const char* name) {
  if (!part.is_object()) throw TypeError(std::string("localdb: merge: the ") + name + " part is not an object");
  const auto sql = part.find("sql");
  if (sql == part.end()) throw KeyError(std::string("localdb: merge: the ") + name + " part has no \"sql\"");
  const auto rows = part.find("data");
  if (rows == part.end()) throw KeyError(std::string("localdb: merge: the ") + name + " part has no \"data\"");
  if (!sql->is_string()) throw TypeError(std::string("localdb: merge: the ") + name + " part's \"sql\" is not text");
  if (!rows->is_array()) throw TypeError(std::string("localdb: merge: the ") + name + " part's \"data\" is not an array");
  return MergePart{sql->get_ref<const std::string&>(), *rows};
}

// Records the ids met by an upward walk and stops it at a parent cycle.
class CycleGuard {
 public:
  explicit CycleGuard(std::int64_t start) { seen_.insert(start); }
  void visit(std::int64_t fid) {
    if (!seen_.insert(fid).second) {
      throw Error(strprintf("localdb: fid %lld: the parent links form a cycle", static_cast<long long>(fid)));
    }
  }

 private:
  std::unordered_set<std::int64_t> seen_;
};

}  // namespace

Row dict_factory(const SqliteStatement& statement) { return statement.row(); }

Localdb::Localdb(const std::string& dbfile, LazyLoadCallback load_dir)
    : dbfile_(dbfile),
      load_dir_(std::move(load_dir)),
      con_(dbfile),
      temporary_copies_(std::make_shared<TemporaryCopies>()) {}

Localdb::~Localdb() { stop_folder_read_ahead(); }

SqliteConnection& Localdb::con() noexcept {
  stop_folder_read_ahead();
  return con_;
}

std::shared_ptr<FolderReadAhead> Localdb::start_folder_read_ahead(FolderReadAhead::Limits limits) {
  if (!folder_reads_ || read_ahead_ || !con_.is_open() || con_.in_transaction()) return nullptr;
  try {
    read_ahead_ = std::make_shared<FolderReadAhead>(dbfile_, limits, temporary_copies_);
  } catch (const std::exception& e) {
    log().warning(std::string("localdb: read ahead: ") + e.what() + "; reading folders as they come");
    return nullptr;
  }
  read_ahead_copied_ = false;
  marked_since_copy_bits_.clear();
  marked_since_copy_.clear();
  return read_ahead_;
}

void Localdb::stop_folder_read_ahead() noexcept {
  if (!read_ahead_) return;
  read_ahead_->stop();
  read_ahead_.reset();
  marked_since_copy_bits_.clear();
  marked_since_copy_.clear();
}

void Localdb::remove_temporary_copies() noexcept { temporary_copies_->remove_all(); }

void Localdb::load_null(Localdb&, const std::string&, std::int64_t) {}

void Localdb::load_dir(const std::string& filepath, std::int64_t pfid) {
  if (load_dir_) load_dir_(*this, filepath, pfid);
}

SqliteStatement& Localdb::statement(std::optional<SqliteStatement>& slot, const char* sql) {
  if (!slot) {
    slot.emplace(con_.prepare(sql));
  } else {
    slot->rewind();
  }
  return *slot;
}

void Localdb::close() {
  stop_folder_read_ahead();
  find_statement_.reset();
  exists_statement_.reset();
  parent_statement_.reset();
  check_statement_.reset();
  folder_statement_.reset();
  forget_folder();
  con_.close();
}

void Localdb::commit() { con_.commit(); }

void Localdb::merge(const Value& data) {
  if (!data.is_array() || data.size() < 2) {
    throw ValueError("localdb: merge: the answer needs a file part and a version part");
  }
  const MergePart versions = merge_part(data[1], "version");
  const MergePart files = merge_part(data[0], "file");
  // A conflict clause "OR ROLLBACK" would roll back the whole transaction, marks of
  // `check` not yet committed included, out of reach of the savepoint.
  for (const auto& [part, name] : {std::pair{&files, "file"}, std::pair{&versions, "version"}}) {
    if (sql_has_keyword(part->sql, "ROLLBACK")) {
      throw Error(std::string("localdb: merge: the ") + name +
                  " part's statement may roll back the whole transaction (ROLLBACK)");
    }
  }
  stop_folder_read_ahead();
  marked_ancestors_.clear();
  last_found_.reset();
  forget_folder();
  const bool had_transaction = con_.in_transaction();
  con_.exec(std::string("SAVEPOINT ") + kMergeSavepoint);
  const std::uint64_t rows = files.rows.size() + versions.rows.size();
  const SqliteConnection::Bounds bounds{kMergeMaxLength, kMergeMaxSqlLength, kMergeMaxVariables,
                                        kMergeBaseSteps + kMergeStepsPerRow * rows};
  try {
    SqliteConnection::AuthorizerGuard guard(con_, merge_may);
    SqliteConnection::BoundsGuard bounded(con_, bounds);
    auto file_statement = con_.prepare(files.sql);
    auto version_statement = con_.prepare(versions.sql);
    con_.execute_many(file_statement, files.rows);
    con_.execute_many(version_statement, versions.rows);
  } catch (...) {
    // Undo this merge only: changes pending from before it stay pending.
    try {
      con_.exec(std::string("ROLLBACK TO ") + kMergeSavepoint);
      con_.exec(std::string("RELEASE ") + kMergeSavepoint);
    } catch (...) {
      // The original failure is the one worth reporting.
    }
    if (had_transaction && !con_.in_transaction() && !remark_pending()) {
      // The engine itself rolled everything back (disk full, I/O error) and the marks made
      // since the last commit could not be made again: say so.
      std::string cause = "unknown error";
      try {
        throw;
      } catch (const std::exception& e) {
        cause = e.what();
      } catch (...) {
      }
      throw Error("localdb: merge: " + cause +
                  "; the transaction was rolled back, marks not yet committed are lost");
    }
    throw;
  }
  con_.exec(std::string("RELEASE ") + kMergeSavepoint);
  commit();
}

bool Localdb::exists(const std::string& filepath) {
  auto& query = statement(exists_statement_, kExists);
  query.bind_text_borrowed(1, filepath);
  const bool found = query.step();
  query.reset();
  return found;
}

std::optional<Row> Localdb::find(const std::string& filepath) {
  // Returns the row, and whether it is itself what `exists` looks for: an entry whose
  // virtual is an integer other than 2.
  const auto lookup = [&]() {
    auto& query = statement(find_statement_, kFind);
    query.bind_text_borrowed(1, filepath);
    std::optional<Row> row;
    bool counted = false;
    last_found_.reset();
    if (query.step()) {
      row.emplace(Value::object());
      auto& columns = row->get_ref<Value::object_t&>();
      columns.reserve(kFindRowColumns);
      for (int i = 0; i < kFindRowColumns; ++i) columns.emplace_back(kFindKeys[i], query.column(i));
      const Value& fid = columns.begin()[kFindFid].second;
      const Value& virt = columns.begin()[kFindVirtual].second;
      counted = virt.is_number_integer() && virt.get<std::int64_t>() != 2;
      const int pfid_type = query.column_type(kFindRowColumns);
      if (fid.is_number_integer() && (pfid_type == SQLITE_INTEGER || pfid_type == SQLITE_NULL)) {
        std::optional<std::int64_t> parent;
        if (pfid_type == SQLITE_INTEGER) {
          const std::int64_t pfid = query.column_int(kFindRowColumns);
          if (pfid != kRootMarker) parent = pfid;
        }
        const Value& type = columns.begin()[kFindType].second;
        const bool is_dir = type.is_string() && type.get_ref<const std::string&>() == "Dir";
        last_found_ = FoundEntry{fid.get<std::int64_t>(), parent, is_dir};
      }
    }
    query.reset();
    return std::pair{std::move(row), counted};
  };
  if (folder_reads_) {
    if (auto row = find_in_folder(filepath)) return row;
  }
  // A counted row needs no callback, and the lookup after it would give this same row.
  auto [row, counted] = lookup();
  if (counted) return std::move(row);
  if (!exists(filepath)) load_dir(filepath, 0);
  return lookup().first;
}

void Localdb::forget_folder() noexcept {
  folder_.reset();
  folder_rows_.clear();
  folder_fids_.clear();
}

template <typename Source>
void Localdb::add_folder_row(const Source& source) {
  // Only rows that `find` counts without a callback: an integer fid and virtual other than 2,
  // an integer or null parent id, a text path. Another row still claims its path, so that a
  // counted row sharing it is left to the lookup by path too (which may answer with the
  // other one).
  const int pfid_type = source.type(kFindRowColumns);
  if (source.type(kFindFid) != SQLITE_INTEGER || source.type(kFindVirtual) != SQLITE_INTEGER ||
      source.integer(kFindVirtual) == 2 || (pfid_type != SQLITE_INTEGER && pfid_type != SQLITE_NULL)) {
    folder_rows_.emplace_back(FolderEntry{std::string(source.text(kFindRowColumns + 1)), Value(), {}, false});
    return;
  }
  std::optional<std::int64_t> parent;
  if (pfid_type == SQLITE_INTEGER && source.integer(kFindRowColumns) != kRootMarker)
    parent = source.integer(kFindRowColumns);
  FolderEntry& entry = folder_rows_.emplace_back(
      FolderEntry{std::string(source.text(kFindRowColumns + 1)), Value::object(), {}, true});
  auto& columns = entry.row.get_ref<Value::object_t&>();
  columns.reserve(kFindRowColumns);
  for (int i = 0; i < kFindRowColumns; ++i) columns.emplace_back(kFindKeys[i], source.value(i));
  const Value& type = columns.begin()[kFindType].second;
  entry.found = FoundEntry{source.integer(kFindFid), parent,
                           type.is_string() && type.get_ref<const std::string&>() == "Dir"};
}

std::optional<Row> Localdb::find_in_folder(const std::string& filepath) {
  const std::string folder = paths::parent(filepath);
  if (folder_ != folder) {
    forget_folder();
    std::unique_ptr<FolderReadAhead::Folder> ahead;
    if (read_ahead_ && read_ahead_->take(folder, ahead) == FolderReadAhead::Taken::unavailable) {
      const std::string error = read_ahead_->error();
      stop_folder_read_ahead();
      if (!error.empty()) log().warning(error + "; reading folders as they come");
    }
    if (ahead) {
      // Read from the copy, already in path order; the rows marked since it was made show an
      // out-of-date "checked" and are left to the lookup by path.
      folder_rows_.reserve(ahead->rows.size());
      for (const auto& raw : ahead->rows) {
        add_folder_row(ReadAheadColumns{*ahead, raw});
        FolderEntry& entry = folder_rows_.back();
        if (entry.held && marked_since_copy(entry.found.fid)) entry.held = false;
      }
      read_ahead_->give_back(std::move(ahead));
    } else {
      auto& query = statement(folder_statement_, kFolder);
      query.bind_text_borrowed(1, folder);
      while (query.step()) {
        if (query.column_type(kFindRowColumns + 1) == SQLITE_TEXT) add_folder_row(StatementColumns{query});
      }
      query.reset();
      // By path.
      std::stable_sort(folder_rows_.begin(), folder_rows_.end(),
                       [](const FolderEntry& a, const FolderEntry& b) { return a.path < b.path; });
    }
    // Rows that share their path leave the choice to the lookup by path.
    for (std::size_t i = 0; i + 1 < folder_rows_.size(); ++i) {
      if (folder_rows_[i].path != folder_rows_[i + 1].path) continue;
      std::size_t last = i + 1;
      while (last + 1 < folder_rows_.size() && folder_rows_[last + 1].path == folder_rows_[i].path) ++last;
      for (std::size_t j = i; j <= last; ++j) folder_rows_[j].held = false;
      i = last;
    }
    folder_fids_.reserve(folder_rows_.size());
    for (std::size_t i = 0; i < folder_rows_.size(); ++i) {
      if (folder_rows_[i].held) folder_fids_.emplace_back(folder_rows_[i].found.fid, i);
    }
    std::sort(folder_fids_.begin(), folder_fids_.end());
    folder_ = folder;
  }
  const auto at = std::lower_bound(folder_rows_.begin(), folder_rows_.end(), filepath,
                                   [](const FolderEntry& entry, const std::string& path) { return entry.path < path; });
  if (at == folder_rows_.end() || !at->held || at->path != filepath) return std::nullopt;
  at->held = false;
  last_found_ = at->found;
  return std::optional<Row>(std::move(at->row));
}

std::optional<std::int64_t> Localdb::get_fid_if_exists(const std::string& filepath) {
  auto& statement = con_.cached(kFidIfExists);
  statement.bind_all(Value::array({filepath}));
  std::optional<std::int64_t> fid;
  if (statement.step()) {
    const Value v = statement.column(0);
    if (v.is_number_integer()) fid = v.get<std::int64_t>();
  }
  statement.rewind();
  return fid;
}

std::optional<std::int64_t> Localdb::parent_of(std::int64_t fid) {
  auto& query = statement(parent_statement_, kParent);
  query.bind_int(1, fid);
  std::optional<std::int64_t> parent;
  if (query.step() && query.column_type(0) == SQLITE_INTEGER && query.column_int(0) != kRootMarker) {
    parent = query.column_int(0);
  }
  query.rewind();
  return parent;
}

std::vector<std::int64_t> Localdb::get_all_parents(std::int64_t fid) {
  std::vector<std::int64_t> parents;
  CycleGuard guard(fid);
  for (auto parent = parent_of(fid); parent; parent = parent_of(*parent)) {
    guard.visit(*parent);
    parents.push_back(*parent);
  }
  return parents;
}

void Localdb::mark(std::int64_t id) {
  if (read_ahead_) {
    // The copy is made from this file: nothing is written before it is.
    if (!read_ahead_copied_) {
      read_ahead_->wait_copied();
      read_ahead_copied_ = true;
    }
    remember_mark(id);
  }
  if (!con_.in_transaction()) pending_marks_.clear();  // the earlier ones were committed
  // A row read before it was marked would show an out-of-date "checked".
  for (auto at = std::lower_bound(folder_fids_.begin(), folder_fids_.end(), std::pair{id, std::size_t{0}});
       at != folder_fids_.end() && at->first == id; ++at) {
    folder_rows_[at->second].held = false;
  }
  auto& update = statement(check_statement_, kCheck);
  update.bind_int(1, id);
  while (update.step()) {
  }
  pending_marks_.push_back(id);
}

void Localdb::remember_mark(std::int64_t id) {
  if (id < 0 || id >= kMarkBitmapIds) {
    marked_since_copy_.insert(id);
    return;
  }
  const auto word = static_cast<std::size_t>(id / 64);
  if (word >= marked_since_copy_bits_.size())
    marked_since_copy_bits_.resize(std::max(word + 1, marked_since_copy_bits_.size() * 2), 0);
  marked_since_copy_bits_[word] |= std::uint64_t{1} << (id % 64);
}

bool Localdb::marked_since_copy(std::int64_t id) const {
  if (id < 0 || id >= kMarkBitmapIds) return marked_since_copy_.contains(id);
  const auto word = static_cast<std::size_t>(id / 64);
  return word < marked_since_copy_bits_.size() && (marked_since_copy_bits_[word] >> (id % 64) & 1) != 0;
}

bool Localdb::remark_pending() noexcept {
  try {
    const std::vector<std::int64_t> ids = std::move(pending_marks_);
    pending_marks_.clear();
    for (const std::int64_t id : ids) mark(id);
    return true;
  } catch (...) {
    return false;
  }
}

void Localdb::check(std::int64_t fid) {
  const bool found = last_found_ && last_found_->fid == fid;
  const std::optional<std::int64_t> parent = found ? last_found_->parent : parent_of(fid);
  if (parent && !marked_ancestors_.contains(*parent)) {
    // The ancestors nearest first, up to the first one already marked through this object
    // (whose own ancestors are marked too); all are read before any is marked.
    std::vector<std::int64_t> ancestors;
    CycleGuard guard(fid);
    for (auto id = parent; id && !marked_ancestors_.contains(*id); id = parent_of(*id)) {
      guard.visit(*id);
      ancestors.push_back(*id);
    }
    for (const std::int64_t id : ancestors) mark(id);
    mark(fid);
    marked_ancestors_.insert(ancestors.begin(), ancestors.end());
  } else {
    mark(fid);
  }
  // A directory marked here is the parent of the entries that the walk meets next.
  if (found && last_found_->is_dir) marked_ancestors_.insert(fid);
  ++nb_deleted_;
  if (nb_deleted_ % kCommitEvery == 1) commit();
}

bool Localdb::is_deleted(std::int64_t fid, const Value& bid) {
  const bool at_backup = truthy(bid);
  auto& statement = con_.cached(at_backup ? kIsDeletedAt : kIsDeleted);
  statement.bind_all(at_backup ? Value::array({fid, bid}) : Value::array({fid}));
  bool deleted = true;
  if (statement.step()) deleted = statement.column(0) == "deleted";
  statement.rewind();
  return deleted;
}

Value Localdb::get_meta(const std::string& filepath, bool case_sensitive) {
  auto& statement = con_.cached(case_sensitive ? kMeta : kMetaLike);
  statement.bind_all(Value::array({filepath}));
  Value meta = statement.step() ? statement.column(0) : Value(nullptr);
  statement.rewind();
  return meta;
}

std::vector<Row> Localdb::get_unloaded_directories() { return con_.cached(kUnloaded).fetch_all(); }

std::optional<Row> Localdb::is_loaded(const std::string& filepath) {
  return con_.query_one(kIsLoaded, Value::array({filepath}));
}

std::optional<Row> Localdb::getFidInfo(std::int64_t fid) {
  return con_.query_one(kFidInfo, Value::array({fid}));
}

std::optional<Row> Localdb::getFid(const std::string& path) {
  return con_.query_one(kFid, Value::array({path}));
}

Sequence<std::vector<Row>> Localdb::get_deleted(std::size_t size) {
  struct State {
    std::optional<SqliteStatement> statement;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  return Sequence<std::vector<Row>>([this, size, state]() -> std::optional<std::vector<Row>> {
    if (state->finished) return std::nullopt;
    if (!state->statement) state->statement.emplace(con_.prepare(kDeleted));
    if (size == 0) {
      state->finished = true;
      return state->statement->fetch_all();
    }
    auto batch = state->statement->fetch_many(size);
    if (batch.empty()) return std::nullopt;
    return batch;
  });
}

bool Localdb::is_valid() {
  auto& statement = con_.cached(kIsValid);
  const bool any = statement.step();
  statement.rewind();
  return any;
}

void Localdb::ensure_lookup_indexes() {
  stop_folder_read_ahead();
  if (!con_.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='f'").step()) return;
  const auto scans = [&](const std::string& sql) {
    auto plan = con_.prepare("EXPLAIN QUERY PLAN " + sql);
    while (plan.step()) {
      const Value detail = plan.column(3);
      if (detail.is_string() && detail.get_ref<const std::string&>().starts_with("SCAN")) return true;
    }
    return false;
  };
  if (scans("SELECT fid FROM f WHERE path=?")) con_.exec("CREATE INDEX vclient_lookup_path ON f(path)");
  if (scans("SELECT pfid FROM f WHERE fid=?")) con_.exec("CREATE INDEX vclient_lookup_fid ON f(fid)");
  if (scans("SELECT fid FROM f WHERE pfid=?")) con_.exec("CREATE INDEX vclient_lookup_pfid ON f(pfid)");
  con_.commit();
}

void Localdb::tune_private_copy() {
  // The copy is read and written by this connection only and thrown away after the run:
  // keep its file lock instead of taking it for every statement, keep the rollback journal
  // in memory (rollbacks and savepoints still work), map the file into memory, and skip the
  // flushes that only protect against a crash.
  con_.exec("PRAGMA locking_mode=EXCLUSIVE");
  con_.exec("PRAGMA journal_mode=MEMORY");
  con_.exec("PRAGMA mmap_size=4294967296");
  con_.exec("PRAGMA synchronous=OFF");
  folder_reads_ = true;
}

std::unique_ptr<Localdb> get_db_in(const std::filesystem::path& data_dir, const std::string& jobid,
                                   bool tmp_copy, const std::optional<std::string>& tmp_path,
                                   LazyLoadCallback lazy_loading_callback) {
  check_job_id(jobid);
  const auto path = data_dir / (jobid + ".db");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  if (!tmp_copy) return std::make_unique<Localdb>(path.string(), std::move(lazy_loading_callback));

  const std::filesystem::path dir =
      tmp_path && !tmp_path->empty() ? std::filesystem::path(*tmp_path) : std::filesystem::temp_directory_path();
  const std::string copy = make_temporary_copy(path, dir);
  try {
    auto db = std::make_unique<Localdb>(copy, std::move(lazy_loading_callback));
    db->tune_private_copy();
    db->ensure_lookup_indexes();
    return db;
  } catch (...) {
    ::unlink(copy.c_str());
    throw;
  }
}

std::unique_ptr<Localdb> get_db(const std::string& jobid, bool tmp_copy, const std::optional<std::string>& tmp_path,
                                LazyLoadCallback lazy_loading_callback) {
  return get_db_in(bos().getDataDir(), jobid, tmp_copy, tmp_path, std::move(lazy_loading_callback));
}

}  // namespace vclient
