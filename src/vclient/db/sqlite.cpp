/*
 * Wraps the SQLite C interface: opens and configures a connection, prepares single statements,
 * binds `Value` parameters, and turns result rows back into `Value` objects, with engine failures
 * thrown as `SqliteError`. A connection and its statements share one handle that records whether
 * the database is open, the authorizer and the step budget. A statement is prepared, bound,
 * stepped until it reports the end, then reset or rewound before it is bound again. The first step
 * of a row-changing statement begins a transaction, which stays open until `commit` or the close.
 * The two guards put restrictions on the connection for as long as they live.
 */
#include "vclient/db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "vclient/strings.hpp"

namespace vclient {

namespace detail {

// Shared by a connection and its statements, so that a statement can still be finalised
// (and can tell that it must not run) after its connection was closed.
struct SqliteHandle {
  // Not cleared by the close, so `open` must be tested before this pointer is used.
  sqlite3* db = nullptr;
  bool open = false;
  std::string path;
  Authorizer authorizer;   // installed while an AuthorizerGuard lives
  std::string denied;      // description of the last action the authorizer refused
  // The step budget of a BoundsGuard: progress calls left, and the budget's size.
  bool budget_on = false;
  // Means something only while `budget_on` is set.
  std::uint64_t progress_calls_left = 0;
  // Kept for the error message; the counter above does the limiting.
  std::uint64_t budget_steps = 0;
};

}  // namespace detail

namespace {

// The engine passes null for arguments an action does not have, and a string view must not be
// built from null.
std::string_view text_or_empty(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The engine's authorizer callback, asked while a statement is compiled. It denies when no
// authorizer is set. The refusal text is left in `denied` for `prepare` to report, for example
// "UPDATE f meta" for column meta of table f.
int authorize(void* context, int action, const char* a1, const char* a2, const char* db,
              const char* trigger) noexcept {
  auto* handle = static_cast<detail::SqliteHandle*>(context);
  bool allowed = false;
  try {
    allowed = handle->authorizer &&
              handle->authorizer(AuthRequest{action, text_or_empty(a1), text_or_empty(a2),
                                             text_or_empty(db), text_or_empty(trigger)});
    if (!allowed) {
      std::string what = auth_action_name(action);
      if (a1) what += std::string(" ") + a1;
      if (a2) what += std::string(" ") + a2;
      handle->denied = what;
    }
  } catch (...) {
    // An exception must not pass through the engine's C code, so it becomes a refusal.
    allowed = false;
  }
  return allowed ? SQLITE_OK : SQLITE_DENY;
}

// The engine calls the progress handler once per this many instructions.
constexpr int kStepsPerProgressCall = 1000;

// Counts the budget down. A budget of 10000 steps gives 10 calls: the first ten let the statement
// go on and the eleventh stops it, so it may overrun by about one interval.
int on_progress(void* context) noexcept {
  auto* handle = static_cast<detail::SqliteHandle*>(context);
  if (handle->progress_calls_left == 0) return 1;  // stops the running statement
  --handle->progress_calls_left;
  return 0;
}

// The cause of the engine's failure `rc`: the budget when it ran out, else the engine's text.
std::string engine_cause(const detail::SqliteHandle& handle, int rc) {
  // The low byte is the primary result code; the upper bits only refine it.
  if ((rc & 0xff) == SQLITE_INTERRUPT && handle.budget_on && handle.progress_calls_left == 0) {
    return strprintf("statement stopped: over the budget of %llu engine steps",
                     static_cast<unsigned long long>(handle.budget_steps));
  }
  return handle.open && handle.db ? sqlite3_errmsg(handle.db) : sqlite3_errstr(rc);
}

// Skips blanks and comments; returns the position of the next significant character.
std::size_t skip_blanks_and_comments(std::string_view s, std::size_t i, bool skip_semicolons) {
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c) || (skip_semicolons && c == ';')) {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      // A line comment or block comment that is not closed runs to the end of the text.
      const auto eol = s.find('\n', i);
      i = eol == std::string_view::npos ? s.size() : eol + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The statements that open a transaction when none is open: those whose first keyword is
// INSERT, UPDATE, DELETE or REPLACE.
bool changes_rows(std::string_view sql) {
  const auto start = skip_blanks_and_comments(sql, 0, false);
  auto end = start;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  const std::string_view word = sql.substr(start, end - start);
  return iequals(word, "INSERT") || iequals(word, "UPDATE") || iequals(word, "DELETE") ||
         iequals(word, "REPLACE");
}

// A null `db` stands for a connection that cannot be asked, and gives the general text for `rc`
// instead of the connection's last message.
[[noreturn]] void throw_engine_error(sqlite3* db, const std::string& path, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError("sqlite: " + path + ": " + message, rc & 0xff);
}

// Restricts what a database file can do through its own schema: defensive mode blocks SQL that
// could corrupt the file, and an untrusted schema may not call functions with side effects. The
// last switch lets a double-quoted name that matches no column be read as text in ordinary
// statements.
void configure(sqlite3* db, const std::string& path) {
  const auto set = [&](int option, int value) {
    if (sqlite3_db_config(db, option, value, nullptr) != SQLITE_OK) {
      throw_engine_error(db, path, SQLITE_ERROR);
    }
  };
  set(SQLITE_DBCONFIG_DEFENSIVE, 1);
  set(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0);
  set(SQLITE_DBCONFIG_DQS_DML, 1);
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
}

// Process-wide settings, made once before the engine starts (every database of this
// program is opened through this file, so the first connection comes first). The engine's
// memory statistics are not kept: they take a global lock on every allocation and nothing
// here reads them. A setting the engine refuses (it was started elsewhere) is skipped.
void configure_engine_once() {
  // The static initialiser runs once even when several threads open their first connection
  // together; `sqlite3_config` itself is not thread-safe.
  static const bool configured = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

// Gives the engine's constant without its prefix, used in refusal messages. A code not in the list
// keeps its number, as in "action 99".
std::string auth_action_name(int action) {
  switch (action) {
    case SQLITE_CREATE_INDEX: return "CREATE_INDEX";
    case SQLITE_CREATE_TABLE: return "CREATE_TABLE";
    case SQLITE_CREATE_TEMP_INDEX: return "CREATE_TEMP_INDEX";
    case SQLITE_CREATE_TEMP_TABLE: return "CREATE_TEMP_TABLE";
    case SQLITE_CREATE_TEMP_TRIGGER: return "CREATE_TEMP_TRIGGER";
    case SQLITE_CREATE_TEMP_VIEW: return "CREATE_TEMP_VIEW";
    case SQLITE_CREATE_TRIGGER: return "CREATE_TRIGGER";
    case SQLITE_CREATE_VIEW: return "CREATE_VIEW";
    case SQLITE_DELETE: return "DELETE";
    case SQLITE_DROP_INDEX: return "DROP_INDEX";
    case SQLITE_DROP_TABLE: return "DROP_TABLE";
    case SQLITE_DROP_TEMP_INDEX: return "DROP_TEMP_INDEX";
    case SQLITE_DROP_TEMP_TABLE: return "DROP_TEMP_TABLE";
    case SQLITE_DROP_TEMP_TRIGGER: return "DROP_TEMP_TRIGGER";
    case SQLITE_DROP_TEMP_VIEW: return "DROP_TEMP_VIEW";
    case SQLITE_DROP_TRIGGER: return "DROP_TRIGGER";
    case SQLITE_DROP_VIEW: return "DROP_VIEW";
    case SQLITE_INSERT: return "INSERT";
    case SQLITE_PRAGMA: return "PRAGMA";
    case SQLITE_READ: return "READ";
    case SQLITE_SELECT: return "SELECT";
    case SQLITE_TRANSACTION: return "TRANSACTION";
    case SQLITE_UPDATE: return "UPDATE";
    case SQLITE_ATTACH: return "ATTACH";
    case SQLITE_DETACH: return "DETACH";
    case SQLITE_ALTER_TABLE: return "ALTER_TABLE";
    case SQLITE_REINDEX: return "REINDEX";
    case SQLITE_ANALYZE: return "ANALYZE";
    case SQLITE_CREATE_VTABLE: return "CREATE_VTABLE";
    case SQLITE_DROP_VTABLE: return "DROP_VTABLE";
    case SQLITE_FUNCTION: return "FUNCTION";
    case SQLITE_SAVEPOINT: return "SAVEPOINT";
    case SQLITE_RECURSIVE: return "RECURSIVE";
    default: return strprintf("action %d", action);
  }
}

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(std::shared_ptr<detail::SqliteHandle> handle, sqlite3_stmt* stmt,
                                 bool changes_rows)
    : handle_(std::move(handle)), stmt_(stmt), changes_rows_(changes_rows) {}

// Also valid after the connection was closed: `sqlite3_close_v2` keeps the engine's object alive
// until its last statement is finalised.
SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : handle_(std::move(other.handle_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      changes_rows_(other.changes_rows_),
      running_(other.running_),
      finished_(other.finished_) {}

void SqliteStatement::fail(int rc) const {
  // After a close the engine's pointer must not be asked for a message, so null is passed instead.
  throw_engine_error(handle_->open ? handle_->db : nullptr, handle_->path, rc);
}

// Unlike `rewind`, also drops the bound values. The code returned by `sqlite3_reset` repeats the
// failure of the last step, which `step` has already thrown, so it is ignored.
void SqliteStatement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  running_ = false;
  finished_ = false;
}

void SqliteStatement::rewind() noexcept {
  if (!running_ && !finished_) return;  // never stepped since the last reset: nothing to undo
  sqlite3_reset(stmt_);
  running_ = false;
  finished_ = false;
}

// Parameter indexes start at 1. The engine refuses to bind while a statement is part way through
// its rows, so it must be rewound first.
void SqliteStatement::bind_int(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
}

void SqliteStatement::bind_text(int index, std::string_view value) {
  // The engine takes its own copy here, so `value` may go away once the call returns.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

// Binds a whole parameter row, after checking that it has exactly as many values as the statement
// has parameters: two marks and three values throw `ValueError`. If a value in the middle is
// refused, those before it stay bound, and the next `bind_all` replaces them.
void SqliteStatement::bind_all(const Value& params) {
  rewind();  // every parameter is bound below, so the old values need no clearing
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (!params.is_null() && !params.is_array()) {
    throw TypeError("sqlite: parameters must be an array, not " + std::string(params.type_name()));
  }
  // Null counts as an empty parameter row.
  const int given = params.is_array() ? static_cast<int>(params.size()) : 0;
  if (given != expected) {
    throw ValueError(strprintf("sqlite: wrong number of values: the statement uses %d, %d given",
                               expected, given));
  }
  for (int i = 0; i < given; ++i) {
    const Value& v = params[static_cast<std::size_t>(i)];
    const int index = i + 1;
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::value_t::null:
        rc = sqlite3_bind_null(stmt_, index);
        break;
      case Value::value_t::boolean:
        // SQLite has no boolean type; true and false are stored as 1 and 0.
        rc = sqlite3_bind_int64(stmt_, index, v.get<bool>() ? 1 : 0);
        break;
      case Value::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt_, index, v.get<std::int64_t>());
        break;
      case Value::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        // SQLite integers are signed 64-bit: 9223372036854775807 is accepted, while one more would
        // turn negative in the cast and is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw ValueError(strprintf("sqlite: parameter %d: integer too large", index));
        }
        rc = sqlite3_bind_int64(stmt_, index, static_cast<std::int64_t>(u));
        break;
      }
      case Value::value_t::number_float:
        rc = sqlite3_bind_double(stmt_, index, v.get<double>());
        break;
      case Value::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        // The length is passed explicitly, so text does not need a terminating zero.
        rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Value::value_t::binary: {
        const auto& b = v.get_binary();
        rc = sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
      default:
        // Arrays and objects end here; nested values are not turned into text.
        throw TypeError(strprintf("sqlite: parameter %d: unsupported type %s", index, v.type_name()));
    }
    if (rc != SQLITE_OK) fail(rc);
  }
}

// The engine keeps only the pointer, so the text must stay in place and unchanged until the
// parameter is bound again, `reset` clears it or the statement is destroyed. `rewind` does not
// release it.
void SqliteStatement::bind_text_borrowed(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

// Moves to the next row: true when there is one, false at the end. After the end it goes on
// returning false until a reset or rewind.
bool SqliteStatement::step() {
  if (!handle_->open) throw Error("sqlite: " + handle_->path + ": the database is closed");
  if (finished_) return false;  // stepping again would silently rerun the statement
  // Only the first step of a run can begin a transaction, and only when none is open. Of two
  // INSERTs in a row, the first sends BEGIN and the second joins it, so both wait for the same
  // commit.
  if (!running_ && changes_rows_ && sqlite3_get_autocommit(handle_->db)) {
    char* message = nullptr;
    const int rc = sqlite3_exec(handle_->db, "BEGIN", nullptr, nullptr, &message);
    // The message can be freed at once, since `fail` takes its text from the connection.
    sqlite3_free(message);
    if (rc != SQLITE_OK) fail(rc);
  }
  running_ = true;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    finished_ = true;
    return false;
  }
  // The error text lives on the connection; read it before the reset overwrites it.
  const std::string message = engine_cause(*handle_, rc);
  // Leaves the statement ready to be bound and run again; its bound values are kept.
  sqlite3_reset(stmt_);
  running_ = false;
  throw SqliteError("sqlite: " + handle_->path + ": " + message, rc & 0xff);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

// Copies the value out, so the result stays valid after the next step. SQL NULL becomes a null
// `Value`.
Value SqliteStatement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: {
      // The pointer is fetched before the length, the order the engine requires, because fetching
      // the text may convert it and change its size.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
      return Value::binary(std::vector<std::uint8_t>(p, p + n));
    }
    default:
      return nullptr;
  }
}

// To be asked before the value is read in another type, since such a read may convert the column.
int SqliteStatement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

// The engine converts other types, and NULL reads as 0; `column_type` tells them apart.
std::int64_t SqliteStatement::column_int(int i) const { return sqlite3_column_int64(stmt_, i); }

// The view points into the engine's memory and ends with the next step, reset or conversion of the
// column. NULL and empty text both give an empty view.
std::string_view SqliteStatement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

Value SqliteStatement::row() const { return row(column_count()); }

// Maps only the first `columns` columns, or all of them when fewer exist. When two share a name,
// the later one wins.
Value SqliteStatement::row(int columns) const {
  Value out = Value::object();
  const int n = std::min(columns, column_count());
  out.get_ref<Value::object_t&>().reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[sqlite3_column_name(stmt_, i)] = column(i);
  return out;
}

// Collects from the current position to the end, and does not rewind: a second call returns no
// rows.
std::vector<Value> SqliteStatement::fetch_all() {
  std::vector<Value> rows;
  while (step()) rows.push_back(row());
  return rows;
}

// The size is tested before stepping, so no row is read and lost beyond the batch. Five rows taken
// with `n` = 2 come as 2, 2, 1 and then none.
std::vector<Value> SqliteStatement::fetch_many(std::size_t n) {
  std::vector<Value> rows;
  while (rows.size() < n && step()) rows.push_back(row());
  return rows;
}

// Leaves the statement on its row, with its read still open until it is reset, rewound or
// destroyed.
Value SqliteStatement::fetch_one() { return step() ? row() : Value(nullptr); }

// ---- SqliteConnection ----

SqliteConnection::SqliteConnection(const std::string& path)
    : path_(path), handle_(std::make_shared<detail::SqliteHandle>()) {
  // Statements may outlive the connection and still need the path for their messages.
  handle_->path = path;
  // Must precede the first open, which starts the engine; after that the setting is refused.
  configure_engine_once();
  sqlite3* db = nullptr;
  // NOMUTEX turns off the engine's lock on the connection, so two threads must not use it or its
  // statements at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back an object: its message is read first, then it is closed.
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError("sqlite: " + path + ": " + message, rc & 0xff);
  }
  try {
    configure(db, path);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the engine's object has to be
    // closed here.
    sqlite3_close_v2(db);
    throw;
  }
  handle_->db = db;
  handle_->open = true;
}

SqliteConnection::~SqliteConnection() { close(); }

sqlite3* SqliteConnection::db() const {
  if (!handle_->open) throw Error("sqlite: " + path_ + ": the database is closed");
  return handle_->db;
}

// Compiles exactly one statement. Only the first is compiled by the engine, which reports where it
// stopped; the rest of the text must then hold nothing but blanks, comments and semicolons.
SqliteStatement SqliteConnection::prepare(std::string_view sql) {
  sqlite3* const database = db();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Cleared so that an earlier refusal is not reported for this statement.
  handle_->denied.clear();
  const int rc = sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_AUTH && !handle_->denied.empty()) {
      throw SqliteError("sqlite: " + path_ + ": not authorized: " + handle_->denied, SQLITE_AUTH);
    }
    throw SqliteError("sqlite: " + path_ + ": " + engine_cause(*handle_, rc), rc & 0xff);
  }
  // Wrapped before the checks below, so that the statement is finalised when one of them throws.
  SqliteStatement statement(handle_, stmt, changes_rows(sql));
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (!stmt) throw ValueError("sqlite: " + path_ + ": no statement to run");
  const auto consumed = static_cast<std::size_t>(tail - sql.data());
  // "DELETE FROM f; -- done" passes, while "DELETE FROM f; DELETE FROM v" is refused.
  if (skip_blanks_and_comments(sql, consumed, true) != sql.size()) {
    throw ValueError("sqlite: " + path_ + ": only one statement may be run at a time");
  }
  return statement;
}

// Returns the one statement kept for this exact text, rewound but with its old values still bound.
// Two uses of the same text cannot be read side by side, as the second rewinds the first. The
// reference stays valid while the cache grows and ends with `close`.
SqliteStatement& SqliteConnection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    it = cache_.emplace(sql, std::make_unique<SqliteStatement>(prepare(sql))).first;
  } else {
    it->second->rewind();
  }
  return *it->second;
}

// Takes at most one row and rewinds, so that the cached statement does not keep a read open on the
// database.
std::optional<Value> SqliteConnection::query_one(const std::string& sql, const Value& params) {
  SqliteStatement& statement = cached(sql);
  statement.bind_all(params);
  std::optional<Value> row;
  if (statement.step()) row = statement.row();
  statement.rewind();
  return row;
}

// Runs the statement once per parameter row, all within one transaction when it changes rows. If
// the third row fails, the changes of the first two normally stay pending, and undoing them is
// left to the caller.
void SqliteConnection::execute_many(SqliteStatement& statement, const Value& rows) {
  if (!rows.is_array()) {
    throw TypeError("sqlite: parameter rows must be an array, not " + std::string(rows.type_name()));
  }
  for (const Value& params : rows) {
    statement.bind_all(params);
    // Steps to the end even if the statement returns rows, which are dropped.
    while (statement.step()) {
    }
  }
  statement.reset();
}

void SqliteConnection::exec(const std::string& sql) {
  auto statement = prepare(sql);
  while (statement.step()) {
  }
}

void SqliteConnection::commit() {
  // The engine reports an error for COMMIT without a transaction, so it is sent only when one is
  // open.
  if (in_transaction()) exec("COMMIT");
}

// The engine leaves autocommit mode while a transaction is open, and returns to it by itself when
// it rolls one back after a serious error.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db()) == 0; }

bool SqliteConnection::is_open() const noexcept { return handle_->open; }

void SqliteConnection::close() noexcept {
  if (!handle_->open) return;
  // Finalises the cached statements while the database is still open; references obtained from
  // `cached` end here.
  cache_.clear();
  // Statements still held elsewhere keep the handle as a zombie until they are finalised;
  // an open transaction is rolled back.
  sqlite3_close_v2(handle_->db);
  handle_->open = false;
}

// Installs the authorizer on the connection. Guards of this kind do not nest: the end of an inner
// one removes the check altogether and does not bring back the outer one.
SqliteConnection::AuthorizerGuard::AuthorizerGuard(SqliteConnection& con, Authorizer authorizer)
    : con_(con) {
  con_.handle_->authorizer = std::move(authorizer);
  sqlite3_set_authorizer(con_.db(), authorize, con_.handle_.get());
}

SqliteConnection::AuthorizerGuard::~AuthorizerGuard() {
  // The engine's callback goes first: left in place with an empty authorizer, it would refuse
  // every action.
  if (con_.handle_->open) sqlite3_set_authorizer(con_.handle_->db, nullptr, nullptr);
  con_.handle_->authorizer = nullptr;
}

// Lowers the engine's limits and starts the step budget. `sqlite3_limit` returns the previous
// value, which the destructor puts back. The budget is common to all statements run while the
// guard lives.
SqliteConnection::BoundsGuard::BoundsGuard(SqliteConnection& con, const Bounds& bounds) : con_(con) {
  sqlite3* const db = con_.db();
  saved_length_ = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, bounds.max_length);
  saved_sql_length_ = sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, bounds.max_sql_length);
  saved_variables_ = sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, bounds.max_variables);
  detail::SqliteHandle& handle = *con_.handle_;
  handle.budget_on = true;
  handle.budget_steps = bounds.max_steps;
  // Whole intervals only: 102000000 steps give 102000 calls, and a budget under 1000 steps stops a
  // statement at its first progress call.
  handle.progress_calls_left = bounds.max_steps / kStepsPerProgressCall;
  sqlite3_progress_handler(db, kStepsPerProgressCall, on_progress, &handle);
}

SqliteConnection::BoundsGuard::~BoundsGuard() {
  detail::SqliteHandle& handle = *con_.handle_;
  handle.budget_on = false;
  // Once the connection is closed there are no limits left to restore, and its pointer must not be
  // used.
  if (!handle.open) return;
  sqlite3_progress_handler(handle.db, 0, nullptr, nullptr);
  sqlite3_limit(handle.db, SQLITE_LIMIT_LENGTH, saved_length_);
  sqlite3_limit(handle.db, SQLITE_LIMIT_SQL_LENGTH, saved_sql_length_);
  sqlite3_limit(handle.db, SQLITE_LIMIT_VARIABLE_NUMBER, saved_variables_);
}

}  // namespace vclient
