// The program's version string and banner. The leading blank is part of the version and
// shows in every text built from it (the version banner has two blanks after "Vclient").
// Safe from any thread.
#pragma once

#include <string>

namespace vclient {

inline constexpr const char* VERSION = " 4.0.15440";

// The version banner "Vclient {VERSION} ({platform}{machine})", asked of the operating
// system at each call; the platform part has no blank.
[[nodiscard]] std::string get_full_version();

// The banner from its parts; blanks in `platform` and `machine` become "_".
[[nodiscard]] std::string version_banner(const std::string& version, const std::string& platform,
                                         const std::string& machine);

}  // namespace vclient
