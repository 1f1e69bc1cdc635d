// The configuration store of one request, and the settings of the web application that
// choose it. Every route that reads or changes the configuration starts here; nothing of it
// outlives the request. Safe from any thread (each call builds its own store).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/credentials.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/value.hpp"

namespace vclient::server {

// Settings of the web application; none is set by the service itself, tests set them.
struct RouteSettings {
  // The configuration file to load; by default the platform's configuration path.
  std::optional<std::string> conf_path;
  // A data directory to fix for the process at every request; by default it stays as fixed.
  std::optional<std::string> data_dir;
  // Work factor of new password records.
  int password_iterations = kPbkdf2Iterations;
};

// A store built for the default job on the platform's configuration path (which creates the
// file, the global section and the job "backup1" when missing), then loaded from
// `settings.conf_path` or the configuration path; `settings.data_dir`, when set, is fixed as
// the data directory first. Throws what `ConfigManager` throws.
[[nodiscard]] std::unique_ptr<ConfigManager> get_config(const RouteSettings& settings);

// The member `key` of a JSON body: null when the body lacks it. Throws TypeError when the
// body is not an object.
[[nodiscard]] Value body_member(const Value& body, const char* key);

}  // namespace vclient::server
