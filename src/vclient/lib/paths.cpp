/*
 * Works on path texts alone, so links are never resolved and a result need not name an existing
 * entry. `lexical_normal` builds on `split_components`, and `parent` on `strip_trailing_slashes`.
 * `lies_under` compares texts as they stand, so both of its paths should be in the same normal
 * form first.
 */
#include "vclient/lib/paths.hpp"

namespace vclient::paths {

std::string strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // A trailing "/" counts as the last one, so the parent of "a/" is "a"; strip it first to go up a
  // level.
  const std::string_view head = path.substr(0, slash + 1);
  std::string up = strip_trailing_slashes(head);
  return up.empty() ? std::string(head) : up;  // "/" and "//" stay as they are
}

bool lies_under(std::string_view path, std::string_view root) {
  if (path == root || root == "/") return true;
  if (root.empty()) return false;  // "/" without its slash: holds nothing
  // A `root` ending in "/" fails here: for "/a/b" under "/a/" the character tested is "b".
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string lexical_normal(std::string_view path, bool strip_blanks) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  for (const std::string_view part : split_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // Leading ".." of a relative path have nothing to cancel and are kept: "a/../../b" becomes
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path whose components all cancel, such as "a/..", becomes ".".
  if (out.empty()) out.push_back('.');
  if (!strip_blanks) return out;
  // Stripping comes last, so a blank before the first "/" still made the path relative above.
  const char* blanks = " \t\n\r\f\v";
  const size_t first = out.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(blanks) - first + 1);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  // An empty `dir` adds no "/", which would turn a relative name into an absolute one.
  if (!dir.empty() && dir.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace vclient::paths
