// ReadAheadItems: the items of one walk, found by a thread of its own ahead of their reader.
//
// It owns an item sequence and a thread that takes its items and prepares each one (the
// metadata record and the record's text, when they can be made; an item whose record fails
// is handed on as it is, and its reader meets the failure again) while the reader works on
// earlier ones; at most about `capacity` items wait. The reader gets what the sequence gives
// on its own: the same items in the same order, the walk's records logged just before the
// item they came before, `unlisted()` as it stood when that item was given, and the walk's
// exception in place of the item where the walk threw it.
// Threads: the thread starts with the object and is stopped and joined by its destruction,
// wherever the reader stopped; `next` and `unlisted` belong to one reader thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vclient/fileIterator/iterator.hpp"
#include "vclient/files/velmFileInfo.hpp"

namespace vclient {

class ReadAheadItems {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  // Called on the walk's thread with each item found, before it is handed on; what it
  // throws is ignored. It must only touch state that is safe across threads.
  using OnFound = std::function<void(const VelmFileInfo& item)>;

  // Takes `items` (not yet started: its records are held from the start) and starts the
  // thread that walks it, calling `on_found` (when set) for each item. Requires:
  // `capacity` > 0. Throws std::system_error when no thread can be started.
  explicit ReadAheadItems(FileIterator::Items items, std::size_t capacity = kDefaultCapacity,
                          OnFound on_found = nullptr);
  // Stops the walk where it is and joins its thread.
  ~ReadAheadItems();
  ReadAheadItems(const ReadAheadItems&) = delete;
  ReadAheadItems& operator=(const ReadAheadItems&) = delete;

  // The next item (a new object owned by the caller), or nullptr at the end; logs the walk's
  // records that came before it first. Waits while the thread has not found it yet.
  // Throws what the sequence threw there; nullptr after that.
  std::unique_ptr<VelmFileInfo> next();

  // What `FileIterator::Items::unlisted` held when the item `next` gave last was found.
  [[nodiscard]] const std::vector<std::string>& unlisted() const { return unlisted_; }

  // Takes back an item that `next` gave, once its reader is done with it: the walk's thread,
  // which made most of its memory, destroys it (memory freed by the thread that did not
  // make it costs both threads a lock of the allocator).
  void give_back(std::unique_ptr<VelmFileInfo> item);

 private:
  using Spent = std::vector<std::unique_ptr<VelmFileInfo>>;

  // What the sequence gave on one call, with what it logged and found unlisted first.
  struct Found {
    std::vector<FileIterator::Report> reports;
    std::vector<std::string> unlisted;  // added since the previous call
    std::unique_ptr<VelmFileInfo> item;  // null at the end and on failure
    std::exception_ptr error;
  };

  // The thread's body: walks until the end, a failure or `stop_`.
  void walk() noexcept;
  // Hands `found` to the reader, waiting for room, and takes what the reader gave back into
  // `spent` (empty); false once asked to stop.
  bool hand_on(Found found, Spent& spent);

  const std::size_t capacity_;
  const OnFound on_found_;
  FileIterator::Items items_;  // the thread's alone while it runs

  std::mutex mutex_;
  std::condition_variable ready_;  // something found, for the reader
  std::condition_variable room_;   // room made, for the thread
  std::vector<Found> found_;       // guarded by mutex_
  Spent spent_;                    // given back, for the thread to destroy; guarded by mutex_
  bool stop_ = false;              // guarded by mutex_

  // The reader's own: what it took from `found_` (the next one at `taken_next_`), and what
  // it was given back since it last took.
  std::vector<Found> taken_;
  std::size_t taken_next_ = 0;
  Spent given_back_;
  std::vector<std::string> unlisted_;
  bool finished_ = false;

  std::thread thread_;  // last: started once everything above is made
};

}  // namespace vclient
