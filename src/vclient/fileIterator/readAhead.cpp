/*
 * Walks an item sequence on a worker thread and passes the results through a bounded queue to a
 * single reader. The worker wraps each step in a `Found`, which `hand_on` queues under the mutex;
 * `next` swaps the whole queue into a private batch and serves from that without locking until it
 * runs out. Used items travel back through `given_back_` and `spent_` to be destroyed on the
 * worker. The destructor ends the walk by setting `stop_`, which the worker tests in `hand_on`.
 */
#include "vclient/fileIterator/readAhead.hpp"

#include <pthread.h>

#include <stdexcept>
#include <utility>

namespace vclient {

namespace {

// Makes what the reader asks for first while it is busy with earlier items. A failure is
// left for the reader, who meets it again and reports it in its place.
void prepare(VelmFileInfo& item) noexcept {
  try {
    (void)item.get_meta_str();
  } catch (...) {
  }
}

}  // namespace

ReadAheadItems::ReadAheadItems(FileIterator::Items items, std::size_t capacity, OnFound on_found)
    : capacity_(capacity), on_found_(std::move(on_found)), items_(std::move(items)) {
  if (capacity_ == 0) throw std::invalid_argument("read ahead: capacity: must be above 0");
  // Must come before the thread starts, so that no record is logged by the worker ahead of its
  // item's turn.
  items_.hold_reports();
  thread_ = std::thread([this] { walk(); });
}

ReadAheadItems::~ReadAheadItems() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Wakes a worker waiting for room; one busy with an item sees `stop_` at its next `hand_on`, so
  // the join can last as long as that item takes.
  room_.notify_all();
  thread_.join();
}

void ReadAheadItems::walk() noexcept {
  (void)::pthread_setname_np(::pthread_self(), "velm-walk");
  std::size_t unlisted_passed = 0;
  Spent spent;
  for (bool last = false; !last;) {
    Found found;
    try {
      found.item = items_.next();
      if (found.item) prepare(*found.item);
    } catch (...) {
      found.error = std::current_exception();
    }
    if (found.item && on_found_) {
      try {
        on_found_(*found.item);
      } catch (...) {
      }
    }
    last = !found.item;
    try {
      found.reports = items_.take_reports();
      const auto& unlisted = items_.unlisted();
      found.unlisted.assign(unlisted.begin() + static_cast<std::ptrdiff_t>(unlisted_passed),
                            unlisted.end());
      unlisted_passed = unlisted.size();
    } catch (...) {
      // Out of memory: end the walk with that failure rather than lose the records.
      found.item.reset();
      found.error = std::current_exception();
      last = true;
    }
    if (!hand_on(std::move(found), spent)) return;
    spent.clear();
  }
}

bool ReadAheadItems::hand_on(Found found, Spent& spent) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return stop_ || found_.size() < capacity_; });
    if (stop_) return false;
    found_.push_back(std::move(found));
    spent.swap(spent_);
  }
  ready_.notify_one();
  return true;
}

std::unique_ptr<VelmFileInfo> ReadAheadItems::next() {
  if (taken_next_ == taken_.size()) {
    if (finished_) return nullptr;
    taken_.clear();
    taken_next_ = 0;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !found_.empty(); });
      // Empties the queue in one go, so with capacity 4 the reader may hold 4 entries while the
      // worker queues 4 more.
      taken_.swap(found_);
      if (spent_.empty()) {
        spent_.swap(given_back_);
      } else {
        for (auto& item : given_back_) spent_.push_back(std::move(item));
        given_back_.clear();
      }
    }
    room_.notify_one();
  }
  Found& found = taken_[taken_next_++];
  for (const auto& report : found.reports) FileIterator::log_report(report);
  unlisted_.insert(unlisted_.end(), std::make_move_iterator(found.unlisted.begin()),
                   std::make_move_iterator(found.unlisted.end()));
  if (!found.item) {
    // Set before the rethrow: the worker queues nothing after this entry, so a later call would
    // otherwise wait forever.
    finished_ = true;
    if (found.error) std::rethrow_exception(found.error);
  }
  return std::move(found.item);
}

void ReadAheadItems::give_back(std::unique_ptr<VelmFileInfo> item) {
  if (item) given_back_.push_back(std::move(item));
}

}  // namespace vclient
