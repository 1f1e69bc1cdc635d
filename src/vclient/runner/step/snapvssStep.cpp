/*
 * Redirects a walk to drive snapshots and translates the paths back afterwards. `on_start` builds
 * the table of drive keys and snapshot prefixes, `rebase_callback` uses it to go from live path to
 * snapshot path, and `on_file` uses it in reverse. The table has to be filled before the iterator
 * is given the callback. Later steps depend on `on_file` having run first if they are to see live
 * paths.
 */
#include "vclient/runner/step/snapvssStep.hpp"

#include <algorithm>
#include <iostream>

#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/fileIterator/iterator.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/runner/runContext.hpp"
#include "vclient/runner/textLiteral.hpp"
#include "vclient/strings.hpp"

namespace vclient::step {

namespace {

void print_to_stdout(const std::string& line) { std::cout << line << std::endl; }

// The include roots: a list of texts.
std::vector<std::string> include_roots(const Value& include) {
  if (!include.is_array()) throw TypeError("Snapvss: files.include: not a list");
  std::vector<std::string> roots;
  for (const Value& root : include) {
    if (!root.is_string()) throw TypeError("Snapvss: files.include: an entry is not a text");
    roots.push_back(root.get<std::string>());
  }
  return roots;
}

// The search resumes behind the inserted text, so a replacement that contains `from` cannot loop
// forever.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The prefix followed by exactly one backslash: what every path inside the snapshot starts with.
std::string with_separator(const std::string& prefix) {
  return prefix.ends_with('\\') ? prefix : prefix + "\\";
}

}  // namespace

std::string drive_key(const std::string& native_path) {
  return ascii_lower(std::string_view(native_path).substr(0, 3));
}

SnapvssStep::SnapvssStep(std::shared_ptr<VolumeSnapshots> snapshots, LineWriter print_line)
    : snapshots_(std::move(snapshots)),
      print_line_(print_line ? std::move(print_line) : LineWriter(print_to_stdout)) {}

void SnapvssStep::on_start(RunContext& context) {
  logging::getLogger("Snapvss").warning("using vss");
  std::vector<std::string> keys;
  for (const std::string& root : include_roots(context.config().get("files.include"))) {
    std::string key = drive_key(bos().toOsFilename(root));
    // Roots C:\Data and c:\Users share the key "c:\", so their drive is requested once. A linear
    // search keeps the order of first appearance, which the pairing with the answers relies on.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  const std::vector<std::string> prefixes = snapshots_->snapshot(keys);
  // Checked before the table is touched, because the loop below indexes `prefixes` by key
  // position.
  if (prefixes.size() < keys.size()) {
    throw ValueError(
        strprintf("Snapvss: snapshot: %zu prefixes for %zu drives", prefixes.size(), keys.size()));
  }
  vss_prefix_.clear();
  for (std::size_t i = 0; i < keys.size(); ++i) vss_prefix_.emplace_back(keys[i], prefixes[i]);
  updateIterator(context);
}

// With the prefix P for "c:\", the native path C:\Data\a.txt splits into its key and the rest
// Data\a.txt, and the result is P\Data\a.txt.
std::string SnapvssStep::rebase_callback(const std::string& path) const {
  const std::string native = bos().toOsFilename(path);
  const std::string key = drive_key(native);
  const auto it = std::find_if(vss_prefix_.begin(), vss_prefix_.end(),
                               [&](const auto& entry) { return entry.first == key; });
  if (it == vss_prefix_.end()) {
    print_line_("drive not found in vss " + text_map_literal(vss_prefix_));
    return native;
  }
  // substr throws when the start lies beyond the end, so the start is capped for paths shorter
  // than three characters.
  const std::string rest = native.substr(std::min<std::size_t>(3, native.size()));
  return with_separator(it->second) + rest;
}

void SnapvssStep::updateIterator(RunContext& context) {
  // The callback holds a pointer to this step, so the step must be alive whenever the iterator
  // calls it.
  context.file_iterator().map_path([this](const std::string& p) { return rebase_callback(p); });
}

int SnapvssStep::on_file(VelmFileInfo& vfile_info, RunContext&) {
  std::string path = vfile_info.get_path();
  // Prefix and separator are replaced together because the key already ends in a backslash:
  // P\Data\a.txt becomes c:\Data\a.txt, without a doubled separator.
  for (const auto& [key, prefix] : vss_prefix_) replace_all(path, with_separator(prefix), key);
  vfile_info.set_path(std::move(path));
  return CONTINUE;
}

void SnapvssStep::on_end(RunContext&) { snapshots_->release(); }

}  // namespace vclient::step
