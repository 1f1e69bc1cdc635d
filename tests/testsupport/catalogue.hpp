// Test helper: job catalogues built from SQL text in real SQLite files, and a second,
// independent connection to look at what another process would see.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "vclient/db/sqlite.hpp"

namespace vclient::testing {

// The tables of a job catalogue as the server lays them out (with its lookup indexes).
inline constexpr const char* kCatalogueSchema = R"sql(
CREATE TABLE f (fid INTEGER PRIMARY KEY, pfid INTEGER, path TEXT, type TEXT,
                virtual INTEGER DEFAULT 0, meta TEXT, checked INTEGER DEFAULT 0,
                loaded INTEGER DEFAULT 1);
CREATE INDEX f_path ON f(path);
CREATE INDEX f_pfid ON f(pfid);
CREATE TABLE v (vid INTEGER PRIMARY KEY, fid INTEGER, bid TEXT, type TEXT, meta TEXT);
CREATE INDEX v_fid ON v(fid);
CREATE TABLE b (bid TEXT PRIMARY KEY, date TEXT, status TEXT);
CREATE TABLE info (key TEXT, data TEXT);
CREATE TABLE stat (id INTEGER PRIMARY KEY, date TEXT, end_time TEXT, elapsed_time INTEGER,
                   source_files INTEGER, source_file_size INTEGER, send_tar_file_size INTEGER);
)sql";

// Runs `sql` (any number of statements) on the database file `path`, creating it as needed.
inline void run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path.string());
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("fixture SQL failed: " + message);
}

// Writes a catalogue: the schema above (or `schema`) followed by `rows_sql`.
inline void write_catalogue(const std::filesystem::path& path, const std::string& rows_sql,
                            const std::string& schema = kCatalogueSchema) {
  run_sql(path, schema + rows_sql);
}

// The rows of `sql` as seen by a fresh connection (committed data only).
inline std::vector<Value> query(const std::filesystem::path& path, const std::string& sql) {
  SqliteConnection con(path.string());
  return con.prepare(sql).fetch_all();
}

// A text dump of every table's rows and the schema, for "nothing changed" comparisons.
inline std::string dump(const std::filesystem::path& path) {
  std::string out;
  for (const auto& table : query(path, "SELECT name, sql FROM sqlite_master ORDER BY name")) {
    out += table.dump() + "\n";
    if (table["sql"].is_string() && table["sql"].get<std::string>().starts_with("CREATE TABLE")) {
      for (const auto& row : query(path, "SELECT * FROM " + table["name"].get<std::string>())) {
        out += "  " + row.dump() + "\n";
      }
    }
  }
  return out;
}

}  // namespace vclient::testing
