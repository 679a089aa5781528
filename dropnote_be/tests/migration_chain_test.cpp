// The whole chain from a populated 1.0.0 database: the rows that arrive at 1.12.0, the schema
// compared with a fresh one, and the data store's commands on the migrated file next to a fresh
// file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "migration_fixtures.hpp"

namespace dropnote {
namespace {

using testing::count;
using testing::rows;
using Rows = std::vector<std::string>;

// Looks at the file with plain SQL, so what is compared is what the steps stored and not how the
// data store's commands read it.
TEST(MigrationChain, PopulatedDatabaseArrivesAsTheStepsIntend) {
  testing::TempDir dir;
  const auto path = (dir.path() / "node.db").string();
  testing::build_migrated_database(path);
  auto db = testing::open_raw(path);
  EXPECT_EQ(testing::stored_version(db), "1.12.0");
  // integrity_check answers with the single row "ok" when it finds nothing, foreign_key_check with
  // one row for each dangling reference, hence none here.
  EXPECT_EQ(rows(db, "PRAGMA integrity_check"), Rows{"ok"});
  EXPECT_TRUE(rows(db, "PRAGMA foreign_key_check").empty());

  // A row comes back as its columns joined with '|', with NULL spelled out. SELECT * makes the
  // column order part of the check, so a step that rebuilds the table in another order fails here.
  EXPECT_EQ(rows(db, "SELECT * FROM dropnotes ORDER BY id"),
            (Rows{"d-audience|Friends|NULL|2024-02-02 00:00:00|2024-02-03 00:00:00|paused|audience",
                  "d-legacy|Old kind|access type of its own|2024-02-04 00:00:00|2024-02-04 00:00:00|active|audience",
                  "d-public|Public note|for anyone|2024-02-01 00:00:00|2024-02-01 00:00:00|active|public"}));
  EXPECT_EQ(rows(db, "SELECT * FROM dropnote_audience ORDER BY dropnote_id, contact_id"),
            (Rows{"d-audience|c-alice|2024-02-02 00:00:01", "d-audience|c-bob|2024-02-02 00:00:02",
                  "d-legacy|c-carol|2024-02-04 00:00:01"}));
  // The peer of the two remote dropnotes of an unknown peer id got one contact; it outlives the
  // peers table.
  EXPECT_EQ(rows(db, "SELECT id, name, created_at, updated_at, deleted_at, dilithium_public_key, ed25519_public_key "
                     "FROM contacts WHERE id LIKE 'c-%' ORDER BY id"),
            (Rows{"c-alice|Alice|2024-01-01 10:00:00|2024-01-02 10:00:00|NULL|NULL|NULL",
                  "c-bob|Bob|2024-01-01 11:00:00|2024-01-01 11:00:00|NULL|NULL|NULL",
                  "c-carol|Carol|2024-01-01 12:00:00|2024-01-01 12:00:00|NULL|NULL|NULL"}));
  // The created contact has an id outside the fixture's 'c-' ids, so it is found by exclusion.
  // Comparing with a list of one also shows that the two remote dropnotes did not make two
  // contacts.
  EXPECT_EQ(rows(db, "SELECT name FROM contacts WHERE id NOT LIKE 'c-%'"), Rows{"Auto-created for peer QmUnknow"});
  // The last column is the flag that the store reads back as false in
  // MigratedRowsReadThroughTheCommands.
  EXPECT_EQ(rows(db, "SELECT * FROM received_files ORDER BY id"),
            (Rows{"rf-alice|c-alice|d-public|photo.jpg|/out/photo.jpg|2048|1700000000000|0",
                  "rf-bob|c-bob|d-audience|notes.txt|/out/notes.txt|12|1700000000001|0"}));
  // Remote dropnotes, their pending files and the self contact start anew at 1.10.0.
  for (const char* table : {"remote_dropnotes", "pending_files", "self_contact"}) {
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // The key row survives although self_contact is emptied. NodeKeysAndIdentity depends on this
  // combination: keys without a self contact do not count as an identity.
  EXPECT_EQ(rows(db, "SELECT id, hex(key_bytes) FROM node_keys"), Rows{"1|08011240000102030405060708090A0B0C0D0E0F"});
  // sqlite_master also lists indexes and triggers, so this finds working tables and indexes left
  // behind under a similar name, not just the table itself.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%peers%'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM temp.sqlite_master"), 0);
}

// The three differences that a migrated database keeps: `contacts.deleted_at` with its index,
// `self_contact.contact_id` without UNIQUE, and `node_keys` without its CHECK.
TEST(MigrationChain, OnlyTheDocumentedDifferencesToAFreshSchemaRemain) {
  testing::TempDir dir;
  const auto migrated_path = (dir.path() / "migrated.db").string();
  const auto fresh_path = (dir.path() / "fresh.db").string();
  testing::build_migrated_database(migrated_path);
  {
    testing::QuietLog quiet;
    // Opening the file is enough to create the current schema. The connection is a temporary and
    // is closed again before open_raw opens the same file.
    ASSERT_TRUE(open_connection(fresh_path));
  }
  auto migrated = testing::open_raw(migrated_path);
  auto fresh = testing::open_raw(fresh_path);

  // The expectation starts as the fresh schema and is then edited by the known differences. A
  // later change to the schema is thus followed without touching this test, as long as the
  // migration makes the same change.
  auto expected = testing::describe_schema(fresh);
  const auto after_updated_at = std::find(expected.begin(), expected.end(), "contacts: updated_at TEXT NOT NULL");
  ASSERT_NE(after_updated_at, expected.end());
  // The position matters because the lists are compared in order: deleted_at has to follow
  // updated_at directly.
  expected.insert(after_updated_at + 1, "contacts: deleted_at TEXT");
  // Searched for only after the insert above, since inserting into a vector invalidates iterators
  // into it.
  const auto after_contact_columns = std::find(expected.begin(), expected.end(), "contacts: ed25519_public_key BLOB");
  expected.insert(after_contact_columns + 1, "contacts: INDEX idx_contacts_deleted_at (deleted_at)");
  // std::erase returns how many entries it removed. Requiring exactly one makes the test fail if
  // the fresh schema itself loses the constraint, when the difference would no longer exist.
  ASSERT_EQ(std::erase(expected, "self_contact: UNIQUE (contact_id)"), 1u);
  EXPECT_THAT(testing::describe_schema(migrated), ::testing::ElementsAreArray(expected));

  // CHECK constraints, which the description above does not show, by what they admit.
  const struct {
    const char* sql;
    bool fresh_accepts, migrated_accepts;
  } cases[] = {
      {"INSERT INTO node_keys (id, key_bytes) VALUES (2, X'00')", false, true},
      {"INSERT INTO self_contact (id, contact_id, name) VALUES (1, 'me', 'me')", true, true},
      {"INSERT INTO self_contact (id, contact_id, name) VALUES (2, 'other', 'other')", false, false},
      {"INSERT INTO dropnotes (id, title, created_at, updated_at, status) VALUES ('x1', 't', 'x', 'x', 'Active')", false, false},
      {"INSERT INTO dropnotes (id, title, created_at, updated_at, access_type) VALUES ('x2', 't', 'x', 'x', 'private')", false, false},
      {"INSERT INTO dropnotes (id, title, created_at, updated_at) VALUES ('x3', 't', 'x', 'x')", true, true},
      {"INSERT INTO remote_dropnotes (id, peer_id, dropnote_id, name, created_at, contact_id) VALUES ('r', 'p', 'd', 'n', 'x', 'c')", true, true},
      {"INSERT INTO pending_files (id, file_path, target_dropnote_id, status, created_at) VALUES ('p1', '/f', 'r', 'pending', 'x')", false, false},
      {"INSERT INTO pending_files (id, file_path, target_dropnote_id, created_at) VALUES ('p2', '/f', 'r', 'x')", true, true},
  };
  // Accepted rows stay, so the order of the cases matters: 'p2' names the remote dropnote 'r'
  // inserted before it, and the second self_contact row comes with a new contact_id, so its
  // refusal is not about a repeated contact. 'p1' is like 'p2' except that it gives the status
  // 'pending', which both databases refuse.
  for (const auto& c : cases) {
    EXPECT_EQ(fresh.execute_batch(c.sql).has_value(), c.fresh_accepts) << "fresh: " << c.sql;
    EXPECT_EQ(migrated.execute_batch(c.sql).has_value(), c.migrated_accepts) << "migrated: " << c.sql;
  }
  // The rows 'x3' and 'r' were inserted without these columns, so this reads the defaults of the
  // migrated tables.
  EXPECT_EQ(rows(migrated, "SELECT status || ' ' || access_type FROM dropnotes WHERE id = 'x3'"), Rows{"active audience"});
  EXPECT_EQ(rows(migrated, "SELECT requires_authentication FROM remote_dropnotes"), Rows{"1"});
}

// The parameter of StoreOn: each of its tests runs once per value.
enum class Origin { Fresh, Migrated };

// A store on a new file or on one migrated from the populated 1.0.0 database.
class StoreOn : public testing::StoreFixture, public ::testing::WithParamInterface<Origin> {
 protected:
  // The migrated file has to be in place at db_path() before open(), which otherwise starts a new
  // one there.
  void SetUp() override {
    if (GetParam() == Origin::Migrated) {
      testing::build_migrated_database(db_path());
      // A failed ASSERT in a called function returns from that function alone, so the failure has
      // to be asked for here before the file is opened.
      if (HasFatalFailure()) return;
    }
    open();
  }
  // ASSERT needs a function returning void, so a failure is recorded with EXPECT and an empty id
  // is returned.
  std::string create(CreateDropnote record) {
    auto id = run(storage().create_dropnote(record));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
  }
  void register_contact(const Contact& contact) {
    // Hands over a copy, so the caller's contact stays whole for comparing with what is read back.
    auto r = run(storage().register_contact(Contact(contact)));
    ASSERT_TRUE(r) << r.error().display();
  }
  // Hides the free function of the same name, which is why the call inside is qualified;
  // unqualified it would find this member.
  std::int64_t count(const std::string& sql) { return testing::count(raw(), sql); }
};

// Works on its own copy. Audiences are compared as sets, so the order in which the store returns
// the ids does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_P(StoreOn, DropnotesWithAudiencesAndCascades) {
  const auto alice = testing::make_contact("alice-new", "Alice");
  const auto bob = testing::make_contact("bob-new", "Bob");
  register_contact(alice);
  register_contact(bob);
  // The migrated file brings three dropnotes of its own, so the later counts are taken relative to
  // this one.
  const auto before = run(storage().get_all_dropnotes())->size();
  const auto open_id = create({"public", "anyone", Access::make_public(), true});
  const auto closed_id = create({"closed", "", Access::audience({"alice-new", "bob-new"}), false});
  EXPECT_EQ(*run(storage().get_dropnote(InternalId(open_id))),
            (Dropnote{InternalId(open_id), "public", "anyone", Access::make_public(), true}));
  auto closed = run(storage().get_dropnote(InternalId(closed_id)));
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(sorted(*closed->access.audience_ids()), (std::vector<std::string>{"alice-new", "bob-new"}));
  EXPECT_FALSE(closed->is_active);
  EXPECT_EQ(run(storage().get_all_dropnotes())->size(), before + 2);

  // The audience shrinks from two contacts to one, so reading back an equal record shows that the
  // old entry for alice-new is gone and not merely that bob-new is present.
  Dropnote changed{InternalId(closed_id), "renamed", "now", Access::audience({"bob-new"}), true};
  ASSERT_TRUE(run(storage().update_dropnote(changed)));
  EXPECT_EQ(*run(storage().get_dropnote(InternalId(closed_id))), changed);

  // An audience of a contact that does not exist is refused whole.
  EXPECT_FALSE(run(storage().create_dropnote({"bad", "", Access::audience({"nobody"}), true})));
  EXPECT_EQ(run(storage().get_all_dropnotes())->size(), before + 2);

  CreateReceivedFile file{"bob-new", InternalId(closed_id), "a.txt", "/out/a.txt", 3, 1700000000000, true};
  ASSERT_TRUE(run(storage().create_received_file(file)));
  // bob-new is the last contact in the audience. The dropnote must stay and stay closed: an
  // audience of nobody, not a public dropnote.
  ASSERT_TRUE(run(storage().delete_contact(InternalId("bob-new"))));
  EXPECT_TRUE(run(storage().get_dropnote(InternalId(closed_id)))->access.audience_ids()->empty());
  ASSERT_TRUE(run(storage().delete_dropnote(InternalId(closed_id))));
  // Counted with plain SQL, because rows left over from a deleted dropnote would not show up
  // through get_dropnote.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dropnote_audience WHERE dropnote_id = '" + closed_id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_files WHERE dropnote_id = '" + closed_id + "'"), 0);
}

TEST_P(StoreOn, ContactsWithKeys) {
  const auto carla = testing::make_contact("carla-new", "Carla");
  register_contact(carla);
  EXPECT_EQ(*run(storage().get_contact(InternalId("carla-new"))), carla);
  EXPECT_EQ(*run(storage().get_contact_public_keys("carla-new")), carla.public_keys);
  EXPECT_EQ(*run(storage().get_contact_name("carla-new")), "Carla");
  ASSERT_TRUE(run(storage().update_contact({"carla-new", "Carla B."})));
  // An unknown id is left out of the map and does not make the call fail.
  auto names = run(storage().get_contact_names({"carla-new", "nobody"}));
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{"carla-new", "Carla B."}}));
  auto all = run(storage().get_all_contacts());
  ASSERT_TRUE(all) << all.error().display();
  // Looked up and not compared as a whole list, since the migrated file holds contacts of its own.
  EXPECT_NE(std::find(all->begin(), all->end(), DisplayContact{"carla-new", "Carla B."}), all->end());
  ASSERT_TRUE(run(storage().delete_contact(InternalId("carla-new"))));
  EXPECT_FALSE(run(storage().get_contact(InternalId("carla-new"))));
}

TEST_P(StoreOn, NodeKeysAndIdentity) {
  // A migrated file keeps its old `node_keys` row but has no self contact: no identity yet.
  auto none = run(storage().get_node_keys());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), DbError::Kind::DataNotYetInitialized);

  NodeKeys keys;
  keys.key_bytes = testing::random_bytes(68);
  keys.contact_id = "self-id";
  keys.keys = testing::make_contact_keys();
  // On a migrated file this meets the old key row, and the counts at the end of the test show that
  // it is replaced.
  ASSERT_TRUE(run(storage().store_node_keys(NodeKeys(keys))));
  EXPECT_EQ(*run(storage().get_node_keys()), keys);
  ASSERT_TRUE(run(storage().update_self_contact_name("Me")));
  EXPECT_EQ(*run(storage().get_self_contact_display()), (DisplayContact{"self-id", "Me"}));
  // The contact id changes from self-id to moved-id, so an update that inserted a row keyed by
  // contact would leave two self contacts.
  const SelfContact identity{"moved-id", "Moved", testing::make_contact_keys()};
  ASSERT_TRUE(run(storage().update_identity(SelfContact(identity))));
  EXPECT_EQ(*run(storage().get_full_self_contact()), identity);
  EXPECT_EQ(*run(storage().get_self_contact_public()), (Contact{"moved-id", "Moved", identity.keys.public_keys}));
  // This count matters most on the migrated file, whose node_keys lacks the CHECK and would admit
  // a second row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM node_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM self_contact"), 1);
}

TEST_P(StoreOn, RemoteDropnotesPendingAndReceivedFiles) {
  const auto dave = testing::make_contact("dave-new", "Dave");
  register_contact(dave);
  auto remote_id = run(storage().create_remote_dropnote({PeerIdWrapper("12D3KooWdave"), "their-id", "their note", true, "dave-new"}));
  ASSERT_TRUE(remote_id) << remote_id.error().display();
  const RemoteDropnote remote{InternalId(*remote_id), PeerIdWrapper("12D3KooWdave"), InternalId("their-id"), "dave-new",
                              "their note", true};
  EXPECT_EQ(*run(storage().get_remote_dropnote(InternalId(*remote_id))), remote);
  EXPECT_EQ(*run(storage().get_remote_dropnotes_by_contact("dave-new")), std::vector<RemoteDropnote>{remote});

  // The call gives just the paths and the target; the ids come back in the order of the paths, so
  // at(0) belongs to /a.
  auto files = run(storage().create_pending_files({{"/a", "/b"}, InternalId(*remote_id)}));
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 2u);
  ASSERT_TRUE(run(storage().update_pending_file_status(InternalId(files->at(0)), FileStatus::sent())));
  auto first = run(storage().get_pending_file(InternalId(files->at(0))));
  ASSERT_TRUE(first) << first.error().display();
  // The authentication was not passed in when the file was queued: it names dave-new, the contact
  // of the remote dropnote it is aimed at.
  EXPECT_EQ(*first, (PendingFile{InternalId(files->at(0)), "/a", InternalId(*remote_id), AuthWeKnowEachOther{"dave-new"},
                                 FileStatus::sent()}));
  EXPECT_EQ(run(storage().get_pending_files_by_target(InternalId(*remote_id)))->size(), 2u);
  ASSERT_TRUE(run(storage().delete_pending_file(InternalId(files->at(1)))));
  // Absolute counts work for both origins here, because remote dropnotes and pending files are
  // empty after the migration.
  EXPECT_EQ(run(storage().get_all_pending_files())->size(), 1u);
  // One pending file is still queued at this point, and it has to go together with its target.
  ASSERT_TRUE(run(storage().delete_remote_dropnote(InternalId(*remote_id))));
  EXPECT_TRUE(run(storage().get_all_pending_files())->empty());
  EXPECT_TRUE(run(storage().get_all_remote_dropnotes())->empty());

  const auto own = *run(storage().create_dropnote({"inbox", "", Access::make_public(), true}));
  CreateReceivedFile received{"dave-new", InternalId(own), "b.bin", "/out/b.bin", 1u << 20, 1700000000123, true};
  auto received_id = run(storage().create_received_file(received));
  ASSERT_TRUE(received_id) << received_id.error().display();
  EXPECT_EQ(*run(storage().get_received_files_for_dropnote(InternalId(own))),
            (std::vector<ReceivedFile>{{InternalId(*received_id), "dave-new", InternalId(own), "b.bin", "/out/b.bin",
                                        1u << 20, 1700000000123, true}}));
  ASSERT_TRUE(run(storage().delete_received_file(InternalId(*received_id))));
  EXPECT_TRUE(run(storage().get_received_files_for_dropnote(InternalId(own)))->empty());
}

// The generator puts a readable word at the end of the test name, as in
// FreshAndMigrated/StoreOn.ContactsWithKeys/Migrated. The words must differ between parameters, as
// gtest requires unique names.
INSTANTIATE_TEST_SUITE_P(FreshAndMigrated, StoreOn, ::testing::Values(Origin::Fresh, Origin::Migrated),
                         [](const auto& info) { return info.param == Origin::Fresh ? "Fresh" : "Migrated"; });

// The migrated rows as the commands read them.
class MigratedStore : public testing::StoreFixture {
 protected:
  void SetUp() override {
    testing::build_migrated_database(db_path());
    if (HasFatalFailure()) return;
    open();
  }
};

TEST_F(MigratedStore, MigratedRowsReadThroughTheCommands) {
  auto all = run(storage().get_all_dropnotes());
  ASSERT_TRUE(all) << all.error().display();
  // Sorted by id, and the audiences below as well, so that the comparison does not depend on the
  // order in which rows are returned.
  std::sort(all->begin(), all->end(), [](const Dropnote& a, const Dropnote& b) { return a.id.value < b.id.value; });
  for (auto& dropnote : *all) {
    // audience_ids() gives a null pointer for public access, so d-public is passed over.
    if (auto* ids = dropnote.access.audience_ids()) dropnote.access = Access::audience(sorted(*ids));
  }
  // The stored status becomes a flag: the paused d-audience reads as inactive, the two active ones
  // as active.
  EXPECT_EQ(*all, (std::vector<Dropnote>{
                      {InternalId("d-audience"), "Friends", "", Access::audience({"c-alice", "c-bob"}), false},
                      {InternalId("d-legacy"), "Old kind", "access type of its own", Access::audience({"c-carol"}), true},
                      {InternalId("d-public"), "Public note", "for anyone", Access::make_public(), true},
                  }));
  auto contacts = run(storage().get_all_contacts());
  ASSERT_TRUE(contacts) << contacts.error().display();
  // Alice, Bob, Carol and the contact created for the unknown peer.
  EXPECT_EQ(contacts->size(), 4u);
  EXPECT_EQ(*run(storage().get_contact_name("c-bob")), "Bob");
  // Two layers: the call succeeds because the contact exists, and the optional inside is empty
  // because its key columns are NULL.
  EXPECT_FALSE(run(storage().get_contact_public_keys("c-bob"))->has_value());
  EXPECT_EQ(*run(storage().get_received_files_for_dropnote(InternalId("d-public"))),
            (std::vector<ReceivedFile>{{InternalId("rf-alice"), "c-alice", InternalId("d-public"), "photo.jpg",
                                        "/out/photo.jpg", 2048, 1700000000000, false}}));
  // Deleting a migrated contact takes it out of the audiences it was in.
  ASSERT_TRUE(run(storage().delete_contact(InternalId("c-bob"))));
  EXPECT_EQ(*run(storage().get_dropnote(InternalId("d-audience")))->access.audience_ids(), std::vector<std::string>{"c-alice"});
}

}  // namespace
}  // namespace dropnote
