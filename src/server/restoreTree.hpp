// The restore tree of the local web service: "/jobs/<jobid>/resto_treenode/", what a job has
// backed up, one level per request, read from the job catalogue (and, when the job uses lazy
// loading, from the backup server for folders the catalogue does not hold yet).
//
// Node ids: none, "" or "/" for the first level (the backups, newest first, then the
// all-versions node "all_-1"); "bid_" + backup id (24 characters) for the root entries at
// that backup; "bid_" + backup id + "/fid_" + file id (an entry id, also what the restore
// run takes) for the children of that entry at that backup; "all_" + file id for the
// children of that entry in every backup. Each request opens the catalogue itself.
// Threads: safe from any thread; nothing is shared between requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/requestConfig.hpp"
#include "server/router.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/value.hpp"

namespace vclient::server {

// Registers both trees: GET "/treenode/" and GET "/jobs/<jobid>/resto_treenode/". The routes
// read `settings`, which must outlive `router`.
void add_tree_routes(Router& router, const RouteSettings& settings);

// Registers GET "/jobs/<jobid>/resto_treenode/" alone.
void add_restore_tree_route(Router& router, const RouteSettings& settings);

// A node id of the restore tree, read.
struct RestoreNodeId {
  enum class Kind { kBackups, kRootEntries, kChildren, kAllVersions, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string bid;       // kRootEntries, kChildren
  std::int64_t fid = 0;  // kChildren, kAllVersions
};

// Reads `path` (the query argument, absent allowed). Anything that is not one of the forms
// above, a backup id of another width or holding "/", or a file id that is not a decimal
// integer, is kUnknown.
[[nodiscard]] RestoreNodeId parse_restore_node_id(const std::optional<std::string>& path);

// The entry node of the file row `node` (fid, path, virtual, type) at backup `bid`, whose
// date label is `date`.
[[nodiscard]] Value resto_node(const std::string& bid, const Row& node, const Value& date);

// The answer for `path` of job `jobid`: an array of nodes, or null for an unknown id.
// Throws Error when the job has no catalogue or a listed entry's backup is not in it, and
// what the configuration, the catalogue and (with lazy loading) the server API throw.
[[nodiscard]] Value resto_treenode(const RouteSettings& settings, const std::string& jobid,
                                   const std::optional<std::string>& path);

}  // namespace vclient::server
