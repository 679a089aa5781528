/*
 * Checks the domain models as they appear to the outside: their printed forms, their text
 * conversions, the access rule and the key types. The secrecy test fills private keys with a
 * recognisable byte run, prints the keys and the records and actions that hold them, captures a
 * log line as well, and searches all that text for the run. The other tests compare exact strings
 * or small tables of cases, so a change of wording or field order in a printed form fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/brain/actions.hpp"
#include "core/brain/brain_error.hpp"
#include "core/domain_models/domain_models.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

// A byte pattern that cannot occur by chance in printed forms: if a private key leaks into any
// printed form or log line, its bytes (or their decimal list form) contain this run.
constexpr std::uint8_t kMarker[] = {0xA7, 0x3C, 0xE1, 0x5B, 0x99, 0x0D, 0x42, 0xF6};

// Repeats the eight bytes from index 0, so any 11 bytes in a row contain the first four in order,
// which is the part the search looks for.
template <std::size_t N> void fill_with_marker(std::span<std::uint8_t, N> bytes) {
  for (std::size_t i = 0; i < N; ++i) bytes[i] = kMarker[i % sizeof kMarker];
}

// Only private material gets the marker. The Ed25519 public key is derived from the marked seed,
// and the Dilithium public key keeps its default value, so a hit in printed text points to a
// private key.
ContactKeys marked_keys() {
  ContactKeys keys;
  fill_with_marker(keys.private_keys.dilithium.mutable_bytes());
  std::array<std::uint8_t, 32> seed{};
  fill_with_marker(std::span<std::uint8_t, 32>(seed));
  keys.private_keys.ed25519 = Ed25519PrivateKey::from_seed(seed);
  keys.public_keys.ed25519 = keys.private_keys.ed25519.public_key();
  return keys;
}

// The marker in raw form, as decimal numbers "167, 60, 225" and as hex "a73ce1".
void expect_no_marker(const std::string& text) {
  // The explicit length is needed because kMarker has no terminating zero.
  const std::string raw(reinterpret_cast<const char*>(kMarker), 4);
  EXPECT_EQ(text.find(raw), std::string::npos) << text;
  // These are the same four bytes in decimal: 0xA7 = 167, 0x3C = 60, 0xE1 = 225, 0x5B = 91.
  EXPECT_EQ(text.find("167, 60, 225, 91"), std::string::npos) << text;
  // find() is case-sensitive, so both spellings of the hex form are searched.
  EXPECT_EQ(text.find("a73ce15b"), std::string::npos) << text;
  EXPECT_EQ(text.find("A73CE15B"), std::string::npos) << text;
}

TEST(PrintedForms, NeverShowPrivateKeys) {
  testing::AsyncRunner rt(1);
  const auto keys = marked_keys();
  SelfContact self{"self-id", "Me", keys};
  NodeKeys node_keys;
  node_keys.key_bytes.assign(68, 0);
  // The span has a fixed extent of 68, so key_bytes must already have that size, which the assign
  // above ensures.
  fill_with_marker(std::span<std::uint8_t, 68>(node_keys.key_bytes.data(), 68));
  node_keys.contact_id = "self-id";
  node_keys.keys = keys;

  auto [tx1, rx1] = runtime::make_oneshot<BrainResult<void>>(rt.executor());
  auto [tx2, rx2] = runtime::make_oneshot<NodeKeys>(rt.executor());
  ClientAction update{client_action::UpdateIdentity{BrainRequest<SelfContact, BrainResult<void>>(self, std::move(tx1))}};
  P2pAction info{p2p_action::GetNodeInfo{BrainRequest<Unit, NodeKeys>(Unit{}, std::move(tx2))}};

  // The order matters: the checks below pick out self as printed[2] and the identity update as
  // printed[4].
  std::vector<std::string> printed = {debug_string(keys), debug_string(keys.private_keys), debug_string(self),
                                      debug_string(node_keys), debug_string(BrainAction{std::move(update)}),
                                      debug_string(BrainAction{std::move(info)})};
  std::vector<std::string> lines;
  // The trace filter lets the info line below through, whatever level was set before.
  log::init(log::Filter::parse("trace"), false);
  log::set_capture(&lines);
  log::Logger("dropnote_be::test").info("{} {}", debug_string(self), debug_string(node_keys));
  // The logger holds a pointer to the local vector, so capture ends before that vector goes away.
  // The next line puts the default filter back for later tests.
  log::set_capture(nullptr);
  log::init(log::Filter::info(), true);
  printed.insert(printed.end(), lines.begin(), lines.end());
  for (const auto& text : printed) expect_no_marker(text);

  // The forms still say what they are.
  EXPECT_EQ(debug_string(keys.private_keys), "ContactPrivateKeys");
  EXPECT_NE(printed[2].find("SelfContact { id: \"self-id\", name: \"Me\", keys: ContactKeys { private: ContactPrivateKeys, "
                            "public: ContactPublicKeys(dilithium: -dilithium-no-debug-, ed25519: ["),
            std::string::npos)
      << printed[2];
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(printed[4].rfind("Client(UpdateIdentity(BrainRequest { request: SelfContact { id: \"self-id\"", 0), 0u)
      << printed[4];
}

TEST(PrintedForms, RecordsShowTheirFieldsInOrder) {
  // The quotes in the title and the line break in the description show that string fields are
  // escaped inside a record.
  const Dropnote d{InternalId("id-1"), "Holiday \"pics\"", "line\nbreak", Access::audience({"a", "b"}), false};
  EXPECT_EQ(debug_string(d),
            "Dropnote { id: InternalId(\"id-1\"), title: \"Holiday \\\"pics\\\"\", description: \"line\\nbreak\", "
            "access: Audience { contact_ids: [\"a\", \"b\"] }, is_active: false }");
  const PendingFile f{InternalId("p"), "/tmp/x", InternalId("r"), AuthIKnowOther{"c"}, FileStatus::unknown("odd")};
  EXPECT_EQ(debug_string(f),
            "PendingFile { id: InternalId(\"p\"), file_path: \"/tmp/x\", target_dropnote_id: InternalId(\"r\"), "
            "authentication_requirement: IKnowOther(\"c\"), status: Unknown(\"odd\") }");
  EXPECT_EQ(debug_string(DropnoteAccessRequest{InternalId("d"), std::nullopt}),
            "DropnoteAccessRequest { dropnote_id: InternalId(\"d\"), contact_id: None }");
  EXPECT_EQ(debug_string(BrainError(DbError::communication("gone"))), "DatabaseError(Communication { source: \"gone\" })");
  // display() gives just the message here and leaves out "cause", while the node error below shows
  // its source after the message.
  EXPECT_EQ(BrainError(GenericError{"boom", "cause"}).display(), "Generic error: boom");
  EXPECT_EQ(BrainError(NodeError::internal_communication("Could not instruct node to cancel file", "closed")).display(),
            "P2p node error: Internal communication error: \"Could not instruct node to cancel file\": closed");
}

TEST(QuotedText, EscapesLikeItsReaderExpects) {
  EXPECT_EQ(quote_text("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
  // The length 7 counts the zero byte (3 + 1 + 3). Without it the string would end after "nul".
  EXPECT_EQ(quote_text(std::string("nul\0end", 7)), "\"nul\\u{0}end\"");
  EXPECT_EQ(quote_text("\x1b[0m"), "\"\\u{1b}[0m\"");
  EXPECT_EQ(quote_text("grüße ✓"), "\"grüße ✓\"");
  // The byte 0xff never occurs in valid UTF-8. It comes out as the replacement character U+FFFD,
  // itself written as an escape.
  EXPECT_EQ(quote_text("\xff"), "\"\\u{fffd}\"");
}

TEST(FileStatus, TextRoundTrip) {
  // Besides the five known names, the list has near misses: "pending" differs in case and "Pending
  // " has a trailing space. Both must be Unknown and still give back their exact text.
  for (const char* text : {"Pending", "Sending", "Sent", "Rejected", "Failed", "pending", "Pending ", "", "x"}) {
    const auto status = FileStatus::from_text(text);
    EXPECT_EQ(status.to_text(), text);
    const bool known = std::string_view(text) == "Pending" || std::string_view(text) == "Sending" ||
                       std::string_view(text) == "Sent" || std::string_view(text) == "Rejected" ||
                       std::string_view(text) == "Failed";
    EXPECT_EQ(status.kind() == FileStatus::Kind::Unknown, !known) << text;
  }
  EXPECT_EQ(FileStatus::from_text("Sent"), FileStatus::sent());
}

TEST(Access, IsAccessibleBy) {
  struct Case {
    Access access;
    std::optional<std::string> contact;
    bool expected;
  };
  // Public access needs no contact id. An audience needs an id that is listed exactly, so an empty
  // audience admits nobody and a missing id is refused.
  const Case cases[] = {
      {Access::make_public(), std::nullopt, true},
      {Access::make_public(), "anyone", true},
      {Access::audience({}), "a", false},
      {Access::audience({}), std::nullopt, false},
      {Access::audience({"a", "b"}), "b", true},
      {Access::audience({"a", "b"}), std::nullopt, false},
      {Access::audience({"Alice"}), "alice", false},  // ids differ by case
  };
  for (const auto& c : cases) EXPECT_EQ(c.access.is_accessible_by(c.contact), c.expected) << debug_string(c.contact);
}

TEST(Keys, CopiesAreDeepAndPrivateSeedDerivesRfc8032PublicKey) {
  auto keys = marked_keys();
  auto copy = clone_contact_keys(keys);
  EXPECT_EQ(copy, keys);
  // Flips one bit in the copy alone. If the two shared storage, the original would change too and
  // the comparison below would still find them equal.
  copy.private_keys.dilithium.mutable_bytes()[0] ^= 1;
  EXPECT_NE(copy.private_keys.dilithium, keys.private_keys.dilithium);
  // RFC 8032 test 1: seed 9d61b1... has public key d75a98...
  const std::array<std::uint8_t, 32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                             0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                             0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const auto key = Ed25519PrivateKey::from_seed(seed);
  // The first two bytes and the last one are compared, which also catches a key stored in reverse
  // order.
  EXPECT_EQ(key.public_key().bytes[0], 0xd7);
  EXPECT_EQ(key.public_key().bytes[1], 0x5a);
  EXPECT_EQ(key.public_key().bytes[31], 0x1a);
}

}  // namespace
}  // namespace dropnote
