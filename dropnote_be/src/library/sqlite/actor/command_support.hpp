// Shared pieces of the database actor's commands: error plumbing, new ids, IN-list chunking.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "library/expected/try.hpp"
#include "library/sqlite/db_error.hpp"
#include "library/sqlite/util/connection.hpp"

namespace dropnote::actor {

inline DbUtilError to_util(sqlite::SqliteError e) { return DbUtilError{std::move(e)}; }
inline DbUtilError to_util(DbUtilError e) { return e; }
inline DbUtilError custom(DbError e) { return DbUtilError{std::move(e)}; }

// A fresh version-4 UUID, hyphenated lower case.
std::string new_id();

// Runs `prefix` + "(?,?,...)" over `ids`, in as many statements as the connection's host
// parameter limit needs, calling `on_row` for every row. An empty list runs nothing.
template <class OnRow>
sqlite::Result<void> query_in_chunks(sqlite::Connection& conn, std::string_view prefix,
                                     const std::vector<std::string>& ids, OnRow&& on_row) {
  const std::size_t chunk = static_cast<std::size_t>(std::max(1, conn.max_variables()));
  for (std::size_t start = 0; start < ids.size(); start += chunk) {
    const std::size_t count = std::min(chunk, ids.size() - start);
    std::string sql(prefix);
    sql += '(';
    for (std::size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
    sql += ')';
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (std::size_t i = 0; i < count; ++i) {
      if (auto b = stmt->bind(static_cast<int>(i + 1), ids[start + i]); !b) return std::unexpected(std::move(b.error()));
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      if (auto r = on_row(static_cast<const sqlite::Statement&>(*stmt)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace dropnote::actor
