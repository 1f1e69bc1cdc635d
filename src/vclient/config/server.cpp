/*
 * Both functions judge the job's settings by truthiness, so a present but empty entry counts as
 * unset.
 */
#include "vclient/config/server.hpp"

#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"

namespace vclient {

Value get_server(const ConfigManager& config) {
  // The default is false because a null one would make a missing key throw.
  Value value = config.get("params.server", false);
  if (truthy(value)) return value;
  value = config.get("params.servers", false);
  if (value.is_array()) {
    if (value.empty()) return nullptr;
    // Later entries are never tried: ["", "b"] gives null.
    value = Value(value.front());
  }
  return truthy(value) ? value : Value(nullptr);
}

bool is_registered(const ConfigManager& config) {
  const Value params = config.get("params");
  if (!params.is_object()) throw TypeError("config: params is not a map");
  const auto has = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && truthy(*it);
  };
  return has("clientid") && has("clientkey");
}

}  // namespace vclient
