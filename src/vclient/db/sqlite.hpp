// A small RAII layer over SQLite's C API, shaped for the job catalogue.
//
// `SqliteConnection` owns one `sqlite3*`; `SqliteStatement` owns one prepared statement and
// keeps the connection's handle alive until it is finalised. Rows come back as row maps
// (`Value` objects from result column name to value). Transactions follow the catalogue's
// habits: a statement that changes rows (INSERT, UPDATE, DELETE, REPLACE) opens a transaction
// when none is open, `commit` ends it, and `close` drops what was not committed.
// Every connection is opened in defensive mode with trusted schema off and double-quoted
// string literals accepted in statements.
// Threads: a connection and its statements are used by the thread that opened it only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/value.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vclient {

// A failure reported by the database engine. The message reads "sqlite: <file>: <cause>".
class SqliteError : public Error {
 public:
  SqliteError(const std::string& message, int code) : Error(message), code_(code) {}
  // The engine's primary result code (SQLITE_ERROR, SQLITE_AUTH, SQLITE_NOTADB ...).
  [[nodiscard]] int code() const noexcept { return code_; }

 private:
  int code_;
};

// What the engine asks the authorizer about while it prepares a statement.
struct AuthRequest {
  int action;              // SQLITE_INSERT, SQLITE_ATTACH ...
  std::string_view arg1;   // meaning depends on `action` (table, pragma, file ...)
  std::string_view arg2;
  std::string_view database;
  std::string_view trigger;
};

// Returns true to allow the action; anything else (false or an exception) denies it.
using Authorizer = std::function<bool(const AuthRequest&)>;

// The name of an authorizer action code ("INSERT", "ATTACH", "CREATE_TRIGGER" ...).
[[nodiscard]] std::string auth_action_name(int action);

namespace detail {
struct SqliteHandle;
}

class SqliteStatement {
 public:
  SqliteStatement(std::shared_ptr<detail::SqliteHandle> handle, sqlite3_stmt* stmt, bool changes_rows);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Rewinds the statement and clears its parameters, discarding any unread row.
  void reset() noexcept;

  // Rewinds the statement, discarding any unread row; parameters keep their values.
  void rewind() noexcept;

  // Binds one parameter ("?" number `index`, from 1). Requires: the statement is rewound.
  void bind_int(int index, std::int64_t value);
  void bind_text(int index, std::string_view value);
  // Binds `value` without copying it: the text must stay alive and unchanged until the
  // statement is `reset` (which clears it) or the parameter is bound again.
  void bind_text_borrowed(int index, std::string_view value);

  // Binds `params` (an array, or null for none) to the "?" marks in order, after a rewind.
  // Integers, reals, texts, null, binary and true/false (as 1/0) are accepted.
  // Throws `ValueError` when the number of values differs from the statement's parameter
  // count or an integer does not fit 64 bits, `TypeError` for an array or object value.
  void bind_all(const Value& params);

  // Runs the statement to its next row; returns true when a row is ready, false when done
  // (and again false on every later call until `reset`).
  // Opens a transaction first when the statement changes rows and none is open.
  // Throws `SqliteError` on an engine error, `Error` on a closed connection.
  bool step();

  // The row map of the current row: column name (or alias, or expression text) to value;
  // a later column with the same name replaces an earlier one. Requires: `step` returned true.
  [[nodiscard]] Value row() const;
  // The row map of the first `columns` columns of the current row.
  [[nodiscard]] Value row(int columns) const;
  // Column `i` of the current row as a value.
  [[nodiscard]] Value column(int i) const;
  // Column `i` of the current row read in place, for callers that need one typed field:
  // its type (SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL ...), its integer value, and its text
  // (valid until the next step, reset or column read of the statement).
  [[nodiscard]] int column_type(int i) const;
  [[nodiscard]] std::int64_t column_int(int i) const;
  [[nodiscard]] std::string_view column_text(int i) const;
  [[nodiscard]] int column_count() const;

  // Steps until the end and returns every remaining row.
  std::vector<Value> fetch_all();
  // Steps up to `n` rows; fewer (or none) at the end.
  std::vector<Value> fetch_many(std::size_t n);
  // Steps once; the row map, or null when the statement is done.
  Value fetch_one();

  [[nodiscard]] sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  [[noreturn]] void fail(int rc) const;

  std::shared_ptr<detail::SqliteHandle> handle_;
  sqlite3_stmt* stmt_;
  bool changes_rows_;
  bool running_ = false;
  bool finished_ = false;
};

class SqliteConnection {
 public:
  // Opens (creating when missing) the database file `path`, with a busy timeout of 5 s.
  // Throws `SqliteError` when the engine cannot open it.
  explicit SqliteConnection(const std::string& path);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Prepares one statement. Text after it other than blanks, ";" or comments is refused
  // with `ValueError` before anything runs; an engine error (including an authorizer
  // refusal) throws `SqliteError`.
  SqliteStatement prepare(std::string_view sql);

  // The connection's own prepared copy of `sql`, rewound (parameters keep old values).
  // The reference stays valid until `close`; use it for statements read to the end (or
  // abandoned) before the next call with the same text.
  SqliteStatement& cached(const std::string& sql);

  // Runs the connection's cached copy of `sql` (see `cached`) with `params` (see
  // `bind_all`) and returns the row map of its first row, or nothing when it gives none.
  // Throws as `bind_all` and `step` do.
  [[nodiscard]] std::optional<Value> query_one(const std::string& sql, const Value& params);

  // Runs one statement over each parameter row of `rows` (an array of arrays), in order,
  // stopping at the first failure (whose error is thrown).
  void execute_many(SqliteStatement& statement, const Value& rows);

  // Runs `sql` (no parameters, rows ignored); meant for the connection's own control
  // statements (SAVEPOINT, RELEASE, CREATE INDEX ...).
  void exec(const std::string& sql);

  // Commits the open transaction, if any.
  void commit();
  // True while a transaction is open.
  [[nodiscard]] bool in_transaction() const;
  // Closes the connection; changes not yet committed are discarded. Idempotent.
  void close() noexcept;
  [[nodiscard]] bool is_open() const noexcept;
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Installs `authorizer` until the returned guard ends; while it is installed every
  // statement prepared on this connection is checked by it. A denial makes `prepare` throw
  // `SqliteError` (code SQLITE_AUTH) whose message names the action.
  class AuthorizerGuard {
   public:
    AuthorizerGuard(SqliteConnection& con, Authorizer authorizer);
    ~AuthorizerGuard();
    AuthorizerGuard(const AuthorizerGuard&) = delete;
    AuthorizerGuard& operator=(const AuthorizerGuard&) = delete;

   private:
    SqliteConnection& con_;
  };

  // What statements may make the engine do while a BoundsGuard lives.
  struct Bounds {
    int max_length;            // bytes of one text, blob or row
    int max_sql_length;        // bytes of one statement's text
    int max_variables;         // highest "?" number of one statement
    std::uint64_t max_steps;   // engine instructions of all statements run under the guard
  };

  // Applies `bounds` until the guard ends. A value, parameter or statement over its bound
  // fails with `SqliteError` (its cause names the bound: "string or blob too big",
  // "statement too long", "variable number must be between ..."); once the statements have run `max_steps` instructions together, the running one stops
  // with `SqliteError` (SQLITE_INTERRUPT) whose message names the budget, and so does every
  // later one. Stopping a statement that changes rows makes the engine roll back the whole
  // open transaction. Counted, never timed.
  class BoundsGuard {
   public:
    BoundsGuard(SqliteConnection& con, const Bounds& bounds);
    ~BoundsGuard();
    BoundsGuard(const BoundsGuard&) = delete;
    BoundsGuard& operator=(const BoundsGuard&) = delete;

   private:
    SqliteConnection& con_;
    int saved_length_;
    int saved_sql_length_;
    int saved_variables_;
  };

 private:
  friend class SqliteStatement;
  [[nodiscard]] sqlite3* db() const;

  std::string path_;
  std::shared_ptr<detail::SqliteHandle> handle_;
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

}  // namespace vclient
