// The configuration store: one YAML file holding a section per backup job (keyed by the
// job id) and the global section "___".
//
// A `ConfigManager` owns the whole file as a tree in memory and is bound to one selected
// section; `get` and `set` take dotted keys ("params.server") relative to it. `save`
// writes the tree back under an exclusive lock ("<file>.lock"), merged with what other
// stores saved since this one loaded (three-way, per key), after copying the file as found
// to ".bak"; the new file replaces the old one by rename, so readers never see a partial
// file. The lock file also records the SHA-1 of the text this program wrote last: a file
// with another content (edited by hand, truncated, written by another tool) is merged
// without taking its missing keys as deletions. Files are created 0600 (they hold the
// client key and the front end's password digest); the configuration, its lock and the
// presets must be regular files (a FIFO there is an error, never a wait).
// One thread at a time uses a store; stores share nothing but the file.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vclient/baseClass.hpp"
#include "vclient/jobId.hpp"
#include "vclient/error.hpp"
#include "vclient/value.hpp"

namespace vclient {

// A missing configuration key, or a configuration file that cannot be opened.
class ConfigNotFound : public Error {
 public:
  using Error::Error;
};

// The id of the global section.
inline constexpr const char* kGlobalSection = "___";
// The job a store is bound to when none is given.
inline constexpr const char* kDefaultJob = "backup1";

// Job keys of lazy loading: the 0/1 flag (missing reads 0) and, beside it, the depth of one
// partial catalogue download (missing reads 1). Every reader of the depth uses this key.
inline constexpr const char* kLazyLoadingKey = "params.lazy_loading";
inline constexpr const char* kLazyLoadingLevelKey = "params.lazy_loading_level";

// The installation's default server address, written as `default_server` into a new
// global section. Set at build time with the CMake cache variable VCLIENT_DEFAULT_SERVER
// (cmake/parts/config.cmake); an https address with port 4443.
[[nodiscard]] std::string default_server_address();


class ConfigManager : public BaseClass {
 public:
  // Binds the store to `jobid` on the file at the platform's configuration path.
  // Creates the file when missing, loads it, adds the global section (and saves) when it
  // is missing, and adds the job's section with `add_job` (which saves) when it is missing.
  // Throws ConfigNotFound when the file cannot be read, YamlError for invalid YAML,
  // TypeError when its top level is not a map, ValueError for an invalid new job id.
  explicit ConfigManager(const std::string& jobid = kDefaultJob);
  // The same on the file `filename`. `program_dir` is where "config.json" (the presets of
  // new jobs) is looked for; by default the platform's program directory.
  ConfigManager(const std::string& jobid, const std::string& filename,
                std::optional<std::string> program_dir = std::nullopt);

  // Writes the tree to `filename` (nothing when it is empty), merged with the file's current
  // content: per key, a change of this store wins, otherwise the file's value is kept.
  // Keys are merged below maps only; lists and scalars compare whole. A key missing from
  // the file counts as deleted only when this program wrote the file last. After
  // `load_dict`, or when `filename` changed since loading, the tree is written as it is.
  // A file that no longer reads as a map is kept as "<file>.<date>-<time>" (one ERROR log
  // record) and the tree is written as it is. A symbolic link at `filename` stays: its
  // target is replaced. ".bak" receives the file as found. Afterwards tree and merge base
  // are the merged tree. Throws IOError (file missing or not a regular file: nothing
  // written).
  void save();

  // The YAML text of the whole tree, as `save` writes it (block style, sorted keys, ASCII).
  [[nodiscard]] std::string as_string() const;

  // Creates an empty file at `path` (mode 0600; an existing file is emptied); makes no
  // folder. Throws IOError.
  void create_file(const std::string& path) const;

  // `filename` := absolute form of `path` (in any case); tree := the file's content.
  // Throws ConfigNotFound "unopenable {path}: {cause}" (also for a FIFO or other file that
  // is not a regular one: "not a regular file"), YamlError, TypeError for a top
  // level that is neither empty nor a map; the tree is then unchanged.
  void load(const std::string& path);
  // Tree := `tree` (a map); no file access. The store then has no merge base.
  // Throws TypeError when `tree` is not a map.
  void load_dict(Value tree);
  // `load(filename)` when `filename` is not empty.
  void reload();

  // The value at `dotted_key` below the selected section. A missing key answers
  // `default_value` when it is not null, else throws ConfigNotFound "{key} missing in
  // {filename}". A present null answers null. Throws TypeError through a non-map.
  [[nodiscard]] Value get(const std::string& dotted_key, const Value& default_value = nullptr) const;

  // The selected section alone as YAML text, collections of scalars on one line.
  // Throws KeyError when the tree lacks the section.
  [[nodiscard]] std::string get_job_section() const;

  // Sets `dotted_key` below the selected section, in memory only; creates no level.
  // Throws KeyError for a missing level, TypeError through a non-map; tree then unchanged.
  void set(const std::string& dotted_key, Value value);

  // Creates or resets the section `jobid` (empty: the selected one) with the defaults and
  // the presets of "config.json", then saves. Throws ValueError for an invalid id (nothing
  // changed); the presets' read or parse error after the section is set (unsaved).
  // An empty `label` means the job id.
  void add_job(const std::string& jobid = "", const std::string& label = "");
  // Removes the section and saves. Throws KeyError when it is missing, ValueError for "___"
  // (nothing saved).
  void del_job(const std::string& jobid);

  // The live tree itself; stays valid across `save`, `load` and `load_dict`.
  [[nodiscard]] Value& get_root_section() { return config_; }
  [[nodiscard]] const Value& get_root_section() const { return config_; }

  // Every top-level id except "___", in the tree's order.
  [[nodiscard]] std::vector<std::string> get_job_list() const;
  // Sets the section's `label` (`jobid` empty: the selected one) and saves.
  // Throws KeyError when the section is missing (nothing saved).
  void rename_job(const std::string& label, const std::string& jobid = "");
  // Whether the tree has a top-level entry `job` ("___" included).
  [[nodiscard]] bool job_exists(const std::string& id) const;
  // Selects the section `jobid`; no check that it exists.
  void set_job(const std::string& jobid) { job = jobid; }

  // The selected section's id.
  std::string job;
  // The file that `save` writes and `reload` reads (absolute after `load`).
  std::string filename;

 private:
  [[nodiscard]] Value merged_with_file(const std::string& path, const std::string& current_text,
                                     bool written_here) const;
  [[nodiscard]] std::string presets_path() const;

  Value config_ = Value::object();
  // The tree as last loaded or saved; none after `load_dict`.
  std::optional<Value> base_;
  // The file `base_` came from; a save to another name does not merge.
  std::string loaded_from_;
  // Top-level sections replaced whole (add_job) or removed (del_job) since `base_`.
  std::set<std::string> replaced_;
  std::optional<std::string> program_dir_;
};

}  // namespace vclient
