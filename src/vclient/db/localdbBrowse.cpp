// The read-side operations of Localdb: the restore tree's listings, versions, backups,
// information and statistics. None of them writes or commits; only the lazy-loading
// callback they call may add rows.
#include <memory>

#include "vclient/db/localdb.hpp"

namespace vclient {

namespace {

constexpr const char* kAllFiles = "SELECT fid, path, type, virtual FROM f WHERE virtual=0 ";
constexpr const char* kAllFilesAndDirectories = "SELECT fid, path, meta, type, virtual, loaded, checked FROM f";
constexpr const char* kChildren = "SELECT fid, path, virtual, type FROM f WHERE pfid = ? ORDER BY path;";
constexpr const char* kRootDir = "SELECT fid, path, virtual, type FROM f WHERE pfid = -1";
constexpr const char* kVidAt =
    " SELECT vid, v.type\n"
    "                    FROM v\n"
    "                    WHERE fid=?  and bid=?"
    " ORDER BY bid DESC";
// Newest backup first, so the single row that `query_one` takes is the latest version.
constexpr const char* kVid =
    " SELECT vid, v.type\n"
    "                    FROM v\n"
    "                    WHERE fid=? "
    " ORDER BY bid DESC";
constexpr const char* kMetaVid = "SELECT v.meta FROM v WHERE vid = ? LIMIT 1;";
// The join drops versions whose backup has no row in table b.
constexpr const char* kVersionsAt =
    " SELECT vid, b.date, v.type\n"
    "                    FROM v\n"
    "                    JOIN b\n"
    "                    ON b.bid = v.bid\n"
    "                    WHERE v.fid = ?  AND b.bid = ?";
constexpr const char* kVersions =
    " SELECT vid, b.date, v.type\n"
    "                    FROM v\n"
    "                    JOIN b\n"
    "                    ON b.bid = v.bid\n"
    "                    WHERE v.fid = ? ";
// The sort uses the stored date column and not the formatted text, which begins with the day and
// would put 02/01/2024 after 01/12/2024.
constexpr const char* kBackups =
    "SELECT bid, strftime('%d/%m/%Y %H:%M:%S' , datetime(date)) AS formatted_date, status FROM b "
    "ORDER BY date DESC;";
constexpr const char* kBackup =
    "SELECT bid, strftime('%d-%m-%Y %H:%M:%S', datetime(date)) AS formatted_date, status FROM b "
    "WHERE bid = ? LIMIT 1;";
constexpr const char* kInfos = "SELECT key, data FROM info ";
constexpr const char* kStats =
    "SELECT strftime('%s', date) as start_date,strftime('%s', end_time) as end_date,elapsed_time, "
    "source_files,source_file_size, send_tar_file_size FROM stat ORDER BY id DESC;";
constexpr const char* kChildDirectories = "SELECT fid FROM f WHERE pfid=? AND type='Dir'";

// Runs a cached statement to its end; a null `params` binds nothing. The final reset also clears
// the bound values, so that the cached statement does not keep them until its next use.
std::vector<Row> all_rows(SqliteStatement& statement, const Value& params) {
  statement.bind_all(params);
  auto rows = statement.fetch_all();
  statement.reset();
  return rows;
}

std::int64_t fid_of(const Row& row) { return row.at("fid").get<std::int64_t>(); }

}  // namespace

std::vector<Row> Localdb::getAllFiles() { return con_.prepare(kAllFiles).fetch_all(); }

std::vector<Row> Localdb::getAllFilesAndDirectories() { return con_.prepare(kAllFilesAndDirectories).fetch_all(); }

// Tells whether a listing shows `row`. The two cheap tests come first, since `is_deleted` costs a
// query per row. An entry without a version counts as deleted there, so it is listed only when its
// `virtual` is 1 or `all` is set.
bool Localdb::passes_listing_test(const Row& row, const Value& bid, bool all) {
  const Value& virt = row.at("virtual");
  if (virt.is_number() && virt == 1) return true;
  if (all) return true;
  return !is_deleted(fid_of(row), bid);
}

Sequence<Row> Localdb::getFiles(const std::string& path, const Value& bid, bool recursive, int myself) {
  struct State {
    bool started = false;
    std::optional<Sequence<Row>> children;
  };
  // Held through a shared pointer because the generator is a copyable `std::function`: its copies
  // then continue from one common position.
  auto state = std::make_shared<State>();
  return Sequence<Row>([this, path, bid, recursive, myself, state]() -> std::optional<Row> {
    if (!state->started) {
      state->started = true;
      // Must come before `getFid`, so that an entry merged by the callback is found. An entry
      // whose `virtual` is 2 does not count for `exists`, so its path goes to the callback too.
      if (!exists(path)) load_dir(path, 0);
      const auto entry = getFid(path);
      if (!entry) return std::nullopt;
      // Builds the child listing without running it. It is needed even when the entry's own row is
      // left out: a deleted directory may still have children to show.
      state->children.emplace(getFilesPfid(fid_of(*entry), bid, recursive));
      if (myself != 0 && passes_listing_test(*entry, bid, false)) return entry;
    }
    return state->children->next();
  });
}

// Walks the tree with an explicit stack, one level per open directory. With rows A (a directory)
// and B, a recursive walk returns A, then what lies under A, then B, because A's level is on top
// until it is used up.
Sequence<Row> Localdb::getFilesPfid(std::int64_t pfid, const Value& bid, bool recursive, int /*myself*/, bool all) {
  // One open level of the depth-first listing: its rows are read when it is first reached.
  struct Level {
    Level(std::int64_t parent, bool all_rows) : pfid(parent), all(all_rows) {}
    std::int64_t pfid;
    bool all;
    bool started = false;
    std::vector<Row> rows;
    std::size_t next = 0;
  };
  auto stack = std::make_shared<std::vector<Level>>();
  // Only this first level gets the caller's `all`; the levels pushed below use false.
  stack->emplace_back(pfid, all);
  return Sequence<Row>([this, bid, recursive, stack]() -> std::optional<Row> {
    while (!stack->empty()) {
      Level& level = stack->back();
      if (!level.started) {
        level.started = true;
        // The callback runs before the query so that the children it merges are part of the
        // listing.
        load_dir("", level.pfid);
        auto listing = con_.prepare(kChildren);
        listing.bind_all(Value::array({level.pfid}));
        // Reads the whole level at once, so no read is left open while the caller works on the
        // rows or a deeper level's callback merges.
        level.rows = listing.fetch_all();
      }
      if (level.next == level.rows.size()) {
        stack->pop_back();
        continue;
      }
      Row row = std::move(level.rows[level.next++]);
      // Tested before the push below, which may move the stack's storage and leave `level`
      // dangling; `level` must not be used after it.
      const bool passes = passes_listing_test(row, bid, level.all);
      // A directory is entered even when it fails the test itself, so entries still present under
      // a deleted directory are listed.
      if (recursive && row.at("type") == "Dir") stack->emplace_back(fid_of(row), false);
      if (passes) return row;
    }
    return std::nullopt;
  });
}

Sequence<Row> Localdb::getRootDir() {
  auto rows = std::make_shared<std::optional<std::vector<Row>>>();
  auto next = std::make_shared<std::size_t>(0);
  return Sequence<Row>([this, rows, next]() -> std::optional<Row> {
    // The query waits for the first item. Unlike `getFilesPfid`, this listing neither calls the
    // lazy-loading callback nor tests for deletion.
    if (!*rows) *rows = con_.prepare(kRootDir).fetch_all();
    if (*next == (*rows)->size()) return std::nullopt;
    return std::move((**rows)[(*next)++]);
  });
}

// Takes the first row of one of two queries. With versions at backup 3 (present) and 7 (deleted),
// `bid` 0 meets the deletion of 7 and gives null, 3 gives its vid, and 5 gives null because the
// backup must match exactly.
Value Localdb::get_vid(std::int64_t fid, const Value& bid) {
  const bool at_backup = truthy(bid);
  const auto row = con_.query_one(at_backup ? kVidAt : kVid,
                                  at_backup ? Value::array({fid, bid}) : Value::array({fid}));
  if (!row || row->at("type") == "deleted") return nullptr;
  return row->at("vid");
}

Value Localdb::get_meta_vid(std::int64_t vid) {
  const auto row = con_.query_one(kMetaVid, Value::array({vid}));
  // A version whose meta is NULL gives the same null as a missing version.
  return row ? row->at("meta") : Value(nullptr);
}

std::vector<Row> Localdb::getVersions(const std::string& path, const Value& bid) {
  const auto entry = getFid(path);
  if (!entry) return {};
  // Tests for null and not for truth as `get_vid` does: here 0 is a backup id like others, not a
  // request for all versions.
  if (bid.is_null()) return all_rows(con_.cached(kVersions), Value::array({entry->at("fid")}));
  return all_rows(con_.cached(kVersionsAt), Value::array({entry->at("fid"), bid}));
}

std::vector<Row> Localdb::getBackups() { return all_rows(con_.cached(kBackups), nullptr); }

std::optional<Row> Localdb::get_backup(const Value& bid) {
  // A null `bid` finds nothing, since in SQL a comparison with NULL is not true.
  return con_.query_one(kBackup, Value::array({bid}));
}

Value Localdb::get_infos() {
  Value infos = Value::object();
  for (auto& row : all_rows(con_.cached(kInfos), nullptr)) {
    const Value& key = row.at("key");
    // Map keys must be text, so another type is written as its JSON form: the integer 5 becomes
    // "5".
    infos[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(row.at("data"));
  }
  return infos;
}

std::vector<Row> Localdb::get_stats() { return all_rows(con_.cached(kStats), nullptr); }

std::vector<Row> Localdb::get_child_directories(std::int64_t pfid) {
  return all_rows(con_.cached(kChildDirectories), Value::array({pfid}));
}

}  // namespace vclient
