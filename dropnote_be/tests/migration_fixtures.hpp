// Databases at earlier schema versions for the migration tests: the 1.0.0 schema as earlier
// versions of the node wrote it, databases at any later version made by running the project's
// own migrations up to it, plain-SQL helpers to seed and inspect them, and a description of a
// schema (columns, foreign keys, indexes) that tests compare with hand-written expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "library/sqlite/migrations/migration_runner.hpp"
#include "library/sqlite/util/connection.hpp"
#include "storage_test_support.hpp"

namespace dropnote::testing {

// The schema at 1.0.0. Not made by this code base any more; the migrations start from it.
inline constexpr const char* kSchema1_0_0 = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version TEXT NOT NULL);
CREATE TABLE dropnotes (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused')),
    access_type TEXT NOT NULL
);
CREATE TABLE dropnote_audience (
    dropnote_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (dropnote_id, peer_id),
    FOREIGN KEY (dropnote_id) REFERENCES dropnotes(id) ON DELETE CASCADE
);
CREATE TABLE contacts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE peers (
    id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    contact_id TEXT NOT NULL,
    multiaddr TEXT NOT NULL,
    is_active BOOLEAN NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (id, contact_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE
);
CREATE TABLE remote_dropnotes (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE pending_files (
    id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL,
    target_dropnote_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'Pending' CHECK (status IN ('Pending', 'Sending', 'Sent', 'Rejected', 'Failed')),
    created_at TEXT NOT NULL,
    FOREIGN KEY (target_dropnote_id) REFERENCES remote_dropnotes(id)
);
CREATE TABLE node_keys (
    id INTEGER PRIMARY KEY,
    key_bytes BLOB NOT NULL
);
INSERT INTO schema_version (version) VALUES ('1.0.0');
)sql";

// A connection like the node's (foreign keys on), or one that lets a test store what the
// constraints forbid.
inline sqlite::Connection open_raw(const std::string& path, bool foreign_keys = true) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) throw std::runtime_error("cannot open " + path + ": " + conn.error().display());
  auto pragma = conn->execute_batch(foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  if (!pragma) throw std::runtime_error(pragma.error().display());
  return std::move(*conn);
}

inline void sql(sqlite::Connection& conn, const std::string& statements) {
  auto r = conn.execute_batch(statements.c_str());
  ASSERT_TRUE(r) << r.error().display() << "\nin: " << statements;
}

// Every row of a query, its columns joined by '|', NULL shown as "NULL".
inline std::vector<std::string> rows(sqlite::Connection& conn, const std::string& query) {
  auto stmt = conn.prepare(query);
  if (!stmt) throw std::runtime_error(stmt.error().display() + " in: " + query);
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) throw std::runtime_error(row.error().display() + " in: " + query);
    if (!*row) return out;
    std::string line;
    for (int col = 0; col < stmt->column_count(); ++col) {
      if (col) line += '|';
      const auto* text = sqlite3_column_text(stmt->raw(), col);
      line += stmt->column_type(col) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(text);
    }
    out.push_back(std::move(line));
  }
}

inline std::int64_t count(sqlite::Connection& conn, const std::string& query) {
  return std::stoll(rows(conn, query).at(0));
}

inline std::string stored_version(sqlite::Connection& conn) {
  return rows(conn, "SELECT version FROM schema_version").at(0);
}

// Keeps the info lines of building fixtures out of the test output; restores the default filter,
// so builders are not used while a CapturedOutput is alive.
class QuietLog {
 public:
  QuietLog() { log::init(log::Filter::parse("warn"), false); }
  ~QuietLog() { log::init(log::Filter::info(), false); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

// Applies, with the runner's own step, every migration between the stored version and `target`.
inline void migrate_to(sqlite::Connection& conn, std::string_view target) {
  QuietLog quiet;
  const auto to = *SemVer::parse(target);
  const auto from = *SemVer::parse(stored_version(conn));
  for (const auto& migration : all_migrations()) {
    if (migration.from < from || migration.to > to) continue;
    auto r = apply_migration(conn, migration);
    ASSERT_TRUE(r) << migration.description << ": " << r.error().display();
  }
  ASSERT_EQ(stored_version(conn), std::string(target));
}

// A new database file at `version` (1.0.0 or any `to` of the migration list).
inline sqlite::Connection database_at(const std::string& path, std::string_view version) {
  auto conn = open_raw(path);
  sql(conn, kSchema1_0_0);
  migrate_to(conn, version);
  return conn;
}

// Tables in name order with their columns ("name TYPE NOT NULL DEFAULT x PKn"), foreign keys
// ("FK col -> table(col) ON DELETE action", by column) and indexes other than those of primary keys
// ("INDEX name UNIQUE (cols)"; UNIQUE constraints show as "UNIQUE (cols)").
inline std::vector<std::string> describe_schema(sqlite::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& table :
       rows(conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    for (const auto& column : rows(conn, "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END"
                                         " || COALESCE(' DEFAULT ' || dflt_value, '')"
                                         " || CASE WHEN pk > 0 THEN ' PK' || pk ELSE '' END"
                                         " FROM pragma_table_info('" + table + "') ORDER BY cid")) {
      out.push_back(table + ": " + column);
    }
    for (const auto& fk : rows(conn, "SELECT 'FK ' || \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ') ON DELETE ' || on_delete"
                                     " FROM pragma_foreign_key_list('" + table + "') ORDER BY \"from\"")) {
      out.push_back(table + ": " + fk);
    }
    for (const auto& index : rows(conn, "SELECT name, \"unique\", origin FROM pragma_index_list('" + table +
                                            "') WHERE origin <> 'pk' ORDER BY name")) {
      const auto name = index.substr(0, index.find('|'));
      const bool unique = index.find("|1|") != std::string::npos;
      std::string cols;
      for (const auto& col : rows(conn, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
        cols += (cols.empty() ? "" : ", ") + col;
      }
      const bool constraint = index.ends_with("|u");
      out.push_back(table + ": " + (constraint ? "" : "INDEX " + name + " ") + (unique ? "UNIQUE " : "") + "(" + cols + ")");
    }
  }
  return out;
}

// "description (from -> to)" of every "Applying migration: " line, in order, each of which is
// followed by its "Applied migration: " line.
inline std::vector<std::string> applied_migrations(CapturedOutput& out) {
  std::vector<std::string> applying, applied;
  for (const auto& line : out.take()) {
    for (auto [marker, list] : {std::pair{"Applying migration: ", &applying}, std::pair{"Applied migration: ", &applied}}) {
      if (auto at = line.find(marker); at != std::string::npos) list->push_back(line.substr(at + std::strlen(marker)));
    }
  }
  EXPECT_EQ(applying, applied);
  return applying;
}

// A 1.0.0 database with something in every table: three contacts with peers for two of them,
// an own dropnote of each access type (one with a type that 1.0.0 did not restrict), audiences,
// remote dropnotes of a known and of an unknown peer with pending files, and the node keys.
inline constexpr const char* kPeerAlice = "12D3KooWAliceAliceAliceAliceAliceAliceAliceAlice";
inline constexpr const char* kPeerBob = "12D3KooWBobBobBobBobBobBobBobBobBobBobBobBobBob";
inline constexpr const char* kPeerUnknown = "QmUnknownUnknownUnknownUnknownUnknownUnknown";

inline void seed_1_0_0(sqlite::Connection& conn) {
  sql(conn, std::string(R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES
    ('c-alice', 'Alice', '2024-01-01 10:00:00', '2024-01-02 10:00:00'),
    ('c-bob', 'Bob', '2024-01-01 11:00:00', '2024-01-01 11:00:00'),
    ('c-carol', 'Carol', '2024-01-01 12:00:00', '2024-01-01 12:00:00');
INSERT INTO peers (id, peer_id, contact_id, multiaddr, is_active, created_at, updated_at) VALUES
    ('p-alice', ')sql") + kPeerAlice + R"sql(', 'c-alice', '/ip4/192.0.2.1/tcp/24256', 1, '2024-01-01 10:00:00', '2024-01-01 10:00:00'),
    ('p-bob', ')sql" + kPeerBob + R"sql(', 'c-bob', '/ip4/192.0.2.2/tcp/24256', 0, '2024-01-01 11:00:00', '2024-01-01 11:00:00');
INSERT INTO dropnotes (id, title, description, created_at, updated_at, status, access_type) VALUES
    ('d-public', 'Public note', 'for anyone', '2024-02-01 00:00:00', '2024-02-01 00:00:00', 'active', 'public'),
    ('d-audience', 'Friends', NULL, '2024-02-02 00:00:00', '2024-02-03 00:00:00', 'paused', 'audience'),
    ('d-legacy', 'Old kind', 'access type of its own', '2024-02-04 00:00:00', '2024-02-04 00:00:00', 'active', 'private');
INSERT INTO dropnote_audience (dropnote_id, peer_id, created_at) VALUES
    ('d-audience', 'c-alice', '2024-02-02 00:00:01'),
    ('d-audience', 'c-bob', '2024-02-02 00:00:02'),
    ('d-legacy', 'c-carol', '2024-02-04 00:00:01');
INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, created_at) VALUES
    ('r-alice', ')sql" + kPeerAlice + R"sql(', 'their-note-1', '2024-03-01 00:00:00'),
    ('r-unknown-1', ')sql" + kPeerUnknown + R"sql(', 'their-note-2', '2024-03-02 00:00:00'),
    ('r-unknown-2', ')sql" + kPeerUnknown + R"sql(', 'their-note-3', '2024-03-03 00:00:00');
INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) VALUES
    ('f-1', '/home/me/a.txt', 'r-alice', 'Pending', '2024-03-04 00:00:00'),
    ('f-2', '/home/me/b.txt', 'r-unknown-1', 'Failed', '2024-03-04 00:00:01');
INSERT INTO node_keys (id, key_bytes) VALUES (1, X'08011240000102030405060708090a0b0c0d0e0f');
)sql");
}

// Received files once the table exists (1.3.0 to 1.5.0, where `peer_id` is the internal peer id).
inline void seed_received_files_1_3_0(sqlite::Connection& conn) {
  sql(conn, R"sql(
INSERT INTO received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms, contact_id) VALUES
    ('rf-alice', 'p-alice', 'd-public', 'photo.jpg', '/out/photo.jpg', 2048, 1700000000000, 'c-alice'),
    ('rf-bob', 'p-bob', 'd-audience', 'notes.txt', '/out/notes.txt', 12, 1700000000001, 'c-bob');
)sql");
}

// The whole chain over the seeded data: 1.0.0 seeded, migrated to 1.3.0, received files added,
// then opened as the node opens it (the runner takes it on to 1.12.0).
inline void build_migrated_database(const std::string& path) {
  {
    auto conn = open_raw(path);
    sql(conn, kSchema1_0_0);
    seed_1_0_0(conn);
    migrate_to(conn, "1.3.0");
    seed_received_files_1_3_0(conn);
  }
  QuietLog quiet;
  auto opened = open_connection(path);
  ASSERT_TRUE(opened) << opened.error();
}

}  // namespace dropnote::testing
