#include "testsupport/standin/standinStore.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "testsupport/catalogue.hpp"
#include "vclient/lib/spreadWork.hpp"
#include "testsupport/standin/tlsHttpServer.hpp"
#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient::testing {
namespace {

// The cause is taken from the connection, which keeps the message of its latest failed call only.
// Call this before any other SQLite call on `db`.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("standin: state: " + what + ": " + sqlite3_errmsg(db));
}

}  // namespace

// One prepared statement; binds by position from 1.
class StandinStatement {
 public:
  // Prepares the first statement of `sql` only; several statements in one text go through exec().
  // On failure SQLite leaves s_ null, so nothing is left to finalize although the destructor does
  // not run.
  StandinStatement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) fail(db, sql);
  }
  ~StandinStatement() { sqlite3_finalize(s_); }
  StandinStatement(const StandinStatement&) = delete;
  StandinStatement& operator=(const StandinStatement&) = delete;

  StandinStatement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  StandinStatement& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as now_text() may
    // be bound and die before the step. The length is passed along, so a zero byte inside the text
    // does not cut it.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  StandinStatement& bind_null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
  }
  // True when a row is ready to read, false when the statement is finished; anything else, a
  // constraint or a busy database included, throws. A write has happened once this returns false,
  // so callers of INSERT and UPDATE ignore the result.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(db_, sqlite3_sql(s_));
    return false;
  }
  // For statements whose rows do not matter. The reset lets the same object be bound and run again
  // in a loop, as write_light_entries_locked does for each entry.
  void run() {
    step();
    reset();
  }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // Columns count from 0, unlike the bind positions. A NULL reads as 0 here and as an empty string
  // in text().
  std::int64_t integer(int i) const { return sqlite3_column_int64(s_, i); }
  bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::string text(int i) const {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then gives the length of the converted form.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  // Keeps the column's own type in the JSON, so an integer is sent as a number and a NULL as null.
  // A blob falls under the default and is sent as text.
  Value value(int i) const {
    switch (sqlite3_column_type(s_, i)) {
      case SQLITE_INTEGER: return integer(i);
      case SQLITE_FLOAT: return sqlite3_column_double(s_, i);
      case SQLITE_NULL: return nullptr;
      default: return text(i);
    }
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};


using Stmt = StandinStatement;

namespace {

// IF NOT EXISTS lets each start run this on a state folder already in use. f_uid_path gives a
// client one fid for a path, and v_fid_bid gives an entry one version in a backup, which is what
// makes INSERT OR REPLACE in record_items overwrite a repeated record. The uid columns declared
// INTEGER turn a bound text such as "7" into the number 7; queries cast it back to compare it with
// the text of a request.
constexpr const char* kStateSchema = R"sql(
CREATE TABLE IF NOT EXISTS clients (uid INTEGER PRIMARY KEY, key TEXT, name TEXT, locale TEXT);
CREATE TABLE IF NOT EXISTS backups (bid TEXT PRIMARY KEY, uid INTEGER, date TEXT, end_time TEXT,
                                    status TEXT, tz_dec TEXT, conf TEXT, progress TEXT);
CREATE TABLE IF NOT EXISTS f (fid INTEGER PRIMARY KEY, uid INTEGER, pfid INTEGER, path TEXT,
                              type TEXT, virtual INTEGER DEFAULT 0, meta TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS f_uid_path ON f(uid, path);
CREATE INDEX IF NOT EXISTS f_pfid ON f(pfid);
CREATE TABLE IF NOT EXISTS v (vid INTEGER PRIMARY KEY, fid INTEGER, bid TEXT, type TEXT, meta TEXT, sha TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS v_fid_bid ON v(fid, bid);
CREATE TABLE IF NOT EXISTS stat (id INTEGER PRIMARY KEY, uid INTEGER, bid TEXT, date TEXT, end_time TEXT,
                                 elapsed_time, source_files, source_file_size, send_tar_file_size,
                                 record TEXT);
CREATE TABLE IF NOT EXISTS logs (id INTEGER PRIMARY KEY, uid TEXT, bid TEXT, record TEXT);
CREATE TABLE IF NOT EXISTS restorations (id INTEGER PRIMARY KEY, uid INTEGER, b64path TEXT,
                                         stopped INTEGER DEFAULT 0, total TEXT, total_size TEXT);
CREATE TABLE IF NOT EXISTS objects (sha TEXT PRIMARY KEY, size INTEGER, gzipped INTEGER);
CREATE TABLE IF NOT EXISTS big (sha TEXT, idx INTEGER, start INTEGER, end INTEGER, seg_sha TEXT,
                                PRIMARY KEY (sha, idx));
CREATE INDEX IF NOT EXISTS big_seg_sha ON big(seg_sha);
CREATE TABLE IF NOT EXISTS big_checked (sha TEXT PRIMARY KEY);
)sql";

// Sent to the client as text with the rows to bind; it is not run here. The seven placeholders
// must keep the order in which partial_catalogue pushes its values: fid, pfid, path, type,
// virtual, meta, loaded. The column checked is fixed at 0.
constexpr const char* kPartialFileSql =
    "INSERT OR REPLACE INTO f (fid, pfid, path, type, virtual, meta, checked, loaded) "
    "VALUES (?, ?, ?, ?, ?, ?, 0, ?)";
// Its five placeholders take the rows of versions_of in their order: vid, fid, bid, type, meta.
constexpr const char* kPartialVersionSql =
    "INSERT OR REPLACE INTO v (vid, fid, bid, type, meta) VALUES (?, ?, ?, ?, ?)";


// Runs one or more statements separated by semicolons, without parameters. SQLite allocates the
// error text, so it is copied into `message` and freed before the throw.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("standin: state: " + message);
  }
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so a wait for another connection happens here and
  // not halfway through the batch.
  explicit Transaction(sqlite3* db) : db_(db) { exec(db, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // done_ is set after COMMIT has succeeded. If COMMIT throws, the destructor still rolls back and
  // the connection is not left inside a transaction.
  void commit() {
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// UTC with fixed-width fields, so that text order is time order. The MAX(date) behind
// user_last_backup in catalogue() depends on this.
std::string now_text() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Gives two lower-case digits per byte: random_hex(16) is a text of 32 characters.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("standin: no random bytes");
  std::string out;
  char hex[3];
  for (unsigned char c : raw) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" or a name without a slash gives an empty string,
// which entry_fid_locked takes as a root.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The first field of that name wins and a missing one reads as empty. In fields_json the last one
// wins, because each assignment replaces the value before it.
std::string field(const FormFields& fields, const std::string& name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return {};
}

Value fields_json(const FormFields& fields) {
  Value out = Value::object();
  for (const auto& [k, v] : fields) out[k] = v;
  return out;
}

// An empty bid and "0" both ask for the latest state, with no upper bound on the backup.
bool latest_bound(const std::string& bid) { return !bid.empty() && bid != "0"; }

}  // namespace

// The statements prepared once and kept for the store's life; used under the store's mutex.
struct StandinStore::Statements {
  // Keyed by the SQL text, so equal texts written in different places share one statement. Two
  // CachedStmt of the same text must therefore not be alive at once: the second would rebind the
  // first one's query, and its end would reset it.
  std::unordered_map<std::string, std::unique_ptr<Stmt>> by_sql;
};

namespace {

// A kept statement for the length of a scope: reset, its bindings cleared, when it ends, so
// that no read stays open between requests.
class CachedStmt {
 public:
  // In a chain such as CachedStmt(cached(sql))->bind(1, x).step() the temporary lives to the end
  // of the full expression, so the reset comes after the step.
  explicit CachedStmt(Stmt& s) : s_(s) {}
  ~CachedStmt() { s_.reset(); }
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  Stmt* operator->() { return &s_; }
  Stmt& operator*() { return s_; }

 private:
  Stmt& s_;
};

}  // namespace

// Prepares the statement on its first use. If that throws, the slot stays empty and the next call
// tries again. The caller holds mutex_.
Stmt& StandinStore::cached(const char* sql) {
  auto& slot = statements_->by_sql[sql];
  if (!slot) slot = std::make_unique<Stmt>(db_, sql);
  return *slot;
}

// One row of f. The fields stand in the order of the SELECT lists of load_entries and
// restore_entries, which fill them by position, so a field moved here must move there too.
struct StandinStore::Entry {
  std::int64_t fid;
  std::int64_t pfid;
  std::string path;
  std::string type;
  std::int64_t virt;
  std::string meta;
};

// The two random texts separate this run from earlier ones in the same folder. temp_tag_ keeps
// temporary names from meeting files left behind by a killed run, whose counter passed through the
// same numbers, and kept_prefix_ does the same for the kept catalogues.
StandinStore::StandinStore(std::filesystem::path folder)
    : folder_(std::move(folder)),
      kept_prefix_(random_hex(8)),
      temp_tag_(random_hex(4)),
      statements_(std::make_unique<Statements>()) {
  std::filesystem::create_directories(folder_ / "objects");
  std::filesystem::create_directories(folder_ / "incoming");
  if (sqlite3_open((folder_ / "state.db").c_str(), &db_) != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails. The message is read from it and
    // the handle closed here, since the destructor does not run for a constructor that throws.
    const std::string cause = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("standin: " + (folder_ / "state.db").string() + ": " + cause);
  }
  sqlite3_busy_timeout(db_, 5000);
  // No sync, as for the content files: a stopped or killed stand-in finds everything its
  // commits wrote (the system keeps the pages); only a machine crash may lose the last ones.
  // A sync in the checkpoint that some commit runs held every request for tens of ms.
  exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
  exec(db_, kStateSchema);
}

StandinStore::~StandinStore() {
  statements_.reset();  // finalized before the connection closes
  sqlite3_close(db_);
  // Kept catalogues are derived files under a prefix of this run, so no later run would find them
  // again. A failed removal is ignored, as a destructor must not throw.
  for (const auto& [key, kept] : kept_catalogues_) {
    std::error_code ignored;
    std::filesystem::remove(kept.file, ignored);
  }
}

std::pair<std::string, std::string> StandinStore::register_client(const std::string& name,
                                                                  const std::string& locale) {
  std::lock_guard g(mutex_);
  ++catalogue_generation_;
  // The uid is the row id SQLite gives the new row. It is read back under the same lock, before
  // another insert on this connection can change sqlite3_last_insert_rowid.
  const std::string key = random_hex(16);
  Stmt(db_, "INSERT INTO clients (key, name, locale) VALUES (?, ?, ?)").bind(1, key).bind(2, name).bind(3, locale).run();
  return {std::to_string(sqlite3_last_insert_rowid(db_)), key};
}

bool StandinStore::key_matches(const std::string& uid, const std::string& key) {
  std::lock_guard g(mutex_);
  // Compared as text, the uid must be spelled as the number is printed: "07" does not find client
  // 7.
  CachedStmt s(cached("SELECT key FROM clients WHERE CAST(uid AS TEXT) = ?"));
  s->bind(1, uid);
  // A stored NULL key reads as empty, and an empty key is refused before the comparison, so the
  // two do not match each other.
  return s->step() && !key.empty() && s->text(0) == key;
}

std::string StandinStore::start_backup(const std::string& uid, const std::string& tz_dec, const std::string& conf) {
  std::lock_guard g(mutex_);
  ++catalogue_generation_;
  // The latest bid of all clients, not just of this one: bid is the primary key of the whole table
  // and its order is shared.
  Stmt last(db_, "SELECT bid FROM backups ORDER BY bid DESC LIMIT 1");
  const std::string previous = last.step() ? last.text(0) : std::string();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  Stmt count(db_, "SELECT COUNT(*) FROM backups");
  count.step();
  char bid[32];
  // Eight hex digits of seconds, then sixteen of the number of backups plus one. The third backup
  // at second 0x65a0b1c2 becomes "65a0b1c2" followed by "0000000000000003". The fixed width makes
  // text order the order of creation, on which restore_entries relies when it compares bid <= ?
  // and sorts by bid.
  std::snprintf(bid, sizeof bid, "%08llx%016llx", static_cast<unsigned long long>(seconds) & 0xffffffffULL,
                static_cast<unsigned long long>(count.integer(0) + 1));
  std::string id = bid;
  // Keeping the earlier time and the new counter still gives a larger id: after "65a0b1c2…03" a
  // clock one hour behind yields "65a0b1c2…04".
  if (id <= previous) id = previous.substr(0, 8) + id.substr(8);  // the clock went back
  Stmt(db_, "INSERT INTO backups (bid, uid, date, status, tz_dec, conf) VALUES (?, ?, ?, 'running', ?, ?)")
      .bind(1, id).bind(2, uid).bind(3, now_text()).bind(4, tz_dec).bind(5, conf).run();
  return id;
}

void StandinStore::stop_backup(const std::string& uid, const std::string& bid) {
  std::lock_guard g(mutex_);
  ++catalogue_generation_;
  Stmt(db_, "UPDATE backups SET status = 'ok', end_time = ? WHERE bid = ? AND CAST(uid AS TEXT) = ?")
      .bind(1, now_text()).bind(2, bid).bind(3, uid).run();
  // No changed row means that the bid is unknown or belongs to another client. Stopping a backup
  // twice is accepted and moves its end_time.
  if (sqlite3_changes(db_) == 0) throw HttpError(404, "no such backup");
}

// The progress text goes into no catalogue, so catalogue_generation_ stays as it is and frequent
// updates do not make catalogues look stale.
void StandinStore::update_backup(const std::string& uid, const std::string& bid, const std::string& data) {
  std::lock_guard g(mutex_);
  Stmt(db_, "UPDATE backups SET progress = ? WHERE bid = ? AND CAST(uid AS TEXT) = ?")
      .bind(1, data).bind(2, bid).bind(3, uid).run();
}

void StandinStore::record_stats(const std::string& uid, const std::string& bid, const FormFields& fields) {
  std::lock_guard g(mutex_);
  ++catalogue_generation_;
  Stmt date(db_, "SELECT date FROM backups WHERE bid = ?");
  date.bind(1, bid);
  // The record carries the start time of its backup; a bid that is not known falls back to the
  // present time.
  const std::string start = date.step() ? date.text(0) : now_text();
  Stmt(db_, "INSERT INTO stat (uid, bid, date, end_time, elapsed_time, source_files, source_file_size, "
            "send_tar_file_size, record) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, uid).bind(2, bid).bind(3, start).bind(4, now_text())
      .bind(5, field(fields, "TimeBackup")).bind(6, field(fields, "SourceFiles"))
      .bind(7, field(fields, "SourceFileSize")).bind(8, field(fields, "SendTarFileSize"))
      .bind(9, fields_json(fields).dump()).run();
}

void StandinStore::record_log(const std::string& uid, const std::string& bid, const FormFields& fields) {
  // Logs are not part of a catalogue either, hence no change of generation.
  std::lock_guard g(mutex_);
  Stmt(db_, "INSERT INTO logs (uid, bid, record) VALUES (?, ?, ?)")
      .bind(1, uid).bind(2, bid).bind(3, fields_json(fields).dump()).run();
}

std::vector<std::pair<std::string, std::string>> StandinStore::backups(const std::string& uid) {
  std::lock_guard g(mutex_);
  Stmt s(db_, "SELECT bid, status FROM backups WHERE CAST(uid AS TEXT) = ? ORDER BY bid");
  s.bind(1, uid);
  std::vector<std::pair<std::string, std::string>> out;
  while (s.step()) out.emplace_back(s.text(0), s.text(1));
  return out;
}

std::int64_t StandinStore::entry_fid(const std::string& uid, const std::string& path, const std::string& type,
                                     const std::string& meta) {
  std::lock_guard g(mutex_);
  ++catalogue_generation_;
  // This second counter moves for changes to f and v only. catalogue() compares it to decide
  // whether the entry rows of a kept file still hold.
  ++entries_generation_;
  return entry_fid_locked(uid, path, type, meta);
}

// Finds or creates the entry of a path. A known path keeps its fid, which versions and clients
// refer to, and gets the new type and meta; its pfid is not touched. A new path is linked to its
// parent when that is already recorded and otherwise gets -1, like a root. A folder must therefore
// be recorded before what it holds: "/home/a" taken before "/home" stays a root.
std::int64_t StandinStore::entry_fid_locked(const std::string& uid, const std::string& path,
                                            const std::string& type, const std::string& meta) {
  const auto fid_of = [&](const std::string& p) -> std::optional<std::int64_t> {
    // Here uid is compared without a cast, so that the index f_uid_path can serve this look-up,
    // made up to twice for each recorded item.
    CachedStmt find(cached("SELECT fid FROM f WHERE uid = ? AND path = ?"));
    find->bind(1, uid).bind(2, p);
    if (!find->step()) return std::nullopt;
    return find->integer(0);
  };
  if (const auto fid = fid_of(path)) {
    CachedStmt(cached("UPDATE f SET type = ?, meta = ? WHERE fid = ?"))->bind(1, type).bind(2, meta).bind(3, *fid).step();
    return *fid;
  }
  const std::string parent = parent_of(path);
  const std::int64_t pfid = parent.empty() ? -1 : fid_of(parent).value_or(-1);
  CachedStmt(cached("INSERT INTO f (uid, pfid, path, type, virtual, meta) VALUES (?, ?, ?, ?, 0, ?)"))
      ->bind(1, uid).bind(2, pfid).bind(3, path).bind(4, type).bind(5, meta).step();
  return sqlite3_last_insert_rowid(db_);
}

// An unknown bid, or one of another client, is a 404; a stopped backup is a 409. It runs under the
// same lock as the writes that follow, so the backup cannot be stopped in between.
void StandinStore::require_open_backup_locked(const std::string& uid, const std::string& bid) {
  CachedStmt s(cached("SELECT status FROM backups WHERE bid = ? AND CAST(uid AS TEXT) = ?"));
  s->bind(1, bid).bind(2, uid);
  if (!s->step()) throw HttpError(404, "no such backup");
  if (s->text(0) != "running") throw HttpError(409, "the backup is stopped");
}

// Records one batch, whole or not at all: a bad record throws, and the transaction takes back the
// ones before it. The answer has one pair for each record, in the same order: the fid, then "full"
// when the content must be sent or "ok" when nothing is needed. The generations move before the
// checks, so a refused batch costs at most one needless rewrite of a catalogue.
Value StandinStore::record_items(const std::string& uid, const std::string& bid, const Value& records) {
  if (!records.is_array()) throw HttpError(400, "the metadata batch is not a list");
  std::lock_guard g(mutex_);
  ++catalogue_generation_;
  ++entries_generation_;
  require_open_backup_locked(uid, bid);
  Transaction t(db_);
  Value answer = Value::array();
  for (const Value& r : records) {
    if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) {
      throw HttpError(400, "an item record has no path");
    }
    const auto text = [&](const char* key) {
      return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
    };
    const std::string type = text("type");
    const std::string sha = text("sha");
    const std::string meta = text("meta");
    const std::int64_t fid = entry_fid_locked(uid, text("path"), type, meta);
    // A second record of the same path in the same backup replaces the first and receives a new
    // vid.
    CachedStmt(cached("INSERT OR REPLACE INTO v (fid, bid, type, meta, sha) VALUES (?, ?, ?, ?, ?)"))
        ->bind(1, fid).bind(2, bid).bind(3, type).bind(4, meta).bind(5, sha).step();
    // Only a File with a SHA-1 can be wanted. Two records with the same absent content both get
    // "full", since a content is not held until it has arrived; add_contents drops the duplicate.
    const bool wanted = type == "File" && !sha.empty() && !has_content_locked(sha);
    answer.push_back(Value::array({fid, wanted ? "full" : "ok"}));
  }
  t.commit();
  return answer;
}

void StandinStore::record_deleted(const std::string& uid, const std::string& bid, const Value& fids) {
  if (!fids.is_array()) throw HttpError(400, "the deleted batch is not a list");
  std::lock_guard g(mutex_);
  ++catalogue_generation_;
  ++entries_generation_;
  require_open_backup_locked(uid, bid);
  Transaction t(db_);
  for (const Value& d : fids) {
    if (!d.is_object() || !d.contains("fid") || !d["fid"].is_number_integer()) {
      throw HttpError(400, "a deleted entry has no fid");
    }
    // Selecting from f keeps the batch to the client's own entries: a fid that is unknown or of
    // another client inserts nothing and raises no error. The version keeps the entry's meta and
    // an empty sha, and its type "deleted" hides the entry from restore_entries from this backup
    // on.
    Stmt(db_, "INSERT OR REPLACE INTO v (fid, bid, type, meta, sha) "
              "SELECT fid, ?, 'deleted', meta, '' FROM f WHERE fid = ? AND CAST(uid AS TEXT) = ?")
        .bind(1, bid).bind(2, d["fid"].get<std::int64_t>()).bind(3, uid).run();
  }
  t.commit();
}

// ---- Contents ---------------------------------------------------------------------------

std::filesystem::path StandinStore::object_path(const std::string& sha, bool gzipped) const {
  // A sha starting with "ab" lies in objects/ab/, under its full name, with ".gz" added for the
  // gzip form. The two forms have different names, so the gzipped flag of the row decides which
  // one is read.
  return folder_ / "objects" / sha.substr(0, 2) / (sha + (gzipped ? ".gz" : ""));
}

// Held means stored whole, or made of segments whose joined SHA-1 was checked. A big content whose
// segments are merely listed, or present but not checked yet, does not count.
bool StandinStore::has_content_locked(const std::string& sha) {
  CachedStmt o(cached("SELECT 1 FROM objects WHERE sha = ?"));
  o->bind(1, sha);
  if (o->step()) return true;
  CachedStmt b(cached("SELECT 1 FROM big_checked WHERE sha = ?"));
  b->bind(1, sha);
  return b->step();
}

// Gives the files that make up a content, in order, with its plain size. The inner join leaves out
// segments that are not held, so for a big content the list is complete only if
// segments_held_locked or big_checked has vouched for it; content_locked and check_big test that
// first. Nothing known gives an empty list.
StandinStore::Content StandinStore::parts_locked(const std::string& sha) {
  Content c;
  {
    CachedStmt o(cached("SELECT size, gzipped FROM objects WHERE sha = ?"));
    o->bind(1, sha);
    if (o->step()) {
      c.size = static_cast<std::uint64_t>(o->integer(0));
      c.parts.emplace_back(sha, o->integer(1) != 0);
      return c;
    }
  }
  CachedStmt b(cached("SELECT o.sha, o.gzipped, o.size FROM big JOIN objects o ON o.sha = big.seg_sha "
                      "WHERE big.sha = ? ORDER BY idx"));
  b->bind(1, sha);
  while (b->step()) {
    c.parts.emplace_back(b->text(0), b->integer(1) != 0);
    c.size += static_cast<std::uint64_t>(b->integer(2));
  }
  return c;
}

// Unlike parts_locked, this accepts a big content only after its SHA-1 was checked, and gives
// nullopt for anything not held.
std::optional<StandinStore::Content> StandinStore::content_locked(const std::string& sha) {
  {
    // A content held whole, the common case, in one look-up.
    CachedStmt o(cached("SELECT size, gzipped FROM objects WHERE sha = ?"));
    o->bind(1, sha);
    if (o->step()) return Content{static_cast<std::uint64_t>(o->integer(0)), {{sha, o->integer(1) != 0}}};
  }
  {
    CachedStmt b(cached("SELECT 1 FROM big_checked WHERE sha = ?"));
    b->bind(1, sha);
    if (!b->step()) return std::nullopt;
  }
  return parts_locked(sha);
}

bool StandinStore::segments_held_locked(const std::string& sha) {
  // The left join keeps missing segments as NULL, which COUNT(o.sha) skips: three segments with
  // one absent give 3 and 2, hence false. A sha with no segment list gives 0 and is false as well.
  Stmt b(db_, "SELECT COUNT(*), COUNT(o.sha) FROM big LEFT JOIN objects o ON o.sha = big.seg_sha "
              "WHERE big.sha = ?");
  b.bind(1, sha);
  b.step();
  return b.integer(0) > 0 && b.integer(0) == b.integer(1);
}

// Marks a big content as held once its segments, read in order, give its SHA-1. With segments
// still missing it returns quietly, and check_big_files_of tries again when one arrives. The
// reading and hashing run without the mutex, as they can take long and read_content takes the lock
// itself.
void StandinStore::check_big(const std::string& sha) {
  {
    std::lock_guard g(mutex_);
    Stmt done(db_, "SELECT 1 FROM big_checked WHERE sha = ?");
    done.bind(1, sha);
    if (done.step() || !segments_held_locked(sha)) return;
  }
  Sha1 digest;
  read_content(sha, [&](std::string_view piece) { digest.update(piece); });
  if (digest.hexdigest() != sha) throw HttpError(400, "the segments of " + sha + " do not make that SHA-1");
  std::lock_guard g(mutex_);
  // Two requests may finish the same check side by side; OR IGNORE lets the second find the row
  // already there.
  Stmt(db_, "INSERT OR IGNORE INTO big_checked (sha) VALUES (?)").bind(1, sha).run();
}

// Meant for after a segment was stored: each big content that uses it may now be complete. The
// list is read out first and the lock released, because check_big locks again for itself.
void StandinStore::check_big_files_of(const std::string& seg_sha) {
  std::vector<std::string> shas;
  {
    std::lock_guard g(mutex_);
    Stmt s(db_, "SELECT DISTINCT sha FROM big WHERE seg_sha = ?");
    s.bind(1, seg_sha);
    while (s.step()) shas.push_back(s.text(0));
  }
  for (const std::string& sha : shas) check_big(sha);
}

bool StandinStore::has_content(const std::string& sha) {
  std::lock_guard g(mutex_);
  return has_content_locked(sha);
}

std::filesystem::path StandinStore::temp_path() {
  // The counter separates the names within a run, the tag those of different runs.
  return folder_ / "incoming" / (std::to_string(++temp_counter_) + "-" + temp_tag_);
}

namespace {

// Exactly 40 lower-case hex digits. The file names and the folder index in prepared_object_path
// are built from the text, so it is checked before it gets there.
void require_sha(const std::string& sha) {
  if (sha.size() != 40 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw HttpError(400, "not a SHA-1");
  }
}

// True when the files `a` and `b` hold the same bytes; false when they differ or one of
// them cannot be read.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  // The sizes are compared first, which settles most differences without reading.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || sa.st_size != sb.st_size) return false;
  try {
    const UniqueFd fa = open_fd(a.string(), O_RDONLY);
    const UniqueFd fb = open_fd(b.string(), O_RDONLY);
    constexpr size_t kPiece = 1 << 20;
    const auto pa = std::make_unique_for_overwrite<char[]>(kPiece);
    const auto pb = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
      const size_t na = read_full(fa.get(), pa.get(), kPiece, a.string());
      const size_t nb = read_full(fb.get(), pb.get(), kPiece, b.string());
      if (na != nb || std::memcmp(pa.get(), pb.get(), na) != 0) return false;
      // A short read is the end of both files. With a size of exactly 2 MiB the third round reads
      // 0 bytes from each, compares nothing and returns true.
      if (na < kPiece) return true;
    }
  } catch (const std::exception&) {
    return false;
  }
}

constexpr const char* kAddObjectSql = "INSERT OR REPLACE INTO objects (sha, size, gzipped) VALUES (?, ?, ?)";

}  // namespace

// Makes the folder for the first two digits when first needed. Their value, 0 to 255, selects a
// flag ("ff" gives 255), so later calls spare the file system call. Two threads may both find the
// flag unset; create_directories accepts a folder that exists. The sha must start with two hex
// digits.
std::filesystem::path StandinStore::prepared_object_path(const std::string& sha, bool gzipped) {
  auto target = object_path(sha, gzipped);
  std::atomic<bool>& made = object_folders_[std::stoul(sha.substr(0, 2), nullptr, 16)];
  if (!made.load(std::memory_order_acquire)) {
    std::filesystem::create_directories(target.parent_path());
    made.store(true, std::memory_order_release);
  }
  return target;
}

std::filesystem::path StandinStore::temp_path_for(const std::string& sha, bool gzipped) {
  require_sha(sha);
  auto temp = prepared_object_path(sha, gzipped);
  // The temporary file lies in the folder of its target, so add_object can move it by a rename
  // within one file system. The leading dot and the prefix keep it apart from finished objects.
  temp.replace_filename(".incoming-" + sha + "-" + std::to_string(++temp_counter_) + "-" + temp_tag_);
  return temp;
}

// Takes over a finished file: on every way through the moves below it ends up under its final name
// or is unlinked. `size` is the plain size, also for gzip data, since content_size and the sums
// over segments use it. The row comes last, after the file is in place.
void StandinStore::add_object(const std::string& sha, const std::filesystem::path& file, std::uint64_t size,
                              bool gzipped) {
  require_sha(sha);
  const auto target = prepared_object_path(sha, gzipped);
  // An object file holding the same bytes is kept as it is: replacing it would only drop its
  // pages and flush the new file's. One that differs (cut short or damaged when the machine
  // stopped, or gzip data of another level) is replaced by `file`, checked just now.
  const bool moved = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
  // errno still belongs to the renameat2 above, so nothing may be called in between. Any other
  // failure, such as a file system without RENAME_NOREPLACE, goes on to the plain rename, which
  // replaces a target that exists.
  if (!moved && errno == EEXIST && same_bytes(target, file)) {
    ::unlink(file.c_str());
  } else if (!moved && ::rename(file.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may set errno to something else.
    const int rename_errno = errno;
    ::unlink(file.c_str());
    throw std::runtime_error("standin: " + target.string() + ": " + std::strerror(rename_errno));
  }
  std::lock_guard g(mutex_);
  CachedStmt(cached(kAddObjectSql))->bind(1, sha).bind(2, static_cast<std::int64_t>(size)).bind(3, gzipped ? 1 : 0).step();
}

void StandinStore::write_object(const std::string& sha, std::string_view data) {
  // Written beside its final name: a rename within one folder, and the writers of
  // different contents spread over the 256 folders instead of queueing on one.
  const auto target = prepared_object_path(sha, false);
  auto temp = target;
  temp.replace_filename(".incoming-" + sha + "-" + std::to_string(++temp_counter_) + "-" + temp_tag_);
  {
    // A test server's contents need no sync: the rename after the write is what a
    // restart relies on to find a content whole or not at all.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("standin: " + temp.string() + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
      // write may take only a part of the data, so the loop goes on from `done`. An interrupted
      // call is repeated; other failures leave the loop with done short of the size, which is what
      // the check below looks for. Empty data skips the loop and gives an empty file.
      const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    // close may change errno, so the cause of a failed write is kept before it.
    const int write_errno = errno;
    ::close(fd);
    if (done < data.size()) {
      ::unlink(temp.c_str());
      throw std::runtime_error("standin: " + temp.string() + ": " + std::strerror(write_errno));
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("standin: " + target.string() + ": " + std::strerror(rename_errno));
  }
}

// Works in three steps: pick the contents under the lock, write their files without it, then add
// the rows in one transaction. A failed write leaves no row of this call, and files already in
// place are simply written again next time. If two requests bring the same content, each writes
// its own temporary file and the later rename replaces the earlier. The data is not hashed here,
// so it must match its sha on arrival.
void StandinStore::add_contents(const std::vector<NewContent>& contents) {
  for (const NewContent& c : contents) require_sha(c.sha);
  // The contents to write: not held yet, each sha once.
  std::vector<const NewContent*> fresh;
  {
    std::lock_guard g(mutex_);
    std::unordered_set<std::string_view> seen;
    for (const NewContent& c : contents) {
      // `fresh` and `seen` point into `contents`, which outlives the call, so no content is
      // copied.
      if (seen.insert(c.sha).second && !has_content_locked(c.sha)) fresh.push_back(&c);
    }
  }
  if (fresh.empty()) return;
  spread_work(fresh.size(), [&](size_t i) { write_object(fresh[i]->sha, fresh[i]->data); });
  std::lock_guard g(mutex_);
  Transaction t(db_);
  for (const NewContent* c : fresh) {
    CachedStmt(cached(kAddObjectSql))->bind(1, c->sha).bind(2, static_cast<std::int64_t>(c->data.size())).bind(3, 0).step();
  }
  t.commit();
}

// The answer is built before the check, so it tells which segments were held when the list was
// recorded. If the joined segments give another SHA-1, check_big throws and the caller gets no
// answer, though the list stays recorded.
Value StandinStore::record_big(const std::string& sha, const Value& shas) {
  Value segments = record_big_segments(sha, shas);
  check_big(sha);
  return segments;
}

// Replaces the segment list of a big content and answers, for each segment in order, "ok" when it
// is held or "send" when it must come. A malformed segment rolls back to the former list.
Value StandinStore::record_big_segments(const std::string& sha, const Value& shas) {
  if (!shas.is_array()) throw HttpError(400, "\"shas\" is not a list");
  std::lock_guard g(mutex_);
  Transaction t(db_);
  std::vector<std::string> before;
  {
    Stmt old(db_, "SELECT seg_sha FROM big WHERE sha = ? ORDER BY idx");
    old.bind(1, sha);
    while (old.step()) before.push_back(old.text(0));
  }
  // The old rows go first because the new list may be shorter: three segments written over five
  // would leave those at idx 3 and 4 behind and change what is read.
  Stmt(db_, "DELETE FROM big WHERE sha = ?").bind(1, sha).run();
  std::vector<std::string> after;
  Value segments = Value::array();
  std::int64_t idx = 0;
  for (const Value& s : shas) {
    if (!s.is_object() || !s.contains("sha") || !s["sha"].is_string()) throw HttpError(400, "a segment has no sha");
    const std::string seg = s["sha"].get<std::string>();
    const std::int64_t start = s.value("start", std::int64_t{0});
    const std::int64_t end = s.value("end", std::int64_t{0});
    Stmt(db_, "INSERT INTO big (sha, idx, start, end, seg_sha) VALUES (?, ?, ?, ?, ?)")
        .bind(1, sha).bind(2, idx++).bind(3, start).bind(4, end).bind(5, seg).run();
    Stmt held(db_, "SELECT 1 FROM objects WHERE sha = ?");
    held.bind(1, seg);
    segments.push_back({{"sha", seg}, {"start", start}, {"end", end}, {"res", held.step() ? "ok" : "send"}});
    after.push_back(seg);
  }
  // A content already found whole keeps that finding while its segment list stays the same.
  if (after != before) Stmt(db_, "DELETE FROM big_checked WHERE sha = ?").bind(1, sha).run();
  t.commit();
  return segments;
}

std::uint64_t StandinStore::content_size(const std::string& sha) {
  std::lock_guard g(mutex_);
  const auto c = content_locked(sha);
  if (!c) throw std::runtime_error("standin: content " + sha + " is not held");
  return c->size;
}

// The lock covers the look-up only, so a slow sink does not hold up other requests. The
// big_checked mark is not asked for, since check_big reads through here before it can set it.
void StandinStore::read_content(const std::string& sha, const std::function<void(std::string_view)>& sink) {
  Content c;
  {
    std::lock_guard g(mutex_);
    c = parts_locked(sha);
  }
  if (c.parts.empty()) throw std::runtime_error("standin: content " + sha + " is not held");
  read_parts(c.parts, sink);
}

// Passes the plain bytes of the parts to `sink` in order, in pieces of at most 1 MiB. A piece lies
// in a buffer that is used again, so the sink must copy what it wants to keep, and a piece may be
// empty. No lock is needed: the method touches files and its arguments only.
void StandinStore::read_parts(const std::vector<std::pair<std::string, bool>>& parts,
                              const std::function<void(std::string_view)>& sink) const {
  constexpr size_t kPiece = 1 << 20;
  const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  const auto out = std::make_unique_for_overwrite<char[]>(kPiece);
  for (const auto& [part, gzipped] : parts) {
    const std::filesystem::path file = object_path(part, gzipped);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("standin: content " + part + " is missing from objects/");
    // Closes the file at the end of each round, also when the sink or a read throws.
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than its own
    // format.
    if (gzipped && inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("standin: inflateInit2");
    // Read as it was taken in: its SHA-1 was checked, its gzip CRC was not.
    if (gzipped) inflateValidate(&z, 0);
    struct ZEnd {
      z_stream* z;
      bool on;
      ~ZEnd() {
        if (on) inflateEnd(z);
      }
    } zend{&z, gzipped};
    for (;;) {
      const ssize_t n = ::read(fd, buf.get(), kPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("standin: " + file.string() + ": " + std::strerror(errno));
      if (n == 0) break;
      if (!gzipped) {
        sink(std::string_view(buf.get(), static_cast<size_t>(n)));
        continue;
      }
      z.next_in = reinterpret_cast<Bytef*>(buf.get());
      z.avail_in = static_cast<uInt>(n);
      // One piece of input can unpack to far more than one output buffer, so inflate is called
      // again with a fresh buffer while input remains.
      while (z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(out.get());
        z.avail_out = static_cast<uInt>(kPiece);
        const int rc = inflate(&z, Z_NO_FLUSH);
        sink(std::string_view(out.get(), kPiece - z.avail_out));
        if (rc == Z_STREAM_END) inflateReset(&z);  // a following gzip member, if any
        else if (rc != Z_OK && rc != Z_BUF_ERROR) break;
      }
    }
  }
}

// ---- Catalogue --------------------------------------------------------------------------

std::vector<StandinStore::Entry> StandinStore::load_entries(const std::string& uid) {
  Stmt s(db_, "SELECT fid, pfid, path, type, virtual, meta FROM f WHERE CAST(uid AS TEXT) = ? ORDER BY fid");
  s.bind(1, uid);
  std::vector<Entry> out;
  while (s.step()) out.push_back({s.integer(0), s.integer(1), s.text(2), s.text(3), s.integer(4), s.text(5)});
  return out;
}

// The values stand in the order of kPartialVersionSql. The statement is reset after each fid,
// because SQLite refuses to bind to one that is still being stepped.
Value StandinStore::versions_of(const std::vector<std::int64_t>& fids) {
  Value rows = Value::array();
  Stmt s(db_, "SELECT vid, fid, bid, type, meta FROM v WHERE fid = ? ORDER BY vid");
  for (std::int64_t fid : fids) {
    s.bind(1, fid);
    while (s.step()) rows.push_back({s.value(0), s.value(1), s.value(2), s.value(3), s.value(4)});
    s.reset();
  }
  return rows;
}

// An unchanged number means that a catalogue made earlier still holds. It also moves for requests
// that are refused later, so a change does not prove that rows differ.
std::uint64_t StandinStore::catalogue_generation() {
  std::lock_guard g(mutex_);
  return catalogue_generation_;
}

void StandinStore::write_catalogue(const std::string& uid, bool light, const std::filesystem::path& out) {
  catalogue(uid, light, [&](const std::filesystem::path& file) {
    std::filesystem::copy_file(file, out, std::filesystem::copy_options::overwrite_existing);
  });
}

// Brings the kept catalogue file of this client and kind up to date and hands its path to `read`.
// There are three ways: entries unchanged, so only b, stat and info are rewritten; few entries
// changed, so those are patched; otherwise a new file is made. `read` runs with mutex_ held and
// must be done with the file when it returns, as the next call may change it in place.
void StandinStore::catalogue(const std::string& uid, bool light,
                             const std::function<void(const std::filesystem::path&)>& read) {
  std::lock_guard g(mutex_);
  // The rows of f and v change with the items of a backup only: while they stay the same, the
  // kept catalogue is changed in place and only its backups, statistics and facts are written
  // again.
  KeptCatalogue& kept = kept_catalogues_[{uid, light}];
  bool patchable = false;
  if (kept.file.empty()) {
    kept.file = folder_ / "catalogues" / (kept_prefix_ + "-" + std::to_string(kept_catalogues_.size()) + ".db");
  }
  track_touched_locked();
  const bool reusable = kept.entries_generation == entries_generation_;
  // A full catalogue whose entries changed only in part since it was kept: its rows of the
  // entries touched since are written again, the others stay.
  std::int64_t touched_now = 0;
  {
    Stmt last(db_, "SELECT COALESCE(MAX(seq), 0), COUNT(DISTINCT fid) FROM temp.touched WHERE seq > ?");
    last.bind(1, kept.touched_seq).step();
    // The touched rows may have been pruned, and MAX then gives 0; taking the larger value keeps
    // the position from going back.
    touched_now = std::max(last.integer(0), kept.touched_seq);
    // Patching needs a full catalogue that was once finished, and a limited number of distinct
    // entries. A light one is made anew, since its rows depend on depth below the root.
    patchable = !reusable && !light && kept.entries_generation && last.integer(1) <= kPatchedEntries;
  }
  // Trusted again only once written through: a failure below makes the next request write
  // it afresh.
  const bool had_entries = kept.entries_generation.has_value();
  kept.entries_generation.reset();
  // The file is looked for as well, so a kept catalogue deleted from the folder is built again.
  const bool in_place = (reusable || patchable) && had_entries && std::filesystem::exists(kept.file);
  if (!in_place) {
    std::filesystem::create_directories(kept.file.parent_path());
    std::filesystem::remove(kept.file);
  }
  {
    Stmt attach(db_, "ATTACH DATABASE ? AS out");
    attach.bind(1, kept.file.string()).run();
  }
  // Declared before the transaction, so that when something throws, the rollback comes first:
  // SQLite does not detach a database inside a transaction. run() clears the flag before the
  // DETACH, so a failure there is thrown once and not tried again by the destructor.
  struct Detach {
    sqlite3* db;
    bool attached = true;
    void run() {
      if (std::exchange(attached, false)) exec(db, "DETACH DATABASE out");
    }
    ~Detach() {
      if (attached) sqlite3_exec(db, "DETACH DATABASE out", nullptr, nullptr, nullptr);
    }
  } detach{db_};
  // A fresh file that is renamed or sent once whole: no journal, no syncs; the indexes are
  // made after the rows, in one pass each.
  exec(db_, "PRAGMA out.journal_mode = OFF; PRAGMA out.synchronous = OFF;");
  std::string tables, indexes;
  {
    std::string schema = kCatalogueSchema;
    // Cuts the schema into statements from each "CREATE " to the next semicolon. "CREATE TABLE "
    // and "CREATE INDEX " are both 13 characters long, so one insert position puts "out." before
    // either name. Another form, such as CREATE UNIQUE INDEX, or a semicolon inside a statement,
    // would break this.
    for (size_t at = 0; (at = schema.find("CREATE ", at)) != std::string::npos;) {
      const size_t end = schema.find(";", at) + 1;
      std::string statement = schema.substr(at, end - at);
      const bool index = statement.starts_with("CREATE INDEX ");
      statement.insert(std::string_view("CREATE TABLE ").size(), "out.");
      (index ? indexes : tables) += statement + "\n";
      at = end;
    }
  }
  exec(db_, in_place ? "DELETE FROM out.b; DELETE FROM out.stat; DELETE FROM out.info;" : tables);
  // With its journal off, the attached file cannot be rolled back. A failure below may leave it
  // half written, which is why entries_generation was cleared beforehand.
  Transaction t(db_);
  if (in_place && reusable) {
    // The rows of f and v stay as they are.
  } else if (in_place) {
    write_touched_entries_locked(uid, kept.touched_seq);
  } else if (light) {
    write_light_entries_locked(uid);
  } else {
    Stmt(db_, "INSERT INTO out.f (fid, pfid, path, type, virtual, meta, checked, loaded) "
              "SELECT fid, pfid, path, type, virtual, meta, 0, 1 FROM main.f "
              "WHERE CAST(uid AS TEXT) = ? ORDER BY fid").bind(1, uid).run();
    Stmt(db_, "INSERT INTO out.v (vid, fid, bid, type, meta) SELECT v.vid, v.fid, v.bid, v.type, v.meta "
              "FROM main.v JOIN main.f ON f.fid = v.fid WHERE CAST(f.uid AS TEXT) = ? ORDER BY v.vid")
        .bind(1, uid).run();
  }
  Stmt(db_, "INSERT INTO out.b (bid, date, status) SELECT bid, date, status FROM main.backups "
            "WHERE CAST(uid AS TEXT) = ?").bind(1, uid).run();
  Stmt(db_, "INSERT INTO out.stat (date, end_time, elapsed_time, source_files, source_file_size, "
            "send_tar_file_size) SELECT date, end_time, elapsed_time, source_files, source_file_size, "
            "send_tar_file_size FROM main.stat WHERE CAST(uid AS TEXT) = ? ORDER BY id").bind(1, uid).run();
  Stmt(db_, "INSERT INTO out.info (key, data) SELECT 'user_nom_machine', name FROM main.clients "
            "WHERE CAST(uid AS TEXT) = ?").bind(1, uid).run();
  // The account rows the local web service shows: the last good backup ("" before the first),
  // and the account's history length, contract name and alert address, fixed for the stand-in.
  Stmt(db_, "INSERT INTO out.info (key, data) SELECT 'user_last_backup', COALESCE(MAX(date), '') "
            "FROM main.backups WHERE CAST(uid AS TEXT) = ? AND status = 'ok'").bind(1, uid).run();
  exec(db_, "INSERT INTO out.info (key, data) VALUES ('user_historique', '30'), "
            "('contrat_libelle', 'stand-in'), ('contrat_email_alerte', '')");
  if (!in_place) exec(db_, indexes);
  t.commit();
  // Detached before `read`, so that the connection has let go of the file when it is copied or
  // sent.
  detach.run();
  // Kept for the next request, in a folder of derived files that a restart writes again.
  read(kept.file);
  // Set after `read` has returned: if that throws, the next call builds the file afresh.
  kept.entries_generation = entries_generation_;
  if (!reusable) {
    kept.touched_seq = touched_now;
    std::int64_t oldest = touched_now;
    // Touched rows are dropped once every kept catalogue has passed them. With positions 40 and
    // 55, rows up to 40 go and the others wait for the slower one.
    for (const auto& [key, other] : kept_catalogues_) oldest = std::min(oldest, other.touched_seq);
    Stmt(db_, "DELETE FROM temp.touched WHERE seq <= ?").bind(1, oldest).run();
  }
}

// Logs the fid of each changed row of f and v through temporary triggers, which belong to this
// connection. The first catalogue call installs them, before any catalogue is kept, so no later
// change is missed. AUTOINCREMENT matters: without it, numbering would start again at 1 once the
// table was emptied, below the stored positions. A REPLACE in v is logged by its insert, as the
// replaced row had the same fid.
void StandinStore::track_touched_locked() {
  if (tracking_touched_) return;
  exec(db_, R"sql(
CREATE TEMP TABLE IF NOT EXISTS touched (seq INTEGER PRIMARY KEY AUTOINCREMENT, fid INTEGER);
CREATE TEMP TRIGGER IF NOT EXISTS touched_f_insert AFTER INSERT ON main.f
  BEGIN INSERT INTO touched (fid) VALUES (new.fid); END;
CREATE TEMP TRIGGER IF NOT EXISTS touched_f_update AFTER UPDATE ON main.f
  BEGIN INSERT INTO touched (fid) VALUES (old.fid); INSERT INTO touched (fid) VALUES (new.fid); END;
CREATE TEMP TRIGGER IF NOT EXISTS touched_f_delete AFTER DELETE ON main.f
  BEGIN INSERT INTO touched (fid) VALUES (old.fid); END;
CREATE TEMP TRIGGER IF NOT EXISTS touched_v_insert AFTER INSERT ON main.v
  BEGIN INSERT INTO touched (fid) VALUES (new.fid); END;
CREATE TEMP TRIGGER IF NOT EXISTS touched_v_update AFTER UPDATE ON main.v
  BEGIN INSERT INTO touched (fid) VALUES (old.fid); INSERT INTO touched (fid) VALUES (new.fid); END;
CREATE TEMP TRIGGER IF NOT EXISTS touched_v_delete AFTER DELETE ON main.v
  BEGIN INSERT INTO touched (fid) VALUES (old.fid); END;
)sql");
  tracking_touched_ = true;
}

// Copies the entries touched after `since` again: their rows are deleted from the kept file and
// read anew from main. An entry that is gone stays deleted. Entries of other clients may be in the
// patch; they match nothing in this file and the uid condition keeps them out.
void StandinStore::write_touched_entries_locked(const std::string& uid, std::int64_t since) {
  exec(db_, "CREATE TEMP TABLE IF NOT EXISTS patch (fid INTEGER PRIMARY KEY); DELETE FROM temp.patch;");
  Stmt(db_, "INSERT OR IGNORE INTO temp.patch (fid) SELECT fid FROM temp.touched WHERE seq > ?").bind(1, since).run();
  exec(db_, "DELETE FROM out.f WHERE fid IN (SELECT fid FROM temp.patch); "
            "DELETE FROM out.v WHERE fid IN (SELECT fid FROM temp.patch);");
  Stmt(db_, "INSERT INTO out.f (fid, pfid, path, type, virtual, meta, checked, loaded) "
            "SELECT fid, pfid, path, type, virtual, meta, 0, 1 FROM main.f "
            "WHERE fid IN (SELECT fid FROM temp.patch) AND CAST(uid AS TEXT) = ? ORDER BY fid").bind(1, uid).run();
  Stmt(db_, "INSERT INTO out.v (vid, fid, bid, type, meta) SELECT v.vid, v.fid, v.bid, v.type, v.meta "
            "FROM main.v JOIN main.f ON f.fid = v.fid WHERE v.fid IN (SELECT fid FROM temp.patch) "
            "AND CAST(f.uid AS TEXT) = ? ORDER BY v.vid").bind(1, uid).run();
}

// Writes the roots and their direct children only. A folder at depth 1 gets loaded = 0, which
// tells that its content is left out; partial_catalogue supplies such content.
void StandinStore::write_light_entries_locked(const std::string& uid) {
  const std::vector<Entry> entries = load_entries(uid);
  // Depth of each entry below its root (roots 0).
  std::unordered_map<std::int64_t, std::int64_t> parent;
  for (const Entry& e : entries) parent[e.fid] = e.pfid;
  const auto depth_of = [&](std::int64_t fid) {
    int depth = 0;
    // Climbs from parent to parent until a root: "/" is at 0, "/home" at 1, "/home/a" at 2 and so
    // skipped. The limit of 4096 ends the climb if the pfid values form a loop.
    for (auto it = parent.find(fid); it != parent.end() && it->second != -1 && depth < 4096;
         it = parent.find(it->second)) {
      ++depth;
    }
    return depth;
  };
  Stmt f(db_, "INSERT INTO out.f (fid, pfid, path, type, virtual, meta, checked, loaded) VALUES (?, ?, ?, ?, ?, ?, 0, ?)");
  Stmt v(db_, "INSERT INTO out.v (vid, fid, bid, type, meta) SELECT vid, fid, bid, type, meta FROM main.v WHERE fid = ?");
  for (const Entry& e : entries) {
    const int depth = depth_of(e.fid);
    if (depth > 1) continue;
    const bool unloaded = depth == 1 && e.type == "Dir";
    f.bind(1, e.fid).bind(2, e.pfid).bind(3, e.path).bind(4, e.type).bind(5, e.virt).bind(6, e.meta)
        .bind(7, unloaded ? 0 : 1).run();
    v.bind(1, e.fid).run();
  }
}

// Gives the entry `pfid` and what lies up to `level` steps below it, as two statements with the
// rows to bind to them. With level 1 the children are listed and folders among them are marked not
// loaded; with level 2 the children are loaded and the folders below them are not.
Value StandinStore::partial_catalogue(const std::string& uid, std::int64_t pfid, int level) {
  std::lock_guard g(mutex_);
  const std::vector<Entry> entries = load_entries(uid);
  std::unordered_map<std::int64_t, std::vector<const Entry*>> children;
  const Entry* top = nullptr;
  for (const Entry& e : entries) {
    children[e.pfid].push_back(&e);
    if (e.fid == pfid) top = &e;
  }
  if (!top) throw HttpError(404, "no such entry");
  Value rows = Value::array();
  std::vector<std::int64_t> fids;
  const auto add = [&](const Entry& e, bool loaded) {
    rows.push_back({e.fid, e.pfid, e.path, e.type, e.virt, e.meta, loaded ? 1 : 0});
    fids.push_back(e.fid);
  };
  add(*top, true);
  std::vector<std::pair<const Entry*, int>> todo{{top, 0}};
  while (!todo.empty()) {
    // Taken as a copy, since pop_back and the emplace_back below would invalidate a reference into
    // the vector.
    const auto [e, depth] = todo.back();
    todo.pop_back();
    if (depth >= level) continue;
    for (const Entry* c : children[e->fid]) {
      add(*c, c->type != "Dir" || depth + 1 < level);
      todo.emplace_back(c, depth + 1);
    }
  }
  return Value::array({Value{{"sql", kPartialFileSql}, {"data", rows}},
                       Value{{"sql", kPartialVersionSql}, {"data", versions_of(fids)}}});
}

// ---- Restorations -----------------------------------------------------------------------

std::int64_t StandinStore::start_restoration(const std::string& uid, const std::string& b64path) {
  std::lock_guard g(mutex_);
  Stmt(db_, "INSERT INTO restorations (uid, b64path) VALUES (?, ?)").bind(1, uid).bind(2, b64path).run();
  return sqlite3_last_insert_rowid(db_);
}

void StandinStore::stop_restoration(const std::string& uid, const FormFields& fields) {
  std::lock_guard g(mutex_);
  Stmt(db_, "UPDATE restorations SET stopped = 1, total = ?, total_size = ? "
            "WHERE CAST(id AS TEXT) = ? AND CAST(uid AS TEXT) = ?")
      .bind(1, field(fields, "total")).bind(2, field(fields, "total_size"))
      .bind(3, field(fields, "restoration_id")).bind(4, uid).run();
  // An id that is unknown, or belongs to another client, changes no row and is answered with a
  // 404.
  if (sqlite3_changes(db_) == 0) throw HttpError(404, "no such restoration");
}

// Lists the entry `fid` and what lies up to `depth` steps below it, as they stood at backup `bid`;
// depth 0 gives the entry alone. An unknown fid is a 404, but an entry that did not exist at that
// backup gives an empty list.
std::vector<StandinStore::RestoreEntry> StandinStore::restore_entries(const std::string& uid, std::int64_t fid,
                                                                      const std::string& bid, int depth) {
  std::lock_guard g(mutex_);
  // Only the entries below the requested one are read (a restore asks once per folder).
  std::deque<Entry> entries;
  // Reads all rows before returning, so that the one statement for children can be bound again for
  // the next folder. The pointers it returns stay valid because a deque does not move its elements
  // when more are added at the end.
  const auto read_rows = [&](Stmt& stmt) {
    std::vector<const Entry*> rows;
    while (stmt.step()) {
      entries.push_back({stmt.integer(0), stmt.integer(1), stmt.text(2), stmt.text(3), stmt.integer(4), stmt.text(5)});
      rows.push_back(&entries.back());
    }
    stmt.reset();
    return rows;
  };
  // Statements kept between requests: a restore asks once per folder.
  CachedStmt by_fid(cached("SELECT fid, pfid, path, type, virtual, meta FROM f WHERE fid = ? AND CAST(uid AS TEXT) = ?"));
  by_fid->bind(1, fid).bind(2, uid);
  const std::vector<const Entry*> found_top = read_rows(*by_fid);
  if (found_top.empty()) throw HttpError(404, "no such entry");
  const Entry* top = found_top.front();
  CachedStmt by_parent(cached("SELECT fid, pfid, path, type, virtual, meta FROM f WHERE pfid = ? AND CAST(uid AS TEXT) = ? ORDER BY fid"));
  const auto children_of = [&](std::int64_t parent) {
    by_parent->bind(1, parent).bind(2, uid);
    return read_rows(*by_parent);
  };
  // Picks the newest version at or before the backup. For an entry with versions in the first and
  // third backups, asking for the second gives the version of the first. The text without a bound
  // has one parameter, so `take` binds the bid only with the other.
  CachedStmt latest_stmt(cached(latest_bound(bid)
                                    ? "SELECT type, meta, sha FROM v WHERE fid = ? AND bid <= ? ORDER BY bid DESC LIMIT 1"
                                    : "SELECT type, meta, sha FROM v WHERE fid = ? ORDER BY bid DESC LIMIT 1"));
  Stmt& latest = *latest_stmt;
  std::vector<RestoreEntry> out;
  // Adds `e` when it exists at the backup; false when it does not.
  const auto take = [&](const Entry& e) {
    latest.bind(1, e.fid);
    if (latest_bound(bid)) latest.bind(2, bid);
    const bool found = latest.step();
    RestoreEntry r{e.path, e.type, found ? latest.text(2) : std::string(), nullptr, {}};
    const std::string type = found ? latest.text(0) : std::string();
    const std::string meta = found ? latest.text(1) : e.meta;
    // The columns have been copied into strings by now; the reset would make them unreadable, and
    // it is needed before the next bind.
    latest.reset();
    // A virtual entry is kept even without a version, with the meta of its row in f; others need a
    // version that is not "deleted".
    if ((!found || type == "deleted") && e.virt != 1) return false;
    // Parsed without exceptions: meta that is not JSON, an empty text included, becomes null
    // instead of failing the restore.
    r.meta = Value::parse(meta, nullptr, false);
    if (r.meta.is_discarded()) r.meta = nullptr;
    if (r.type == "File" && !r.sha.empty()) {
      if (auto c = content_locked(r.sha)) r.content = std::move(*c);
    }
    out.push_back(std::move(r));
    return true;
  };
  std::vector<std::pair<const Entry*, int>> todo;
  if (take(*top)) todo.emplace_back(top, 0);
  while (!todo.empty()) {
    const auto [e, d] = todo.back();
    todo.pop_back();
    if (d >= depth) continue;
    for (const Entry* c : children_of(e->fid)) {
      // A folder that did not exist at the backup is not entered, so nothing below it is listed
      // either.
      if (take(*c)) todo.emplace_back(c, d + 1);
    }
  }
  return out;
}

}  // namespace vclient::testing
