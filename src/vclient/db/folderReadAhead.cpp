/*
 * Reads folder listings from a private copy of an SQLite catalogue on a background thread, ahead
 * of the owner that walks the folders. Announced paths queue in pending_, the thread turns each
 * into sorted rows in ready_, and take hands them over; used buffers return through spare_. All of
 * this is shared under mutex_, with announced_ waking the thread and read_ waking the owner.
 * Folders must be announced before they are taken and taken in the same order, because take
 * discards whatever was queued earlier. A failure ends the thread, leaves its message in error_
 * and makes take answer `unavailable`.
 */
#include "vclient/db/folderReadAhead.hpp"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "vclient/cHandle.hpp"
#include "vclient/db/tempCopy.hpp"
#include "vclient/strings.hpp"

namespace vclient {

namespace {

// The children of a folder given by its path, with the columns `Localdb::find` reads.
constexpr const char* kFolder =
    "SELECT fid, type, virtual, meta, checked, loaded, pfid, path FROM f "
    "WHERE pfid IN (SELECT fid FROM f WHERE path=?)";
// The path must stay the last column of kFolder, and kColumns must equal the length of its SELECT
// list.
constexpr int kPath = FolderReadAhead::kColumns - 1;

using Connection = CHandle<sqlite3, sqlite3_close_v2>;
using Statement = CHandle<sqlite3_stmt, sqlite3_finalize>;

// `path` as a file URI: bytes other than unreserved ones and "/" are percent-encoded; an
// absolute path gets an empty authority, so that one starting with "//" names no host.
std::string file_uri(const std::string& path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char c : path) {
    // Plain char may be signed; without the cast a byte such as 0xE9 could be negative and print
    // as more than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(c);
    } else {
      uri += strprintf("%%%02X", byte);
    }
  }
  // "?" and "#" in the path are already encoded, so this is the only query part. `immutable` makes
  // SQLite skip locking and change checks, which requires that the copy is not modified while
  // open.
  return uri + "?immutable=1";
}

// Not derived from std::exception, so run needs a handler of its own for it.
struct EngineFailure {
  std::string message;
};

[[noreturn]] void fail(sqlite3* db, const std::string& path) {
  throw EngineFailure{"sqlite: " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
}

// Appends the current row of `query` to `folder`.
void append_row(sqlite3_stmt* query, FolderReadAhead::Folder& folder) {
  FolderReadAhead::RawRow& row = folder.rows.emplace_back();
  for (int i = 0; i < FolderReadAhead::kColumns; ++i) {
    FolderReadAhead::Cell& cell = row.cells[i];
    // The type is read before the value, since SQLite leaves it undefined after a conversion.
    cell = FolderReadAhead::Cell{sqlite3_column_type(query, i), 0, 0.0, 0, 0};
    switch (cell.kind) {
      case SQLITE_INTEGER:
        cell.integer = sqlite3_column_int64(query, i);
        break;
      case SQLITE_FLOAT:
        cell.real = sqlite3_column_double(query, i);
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const void* bytes = cell.kind == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(query, i))
                                                     : sqlite3_column_blob(query, i);
        cell.size = static_cast<std::size_t>(sqlite3_column_bytes(query, i));
        // Cells store offsets, not pointers, because a later append may move the buffer. With 10
        // bytes present, a 4-byte text gets offset 10 and size 4.
        cell.offset = folder.bytes.size();
        if (cell.size > 0) folder.bytes.append(static_cast<const char*>(bytes), cell.size);
        break;
      }
      default:
        break;
    }
  }
}

std::string_view path_of(const FolderReadAhead::Folder& folder, const FolderReadAhead::RawRow& row) {
  const FolderReadAhead::Cell& cell = row.cells[kPath];
  return std::string_view(folder.bytes).substr(cell.offset, cell.size);
}

}  // namespace

FolderReadAhead::FolderReadAhead(std::string source, Limits limits, std::shared_ptr<TemporaryCopies> copies)
    : source_(std::move(source)), limits_(limits), copies_(std::move(copies)) {
  // Started in the body, when all members are constructed, because run uses them at once.
  thread_ = std::thread([this] { run(); });
}

FolderReadAhead::~FolderReadAhead() { stop(); }

void FolderReadAhead::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  announced_.notify_all();
  // The mutex must be free here: the thread locks it on its way out, so joining under the lock
  // would deadlock. The joinable test lets the destructor call stop again.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  pending_.clear();
  ready_.clear();
  ready_rows_ = 0;
  spare_.clear();
}

void FolderReadAhead::announce(std::string folder) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stop_ || ended_) return;
    pending_.push_back(std::move(folder));
    // The thread is woken for a batch of folders, or by an owner that waits for one.
    wake = pending_.size() == kWakeBatch;
  }
  if (wake) announced_.notify_one();
}

bool FolderReadAhead::has_room() const {
  // An empty queue has room whatever the limits say; otherwise a folder with more rows than
  // limits_.rows could never be read. Callers hold mutex_.
  return ready_.empty() || (ready_.size() < limits_.folders && ready_rows_ < limits_.rows);
}

void FolderReadAhead::wait_copied() {
  std::unique_lock lock(mutex_);
  // Also returns when the thread ended without making a copy; error() then has the reason.
  read_.wait(lock, [this] { return copied_ || ended_; });
}

std::string FolderReadAhead::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

FolderReadAhead::Taken FolderReadAhead::take(const std::string& folder, std::unique_ptr<Folder>& rows) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_ || ended_) return Taken::unavailable;
    const auto at = std::find_if(ready_.begin(), ready_.end(), [&](const auto& f) { return f->path == folder; });
    const bool is_ready = at != ready_.end();
    const bool in_flight = is_reading_ && reading_ == folder;
    const auto announced =
        is_ready || in_flight ? pending_.end() : std::find(pending_.begin(), pending_.end(), folder);
    // An unknown folder leaves the queues untouched, so the caller can query it elsewhere and go
    // on.
    if (!is_ready && !in_flight && announced == pending_.end()) return Taken::not_announced;
    // What was read before the folder was announced before it: the walk passed it.
    const std::size_t dropped = static_cast<std::size_t>(at - ready_.begin());
    for (std::size_t i = 0; i < dropped; ++i) {
      ready_rows_ -= ready_[i]->rows.size();
      spare_.push_back(std::move(ready_[i]));
    }
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (is_ready) {
      // The thread waits for room only when there was none.
      const bool wake = dropped > 0 || !has_room();
      rows = std::move(ready_.front());
      ready_.pop_front();
      ready_rows_ -= rows->rows.size();
      lock.unlock();
      if (wake) announced_.notify_one();
      return Taken::found;
    }
    // Skips folders announced before the wanted one. With A ready and B, C, D pending, taking C
    // recycles A, drops B and leaves C next to be read.
    if (announced != pending_.end()) pending_.erase(pending_.begin(), announced);
    // Needed even without new room: announce stays silent below kWakeBatch, so the thread may
    // still be asleep with this folder pending.
    announced_.notify_one();
    // No predicate is needed, as the loop examines the whole state again after each wake-up. A
    // different folder that was in flight is then dropped as passed.
    read_.wait(lock);
  }
}

void FolderReadAhead::give_back(std::unique_ptr<Folder> rows) {
  if (!rows) return;
  std::lock_guard lock(mutex_);
  if (!stop_) spare_.push_back(std::move(rows));
}

bool FolderReadAhead::next_folder(std::string& folder, std::unique_ptr<Folder>& rows) {
  std::unique_lock lock(mutex_);
  announced_.wait(lock, [this] { return stop_ || (has_room() && !pending_.empty()); });
  if (stop_) return false;
  folder = std::move(pending_.front());
  pending_.pop_front();
  // Set under the same lock as the pop, so that take finds the folder either pending, in flight or
  // ready, with no gap between.
  reading_ = folder;
  is_reading_ = true;
  if (!spare_.empty()) {
    rows = std::move(spare_.back());
    spare_.pop_back();
  }
  return true;
}

void FolderReadAhead::read_folders(void* connection, void* statement) {
  auto* db = static_cast<sqlite3*>(connection);
  auto* query = static_cast<sqlite3_stmt*>(statement);
  std::string folder;
  for (;;) {
    std::unique_ptr<Folder> rows;
    if (!next_folder(folder, rows)) return;
    if (!rows) rows = std::make_unique<Folder>();
    rows->path = folder;
    rows->bytes.clear();
    rows->rows.clear();
    // SQLITE_STATIC means SQLite keeps a pointer into `folder`, which must not change until the
    // bindings are cleared below; next_folder overwrites it only after that.
    if (sqlite3_bind_text(query, 1, folder.data(), static_cast<int>(folder.size()), SQLITE_STATIC) != SQLITE_OK)
      fail(db, source_);
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      if (sqlite3_column_type(query, kPath) == SQLITE_TEXT) append_row(query, *rows);
    }
    if (rc != SQLITE_DONE) fail(db, source_);
    // A statement must be reset before it accepts the next binding.
    sqlite3_reset(query);
    sqlite3_clear_bindings(query);
    // By path; the owner keeps the engine's order among rows that share one.
    std::stable_sort(rows->rows.begin(), rows->rows.end(), [&](const RawRow& a, const RawRow& b) {
      return path_of(*rows, a) < path_of(*rows, b);
    });
    {
      std::lock_guard lock(mutex_);
      is_reading_ = false;
      // stop discards the queues anyway, so the finished rows are dropped.
      if (stop_) return;
      ready_rows_ += rows->rows.size();
      ready_.push_back(std::move(rows));
    }
    read_.notify_one();
  }
}

// An exception leaving a thread function would terminate the process, so each one becomes a
// message in error_.
void FolderReadAhead::run() noexcept {
  (void)::pthread_setname_np(::pthread_self(), "velm-catalogue");
  std::string failure;
  try {
    const std::string copy = copies_->make(source_, std::filesystem::path(source_).parent_path());
    {
      std::lock_guard lock(mutex_);
      copied_ = true;
    }
    read_.notify_all();
    Connection connection;
    Statement statement;
    try {
      sqlite3* db = nullptr;
      const int rc = sqlite3_open_v2(file_uri(copy).c_str(), &db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
      // Stored even when opening failed: SQLite usually returns a handle then too, which supplies
      // the error message and must be closed.
      connection.reset(db);
      sqlite3_stmt* query = nullptr;
      // Preparing reads the schema: the file is open once it succeeded.
      if (rc == SQLITE_OK) {
        (void)sqlite3_exec(db, "PRAGMA mmap_size=4294967296", nullptr, nullptr, nullptr);
        (void)sqlite3_prepare_v2(db, kFolder, -1, &query, nullptr);
      }
      statement.reset(query);
      if (!statement) fail(db, copy);
    } catch (...) {
      copies_->remove(copy);
      throw;
    }
    copies_->remove(copy);
    read_folders(connection.get(), statement.get());
  } catch (const EngineFailure& e) {
    failure = "localdb: read ahead: " + e.message;
  } catch (const std::exception& e) {
    failure = std::string("localdb: read ahead: ") + e.what();
  } catch (...) {
    failure = "localdb: read ahead: unknown error";
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // A failure in read_folders leaves this flag set, so it is cleared here for both ways out.
    is_reading_ = false;
    if (!stop_) error_ = std::move(failure);
  }
  read_.notify_all();
}

}  // namespace vclient
