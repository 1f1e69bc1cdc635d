// IterConfig: the selection of one backup job.
//
// Holds the job's include roots (folders and files backed up with everything below
// them), the excluded paths inside them and the exclude patterns (gitignore rules), read
// from the job's section of a `ConfigManager` that the caller owns and that outlives the
// selection. Both path lists hold backup paths and are kept in a normal form (see
// `reduce`); only `save` writes them back, as `files.include` and `files.exclude`.
// A path P lies under a root or an excluded path X when P equals X, X is "/", or P starts
// with X followed by "/": /a/foo/foobar lies under /a/foo, /a/foobar does not.
// Logs on "vclient.FileIterator". Used by one thread; no locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vclient/fileIterator/excludePatterns.hpp"
#include "vclient/value.hpp"

namespace vclient {

class ConfigManager;

class IterConfig {
 public:
  using PathList = std::vector<std::string>;
  using PathMap = std::function<std::string(const std::string&)>;

  // Reads `files.include` and `files.exclude` (each entry made a backup path),
  // `files.excludepattern`, `files.includepattern` and `files.forcefullpattern` (absent or
  // null: an empty list), then runs `reduce`. Writes nothing.
  // Throws TypeError when `files.include`, `files.exclude` or `files.excludepattern` holds
  // something other than a list of texts (the other two are kept as stored), and whatever `ConfigManager::get` throws for a lookup through a non-map.
  explicit IterConfig(ConfigManager& config);

  IterConfig(const IterConfig&) = delete;
  IterConfig& operator=(const IterConfig&) = delete;

  // True when `path` (compared as given, trailing "/" ignored) is an include root or lies
  // under one, or when a root is "/".
  [[nodiscard]] bool is_include(std::string_view path) const;
  // True when `path` (native or backup form; made a backup path first) is an excluded
  // path or lies under one, or when the exclude patterns match it relative to "/".
  [[nodiscard]] bool is_exclude(std::string_view path) const;

  // Toggles the selection of one backup path, then saves: an excluded path listed in
  // `exclude` is taken out of it (one excluded only by lying under another or by a
  // pattern changes nothing); else an include root is removed; else a path under a root
  // is excluded; else it becomes a root.
  // Throws ValueError, before anything changes or is saved, when `path` is empty or not
  // absolute (it does not start with "/"); otherwise whatever `save` throws.
  void check(std::string_view path);
  // `reduce`, then stores both lists in the configuration and saves its file. Errors of
  // the store reach the caller; the lists in memory keep their new content.
  void save();
  // Brings both lists into the normal form: no trailing "/" (except "/" itself);
  // `include` sorted by code point, without duplicates or roots below other roots;
  // `exclude` sorted, only paths under a root, none equal to a root, none under another
  // excluded path of different text.
  void reduce();
  // Removes the trailing "/" of every entry of both lists ("/", "//" ... become "/").
  void remove_slashes();
  // False when another include root holds `path` below it by the parent walk.
  [[nodiscard]] bool filter_include(std::string_view path) const;
  // False when `path` equals an include root, or lies under an excluded path of
  // different text (compared after lexical normalisation).
  [[nodiscard]] bool filter_exclude(std::string_view path) const;
  // True when `directory` is an ancestor of `subdirectory` by walking parents up.
  [[nodiscard]] static bool _check_if_subdir(std::string_view subdirectory,
                                             std::string_view directory);
  // Logs "dossier inclus inexistant : '<root>'" at critical level for each include root
  // whose native path does not exist (a link counts by its target). Never throws for a
  // missing root.
  void check_include_exists() const;

  // The lists themselves, not copies.
  [[nodiscard]] PathList& get_include() { return include_; }
  [[nodiscard]] PathList& get_exclude() { return exclude_; }
  // Replaces the include roots with `include_array` as given, then `reduce`. Saves nothing.
  void set_include(PathList include_array);
  // Appends `path` made absolute (against the current directory, lexically normalised)
  // and turned into a backup path to the include roots, then `save`.
  void add2backup(std::string_view path);
  // Replaces every include root and excluded path by `callback`'s answer for it, order
  // kept; no reduction, nothing saved.
  void map_path(const PathMap& callback);

  // The exclude patterns as stored; setting them compiles the rule set once.
  [[nodiscard]] const PathList& excludepattern() const { return excludepattern_; }
  void set_excludepattern(PathList lines);
  // Kept as stored; nothing reads them.
  [[nodiscard]] const Value& includepattern() const { return includepattern_; }
  [[nodiscard]] const Value& forcefullpattern() const { return forcefullpattern_; }

  [[nodiscard]] ConfigManager& config() const { return config_; }

  // "include:[...]\nexclude:[...]\npattern[...]", each entry quoted.
  [[nodiscard]] std::string str() const;

 private:
  ConfigManager& config_;
  PathList include_;
  PathList exclude_;
  PathList excludepattern_;
  Value includepattern_;
  Value forcefullpattern_;
  ExcludePatterns patterns_;  // compiled from excludepattern_
};

}  // namespace vclient
