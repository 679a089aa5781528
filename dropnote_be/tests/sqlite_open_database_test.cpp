// Opening the database: file mode, connection settings, the 1.12.0 schema and the version row.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "library/sqlite/migrations/semver.hpp"
#include "storage_test_support.hpp"

namespace dropnote {
namespace {

using testing::CapturedOutput;
using testing::TempDir;

// The caller owns the returned connection, and it closes with the caller's variable. Tests that
// reopen a file depend on this: they put the first opening in an inner block or a lambda.
sqlite::Connection open_ok(const std::string& path) {
  auto conn = open_connection(path);
  EXPECT_TRUE(conn) << conn.error();
  return std::move(*conn);
}

// Reads the first column of every row. The getter refuses NULL, so a query has to filter NULLs
// out, as those on sqlite_master.sql do.
std::vector<std::string> texts(sqlite::Connection& conn, const std::string& sql) {
  return *conn.query_rows(sql, [](const sqlite::Statement& s) { return s.get_text(0); });
}

std::int64_t integer(sqlite::Connection& conn, const std::string& sql) {
  return *conn.query_row(sql, [](const sqlite::Statement& s) { return s.get_i64(0); });
}

// One column as PRAGMA table_info reports it: name, declared type, NOT NULL, default, key position.
struct Column {
  // The default is kept as the SQL text from the schema, quotes included: 'active' stays with its
  // quotes, while a column without a default has an empty text. The key position counts from 1,
  // and 0 means that the column is not part of the primary key.
  std::string name, type;
  bool not_null;
  std::string default_value;
  int pk;
  // Compares member by member, so two vectors of columns are equal only if the columns also come
  // in the same order.
  bool operator==(const Column&) const = default;
};

std::vector<Column> columns(sqlite::Connection& conn, const std::string& table) {
  return *conn.query_rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                          [](const sqlite::Statement& s) -> sqlite::Result<Column> {
                            // A column without a default reports NULL there, which the strict text
                            // getter would refuse.
                            return Column{*s.get_text(0), *s.get_text(1), *s.get_bool(2), *s.get_text_or_empty(3),
                                          static_cast<int>(*s.get_i64(4))};
                          },
                          table);
}

// "from_column -> table(to) ON DELETE action" per foreign key.
std::vector<std::string> foreign_keys(sqlite::Connection& conn, const std::string& table) {
  return *conn.query_rows("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)",
                          [](const sqlite::Statement& s) -> sqlite::Result<std::string> {
                            return *s.get_text(0) + " -> " + *s.get_text(1) + "(" + *s.get_text(2) + ") ON DELETE " +
                                   *s.get_text(3);
                          },
                          table);
}

TEST(OpenDatabase, NewFileIsPrivateAndHoldsSchema1_12_0) {
  TempDir dir;
  const auto path = (dir.path() / "node.db").string();
  // Under this mask a file created in the usual way gets mode 0644, so finding 0600 below shows
  // that opening narrows the mode itself. The mask belongs to the whole process, and so the old
  // one is put back right after.
  const mode_t old_mask = ::umask(022);
  // The capture has to start before the opening, since that is when the version line is logged.
  CapturedOutput out;
  auto conn = open_ok(path);
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto lines = out.take();
  // A new file logs its version and nothing else; a migration message would make a second line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropnote_be::library::sqlite::migrations: Current DB version: 1.12.0"), std::string::npos);
  EXPECT_EQ(texts(conn, "SELECT version FROM schema_version"), std::vector<std::string>{"1.12.0"});
  // SQLite keeps this setting per connection and not in the file. Without it, the ON DELETE
  // CASCADE clauses checked below would have no effect.
  EXPECT_EQ(integer(conn, "PRAGMA foreign_keys"), 1);

  // Ordering by rowid lists the tables in the order of their creation, so this checks the order as
  // well as the names.
  EXPECT_EQ(texts(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"schema_version", "dropnotes", "contacts", "dropnote_audience", "node_keys",
                                      "remote_dropnotes", "pending_files", "received_files", "self_contact"}));
  // No indexes or triggers beyond those SQLite makes for keys and UNIQUE columns.
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type NOT IN ('table', 'index')"), 0);
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"), 0);

  const std::pair<const char*, std::vector<Column>> tables[] = {
      {"schema_version", {{"version", "TEXT", true, "", 0}}},
      {"dropnotes",
       {{"id", "TEXT", false, "", 1},
        {"title", "TEXT", true, "", 0},
        {"description", "TEXT", false, "", 0},
        {"created_at", "TEXT", true, "", 0},
        {"updated_at", "TEXT", true, "", 0},
        {"status", "TEXT", true, "'active'", 0},
        {"access_type", "TEXT", true, "'audience'", 0}}},
      {"contacts",
       {{"id", "TEXT", false, "", 1},
        {"name", "TEXT", true, "", 0},
        {"created_at", "TEXT", true, "", 0},
        {"updated_at", "TEXT", true, "", 0},
        {"dilithium_public_key", "BLOB", false, "", 0},
        {"ed25519_public_key", "BLOB", false, "", 0}}},
      {"dropnote_audience",
       {{"dropnote_id", "TEXT", true, "", 1}, {"contact_id", "TEXT", true, "", 2}, {"created_at", "TEXT", true, "", 0}}},
      {"node_keys", {{"id", "INTEGER", false, "", 1}, {"key_bytes", "BLOB", true, "", 0}}},
      {"remote_dropnotes",
       {{"id", "TEXT", false, "", 1},
        {"peer_id", "TEXT", true, "", 0},
        {"dropnote_id", "TEXT", true, "", 0},
        {"name", "TEXT", true, "", 0},
        {"created_at", "TEXT", true, "", 0},
        {"requires_authentication", "BOOLEAN", false, "1", 0},
        {"contact_id", "TEXT", true, "", 0}}},
      {"pending_files",
       {{"id", "TEXT", false, "", 1},
        {"file_path", "TEXT", true, "", 0},
        {"target_dropnote_id", "TEXT", true, "", 0},
        {"status", "TEXT", true, "'Pending'", 0},
        {"created_at", "TEXT", true, "", 0}}},
      {"received_files",
       {{"id", "TEXT", false, "", 1},
        {"contact_id", "TEXT", true, "", 0},
        {"dropnote_id", "TEXT", true, "", 0},
        {"file_name", "TEXT", true, "", 0},
        {"file_path", "TEXT", true, "", 0},
        {"size", "INTEGER", true, "", 0},
        {"received_at_ms", "INTEGER", true, "", 0},
        {"verified_sender", "BOOLEAN", true, "0", 0}}},
      {"self_contact",
       {{"id", "INTEGER", false, "", 1},
        {"contact_id", "TEXT", true, "", 0},
        {"name", "TEXT", true, "", 0},
        {"dilithium_private_key", "BLOB", false, "", 0},
        {"dilithium_public_key", "BLOB", false, "", 0},
        {"ed25519_private_key", "BLOB", false, "", 0},
        {"ed25519_public_key", "BLOB", false, "", 0}}},
  };
  for (const auto& [table, expected] : tables) EXPECT_EQ(columns(conn, table), expected) << table;

  // Deleting either a contact or a dropnote removes the audience rows that link them.
  EXPECT_EQ(foreign_keys(conn, "dropnote_audience"),
            (std::vector<std::string>{"contact_id -> contacts(id) ON DELETE CASCADE",
                                      "dropnote_id -> dropnotes(id) ON DELETE CASCADE"}));
  EXPECT_EQ(foreign_keys(conn, "pending_files"),
            std::vector<std::string>{"target_dropnote_id -> remote_dropnotes(id) ON DELETE CASCADE"});
  // Only dropnote_id is a foreign key here; contact_id in the same table refers to nothing, so
  // received files do not depend on a contact row.
  EXPECT_EQ(foreign_keys(conn, "received_files"),
            std::vector<std::string>{"dropnote_id -> dropnotes(id) ON DELETE CASCADE"});
  for (const char* table : {"dropnotes", "contacts", "node_keys", "remote_dropnotes", "self_contact"}) {
    EXPECT_TRUE(foreign_keys(conn, table).empty()) << table;
  }
  // The UNIQUE constraint on the own contact id.
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM pragma_index_list('self_contact') WHERE \"unique\" = 1 AND origin = 'u'"), 1);
}

TEST(OpenDatabase, CheckConstraintsOfTheSchema) {
  TempDir dir;
  auto conn = open_ok((dir.path() / "node.db").string());
  // The pending_files rows below point at 'r'. Foreign keys are enforced, so without this row the
  // accepted insert would fail.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at, contact_id) "
                                 "VALUES ('r', 'p', 'd', 'n', 'x', 'c')"));
  // The refused rows for node_keys and self_contact use id 2, so they cannot collide with the row
  // already stored under id 1, and only the CHECK can stop them. The status words are
  // case-sensitive and differ between tables: dropnotes refuses 'Active', and pending_files
  // refuses 'pending' although 'Pending' is its default.
  const struct {
    const char* sql;
    bool accepted;
  } cases[] = {
      {"INSERT INTO node_keys (id, key_bytes) VALUES (1, X'00')", true},
      {"INSERT INTO node_keys (id, key_bytes) VALUES (2, X'00')", false},
      {"INSERT INTO self_contact (id, contact_id, name) VALUES (1, 'me', 'me')", true},
      {"INSERT INTO self_contact (id, contact_id, name) VALUES (2, 'other', 'other')", false},
      {"INSERT INTO dropnotes (id, title, created_at, updated_at, status, access_type) VALUES ('a', 't', 'x', 'x', 'paused', 'public')", true},
      {"INSERT INTO dropnotes (id, title, created_at, updated_at, status) VALUES ('b', 't', 'x', 'x', 'Active')", false},
      {"INSERT INTO dropnotes (id, title, created_at, updated_at, access_type) VALUES ('c', 't', 'x', 'x', 'private')", false},
      {"INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) VALUES ('p1', '/f', 'r', 'Failed', 'x')", true},
      {"INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) VALUES ('p2', '/f', 'r', 'pending', 'x')", false},
  };
  for (const auto& c : cases) {
    auto r = conn.execute(c.sql);
    EXPECT_EQ(r.has_value(), c.accepted) << c.sql;
    if (!c.accepted && !r) {
      // The extended code tells a CHECK failure from a key or foreign key failure, which would
      // refuse the row for another reason.
      EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_CHECK) << c.sql;
    }
  }
  // Defaults: a new dropnote is an active audience dropnote, a remote dropnote requires authentication.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO dropnotes (id, title, created_at, updated_at) VALUES ('d', 't', 'x', 'x')"));
  // Joining the two columns lets one text query check both defaults.
  EXPECT_EQ(texts(conn, "SELECT status || ' ' || access_type FROM dropnotes WHERE id = 'd'"),
            std::vector<std::string>{"active audience"});
  // The table holds only the row 'r', inserted without this column, so the value read is the
  // default.
  EXPECT_EQ(integer(conn, "SELECT requires_authentication FROM remote_dropnotes"), 1);
}

TEST(OpenDatabase, ReopeningChangesNothing) {
  TempDir dir;
  const auto path = (dir.path() / "node.db").string();
  {
    auto conn = open_ok(path);
    ASSERT_TRUE(conn.execute_batch("INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'n', 'x', 'x')"));
  }
  // The lambda closes its connection before the file is opened again, so the last opening starts
  // from a file that nobody holds.
  const auto schema_before = [&] {
    auto conn = open_ok(path);
    // The indexes that SQLite makes for keys have NULL as their sql and are left out. Ordering by
    // name makes the two lists comparable.
    return texts(conn, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  }();
  // Started after the earlier openings, so that only the last one's output is searched.
  CapturedOutput out;
  auto conn = open_ok(path);
  EXPECT_EQ(texts(conn, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"), schema_before);
  EXPECT_EQ(texts(conn, "SELECT version FROM schema_version"), std::vector<std::string>{"1.12.0"});
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM contacts"), 1);
  EXPECT_EQ(out.matching("Applying migration").size(), 0u);
}

// A file written by an earlier version (rollback journal) is taken over in write-ahead mode with
// its content, commits sync fully, and another connection still reads it while ours is open.
TEST(OpenDatabase, JournalIsWriteAheadWithFullSyncsAndOldFilesKeepTheirContent) {
  TempDir dir;
  const auto path = (dir.path() / "node.db").string();
  {
    auto conn = open_ok(path);
    ASSERT_TRUE(conn.execute_batch("INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('c', 'n', 'x', 'x')"));
  }
  {
    auto old = sqlite::Connection::open(path);
    ASSERT_TRUE(old);
    // Setting the journal mode answers with the mode now in force, which is why this is a query. A
    // file can leave write-ahead mode only while no other connection has it open, so the
    // connection above had to be closed first.
    EXPECT_EQ(*old->query_row("PRAGMA journal_mode = DELETE", [](const sqlite::Statement& s) { return s.get_text(0); }), "delete");
  }
  auto conn = open_ok(path);
  EXPECT_EQ(texts(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(integer(conn, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(integer(conn, "SELECT COUNT(*) FROM contacts"), 1);
  // This commit goes through the write-ahead log. The second connection has to see it next to the
  // earlier row: 'c' and 'd' make 2.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('d', 'n', 'x', 'x')"));
  auto other = sqlite::Connection::open(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other->query_row("SELECT COUNT(*) FROM contacts", [](const sqlite::Statement& s) { return s.get_i64(0); }), 2);
  struct stat wal {};
  // The log file has to be looked at while the connections are open, as SQLite normally deletes it
  // when the last one closes.
  ASSERT_EQ(::stat((path + "-wal").c_str(), &wal), 0);
  EXPECT_EQ(wal.st_mode & 0777, 0600u);  // the log holds what the database holds
}

TEST(OpenDatabase, StoredVersionDecidesWhatHappens) {
  struct Case {
    const char* setup;
    bool opens;
    const char* message_part;  // of the failure, or of the version log line
    // Read only for cases that open; the failing ones leave it at 0.
    int tables_after = 0;      // a stored version means the file has its schema: nothing is created
  };
  // The count 1 is the schema_version table alone: a file with a stored version gets no tables.
  // The first case ends with 9 because the missing tables are added around the contacts table
  // already there. By version order 1.12.1-rc.1 is above 1.12.0 while 1.12.0-beta is below it, yet
  // neither is migrated and both keep their text.
  const Case cases[] = {
      // An empty version table counts as new, whatever tables exist: the schema is completed.
      {"CREATE TABLE schema_version (version TEXT NOT NULL);"
       "CREATE TABLE contacts (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       true, "Current DB version: 1.12.0", 9},
      {"CREATE TABLE schema_version (version TEXT NOT NULL); INSERT INTO schema_version VALUES ('2.0.0')", true,
       "Current DB version: 2.0.0", 1},
      {"CREATE TABLE schema_version (version TEXT NOT NULL); INSERT INTO schema_version VALUES ('1.12.1-rc.1')", true,
       "Current DB version: 1.12.1-rc.1", 1},
      // Older versions are migrated; this file lacks the tables that the 1.10.0 step works on.
      {"CREATE TABLE schema_version (version TEXT NOT NULL); INSERT INTO schema_version VALUES ('1.10.0')", false,
       "Failed to initialize database: SqliteFailure { code: 1, description: \"SQL logic error\", message: \"no such table: peers\" }"},
      // Below 1.12.0, but above the start of every migration.
      {"CREATE TABLE schema_version (version TEXT NOT NULL); INSERT INTO schema_version VALUES ('1.12.0-beta')", true,
       "Current DB version: 1.12.0-beta", 1},
      {"CREATE TABLE schema_version (version TEXT NOT NULL); INSERT INTO schema_version VALUES ('one')", false,
       "Failed to parse the stored schema version \"one\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = (dir.path() / "node.db").string();
    {
      // The setup uses the plain connection, since open_connection would create the schema itself.
      // The block closes it before the real opening.
      auto conn = sqlite::Connection::open(path);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute_batch(c.setup));
    }
    CapturedOutput out;
    auto opened = open_connection(path);
    // Stops the test on a mismatch, because the branches below read the connection or the error
    // according to what the case expects.
    ASSERT_EQ(opened.has_value(), c.opens) << c.setup;
    if (c.opens) {
      EXPECT_EQ(out.matching(c.message_part).size(), 1u) << c.setup;
      // One row remains whether the version was already stored or was added to an empty table.
      EXPECT_EQ(integer(*opened, "SELECT COUNT(*) FROM schema_version"), 1);
      EXPECT_EQ(integer(*opened, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), c.tables_after) << c.setup;
    } else {
      EXPECT_NE(opened.error().find(c.message_part), std::string::npos) << opened.error();
    }
  }
}

TEST(OpenDatabase, FailuresNameTheCause) {
  TempDir dir;
  // The length argument keeps the NUL in the path, which is then refused as a path before SQLite
  // reports any failure of its own.
  auto nul = open_connection(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().starts_with("Failed to initialize database: InvalidPath(")) << nul.error();
  auto missing = open_connection((dir.path() / "missing" / "node.db").string());
  ASSERT_FALSE(missing);
  // Code 14 is SQLITE_CANTOPEN; the directory in the path does not exist and is not created.
  EXPECT_TRUE(missing.error().starts_with("Failed to initialize database: SqliteFailure { code: 14")) << missing.error();
  // A file that is not a database.
  const auto junk = (dir.path() / "junk.db").string();
  {
    std::FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("this is not an SQLite database, just some text long enough to have a header", f);
    // Closing flushes the text to disk, so that the opening below finds it.
    std::fclose(f);
  }
  auto not_db = open_connection(junk);
  ASSERT_FALSE(not_db);
  // Code 26 is SQLITE_NOTADB. SQLite reads the header only when the file is first used, so this
  // can come from a statement run after the open call itself.
  EXPECT_NE(not_db.error().find("code: 26"), std::string::npos) << not_db.error();
}

TEST(OpenDatabase, UriNamesAreLeftToSqlite) {
  TempDir dir;
  const auto file = (dir.path() / "uri.db").string();
  // The mode rwc allows SQLite to create the file, so the name works although nothing exists yet.
  auto conn = open_connection("file:" + file + "?mode=rwc");
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_TRUE(std::filesystem::exists(file));
  // If the name were taken literally, the prefix and the query part would end up in a file name.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ("file:" + file + "?mode=rwc")));
}

TEST(SemVer, ParsesAndOrdersAsSemVer2) {
  // Besides a wrong number of parts, the list has leading zeros, refused in the core ("01.2.3")
  // and in a numeric pre-release part ("1.2.3-01"), empty parts after "-", "+" or between dots,
  // and a leading space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", " 1.2.3"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                           "1.0.0-rc.1", "1.0.0", "1.0.0+build", "1.2.0", "1.10.0", "1.12.0", "2.0.0"};
  // Neighbours are compared, so 12 entries give 11 pairs. Numeric parts have to compare as
  // numbers: beta.2 is below beta.11 and 1.2.0 below 1.10.0, where a text comparison would say the
  // opposite. A pre-release is below its release, and 1.0.0 has to sort strictly below
  // 1.0.0+build.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto lower = SemVer::parse(ordered[i]);
    auto higher = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(lower && higher) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*lower, *higher) << ordered[i] << " < " << ordered[i + 1];
    // The text comes back as it was parsed, with its pre-release and build parts.
    EXPECT_EQ(lower->text(), ordered[i]);
  }
}

}  // namespace
}  // namespace dropnote
