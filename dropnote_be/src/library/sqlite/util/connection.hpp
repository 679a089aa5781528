// A thin RAII layer over SQLite's C API: a connection with a cache of prepared statements, a
// statement with positional (`?`, `?N`) binds and strict column getters, and a transaction that
// rolls back unless committed.
//
// Guarantees: every failure is an SqliteError value (never an exception); a column getter fails
// on NULL or on a stored type other than the one asked for (InvalidColumnType, naming the column's
// index and name); a cached statement is reset and its binds cleared when its lease ends, so no
// read stays open between commands. A Connection is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "library/sqlite/util/sqlite_error.hpp"

namespace dropnote::sqlite {

template <class T> using Result = std::expected<T, SqliteError>;

// SQLite's name for a column's storage class, as shown in column errors.
std::string_view type_name(int sqlite_type);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      finalize();
      db_ = o.db_;
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }

  // Binds by 1-based parameter index.
  Result<void> bind(int index, std::nullptr_t);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  // Values above the largest signed 64-bit integer cannot be stored.
  Result<void> bind(int index, std::uint64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, std::span<const std::uint8_t> blob);
  Result<void> bind(int index, const std::vector<std::uint8_t>& blob) {
    return bind(index, std::span<const std::uint8_t>(blob));
  }

  // Binds the values to parameters 1..N in order.
  template <class... A> Result<void> bind_all(const A&... values) {
    int index = 0;
    Result<void> outcome;
    ((outcome ? (outcome = bind(++index, values), 0) : 0), ...);
    return outcome;
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs to completion; the rows changed by it.
  Result<std::int64_t> execute();
  void reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::string column_name(int col) const;

  Result<std::string> get_text(int col) const;
  Result<std::int64_t> get_i64(int col) const;
  Result<bool> get_bool(int col) const;  // any non-zero integer is true
  Result<std::uint64_t> get_u64(int col) const;  // a negative value is out of range
  // The blob's bytes, valid until the next step or reset.
  Result<std::span<const std::uint8_t>> get_blob(int col) const;
  // NULL reads as nothing; any other type but BLOB fails.
  Result<std::optional<std::span<const std::uint8_t>>> get_optional_blob(int col) const;
  // NULL reads as the empty text; any other type but TEXT fails.
  Result<std::string> get_text_or_empty(int col) const;

  SqliteError invalid_type(int col) const;
  SqliteError conversion_failure(int col, std::string message) const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void finalize() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  SqliteError last_error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A cached statement borrowed for one use; resets it when the lease ends.
class StatementLease {
 public:
  explicit StatementLease(Statement* stmt) : stmt_(stmt) {}
  StatementLease(StatementLease&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  StatementLease& operator=(StatementLease&&) = delete;
  ~StatementLease() {
    if (stmt_) stmt_->reset();
  }
  Statement* operator->() const { return stmt_; }
  Statement& operator*() const { return *stmt_; }

 private:
  Statement* stmt_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      db_ = std::exchange(o.db_, nullptr);
      cache_ = std::move(o.cache_);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Read-write, created when missing, URI file names allowed, extended result codes on.
  static Result<Connection> open(const std::string& path);

  Result<void> set_busy_timeout(int milliseconds);
  // Runs SQL text of one or more statements without parameters.
  Result<void> execute_batch(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // The statement for this SQL text, prepared once and kept for the connection's life.
  Result<StatementLease> cached(std::string_view sql);

  // Runs one statement with the given parameters; the rows changed.
  template <class... A> Result<std::int64_t> execute(std::string_view sql, const A&... params) {
    auto stmt = cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = (*stmt)->bind_all(params...); !b) return std::unexpected(std::move(b.error()));
    return (*stmt)->execute();
  }

  // Maps the first row; no row is QueryReturnedNoRows.
  template <class Map, class... A> auto query_row(std::string_view sql, Map&& map, const A&... params)
      -> Result<typename std::invoke_result_t<Map, const Statement&>::value_type> {
    auto stmt = cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = (*stmt)->bind_all(params...); !b) return std::unexpected(std::move(b.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(SqliteError::no_rows());
    return map(static_cast<const Statement&>(**stmt));
  }

  // Maps the first row, or answers nothing when there is none.
  template <class Map, class... A> auto query_optional_row(std::string_view sql, Map&& map, const A&... params)
      -> Result<std::optional<typename std::invoke_result_t<Map, const Statement&>::value_type>> {
    using T = typename std::invoke_result_t<Map, const Statement&>::value_type;
    auto stmt = cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = (*stmt)->bind_all(params...); !b) return std::unexpected(std::move(b.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<T>{};
    auto mapped = map(static_cast<const Statement&>(**stmt));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return std::optional<T>(std::move(*mapped));
  }

  // Maps every row in the order SQLite returns them; the first failing row fails the whole query.
  template <class Map, class... A> auto query_rows(std::string_view sql, Map&& map, const A&... params)
      -> Result<std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type>> {
    auto stmt = cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = (*stmt)->bind_all(params...); !b) return std::unexpected(std::move(b.error()));
    return collect_rows(**stmt, map);
  }

  template <class Map> static auto collect_rows(Statement& stmt, Map&& map)
      -> Result<std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<Map, const Statement&>::value_type> out;
    for (;;) {
      auto row = stmt.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      auto mapped = map(static_cast<const Statement&>(stmt));
      if (!mapped) return std::unexpected(std::move(mapped.error()));
      out.push_back(std::move(*mapped));
    }
  }

  // The most host parameters one statement may have on this connection.
  int max_variables() const;
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  SqliteError last_error(int rc) const;

  sqlite3* db_ = nullptr;
  // Statements must be finalized before the connection closes: close() clears this first.
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  Result<void> commit();
  Connection& connection() const { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  void rollback();
  Connection* conn_;
};

}  // namespace dropnote::sqlite
