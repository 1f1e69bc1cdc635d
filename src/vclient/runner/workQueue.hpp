// WorkQueue: the bounded first-in-first-out hand-over between the threads of a backup run,
// with task accounting.
//
// A producer's `put` waits while the queue holds its capacity; a consumer's `get` waits
// while it is empty (given a stop token, only until the stop is requested); every item
// taken is acknowledged once with `task_done`, and `join` waits until every item ever put
// has been acknowledged. `close` ends the queue for good: the items still held are
// dropped, every waiting thread wakes, and from then on `put` refuses, `get` and `try_get`
// give nothing and `join` answers at once. A worker that fails closes its queues so that
// its peers and the coordinator stop waiting.
// Every operation is safe from any thread; one mutex guards the whole state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "vclient/error.hpp"

namespace vclient {

template <typename T>
class WorkQueue {
 public:
  // Requires: capacity > 0 (throws ValueError otherwise).
  explicit WorkQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw ValueError("work queue: capacity: must be at least 1");
  }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Appends `item`, waiting while the queue is full. Returns false, and drops `item`,
  // when the queue is closed (before or during the wait).
  [[nodiscard]] bool put(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    ++unfinished_;
    not_empty_.notify_one();
    return true;
  }

  // The oldest item, waiting while the queue is empty; nothing once the queue is closed.
  [[nodiscard]] std::optional<T> get() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return take_locked();
  }

  // `get` that also ends, giving nothing, once `stop` is requested (at once when it already
  // is, items waiting or not).
  [[nodiscard]] std::optional<T> get(const std::stop_token& stop) {
    // Declared before the lock: the wake-up takes the mutex, so it must not be waited for
    // (when the callback is destroyed) while this thread holds it.
    const std::stop_callback wake(stop, [this] {
      { const std::lock_guard lock(mutex_); }  // the waiter is waiting or sees the request
      not_empty_.notify_all();
    });
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || stop.stop_requested() || !items_.empty(); });
    if (stop.stop_requested()) return std::nullopt;
    return take_locked();
  }

  // The oldest item, or nothing at once when the queue is empty or closed.
  [[nodiscard]] std::optional<T> try_get() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

  // Acknowledges one item taken with `get` or `try_get`. Throws ValueError when more
  // items are acknowledged than were put. Does nothing on a closed queue.
  void task_done() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (unfinished_ == 0) throw ValueError("work queue: task_done: no unfinished item");
    if (--unfinished_ == 0) all_done_.notify_all();
  }

  // Waits until every item put has been acknowledged. Returns true then, false when the
  // queue was closed first.
  bool join() {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [this] { return closed_ || unfinished_ == 0; });
    return !closed_;
  }

  // Closes the queue: drops the items held and wakes every waiting thread. Idempotent.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      items_.clear();
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    all_done_.notify_all();
  }

  // The number of items held.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // Requires: mutex_ held.
  std::optional<T> take_locked() {
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable not_full_;   // waited on by put
  std::condition_variable not_empty_;  // waited on by get
  std::condition_variable all_done_;   // waited on by join
  std::deque<T> items_;                // guarded by mutex_
  std::size_t unfinished_ = 0;         // guarded by mutex_: put and not yet acknowledged
  bool closed_ = false;                // guarded by mutex_
};

}  // namespace vclient
