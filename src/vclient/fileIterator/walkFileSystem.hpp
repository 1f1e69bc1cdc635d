// The file-system seam of the directory walk: listing a directory and asking what kind
// of entry a path names, with and without following a link.
//
// `real_walk_file_system()` serves the machine's file system; tests give the walk a fake
// that lists fixed entries in a fixed order and fails where they say. An implementation
// is used by the thread that walks with it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vclient {

// The kind of a directory entry. `Unknown` only comes from a listing that does not say;
// `Missing` only from a query about a path where nothing is (or a broken link, followed).
enum class EntryKind { Unknown, Missing, File, Dir, Link, Other };

struct ListedEntry {
  std::string name;                        // exactly as listed (raw bytes)
  EntryKind kind = EntryKind::Unknown;     // as the listing reports it, if it does
};

// A folder that was listed and is kept open, so that its entries are asked about relative
// to it: one name looked up instead of a whole path, and the answer is about the folder that
// was listed even if a folder on its path has been replaced since.
class ListedDir {
 public:
  virtual ~ListedDir() = default;
  // The kind of the entry `name` of the folder itself (a link is `Link`); `Missing` when
  // absent. Sets `st` to the entry's lstat, empty when absent.
  [[nodiscard]] virtual EntryKind lstat_entry(const std::string& name,
                                              std::optional<struct stat>& st) = 0;
};

class WalkFileSystem {
 public:
  virtual ~WalkFileSystem() = default;

  // The entries of the directory at `path`, in the order the listing returns them,
  // without "." and "..". A link at `path` itself is not followed.
  // Throws IOError (with errno) when the directory cannot be listed.
  [[nodiscard]] virtual std::vector<ListedEntry> list(const std::string& path) = 0;
  // Like `list`; also sets `dir` to the folder kept open when the file system can (the
  // machine's does; by default `dir` stays empty and entries are asked about by path).
  [[nodiscard]] virtual std::vector<ListedEntry> list_open(const std::string& path,
                                                           std::unique_ptr<ListedDir>& dir) {
    dir.reset();
    return list(path);
  }
  // The kind of the entry at `path` itself (a link is `Link`); `Missing` when absent.
  [[nodiscard]] virtual EntryKind lstat_kind(const std::string& path) = 0;
  // The kind of what `path` leads to, links followed; `Missing` when absent or broken.
  [[nodiscard]] virtual EntryKind stat_kind(const std::string& path) = 0;
  // Like `lstat_kind`; also sets `st` to the entry's lstat when the file system has one
  // (the machine's does; by default it stays empty), so the item need not ask again.
  [[nodiscard]] virtual EntryKind lstat_entry(const std::string& path,
                                              std::optional<struct stat>& st) {
    st.reset();
    return lstat_kind(path);
  }
};

// The machine's file system (opendir/readdir, lstat, stat). Shared, stateless.
[[nodiscard]] std::shared_ptr<WalkFileSystem> real_walk_file_system();

}  // namespace vclient
