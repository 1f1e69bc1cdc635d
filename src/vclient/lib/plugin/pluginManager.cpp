#include "vclient/lib/plugin/pluginManager.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>

#include "vclient/files/velmFileInfo.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/plugin/vclientPlugin.h"
#include "vclient/logger/logging.hpp"

// The host side of one hook call. No exception leaves the callbacks below.
struct vclient_call {
  const vclient::Value* file = nullptr;
  vclient::Value* context = nullptr;
  std::deque<std::string> texts;  // storage of the texts handed out; stable addresses
  std::optional<std::string> error;
};

namespace vclient {
namespace {

namespace fs = std::filesystem;

logging::Logger& log() { return logging::getLogger("PluginManager"); }

const char* hand_out(vclient_call* call, std::string text) {
  call->texts.push_back(std::move(text));
  return call->texts.back().c_str();
}

extern "C" const char* host_file_get(vclient_call* call, const char* key) {
  try {
    if (!call || !key || !call->file || !call->file->is_object()) return nullptr;
    const auto it = call->file->find(key);
    if (it == call->file->end()) return nullptr;
    return hand_out(call, it->is_string() ? it->get<std::string>() : json_dumps(*it));
  } catch (...) {
    return nullptr;
  }
}

extern "C" const char* host_context_get(vclient_call* call, const char* key) {
  try {
    if (!call || !key || !call->context || !call->context->is_object()) return nullptr;
    const auto it = call->context->find(key);
    if (it == call->context->end()) return nullptr;
    return hand_out(call, json_dumps(*it));
  } catch (...) {
    return nullptr;
  }
}

extern "C" int host_context_set(vclient_call* call, const char* key, const char* json) {
  try {
    if (!call || !key || !json || !call->context || !call->context->is_object()) return -1;
    Value value = Value::parse(json);
    (*call->context)[key] = std::move(value);
    return 0;
  } catch (...) {
    return -1;
  }
}

extern "C" void host_set_error(vclient_call* call, const char* message) {
  try {
    if (call) call->error = message ? message : "";
  } catch (...) {
  }
}

const vclient_host kHost = {VCLIENT_PLUGIN_ABI, host_file_get, host_context_get, host_context_set,
                            host_set_error};

// Why `path` may not carry a plug-in, or nullopt when it may: it must be owned by root or by
// this process's user, and not be writable by others.
std::optional<std::string> unsafe_reason(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return path.string() + ": " + ec.message();
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0) return resolved.string() + ": " + std::strerror(errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return resolved.string() + " is owned by user " + std::to_string(st.st_uid);
  }
  if (st.st_mode & S_IWOTH) return resolved.string() + " can be written by others";
  return std::nullopt;
}

// The names of a folder in the order of its listing. Throws on any error.
std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

Plugin::Plugin(std::string name, fs::path library)
    : name_(std::move(name)), library_(std::move(library)) {}

Plugin::~Plugin() {
  if (handle_) ::dlclose(handle_);
}

Plugin::Fn Plugin::find(const char* symbol) const {
  void* address = ::dlsym(handle_, symbol);
  if (!address) return nullptr;
  // Only what the plug-in's own library defines counts, not what its dependencies export.
  Dl_info where{};
  link_map* map = nullptr;
  if (::dladdr(address, &where) == 0 || ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map ||
      !where.dli_fname || !map->l_name || std::strcmp(where.dli_fname, map->l_name) != 0) {
    return nullptr;
  }
  return address;
}

void Plugin::load() {
  if (!handle_) {
    ::dlerror();
    handle_ = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      throw PluginError("plugin " + name_ + ": cannot load " + library_.string() + ": " +
                        (why ? why : "unknown error"));
    }
    on_start_server_ = find("on_start_server");
    on_start_backup_ = find("on_start_backup");
    on_file_ = find("on_file");
    on_stop_backup_ = find("on_stop_backup");
  }
  if (Fn plugin_load = find("plugin_load")) call("plugin_load", plugin_load, nullptr, nullptr);
}

void Plugin::call(const char* what, Fn fn, const Value* file, Value* context) {
  if (!fn) return;
  vclient_call call;
  call.file = file;
  call.context = context;
  const int status = reinterpret_cast<vclient_plugin_fn>(fn)(&kHost, &call);
  if (status == 0) return;
  std::string message = "plugin " + name_ + ": " + what + " failed";
  if (call.error && !call.error->empty()) {
    message += ": " + *call.error;
  } else {
    message += " with status " + std::to_string(status);
  }
  throw PluginError(message);
}

void Plugin::on_start_server() { call("on_start_server", on_start_server_, nullptr, nullptr); }
void Plugin::on_start_backup(Value& context) {
  call("on_start_backup", on_start_backup_, nullptr, &context);
}
void Plugin::on_file(const Value& file, Value& context) {
  call("on_file", on_file_, &file, &context);
}
void Plugin::on_stop_backup(Value& context) {
  call("on_stop_backup", on_stop_backup_, nullptr, &context);
}

PluginManager::PluginManager() : PluginManager(fs::path(bos().getPluginsDir())) {}

PluginManager::PluginManager(const fs::path& plugins_dir) { scan(plugins_dir); }

PluginManager::~PluginManager() = default;

void PluginManager::scan(const fs::path& plugins_dir) {
  std::vector<std::string> names;
  try {
    names = list_names(plugins_dir);
  } catch (const std::exception&) {
    return;  // no plugins folder: no plug-ins
  }
  bool folder_checked = false;
  std::optional<std::string> folder_unsafe;
  for (const auto& name : names) {
    const fs::path location = plugins_dir / name;
    try {
      if (!fs::is_directory(location)) continue;
      const auto inside = list_names(location);
      if (std::find(inside.begin(), inside.end(), kPluginEntryModule) == inside.end()) continue;
    } catch (const std::exception&) {
      return;  // a folder that cannot be examined ends the scan; earlier plug-ins stay
    }
    if (!folder_checked) {
      folder_unsafe = unsafe_reason(plugins_dir);
      folder_checked = true;
    }
    const fs::path library = location / kPluginEntryModule;
    auto reason = folder_unsafe;
    if (!reason) reason = unsafe_reason(location);
    if (!reason) reason = unsafe_reason(library);
    if (reason) {
      log().warning("plugin " + name + " refused: " + *reason);
      continue;
    }
    plugins_.push_back(std::make_unique<Plugin>(name, library));
  }
}

std::vector<PluginManager::Entry> PluginManager::plugins() const {
  std::vector<Entry> entries;
  for (const auto& p : plugins_) entries.push_back(Entry{p->name(), p->library()});
  return entries;
}

PluginManager::iterator::iterator(PluginManager* owner, std::size_t index)
    : owner_(owner), index_(index) {
  if (index_ < owner_->plugins_.size()) owner_->plugins_[index_]->load();
}

PluginManager::iterator& PluginManager::iterator::operator++() {
  ++index_;
  if (index_ < owner_->plugins_.size()) owner_->plugins_[index_]->load();
  return *this;
}

PluginManager::iterator PluginManager::begin() { return iterator(this, 0); }

PluginManager::iterator PluginManager::end() { return iterator(this, plugins_.size()); }

void PluginManager::on_start_server() {
  for (Plugin& p : *this) p.on_start_server();
}

void PluginManager::on_start_backup(Value& context) {
  for (Plugin& p : *this) p.on_start_backup(context);
}

void PluginManager::on_file(const Value& file, Value& context) {
  for (Plugin& p : *this) p.on_file(file, context);
}

Value plugin_file_fields(VelmFileInfo& item) {
  Value fields = Value::object();
  fields["path"] = item.get_path();
  fields["bpath"] = item.getbpath();
  fields["type"] = item.get_type();
  return fields;
}

void PluginManager::on_file(VelmFileInfo& item, Value& context) {
  const Value fields = plugin_file_fields(item);
  on_file(fields, context);
}

void PluginManager::on_stop_backup(Value& context) {
  for (Plugin& p : *this) p.on_stop_backup(context);
}

}  // namespace vclient
