/*
 * Turns SQLite's C calls into values that hold either a result or an SqliteError built from the
 * connection's last error. A typical command goes through Connection::cached, which prepares the
 * SQL once and lends the statement out; the caller then binds, steps, and reads columns while a
 * row is current. Statements use the raw handle of the connection that made them, so closing
 * starts by dropping the cached ones. Transaction sends BEGIN, COMMIT and ROLLBACK through the
 * same cache.
 */
#include "library/sqlite/util/connection.hpp"

#include "library/expected/try.hpp"

#include <limits>

#include <fmt/format.h>

namespace dropnote::sqlite {

std::string_view type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
  }
  return "Unknown";
}

// ---- Statement ----

SqliteError Statement::last_error(int rc) const {
  // With extended codes on, sqlite3_extended_errcode names the precise failure (for example a
  // CHECK or FOREIGN KEY constraint).
  const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  // A connection code of 0 means SQLite recorded no error there, so the caller's rc is kept and a
  // failure cannot be reported as success.
  return SqliteError::result_code(code ? code : rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

Result<void> Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind(int index, std::uint64_t value) {
  // SQLite integers are signed: 9223372036854775807 still fits, while one more would turn negative
  // in the cast below.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        SqliteError::to_sql(fmt::format("{} does not fit into a signed 64-bit integer", value)));
  }
  return bind(index, static_cast<std::int64_t>(value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away before step().
  if (int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK) {
    return std::unexpected(last_error(rc));
  }
  return {};
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob still binds as a BLOB, not as NULL.
  static const std::uint8_t empty = 0;
  // An empty span may carry a null pointer, which SQLite would bind as NULL; the static byte gives
  // it a real address with length 0.
  const void* data = blob.empty() ? &empty : blob.data();
  if (int rc = sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT); rc != SQLITE_OK) {
    return std::unexpected(last_error(rc));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto error = last_error(rc);
  // The error is taken first because later SQLite calls may overwrite the connection's code and
  // message. The reset then makes the statement ready to run again.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

Result<std::int64_t> Statement::execute() {
  for (;;) {
    DROPNOTE_TRY_ASSIGN(auto row, step());
    // Returned rows are stepped over unread. SQLite's counter covers the latest INSERT, UPDATE or
    // DELETE, so after a statement such as BEGIN it still holds an earlier count.
    if (!row) return sqlite3_changes64(db_);
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so without this the next user of a cached statement
  // could run with old parameters.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  // SQLite answers null for a column index out of range or when memory runs out, and a std::string
  // cannot be built from null.
  return name ? name : "";
}

SqliteError Statement::invalid_type(int col) const {
  auto e = SqliteError::of(SqliteError::Kind::InvalidColumnType);
  e.column = col;
  e.column_name = column_name(col);
  e.column_type = type_name(column_type(col));
  return e;
}

// For row mappers that read a value but cannot convert it. The column type comes from the current
// row, so call this before the next step or reset.
SqliteError Statement::conversion_failure(int col, std::string message) const {
  auto e = SqliteError::of(SqliteError::Kind::FromSqlConversionFailure, std::move(message));
  e.column = col;
  e.column_name = column_name(col);
  e.column_type = type_name(column_type(col));
  return e;
}

Result<std::string> Statement::get_text(int col) const {
  // The type is checked before the read because sqlite3_column_text converts: an integer 5 would
  // come back as "5".
  if (column_type(col) != SQLITE_TEXT) return std::unexpected(invalid_type(col));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked for after the text call, so that it counts the bytes of that UTF-8 form; using the size
  // also keeps NUL bytes inside the text.
  const int size = sqlite3_column_bytes(stmt_, col);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

Result<std::string> Statement::get_text_or_empty(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::string();
  return get_text(col);
}

Result<std::int64_t> Statement::get_i64(int col) const {
  // Without this check SQLite would convert silently, for example a Real 3.7 to 3.
  if (column_type(col) != SQLITE_INTEGER) return std::unexpected(invalid_type(col));
  return sqlite3_column_int64(stmt_, col);
}

Result<bool> Statement::get_bool(int col) const {
  DROPNOTE_TRY_ASSIGN(auto v, get_i64(col));
  return v != 0;
}

Result<std::uint64_t> Statement::get_u64(int col) const {
  DROPNOTE_TRY_ASSIGN(auto v, get_i64(col));
  // A stored -1 would otherwise come out of the cast as 18446744073709551615.
  if (v < 0) {
    auto e = SqliteError::of(SqliteError::Kind::IntegralValueOutOfRange);
    e.column = col;
    e.column_name = column_name(col);
    e.value = v;
    return std::unexpected(std::move(e));
  }
  return static_cast<std::uint64_t>(v);
}

Result<std::span<const std::uint8_t>> Statement::get_blob(int col) const {
  if (column_type(col) != SQLITE_BLOB) return std::unexpected(invalid_type(col));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a zero-length blob; that is a valid value, answered as an
  // empty span.
  if (!data || size <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(size));
}

Result<std::optional<std::span<const std::uint8_t>>> Statement::get_optional_blob(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<std::span<const std::uint8_t>>();
  DROPNOTE_TRY_ASSIGN(auto blob, get_blob(col));
  return std::optional<std::span<const std::uint8_t>>(blob);
}

// ---- Connection ----

SqliteError Connection::last_error(int rc) const {
  if (!db_) return SqliteError::result_code(rc, sqlite3_errstr(rc));
  const int code = sqlite3_extended_errcode(db_);
  return SqliteError::result_code(code ? code : rc, sqlite3_errmsg(db_));
}

Result<Connection> Connection::open(const std::string& path) {
  // c_str() ends at the first NUL for SQLite, so a longer path would silently open a file with a
  // shorter name.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(SqliteError::of(SqliteError::Kind::InvalidPath, "the path holds a NUL character"));
  }
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so callers must keep two
  // threads from using it at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Connection conn(db);  // closes the handle on every path, also after a failed open
  if (rc != SQLITE_OK) {
    // db stays null when SQLite could not allocate a handle; only the plain result code is left to
    // describe the failure then.
    return std::unexpected(db ? conn.last_error(rc) : SqliteError::result_code(rc, sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

void Connection::close() {
  cache_.clear();
  // With sqlite3_close_v2, a Statement from prepare() that is still alive delays the real close
  // until it is finalized, instead of making the close fail.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db_);
    // SQLite owns the message buffer, so it is copied before sqlite3_free, which accepts null.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(SqliteError::result_code(code ? code : rc, std::move(text)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql needs no closing NUL. The last argument is null, so text after
  // the first statement is ignored. The persistent flag tells SQLite to expect a long-lived
  // statement.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(db_, stmt);
}

// Leases for the same SQL text share one Statement, so they must not overlap: the end of one would
// reset the other's read. A failed prepare adds nothing to the cache.
Result<StatementLease> Connection::cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    DROPNOTE_TRY_ASSIGN(auto stmt, prepare(sql));
    it = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(stmt))).first;
  }
  return StatementLease(it->second.get());
}

// A limit of -1 asks for the current value without changing it.
int Connection::max_variables() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no database lock until the first read or write. SQLite refuses BEGIN inside an
  // open transaction, so these cannot be nested. The Connection must stay in place while the
  // Transaction points to it.
  if (auto r = conn.execute("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(&conn);
}

Result<void> Transaction::commit() {
  if (!conn_) return {};
  auto r = conn_->execute("COMMIT");
  if (!r) return std::unexpected(std::move(r.error()));  // the destructor rolls back
  // Disarms the destructor's rollback and makes a second commit() a successful no-op; connection()
  // must not be used from here on.
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  // Nothing to report: after a failed ROLLBACK SQLite has already ended the transaction itself.
  if (!sqlite3_get_autocommit(conn_->raw())) (void)conn_->execute("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace dropnote::sqlite
