// Test helper: an in-memory file system for the directory walk. Directories list their
// entries in the order they were added; any directory can be made to fail its listing.
// Records every listing, so that tests can see when the walk reads what.
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/fileIterator/walkFileSystem.hpp"

namespace vclient::testing {

class FakeWalkFileSystem : public WalkFileSystem {
 public:
  // `report_kinds`: whether listings tell each entry's kind (as most file systems do) or
  // leave it unknown, so that the walk must ask.
  explicit FakeWalkFileSystem(bool report_kinds = true) : report_kinds_(report_kinds) {}

  void dir(const std::string& path) { add(path, EntryKind::Dir, EntryKind::Dir); }
  void file(const std::string& path) { add(path, EntryKind::File, EntryKind::File); }
  void fifo(const std::string& path) { add(path, EntryKind::Other, EntryKind::Other); }
  // A link whose target is of kind `target` (`Missing` for a broken link).
  void link(const std::string& path, EntryKind target) { add(path, EntryKind::Link, target); }
  // The directory at `path` fails to list with `error`.
  void unlistable(const std::string& path, int error) { nodes_[path].list_errno = error; }
  // An entry of `parent` whose listed name is raw bytes (not necessarily text).
  void raw_entry(const std::string& parent, const std::string& name, EntryKind kind) {
    nodes_[parent].children.push_back(name);
    nodes_[parent + "/" + name] = Node{kind, kind, {}, 0};
  }

  // Changes after a listing: the entry at `path` is gone (its parent's list keeps the
  // name), or is now an entry of kind `kind` (followed or not).
  void vanish(const std::string& path) { nodes_.erase(path); }
  void become(const std::string& path, EntryKind kind) {
    nodes_[path].lkind = kind;
    nodes_[path].skind = kind;
  }

  std::vector<ListedEntry> list(const std::string& path) override {
    listed.push_back(path);
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) throw io_error("opendir", path, ENOENT);
    if (it->second.list_errno != 0) throw io_error("opendir", path, it->second.list_errno);
    if (it->second.lkind != EntryKind::Dir) throw io_error("opendir", path, ENOTDIR);
    std::vector<ListedEntry> out;
    for (const auto& name : it->second.children) {
      const auto& child = nodes_.at(join(path, name));
      out.push_back(ListedEntry{name, report_kinds_ ? child.lkind : EntryKind::Unknown});
    }
    return out;
  }
  EntryKind lstat_kind(const std::string& path) override {
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? EntryKind::Missing : it->second.lkind;
  }
  EntryKind stat_kind(const std::string& path) override {
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? EntryKind::Missing : it->second.skind;
  }

  std::vector<std::string> listed;  // every path asked to list, in order

 private:
  struct Node {
    EntryKind lkind = EntryKind::Dir;
    EntryKind skind = EntryKind::Dir;
    std::vector<std::string> children;
    int list_errno = 0;
  };
  static std::string join(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
  }
  void add(const std::string& path, EntryKind lkind, EntryKind skind) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && path != "/") {
      const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      nodes_[parent].children.push_back(path.substr(slash + 1));
    }
    auto& node = nodes_[path];
    node.lkind = lkind;
    node.skind = skind;
  }

  bool report_kinds_;
  std::map<std::string, Node> nodes_;
};

}  // namespace vclient::testing
