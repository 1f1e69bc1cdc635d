// A number that is either a whole number or a real, as counters and progress values are.
//
// Whole numbers stay whole while only whole numbers are added to them; adding a real makes
// a real. Plain value type.
#pragma once

#include <concepts>
#include <cstdint>

namespace vclient {

class Number {
 public:
  constexpr Number() = default;
  template <std::integral T>
  constexpr Number(T value) : real_(false), whole_(static_cast<std::int64_t>(value)) {}  // NOLINT
  template <std::floating_point T>
  constexpr Number(T value) : real_(true), real_value_(static_cast<double>(value)) {}  // NOLINT

  [[nodiscard]] constexpr bool is_real() const { return real_; }
  // The whole value; a real is cut toward zero.
  [[nodiscard]] constexpr std::int64_t as_int() const {
    return real_ ? static_cast<std::int64_t>(real_value_) : whole_;
  }
  [[nodiscard]] constexpr double as_double() const {
    return real_ ? real_value_ : static_cast<double>(whole_);
  }

  [[nodiscard]] constexpr Number operator+(Number other) const {
    if (!real_ && !other.real_) return Number(whole_ + other.whole_);
    return Number(as_double() + other.as_double());
  }
  // Equal when both are whole and equal, or both are reals and equal.
  [[nodiscard]] constexpr bool operator==(const Number& other) const {
    return real_ == other.real_ && (real_ ? real_value_ == other.real_value_ : whole_ == other.whole_);
  }

 private:
  bool real_ = false;
  std::int64_t whole_ = 0;
  double real_value_ = 0;
};

}  // namespace vclient
