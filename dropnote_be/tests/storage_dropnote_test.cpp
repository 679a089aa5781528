// Dropnotes through the Storage handle and the actor, on a real database file.
#include <gtest/gtest.h>

#include "library/sqlite/actor/sqlite_actor.hpp"
#include "storage_test_support.hpp"

namespace dropnote {
namespace {

using testing::CapturedOutput;

// Creates, reads, updates and deletes dropnotes through `storage()` and checks the rows left
// behind with SQL run outside the actor. Audience entries refer to contacts by foreign key, so a
// test registers its contacts before it names them, except where the refusal is the point. Changes
// made with `raw_sql` bypass the actor; that gives the tests rows no command would write, and also
// shows when a read is answered from memory. The last test runs a command directly on the
// connection, with no actor between.
class DropnoteStore : public testing::StoreFixture {
 protected:
  // Returns an empty id after a failure, with the test already marked failed. The message is
  // evaluated only when the check fails, so `error()` is not asked of a successful result.
  std::string create(CreateDropnote record) {
    auto id = run(storage().create_dropnote(record));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
  }
  void register_contact(const std::string& id) {
    auto r = run(storage().register_contact(testing::make_contact(id, "name of " + id)));
    ASSERT_TRUE(r) << r.error().display();
  }
  // The result is dereferenced unchecked, so the query must yield a row. COUNT(*) does so even for
  // an empty table, where it gives 0.
  std::int64_t count(const char* sql) {
    return *raw().query_row(sql, [](const sqlite::Statement& s) { return s.get_i64(0); });
  }
};

TEST_F(DropnoteStore, CreatedDropnotesReadBackWithTheirAccess) {
  register_contact("alice");
  register_contact("bob");
  // An empty audience is a case of its own: it must read back as an audience of nobody and not
  // turn into public access.
  const CreateDropnote cases[] = {
      {"public", "anyone", Access::make_public(), true},
      {"nobody", "", Access::audience({}), true},
      {"friends", "two of them", Access::audience({"alice", "bob"}), false},
  };
  for (const auto& record : cases) {
    const auto id = create(record);
    auto got = run(storage().get_dropnote(InternalId(id)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (Dropnote{InternalId(id), record.title, record.description, record.access, record.is_active}));
  }
  auto all = run(storage().get_all_dropnotes());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  // Only "friends" matches both conditions: it was created inactive, which is stored as 'paused'.
  // "nobody" is an audience dropnote too, but active.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnotes WHERE status = 'paused' AND access_type = 'audience'"), 1);
}

TEST_F(DropnoteStore, MissingDropnoteShowsOnlyTableAndKindWhileTheLogHasTheDescription) {
  CapturedOutput out;
  auto got = run(storage().get_dropnote(InternalId("no-such-id")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), DbError::Kind::Operation);
  EXPECT_EQ(got.error().display(), "Database operation error: Read on table dropnotes");
  EXPECT_EQ(got.error().source().kind, sqlite::SqliteError::Kind::QueryReturnedNoRows);
  // `take()` also empties the capture. The check at the end of the test relies on this, as it
  // would otherwise find this first error again.
  const auto lines = out.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("dropnote_be::library::sqlite::util"), std::string::npos);
  EXPECT_NE(lines[0].find("Retrieve dropnote with ID no-such-id"), std::string::npos);

  // A successful command logs nothing through the error path.
  create({"t", "d", Access::make_public(), true});
  EXPECT_TRUE(out.matching("ERROR").empty());
}

TEST_F(DropnoteStore, FailedCreateOrUpdateLeavesNothingBehind) {
  register_contact("alice");
  // Unknown audience contact (foreign key) and a contact listed twice (primary key).
  for (const auto& ids : {std::vector<std::string>{"alice", "stranger"}, std::vector<std::string>{"alice", "alice"}}) {
    // In both lists the first entry is valid, so a create that kept part of its work would show in
    // one of the two counts below.
    auto id = run(storage().create_dropnote({"t", "d", Access::audience(ids), true}));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "Database operation error: Create on table dropnotes");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnotes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnote_audience"), 0);

  const auto id = create({"t", "d", Access::audience({"alice"}), true});
  // The new title and "alice" are acceptable by themselves; only "stranger" is not. The old title
  // and audience must both survive, so the dropnote and its audience change together or not at
  // all.
  auto updated = run(storage().update_dropnote({InternalId(id), "new", "new", Access::audience({"alice", "stranger"}), false}));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().display(), "Database operation error: Update on table dropnotes");
  auto got = run(storage().get_dropnote(InternalId(id)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "t");
  EXPECT_EQ(got->access, Access::audience({"alice"}));
}

TEST_F(DropnoteStore, UpdateReplacesTheAudience) {
  register_contact("alice");
  register_contact("bob");
  const auto id = create({"t", "d", Access::audience({"alice"}), true});
  ASSERT_TRUE(run(storage().update_dropnote({InternalId(id), "t2", "d2", Access::audience({"bob"}), false})));
  auto got = run(storage().get_dropnote(InternalId(id)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Dropnote{InternalId(id), "t2", "d2", Access::audience({"bob"}), false}));

  // Going public must also remove the audience rows, not just leave them unread.
  ASSERT_TRUE(run(storage().update_dropnote({InternalId(id), "t2", "d2", Access::make_public(), true})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnote_audience"), 0);
  EXPECT_TRUE(run(storage().get_dropnote(InternalId(id)))->access.is_public());
}

TEST_F(DropnoteStore, UpdateOrDeleteOfAnUnknownIdChangesNothing) {
  register_contact("alice");
  EXPECT_TRUE(run(storage().update_dropnote({InternalId("ghost"), "t", "d", Access::make_public(), true})));
  // An empty audience writes no audience row, so there is nothing the foreign key could refuse and
  // the unknown id passes unnoticed.
  EXPECT_TRUE(run(storage().update_dropnote({InternalId("ghost"), "t", "d", Access::audience({}), true})));
  // Naming audience contacts of a dropnote that does not exist fails the foreign key.
  EXPECT_FALSE(run(storage().update_dropnote({InternalId("ghost"), "t", "d", Access::audience({"alice"}), true})));
  EXPECT_TRUE(run(storage().delete_dropnote(InternalId("ghost"))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnotes"), 0);
}

TEST_F(DropnoteStore, StoredValuesOutsideTheKnownTextsReadLeniently) {
  // Older databases may hold a NULL description; unknown access types read as an empty audience.
  raw_sql("PRAGMA ignore_check_constraints = ON;"
          "INSERT INTO dropnotes (id, title, description, created_at, updated_at, status, access_type) VALUES "
          "('a', 'old', NULL, 'x', 'x', 'active', 'public'),"
          "('b', 'odd', 'd', 'x', 'x', 'archived', 'friends');");
  auto old = run(storage().get_dropnote(InternalId("a")));
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_EQ(old->description, "");
  EXPECT_TRUE(old->is_active);
  auto odd = run(storage().get_dropnote(InternalId("b")));
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->is_active);
  // The unknown type grants access to nobody; reading it as public would open the dropnote to
  // everyone.
  EXPECT_EQ(odd->access, Access::audience({}));
  auto all = run(storage().get_all_dropnotes());
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(DropnoteStore, AFailingRowFailsTheWholeList) {
  // A readable row beside the bad one: the list must fail as a whole and not come back one entry
  // short.
  create({"fine", "d", Access::make_public(), true});
  // X'01' is a blob, which SQLite keeps as a blob even in a text column. NULL in the same column
  // reads as an empty text, a blob does not.
  raw_sql("PRAGMA ignore_check_constraints = ON;"
          "INSERT INTO dropnotes (id, title, description, created_at, updated_at, status, access_type) VALUES "
          "('bad', 'x', X'01', 'x', 'x', 'active', 'public');");
  auto all = run(storage().get_all_dropnotes());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().source().kind, sqlite::SqliteError::Kind::InvalidColumnType);
  // Columns count from 0, so 2 is the third one of the result.
  EXPECT_EQ(all.error().source().column, 2);
  EXPECT_EQ(all.error().source().column_name, "description");
}

TEST_F(DropnoteStore, DeletingADropnoteOrContactCascades) {
  register_contact("alice");
  register_contact("bob");
  // Alice is one of two in the first audience and alone in the second. Deleting her must leave
  // {bob} and an empty audience, and the second dropnote must not become public when its last
  // entry goes.
  const auto first = create({"t", "d", Access::audience({"alice", "bob"}), true});
  const auto second = create({"t", "d", Access::audience({"alice"}), true});
  // This record belongs to the first dropnote and must vanish with it, as the last count checks.
  ASSERT_TRUE(run(storage().create_received_file({"alice", InternalId(first), "f", "/tmp/f", 1, 2, true})));

  ASSERT_TRUE(run(storage().delete_contact(InternalId("alice"))));
  EXPECT_EQ(run(storage().get_dropnote(InternalId(first)))->access, Access::audience({"bob"}));
  EXPECT_EQ(run(storage().get_dropnote(InternalId(second)))->access, Access::audience({}));

  ASSERT_TRUE(run(storage().delete_dropnote(InternalId(first))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnote_audience"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_files"), 0);
}

// A dropnote once read is answered again without the actor (seen here by a change made behind
// its back), until the actor runs a command that can change a dropnote or its audience; the
// records of received files are not such commands.
TEST_F(DropnoteStore, AReadDropnoteIsAnsweredAgainUntilACommandThatCanChangeIt) {
  register_contact("alice");
  register_contact("bob");
  const auto id = create({"title", "d", Access::audience({"alice", "bob"}), true});
  auto read = [&] { return run(storage().get_dropnote(InternalId(id))); };
  ASSERT_TRUE(read());
  raw_sql("UPDATE dropnotes SET title = 'changed behind the actor'");
  ASSERT_TRUE(run(storage().create_received_file({"alice", InternalId(id), "f", "/tmp/f", 1, 2, true})));
  EXPECT_EQ(read()->title, "title");

  // The copy comes from the remembered answer, so it still has the title "title", and the update
  // writes that over the change made by hand.
  auto deactivated = *read();
  deactivated.is_active = false;
  ASSERT_TRUE(run(storage().update_dropnote(deactivated)));
  EXPECT_FALSE(read()->is_active);

  ASSERT_TRUE(run(storage().delete_contact(InternalId("alice"))));
  // `delete_contact` names no dropnote, yet it shrinks this one's audience, so the remembered copy
  // has to go as well.
  EXPECT_EQ(read()->access, Access::audience({"bob"}));

  ASSERT_TRUE(run(storage().delete_dropnote(InternalId(id))));
  // A copy kept past the delete would go on answering for a dropnote that no longer exists.
  EXPECT_FALSE(read());
}

TEST_F(DropnoteStore, AnswerToACallerThatLeftIsDroppedButTheWorkStays) {
  // The receiving end is destroyed in the block below, before the command runs, so the reply has
  // nobody to go to.
  auto [reply, answer] = runtime::make_oneshot<DbResult<std::string>>(io_.get_executor());
  { auto gone = std::move(answer); }
  sqlite::Connection& conn = raw();
  // Run directly on the connection, without queue or actor, so the row can be counted as soon as
  // the call returns.
  run_db_command(conn, db_command::CreateDropnote{{"kept", "d", Access::make_public(), true}, std::move(reply)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnotes WHERE title = 'kept'"), 1);
}

}  // namespace
}  // namespace dropnote
