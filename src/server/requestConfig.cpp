/*
 * Builds the configuration store that a request works on, and reads single members out of a JSON
 * request body.
 */
#include "server/requestConfig.hpp"

#include "vclient/lib/backupOs.hpp"

namespace vclient::server {

std::unique_ptr<ConfigManager> get_config(const RouteSettings& settings) {
  auto store = std::make_unique<ConfigManager>();
  const std::string path = settings.conf_path ? *settings.conf_path : bos().getConfPath();
  if (settings.data_dir) bos().setDataDir(*settings.data_dir);
  store->load(path);
  return store;
}

Value body_member(const Value& body, const char* key) {
  if (!body.is_object()) throw TypeError(std::string("request: the body is not an object"));
  const auto it = body.find(key);
  // An absent member and an explicit null look the same to the caller.
  return it == body.end() ? Value(nullptr) : *it;
}

}  // namespace vclient::server
