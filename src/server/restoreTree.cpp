/*
 * Turns one node id of the restore tree into the JSON nodes one level below it. `resto_treenode`
 * opens the store and the catalogue, `parse_restore_node_id` sorts the id into a kind, and each
 * known kind has its own query, whose rows become nodes. The ids written into the nodes are the
 * ones the parser reads, so a client walks down the tree by sending back what it received, and a
 * change to the id text has to be made on both sides.
 */
#include "server/restoreTree.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <vector>

#include "server/selectionTree.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/vserverApi.hpp"

namespace vclient::server {
namespace {

constexpr std::size_t kBidWidth = 24;
constexpr std::string_view kBidPrefix = "bid_";
constexpr std::string_view kFidPrefix = "/fid_";
constexpr std::string_view kAllPrefix = "all_";

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be used up: "12x" stops at "x" and is refused, as are "+5" and a number
  // too large for 64 bits. A minus sign is accepted, which "all_-1" relies on.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The date labels of the backups, each read from the catalogue on first use.
class BackupDates {
 public:
  explicit BackupDates(Localdb& db) : db_(db) {}

  // Throws Error when the catalogue holds no such backup.
  const Value& date(const std::string& bid) {
    auto it = dates_.find(bid);
    if (it == dates_.end()) {
      const auto backup = db_.get_backup(bid);
      if (!backup) throw Error("restore tree: backup " + bid + ": not in the job catalogue");
      // A backup without the label is cached as null. References into a `std::map` survive later
      // insertions, so the one returned stays valid as long as this object.
      it = dates_.emplace(bid, backup->value("formatted_date", Value())).first;
    }
    return it->second;
  }

 private:
  Localdb& db_;
  std::map<std::string, Value> dates_;
};

Value backup_nodes(Localdb& db) {
  Value out = Value::array();
  for (const Row& row : db.getBackups()) {
    out.push_back(
        Value{{"text", row.at("formatted_date")},
              {"icon", "backup"},
              {"value", {{"id", std::string(kBidPrefix) + row.at("bid").get<std::string>()}}},
              {"state", {{"openable", true}, {"checkable", false}}}});
  }
  // This id is read back as `kAllVersions` with file id -1, which `all_version_nodes` then takes
  // as the parent.
  out.push_back(Value{{"text", "Toutes versions"},
                      {"icon", "backup"},
                      {"value", {{"id", "all_-1"}}},
                      {"state", {{"openable", true}, {"checkable", false}}}});
  return out;
}

Value entry_nodes(Localdb& db, const std::string& bid, Sequence<Row> rows) {
  BackupDates dates(db);
  // The date is asked for only once a row arrives, so an unknown backup whose query yields no rows
  // gives an empty array, not an error.
  Value out = Value::array();
  while (auto row = rows.next()) out.push_back(resto_node(bid, *row, dates.date(bid)));
  return out;
}

// The children of `pfid` in every backup, deleted ones included, each shown at the newest
// backup at which it is not deleted (a virtual entry that none shows: at the newest backup);
// an entry deleted at every backup is left out, there being no state of it to restore.
Value all_version_nodes(Localdb& db, std::int64_t pfid) {
  std::vector<std::string> bids;
  for (const Row& row : db.getBackups()) bids.push_back(row.at("bid").get<std::string>());
  // Newest first as the catalogue compares backup ids: as text.
  std::sort(bids.begin(), bids.end(), std::greater<>());
  BackupDates dates(db);
  Value out = Value::array();
  auto rows = db.getFilesPfid(pfid, 0, false, 1, true);
  while (auto row = rows.next()) {
    const std::int64_t fid = row->at("fid").get<std::int64_t>();
    // Finds the first id, in descending order, at which the entry is not deleted: with ids C, B, A
    // and a deletion at C only, the search stops at B.
    const auto shown = std::find_if(
        bids.begin(), bids.end(), [&](const std::string& bid) { return !db.is_deleted(fid, bid); });
    std::string bid;
    if (shown != bids.end()) {
      bid = *shown;
    } else if (row->at("virtual") == 1 && !bids.empty()) {
      bid = bids.front();
    } else {
      continue;
    }
    out.push_back(resto_node(bid, *row, dates.date(bid)));
  }
  return out;
}

}  // namespace

RestoreNodeId parse_restore_node_id(const std::optional<std::string>& path) {
  RestoreNodeId id;
  if (!path || path->empty() || *path == "/") {
    id.kind = RestoreNodeId::Kind::kBackups;
    return id;
  }
  const std::string_view text = *path;
  // The length test keeps both `substr` calls in range and the id at exactly 24 characters. For
  // "bid_", 24 characters and "/fid_7", `rest` is "/fid_7" and the file id 7.
  if (text.starts_with(kBidPrefix) && text.size() >= kBidPrefix.size() + kBidWidth) {
    const std::string_view bid = text.substr(kBidPrefix.size(), kBidWidth);
    const std::string_view rest = text.substr(kBidPrefix.size() + kBidWidth);
    if (bid.find('/') != std::string_view::npos) return id;
    id.bid = std::string(bid);
    if (rest.empty() || rest == kFidPrefix) {
      id.kind = RestoreNodeId::Kind::kRootEntries;
    } else if (rest.starts_with(kFidPrefix)) {
      const auto fid = parse_integer(rest.substr(kFidPrefix.size()));
      // A fresh value and not `id`, whose `bid` is already filled in.
      if (!fid) return RestoreNodeId{};
      id.kind = RestoreNodeId::Kind::kChildren;
      id.fid = *fid;
    } else {
      return RestoreNodeId{};
    }
    return id;
  }
  if (text.starts_with(kAllPrefix)) {
    if (const auto fid = parse_integer(text.substr(kAllPrefix.size()))) {
      id.kind = RestoreNodeId::Kind::kAllVersions;
      id.fid = *fid;
    }
  }
  return id;
}

Value resto_node(const std::string& bid, const Row& node, const Value& date) {
  const std::string type = node.at("type").is_string() ? node.at("type").get<std::string>() : "";
  const std::string path = node.at("path").get<std::string>();
  const auto slash = path.rfind('/');
  // The label is the last path component: "home/docs/a.txt" shows as "a.txt", and a path without
  // "/" is shown whole. A row whose type is not text gets an empty icon and cannot be opened.
  return Value{{"text", slash == std::string::npos ? path : path.substr(slash + 1)},
               {"icon", type == "Dir" ? std::string("folder") : type},
               {"labels", {{"fullpath", path}, {"date", date}}},
               {"value",
                {{"id", std::string(kBidPrefix) + bid + std::string(kFidPrefix) +
                            std::to_string(node.at("fid").get<std::int64_t>())}}},
               {"state", {{"openable", type == "Dir"}, {"checkable", true}}}};
}

Value resto_treenode(const RouteSettings& settings, const std::string& jobid,
                     const std::optional<std::string>& path) {
  auto store = get_config(settings);
  store->set_job(jobid);
  // Only a job that loads its catalogue lazily may reach the server from here.
  std::unique_ptr<ConnectionManager> connection;
  // Declared before `db`, and so destroyed after it: `fetch` comes from this object, and the
  // catalogue may need it while rows are read.
  std::unique_ptr<VServerApi> api;
  LazyLoadCallback fetch;
  if (truthy(store->get(kLazyLoadingKey, 0))) {
    connection = std::make_unique<ConnectionManager>(*store);
    api = std::make_unique<VServerApi>(*store, *connection);
    fetch = api->fetch_dir();
  }
  const auto db = get_db(jobid, false, std::nullopt, fetch);
  if (!db) throw Error("restore tree: job " + jobid + ": no job catalogue");

  // Parsed after the catalogue is opened, so a job without one is an error whatever the id.
  const RestoreNodeId id = parse_restore_node_id(path);
  switch (id.kind) {
    case RestoreNodeId::Kind::kBackups: return backup_nodes(*db);
    case RestoreNodeId::Kind::kRootEntries: return entry_nodes(*db, id.bid, db->getRootDir());
    case RestoreNodeId::Kind::kChildren:
      return entry_nodes(*db, id.bid, db->getFilesPfid(id.fid, id.bid));
    case RestoreNodeId::Kind::kAllVersions: return all_version_nodes(*db, id.fid);
    case RestoreNodeId::Kind::kUnknown: break;
  }
  // Becomes a JSON null, not an empty array, so a client can tell an unknown id from an empty
  // level.
  return nullptr;
}

void add_restore_tree_route(Router& router, const RouteSettings& settings) {
  const RouteSettings* s = &settings;
  // A GET without the trailing slash is redirected here by the router.
  router.add({"GET"}, "/jobs/<jobid>/resto_treenode/", [s](RequestContext& request) {
    return json_response(resto_treenode(*s, request.param("jobid"), request.query("path")));
  });
}

void add_tree_routes(Router& router, const RouteSettings& settings) {
  add_selection_tree_route(router, settings);
  add_restore_tree_route(router, settings);
}

}  // namespace vclient::server
