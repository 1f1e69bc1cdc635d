// The program's version string. The leading blank is part of the value and shows in every
// text built from it (the version banner has two blanks after "Vclient").
#pragma once

namespace vclient {

inline constexpr const char* VERSION = " 4.0.15440";

}  // namespace vclient
