#include "vclient/lib/plugin/pluginManager.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "vclient/cHandle.hpp"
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

// How a folder or file on the way to a plug-in is judged.
enum class Trust {
  kAncestor,  // a folder above the plug-in: sticky folders may be writable by others
  kOwn,       // the plug-in's library, its folder, the plugins folder
};

// Why the folder or file `path` (status `st`) may not lead to a plug-in, or nullopt when it
// may: it must be owned by root or by this process's user and not writable by its group or
// by others. In a sticky folder only the owner of an entry (or root) can rename or remove
// it, so a sticky folder above the plug-in stays safe: the next step checks the owner of
// the entry that leads on.
std::optional<std::string> unsafe_reason(const struct stat& st, const std::string& path, Trust trust) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return path + " is owned by user " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  if (trust == Trust::kAncestor && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return std::nullopt;
  return path + ((st.st_mode & S_IWOTH) ? " can be written by others" : " can be written by its group");
}

// A descriptor opened by `open_checked`, or why it was refused.
struct Checked {
  UniqueFd fd;
  std::optional<std::string> refused;
};

// Opens the real path of `path` one step at a time from the root, never following a link,
// and judges every folder on the way and the end: the last `own` steps as Trust::kOwn, the
// others as Trust::kAncestor. The end is opened with `flags`. Each step is opened inside a
// folder already judged safe, so nobody else can swap it between the check and the open.
Checked open_checked(const fs::path& path, std::size_t own, int flags) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return {UniqueFd(), path.string() + ": " + ec.message()};
  const std::vector<fs::path> steps(resolved.begin(), resolved.end());  // "/" first
  UniqueFd current;
  fs::path reached;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    const int step_flags = (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    reached /= steps[i];
    UniqueFd next(i == 0 ? ::open("/", step_flags) : ::openat(current.get(), steps[i].c_str(), step_flags));
    struct stat st{};
    if (!next || ::fstat(next.get(), &st) != 0) {
      const int error_number = errno;
      return {UniqueFd(), reached.string() + ": " + std::strerror(error_number)};
    }
    const Trust trust = steps.size() - i <= own ? Trust::kOwn : Trust::kAncestor;
    if (auto reason = unsafe_reason(st, reached.string(), trust)) return {UniqueFd(), std::move(reason)};
    current = std::move(next);
  }
  return {std::move(current), std::nullopt};
}

using Library = CHandle<void, ::dlclose>;

// The plug-in libraries open in this process. The loader knows a library by the name it was
// opened with ("/proc/self/fd/N"), and that name stays known for as long as the library stays
// open, after descriptor N was closed and its number reused: opening a second library through
// a reused number would hand out the first one. So each library file (device and inode) is
// opened once for the process, through a descriptor kept open until the library is closed,
// and shared by every plug-in that loads it. Thread-safe.
class OpenLibraries {
 public:
  static OpenLibraries& instance() {
    // Never destroyed: a plug-in may still let go of its library while the process exits.
    static auto* const libraries = new OpenLibraries;
    return *libraries;
  }

  // The library of the file open on `fd`, opened from `fd` when not yet open; closed when
  // the last holder lets go. Throws PluginError "plugin <name>: cannot load <path>: <cause>".
  std::shared_ptr<void> acquire(int fd, const std::string& name, const fs::path& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw load_error(name, path, std::strerror(errno));
    const Key key{st.st_dev, st.st_ino};
    const std::lock_guard lock(mutex_);
    auto it = open_.find(key);
    if (it == open_.end()) {
      UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!own) throw load_error(name, path, std::strerror(errno));
      ::dlerror();
      Library library(::dlopen(name_of(own.get()).data(), RTLD_NOW | RTLD_LOCAL));
      if (!library) {
        const char* why = ::dlerror();
        throw load_error(name, path, why ? why : "unknown error");
      }
      it = open_.emplace(key, Entry{std::move(own), std::move(library), 0}).first;
    }
    ++it->second.holders;
    return std::shared_ptr<void>(it->second.library.get(), [this, key](void*) { release(key); });
  }

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct Entry {
    UniqueFd fd;  // declared first: closed after the library
    Library library;
    std::size_t holders;
  };

  static PluginError load_error(const std::string& name, const fs::path& path, const std::string& cause) {
    return PluginError("plugin " + name + ": cannot load " + path.string() + ": " + cause);
  }

  // The name under which the loader opens the file of `fd`.
  static std::array<char, 40> name_of(int fd) noexcept {
    std::array<char, 40> name{};
    std::snprintf(name.data(), name.size(), "/proc/self/fd/%d", fd);
    return name;
  }

  void release(const Key& key) noexcept {
    const std::lock_guard lock(mutex_);
    const auto it = open_.find(key);
    if (it == open_.end() || --it->second.holders != 0) return;
    Entry& entry = it->second;
    entry.library.reset();
    // A library that cannot be unloaded (marked so, or a C++ library with unique symbols)
    // stays known by its name: keep that name's descriptor, and the library for the next
    // plug-in of the same file.
    entry.library.reset(::dlopen(name_of(entry.fd.get()).data(), RTLD_LAZY | RTLD_NOLOAD));
    if (!entry.library) open_.erase(it);
  }

  std::mutex mutex_;
  std::map<Key, Entry> open_;  // guarded by mutex_
};

// The names of a folder in the order of its listing. Throws on any error.
std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

Plugin::Plugin(std::string name, fs::path library, UniqueFd checked)
    : name_(std::move(name)), library_(std::move(library)), checked_(std::move(checked)) {}

Plugin::~Plugin() = default;

Plugin::Fn Plugin::find(const char* symbol) const {
  void* address = ::dlsym(handle_.get(), symbol);
  if (!address) return nullptr;
  // Only what the plug-in's own library defines counts, not what its dependencies export.
  Dl_info where{};
  link_map* map = nullptr;
  if (::dladdr(address, &where) == 0 || ::dlinfo(handle_.get(), RTLD_DI_LINKMAP, &map) != 0 || !map ||
      !where.dli_fname || !map->l_name || std::strcmp(where.dli_fname, map->l_name) != 0) {
    return nullptr;
  }
  return address;
}

void Plugin::load() {
  if (!handle_) {
    handle_ = OpenLibraries::instance().acquire(checked_.get(), name_, library_);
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
      folder_unsafe = open_checked(plugins_dir, 1, O_PATH | O_DIRECTORY).refused;
      folder_checked = true;
    }
    const fs::path library = location / kPluginEntryModule;
    Checked checked;
    checked.refused = folder_unsafe;
    if (!checked.refused) checked.refused = open_checked(location, 1, O_PATH | O_DIRECTORY).refused;
    if (!checked.refused) checked = open_checked(library, 2, O_RDONLY | O_NONBLOCK);
    struct stat st{};
    if (!checked.refused && (::fstat(checked.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
      checked.refused = library.string() + " is not a regular file";
    }
    if (checked.refused) {
      log().warning("plugin " + name + " refused: " + *checked.refused);
      continue;
    }
    plugins_.push_back(std::make_unique<Plugin>(name, library, std::move(checked.fd)));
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
