// The 13 schema steps from 1.0.0 to 1.12.0.
//
// Foreign keys stay on while the steps run: SQLite ignores "PRAGMA foreign_keys" inside a
// transaction, and the table renames below rely on it to rewrite the references of other tables.
// So every copy, drop and rename is checked, and dropping a table performs an implicit DELETE
// that must satisfy, or cascades into, the tables that reference it. Where that would refuse an
// ordinary database (pending files referring to a replaced `remote_dropnotes`, remote dropnotes
// referring to `peers`), the step moves the dependent rows aside and back, or alters the table in
// place, inside its own transaction; the resulting schema and rows are the same.
#include "library/sqlite/migrations/all_migrations.hpp"

#include <optional>
#include <unordered_map>

#include "library/expected/try.hpp"
#include "library/logging/log.hpp"
#include "library/text/utf8.hpp"
#include "library/uuid/uuid.hpp"

namespace dropnote {
namespace {

using sqlite::Connection;
using sqlite::Result;
using sqlite::Statement;
using sqlite::Transaction;

const log::Logger kLog("dropnote_be::library::sqlite::migrations");

// Length of the peer id text prefix that the names of created contacts and peers carry.
constexpr std::size_t kPeerIdPrefixBytes = 8;


Result<void> batch(Connection& conn, const char* sql) { return conn.execute_batch(sql); }

// Prepared for one step only: nothing of a migration stays in the connection's statement cache.
template <class... A> Result<void> run_once(Connection& conn, std::string_view sql, const A&... params) {
  // The statement is local, so it is finalised on return, before the step goes on to drop or
  // rename the table it worked on.
  DROPNOTE_TRY_ASSIGN(auto stmt, conn.prepare(sql));
  if (auto b = stmt.bind_all(params...); !b) return std::unexpected(std::move(b.error()));
  DROPNOTE_TRY(stmt.execute());
  return {};
}

// A table's CREATE statement and those of its indexes and triggers, to make it again unchanged.
struct TableDefinition {
  // The table's own CREATE comes first, then those of its indexes and triggers, which need the
  // table to exist. Empty if the database has no such table; recreate() then does nothing.
  std::vector<std::string> statements;
};

// Must run before the table is dropped, since the drop also removes its rows from `sqlite_master`.
// Entries with a NULL `sql` are left out: these are the indexes SQLite makes by itself for PRIMARY
// KEY and UNIQUE, and the CREATE TABLE text brings them back.
Result<TableDefinition> save_definition(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare(
      "SELECT sql FROM main.sqlite_master WHERE tbl_name = ? AND sql IS NOT NULL "
      "ORDER BY CASE type WHEN 'table' THEN 0 ELSE 1 END, rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, table); !b) return std::unexpected(std::move(b.error()));
  DROPNOTE_TRY_ASSIGN(auto rows, Connection::collect_rows(*stmt, [](const Statement& s) { return s.get_text(0); }));
  return TableDefinition{std::move(rows)};
}

// Runs the saved texts in their stored order and stops at the first that fails. The texts name
// other tables, so a foreign key in them binds to whatever table bears that name now, not to the
// one that bore it when the text was saved.
Result<void> recreate(Connection& conn, const TableDefinition& definition) {
  for (const auto& sql : definition.statements) DROPNOTE_TRY(conn.execute_batch(sql.c_str()));
  return {};
}

// Joins a fixed text and the start of the peer id: "Auto-created peer " with an id that begins
// "12D3KooWabc" gives "Auto-created peer 12D3KooW". Different peers can therefore get equal names;
// rows are told apart by their ids.
std::string auto_created_name(std::string_view text, std::string_view peer_id) {
  std::string name(text);
  name += utf8_prefix(peer_id, kPeerIdPrefixBytes);
  return name;
}

// ---- 1.0.0 -> 1.1.0 ----

Result<void> add_name_to_remote_dropnotes(Transaction& tx) {
  // SQLite refuses to add a NOT NULL column without a default, so `name` is first added as
  // nullable, filled from `dropnote_id`, and made NOT NULL by the copy into a new table.
  // `pending_files` names its parent table in its definition, so it refers to the new table as
  // soon as that takes over the old name. The temp table has to go at the end: the step to 1.3.0
  // creates one of the same name on the same connection.
  return batch(tx.connection(), R"sql(
ALTER TABLE remote_dropnotes ADD COLUMN name TEXT;
UPDATE remote_dropnotes SET name = dropnote_id;
CREATE TABLE new_remote_dropnotes (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL
);
INSERT INTO new_remote_dropnotes (id, peer_id, dropnote_id, name, created_at)
    SELECT id, peer_id, dropnote_id, name, created_at FROM remote_dropnotes;
-- Pending files refer to remote dropnotes without a delete action, so the old table cannot be
-- dropped under them: they wait aside and refer to the same ids in the new table.
CREATE TEMP TABLE pending_files_aside AS SELECT * FROM main.pending_files;
DELETE FROM main.pending_files;
DROP TABLE remote_dropnotes;
ALTER TABLE new_remote_dropnotes RENAME TO remote_dropnotes;
INSERT INTO main.pending_files SELECT * FROM temp.pending_files_aside;
DROP TABLE temp.pending_files_aside;
)sql");
}

// ---- 1.1.0 -> 1.2.0 ----

Result<void> replace_multiaddr_with_name(Transaction& tx) {
  // The peer id text also serves as the first name of each peer: `peer_id` is selected twice, the
  // second time for `name`. Columns that the INSERT does not list disappear with the old table.
  return batch(tx.connection(), R"sql(
CREATE TABLE new_peers (
    id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    contact_id TEXT NOT NULL,
    name TEXT NOT NULL,
    is_active BOOLEAN NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (id, contact_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE
);
INSERT INTO new_peers (id, peer_id, contact_id, name, is_active, created_at, updated_at)
    SELECT id, peer_id, contact_id, peer_id, is_active, created_at, updated_at FROM peers;
DROP TABLE peers;
ALTER TABLE new_peers RENAME TO peers;
)sql");
}

// ---- 1.2.0 -> 1.3.0 ----

struct OldRemoteDropnote {
  // A row as it was before the step: `peer_id` is still the peer's own id text, while the new
  // table stores the `id` of a `peers` row there.
  std::string id, peer_id, dropnote_id, name, created_at;
};

Result<OldRemoteDropnote> read_old_remote(const Statement& s) {
  OldRemoteDropnote row;
  // The order must match the columns of the SELECT that reads `remote_dn_temp`, as each field is
  // filled by its position.
  std::string* fields[] = {&row.id, &row.peer_id, &row.dropnote_id, &row.name, &row.created_at};
  for (int col = 0; col < 5; ++col) {
    DROPNOTE_TRY_ASSIGN(auto text, s.get_text(col));
    *fields[col] = std::move(text);
  }
  return row;
}

// The internal id of the first `peers` row for a peer id text; a contact and a peer are made
// for a text that has none, so that the next remote dropnote of that peer finds them.
Result<std::string> internal_peer_id(Connection& conn, Statement& lookup, const std::string& peer_id) {
  // The caller shares one lookup statement among all rows, and SQLite refuses to bind to a
  // statement that was stepped and not reset.
  lookup.reset();
  if (auto b = lookup.bind(1, peer_id); !b) return std::unexpected(std::move(b.error()));
  DROPNOTE_TRY_ASSIGN(auto row, lookup.step());
  if (row) {
    // The text is taken before the reset, which ends access to the current row.
    auto id = lookup.get_text(0);
    lookup.reset();
    return id;
  }
  lookup.reset();
  const auto contact_id = new_uuid_v4();
  // The contact goes in before the peer, because `peers.contact_id` refers to it and the foreign
  // key is checked at the insert.
  DROPNOTE_TRY(run_once(conn,
                         "INSERT INTO contacts (id, name, created_at, updated_at) "
                         "VALUES (?, ?, datetime('now'), datetime('now'))",
                         contact_id, auto_created_name("Auto-created for peer ", peer_id)));
  auto id = new_uuid_v4();
  DROPNOTE_TRY(run_once(conn,
                         "INSERT INTO peers (id, peer_id, contact_id, name, is_active, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, 1, datetime('now'), datetime('now'))",
                         id, peer_id, contact_id, auto_created_name("Auto-created peer ", peer_id)));
  return id;
}

// Rebuilds `peers` first, because the two tables that follow refer to `peers(id)`, and SQLite
// accepts such a reference only to a column that is unique by itself; under the former key (id,
// contact_id) it was not. An id stored under two contacts therefore fails the copy, and with it
// the step. Then `remote_dropnotes` is replaced row by row, with each peer id text turned into an
// internal id, while `pending_files` is out of the way.
Result<void> add_received_files_and_internal_peer_ids(Transaction& tx) {
  auto& conn = tx.connection();
  DROPNOTE_TRY(batch(conn, R"sql(
CREATE TABLE new_peers (
    id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    contact_id TEXT NOT NULL,
    name TEXT NOT NULL,
    is_active BOOLEAN NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE
);
INSERT INTO new_peers (id, peer_id, contact_id, name, is_active, created_at, updated_at)
    SELECT id, peer_id, contact_id, name, is_active, created_at, updated_at FROM peers;
DROP TABLE peers;
ALTER TABLE new_peers RENAME TO peers;
CREATE TABLE received_files (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    received_at_ms INTEGER NOT NULL,
    contact_id TEXT NOT NULL,
    FOREIGN KEY (contact_id) REFERENCES contacts(id),
    FOREIGN KEY (peer_id) REFERENCES peers(id),
    FOREIGN KEY (dropnote_id) REFERENCES dropnotes(id)
);
)sql"));

  // Renaming `remote_dropnotes` would move the reference of `pending_files` to the old table,
  // which is dropped below. `pending_files` is taken out with its rows and made again from its
  // own definition once the new `remote_dropnotes` holds the same ids.
  DROPNOTE_TRY_ASSIGN(auto pending_definition, save_definition(conn, "pending_files"));
  // The definition above is saved first, since this script drops `pending_files`. The rename frees
  // the name `remote_dropnotes` for the new table, and the rows are read from the temp copy. The
  // names are qualified with `main` and `temp` because an unqualified name would find a temp table
  // first.
  DROPNOTE_TRY(batch(conn, R"sql(
CREATE TEMP TABLE pending_files_aside AS SELECT * FROM main.pending_files;
DROP TABLE main.pending_files;
CREATE TEMP TABLE remote_dn_temp AS SELECT * FROM main.remote_dropnotes;
ALTER TABLE remote_dropnotes RENAME TO remote_dn_old;
CREATE TABLE remote_dropnotes (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (peer_id) REFERENCES peers(id)
);
)sql"));

  DROPNOTE_TRY_ASSIGN(auto read, conn.prepare("SELECT id, peer_id, dropnote_id, name, created_at FROM temp.remote_dn_temp ORDER BY rowid"));
  // All rows are in memory before the first insert, so the loop below can write without a read
  // still under way.
  DROPNOTE_TRY_ASSIGN(auto rows, Connection::collect_rows(read, read_old_remote));
  // Finalises the statement: SQLite refuses to drop a table that a statement is still reading, and
  // `remote_dn_temp` is dropped below.
  read = Statement();

  // Nothing makes `peer_id` unique before the step to 1.4.0, so several rows may match; the lowest
  // rowid decides, which gives every remote dropnote of a peer the same internal id.
  DROPNOTE_TRY_ASSIGN(auto lookup, conn.prepare("SELECT id FROM peers WHERE peer_id = ? ORDER BY rowid LIMIT 1"));
  // With old rows for the peers A, B, A and only B in `peers`, the first row makes a contact and a
  // peer for A, the second finds B, and the third finds the A just made: one new peer for three
  // rows.
  for (const auto& row : rows) {
    DROPNOTE_TRY_ASSIGN(auto peer, internal_peer_id(conn, lookup, row.peer_id));
    // `id` stays as it was, since the pending files set aside point to it; only `peer_id` gets a
    // new value.
    DROPNOTE_TRY(run_once(conn,
                           "INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at) "
                           "VALUES (?, ?, ?, ?, ?)",
                           row.id, peer, row.dropnote_id, row.name, row.created_at));
  }
  lookup = Statement();

  // The order matters from here on. The old table goes while nothing refers to it, `pending_files`
  // is made again next, and its rows return last, when every `remote_dropnotes` row they point to
  // is in place. SELECT * fits because the table comes from its own saved definition and so has
  // the same columns in the same order.
  DROPNOTE_TRY(batch(conn, "DROP TABLE main.remote_dn_old; DROP TABLE temp.remote_dn_temp;"));
  DROPNOTE_TRY(recreate(conn, pending_definition));
  return batch(conn,
               "INSERT INTO main.pending_files SELECT * FROM temp.pending_files_aside;"
               "DROP TABLE temp.pending_files_aside;");
}

// ---- 1.3.0 -> 1.4.0 ----

Result<void> index_peer_ids(Transaction& tx) {
  // Fails, and leaves the database at 1.3.0, if two peers share a peer id text. The index holds
  // only until the step to 1.8.0, which drops it.
  return batch(tx.connection(), "CREATE UNIQUE INDEX IF NOT EXISTS idx_peers_peer_id ON peers(peer_id);");
}

// ---- 1.4.0 -> 1.5.0 ----

Result<void> add_soft_deletion(Transaction& tx) {
  // Existing rows get NULL in `deleted_at`, as the new columns have no default. The column of
  // `peers` goes again in the step to 1.8.0; that of `contacts` stays.
  return batch(tx.connection(), R"sql(
ALTER TABLE contacts ADD COLUMN deleted_at TEXT;
ALTER TABLE peers ADD COLUMN deleted_at TEXT;
CREATE INDEX IF NOT EXISTS idx_contacts_deleted_at ON contacts(deleted_at);
CREATE INDEX IF NOT EXISTS idx_peers_deleted_at ON peers(deleted_at);
)sql");
}

// ---- 1.5.0 -> 1.6.0 ----

// Legacy renames are a connection setting that outlives the transaction: it is switched off
// again on every way out of the step.
class LegacyAlterTable {
 public:
  // Does not touch the setting yet: enable() does, so that a failure can be returned to the step.
  explicit LegacyAlterTable(Connection& conn) : conn_(conn) {}
  Result<void> enable() {
    auto r = conn_.execute_batch("PRAGMA legacy_alter_table = ON");
    on_ = r.has_value();
    return r;
  }
  Result<void> disable() {
    on_ = false;
    return conn_.execute_batch("PRAGMA legacy_alter_table = OFF");
  }
  ~LegacyAlterTable() {
    if (on_) (void)conn_.execute_batch("PRAGMA legacy_alter_table = OFF");
  }

 private:
  Connection& conn_;
  bool on_ = false;
};

// Builds the three tables under new names, copies parents before children, then drops children
// before parents, so that no foreign key is broken at any point. An `access_type` other than
// 'public' or 'audience', NULL included, becomes 'audience'. `status` is not mapped: a value
// outside its CHECK list fails the step. The old audience column `peer_id` goes over unchanged as
// `contact_id`, and the foreign key accepts a row only if that value is the id of a contact.
Result<void> restrict_access_type_and_audience_contacts(Transaction& tx) {
  auto& conn = tx.connection();
  LegacyAlterTable legacy(conn);
  DROPNOTE_TRY(legacy.enable());
  // With foreign keys on, the renames still rewrite the references to `new_dropnotes`.
  DROPNOTE_TRY(batch(conn, R"sql(
CREATE TABLE new_dropnotes (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    status TEXT CHECK (status IN ('active', 'paused')) NOT NULL DEFAULT 'active',
    access_type TEXT CHECK (access_type IN ('public', 'audience')) NOT NULL DEFAULT 'audience'
);
CREATE TABLE new_dropnote_audience (
    dropnote_id TEXT NOT NULL,
    contact_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (dropnote_id, contact_id),
    FOREIGN KEY (dropnote_id) REFERENCES new_dropnotes(id) ON DELETE CASCADE,
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE
);
CREATE TABLE new_received_files (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    received_at_ms INTEGER NOT NULL,
    contact_id TEXT NOT NULL,
    FOREIGN KEY (contact_id) REFERENCES contacts(id),
    FOREIGN KEY (peer_id) REFERENCES peers(id),
    FOREIGN KEY (dropnote_id) REFERENCES new_dropnotes(id)
);
INSERT INTO new_dropnotes (id, title, description, created_at, updated_at, status, access_type)
    SELECT id, title, description, created_at, updated_at, status,
           CASE WHEN access_type IN ('public', 'audience') THEN access_type ELSE 'audience' END
    FROM dropnotes;
INSERT INTO new_dropnote_audience (dropnote_id, contact_id, created_at)
    SELECT dropnote_id, peer_id, created_at FROM dropnote_audience;
INSERT INTO new_received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms, contact_id)
    SELECT id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms, contact_id FROM received_files;
DROP TABLE received_files;
DROP TABLE dropnote_audience;
DROP TABLE dropnotes;
ALTER TABLE new_dropnotes RENAME TO dropnotes;
ALTER TABLE new_dropnote_audience RENAME TO dropnote_audience;
ALTER TABLE new_received_files RENAME TO received_files;
)sql"));
  // Returned as the step's result: if the setting cannot be switched off, the step counts as
  // failed and the runner does not commit it.
  return legacy.disable();
}

// ---- 1.6.0 -> 1.7.0 ----

Result<void> received_files_with_peer_id_texts(Transaction& tx) {
  // Turns `peer_id` from the internal id back into the peer's own text: a file with `peer_id` u1
  // takes over the `peer_id` text of the `peers` row whose `id` is u1. As `peers.id` is the
  // primary key, the join yields no file twice; a file without a matching row would not be copied.
  // The new table no longer refers to `peers` or `contacts`, so it does not hinder later changes
  // to them.
  return batch(tx.connection(), R"sql(
CREATE TABLE new_received_files (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    received_at_ms INTEGER NOT NULL,
    FOREIGN KEY (dropnote_id) REFERENCES dropnotes(id)
);
INSERT INTO new_received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms)
    SELECT r.id, p.peer_id, r.dropnote_id, r.file_name, r.file_path, r.size, r.received_at_ms
    FROM received_files AS r JOIN peers AS p ON p.id = r.peer_id;
DROP TABLE received_files;
ALTER TABLE new_received_files RENAME TO received_files;
)sql");
}

// ---- 1.7.0 -> 1.7.1 ----

Result<void> cascade_file_deletes(Transaction& tx) {
  // SQLite cannot change the delete action of an existing foreign key, so both tables are rebuilt.
  // From here on, deleting a dropnote removes the records of its received files, and deleting a
  // remote dropnote removes its pending files. The step to 1.10.0 needs the latter: without the
  // cascade, pending files would block its drop of `remote_dropnotes`.
  return batch(tx.connection(), R"sql(
CREATE TABLE received_files_new (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    received_at_ms INTEGER NOT NULL,
    FOREIGN KEY (dropnote_id) REFERENCES dropnotes(id) ON DELETE CASCADE
);
INSERT INTO received_files_new (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms)
    SELECT id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms FROM received_files;
DROP TABLE received_files;
ALTER TABLE received_files_new RENAME TO received_files;
CREATE TABLE pending_files_new (
    id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL,
    target_dropnote_id TEXT NOT NULL,
    status TEXT CHECK (status IN ('Pending', 'Sending', 'Sent', 'Rejected', 'Failed')) NOT NULL DEFAULT 'Pending',
    created_at TEXT NOT NULL,
    FOREIGN KEY (target_dropnote_id) REFERENCES remote_dropnotes(id) ON DELETE CASCADE
);
INSERT INTO pending_files_new (id, file_path, target_dropnote_id, status, created_at)
    SELECT id, file_path, target_dropnote_id, status, created_at FROM pending_files;
DROP TABLE pending_files;
ALTER TABLE pending_files_new RENAME TO pending_files;
)sql");
}

// ---- 1.7.1 -> 1.8.0 ----

// Remote dropnotes refer to `peers`, so the table is altered in place rather than rebuilt; the
// indexes on it go, as a rebuild would lose them (and a column cannot be dropped under one).
Result<void> remove_is_active(Transaction& tx) {
  // With `idx_peers_peer_id` gone, nothing stops two peers from sharing a peer id text any more;
  // the step to 1.11.0 has to choose between such rows.
  return batch(tx.connection(), R"sql(
DROP INDEX IF EXISTS idx_peers_peer_id;
DROP INDEX IF EXISTS idx_peers_deleted_at;
ALTER TABLE peers DROP COLUMN is_active;
ALTER TABLE peers DROP COLUMN deleted_at;
)sql");
}

// ---- 1.8.0 -> 1.9.0 ----

Result<void> add_self_contact_blob(Transaction& tx) {
  // Short-lived: the next step drops this table with its contents and makes another of the same
  // name.
  return batch(tx.connection(), R"sql(
CREATE TABLE IF NOT EXISTS self_contact (
    data BLOB NOT NULL,
    schema_version TEXT NOT NULL
);
)sql");
}

// ---- 1.9.0 -> 1.10.0 ----

// Dropping `remote_dropnotes` cascades into `pending_files`: both start empty.
Result<void> add_post_quantum_keys(Transaction& tx) {
  // Old remote dropnotes have no `contact_id` for the new NOT NULL column, so none are carried
  // over. The new table has no foreign key to `peers`, which lets the step to 1.12.0 drop that
  // table. `self_contact` can hold one row at most, because its primary key must be 1. Existing
  // contacts get NULL for both public keys.
  return batch(tx.connection(), R"sql(
DROP TABLE IF EXISTS remote_dropnotes;
CREATE TABLE remote_dropnotes (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    requires_authentication BOOLEAN DEFAULT 1,
    contact_id TEXT NOT NULL
);
DROP TABLE IF EXISTS self_contact;
CREATE TABLE self_contact (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    contact_id TEXT NOT NULL,
    name TEXT NOT NULL,
    dilithium_private_key BLOB,
    dilithium_public_key BLOB,
    ed25519_private_key BLOB,
    ed25519_public_key BLOB
);
ALTER TABLE contacts ADD COLUMN dilithium_public_key BLOB;
ALTER TABLE contacts ADD COLUMN ed25519_public_key BLOB;
)sql");
}

// ---- 1.10.0 -> 1.11.0 ----

Result<void> received_files_by_contact(Transaction& tx) {
  // Replaces the peer id text of each received file by a contact id: the pairs are loaded from
  // `peers` first, then the files are copied one by one, and the old table is dropped last. Unlike
  // the other copies this one needs C++, since contacts with new UUIDs are made on the way.
  auto& conn = tx.connection();
  std::unordered_map<std::string, std::string> contact_of_peer;  // the row read last wins
  {
    DROPNOTE_TRY_ASSIGN(auto peers, conn.prepare("SELECT peer_id, contact_id FROM peers ORDER BY rowid"));
    for (;;) {
      DROPNOTE_TRY_ASSIGN(auto row, peers.step());
      if (!row) break;
      DROPNOTE_TRY_ASSIGN(auto peer_id, peers.get_text(0));
      DROPNOTE_TRY_ASSIGN(auto contact_id, peers.get_text(1));
      // For the rows (P, c1) and (P, c2), in this order, P ends up with c2. The step to 1.3.0
      // chose the other way round, by the lowest rowid.
      contact_of_peer[std::move(peer_id)] = std::move(contact_id);
    }
  }
  // Has to exist before `add_file` is prepared, as SQLite resolves table names at that point.
  // `contact_id` has no foreign key here, so a file can be inserted whether or not its contact is
  // there.
  DROPNOTE_TRY(batch(conn, R"sql(
CREATE TABLE received_files_new (
    id TEXT PRIMARY KEY,
    contact_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    size INTEGER NOT NULL,
    received_at_ms INTEGER NOT NULL,
    verified_sender BOOLEAN NOT NULL DEFAULT 0,
    FOREIGN KEY (dropnote_id) REFERENCES dropnotes(id) ON DELETE CASCADE
);
)sql"));
  {
    auto files = conn.prepare(
        "SELECT id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms FROM received_files ORDER BY rowid");
    if (!files) return std::unexpected(std::move(files.error()));
    auto add_contact = conn.prepare(
        "INSERT INTO contacts (id, name, created_at, updated_at) VALUES (?, ?, datetime('now'), datetime('now'))");
    if (!add_contact) return std::unexpected(std::move(add_contact.error()));
    // `verified_sender` is the constant 0: no file taken over from the old table counts as
    // verified.
    auto add_file = conn.prepare(
        "INSERT INTO received_files_new (id, contact_id, dropnote_id, file_name, file_path, size, received_at_ms, "
        "verified_sender) VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
    if (!add_file) return std::unexpected(std::move(add_file.error()));
    for (;;) {
      DROPNOTE_TRY_ASSIGN(auto row, files->step());
      if (!row) break;
      // The column numbers follow the SELECT above; a change to its list must be made here as
      // well.
      DROPNOTE_TRY_ASSIGN(auto id, files->get_text(0));
      DROPNOTE_TRY_ASSIGN(auto peer_id, files->get_text(1));
      DROPNOTE_TRY_ASSIGN(auto dropnote_id, files->get_text(2));
      DROPNOTE_TRY_ASSIGN(auto file_name, files->get_text(3));
      DROPNOTE_TRY_ASSIGN(auto file_path, files->get_text(4));
      DROPNOTE_TRY_ASSIGN(auto size, files->get_i64(5));
      DROPNOTE_TRY_ASSIGN(auto received_at_ms, files->get_i64(6));

      std::string contact_id;
      if (auto known = contact_of_peer.find(peer_id); known != contact_of_peer.end()) {
        contact_id = known->second;
      } else {
        // One contact per file, not per peer: the map is not extended.
        contact_id = new_uuid_v4();
        add_contact->reset();
        auto added = add_contact->bind_all(contact_id, auto_created_name("Unknown sender ", peer_id));
        if (added) {
          // A failure of the insert is moved into `added`, so that the one check below covers
          // binding and execution alike.
          auto done = add_contact->execute();
          if (!done) added = std::unexpected(std::move(done.error()));
        }
        // Only a warning, not the end of the step: the file is still copied, with the new id as
        // its `contact_id`, although no contact has that id.
        if (!added) {
          kLog.warn("No contact made for the sender of received file {}: {}", id, added.error().display());
        }
      }
      // The previous round left the statement stepped, and it takes new values only after a reset.
      add_file->reset();
      DROPNOTE_TRY(add_file->bind_all(id, contact_id, dropnote_id, file_name, file_path, size, received_at_ms));
      DROPNOTE_TRY(add_file->execute());
    }
  }  // every statement on `received_files` is finalised before the table is dropped
  return batch(conn, R"sql(
DROP TABLE received_files;
ALTER TABLE received_files_new RENAME TO received_files;
)sql");
}

// ---- 1.11.0 -> 1.12.0 ----

Result<void> remove_peers(Transaction& tx) {
  // Possible now because the steps to 1.7.0 and 1.10.0 removed the references of `received_files`
  // and `remote_dropnotes` to `peers`. The index is normally gone since the step to 1.8.0, hence
  // IF EXISTS.
  return batch(tx.connection(), R"sql(
DROP INDEX IF EXISTS idx_peers_peer_id;
DROP TABLE IF EXISTS peers;
)sql");
}

// For the literals below only: the parsed value is taken without a check, so the text must be a
// valid version.
SemVer version(std::string_view text) { return *SemVer::parse(text); }

}  // namespace

// The list is built at the first call and lives until the program ends, so the reference stays
// valid. Each `to` is the `from` of the next entry, and the runner relies on this order. A new
// step goes at the end, and `kCurrentSchemaVersion` has to be raised to its `to`.
const std::vector<Migration>& all_migrations() {
  static const std::vector<Migration> list = {
      {version("1.0.0"), version("1.1.0"), "Add name to remote_dropnotes", add_name_to_remote_dropnotes},
      {version("1.1.0"), version("1.2.0"), "Replace multiaddr with name in peers table", replace_multiaddr_with_name},
      {version("1.2.0"), version("1.3.0"),
       "Add received_files table, fix peers primary key, and update remote_dropnotes to use internal peer IDs",
       add_received_files_and_internal_peer_ids},
      {version("1.3.0"), version("1.4.0"), "Add index on peer_id column in peers table", index_peer_ids},
      {version("1.4.0"), version("1.5.0"), "Add soft deletion support for contacts and peers", add_soft_deletion},
      {version("1.5.0"), version("1.6.0"),
       "Update dropnote access_type constraint and modify audience table to use contacts",
       restrict_access_type_and_audience_contacts},
      {version("1.6.0"), version("1.7.0"), "Update received_files to use libp2p peer IDs directly",
       received_files_with_peer_id_texts},
      {version("1.7.0"), version("1.7.1"), "Add ON DELETE CASCADE to received_files and pending_files foreign keys",
       cascade_file_deletes},
      {version("1.7.1"), version("1.8.0"), "Remove is_active column from peers table", remove_is_active},
      {version("1.8.0"), version("1.9.0"), "Add self_contact table for storing CRDT blob", add_self_contact_blob},
      {version("1.9.0"), version("1.10.0"),
       "Add post-quantum crypto support: extended node_keys, required contact_id in RemoteDropnote, contact public "
       "keys",
       add_post_quantum_keys},
      {version("1.10.0"), version("1.11.0"),
       "Modify received_files table to replace peer_id with contact_id and add verified_sender",
       received_files_by_contact},
      {version("1.11.0"), version("1.12.0"), "Remove peers table", remove_peers},
  };
  return list;
}

}  // namespace dropnote
