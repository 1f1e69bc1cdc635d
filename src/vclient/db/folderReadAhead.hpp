// FolderReadAhead: the catalogue rows of the folders a walk is about to reach, read by a
// thread of its own ("velm-catalogue") ahead of the `Localdb` that asks for them.
//
// It owns a second temporary copy of a private catalogue copy (made by its thread from the
// first one, which must not be written until `wait_copied` returned; opened read-only as an
// immutable file and unlinked at once) and a read-only connection to it. Folders are read in
// the order they are announced, each with the children rows of the folder's path, at most
// `Limits` ahead of what the owner took. A failure (copy, open, engine) ends the thread and is
// kept for `error`; the owner then reads the folders itself.
// Threads: `announce` may be called from any thread; every other method belongs to the owner
// thread. The thread is stopped and joined by `stop` or the destructor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vclient {

class TemporaryCopies;

class FolderReadAhead {
 public:
  // How far ahead the thread reads: folders read and not taken yet, and their rows (a single
  // folder over the row bound is still read when nothing waits).
  struct Limits {
    std::size_t folders = 64;
    std::size_t rows = 16384;
  };

  // The columns read per row: fid, type, virtual, meta, checked, loaded, pfid, path.
  static constexpr int kColumns = 8;
  // One column of a row as the engine gave it: `kind` is the engine's type code; `integer`
  // or `real` hold numbers, `offset`/`size` the bytes of text and blobs in `Folder::bytes`.
  struct Cell {
    int kind;
    std::int64_t integer;
    double real;
    std::size_t offset;
    std::size_t size;
  };
  struct RawRow {
    Cell cells[kColumns];
  };
  // The rows of one folder, sorted by path (rows sharing one stay in the engine's order;
  // rows whose path is not text are left out), in few allocations.
  struct Folder {
    std::string path;
    std::string bytes;
    std::vector<RawRow> rows;
  };

  // Starts the thread, which copies `source` (a private catalogue copy) into a fresh
  // "vsync*.db" beside it through `copies` (so that another thread can delete it at any
  // moment) and opens that. Throws std::system_error when no thread can be started.
  FolderReadAhead(std::string source, Limits limits, std::shared_ptr<TemporaryCopies> copies);
  ~FolderReadAhead();
  FolderReadAhead(const FolderReadAhead&) = delete;
  FolderReadAhead& operator=(const FolderReadAhead&) = delete;

  // Adds `folder` (a backup path) to the folders to read. Any thread; nothing once stopped.
  void announce(std::string folder);

  // Returns once the copy is made (or could not be made): the source may be written then.
  void wait_copied();

  enum class Taken { found, not_announced, unavailable };
  // The rows of `folder`, from its first announcement still waiting; announced folders
  // before it are dropped. Waits while that folder is not read yet. `not_announced` when no
  // waiting announcement names it (nothing is dropped); `unavailable` once stopped or failed.
  Taken take(const std::string& folder, std::unique_ptr<Folder>& rows);
  // Takes back rows that `take` gave, for the thread to reuse.
  void give_back(std::unique_ptr<Folder> rows);

  // Stops and joins the thread, drops what it read. Idempotent.
  void stop() noexcept;
  // The failure that ended the thread ("localdb: read ahead: ..."), or empty.
  [[nodiscard]] std::string error();

 private:
  // Folders announced before the thread is woken for them (an owner that waits wakes it too).
  static constexpr std::size_t kWakeBatch = 8;

  void run() noexcept;
  // Whether the thread may read one more folder. Requires: mutex_ held.
  [[nodiscard]] bool has_room() const;
  // The thread's reading loop over the open connection; throws on an engine failure.
  void read_folders(void* connection, void* statement);
  // The next folder to read, waiting for one and for room; false once stopped.
  bool next_folder(std::string& folder, std::unique_ptr<Folder>& rows);

  const std::string source_;
  const Limits limits_;
  const std::shared_ptr<TemporaryCopies> copies_;

  std::mutex mutex_;
  std::condition_variable announced_;  // for the thread: a folder announced, room made, stop
  std::condition_variable read_;       // for the owner: a folder read, the copy made, an end
  std::deque<std::string> pending_;    // announced, not read yet; guarded by mutex_
  std::string reading_;                // being read when `is_reading_`; guarded by mutex_
  bool is_reading_ = false;            // guarded by mutex_
  std::deque<std::unique_ptr<Folder>> ready_;  // read, not taken; guarded by mutex_
  std::size_t ready_rows_ = 0;                 // guarded by mutex_
  std::vector<std::unique_ptr<Folder>> spare_;  // given back; guarded by mutex_
  bool copied_ = false;                         // guarded by mutex_
  bool ended_ = false;  // the thread ended (failed or stopped); guarded by mutex_
  bool stop_ = false;   // guarded by mutex_
  std::string error_;   // guarded by mutex_

  std::thread thread_;  // last: started once everything above is made
};

}  // namespace vclient
