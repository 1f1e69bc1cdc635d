// The kernel module's questions about the program itself: the version banner. The job's
// server address and registration state live in vclient/config/server.hpp, included here
// for the callers that look for them beside the banner. Safe from any thread.
#pragma once

#include <string>

#include "vclient/config/server.hpp"  // get_server, is_registered (moved there)
#include "vclient/value.hpp"

namespace vclient {

// The version banner "Vclient {VERSION} ({platform}{machine})", asked of the operating
// system at each call; the platform part has no blank.
[[nodiscard]] std::string get_full_version();

// The banner from its parts; blanks in `platform` and `machine` become "_".
[[nodiscard]] std::string version_banner(const std::string& version, const std::string& platform,
                                         const std::string& machine);

}  // namespace vclient
