// Contacts, the self contact and the node keys through the Storage handle, on a real database.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace dropnote {
namespace {

using testing::CapturedOutput;

// Takes contacts, the self contact and the node keys through their commands on `storage()` and
// checks the values that come back as well as the kind and text of each error. The helpers build
// and store the starting state. Where a test needs a row the commands would not write, such as a
// short key or a NULL column, it changes the table with `raw_sql` and then reads it through the
// same commands. Several tests run two or three readers over one damaged row, because the readers
// do not all answer alike.
class ContactStore : public testing::StoreFixture {
 protected:
  // Hands over a copy, so the caller can still compare its own contact with what is read back.
  // ASSERT_TRUE leaves only this helper: after a failed registration the test is marked failed but
  // goes on.
  void register_contact(const Contact& c) {
    auto r = run(storage().register_contact(Contact(c)));
    ASSERT_TRUE(r) << r.error().display();
  }
  // `key_bytes` is random on each call, so a test that compares what it reads must keep the value
  // it stored, as NodeKeysAreMissingUntilStored does with `keys`.
  NodeKeys make_node_keys(std::string contact_id) {
    NodeKeys keys;
    keys.key_bytes = testing::random_bytes(68);
    keys.contact_id = std::move(contact_id);
    keys.keys = testing::make_contact_keys();
    return keys;
  }
};

TEST_F(ContactStore, RegisteredContactReadsBackWhole) {
  const auto alice = testing::make_contact("alice", "Alice");
  register_contact(alice);
  auto got = run(storage().get_contact(InternalId("alice")));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, alice);
  auto keys = run(storage().get_contact_public_keys("alice"));
  // Two layers: the result tells whether the read worked, the optional inside it whether the
  // contact has keys. Comparing the optional with plain keys on the next line holds only when it
  // has a value.
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, alice.public_keys);
  EXPECT_EQ(*run(storage().get_contact_name("alice")), "Alice");
  EXPECT_EQ(*run(storage().get_all_contacts()), (std::vector<DisplayContact>{{"alice", "Alice"}}));

  // A second registration under the same id fails and leaves the first in place.
  auto again = run(storage().register_contact(testing::make_contact("alice", "Impostor")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Database operation error: Create on table contacts");
  EXPECT_EQ(*run(storage().get_contact(InternalId("alice"))), alice);
}

TEST_F(ContactStore, ContactWithoutKeysHasNoPublicKeysAndIsNoFullContact) {
  // Registration takes a whole contact, so a row without keys has to be written by hand.
  raw_sql("INSERT INTO contacts (id, name, created_at, updated_at) VALUES ('old', 'Old', 'x', 'x')");
  auto unknown = run(storage().get_contact_public_keys("nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto keyless = run(storage().get_contact_public_keys("old"));
  ASSERT_TRUE(keyless);
  EXPECT_FALSE(keyless->has_value());
  // For this same row the key query succeeds with an empty optional, but the full read fails: a
  // `Contact` carries its keys and cannot say that they are absent.
  auto full = run(storage().get_contact(InternalId("old")));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "Database operation error: Read on table contacts");
}

TEST_F(ContactStore, StoredKeysThatDoNotDecodeFailTheRead) {
  const auto alice = testing::make_contact("alice", "Alice");
  register_contact(alice);
  // 31 bytes, and 32 bytes that are no canonical point encoding (y = p).
  std::string not_a_point = "X'ed";
  // Builds an SQL blob literal of 1 + 30 + 1 = 32 bytes. Read as little-endian, ed ff..ff 7f is
  // 2^255 - 19, one above the largest canonical coordinate. The length is right, so only a check
  // of the encoding itself can refuse it.
  for (int i = 0; i < 30; ++i) not_a_point += "ff";
  not_a_point += "7f'";
  for (const std::string& ed25519 : {std::string("zeroblob(31)"), not_a_point}) {
    raw_sql(("UPDATE contacts SET ed25519_public_key = " + ed25519).c_str());
    // Both reads run against the damaged row before the loop body starts. The braced list holds
    // copies of the errors, so they outlive the results they came from.
    for (auto result : {run(storage().get_contact(InternalId("alice"))).error(),
                        run(storage().get_contact_public_keys("alice")).error()}) {
      EXPECT_EQ(result.kind(), DbError::Kind::Operation);
      EXPECT_EQ(result.source().kind, sqlite::SqliteError::Kind::FromSqlConversionFailure);
    }
  }
  // A NULL in one key column outweighs bad bytes in the other: the keys count as absent and the
  // read succeeds, although a 2591-byte dilithium key would not decode.
  raw_sql("UPDATE contacts SET ed25519_public_key = NULL, dilithium_public_key = zeroblob(2591)");
  EXPECT_FALSE(run(storage().get_contact_public_keys("alice"))->has_value());
}

TEST_F(ContactStore, ContactNamesHoldOnlyKnownIdsAndSurviveHugeLists) {
  register_contact(testing::make_contact("a", "A"));
  register_contact(testing::make_contact("b", "B"));
  // The answer is a map by id, so the repeated "a" gives one entry and "missing" gives none: four
  // ids in, two names out.
  auto names = run(storage().get_contact_names({"a", "missing", "b", "a"}));
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names, (std::map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));
  EXPECT_TRUE(run(storage().get_contact_names({}))->empty());

  // More ids than SQLite accepts host parameters in one statement.
  std::vector<std::string> many;
  // SQLite's default limit is 32766 parameters, so 40000 ids cannot go into one statement. The
  // only known id is added last, so a lookup that stopped after a first part of the list would
  // miss it.
  for (int i = 0; i < 40000; ++i) many.push_back("id-" + std::to_string(i));
  many.push_back("b");
  auto found = run(storage().get_contact_names(many));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, (std::map<std::string, std::string>{{"b", "B"}}));
}

TEST_F(ContactStore, UpdateContactChangesOnlyTheName) {
  const auto alice = testing::make_contact("alice", "Alice");
  register_contact(alice);
  ASSERT_TRUE(run(storage().update_contact({"alice", "Alicia"})));
  // An unknown id is no error for this command. The count of 1 at the end shows that it did not
  // insert a row either.
  ASSERT_TRUE(run(storage().update_contact({"ghost", "Nobody"})));
  auto got = run(storage().get_contact(InternalId("alice")));
  EXPECT_EQ(got->name, "Alicia");
  EXPECT_EQ(got->public_keys, alice.public_keys);
  EXPECT_EQ(run(storage().get_all_contacts())->size(), 1u);
}

TEST_F(ContactStore, NodeKeysAreMissingUntilStored) {
  CapturedOutput out;
  auto none = run(storage().get_node_keys());
  ASSERT_FALSE(none);
  // Has a kind of its own, apart from Operation, so a caller can tell a node without keys from a
  // read that failed.
  EXPECT_EQ(none.error().kind(), DbError::Kind::DataNotYetInitialized);
  EXPECT_EQ(none.error().display(), "The type of data queried was not yet initialized");
  EXPECT_EQ(out.matching("ERROR").size(), 1u);

  const auto keys = make_node_keys("self-id");
  ASSERT_TRUE(run(storage().store_node_keys(NodeKeys(keys))));
  EXPECT_EQ(out.matching("Storing self contact with ID: self-id"), std::vector<std::string>{"Storing self contact with ID: self-id"});
  auto got = run(storage().get_node_keys());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, keys);
  EXPECT_EQ(out.matching("Retrieved self contact ID: self-id").size(), 1u);

  // The own name starts out as the contact id.
  EXPECT_EQ(*run(storage().get_self_contact_display()), (DisplayContact{"self-id", "self-id"}));
  ASSERT_TRUE(run(storage().update_self_contact_name("Me")));
  EXPECT_EQ(*run(storage().get_self_contact_display()), (DisplayContact{"self-id", "Me"}));
  auto full = run(storage().get_full_self_contact());
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full, (SelfContact{"self-id", "Me", keys.keys}));
  auto pub = run(storage().get_self_contact_public());
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, (Contact{"self-id", "Me", keys.keys.public_keys}));
}

TEST_F(ContactStore, SelfContactCommandsWithoutAStoredIdentityFail) {
  const SelfContact identity{"other-id", "Other", testing::make_contact_keys()};
  // Reporting success here would let the node install an identity that was never stored.
  auto updated = run(storage().update_identity(SelfContact(identity)));
  ASSERT_FALSE(updated);
  // Unlike `update_contact`, which accepts an unknown id, this command treats a missing row as a
  // failure.
  EXPECT_EQ(updated.error().display(), "Database operation error: Update on table self_contact");
  EXPECT_EQ(run(storage().get_full_self_contact()).error().display(), "Database operation error: Read on table self_contact");
  EXPECT_EQ(run(storage().get_self_contact_display()).error().kind(), DbError::Kind::Operation);
  EXPECT_EQ(run(storage().get_self_contact_public()).error().kind(), DbError::Kind::Operation);
}

TEST_F(ContactStore, UpdateIdentityReplacesTheWholeSelfContact) {
  ASSERT_TRUE(run(storage().store_node_keys(make_node_keys("self-id"))));
  const SelfContact identity{"moved-id", "Moved", testing::make_contact_keys()};
  ASSERT_TRUE(run(storage().update_identity(SelfContact(identity))));
  EXPECT_EQ(*run(storage().get_full_self_contact()), identity);
  // `get_node_keys` must see the new keys too, or the node and its self contact would disagree
  // about the identity.
  EXPECT_EQ(run(storage().get_node_keys())->keys, identity.keys);
}

TEST_F(ContactStore, DamagedSelfContactKeysAnswerTheirOwnErrors) {
  ASSERT_TRUE(run(storage().store_node_keys(make_node_keys("self-id"))));
  raw_sql("UPDATE self_contact SET ed25519_public_key = zeroblob(31)");
  // One damage, two shapes of error: the node key read reports a conversion failure from the
  // database layer, the self contact reads a validation error that names the key.
  auto node = run(storage().get_node_keys());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().kind(), DbError::Kind::Operation);
  EXPECT_EQ(node.error().source().kind, sqlite::SqliteError::Kind::FromSqlConversionFailure);
  EXPECT_EQ(node.error().source().message, "Invalid ed25519 public key format");
  EXPECT_EQ(run(storage().get_full_self_contact()).error().display(),
            "Validation error: Could not deserialize ed25519 public key");
  EXPECT_EQ(run(storage().get_self_contact_public()).error().display(),
            "Validation error: Could not deserialize ed25519 public key");

  // Each length is off by one, the first two a byte short and the last a byte long, so the checks
  // must be for the exact length.
  const struct {
    const char* damage;
    const char* full_self_contact_error;
  } cases[] = {
      {"UPDATE self_contact SET dilithium_private_key = zeroblob(4895)", "Validation error: Could not deserialize dilithium private key"},
      {"UPDATE self_contact SET dilithium_public_key = zeroblob(2591)", "Validation error: Could not deserialize dilithium public key"},
      {"UPDATE self_contact SET ed25519_private_key = zeroblob(33)", "Validation error: Could not deserialize ed25519 private key"},
  };
  for (const auto& c : cases) {
    // Storing again overwrites the row and so repairs the damage of the previous case. Without it
    // the second case would still hold the short private key and could report that one instead.
    ASSERT_TRUE(run(storage().store_node_keys(make_node_keys("self-id"))));
    raw_sql(c.damage);
    EXPECT_EQ(run(storage().get_full_self_contact()).error().display(), c.full_self_contact_error) << c.damage;
    EXPECT_EQ(run(storage().get_node_keys()).error().kind(), DbError::Kind::Operation) << c.damage;
  }
  // A NULL key column is a column of the wrong type.
  raw_sql("UPDATE self_contact SET ed25519_private_key = NULL");
  // Here NULL is an error, whereas a contact's NULL key reads as absent.
  auto null_key = run(storage().get_full_self_contact());
  ASSERT_FALSE(null_key);
  EXPECT_EQ(null_key.error().source().kind, sqlite::SqliteError::Kind::InvalidColumnType);
}

TEST_F(ContactStore, LogLinesNeverCarryPrivateKeyBytes) {
  CapturedOutput out;
  const auto keys = make_node_keys("self-id");
  ASSERT_TRUE(run(storage().store_node_keys(NodeKeys(keys))));
  // Breaks a public key only. The two reads that follow then take the failing path, which logs,
  // while the private keys in the row are still intact and could leak into a line.
  raw_sql("UPDATE self_contact SET dilithium_public_key = zeroblob(1)");
  (void)run(storage().get_node_keys());
  (void)run(storage().get_full_self_contact());
  (void)run(storage().update_identity({"x", "y", keys.keys}));  // succeeds; nothing logged
  const auto private_seed = ed25519_private_key_to_bytes(keys.keys.private_keys.ed25519);
  // The seed as a decimal list: bytes 7 and 200 would give "7, 200, ", and the `substr` below cuts
  // the trailing separator so that the end of a printed list matches too.
  std::string seed_list;
  for (auto b : private_seed) seed_list += std::to_string(b) + ", ";
  for (const auto& line : out.take()) {
    EXPECT_EQ(line.find(seed_list.substr(0, seed_list.size() - 2)), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace dropnote
