/*
 * Holds the SQL batch that builds the tables of a new database. open_connection runs it only while
 * schema_version has no row, in one transaction with the insert of the version, so a failure part
 * way leaves neither tables nor version behind. The schema_version table is not part of the batch,
 * as open_connection creates it beforehand.
 */
#include "library/sqlite/schema.hpp"

namespace dropnote {

// IF NOT EXISTS leaves a table that is already there untouched, so an edit here does not reach
// existing databases. The cascades work only with foreign_keys switched on, which open_connection
// does for its connection. CHECK (id = 1) on the primary key limits node_keys and self_contact to
// a single row each. The contact_id columns of remote_dropnotes and received_files have no foreign
// key, so they may name a contact that has no row.
const char* const kSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS dropnotes (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    status TEXT CHECK (status IN ('active', 'paused')) NOT NULL DEFAULT 'active',
    access_type TEXT CHECK (access_type IN ('public', 'audience')) NOT NULL DEFAULT 'audience'
);
CREATE TABLE IF NOT EXISTS contacts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    dilithium_public_key BLOB,
    ed25519_public_key BLOB
);
CREATE TABLE IF NOT EXISTS dropnote_audience (
    dropnote_id TEXT NOT NULL,
    contact_id TEXT NOT NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (dropnote_id, contact_id),
    FOREIGN KEY (dropnote_id) REFERENCES dropnotes(id) ON DELETE CASCADE,
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS node_keys (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    key_bytes BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS remote_dropnotes (
    id TEXT PRIMARY KEY,
    peer_id TEXT NOT NULL,
    dropnote_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    requires_authentication BOOLEAN DEFAULT 1,
    contact_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_files (
    id TEXT PRIMARY KEY,
    file_path TEXT NOT NULL,
    target_dropnote_id TEXT NOT NULL,
    status TEXT CHECK (status IN ('Pending', 'Sending', 'Sent', 'Rejected', 'Failed')) NOT NULL DEFAULT 'Pending',
    created_at TEXT NOT NULL,
    FOREIGN KEY (target_dropnote_id) REFERENCES remote_dropnotes(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS received_files (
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
CREATE TABLE IF NOT EXISTS self_contact (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    contact_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    dilithium_private_key BLOB,
    dilithium_public_key BLOB,
    ed25519_private_key BLOB,
    ed25519_public_key BLOB
);
)sql";

}  // namespace dropnote
