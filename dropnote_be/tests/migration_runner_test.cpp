// The migration runner: which migrations run from which stored version, their log lines, and
// what a failing migration leaves behind.
#include <gtest/gtest.h>

#include "migration_fixtures.hpp"

namespace dropnote {
namespace {

using testing::CapturedOutput;
using testing::TempDir;

// The 13 steps as the log names them.
const std::vector<std::string> kAllSteps = {
    "Add name to remote_dropnotes (1.0.0 -> 1.1.0)",
    "Replace multiaddr with name in peers table (1.1.0 -> 1.2.0)",
    "Add received_files table, fix peers primary key, and update remote_dropnotes to use internal peer IDs (1.2.0 -> 1.3.0)",
    "Add index on peer_id column in peers table (1.3.0 -> 1.4.0)",
    "Add soft deletion support for contacts and peers (1.4.0 -> 1.5.0)",
    "Update dropnote access_type constraint and modify audience table to use contacts (1.5.0 -> 1.6.0)",
    "Update received_files to use libp2p peer IDs directly (1.6.0 -> 1.7.0)",
    "Add ON DELETE CASCADE to received_files and pending_files foreign keys (1.7.0 -> 1.7.1)",
    "Remove is_active column from peers table (1.7.1 -> 1.8.0)",
    "Add self_contact table for storing CRDT blob (1.8.0 -> 1.9.0)",
    "Add post-quantum crypto support: extended node_keys, required contact_id in RemoteDropnote, contact public keys "
    "(1.9.0 -> 1.10.0)",
    "Modify received_files table to replace peer_id with contact_id and add verified_sender (1.10.0 -> 1.11.0)",
    "Remove peers table (1.11.0 -> 1.12.0)",
};

// The steps still due from some version are the tail of the list, so a count is enough to name
// them: last_steps(2) gives the steps that start at 1.10.0 and 1.11.0, last_steps(0) an empty
// vector. `n` must not exceed the 13 entries, since the first iterator would then lie before the
// list.
std::vector<std::string> last_steps(std::size_t n) { return {kAllSteps.end() - n, kAllSteps.end()}; }

TEST(MigrationRunner, StoredVersionDecidesWhichMigrationsRun) {
  struct Case {
    const char* schema;   // the version whose schema the file holds; "fresh" for a new 1.12.0 file
    const char* stored;   // the version text in schema_version
    std::size_t runs;     // the last `runs` steps of the list
    const char* after;    // the stored version afterwards
  };
  // No migration starts at 1.7.0-rc.1, so that case passes only if steps are chosen by version
  // order and not by an exact match. The step from 1.6.0 starts below the stored version and stays
  // out; those from 1.7.0 on start above it, which makes 6.
  const Case cases[] = {
      {"1.0.0", "1.0.0", 13, "1.12.0"},
      {"1.7.0", "1.7.0", 6, "1.12.0"},
      // A pre-release sorts before its release: the step from 1.7.0 still runs.
      {"1.7.0", "1.7.0-rc.1", 6, "1.12.0"},
      {"1.7.1", "1.7.1", 5, "1.12.0"},
      {"1.10.0", "1.10.0", 2, "1.12.0"},
      {"fresh", "1.12.0", 0, "1.12.0"},
      {"fresh", "2.0.0", 0, "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " stored as " + c.stored);
    TempDir dir;
    const auto path = (dir.path() / "node.db").string();
    std::vector<std::string> schema_before;
    {
      // The block ends this connection's life before the file is opened again below, so the open
      // under test starts from what is in the file.
      std::optional<sqlite::Connection> conn;
      if (std::string_view(c.schema) == "fresh") {
        auto opened = open_connection(path);
        ASSERT_TRUE(opened) << opened.error();
        conn.emplace(std::move(*opened));
      } else {
        conn.emplace(testing::database_at(path, c.schema));
      }
      // The version text is overwritten after the schema was built, which is how a 1.7.0 schema
      // comes to be stored as 1.7.0-rc.1 and a current one as 2.0.0.
      testing::sql(*conn, std::string("UPDATE schema_version SET version = '") + c.stored + "'");
      schema_before = testing::describe_schema(*conn);
    }
    // Capturing starts only now: building the file logs migrations too, and the builders reset the
    // log filter when they finish.
    CapturedOutput out;
    auto opened = open_connection(path);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(testing::applied_migrations(out), last_steps(c.runs));
    EXPECT_EQ(testing::stored_version(*opened), c.after);
    // The version is replaced in its row, not appended: stored_version() reads just the first row
    // and would not notice a second.
    EXPECT_EQ(testing::count(*opened, "SELECT COUNT(*) FROM schema_version"), 1);
    // With nothing to run, the schema must stay as it was. For 2.0.0 this means that a file newer
    // than the last migration opens unchanged and keeps its version.
    if (c.runs == 0) {
      EXPECT_EQ(testing::describe_schema(*opened), schema_before);
    }
  }
}

TEST(MigrationRunner, EachMigrationLogsAroundItsOwnVersionUpdate) {
  TempDir dir;
  const auto path = (dir.path() / "node.db").string();
  (void)testing::database_at(path, "1.10.0");
  CapturedOutput out;
  auto opened = open_connection(path);
  ASSERT_TRUE(opened) << opened.error();
  std::vector<std::string> migration_lines;
  for (const auto& line : out.take()) {
    if (line.find("dropnote_be::library::sqlite::migrations: ") == std::string::npos) continue;
    EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
    // 12 is the length of "migrations: ", so what is kept starts right after the log target, for
    // example "Current DB version: 1.10.0".
    migration_lines.push_back(line.substr(line.find("migrations: ") + 12));
  }
  // The current version is logged once, ahead of the first step, and a step's "Applied" line comes
  // before the next one's "Applying". Indexes 11 and 12 are the steps from 1.10.0 and 1.11.0.
  EXPECT_EQ(migration_lines, (std::vector<std::string>{
                                 "Current DB version: 1.10.0",
                                 "Applying migration: " + kAllSteps[11],
                                 "Applied migration: " + kAllSteps[11],
                                 "Applying migration: " + kAllSteps[12],
                                 "Applied migration: " + kAllSteps[12],
                             }));
}

// Two `peers` rows with one id (allowed by the key (id, contact_id) of the first versions) break
// the key that the 1.2.0 -> 1.3.0 step gives the table; the two steps before it stay committed.
TEST(MigrationRunner, AFailingMigrationRollsBackOnlyItselfAndTheNextOpenResumesThere) {
  TempDir dir;
  const auto path = (dir.path() / "node.db").string();
  const auto reference = (dir.path() / "reference.db").string();
  // The expected schema comes from a second file that stops at 1.2.0, the last version reached
  // before the failing step.
  const auto schema_1_2_0 = [&] {
    auto conn = testing::database_at(reference, "1.2.0");
    return testing::describe_schema(conn);
  }();
  {
    auto conn = testing::database_at(path, "1.0.0");
    // The remote dropnote and its pending file give the failing step rows to work on, so that the
    // checks below can show they are back as they were.
    testing::sql(conn, R"sql(
INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c-a', 'A', 'x', 'x'), ('c-b', 'B', 'x', 'x');
INSERT INTO peers (id, peer_id, contact_id, multiaddr, is_active, created_at, updated_at) VALUES
    ('p-same', 'peer-a', 'c-a', '/ip4/192.0.2.1/tcp/1', 1, 'x', 'x'), ('p-same', 'peer-b', 'c-b', '/ip4/192.0.2.2/tcp/1', 1, 'x', 'x');
INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, created_at) VALUES ('r', 'peer-a', 'd', 'x');
INSERT INTO pending_files (id, file_path, target_dropnote_id, created_at) VALUES ('f', '/f', 'r', 'x');
)sql");
  }
  {
    CapturedOutput out;
    auto failed = open_connection(path);
    ASSERT_FALSE(failed);
    // 1555 is SQLite's extended code for a primary key conflict (19 + 6 * 256), although the
    // message text speaks of a UNIQUE constraint.
    EXPECT_TRUE(failed.error().starts_with("Failed to initialize database: SqliteFailure { code: 1555")) << failed.error();
    EXPECT_NE(failed.error().find("UNIQUE constraint failed: new_peers.id"), std::string::npos) << failed.error();
    const auto errors = out.matching("Migration failed and was rolled back: " + kAllSteps[2]);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
  }
  {
    // open_raw() runs no migrations; open_connection() would try the failing step again before
    // anything could be inspected.
    auto conn = testing::open_raw(path);
    // The step before it stays committed; the failed one left nothing, not even its temporary tables.
    EXPECT_EQ(testing::stored_version(conn), "1.2.0");
    EXPECT_EQ(testing::describe_schema(conn), schema_1_2_0);
    EXPECT_EQ(testing::count(conn, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
    EXPECT_EQ(testing::rows(conn, "SELECT id, target_dropnote_id FROM pending_files"), std::vector<std::string>{"f|r"});
    // With one of the two rows gone the new key can hold, and the peer that the remote dropnote
    // names is kept.
    testing::sql(conn, "DELETE FROM peers WHERE peer_id = 'peer-b'");
  }
  CapturedOutput out;
  auto reopened = open_connection(path);
  ASSERT_TRUE(reopened) << reopened.error();
  // 11 is 13 less the two steps that the failed open had already committed.
  EXPECT_EQ(testing::applied_migrations(out), last_steps(11));
  EXPECT_EQ(testing::stored_version(*reopened), "1.12.0");
}

}  // namespace
}  // namespace dropnote
