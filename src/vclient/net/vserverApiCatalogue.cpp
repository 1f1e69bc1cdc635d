// VServerApi: the job catalogue's download, its partial downloads, the lazy-loading
// callback and the completion of unloaded directories.
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "vclient/cHandle.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/db/sqlite.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/net/urlTools.hpp"
#include "vclient/net/vserverApi.hpp"
#include "vclient/net/vserverApiChecks.hpp"

namespace vclient {

namespace {

// Names at most this many directories in the record of a completion that cannot end.
constexpr std::size_t kNamedDirectories = 20;

// Why the catalogue check refuses a download.
[[noreturn]] void refuse_catalogue(const std::string& cause) {
  net::answer_error(200, "GET", "/dbm", "the body is not a job catalogue: " + cause);
}

// Throws ServerApiException unless `path` is an SQLite database that passes the engine's
// quick check and holds the catalogue's tables f and v.
void check_catalogue_file(const std::string& path) {
  std::string cause;
  try {
    SqliteConnection con(path);
    // The whole file is read once: mapped, its pages are not copied through read calls.
    con.exec("PRAGMA mmap_size=4294967296");
    const Value check = con.prepare("PRAGMA quick_check").fetch_one();
    if (!check.is_object() || check.empty() || *check.begin() != "ok") {
      cause = "damaged database";
    } else {
      const Value tables =
          con.prepare(
                 "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND "
                 "name IN ('f', 'v')")
              .fetch_one();
      if (tables["n"] != 2) cause = "no catalogue tables f and v";
    }
  } catch (const SqliteError& e) {
    cause = e.what();
  }
  if (!cause.empty()) refuse_catalogue(cause);
}

using RawDatabase = CHandle<sqlite3, ::sqlite3_close_v2>;
using RawStatement = CHandle<sqlite3_stmt, ::sqlite3_finalize>;

// The first column of the first row of `sql` on `db` as text ("" for no row); throws
// the engine's message as Error.
std::string first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) throw Error(sqlite3_errmsg(db));
  const RawStatement statement(raw);
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) throw Error(sqlite3_errmsg(db));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return text ? text : "";
}

// check_catalogue_file for a catalogue held in memory: the engine reads the bytes in place,
// read-only, with the settings of every connection of the library (defensive, schema not
// trusted).
void check_catalogue_bytes(std::string_view content) {
  // A connection of the library's own wrapper comes first, so that the engine's
  // process-wide settings are made before this one starts it.
  { SqliteConnection settings(":memory:"); }
  // The engine opens no image in memory that its header marks for write-ahead logging
  // (bytes 18 and 19 equal to 2). The file alone is the whole database all the same, since
  // no log comes with it: such an image is checked as a copy marked for a rollback journal,
  // which outlives the connection that reads it.
  std::string unmarked;
  constexpr std::string_view kMagic("SQLite format 3\0", 16);
  if (content.size() > 19 && content.starts_with(kMagic) && (content[18] == 2 || content[19] == 2)) {
    unmarked.assign(content);
    for (const std::size_t at : {18u, 19u})
      if (unmarked[at] == 2) unmarked[at] = 1;
    content = unmarked;
  }
  std::string cause;
  try {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const RawDatabase db(raw);
    if (rc != SQLITE_OK) throw Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
        sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)
      throw Error(sqlite3_errmsg(raw));
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(content.data()));
    const auto size = static_cast<sqlite3_int64>(content.size());
    if (sqlite3_deserialize(raw, "main", bytes, size, size, SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
      throw Error(sqlite3_errmsg(raw));
    // Mapped, the pages are read where they lie rather than copied.
    (void)first_text(raw, "PRAGMA mmap_size=4294967296");
    if (first_text(raw, "PRAGMA quick_check") != "ok") {
      cause = "damaged database";
    } else if (first_text(raw,
                          "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                          "name IN ('f', 'v')") != "2") {
      cause = "no catalogue tables f and v";
    }
  } catch (const Error& e) {
    cause = std::string("sqlite: ") + e.what();
  }
  if (!cause.empty()) refuse_catalogue(cause);
}

// The fid of a catalogue row, checked before it goes into the query of "/dbm-part".
std::int64_t row_fid(const Value& row) {
  const auto fid = net::integer_of(row.is_object() && row.contains("fid") ? row["fid"] : Value());
  if (!fid) net::answer_error(0, "GET", "/dbm-part", "fid: not an integer");
  return *fid;
}

std::string row_path(const Value& row) {
  return row.contains("path") && row["path"].is_string() ? row["path"].get<std::string>()
                                                         : std::string();
}

std::int64_t lazy_loading_level(const ConfigManager& config) {
  const auto level = net::integer_of(config.get(kLazyLoadingLevelKey, 1));
  if (!level)
    throw TypeError(std::string("vserverapi: ") + kLazyLoadingLevelKey + ": not an integer");
  return *level;
}

}  // namespace

void VServerApi::synchro(bool light) {
  const Identity id = identity();
  check_job_id(config_.job);
  const std::filesystem::path target =
      std::filesystem::path(bos().getDataDir()) / (config_.job + ".db");
  // The transfer client writes the download beside the catalogue and renames it over it
  // only once it is known to be one; a catalogue that already holds these bytes stays.
  const Value query = {{"light", light ? 1 : 0}, {"vkey", id.vkey}, {"uid", id.uid}};
  FileDownloadOptions options;
  options.check = [](const DownloadedBody& body) {
    if (body.content) return check_catalogue_bytes(*body.content);
    check_catalogue_file(body.path);
  };
  options.keep_identical = true;
  connection_manager_.get_file("/dbm", target.string(), query, options);
}

Value VServerApi::synchro_part(std::int64_t pfid, std::int64_t level) {
  const Identity id = identity();
  const Value query = {{"vkey", id.vkey}, {"uid", id.uid}, {"pfid", pfid}, {"level", level}};
  VResponse response = connection_manager_.get("/dbm-part?" + net::form_encode(query));
  Value answer = response.json();
  if (answer.is_null())
    net::answer_error(response.status_code(), "GET", "/dbm-part", "answer is not JSON");
  return answer;
}

LazyLoadCallback VServerApi::fetch_dir() {
  return [this](Localdb& dbm, const std::string& filepath, std::int64_t pfid) {
    inner_fetch_dir(dbm, filepath, pfid);
  };
}

void VServerApi::inner_fetch_dir(Localdb& dbm, const std::string& filepath, std::int64_t pfid) {
  std::optional<Row> parent;
  if (!filepath.empty()) {
    if (dbm.exists(filepath)) return;
    parent = dbm.getFid(net::parent_dir(bos().toBackupFilename(filepath)));
  } else if (pfid != 0) {
    parent = dbm.getFidInfo(pfid);
  }
  if (!parent) return;
  const std::string path = row_path(*parent);
  if (dbm.is_loaded(path)) return;
  net::api_logger().warning("loading " + path);
  const std::int64_t level = lazy_loading_level(config_);
  dbm.merge(synchro_part(row_fid(*parent), level));
}

void VServerApi::complete_unloaded(Localdb& dbm) {
  net::api_logger().warning("completing unloaded dirs");
  std::set<std::int64_t> before;
  for (std::vector<Row> dirs = dbm.get_unloaded_directories(); !dirs.empty();
       dirs = dbm.get_unloaded_directories()) {
    std::set<std::int64_t> now;
    for (const Row& dir : dirs) now.insert(row_fid(dir));
    if (now == before) {
      std::string names;
      for (std::size_t i = 0; i < dirs.size() && i < kNamedDirectories; ++i)
        names += (i ? ", " : "") + row_path(dirs[i]);
      if (dirs.size() > kNamedDirectories)
        names += " and " + std::to_string(dirs.size() - kNamedDirectories) + " more";
      net::api_logger().error(
          "completing unloaded dirs: the server did not mark these directories loaded: " + names);
      return;
    }
    for (const Row& dir : dirs) {
      const std::int64_t fid = row_fid(dir);
      const std::string path = row_path(dir);
      net::api_logger().debug("completing subdirectory " + path);
      const Value answer = synchro_part(fid, 1);
      const std::optional<Row> info = dbm.getFidInfo(fid);
      const bool checked = info && info->contains("checked") && truthy((*info)["checked"]);
      dbm.merge(answer);
      if (checked) {
        net::api_logger().debug("checking " + path);
        dbm.check(fid);
      }
    }
    dbm.con().commit();
    before = std::move(now);
  }
}

}  // namespace vclient
