// The conversions between wire messages and domain records: what a client's message becomes,
// and the exact texts of every refusal.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/domain_proto_conversion/domain_proto_conversion.hpp"

namespace dropnote {
namespace {

// Byte i is first + 7 * i modulo 256, so filled(4) holds 1, 8, 15, 22. As 7 and 256 share no
// factor, 256 consecutive bytes all differ, and a shifted or wrongly cut key shows up in a
// comparison.
std::string filled(std::size_t size, char first = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i * 7);
  return bytes;
}

// A 32-byte seed and the public key RFC 8032 derives from it.
const std::string kSeed = filled(32, 9);
// Unlike a Dilithium key here, an Ed25519 public key has to decode to a curve point, so it is
// derived from kSeed instead of being filled with a pattern.
std::string valid_ed25519_public() {
  std::array<std::uint8_t, 32> seed{};
  std::copy(kSeed.begin(), kSeed.end(), seed.begin());
  const auto key = Ed25519PrivateKey::from_seed(seed).public_key();
  return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}
// y = p: not the canonical encoding of any point.
std::string not_a_point() {
  std::string bytes(32, '\xff');
  // Little-endian bytes of 2^255 - 19: 0xed is the lowest byte, and 0x7f at the top leaves the
  // sign bit clear.
  bytes[0] = '\xed';
  bytes[31] = '\x7f';
  return bytes;
}

// Passes the bytes on unchecked, so the tests use it for malformed keys as well.
api::ContactPublicKeysProto public_keys(std::string dilithium, std::string ed25519) {
  api::ContactPublicKeysProto proto;
  proto.set_dilithium(std::move(dilithium));
  proto.set_ed25519(std::move(ed25519));
  return proto;
}

// The baseline that the conversion accepts; tests change one part of it to provoke a refusal. The
// Dilithium keys are patterned bytes of the right length, which is enough for the conversion,
// while the Ed25519 pair really belongs together.
api::SelfContactProto full_identity() {
  api::SelfContactProto proto;
  proto.set_id("contact-1");
  proto.set_name("Ada");
  auto* keys = proto.mutable_keys();
  *keys->mutable_public_keys() = public_keys(filled(kDilithiumPublicKeySize), valid_ed25519_public());
  keys->mutable_private_keys()->set_dilithium(filled(kDilithiumPrivateKeySize, 3));
  keys->mutable_private_keys()->set_ed25519(kSeed);
  return proto;
}

// The name of the missing key follows this prefix in double quotes.
const std::string kMissing = "Proto3 does not have required keys. No compiler support. Missing key: ";
const std::string kBadPrivate = "Could not deserialize a private key";
const std::string kBadPublic = "Could not deserialize a public key";

TEST(ConversionErrors, TextsOfProtoConversionError) {
  EXPECT_EQ(ProtoConversionError::missing_key("public_keys").display(), kMissing + "\"public_keys\"");
  // The text tells a private key from a public one but not which algorithm's key was malformed.
  EXPECT_EQ(ProtoConversionError::invalid_private_key().display(), kBadPrivate);
  EXPECT_EQ(ProtoConversionError::invalid_public_key().display(), kBadPublic);
}

// The cases pin this order: the keys message itself, then the presence and content of the private
// keys, then those of the public keys. A client with several faults gets the text of the first
// one.
TEST(ConversionErrors, IdentityIsCheckedInOrderAndStopsAtTheFirstFault) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(api::SelfContactProto&);
    std::string text;
  };
  const Case cases[] = {
      {"no keys", [](api::SelfContactProto& p) { p.clear_keys(); }, kMissing + "\"keys\""},
      {"neither key set (private named first)",
       [](api::SelfContactProto& p) {
         // With both sets gone either could be reported; the expected text shows that the private
         // one is looked up first.
         p.mutable_keys()->clear_private_keys();
         p.mutable_keys()->clear_public_keys();
       },
       kMissing + "\"private_keys\""},
      {"private dilithium 4895 bytes",
       [](api::SelfContactProto& p) { p.mutable_keys()->mutable_private_keys()->mutable_dilithium()->pop_back(); },
       kBadPrivate},
      {"private dilithium empty",
       [](api::SelfContactProto& p) { p.mutable_keys()->mutable_private_keys()->clear_dilithium(); }, kBadPrivate},
      {"private ed25519 31 bytes",
       [](api::SelfContactProto& p) { p.mutable_keys()->mutable_private_keys()->mutable_ed25519()->pop_back(); },
       kBadPrivate},
      {"private ed25519 33 bytes",
       [](api::SelfContactProto& p) { p.mutable_keys()->mutable_private_keys()->mutable_ed25519()->push_back('x'); },
       kBadPrivate},
      {"bad private key before missing public keys",
       [](api::SelfContactProto& p) {
         // Two faults at once: an empty private Ed25519 key and no public keys. The private key's
         // content is judged before the public keys are looked for.
         p.mutable_keys()->mutable_private_keys()->clear_ed25519();
         p.mutable_keys()->clear_public_keys();
       },
       kBadPrivate},
      {"no public keys", [](api::SelfContactProto& p) { p.mutable_keys()->clear_public_keys(); },
       kMissing + "\"public_keys\""},
      {"public dilithium 2591 bytes",
       [](api::SelfContactProto& p) { p.mutable_keys()->mutable_public_keys()->mutable_dilithium()->pop_back(); },
       kBadPublic},
      {"public ed25519 31 bytes",
       [](api::SelfContactProto& p) { p.mutable_keys()->mutable_public_keys()->mutable_ed25519()->pop_back(); },
       kBadPublic},
      {"public ed25519 not a point",
       [](api::SelfContactProto& p) { p.mutable_keys()->mutable_public_keys()->set_ed25519(not_a_point()); },
       kBadPublic},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh identity, so faults do not add up from one case to the next.
    auto proto = full_identity();
    c.spoil(proto);
    auto contact = self_contact_from_proto(proto);
    ASSERT_FALSE(contact) << c.what;
    EXPECT_EQ(contact.error().display(), c.text) << c.what;
  }
}

// public_keys_from_proto returns a variant that still says which key failed and why. The contact
// conversions reduce these causes to the single public key text.
TEST(ConversionErrors, PublicKeyDecodingFaultsKeepTheirCause) {
  const std::string dilithium = filled(kDilithiumPublicKeySize);
  // The Dilithium5 key is read first: a short one fails whatever the Ed25519 bytes are.
  auto short_dilithium = public_keys_from_proto(public_keys(filled(kDilithiumPublicKeySize - 1), not_a_point()));
  ASSERT_FALSE(short_dilithium);
  EXPECT_TRUE(std::holds_alternative<DilithiumDecodeError>(short_dilithium.error()));

  // An Ed25519 key must have exactly 32 bytes, so lengths just below and above are refused, as are
  // an empty key and one of double size. A Dilithium key that is too long is cut instead.
  for (std::size_t length : {0u, 31u, 33u, 64u}) {
    auto keys = public_keys_from_proto(public_keys(dilithium, filled(length)));
    ASSERT_FALSE(keys) << length;
    // std::get throws if the error holds the Dilithium alternative, so this line also checks which
    // key was blamed.
    const auto& error = std::get<Ed25519KeyError>(keys.error());
    EXPECT_EQ(error.kind(), Ed25519KeyError::Kind::PublicEd25519Length);
    EXPECT_EQ(display(keys.error()), "Failed to deserialize public ed25519 key. Wrong length. Expected 32 bytes, got " +
                                         std::to_string(length));
  }
  // These 32 bytes pass the length check and fail at decoding, hence the Format kind and not the
  // Length kind.
  auto not_point = public_keys_from_proto(public_keys(dilithium, not_a_point()));
  ASSERT_FALSE(not_point);
  EXPECT_EQ(std::get<Ed25519KeyError>(not_point.error()).kind(), Ed25519KeyError::Kind::PublicEd25519Format);
}

TEST(ConversionErrors, ContactCardNeedsItsPublicKeys) {
  api::SelfContactPublicProto card;
  card.set_contact_id("c");
  card.set_name("n");
  EXPECT_EQ(contact_from_public_proto(card).error().display(), kMissing + "\"public_keys\"");
  *card.mutable_public_keys() = public_keys(filled(kDilithiumPublicKeySize), filled(33));
  // With 33 bytes the Ed25519 key has the wrong length, yet the card conversion reports just the
  // general public key text.
  EXPECT_EQ(contact_from_public_proto(card).error().display(), kBadPublic);
}

TEST(ConversionErrors, AccessNeedsAChoice) {
  api::AccessProto unset;
  // A missing access message and one in which no choice is set are refused alike, so neither falls
  // back to public access.
  const api::AccessProto* refused[] = {nullptr, &unset};
  for (const api::AccessProto* access : refused) {
    auto converted = access_from_proto(access);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(converted.error().error_message(), "Missing access type");
  }
  api::DropnoteProto dropnote;
  dropnote.set_id("d");
  // The dropnote conversion passes on the refusal of its access part unchanged.
  EXPECT_EQ(dropnote_from_proto(dropnote).error().error_message(), "Missing access type");
}

TEST(Conversions, KeyBlobsLongerThanTheKeyAreCutToIt) {
  auto proto = full_identity();
  // Both keys are copied before the blobs grow, to have the original bytes for the comparison at
  // the end.
  const std::string private_dilithium = proto.keys().private_keys().dilithium();
  const std::string public_dilithium = proto.keys().public_keys().dilithium();
  proto.mutable_keys()->mutable_private_keys()->mutable_dilithium()->push_back('\x55');
  // The private blob is one byte too long and the public one five. Surplus is dropped for
  // Dilithium keys, while a key one byte short is refused.
  proto.mutable_keys()->mutable_public_keys()->mutable_dilithium()->append("extra");
  auto contact = self_contact_from_proto(proto);
  ASSERT_TRUE(contact) << contact.error().display();
  EXPECT_EQ(contact->id, "contact-1");
  EXPECT_EQ(contact->name, "Ada");

  // Back on the wire every key has exactly its own size, and the cut-off bytes are gone.
  auto back = self_contact_to_proto(*contact);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->keys().private_keys().dilithium(), private_dilithium);
  EXPECT_EQ(back->keys().private_keys().ed25519(), kSeed);
  EXPECT_EQ(back->keys().public_keys().dilithium(), public_dilithium);
  EXPECT_EQ(back->keys().public_keys().ed25519(), valid_ed25519_public());
}

TEST(Conversions, MismatchedKeyPairsAreAccepted) {
  auto proto = full_identity();
  // Another 32-byte seed is well formed by itself. The conversion checks each key alone and does
  // not derive the public key from the private one to compare them.
  proto.mutable_keys()->mutable_private_keys()->set_ed25519(filled(32, 100));  // not the public key's seed
  EXPECT_TRUE(self_contact_from_proto(proto));
}

TEST(Conversions, ContactCardRoundTrip) {
  api::SelfContactPublicProto card;
  card.set_contact_id("");  // taken as sent
  card.set_name("Bob");
  *card.mutable_public_keys() = public_keys(filled(kDilithiumPublicKeySize), valid_ed25519_public());
  auto contact = contact_from_public_proto(card);
  ASSERT_TRUE(contact);
  auto back = contact_to_public_proto(*contact);
  ASSERT_TRUE(back);
  // Comparing the serialized forms covers the fields of the card at once, including the empty
  // contact id.
  EXPECT_EQ(back->SerializeAsString(), card.SerializeAsString());
}

TEST(Conversions, DropnoteAccessKeepsEmptyAudiencesAndOrder) {
  // An empty audience must stay distinct from public access, or a dropnote open to nobody would
  // become open to everybody. The last list shows that order, duplicates and empty entries are
  // kept as they are.
  for (const Access& access : {Access::make_public(), Access::audience({}), Access::audience({"b", "a", "b", ""})}) {
    Dropnote dropnote{InternalId("id"), "t", "d", access, false};
    auto proto = dropnote_to_proto(dropnote);
    ASSERT_TRUE(proto.has_access());
    // Presence of the audience part on the wire is what separates the two kinds, even when the
    // list in it is empty.
    EXPECT_EQ(proto.access().has_audience(), !access.is_public());
    auto back = dropnote_from_proto(proto);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, dropnote);
  }
}

TEST(Conversions, SendStatusOfEveryFileStatus) {
  // The last row uses a text that matches no known status; it goes out as PENDING.
  const std::pair<FileStatus, api::SendStatusProto> table[] = {
      {FileStatus::pending(), api::PENDING},   {FileStatus::sending(), api::SENDING},
      {FileStatus::sent(), api::SUCCESS},      {FileStatus::rejected(), api::REJECTED},
      {FileStatus::failed(), api::FAILED},     {FileStatus::from_text("Paused"), api::PENDING},
  };
  for (const auto& [status, wire] : table) {
    PendingFile file{InternalId("p"), "/x", InternalId("r"), AuthOtherKnowsMe{}, status};
    auto proto = pending_file_to_proto(file);
    EXPECT_EQ(proto.send_status(), wire) << status.to_text();
    EXPECT_EQ(proto.id(), "p");
    EXPECT_EQ(proto.target_dropnote_id(), "r");
  }
}

TEST(Conversions, RemoteDropnotesAndFilesFieldForField) {
  api::RemoteDropnoteProto remote;
  remote.set_id("1");
  remote.set_peer_id("peer");
  remote.set_dropnote_id("owner-side");
  remote.set_name("n");
  remote.set_requires_authentication(true);
  remote.set_contact_id("c");
  auto domain = remote_dropnote_from_proto(remote);
  auto list = remote_dropnotes_to_proto({domain, RemoteDropnote{}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SerializeAsString(), remote.SerializeAsString());
  // proto3 leaves fields with default values out of the encoding, so an entirely default record
  // serializes to no bytes.
  EXPECT_EQ(list[1].SerializeAsString(), "");

  api::CreatePendingFilesProto pending;
  pending.add_file_paths("/b");
  pending.add_file_paths("/a");
  pending.set_target_dropnote_id("r");
  pending.set_send_status(api::SUCCESS);
  auto create = create_pending_files_from_request(pending);
  // The paths keep the order of the request and are not sorted.
  EXPECT_EQ(create.file_paths, (std::vector<std::string>{"/b", "/a"}));
  EXPECT_EQ(create.target_dropnote_id.value, "r");

  ReceivedFile received{InternalId("f"), "c", InternalId("d"), "name", "/out/name", ~0ull, -5, true};
  auto proto = received_file_to_proto(received);
  // ~0ull is 2^64 - 1, whose 64 set bits read as -1 in a signed field. A reader has to convert
  // back to unsigned to get the size.
  EXPECT_EQ(proto.size(), -1);  // beyond i64: carried bit for bit
  EXPECT_EQ(proto.received_at_ms(), -5);
  EXPECT_TRUE(proto.verified_sender());
}

}  // namespace
}  // namespace dropnote
