/*
 * Loads a job's include and exclude lists from the configuration, answers whether a path falls
 * under them, and writes edited lists back. Lookups and edits compare text, so the lists are kept
 * in the form `reduce` gives them: the constructor and `set_include` end in it, `check` and
 * `add2backup` reach it through `save`. `map_path` and edits through the references from
 * `get_include` and `get_exclude` skip it until the next `reduce` or `save`. The directory walk
 * copies the roots at its first step but calls `is_exclude` as it goes, so a later edit changes
 * what it skips, not where it starts.
 */
#include "vclient/fileIterator/iterConfig.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/fileIterator/selectionPaths.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/logging.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.FileIterator"); }

// The value stored under `key`; absent or null reads as an empty list.
Value read_value(ConfigManager& config, const std::string& key) {
  Value v = config.get(key, Value::array());
  return v.is_null() ? Value::array() : v;
}

// A list of texts stored under `key`; absent or null reads as an empty list.
IterConfig::PathList read_texts(ConfigManager& config, const std::string& key) {
  const Value v = read_value(config, key);
  if (!v.is_array()) throw TypeError("selection: " + key + ": not a list");
  IterConfig::PathList out;
  for (const auto& entry : v) {
    // One entry of the wrong type rejects the whole list, so a selection is never loaded in part.
    if (!entry.is_string()) throw TypeError("selection: " + key + ": entry is not text");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Applied to the lists read from the configuration; `set_include` and `map_path` store entries
// unconverted, so their callers must supply backup paths.
IterConfig::PathList backup_paths(IterConfig::PathList paths) {
  for (auto& p : paths) p = bos().toBackupFilename(p);
  return paths;
}

Value to_value(const IterConfig::PathList& list) {
  Value out = Value::array();
  for (const auto& p : list) out.push_back(p);
  return out;
}

// Strictly under: below by the component boundary, not equal.
bool strictly_under(std::string_view path, std::string_view root) {
  return path != root && paths::lies_under(path, root);
}

std::string list_text(const IterConfig::PathList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += selection::quote(list[i]);
  }
  return out + "]";
}

}  // namespace

// Members are initialised in declaration order, so `patterns_` must stay declared after
// `excludepattern_`, which it is compiled from.
IterConfig::IterConfig(ConfigManager& config)
    : config_(config),
      include_(backup_paths(read_texts(config, "files.include"))),
      exclude_(backup_paths(read_texts(config, "files.exclude"))),
      excludepattern_(read_texts(config, "files.excludepattern")),
      includepattern_(read_value(config, "files.includepattern")),
      forcefullpattern_(read_value(config, "files.forcefullpattern")),
      patterns_(excludepattern_) {
  reduce();
}

void IterConfig::set_excludepattern(PathList lines) {
  // Compile before the move; the other way round, the rules would be built from a moved-from list.
  patterns_ = ExcludePatterns(lines);
  excludepattern_ = std::move(lines);
}

// Looks at the roots alone: an excluded path still counts as included, which `reduce` needs to
// keep it in `exclude_`.
bool IterConfig::is_include(std::string_view path) const {
  const std::string q = paths::strip_trailing_slashes(path);
  for (const auto& root : include_) {
    if (root == "/") return true;
    std::string r2 = paths::strip_trailing_slashes(root);
    if (r2.ends_with("\\\\")) r2.pop_back();
    if (r2 == q || paths::lies_under(path, r2)) return true;
  }
  return false;
}

bool IterConfig::is_exclude(std::string_view path) const {
  const std::string p = bos().toBackupFilename(std::string(path));
  const std::string q = paths::strip_trailing_slashes(p);
  for (const auto& excluded : exclude_) {
    const std::string e2 = bos().toBackupFilename(paths::strip_trailing_slashes(excluded));
    if (e2 == q || paths::lies_under(p, e2)) return true;
  }
  // Patterns are tried after the listed paths, so a "!" line can undo another pattern but not an
  // entry of `exclude_`.
  if (patterns_.empty()) return false;
  std::string_view relative = p;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  return patterns_.matches(relative);
}

void IterConfig::check(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw ValueError("selection: " + selection::quote(path) + ": not an absolute backup path");
  }
  const std::string p = selection::entry_form(path);
  // The order of the tests matters. An excluded path also lies under a root, and a root counts as
  // included itself, so testing `is_include` first would take both for paths to exclude. With root
  // /a and no patterns, checking /a/b excludes it and checking it again takes it back; checking /a
  // removes the root, and `reduce` then drops any exclusion left without one.
  if (is_exclude(p)) {
    const auto it = std::find(exclude_.begin(), exclude_.end(), p);
    if (it != exclude_.end()) exclude_.erase(it);
  } else if (const auto it = std::find(include_.begin(), include_.end(), p);
             it != include_.end()) {
    include_.erase(it);
  } else if (is_include(p)) {
    exclude_.push_back(p);
  } else {
    include_.push_back(p);
  }
  save();
}

void IterConfig::save() {
  reduce();
  config_.set("files.include", to_value(include_));
  config_.set("files.exclude", to_value(exclude_));
  config_.save();
}

void IterConfig::remove_slashes() {
  for (auto& p : include_) p = selection::entry_form(p);
  for (auto& p : exclude_) p = selection::entry_form(p);
}

void IterConfig::reduce() {
  // Must come first: sorting, duplicate removal and the equality tests below would treat "/a/" and
  // "/a" as different paths.
  remove_slashes();

  PathList candidates = include_;
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  PathList roots;
  // `filter_include` reads `include_`, so that list stays whole until the loop ends. Comparing
  // with the previous entry would not do: "/a", "/a-b", "/a/b" sort in this order, and "/a/b" does
  // not directly follow its parent.
  for (auto& c : candidates) {
    if (filter_include(c)) roots.push_back(std::move(c));
  }
  include_ = std::move(roots);

  std::sort(exclude_.begin(), exclude_.end());
  // Needs the final roots, so it runs after `include_` is replaced.
  std::erase_if(exclude_, [this](const std::string& e) { return !is_include(e); });

  PathList kept;
  for (const auto& e : exclude_) {
    // Copied, not moved, because later entries are still compared with this one in `exclude_`.
    if (filter_exclude(e)) kept.push_back(e);
  }
  exclude_ = std::move(kept);
}

bool IterConfig::filter_include(std::string_view path) const {
  return std::none_of(include_.begin(), include_.end(), [&](const std::string& root) {
    return root != path && _check_if_subdir(path, root);
  });
}

bool IterConfig::filter_exclude(std::string_view path) const {
  if (std::find(include_.begin(), include_.end(), path) != include_.end()) return false;
  const std::string normal_path = paths::lexical_normal(path);
  for (const auto& excluded : exclude_) {
    if (excluded == path) continue;
    const std::string e2 = paths::strip_trailing_slashes(excluded);
    if (e2 == path) return false;
    // Strict, because two entries that normalise to the same text would otherwise each remove the
    // other.
    if (strictly_under(normal_path, paths::lexical_normal(e2))) return false;
  }
  return true;
}

bool IterConfig::_check_if_subdir(std::string_view subdirectory, std::string_view directory) {
  return selection::is_below(subdirectory, directory);
}

// A missing root is only reported and stays in the list; the walk later records it as unlisted.
void IterConfig::check_include_exists() const {
  for (const auto& root : include_) {
    const std::string native = bos().toOsFilename(root);
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) {
      log().critical("dossier inclus inexistant : " + selection::quote(root));
    }
  }
}

void IterConfig::set_include(PathList include_array) {
  include_ = std::move(include_array);
  reduce();
}

void IterConfig::add2backup(std::string_view path) {
  std::string absolute(path);
  if (!absolute.starts_with('/')) absolute = (std::filesystem::current_path() / absolute).string();
  // A path already below another root is dropped again by the `reduce` inside `save`.
  include_.push_back(bos().toBackupFilename(paths::lexical_normal(absolute, false)));
  save();
}

// If `callback` throws, the entries already mapped keep their new text.
void IterConfig::map_path(const PathMap& callback) {
  for (auto& p : include_) p = callback(p);
  for (auto& p : exclude_) p = callback(p);
}

std::string IterConfig::str() const {
  return "include:" + list_text(include_) + "\nexclude:" + list_text(exclude_) + "\npattern" +
         list_text(excludepattern_);
}

}  // namespace vclient
