// Where a configuration store finds its file and the presets of new jobs when it is not
// told: the platform's configuration path and program directory.
#pragma once

#include <string>

namespace vclient {

// The configuration file of the process.
[[nodiscard]] std::string config_conf_path();
// The folder of the running program, where "config.json" lives.
[[nodiscard]] std::string config_program_dir();

}  // namespace vclient
