// Small text helpers shared by the library.
#pragma once

#include <string>

namespace vclient {

// printf-style formatting into a std::string.
[[nodiscard]] std::string strprintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace vclient
