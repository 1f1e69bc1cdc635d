#include "vclient/velm.hpp"

#include <sys/utsname.h>

#include <algorithm>

#include "vclient/config/configManager.hpp"
#include "vclient/version.hpp"

namespace vclient {
namespace {

std::string without_blanks(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; }, '_');
  return s;
}

}  // namespace

Value get_server(const ConfigManager& config) {
  Value value = config.get("params.server", false);
  if (truthy(value)) return value;
  value = config.get("params.servers", false);
  if (value.is_array()) {
    if (value.empty()) return nullptr;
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

std::string version_banner(const std::string& version, const std::string& platform,
                           const std::string& machine) {
  return "Vclient " + version + " (" + without_blanks(platform) + without_blanks(machine) + ")";
}

std::string get_full_version() {
  struct utsname u {};
  std::string platform = "unknown";
  std::string machine;
  if (::uname(&u) == 0) {
    machine = u.machine;
    platform = std::string(u.sysname) + "-" + u.release + "-" + u.machine + "-" +
               std::to_string(sizeof(void*) * 8) + "bit";
  }
  return version_banner(VERSION, platform, machine);
}

}  // namespace vclient
