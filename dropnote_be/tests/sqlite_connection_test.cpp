// The RAII layer over SQLite: strict column getters, binds, transactions, cached statements.
#include <gtest/gtest.h>

#include <limits>

#include "library/sqlite/actor/command_support.hpp"
#include "library/sqlite/util/connection.hpp"
#include "storage_test_support.hpp"

namespace dropnote::sqlite {
namespace {

// Each test gets its own database file in a new temporary directory, so rows and limits set by one
// test do not reach the next.
class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open((dir_.path() / "t.db").string());
    ASSERT_TRUE(opened) << opened.error().display();
    conn_ = std::move(*opened);
    // In a STRICT table an ANY column keeps each value with the type it was inserted with, which
    // the getter test needs. The CHECK on n lets NULL through, so rows that leave n out are
    // accepted.
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v ANY, n INTEGER CHECK (n >= 0)) STRICT"));
  }
  // Declared before the connection, so destroyed after it: the database is closed before its
  // directory object goes away.
  testing::TempDir dir_;
  Connection conn_;
};

TEST_F(SqliteLayer, GettersRefuseNullAndOtherTypes) {
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO t (k, v) VALUES ('null', NULL), ('int', 7), ('real', 1.5), "
                                  "('text', 'seven'), ('blob', X'0102'), ('negative', -3)"));
  struct Case {
    const char* key;
    bool text, integer, blob;
  };
  const Case cases[] = {
      {"null", false, false, false}, {"int", false, true, false},  {"real", false, false, false},
      {"text", true, false, false},  {"blob", false, false, true}, {"negative", false, true, false},
  };
  for (const auto& c : cases) {
    auto row = conn_.query_row(
        "SELECT v FROM t WHERE k = ?",
        [&](const Statement& s) -> Result<int> {
          EXPECT_EQ(s.get_text(0).has_value(), c.text) << c.key;
          EXPECT_EQ(s.get_i64(0).has_value(), c.integer) << c.key;
          // A boolean is read from the same rows as an integer, 7 and -3 included, and not just
          // from 0 and 1.
          EXPECT_EQ(s.get_bool(0).has_value(), c.integer) << c.key;
          EXPECT_EQ(s.get_blob(0).has_value(), c.blob) << c.key;
          if (!c.text) {
            auto e = s.get_text(0).error();
            EXPECT_EQ(e.kind, SqliteError::Kind::InvalidColumnType);
            // Columns are counted from 0, as in the getters.
            EXPECT_EQ(e.column, 0);
            EXPECT_EQ(e.column_name, "v");
          }
          return 0;
        },
        c.key);
    ASSERT_TRUE(row) << c.key;
  }
  auto nulls = conn_.query_row("SELECT v FROM t WHERE k = 'null'", [](const Statement& s) -> Result<int> {
    // These two getters accept NULL. The optional one has two layers: the read succeeds, and the
    // value inside is absent.
    EXPECT_EQ(*s.get_text_or_empty(0), "");
    EXPECT_FALSE(s.get_optional_blob(0)->has_value());
    return 0;
  });
  ASSERT_TRUE(nulls);
  // The stored type is right here, so the refusal concerns the range, and the error carries the
  // value that did not fit.
  auto negative = conn_.query_row("SELECT v FROM t WHERE k = 'negative'", [](const Statement& s) { return s.get_u64(0); });
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind, SqliteError::Kind::IntegralValueOutOfRange);
  EXPECT_EQ(negative.error().value, -3);
}

TEST_F(SqliteLayer, UnsignedBindsBeyondI64Fail) {
  // SQLite integers are signed 64-bit, so 2^63 - 1 is the largest that fits. One more, 2^63, would
  // turn negative if it were merely cast, hence the bind has to fail.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(conn_.execute("INSERT INTO t (k, v) VALUES (?, ?)", "max", max));
  auto r = conn_.execute("INSERT INTO t (k, v) VALUES (?, ?)", "over", max + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SqliteError::Kind::ToSqlConversionFailure);
  auto back = conn_.query_row("SELECT v FROM t WHERE k = 'max'", [](const Statement& s) { return s.get_u64(0); });
  EXPECT_EQ(*back, max);
}

TEST_F(SqliteLayer, ErrorsCarryExtendedCodesAndTheirDescriptions) {
  auto check = conn_.execute("INSERT INTO t (k, n) VALUES ('a', -1)");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().code, SQLITE_CONSTRAINT_CHECK);
  // The extended code holds the primary code in its low byte: 19 for a constraint plus 1 * 256 for
  // CHECK gives 275.
  EXPECT_EQ(check.error().display(), std::string(sqlite3_errstr(SQLITE_CONSTRAINT_CHECK)) + " (code 275): CHECK constraint failed: n >= 0");
  // This succeeds because the refused insert above left no row with the key 'a'; the next insert
  // is the one that collides.
  ASSERT_TRUE(conn_.execute("INSERT INTO t (k) VALUES ('a')"));
  auto unique = conn_.execute("INSERT INTO t (k) VALUES ('a')");
  ASSERT_FALSE(unique);
  EXPECT_EQ(unique.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  auto syntax = conn_.prepare("SELEC nothing");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  // The connection stays usable after failures.
  EXPECT_TRUE(conn_.execute("INSERT INTO t (k) VALUES ('b')"));
}

TEST_F(SqliteLayer, TransactionRollsBackUnlessCommitted) {
  auto count = [&] { return *conn_.query_row("SELECT COUNT(*) FROM t", [](const Statement& s) { return s.get_i64(0); }); };
  {
    // No commit follows, so leaving the block has to roll back. The count is taken after the block
    // because a connection sees its own uncommitted rows.
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_.execute("INSERT INTO t (k) VALUES ('dropped')"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(conn_.execute("INSERT INTO t (k) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  // Autocommit is on only outside a transaction, so this shows that the commit left none open.
  EXPECT_TRUE(sqlite3_get_autocommit(conn_.raw()));
}

TEST_F(SqliteLayer, CachedStatementsAreResetWhenTheirLeaseEnds) {
  ASSERT_TRUE(conn_.execute_batch("INSERT INTO t (k) VALUES ('a'), ('b'), ('c')"));
  // A query that stops after its first row leaves no statement running: the table can be
  // dropped at once (SQLite refuses that while a statement reads it).
  auto first = conn_.query_row("SELECT k FROM t", [](const Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(first);
  // Without a reset, this run would go on to the next row instead of returning the first one
  // again.
  auto again = conn_.query_row("SELECT k FROM t", [](const Statement& s) { return s.get_text(0); });
  EXPECT_EQ(*again, *first);  // the same cached statement, started afresh
  EXPECT_TRUE(conn_.execute_batch("DROP TABLE t"));
}

TEST_F(SqliteLayer, InListsAreSplitBeyondTheParameterLimit) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(conn_.execute("INSERT INTO t (k) VALUES (?)", "k" + std::to_string(i)));
  // With 3 parameters per statement, the 12 ids need at least four statements. The ids k10 and k11
  // have no row, so 10 are found.
  sqlite3_limit(conn_.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("k" + std::to_string(i));
  std::vector<std::string> found;
  auto r = actor::query_in_chunks(conn_, "SELECT k FROM t WHERE k IN ", ids, [&](const Statement& s) -> Result<void> {
    found.push_back(*s.get_text(0));
    return {};
  });
  ASSERT_TRUE(r) << r.error().display();
  // The rows arrive chunk by chunk through one callback, with no order promised, so they are
  // sorted before the first is checked.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found.size(), 10u);
  EXPECT_EQ(found.front(), "k0");
}

TEST(SqliteOpen, PathsThatSqliteCannotTakeFail) {
  // The explicit length keeps the NUL inside the string. SQLite takes a C string and would stop at
  // it, opening "a" instead.
  auto nul = Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, SqliteError::Kind::InvalidPath);
  // SQLite can create a missing file but not a missing directory.
  auto missing_dir = Connection::open("/nonexistent-dir/x/y.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().code, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace dropnote::sqlite
