// Contacts, the self contact (row 1 of `self_contact`) and the node's peer identity (row 1 of
// `node_keys`). Key columns hold the raw key encodings; reading decodes and checks them.
#include "core/domain_models/keys.hpp"
#include "library/logging/log.hpp"
#include "core/domain_models/key_encoding.hpp"
#include "library/sqlite/actor/command_support.hpp"
#include "library/sqlite/actor/commands.hpp"

namespace dropnote::actor {
namespace {

// Reads and writes contact rows and the stored identity, decoding key blobs into typed keys on the
// way out and encoding them on the way in. Callbacks that decode inside the row go through the
// shared column helpers, so a malformed key surfaces as a conversion failure of its column.
// get_full_self_contact and get_self_contact_public copy the raw blobs first and decode after the
// query, which turns the same fault into a validation error. store_node_keys fills both identity
// rows, and get_node_keys returns nothing unless both are present. update_identity rewrites
// `self_contact` alone and needs that row to exist.
const log::Logger kLog("dropnote_be::library::sqlite::actor");

// Decoders that report a failed key as a failed read of its column.
sqlite::Result<DilithiumPublicKey> dilithium_public_column(const sqlite::Statement& s, int col) {
  // A column that cannot be read returns its own error here; the conversion failure below is kept
  // for bytes that were read but do not form a key.
  DROPNOTE_TRY_ASSIGN(auto blob, s.get_blob(col));
  auto key = read_dilithium_public_key_array(blob);
  if (!key) return std::unexpected(s.conversion_failure(col, key.error().display()));
  return std::move(*key);
}

// The explicit move on return matters: `*key` is an lvalue inside the result object, so returning
// it plainly would copy the private key.
sqlite::Result<DilithiumPrivateKey> dilithium_private_column(const sqlite::Statement& s, int col) {
  DROPNOTE_TRY_ASSIGN(auto blob, s.get_blob(col));
  auto key = read_dilithium_private_key_array(blob);
  if (!key) return std::unexpected(s.conversion_failure(col, key.error().display()));
  return std::move(*key);
}

// The caller supplies the failure text, while the Dilithium readers take theirs from the decoder's
// own error.
sqlite::Result<Ed25519PublicKey> ed25519_public_column(const sqlite::Statement& s, int col, std::string_view failure) {
  DROPNOTE_TRY_ASSIGN(auto blob, s.get_blob(col));
  auto key = ed25519_public_key_from_bytes(blob);
  if (!key) return std::unexpected(s.conversion_failure(col, std::string(failure)));
  return *key;
}

sqlite::Result<Ed25519PrivateKey> ed25519_private_column(const sqlite::Statement& s, int col, std::string_view failure) {
  DROPNOTE_TRY_ASSIGN(auto blob, s.get_blob(col));
  auto key = ed25519_private_key_from_bytes(blob);
  if (!key) return std::unexpected(s.conversion_failure(col, std::string(failure)));
  return *key;
}

// A copied blob that is wiped when it goes, for private key columns read outside their row.
struct SecretBytes {
  // Public so that an encoder's output can be moved straight in, which hands over the buffer and
  // leaves no second, unwiped copy behind.
  std::vector<std::uint8_t> bytes;
  // Needed by the writers, which create the holder empty and assign `bytes` once the key has been
  // encoded.
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> b) : bytes(b.begin(), b.end()) {}
  // Declaring the moves deletes the implicit copies, so secret bytes cannot be duplicated by
  // accident. They must be spelled out because the destructor below would otherwise suppress them.
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  // The wipe covers size() bytes, not the capacity, so `bytes` must not be shrunk first: cutting
  // 64 bytes to 32 would leave the other 32 in memory. Once `bytes` has been moved out the size is
  // 0, and wiping becomes the concern of the new owner.
  ~SecretBytes() { secure_wipe(bytes.data(), bytes.size()); }
};

// Undecoded form of the identity row, so that get_full_self_contact can decode after the query has
// finished. The public keys use the wiping type too because one loop fills the four blobs.
struct SelfContactRow {
  std::string contact_id, name;
  SecretBytes ed25519_private, ed25519_public, dilithium_private, dilithium_public;
};

// Copies because SQLite's column memory lasts only until the statement steps on or is reset, and
// these bytes are used after the callback has returned.
sqlite::Result<SecretBytes> blob_copy(const sqlite::Statement& s, int col) {
  DROPNOTE_TRY_ASSIGN(auto blob, s.get_blob(col));
  return SecretBytes(blob);
}

// The column numbers are parameters because the selects differ: get_contact_public_keys has the
// keys at 0 and 1, get_contact at 2 and 3. Dilithium is decoded first, so it is the one reported
// when both keys are malformed.
sqlite::Result<ContactPublicKeys> contact_public_keys(const sqlite::Statement& s, int dilithium_col, int ed25519_col) {
  DROPNOTE_TRY_ASSIGN(auto dilithium, dilithium_public_column(s, dilithium_col));
  DROPNOTE_TRY_ASSIGN(auto ed25519, ed25519_public_column(s, ed25519_col, "Invalid ed25519 public key format"));
  return ContactPublicKeys{std::move(dilithium), ed25519};
}

// Encodes either kind of Dilithium key and replaces the encoder's own error with `message` as a
// validation error. store_node_keys bypasses this helper and passes the encoder's text on as an
// SQL error instead.
DbUtilResult<std::vector<std::uint8_t>> dilithium_bytes_or_validation(const auto& key, const char* message) {
  auto bytes = [&] {
    // The decay strips the const reference that `decltype(key)` carries; without it the comparison
    // would be false for public keys too. Just the matching branch is compiled, and a type other
    // than DilithiumPublicKey goes to the private encoder.
    if constexpr (std::is_same_v<std::decay_t<decltype(key)>, DilithiumPublicKey>) {
      return dilithium_public_key_to_bytes(key);
    } else {
      return dilithium_private_key_to_bytes(key);
    }
  }();
  if (!bytes) return std::unexpected(custom(DbError::validation(message)));
  return std::move(*bytes);
}

}  // namespace

// The result has no empty state, so an id without a row comes back as an error; get_contact_names
// leaves such ids out of its map instead.
DbUtilResult<std::string> get_contact_name(Connection& conn, const std::string& contact_id) {
  DROPNOTE_TRY_ASSIGN(auto name, conn.query_row("SELECT name FROM contacts WHERE id = ?",
                                          [](const sqlite::Statement& s) { return s.get_text(0); }, contact_id));
  return name;
}

// An empty optional covers two cases the caller cannot tell apart: no contact with this id, and a
// contact lacking one or both keys. A key that is present but malformed is still an error.
DbUtilResult<std::optional<ContactPublicKeys>> get_contact_public_keys(Connection& conn, const std::string& contact_id) {
  DROPNOTE_TRY_ASSIGN(
      auto found,
      conn.query_optional_row(
          "SELECT dilithium_public_key, ed25519_public_key FROM contacts WHERE id = ?",
          [](const sqlite::Statement& s) -> sqlite::Result<std::optional<ContactPublicKeys>> {
            // The pair is usable only as a whole, so one NULL column is enough to give an empty
            // result. The check has to precede decoding, which expects key bytes.
            if (s.column_type(0) == SQLITE_NULL || s.column_type(1) == SQLITE_NULL) return std::optional<ContactPublicKeys>();
            DROPNOTE_TRY_ASSIGN(auto keys, contact_public_keys(s, 0, 1));
            return std::optional<ContactPublicKeys>(std::move(keys));
          },
          contact_id));
  // The result is nested: the outer optional says whether a row was found, the inner one whether
  // that row had both keys. The two are flattened into one here.
  if (!found) return std::optional<ContactPublicKeys>();
  return std::move(*found);
}

// Ids without a contact are simply absent from the map, so callers must look names up rather than
// assume an entry. With ids a, b and c, and rows for a and c, the map holds two entries.
DbUtilResult<std::map<std::string, std::string>> get_contact_names(Connection& conn, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> names;
  DROPNOTE_TRY(query_in_chunks(conn, "SELECT id, name FROM contacts WHERE id IN ", ids,
                         [&](const sqlite::Statement& s) -> sqlite::Result<void> {
                           DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
                           DROPNOTE_TRY_ASSIGN(auto name, s.get_text(1));
                           // Assigning tolerates the same id coming back twice, which can happen
                           // when `ids` has duplicates that fall into different chunks.
                           names.insert_or_assign(std::move(id), std::move(name));
                           return {};
                         }));
  return names;
}

DbUtilResult<Contact> get_contact(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY_ASSIGN(auto contact,
                conn.query_row(
                    "SELECT id, name, dilithium_public_key, ed25519_public_key FROM contacts WHERE id = ?",
                    [](const sqlite::Statement& s) -> sqlite::Result<Contact> {
                      DROPNOTE_TRY_ASSIGN(auto contact_id, s.get_text(0));
                      DROPNOTE_TRY_ASSIGN(auto name, s.get_text(1));
                      // A contact without keys cannot be used as a full contact.
                      if (s.column_type(2) == SQLITE_NULL || s.column_type(3) == SQLITE_NULL) {
                        // The row was found, yet the no-rows error is returned. The same contact
                        // still has a name for get_contact_name and still appears in
                        // get_all_contacts, so a listed contact may fail here.
                        return std::unexpected(sqlite::SqliteError::no_rows());
                      }
                      DROPNOTE_TRY_ASSIGN(auto keys, contact_public_keys(s, 2, 3));
                      return Contact{std::move(contact_id), std::move(name), std::move(keys)};
                    },
                    id.value));
  return contact;
}

// Reads no key columns, so contacts without keys or with malformed ones are listed too. The query
// has no ORDER BY; callers that need a fixed order must sort.
DbUtilResult<std::vector<DisplayContact>> get_all_contacts(Connection& conn) {
  DROPNOTE_TRY_ASSIGN(auto contacts, conn.query_rows("SELECT id, name FROM contacts",
                                               [](const sqlite::Statement& s) -> sqlite::Result<DisplayContact> {
                                                 DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
                                                 DROPNOTE_TRY_ASSIGN(auto name, s.get_text(1));
                                                 return DisplayContact{std::move(id), std::move(name)};
                                               }));
  return contacts;
}

// Changes the name and `updated_at` and leaves the keys alone. The changed-row count is not looked
// at, so an unknown id succeeds without writing.
DbUtilResult<void> update_contact(Connection& conn, const DisplayContact& contact) {
  DROPNOTE_TRY(conn.execute("UPDATE contacts SET name = ?1, updated_at = datetime('now') WHERE id = ?2", contact.name, contact.id));
  return {};
}

DbUtilResult<void> delete_contact(Connection& conn, const InternalId& id) {
  DROPNOTE_TRY(conn.execute("DELETE FROM contacts WHERE id = ?", id.value));
  return {};
}

// The Dilithium key is encoded before the insert, so a key that cannot be serialized leaves the
// table untouched. SQLite keeps 'now' fixed within one statement step, so both timestamps start
// out equal.
DbUtilResult<void> register_contact(Connection& conn, const Contact& contact) {
  DROPNOTE_TRY_ASSIGN(auto dilithium,
                dilithium_bytes_or_validation(contact.public_keys.dilithium, "Could not serialize dilithium public key"));
  DROPNOTE_TRY(conn.execute("INSERT INTO contacts (id, name, created_at, updated_at, ed25519_public_key, dilithium_public_key) "
                      "VALUES (?, ?, datetime('now'), datetime('now'), ?, ?)",
                      contact.id, contact.name, ed25519_public_key_to_bytes(contact.public_keys.ed25519), dilithium));
  return {};
}

// Both Dilithium keys are encoded before the first write, so an encoding failure leaves the stored
// rows as they were.
DbUtilResult<void> store_node_keys(Connection& conn, const NodeKeys& keys) {
  auto dilithium_private = dilithium_private_key_to_bytes(keys.keys.private_keys.dilithium);
  if (!dilithium_private) return std::unexpected(to_util(sqlite::SqliteError::to_sql(dilithium_private.error().display())));
  SecretBytes private_bytes;
  // Ownership passes to the wiping holder at once, so the early returns below also clear the
  // private bytes.
  private_bytes.bytes = std::move(*dilithium_private);
  auto dilithium_public = dilithium_public_key_to_bytes(keys.keys.public_keys.dilithium);
  if (!dilithium_public) return std::unexpected(to_util(sqlite::SqliteError::to_sql(dilithium_public.error().display())));
  // The fixed id 1 makes the row a singleton: a later call replaces the earlier key bytes instead
  // of adding a second row.
  DROPNOTE_TRY(conn.execute("INSERT OR REPLACE INTO node_keys (id, key_bytes) VALUES (1, ?)", keys.key_bytes));
  log::print_stdout_line("Storing self contact with ID: " + keys.contact_id);
  SecretBytes ed25519_private;
  ed25519_private.bytes = ed25519_private_key_to_bytes(keys.keys.private_keys.ed25519);
  // The contact id is bound twice, for `contact_id` and for `name`, so a freshly stored identity
  // is named after its id until update_self_contact_name or update_identity changes it. Since the
  // whole row is replaced, storing again also discards a name chosen earlier.
  DROPNOTE_TRY(conn.execute("INSERT OR REPLACE INTO self_contact (id, contact_id, name, dilithium_private_key, "
                      "dilithium_public_key, ed25519_private_key, ed25519_public_key) VALUES (1, ?, ?, ?, ?, ?, ?)",
                      keys.contact_id, keys.contact_id, private_bytes.bytes, *dilithium_public, ed25519_private.bytes,
                      ed25519_public_key_to_bytes(keys.keys.public_keys.ed25519)));
  return {};
}

// Joins the two identity rows into one NodeKeys. If either is absent, the result is the
// not-yet-initialized error, which lets a caller tell a fresh database from a failed read.
DbUtilResult<NodeKeys> get_node_keys(Connection& conn) {
  // Held in a wiping copy because the second query and its decoding may still fail, and the bytes
  // must not linger after such a return.
  DROPNOTE_TRY_ASSIGN(auto key_bytes, conn.query_optional_row("SELECT key_bytes FROM node_keys WHERE id = 1",
                                                        [](const sqlite::Statement& s) { return blob_copy(s, 0); }));
  if (!key_bytes) return std::unexpected(custom(DbError::data_not_yet_initialized()));
  DROPNOTE_TRY_ASSIGN(
      auto keys,
      conn.query_optional_row(
          "SELECT contact_id, name, ed25519_private_key, ed25519_public_key, dilithium_private_key, dilithium_public_key "
          "FROM self_contact WHERE id = 1",
          [](const sqlite::Statement& s) -> sqlite::Result<NodeKeys> {
            DROPNOTE_TRY_ASSIGN(auto contact_id, s.get_text(0));
            kLog.info("Retrieved self contact ID: {}", contact_id);
            // The name is read just to check the column; it is not placed in NodeKeys.
            if (auto name = s.get_text(1); !name) return std::unexpected(name.error());
            // Probes the four blob columns in select order before any decoding. An unreadable
            // column 3 is therefore reported ahead of a malformed key in column 4, although column
            // 4 is decoded first.
            for (int col = 2; col <= 5; ++col) {
              if (auto blob = s.get_blob(col); !blob) return std::unexpected(blob.error());
            }
            DROPNOTE_TRY_ASSIGN(auto dilithium_private, dilithium_private_column(s, 4));
            DROPNOTE_TRY_ASSIGN(auto dilithium_public, dilithium_public_column(s, 5));
            DROPNOTE_TRY_ASSIGN(auto ed25519_private, ed25519_private_column(s, 2, "Invalid ed25519 private key format"));
            DROPNOTE_TRY_ASSIGN(auto ed25519_public, ed25519_public_column(s, 3, "Invalid ed25519 public key format"));
            NodeKeys keys;
            keys.contact_id = std::move(contact_id);
            keys.keys.private_keys = ContactPrivateKeys{std::move(dilithium_private), ed25519_private};
            keys.keys.public_keys = ContactPublicKeys{std::move(dilithium_public), ed25519_public};
            return keys;
          }));
  if (!keys) return std::unexpected(custom(DbError::data_not_yet_initialized()));
  // Moving empties the local holder, so its destructor wipes nothing; from here the returned
  // NodeKeys owns the bytes.
  keys->key_bytes = std::move(key_bytes->bytes);
  return std::move(*keys);
}

// Runs in two stages: the callback copies text and raw blobs, then the keys are decoded outside
// it. A missing row is an error from the query, not the not-yet-initialized error of
// get_node_keys.
DbUtilResult<SelfContact> get_full_self_contact(Connection& conn) {
  kLog.trace("SQLITE retrieving self contact information");
  DROPNOTE_TRY_ASSIGN(auto row, conn.query_row("SELECT contact_id, ed25519_private_key, ed25519_public_key, dilithium_private_key, "
                                         "dilithium_public_key, name FROM self_contact WHERE id = 1",
                                         [](const sqlite::Statement& s) -> sqlite::Result<SelfContactRow> {
                                           SelfContactRow row;
                                           DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
                                           row.contact_id = std::move(id);
                                           // The order must match the select list, because the
                                           // loop pairs column `col` with entry `col - 1`: column
                                           // 3, `dilithium_private_key`, goes to `blobs[2]`.
                                           // Reordering one without the other would put key bytes
                                           // in the wrong field.
                                           SecretBytes* blobs[] = {&row.ed25519_private, &row.ed25519_public,
                                                                   &row.dilithium_private, &row.dilithium_public};
                                           for (int col = 1; col <= 4; ++col) {
                                             DROPNOTE_TRY_ASSIGN(auto blob, blob_copy(s, col));
                                             *blobs[col - 1] = std::move(blob);
                                           }
                                           DROPNOTE_TRY_ASSIGN(auto name, s.get_text(5));
                                           row.name = std::move(name);
                                           return row;
                                         }));
  // Gives each decoding failure below the same validation form; the message alone tells which key
  // was bad.
  auto fail = [](const char* message) { return std::unexpected(custom(DbError::validation(message))); };
  auto dilithium_private = read_dilithium_private_key_array(row.dilithium_private.bytes);
  if (!dilithium_private) return fail("Could not deserialize dilithium private key");
  auto dilithium_public = read_dilithium_public_key_array(row.dilithium_public.bytes);
  if (!dilithium_public) return fail("Could not deserialize dilithium public key");
  auto ed25519_private = ed25519_private_key_from_bytes(std::span<const std::uint8_t>(row.ed25519_private.bytes));
  if (!ed25519_private) return fail("Could not deserialize ed25519 private key");
  auto ed25519_public = ed25519_public_key_from_bytes(std::span<const std::uint8_t>(row.ed25519_public.bytes));
  if (!ed25519_public) return fail("Could not deserialize ed25519 public key");
  return SelfContact{std::move(row.contact_id), std::move(row.name),
                     ContactKeys{ContactPrivateKeys{std::move(*dilithium_private), *ed25519_private},
                                 ContactPublicKeys{std::move(*dilithium_public), *ed25519_public}}};
}

// Leaves the key columns out, so the name can be shown even when the stored keys would not decode.
DbUtilResult<DisplayContact> get_self_contact_display(Connection& conn) {
  DROPNOTE_TRY_ASSIGN(auto contact, conn.query_row("SELECT contact_id, name FROM self_contact WHERE id = 1",
                                             [](const sqlite::Statement& s) -> sqlite::Result<DisplayContact> {
                                               DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
                                               DROPNOTE_TRY_ASSIGN(auto name, s.get_text(1));
                                               return DisplayContact{std::move(id), std::move(name)};
                                             }));
  return contact;
}

// Succeeds without effect when no identity is stored, unlike update_identity, which checks the
// changed-row count.
DbUtilResult<void> update_self_contact_name(Connection& conn, const std::string& name) {
  DROPNOTE_TRY(conn.execute("UPDATE self_contact SET name = ? WHERE id = 1", name));
  return {};
}

// Replaces name, id and keys in one statement, so the row cannot end up mixing old and new values.
// The `node_keys` row is left as it is.
DbUtilResult<void> update_identity(Connection& conn, const SelfContact& identity) {
  DROPNOTE_TRY_ASSIGN(auto dilithium_private, dilithium_bytes_or_validation(identity.keys.private_keys.dilithium,
                                                                      "Could not serialize dilithium private key"));
  SecretBytes private_bytes;
  private_bytes.bytes = std::move(dilithium_private);
  DROPNOTE_TRY_ASSIGN(auto dilithium_public, dilithium_bytes_or_validation(identity.keys.public_keys.dilithium,
                                                                     "Could not serialize dilithium public key"));
  SecretBytes ed25519_private;
  ed25519_private.bytes = ed25519_private_key_to_bytes(identity.keys.private_keys.ed25519);
  DROPNOTE_TRY_ASSIGN(auto changed,
                conn.execute("UPDATE self_contact SET name = ?, contact_id = ?, ed25519_private_key = ?, "
                             "ed25519_public_key = ?, dilithium_private_key = ?, dilithium_public_key = ? WHERE id = 1",
                             identity.name, identity.id, ed25519_private.bytes,
                             ed25519_public_key_to_bytes(identity.keys.public_keys.ed25519), private_bytes.bytes,
                             dilithium_public));
  // Without a stored identity nothing was written: the caller must not act as if it had been.
  if (changed == 0) return std::unexpected(to_util(sqlite::SqliteError::no_rows()));
  return {};
}

// Selects no private columns, so private key bytes are not loaded for a caller that needs just the
// public half. The result has the same Contact type that register_contact accepts.
DbUtilResult<Contact> get_self_contact_public(Connection& conn) {
  struct Row {
    std::string contact_id, name;
    std::vector<std::uint8_t> ed25519_public, dilithium_public;
  };
  DROPNOTE_TRY_ASSIGN(auto row, conn.query_row("SELECT contact_id, ed25519_public_key, dilithium_public_key, name "
                                         "FROM self_contact WHERE id = 1",
                                         [](const sqlite::Statement& s) -> sqlite::Result<Row> {
                                           DROPNOTE_TRY_ASSIGN(auto id, s.get_text(0));
                                           DROPNOTE_TRY_ASSIGN(auto ed, s.get_blob(1));
                                           DROPNOTE_TRY_ASSIGN(auto dil, s.get_blob(2));
                                           DROPNOTE_TRY_ASSIGN(auto name, s.get_text(3));
                                           // The blobs are copied into vectors here because `ed`
                                           // and `dil` refer to the current row, while decoding
                                           // happens after the query.
                                           return Row{std::move(id), std::move(name), {ed.begin(), ed.end()},
                                                      {dil.begin(), dil.end()}};
                                         }));
  auto dilithium = read_dilithium_public_key_array(row.dilithium_public);
  if (!dilithium) return std::unexpected(custom(DbError::validation("Could not deserialize dilithium public key")));
  auto ed25519 = ed25519_public_key_from_bytes(std::span<const std::uint8_t>(row.ed25519_public));
  if (!ed25519) return std::unexpected(custom(DbError::validation("Could not deserialize ed25519 public key")));
  return Contact{std::move(row.contact_id), std::move(row.name), ContactPublicKeys{std::move(*dilithium), *ed25519}};
}

}  // namespace dropnote::actor
