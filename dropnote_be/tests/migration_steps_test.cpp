// What each migration does to the rows and the schema of a database at its `from` version,
// seeded with plain SQL, and the stored data under which a migration fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migration_fixtures.hpp"

namespace dropnote {
namespace {

using testing::count;
using testing::rows;
using testing::sql;
using Rows = std::vector<std::string>;

// Runs one migration at a time on a database of its own. A test calls at() first, because the
// other helpers use the connection it stores; it then seeds rows through the returned reference,
// runs step() or failing_step(), and reads the result over the same connection. GoogleTest makes a
// new fixture object for each test, so no file or connection is shared between tests.
class MigrationStep : public ::testing::Test {
 protected:
  // Tests that need rows the constraints forbid open this same file a second time with foreign
  // keys off.
  std::string path() const { return (dir_.path() / "node.db").string(); }
  // Meant for one call per test. The path does not change, so a second call would create the 1.0.0
  // tables in a file that already has them, and it would also replace the connection that the
  // earlier reference points to.
  sqlite::Connection& at(std::string_view version) {
    conn_.emplace(testing::database_at(path(), version));
    return *conn_;
  }
  // The single migration that starts at the stored version; must succeed.
  void step() { ASSERT_TRUE(try_step()) << try_step_error_; }
  // The same, for a step that must fail: its error, and nothing of it left behind.
  sqlite::SqliteError failing_step() {
    // Version and schema are noted before the attempt, so a test can seed any state and still have
    // it compared. Rows are not compared here.
    const auto version = testing::stored_version(*conn_);
    const auto schema = testing::describe_schema(*conn_);
    // An EXPECT, since GoogleTest's fatal assertions can only be used in functions that return
    // void.
    EXPECT_FALSE(try_step());
    EXPECT_EQ(testing::stored_version(*conn_), version);
    EXPECT_EQ(testing::describe_schema(*conn_), schema);
    // Temporary tables belong to the connection that made them, so this has to ask the connection
    // the step ran on; another one would not see them.
    EXPECT_EQ(count(*conn_, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
    return error_;
  }
  Rows fk_problems() { return rows(*conn_, "PRAGMA foreign_key_check"); }
  // The column names from, table and to are SQL keywords and have to be quoted. Sorting by column
  // keeps the expected lists independent of the order in which SQLite reports the constraints.
  Rows foreign_keys(const std::string& table) {
    return rows(*conn_, "SELECT \"from\" || ' -> ' || \"table\" || '(' || \"to\" || ') ON DELETE ' || on_delete "
                        "FROM pragma_foreign_key_list('" + table + "') ORDER BY \"from\"");
  }

 private:
  // Runs exactly one migration, the one whose `from` equals the stored version, where migrate_to()
  // runs all up to a target. False means either that it failed, with its error kept in both
  // members, or that none starts at this version, in which case only the text is set.
  bool try_step() {
    const auto stored = *SemVer::parse(testing::stored_version(*conn_));
    for (const auto& migration : all_migrations()) {
      if (migration.from != stored) continue;
      auto r = apply_migration(*conn_, migration);
      if (!r) {
        error_ = r.error();
        try_step_error_ = r.error().display();
      }
      return r.has_value();
    }
    try_step_error_ = "no migration starts at " + stored.text();
    return false;
  }

  // Declared before the connection, and so destroyed after it: the directory outlives the
  // connection to the file inside it.
  testing::TempDir dir_;
  std::optional<sqlite::Connection> conn_;
  sqlite::SqliteError error_;
  std::string try_step_error_;
};

// Pending files refer to the remote dropnote table that the step replaces: they stay, and refer
// to the new table.
TEST_F(MigrationStep, RemoteDropnotesTakeTheirDropnoteIdAsNameAndKeepTheirPendingFiles) {
  auto& db = at("1.0.0");
  // At 1.0.0 a remote dropnote's peer_id is free text without a foreign key, so no peers or
  // contacts are needed. Two files share r1, and the three have different statuses, so a file
  // attached to the wrong dropnote or a status reset to its default would show.
  sql(db, R"sql(
INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, created_at) VALUES ('r1', 'peer-1', 'their-1', 't1'), ('r2', 'peer-2', 'their-2', 't2');
INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) VALUES
    ('f1', '/a', 'r1', 'Pending', 't3'), ('f2', '/b', 'r1', 'Sent', 't4'), ('f3', '/c', 'r2', 'Failed', 't5');
)sql");
  step();
  EXPECT_EQ(rows(db, "SELECT id, peer_id, dropnote_id, name, created_at FROM remote_dropnotes ORDER BY id"),
            (Rows{"r1|peer-1|their-1|their-1|t1", "r2|peer-2|their-2|their-2|t2"}));
  EXPECT_EQ(rows(db, "SELECT id, file_path, target_dropnote_id, status, created_at FROM pending_files ORDER BY id"),
            (Rows{"f1|/a|r1|Pending|t3", "f2|/b|r1|Sent|t4", "f3|/c|r2|Failed|t5"}));
  // SQLite can rewrite the references of other tables when a table is renamed. If that happened
  // while the table was being replaced, this would name some other table than remote_dropnotes.
  EXPECT_EQ(foreign_keys("pending_files"), Rows{"target_dropnote_id -> remote_dropnotes(id) ON DELETE NO ACTION"});
  EXPECT_TRUE(fk_problems().empty());
  // The reference holds against the new table.
  EXPECT_FALSE(db.execute_batch("DELETE FROM remote_dropnotes WHERE id = 'r2'"));
  // Refused because `name` is missing: the column is required and has no default, so code that
  // stores remote dropnotes must supply it from this version on.
  EXPECT_FALSE(db.execute_batch("INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, created_at) VALUES ('r3', 'p', 'd', 't')"));
}

TEST_F(MigrationStep, PeersTakeTheirPeerIdAsNameAndLoseTheirAddress) {
  auto& db = at("1.1.0");
  // One active and one inactive peer, with different timestamps, so that a value taken from the
  // wrong row or column would show in the comparison.
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, multiaddr, is_active, created_at, updated_at) VALUES
    ('p1', '12D3KooWone', 'c', '/ip4/192.0.2.1/tcp/1', 1, 't1', 'u1'), ('p2', '12D3KooWtwo', 'c', '/dns4/x/tcp/2', 0, 't2', 'u2');
)sql");
  step();
  // SELECT * also pins the column order: `name` stands fourth, where `multiaddr` was, and repeats
  // the peer id text of the second column.
  EXPECT_EQ(rows(db, "SELECT * FROM peers ORDER BY id"),
            (Rows{"p1|12D3KooWone|c|12D3KooWone|1|t1|u1", "p2|12D3KooWtwo|c|12D3KooWtwo|0|t2|u2"}));
  EXPECT_EQ(foreign_keys("peers"), Rows{"contact_id -> contacts(id) ON DELETE CASCADE"});
}

// A known peer id text maps to its peer's internal id; an unknown one gets one contact and one
// peer, shared by all of its remote dropnotes. Pending files stay with their remote dropnotes.
TEST_F(MigrationStep, RemoteDropnotesReferToInternalPeerIdsMadeOncePerUnknownPeer) {
  auto& db = at("1.2.0");
  // The known peer is inactive, which must not keep it from being matched. r2 and r3 share one
  // unknown text, and r4 has a text with characters of several bytes, for the shortened name
  // below.
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c-known', 'Known', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, is_active, created_at, updated_at) VALUES
    ('p-known', '12D3KooWknown', 'c-known', 'k', 0, 't', 't');
INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at) VALUES
    ('r1', '12D3KooWknown', 'd1', 'n1', 't1'),
    ('r2', 'QmStranger0123', 'd2', 'n2', 't2'),
    ('r3', 'QmStranger0123', 'd3', 'n3', 't3'),
    ('r4', 'abc€€€', 'd4', 'n4', 't4');
INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) VALUES
    ('f1', '/a', 'r1', 'Pending', 't'), ('f2', '/b', 'r3', 'Sending', 't');
)sql");
  step();
  // Joining on the internal id shows that the original text can still be reached through the peer.
  // The inner join would drop a remote dropnote whose peer does not exist, so four rows also mean
  // four references that resolve.
  EXPECT_EQ(rows(db, "SELECT r.id, p.peer_id, r.dropnote_id, r.name, r.created_at FROM remote_dropnotes r "
                     "JOIN peers p ON p.id = r.peer_id ORDER BY r.id"),
            (Rows{"r1|12D3KooWknown|d1|n1|t1", "r2|QmStranger0123|d2|n2|t2", "r3|QmStranger0123|d3|n3|t3", "r4|abc€€€|d4|n4|t4"}));
  EXPECT_EQ(rows(db, "SELECT peer_id FROM remote_dropnotes WHERE id = 'r1'"), Rows{"p-known"});
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT peer_id) FROM remote_dropnotes WHERE id IN ('r2', 'r3')"), 1);
  // "abc€€€" is 12 bytes; its first 8 end inside the second euro sign.
  EXPECT_EQ(rows(db, "SELECT p.peer_id, p.name, c.name, p.is_active, p.created_at = p.updated_at, "
                     "c.created_at = datetime(c.created_at), length(p.id) FROM peers p JOIN contacts c ON c.id = p.contact_id "
                     "WHERE p.id <> 'p-known' ORDER BY p.peer_id"),
            (Rows{"QmStranger0123|Auto-created peer QmStrang|Auto-created for peer QmStrang|1|1|1|36",
                  "abc€€€|Auto-created peer abc€|Auto-created for peer abc€|1|1|1|36"}));
  // The seeded contact and one for each of the two unknown texts; r2 and r3 add only one between
  // them.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM contacts"), 3);
  EXPECT_EQ(rows(db, "SELECT id, target_dropnote_id, status FROM pending_files ORDER BY id"),
            (Rows{"f1|r1|Pending", "f2|r3|Sending"}));
  EXPECT_EQ(foreign_keys("pending_files"), Rows{"target_dropnote_id -> remote_dropnotes(id) ON DELETE NO ACTION"});
  EXPECT_EQ(foreign_keys("remote_dropnotes"), Rows{"peer_id -> peers(id) ON DELETE NO ACTION"});
  // The table is new at this version. None of its three references cascades yet, so a contact,
  // dropnote or peer with received files cannot be deleted.
  EXPECT_EQ(foreign_keys("received_files"),
            (Rows{"contact_id -> contacts(id) ON DELETE NO ACTION", "dropnote_id -> dropnotes(id) ON DELETE NO ACTION",
                  "peer_id -> peers(id) ON DELETE NO ACTION"}));
  EXPECT_TRUE(fk_problems().empty());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('remote_dn_old', 'remote_dn_temp')"), 0);
  // Without pending files the table still refers to a live one: new pending files can be stored.
  sql(db, "DELETE FROM pending_files; INSERT INTO pending_files (id, file_path, target_dropnote_id, created_at) VALUES ('f3', '/c', 'r4', 't')");
}

TEST_F(MigrationStep, PeerIdIndexRefusesSharedPeerIds) {
  auto& db = at("1.3.0");
  // At 1.3.0 the peers are keyed by `id` alone and nothing makes `peer_id` unique, so both rows
  // can be stored.
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, is_active, created_at, updated_at) VALUES
    ('p1', 'same', 'c', 'a', 1, 't', 't'), ('p2', 'same', 'c', 'b', 1, 't', 't');
)sql");
  // The failure comes from the existing rows: a unique index cannot be built over two equal
  // values.
  EXPECT_EQ(failing_step().code, SQLITE_CONSTRAINT_UNIQUE);
  // The failed step left the version at 1.3.0, so once the duplicate is gone step() picks the same
  // migration again.
  sql(db, "UPDATE peers SET peer_id = 'other' WHERE id = 'p2'");
  step();
  EXPECT_FALSE(db.execute_batch("UPDATE peers SET peer_id = 'same' WHERE id = 'p2'"));
}

TEST_F(MigrationStep, AccessTypesAreRestrictedAndAudiencesNameContacts) {
  auto& db = at("1.5.0");
  // 'Public' differs from an allowed value only by case, and the empty string is not one either.
  // The audience rows already hold contact ids, although their column is still called peer_id. The
  // received file is there because it refers to a dropnote and so has to come through the change
  // of that table.
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c1', 'One', 't', 't'), ('c2', 'Two', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, is_active, created_at, updated_at) VALUES ('p1', 'peer-1', 'c1', 'p', 1, 't', 't');
INSERT INTO dropnotes (id, title, description, created_at, updated_at, status, access_type) VALUES
    ('d-pub', 'a', NULL, 't1', 'u1', 'active', 'public'), ('d-aud', 'b', 'x', 't2', 'u2', 'paused', 'audience'),
    ('d-odd', 'c', '', 't3', 'u3', 'active', 'Public'), ('d-empty', 'd', NULL, 't4', 'u4', 'active', '');
INSERT INTO dropnote_audience (dropnote_id, peer_id, created_at) VALUES ('d-aud', 'c1', 'a1'), ('d-aud', 'c2', 'a2'), ('d-odd', 'c2', 'a3');
INSERT INTO received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms, contact_id) VALUES
    ('rf', 'p1', 'd-aud', 'n', '/n', 5, 7, 'c1');
)sql");
  step();
  // Just the exact values 'public' and 'audience' are kept; the two others become 'audience'. The
  // descriptions show that an empty text stays empty and NULL stays NULL.
  EXPECT_EQ(rows(db, "SELECT id, title, description, created_at, updated_at, status, access_type FROM dropnotes ORDER BY created_at"),
            (Rows{"d-pub|a|NULL|t1|u1|active|public", "d-aud|b|x|t2|u2|paused|audience", "d-odd|c||t3|u3|active|audience",
                  "d-empty|d|NULL|t4|u4|active|audience"}));
  // With foreign keys on, SQLite deletes a table's rows as part of DROP TABLE, and those deletions
  // cascade. Audience rows would be lost that way if they still referred to a dropnotes table
  // being dropped, so a change to the order of this step shows up here.
  EXPECT_EQ(rows(db, "SELECT dropnote_id, contact_id, created_at FROM dropnote_audience ORDER BY created_at"),
            (Rows{"d-aud|c1|a1", "d-aud|c2|a2", "d-odd|c2|a3"}));
  EXPECT_EQ(rows(db, "SELECT * FROM received_files"), Rows{"rf|p1|d-aud|n|/n|5|7|c1"});
  EXPECT_EQ(foreign_keys("dropnote_audience"),
            (Rows{"contact_id -> contacts(id) ON DELETE CASCADE", "dropnote_id -> dropnotes(id) ON DELETE CASCADE"}));
  // Index 1 is the dropnote reference, because the helper sorts by column: contact_id,
  // dropnote_id, peer_id.
  EXPECT_EQ(foreign_keys("received_files")[1], "dropnote_id -> dropnotes(id) ON DELETE NO ACTION");
  // This setting belongs to the connection and not to the file. Left on, it would change how later
  // renames on the same connection treat references from other tables.
  EXPECT_EQ(count(db, "PRAGMA legacy_alter_table"), 0);
  // The CHECK constraint now refuses what earlier versions stored; describe_schema() does not show
  // such constraints, so this write is what tests it.
  EXPECT_FALSE(db.execute_batch("UPDATE dropnotes SET access_type = 'private' WHERE id = 'd-pub'"));
  // Both references cascade: from the dropnote and from the contact.
  sql(db, "DELETE FROM contacts WHERE id = 'c2'; DELETE FROM dropnotes WHERE id = 'd-odd'");
  EXPECT_EQ(rows(db, "SELECT dropnote_id, contact_id FROM dropnote_audience"), Rows{"d-aud|c1"});
}

TEST_F(MigrationStep, AudienceOfNoContactFailsAndLeavesLegacyRenamesOff) {
  auto& db = at("1.5.0");
  // At 1.5.0 the audience's peer_id has no foreign key, so a peer id text can stand where the next
  // version requires the id of a contact.
  sql(db, R"sql(
INSERT INTO dropnotes (id, title, created_at, updated_at, status, access_type) VALUES ('d', 't', 't', 't', 'active', 'audience');
INSERT INTO dropnote_audience (dropnote_id, peer_id, created_at) VALUES ('d', '12D3KooWnotacontact', 't');
)sql");
  EXPECT_EQ(failing_step().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // A rollback does not undo a connection setting, and failing_step() compares only version,
  // schema and temporary tables, so the failure path needs this check of its own.
  EXPECT_EQ(count(db, "PRAGMA legacy_alter_table"), 0);
}

// Files whose peer has no `peers` row can only have been stored with foreign keys off.
TEST_F(MigrationStep, ReceivedFilesNameThePeerIdTextAndLoseThoseOfUnknownPeers) {
  auto& db = at("1.6.0");
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c1', 'One', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, is_active, created_at, updated_at) VALUES ('p1', '12D3KooWone', 'c1', 'p', 1, 't', 't');
INSERT INTO dropnotes (id, title, created_at, updated_at, access_type) VALUES ('d', 't', 't', 't', 'public');
INSERT INTO received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms, contact_id) VALUES
    ('rf1', 'p1', 'd', 'a', '/a', 1, 10, 'c1');
)sql");
  {
    // Enforcement is set per connection: this second one can store the row while the fixture's own
    // keeps its foreign keys on. It is gone again before the step runs.
    auto loose = testing::open_raw(path(), false);
    sql(loose, "INSERT INTO received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms, contact_id) "
               "VALUES ('rf2', 'p-gone', 'd', 'b', '/b', 2, 20, 'c1')");
  }
  step();
  // 'p1' has become the text of that peer, and the contact_id column is gone, leaving seven
  // values. rf2 is dropped because 'p-gone' has no row to take a text from.
  EXPECT_EQ(rows(db, "SELECT * FROM received_files"), Rows{"rf1|12D3KooWone|d|a|/a|1|10"});
  // Only the dropnote reference remains: peer_id now holds a text and no longer the id of a peers
  // row.
  EXPECT_EQ(foreign_keys("received_files"), Rows{"dropnote_id -> dropnotes(id) ON DELETE NO ACTION"});
}

TEST_F(MigrationStep, FileRowsCascadeWithTheirDropnotes) {
  auto& db = at("1.7.0");
  // The received files name peers by free text, so 'y' needs no peers row. The pending files have
  // one status that is the default and one that is not, which shows whether the status is carried
  // over.
  sql(db, R"sql(
INSERT INTO dropnotes (id, title, created_at, updated_at, access_type) VALUES ('d1', 't', 't', 't', 'public'), ('d2', 't', 't', 't', 'public');
INSERT INTO received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms) VALUES
    ('rf1', 'x', 'd1', 'a', '/a', 1, 10), ('rf2', 'y', 'd2', 'b', '/b', 2, 20);
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, is_active, created_at, updated_at) VALUES ('p', 'x', 'c', 'p', 1, 't', 't');
INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at) VALUES ('r1', 'p', 'x', 'n', 't'), ('r2', 'p', 'y', 'n', 't');
INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) VALUES ('f1', '/a', 'r1', 'Rejected', 't'), ('f2', '/b', 'r2', 'Pending', 't');
)sql");
  step();
  EXPECT_EQ(rows(db, "SELECT * FROM received_files ORDER BY id"), (Rows{"rf1|x|d1|a|/a|1|10", "rf2|y|d2|b|/b|2|20"}));
  EXPECT_EQ(rows(db, "SELECT * FROM pending_files ORDER BY id"), (Rows{"f1|/a|r1|Rejected|t", "f2|/b|r2|Pending|t"}));
  // Before the step both deletions would have been refused, since each parent has a file row and
  // the references did not cascade.
  sql(db, "DELETE FROM dropnotes WHERE id = 'd1'; DELETE FROM remote_dropnotes WHERE id = 'r2'");
  EXPECT_EQ(rows(db, "SELECT id FROM received_files"), Rows{"rf2"});
  EXPECT_EQ(rows(db, "SELECT id FROM pending_files"), Rows{"f1"});
  // The comparison in the CHECK is case-sensitive, so 'pending' is not 'Pending'. Its refusal
  // shows that the constraint is still there after the step, which describe_schema() would not
  // reveal.
  EXPECT_FALSE(db.execute_batch("UPDATE pending_files SET status = 'pending'"));
}

TEST_F(MigrationStep, PendingFileOfAMissingRemoteDropnoteFailsTheCascadeStep) {
  auto& db = at("1.7.0");
  {
    // The row names a remote dropnote that does not exist, which can only be stored with
    // enforcement off.
    auto loose = testing::open_raw(path(), false);
    sql(loose, "INSERT INTO pending_files (id, file_path, target_dropnote_id, created_at) VALUES ('f', '/a', 'r-gone', 't')");
  }
  // The step fails on such a row and does not discard it, unlike the step from 1.6.0, which drops
  // the received files of unknown peers. The database stays at 1.7.0 until the row is dealt with.
  EXPECT_EQ(failing_step().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  (void)db;
}

// Remote dropnotes refer to peers: the step keeps them and their references.
TEST_F(MigrationStep, PeersLoseActivityAndDeletionColumnsWhileRemoteDropnotesReferToThem) {
  auto& db = at("1.7.1");
  // p2 is both inactive and marked as deleted, while p1 is neither and is the one that the remote
  // dropnote refers to.
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, is_active, created_at, updated_at, deleted_at) VALUES
    ('p1', 'peer-1', 'c', 'one', 1, 't1', 'u1', NULL), ('p2', 'peer-2', 'c', 'two', 0, 't2', 'u2', 'gone');
INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at) VALUES ('r1', 'p1', 'x', 'n', 't');
INSERT INTO pending_files (id, file_path, target_dropnote_id, created_at) VALUES ('f1', '/a', 'r1', 't');
)sql");
  step();
  // Both peers are kept. The mark goes with its column, so the soft-deleted p2 comes out as an
  // ordinary peer.
  EXPECT_EQ(rows(db, "SELECT * FROM peers ORDER BY id"), (Rows{"p1|peer-1|c|one|t1|u1", "p2|peer-2|c|two|t2|u2"}));
  EXPECT_EQ(rows(db, "SELECT id, peer_id FROM remote_dropnotes"), Rows{"r1|p1"});
  EXPECT_EQ(rows(db, "SELECT id FROM pending_files"), Rows{"f1"});
  // The index SQLite makes for a primary key has no SQL text and is left out of the count. Zero
  // therefore means that the unique index on peer_id is gone too: from here on two peers may share
  // one peer id text.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'peers' AND sql IS NOT NULL"), 0);
  EXPECT_EQ(foreign_keys("remote_dropnotes"), Rows{"peer_id -> peers(id) ON DELETE NO ACTION"});
  // Enforcement reacts to writes, so a reference broken while the table was being changed would
  // only be found by checking the stored rows.
  EXPECT_TRUE(fk_problems().empty());
  // Deleting the contact cascades to its peers, which the remote dropnote still holds on to.
  EXPECT_FALSE(db.execute_batch("DELETE FROM contacts WHERE id = 'c'"));
}

// Remote dropnotes, pending files and the old self contact are dropped; contacts stay, without keys.
TEST_F(MigrationStep, PostQuantumStepStartsRemoteDropnotesPendingFilesAndSelfContactAnew) {
  auto& db = at("1.9.0");
  // Each of the three tables to be emptied gets at least one row, so a count of zero afterwards
  // means something. The node key and the contact are the rows that must survive.
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 'u');
INSERT INTO peers (id, peer_id, contact_id, name, created_at, updated_at) VALUES ('p', 'peer', 'c', 'n', 't', 't');
INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at) VALUES ('r1', 'p', 'x', 'n', 't'), ('r2', 'p', 'y', 'n', 't');
INSERT INTO pending_files (id, file_path, target_dropnote_id, created_at) VALUES ('f1', '/a', 'r1', 't'), ('f2', '/b', 'r2', 't');
INSERT INTO self_contact (data, schema_version) VALUES (X'0102', '0.1');
INSERT INTO node_keys (id, key_bytes) VALUES (1, X'0a0b');
)sql");
  step();
  // The tables must be there and be empty: a missing one would make the query throw.
  for (const char* table : {"remote_dropnotes", "pending_files", "self_contact"}) {
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Contacts from before this version have NULL in both key columns, so readers of these rows must
  // allow for a contact without keys.
  EXPECT_EQ(rows(db, "SELECT id, name, created_at, updated_at, deleted_at, dilithium_public_key, ed25519_public_key FROM contacts"),
            Rows{"c|C|t|u|NULL|NULL|NULL"});
  // The key bytes are unchanged; hex() writes X'0a0b' as 0A0B.
  EXPECT_EQ(rows(db, "SELECT id, hex(key_bytes) FROM node_keys"), Rows{"1|0A0B"});
  EXPECT_EQ(foreign_keys("pending_files"), Rows{"target_dropnote_id -> remote_dropnotes(id) ON DELETE CASCADE"});
  // Remote dropnotes have a required contact_id now, but no foreign key behind it, so SQLite does
  // not stop it from naming a contact that does not exist.
  EXPECT_TRUE(foreign_keys("remote_dropnotes").empty());
  // The table is empty and both required columns are given, so the id 2 is the only reason left
  // for a refusal.
  EXPECT_FALSE(db.execute_batch("INSERT INTO self_contact (id, contact_id, name) VALUES (2, 'me', 'me')"));
}

// Received files name contacts: the contact of the peer id text, or a contact made for the file
// alone. Its name carries the longest prefix of at most 8 bytes of the text that ends on a
// character boundary.
TEST_F(MigrationStep, ReceivedFilesNameTheContactOfTheirPeerOrAnUnknownSenderOfTheirOwn) {
  auto& db = at("1.10.0");
  // Two peers with one peer id text are possible here because the step to 1.8.0 removed the unique
  // index. The dropnote gives no access type and takes the default 'audience'.
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c-old', 'Old', 't', 't'), ('c-new', 'New', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, created_at, updated_at) VALUES
    ('p1', '12D3KooWknown', 'c-old', 'a', 't', 't'), ('p2', '12D3KooWknown', 'c-new', 'b', 't', 't');
INSERT INTO dropnotes (id, title, created_at, updated_at) VALUES ('d', 't', 't', 't');
)sql");
  // A euro sign takes 3 bytes in UTF-8 and the emoji 4. So "€€€" has 9 bytes and keeps two signs
  // (6), "ab😀cd" has 2 + 4 + 2 = 8 and stays whole, and "abcdefg😀" has 11 and keeps its seven
  // letters.
  const struct {
    const char* peer_id;
    const char* sender;  // the contact's name, or its id for a known peer
  } cases[] = {
      {"12D3KooWknown", "c-new"},  // of two rows for one peer id text, the one read last
      {"12D3KooWStranger", "Unknown sender 12D3KooW"},
      {"12D3KooWStranger", "Unknown sender 12D3KooW"},  // a second file: a second contact
      {"short", "Unknown sender short"},
      {"", "Unknown sender "},
      {"1234567€", "Unknown sender 1234567"},  // 10 bytes: the euro sign would be cut
      {"€€€", "Unknown sender €€"},
      {"ab😀cd", "Unknown sender ab😀cd"},  // exactly 8 bytes
      {"abcdefg😀", "Unknown sender abcdefg"},
  };
  // A case's position names its file, rf0 to rf8. The counter starts again at 0 for the second
  // loop so that each case finds the row stored for it.
  int n = 0;
  for (const auto& c : cases) {
    sql(db, "INSERT INTO received_files (id, peer_id, dropnote_id, file_name, file_path, size, received_at_ms) VALUES ('rf" +
                std::to_string(n++) + "', '" + c.peer_id + "', 'd', 'f', '/f', 3, 4)");
  }
  step();
  n = 0;
  for (const auto& c : cases) {
    const auto file = "rf" + std::to_string(n++);
    SCOPED_TRACE(file + " from " + c.peer_id);
    // A sender starting with "c-" is compared with the contact's id, any other with its name,
    // because the ids of contacts made by the step are not known in advance.
    const bool known = std::string_view(c.sender).starts_with("c-");
    // The inner join returns nothing for a file without an existing contact, so a wrong reference
    // fails the comparison too. The 0 before the sender is verified_sender: files received earlier
    // count as not verified.
    EXPECT_EQ(rows(db, "SELECT r.dropnote_id, r.file_name, r.file_path, r.size, r.received_at_ms, r.verified_sender, " +
                           std::string(known ? "r.contact_id" : "c.name") +
                           " FROM received_files r JOIN contacts c ON c.id = r.contact_id WHERE r.id = '" + file + "'"),
              Rows{std::string("d|f|/f|3|4|0|") + c.sender});
  }
  // Two seeded contacts and one for each of the nine files except the first. The repeated stranger
  // counts twice, where the step from 1.2.0 made one contact per unknown text.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM contacts"), 2 + 8);
  // The seeded ids have 5 characters, so only contacts made by the step can match.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM contacts WHERE length(id) = 36 AND created_at = updated_at"), 8);
  // As with remote dropnotes, contact_id has no foreign key here, and the cascade from the
  // dropnote is still in place.
  EXPECT_EQ(foreign_keys("received_files"), Rows{"dropnote_id -> dropnotes(id) ON DELETE CASCADE"});
}

TEST_F(MigrationStep, PeersTableGoes) {
  auto& db = at("1.11.0");
  sql(db, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'C', 't', 't');
INSERT INTO peers (id, peer_id, contact_id, name, created_at, updated_at) VALUES ('p', 'peer', 'c', 'n', 't', 't');
)sql");
  step();
  // tbl_name covers the table's indexes as well as the table itself, including the automatic one
  // of its primary key.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'peers'"), 0);
  // The reference ran from peers to contacts, so removing the peers leaves their contact alone.
  EXPECT_EQ(rows(db, "SELECT id FROM contacts"), Rows{"c"});
}

// Hand-written schemas at a few versions, so that the fixtures do not only check themselves.
TEST_F(MigrationStep, SchemaAtIntermediateVersions) {
  // The lines stand in the order describe_schema() gives them: tables by name, then columns as
  // declared, foreign keys by column and indexes by name. PK1 and PK2 are positions within a
  // composite key. CHECK constraints are not described, so a change to one has to be tested by a
  // write.
  const struct {
    const char* version;
    Rows schema;
  } cases[] = {
      {"1.3.0",
       {"contacts: id TEXT PK1", "contacts: name TEXT NOT NULL", "contacts: created_at TEXT NOT NULL",
        "contacts: updated_at TEXT NOT NULL",
        "dropnote_audience: dropnote_id TEXT NOT NULL PK1", "dropnote_audience: peer_id TEXT NOT NULL PK2",
        "dropnote_audience: created_at TEXT NOT NULL", "dropnote_audience: FK dropnote_id -> dropnotes(id) ON DELETE CASCADE",
        "dropnotes: id TEXT PK1", "dropnotes: title TEXT NOT NULL", "dropnotes: description TEXT",
        "dropnotes: created_at TEXT NOT NULL", "dropnotes: updated_at TEXT NOT NULL",
        "dropnotes: status TEXT NOT NULL DEFAULT 'active'", "dropnotes: access_type TEXT NOT NULL",
        "node_keys: id INTEGER PK1", "node_keys: key_bytes BLOB NOT NULL",
        "peers: id TEXT NOT NULL PK1", "peers: peer_id TEXT NOT NULL", "peers: contact_id TEXT NOT NULL",
        "peers: name TEXT NOT NULL", "peers: is_active BOOLEAN NOT NULL", "peers: created_at TEXT NOT NULL",
        "peers: updated_at TEXT NOT NULL", "peers: FK contact_id -> contacts(id) ON DELETE CASCADE",
        "pending_files: id TEXT PK1", "pending_files: file_path TEXT NOT NULL",
        "pending_files: target_dropnote_id TEXT NOT NULL", "pending_files: status TEXT NOT NULL DEFAULT 'Pending'",
        "pending_files: created_at TEXT NOT NULL",
        "pending_files: FK target_dropnote_id -> remote_dropnotes(id) ON DELETE NO ACTION",
        "received_files: id TEXT PK1", "received_files: peer_id TEXT NOT NULL", "received_files: dropnote_id TEXT NOT NULL",
        "received_files: file_name TEXT NOT NULL", "received_files: file_path TEXT NOT NULL",
        "received_files: size INTEGER NOT NULL", "received_files: received_at_ms INTEGER NOT NULL",
        "received_files: contact_id TEXT NOT NULL",
        "received_files: FK contact_id -> contacts(id) ON DELETE NO ACTION",
        "received_files: FK dropnote_id -> dropnotes(id) ON DELETE NO ACTION",
        "received_files: FK peer_id -> peers(id) ON DELETE NO ACTION",
        "remote_dropnotes: id TEXT PK1", "remote_dropnotes: peer_id TEXT NOT NULL",
        "remote_dropnotes: dropnote_id TEXT NOT NULL", "remote_dropnotes: name TEXT NOT NULL",
        "remote_dropnotes: created_at TEXT NOT NULL", "remote_dropnotes: FK peer_id -> peers(id) ON DELETE NO ACTION",
        "schema_version: version TEXT NOT NULL"}},
      {"1.6.0",
       {"contacts: id TEXT PK1", "contacts: name TEXT NOT NULL", "contacts: created_at TEXT NOT NULL",
        "contacts: updated_at TEXT NOT NULL", "contacts: deleted_at TEXT", "contacts: INDEX idx_contacts_deleted_at (deleted_at)",
        "dropnote_audience: dropnote_id TEXT NOT NULL PK1", "dropnote_audience: contact_id TEXT NOT NULL PK2",
        "dropnote_audience: created_at TEXT NOT NULL",
        "dropnote_audience: FK contact_id -> contacts(id) ON DELETE CASCADE",
        "dropnote_audience: FK dropnote_id -> dropnotes(id) ON DELETE CASCADE",
        "dropnotes: id TEXT PK1", "dropnotes: title TEXT NOT NULL", "dropnotes: description TEXT",
        "dropnotes: created_at TEXT NOT NULL", "dropnotes: updated_at TEXT NOT NULL",
        "dropnotes: status TEXT NOT NULL DEFAULT 'active'", "dropnotes: access_type TEXT NOT NULL DEFAULT 'audience'",
        "node_keys: id INTEGER PK1", "node_keys: key_bytes BLOB NOT NULL",
        "peers: id TEXT NOT NULL PK1", "peers: peer_id TEXT NOT NULL", "peers: contact_id TEXT NOT NULL",
        "peers: name TEXT NOT NULL", "peers: is_active BOOLEAN NOT NULL", "peers: created_at TEXT NOT NULL",
        "peers: updated_at TEXT NOT NULL", "peers: deleted_at TEXT",
        "peers: FK contact_id -> contacts(id) ON DELETE CASCADE", "peers: INDEX idx_peers_deleted_at (deleted_at)",
        "peers: INDEX idx_peers_peer_id UNIQUE (peer_id)",
        "pending_files: id TEXT PK1", "pending_files: file_path TEXT NOT NULL",
        "pending_files: target_dropnote_id TEXT NOT NULL", "pending_files: status TEXT NOT NULL DEFAULT 'Pending'",
        "pending_files: created_at TEXT NOT NULL",
        "pending_files: FK target_dropnote_id -> remote_dropnotes(id) ON DELETE NO ACTION",
        "received_files: id TEXT PK1", "received_files: peer_id TEXT NOT NULL", "received_files: dropnote_id TEXT NOT NULL",
        "received_files: file_name TEXT NOT NULL", "received_files: file_path TEXT NOT NULL",
        "received_files: size INTEGER NOT NULL", "received_files: received_at_ms INTEGER NOT NULL",
        "received_files: contact_id TEXT NOT NULL",
        "received_files: FK contact_id -> contacts(id) ON DELETE NO ACTION",
        "received_files: FK dropnote_id -> dropnotes(id) ON DELETE NO ACTION",
        "received_files: FK peer_id -> peers(id) ON DELETE NO ACTION",
        "remote_dropnotes: id TEXT PK1", "remote_dropnotes: peer_id TEXT NOT NULL",
        "remote_dropnotes: dropnote_id TEXT NOT NULL", "remote_dropnotes: name TEXT NOT NULL",
        "remote_dropnotes: created_at TEXT NOT NULL", "remote_dropnotes: FK peer_id -> peers(id) ON DELETE NO ACTION",
        "schema_version: version TEXT NOT NULL"}},
      {"1.10.0",
       {"contacts: id TEXT PK1", "contacts: name TEXT NOT NULL", "contacts: created_at TEXT NOT NULL",
        "contacts: updated_at TEXT NOT NULL", "contacts: deleted_at TEXT", "contacts: dilithium_public_key BLOB",
        "contacts: ed25519_public_key BLOB", "contacts: INDEX idx_contacts_deleted_at (deleted_at)",
        "dropnote_audience: dropnote_id TEXT NOT NULL PK1", "dropnote_audience: contact_id TEXT NOT NULL PK2",
        "dropnote_audience: created_at TEXT NOT NULL",
        "dropnote_audience: FK contact_id -> contacts(id) ON DELETE CASCADE",
        "dropnote_audience: FK dropnote_id -> dropnotes(id) ON DELETE CASCADE",
        "dropnotes: id TEXT PK1", "dropnotes: title TEXT NOT NULL", "dropnotes: description TEXT",
        "dropnotes: created_at TEXT NOT NULL", "dropnotes: updated_at TEXT NOT NULL",
        "dropnotes: status TEXT NOT NULL DEFAULT 'active'", "dropnotes: access_type TEXT NOT NULL DEFAULT 'audience'",
        "node_keys: id INTEGER PK1", "node_keys: key_bytes BLOB NOT NULL",
        "peers: id TEXT NOT NULL PK1", "peers: peer_id TEXT NOT NULL", "peers: contact_id TEXT NOT NULL",
        "peers: name TEXT NOT NULL", "peers: created_at TEXT NOT NULL", "peers: updated_at TEXT NOT NULL",
        "peers: FK contact_id -> contacts(id) ON DELETE CASCADE",
        "pending_files: id TEXT PK1", "pending_files: file_path TEXT NOT NULL",
        "pending_files: target_dropnote_id TEXT NOT NULL", "pending_files: status TEXT NOT NULL DEFAULT 'Pending'",
        "pending_files: created_at TEXT NOT NULL",
        "pending_files: FK target_dropnote_id -> remote_dropnotes(id) ON DELETE CASCADE",
        "received_files: id TEXT PK1", "received_files: peer_id TEXT NOT NULL", "received_files: dropnote_id TEXT NOT NULL",
        "received_files: file_name TEXT NOT NULL", "received_files: file_path TEXT NOT NULL",
        "received_files: size INTEGER NOT NULL", "received_files: received_at_ms INTEGER NOT NULL",
        "received_files: FK dropnote_id -> dropnotes(id) ON DELETE CASCADE",
        "remote_dropnotes: id TEXT PK1", "remote_dropnotes: peer_id TEXT NOT NULL",
        "remote_dropnotes: dropnote_id TEXT NOT NULL", "remote_dropnotes: name TEXT NOT NULL",
        "remote_dropnotes: created_at TEXT NOT NULL", "remote_dropnotes: requires_authentication BOOLEAN DEFAULT 1",
        "remote_dropnotes: contact_id TEXT NOT NULL",
        "schema_version: version TEXT NOT NULL",
        "self_contact: id INTEGER PK1", "self_contact: contact_id TEXT NOT NULL", "self_contact: name TEXT NOT NULL",
        "self_contact: dilithium_private_key BLOB", "self_contact: dilithium_public_key BLOB",
        "self_contact: ed25519_private_key BLOB", "self_contact: ed25519_public_key BLOB"}},
  };
  for (const auto& c : cases) {
    // Each version gets a directory of its own, because the fixture's at() would put them all into
    // the same file.
    testing::TempDir dir;
    auto db = testing::database_at((dir.path() / "node.db").string(), c.version);
    // The order counts as well as the content, so a column that moved within its table fails, not
    // just a missing or additional one.
    EXPECT_THAT(testing::describe_schema(db), ::testing::ElementsAreArray(c.schema)) << c.version;
  }
}

}  // namespace
}  // namespace dropnote
