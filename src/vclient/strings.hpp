// Small text helpers shared by the library.
#pragma once

#include <string>
#include <string_view>

namespace vclient {

// printf-style formatting into a std::string.
[[nodiscard]] std::string strprintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// `text` with the ASCII letters A-Z lowered; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

// True when `text` starts with `prefix`, ignoring the case of ASCII letters.
[[nodiscard]] bool istarts_with(std::string_view text, std::string_view prefix) noexcept;

}  // namespace vclient
