// Size and duration texts, and a bounded stream copy.
//
// `octet` writes a byte count in decimal steps ("1.5 Mo"), `seconds2human` a duration
// ("01h 02m 03s"), `copyfilelength` copies a fixed number of bytes between two streams
// holding at most one 1 MiB block in memory. Stateless; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "vclient/value.hpp"

namespace vclient {

// Size text of `size` bytes: one fraction digit, a blank and "octets", "Ko", "Mo", "Go"
// or "To" (steps of 1000); 0 gives "0 Mo"; a negative size stays in "octets"; from
// 10^15 bytes on the count stays in "To" ("1000.0 To").
[[nodiscard]] std::string octet(std::int64_t size);
[[nodiscard]] std::string octet(std::uint64_t size);
// A real is cut toward zero first. Throws ValueError for NaN or an infinity.
[[nodiscard]] std::string octet(double size);
// A decimal integer text ("2048", " -12 "). Throws ValueError for any other text.
[[nodiscard]] std::string octet(std::string_view size);
[[nodiscard]] inline std::string octet(const std::string& size) { return octet(std::string_view(size)); }
[[nodiscard]] inline std::string octet(const char* size) { return octet(std::string_view(size)); }
// Any of the above held in a Value. Throws TypeError for null, booleans, lists and maps.
[[nodiscard]] std::string octet(const Value& size);
// Every other whole-number type.
template <std::integral T>
[[nodiscard]] std::string octet(T size) {
  if constexpr (std::is_signed_v<T>) {
    return octet(static_cast<std::int64_t>(size));
  } else {
    return octet(static_cast<std::uint64_t>(size));
  }
}

// Duration text: "MMm SSs" below one hour, "HHh MMm SSs" from one hour on; every number has
// at least two digits; fractions of a second are dropped; hours are never folded into days.
[[nodiscard]] std::string seconds2human(std::int64_t seconds);
// Throws ValueError for NaN or an infinity.
[[nodiscard]] std::string seconds2human(double seconds);
// Throws TypeError when `seconds` is not a number.
[[nodiscard]] std::string seconds2human(const Value& seconds);
// Every other whole-number type.
template <std::integral T>
[[nodiscard]] std::string seconds2human(T seconds) {
  if constexpr (std::is_signed_v<T>) {
    return seconds2human(static_cast<std::int64_t>(seconds));
  } else {
    return seconds2human(static_cast<double>(seconds));
  }
}

// Copies `length` bytes from `source` to `dest`, in blocks of 1 MiB: whole blocks first, then
// the remainder in one read. A source that ends early gives a shorter copy without a report;
// no more than `length` bytes are read. The streams are neither rewound nor closed.
// Throws ReadError when reading fails, IOError when writing fails (what was written stays).
void copyfilelength(std::istream& source, std::ostream& dest, std::uint64_t length);

inline constexpr std::size_t kCopyBlockSize = 1048576;

}  // namespace vclient
