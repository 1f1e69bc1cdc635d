// PluginManager: finds the plug-ins of the data directory's "plugins" folder once, when it is
// made, and loads them every time it is iterated.
//
// A plug-in is a sub-folder (a link to a folder counts) holding the shared library
// "MainModule.so" (C interface in vclientPlugin.h). A plug-in is refused at the scan, with one
// warning, when its library, its folder or the "plugins" folder is owned by someone other than
// root or this process's user or can be written by its group or by others, or when a folder
// above them is owned by someone else or can be written by others without being sticky (in a
// sticky folder nobody can replace an entry that root or this user owns). The library is opened
// and checked at the scan, and loaded from that descriptor: replacing the file afterwards
// changes nothing. Each library is opened once per process and shared; each load (every
// iteration) runs its `plugin_load` again. A manager is made and iterated by one thread; hooks
// run on that thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/value.hpp"

namespace vclient {

class VelmFileInfo;

// A plug-in failed to load, or one of its functions returned a failure.
class PluginError : public Error {
 public:
  using Error::Error;
};

// The fixed name of every plug-in's entry module.
inline constexpr const char* kPluginEntryModule = "MainModule.so";

// One plug-in of a manager. Hook calls do nothing when the plug-in does not define the hook;
// a hook that returns a failure throws PluginError with its message.
class Plugin {
 public:
  // `library` names the entry module in messages; `checked` is the descriptor opened on it
  // when it was checked, the one that `load` loads.
  Plugin(std::string name, std::filesystem::path library, UniqueFd checked);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::filesystem::path& library() const { return library_; }

  [[nodiscard]] bool has_on_start_server() const { return on_start_server_ != nullptr; }
  [[nodiscard]] bool has_on_start_backup() const { return on_start_backup_ != nullptr; }
  [[nodiscard]] bool has_on_file() const { return on_file_ != nullptr; }
  [[nodiscard]] bool has_on_stop_backup() const { return on_stop_backup_ != nullptr; }

  void on_start_server();
  void on_start_backup(Value& context);
  // `file` describes the file item: an object with at least "path" and "type".
  void on_file(const Value& file, Value& context);
  void on_stop_backup(Value& context);

  // Opens the checked library when not yet open, runs its `plugin_load`, and finds the hooks.
  // Throws PluginError when the library cannot be opened or `plugin_load` fails.
  void load();

 private:
  using Fn = void*;
  void call(const char* what, Fn fn, const Value* file, Value* context);
  [[nodiscard]] Fn find(const char* symbol) const;

  const std::string name_;
  const std::filesystem::path library_;
  const UniqueFd checked_;
  std::shared_ptr<void> handle_;  // the open library (shared by the plug-ins of one file)
  Fn on_start_server_ = nullptr;
  Fn on_start_backup_ = nullptr;
  Fn on_file_ = nullptr;
  Fn on_stop_backup_ = nullptr;
};

// What a plug-in's `on_file` sees of a file item: {"path": the item's path, "bpath": its
// backup path, "type": "File", "Dir" or "Link"}.
[[nodiscard]] Value plugin_file_fields(VelmFileInfo& item);

class PluginManager {
 public:
  // One plug-in entry: the sub-folder's name and the entry module to load.
  struct Entry {
    std::string name;
    std::filesystem::path info;
  };

  // Scans the platform adapter's plugins folder. Never fails: a missing or unreadable folder
  // gives no plug-ins, and the scan stops silently at the first folder it cannot list.
  PluginManager();
  explicit PluginManager(const std::filesystem::path& plugins_dir);
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // The plug-ins found, in the order of the folder's listing.
  [[nodiscard]] std::vector<Entry> plugins() const;

  // Iteration loads each plug-in as it reaches it; a load failure is thrown by begin() or
  // ++ and ends the iteration (the manager can be iterated again).
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Plugin;
    using difference_type = std::ptrdiff_t;
    using pointer = Plugin*;
    using reference = Plugin&;

    iterator() = default;
    Plugin& operator*() const { return *owner_->plugins_[index_]; }
    Plugin* operator->() const { return owner_->plugins_[index_].get(); }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class PluginManager;
    iterator(PluginManager* owner, std::size_t index);
    PluginManager* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  [[nodiscard]] iterator begin();
  [[nodiscard]] iterator end();

  // The callers' protocol: iterate, and call the hook of every plug-in that defines it.
  // Load failures and hook failures (PluginError) end the round and reach the caller.
  void on_start_server();
  void on_start_backup(Value& context);
  void on_file(const Value& file, Value& context);
  // The same with the fields of `item` (plugin_file_fields).
  void on_file(VelmFileInfo& item, Value& context);
  void on_stop_backup(Value& context);

 private:
  void scan(const std::filesystem::path& plugins_dir);

  std::vector<std::unique_ptr<Plugin>> plugins_;  // fixed after construction
};

}  // namespace vclient
