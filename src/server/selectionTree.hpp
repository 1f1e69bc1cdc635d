// The selection tree of the local web service: "/treenode/", the local disks one level per
// request, each node marked with the selection of the default job "backup1".
//
// A node is {"text", "icon", "value": {"id"}, "state": {"selected", "excluded", "partial",
// "openable", "checkable"}}; its id is the entry's backup path. Directory names come from a
// process-wide `ListingCache` keyed by the folder's modification time; everything else
// (configuration, selection, leaf tests) is read afresh by each request.
// Threads: the routes and functions are safe from any thread; the cache has its own lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/requestConfig.hpp"
#include "server/router.hpp"
#include "vclient/value.hpp"

namespace vclient::server {

// The entry names of folders, kept per native folder path with the folder's modification
// time in nanoseconds; a folder is listed again when that time changes, and also when its
// change time or its identity (device, inode) does, since copying tools put a folder's
// modification time back after adding entries to it. A listing taken while the folder's
// time was less than `kRacyWindow` seconds old is not reused: a change made within the
// same tick of the file-system clock would not move the time.
class ListingCache {
 public:
  static constexpr double kRacyWindow = 2.0;

  // The names of the folder `native_dir` (hidden ones included, "." and ".." not), sorted
  // by code point; nothing when it cannot be listed (missing, not a folder, a link, an
  // unreadable folder, a path holding NUL). Names that are not valid UTF-8 are left out
  // (logged once per listing). Throws nothing but std::bad_alloc.
  [[nodiscard]] std::optional<std::vector<std::string>> names(const std::string& native_dir);

  // How many times a folder was read rather than answered from the cache.
  [[nodiscard]] std::int64_t reads() const;

 private:
  struct Listing {
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
    dev_t device;
    ino_t inode;
    bool racy;
    std::vector<std::string> names;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Listing> listings_;  // guarded by mutex_
  std::int64_t reads_ = 0;                   // guarded by mutex_
};

// The cache of the service process.
[[nodiscard]] ListingCache& listing_cache();

// Registers GET "/treenode/"; the route reads `settings`, which must outlive `router`.
void add_selection_tree_route(Router& router, const RouteSettings& settings);

// True for a regular file (a link followed) or a link, whatever it points to; false for
// anything else, an entry that cannot be examined included.
[[nodiscard]] bool is_leaf(const std::string& abspath);

// "file" when `path`, made absolute against the working directory, is a leaf; else
// "folder".
[[nodiscard]] std::string icon_type(const std::string& path);

// 1 when a's lower-cased id is greater than b's, 0 when equal, -1 otherwise.
[[nodiscard]] int alphabetic_sort(const Value& a, const Value& b);

// The answers of the route, as JSON arrays of nodes. Each throws what `get_config`,
// `ConfigManager` and `IterConfig` throw for a configuration that cannot be read.
// The root node alone.
[[nodiscard]] Value treenode_root(const RouteSettings& settings);
// One "disk" node per drive of the platform (Windows), by letter.
[[nodiscard]] Value treenode_disk_win(const RouteSettings& settings);
// The nodes of the folder at the backup path `rootid`, in tree order; [] when it cannot be
// listed (a relative path included).
[[nodiscard]] Value treenode(const RouteSettings& settings, const std::string& rootid,
                             ListingCache& cache = listing_cache());

}  // namespace vclient::server
