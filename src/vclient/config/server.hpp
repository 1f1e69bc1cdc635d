// A job's server settings as the configuration holds them: the server address and the
// registration state. Pure reads of the store they are given; any thread that may use
// that store.
#pragma once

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

}  // namespace vclient
