// Strict UTF-8 decoding shared by the library: no overlong forms, no surrogates, nothing
// above U+10FFFF. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vclient {

// The length of the valid UTF-8 sequence that starts at `s[pos]` (1 for an ASCII byte),
// with its code point in `cp`; 0 when no valid sequence starts there.
// Requires: pos < s.size().
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, std::size_t pos, char32_t& cp) noexcept;

// The offset of the first byte that starts no valid sequence, or npos when `s` is valid.
[[nodiscard]] std::size_t invalid_utf8_at(std::string_view s) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view s) noexcept {
  return invalid_utf8_at(s) == std::string_view::npos;
}

}  // namespace vclient
