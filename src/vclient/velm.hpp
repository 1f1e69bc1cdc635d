// The kernel module's questions about a job's configuration and the program itself: the
// job's server address, its registration state and the version banner. Pure reads of the
// store they are given; any thread that may use that store.
#pragma once

#include <string>

#include "vclient/value.hpp"

namespace vclient {

class ConfigManager;

// The job's server address: `params.server` when it is not empty, else `params.servers`
// (its first entry when it is a list, else the value itself); null when neither gives a
// non-empty value. Throws TypeError when the section or `params` is not a map.
[[nodiscard]] Value get_server(const ConfigManager& config);

// Whether the job's `params` holds both `clientid` and `clientkey` with non-empty values.
// Throws ConfigNotFound when the section has no `params`, TypeError when it is not a map.
[[nodiscard]] bool is_registered(const ConfigManager& config);

// The version banner "Vclient {VERSION} ({platform}{machine})", asked of the operating
// system at each call; the platform part has no blank.
[[nodiscard]] std::string get_full_version();

// The banner from its parts; blanks in `platform` and `machine` become "_".
[[nodiscard]] std::string version_banner(const std::string& version, const std::string& platform,
                                         const std::string& machine);

}  // namespace vclient
