// An on-demand sequence: produces items one at a time from a generator function, which
// runs nothing until the first item is asked for. Read once; abandoning it part way leaves
// nothing to clean up. Used by the thread that made it.
#pragma once

#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace vclient {

template <class T>
class Sequence {
 public:
  // `next` returns the next item, or nothing at the end; it is not called again afterwards.
  explicit Sequence(std::function<std::optional<T>()> next) : next_(std::move(next)) {}

  // The next item, or nothing once the sequence has ended. An exception thrown by the
  // generator ends the sequence and reaches the caller.
  std::optional<T> next() {
    if (done_) return std::nullopt;
    std::optional<T> item;
    try {
      item = next_();
    } catch (...) {
      done_ = true;
      throw;
    }
    if (!item) done_ = true;
    return item;
  }

  // The remaining items, in order.
  std::vector<T> to_vector() {
    std::vector<T> out;
    while (auto item = next()) out.push_back(std::move(*item));
    return out;
  }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    explicit iterator(Sequence* seq) : seq_(seq) { advance(); }
    T& operator*() { return *current_; }
    T* operator->() { return &*current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(const iterator& other) const { return seq_ == other.seq_; }

   private:
    void advance() {
      current_ = seq_->next();
      if (!current_) seq_ = nullptr;
    }
    Sequence* seq_ = nullptr;
    std::optional<T> current_;
  };

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::function<std::optional<T>()> next_;
  bool done_ = false;
};

}  // namespace vclient
