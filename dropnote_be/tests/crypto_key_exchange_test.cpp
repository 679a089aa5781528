/*
 * Exercises the signed key exchange between two peers, which combines X25519 with Kyber for the
 * secrets and Ed25519 with Dilithium for the signatures. The initiator makes ephemeral keys and
 * signs them; the responder verifies that, derives the shared secrets and signs its response; the
 * initiator verifies the response and derives the same secrets for its session. The first test
 * walks this path from end to end, and later ones disturb single steps: the random source, the
 * peer's X25519 key, the payload, the signatures and the signer's keys. The last tests plant a
 * marker in secret values and look for it in printed text and in memory after destruction.
 */
#include <gtest/gtest.h>

#include <functional>

#include "crypto_test_support.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/crypto/key_exchange.hpp"
#include "pqcrypto/constant_time.hpp"

namespace dropnote {
namespace {

using testing::from_hex;
using testing::SeededRandom;
using testing::to_hex;

using testing::identity;

// Built on first use and then shared. The const reference keeps one test from changing the
// identity for the next.
const ContactKeys& alice() {
  static const ContactKeys k = identity(1);
  return k;
}
const ContactKeys& bob() {
  static const ContactKeys k = identity(2);
  return k;
}

TEST(KeyExchange, FullHandshakeGivesBothSidesOneWorkingSession) {
  // Each side draws from its own source, so their keys do not come from one common stream.
  SeededRandom initiator_random(10), responder_random(20);
  // Initiator (alice): ephemeral keys, signed request.
  auto ephemeral = make_initiator_ephemeral_keys(initiator_random);
  ASSERT_TRUE(ephemeral);
  const auto request_payload = initiator_signed_payload(ephemeral->public_keys);
  // 32 bytes of X25519 public key followed by 1568 bytes of Kyber public key. Both sides must
  // build the same layout, because the signatures cover these exact bytes.
  ASSERT_EQ(request_payload.size(), 1600u);
  EXPECT_EQ(to_hex(std::span(request_payload).first(32)), to_hex(ephemeral->public_keys.x25519.bytes));
  EXPECT_EQ(to_hex(std::span(request_payload).subspan(32)), to_hex(ephemeral->public_keys.kyber.public_key));
  auto request_signatures = sign_key_exchange_payload(request_payload, alice().private_keys);
  ASSERT_TRUE(request_signatures);

  // Responder (bob): verifies alice, agrees on the secrets, signs its response.
  ASSERT_TRUE(verify_key_exchange_signatures(request_payload, *request_signatures, alice().public_keys));
  auto agreement = responder_key_agreement(ephemeral->public_keys, responder_random);
  ASSERT_TRUE(agreement);
  // Each side's session names the other peer, so bob's holds alice. The role differs too: bob is
  // the responder here and alice the initiator below.
  auto bob_session = session_new(agreement->secrets, PeerIdWrapper("alice"), AuthIKnowOther{"alice"}, SessionRole::Responder);
  const auto response_payload = response_signed_payload(agreement->response);
  EXPECT_EQ(to_hex(std::span(response_payload).first(32)), to_hex(agreement->response.x25519_public.bytes));
  // The response has the same layout as the request, with the Kyber ciphertext in the place of the
  // Kyber public key.
  EXPECT_EQ(to_hex(std::span(response_payload).subspan(32)), to_hex(agreement->response.kyber_ciphertext.kyber_ciphertext));
  auto response_signatures = sign_key_exchange_payload(response_payload, bob().private_keys);
  ASSERT_TRUE(response_signatures);

  // Initiator: verifies bob, finishes.
  ASSERT_TRUE(verify_key_exchange_signatures(response_payload, *response_signatures, bob().public_keys));
  // Derived separately just to compare the bytes of both sides; finish_session_as_initiator below
  // starts again from the ephemeral secrets.
  auto shared = initiator_shared_secrets(ephemeral->secrets, agreement->response);
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(shared->bytes()), to_hex(agreement->secrets.bytes()));
  // The authentication value differs from the one in bob's session, and the two sessions still
  // understand each other: it records one side's view and need not match.
  auto alice_session = finish_session_as_initiator(ephemeral->secrets, agreement->response, PeerIdWrapper("bob"),
                                                   AuthWeKnowEachOther{"bob"});
  ASSERT_TRUE(alice_session);
  EXPECT_EQ(alice_session->role(), SessionRole::Initiator);

  const std::vector<std::uint8_t> chunk = {1, 2, 3};
  auto sent = session_encrypt(*alice_session, chunk);
  auto opened = session_decrypt(bob_session, sent->message, sent->nonce);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, chunk);
  // The opposite direction, with an encoded value instead of raw bytes: true becomes the single
  // byte 1.
  auto answer = encode_and_encrypt(bob_session, true);
  auto got = session_decrypt(*alice_session, answer->message, answer->nonce);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::uint8_t>{1});
}

TEST(KeyExchange, EachNegotiationGetsItsOwnSecrets) {
  auto a = make_initiator_ephemeral_keys();
  auto b = make_initiator_ephemeral_keys();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_keys, b->public_keys);
  auto r1 = responder_key_agreement(a->public_keys);
  // The same request is answered twice. The responder adds fresh randomness each time, so a
  // repeated request does not lead to the same secrets.
  auto r2 = responder_key_agreement(a->public_keys);
  EXPECT_NE(to_hex(r1->secrets.bytes()), to_hex(r2->secrets.bytes()));
}

TEST(KeyExchange, RandomSourceFailureIsReportedNotThrown) {
  testing::FailingRandom failing;
  auto ephemeral = make_initiator_ephemeral_keys(failing);
  ASSERT_FALSE(ephemeral);
  EXPECT_EQ(debug_string(ephemeral.error()), "RandomSourceFailed");
  // The request comes from a working random source, so that the failure arises in the responder's
  // own step.
  auto good = make_initiator_ephemeral_keys();
  auto agreement = responder_key_agreement(good->public_keys, failing);
  ASSERT_FALSE(agreement);
  EXPECT_EQ(ephemeral.error().kind(), KeyAgreementError::Kind::RandomSourceFailed);
}

TEST(KeyExchange, LowOrderX25519KeysFromAPeerAreRefused) {
  auto good = make_initiator_ephemeral_keys();
  ASSERT_TRUE(good);
  // u = 0 and u = 1 are of low order: X25519 with them gives the all-zero secret.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000"}) {
    // Just the X25519 key is replaced. The Kyber key stays valid, so the refusal can be traced to
    // the low-order point.
    auto request = good->public_keys;
    std::copy_n(from_hex(u).begin(), 32, request.x25519.bytes.begin());
    auto agreement = responder_key_agreement(request);
    ASSERT_FALSE(agreement);
    EXPECT_EQ(agreement.error().kind(), KeyAgreementError::Kind::X25519LowOrderPoint);

    // The initiator's side gets the same check: a genuine response supplies a matching Kyber
    // ciphertext, and then its X25519 key alone is swapped.
    auto real = responder_key_agreement(good->public_keys);
    auto response = real->response;
    std::copy_n(from_hex(u).begin(), 32, response.x25519_public.bytes.begin());
    auto session = finish_session_as_initiator(good->secrets, response, PeerIdWrapper("p"), AuthUnauthenticated{});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), KeyAgreementError::Kind::X25519LowOrderPoint);
  }
}

// A payload signed by alice. It holds patterned bytes instead of real ephemeral keys, because
// signing and verifying treat the payload as plain bytes.
struct SignedFixture {
  SignedPayload payload{};
  KeyExchangeSignatures signatures;
  SignedFixture() {
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    signatures = *sign_key_exchange_payload(payload, alice().private_keys);
  }
};

// Turns the result into text, so that one string comparison checks both which signature failed and
// why.
std::string verification(const SignedPayload& payload, const KeyExchangeSignatures& sigs, const ContactPublicKeys& signer) {
  auto r = verify_key_exchange_signatures(payload, sigs, signer);
  return r ? "ok" : debug_string(r.error());
}

TEST(KeyExchangeSignatures, BothMustHoldAndDilithiumIsCheckedFirst) {
  const SignedFixture f;
  // Alice's Dilithium key lets the first check pass, so bob's Ed25519 key is what makes the second
  // one fail.
  const ContactPublicKeys mixed{alice().public_keys.dilithium, bob().public_keys.ed25519};
  struct Case {
    const char* name;
    std::function<void(SignedPayload&, KeyExchangeSignatures&)> alter;
    const ContactPublicKeys* signer;
    const char* outcome;
  };
  // Altering byte 1599, the last of the payload, shows that the signature covers its end. The
  // Dilithium length must be exactly 4627: 4626 is refused, and so is 2^40 = 1099511627776, which
  // has to be caught before it could serve as a read length. Both length cases leave the signature
  // bytes intact, so the stated length alone decides.
  const std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, &alice().public_keys, "ok"},
      {"payload altered", [](auto& p, auto&) { p[1599] ^= 1; }, &alice().public_keys, "DilithiumSignature(\"verification failed\")"},
      {"another signer's keys", [](auto&, auto&) {}, &bob().public_keys, "DilithiumSignature(\"verification failed\")"},
      {"dilithium signature altered", [](auto&, auto& s) { s.dilithium_signature.signature[100] ^= 1; }, &alice().public_keys,
       "DilithiumSignature(\"verification failed\")"},
      {"dilithium length short", [](auto&, auto& s) { s.dilithium_signature.length = 4626; }, &alice().public_keys,
       "DilithiumSignature(\"signature length 4626 is not 4627\")"},
      {"dilithium length beyond the buffer", [](auto&, auto& s) { s.dilithium_signature.length = std::uint64_t{1} << 40; },
       &alice().public_keys, "DilithiumSignature(\"signature length 1099511627776 is not 4627\")"},
      {"both altered: dilithium reported", [](auto&, auto& s) {
         // Either change alone would be refused. With both, the text names Dilithium, which shows
         // the order of the checks.
         s.dilithium_signature.signature[0] ^= 1;
         s.ed25519_signature[0] ^= 1;
       }, &alice().public_keys, "DilithiumSignature(\"verification failed\")"},
      {"ed25519 signature altered", [](auto&, auto& s) { s.ed25519_signature[5] ^= 1; }, &alice().public_keys,
       "Ed25519Signature(\"verification failed\")"},
      {"ed25519 key of another contact", [](auto&, auto&) {}, &mixed, "Ed25519Signature(\"verification failed\")"},
  };
  for (const auto& c : cases) {
    // Each case alters its own copies, since the fixture is shared by all the cases.
    SignedPayload p = f.payload;
    KeyExchangeSignatures s = f.signatures;
    c.alter(p, s);
    EXPECT_EQ(verification(p, s, *c.signer), c.outcome) << c.name;
  }
}

TEST(KeyExchangeSignatures, SigningIsDeterministicAndUsesTheSeedsKey) {
  const SignedFixture f;
  auto again = sign_key_exchange_payload(f.payload, alice().private_keys);
  ASSERT_TRUE(again);
  // The comparison covers the Ed25519 and the Dilithium signature, so neither may draw on fresh
  // randomness.
  EXPECT_EQ(*again, f.signatures);
  // The Ed25519 signature is the RFC 8032 one of the seed's key.
  EXPECT_EQ(crypto_sign_verify_detached(f.signatures.ed25519_signature.data(), f.payload.data(), f.payload.size(),
                                        alice().public_keys.ed25519.bytes.data()),
            0);
}

TEST(KeyExchangeSignatures, Ed25519Rfc8032Vector) {
  // RFC 8032 7.1, test 1: empty message.
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The Dilithium key keeps its default content, because the vector concerns the Ed25519 half
  // alone.
  ContactPrivateKeys keys;
  keys.ed25519 = Ed25519PrivateKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(to_hex(keys.ed25519.public_key().bytes), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The empty braces stand for the empty message, so signing is not tied to the 1600-byte payload.
  auto s = sign_key_exchange_payload({}, keys);
  ASSERT_TRUE(s);
  EXPECT_EQ(to_hex(s->ed25519_signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// Small-order public keys: with R the neutral element and S = 0, a verifier that skips the
// small-order checks accepts the signature for every message under the neutral key, and for
// many messages under the others.
TEST(KeyExchangeSignatures, SmallOrderEd25519KeysAreRefused) {
  const SignedFixture f;
  const char* small_order[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
  };
  KeyExchangeSignatures forged = f.signatures;
  // The Dilithium signature stays genuine, and so does the Dilithium key of each signer below.
  // Without that, the first check would fail and the Ed25519 key would not be reached.
  forged.ed25519_signature.fill(0);
  forged.ed25519_signature[0] = 1;  // R = neutral element, S = 0
  for (const char* hex : small_order) {
    ContactPublicKeys signer{alice().public_keys.dilithium, {}};
    std::copy_n(from_hex(hex).begin(), 32, signer.ed25519.bytes.begin());
    // The expected text blames the key and not the signature, so the refusal must come from the
    // check of the key itself.
    EXPECT_EQ(verification(f.payload, forged, signer), "Ed25519Signature(\"the public key is not a valid point of prime order\")")
        << hex;
  }
}

TEST(KeyExchangeSignatures, NonCanonicalSIsRefused) {
  const SignedFixture f;
  // S + L verifies under a verifier that reduces S modulo L.
  const auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // The signature is R in bytes 0 to 31 and S in bytes 32 to 63; just S is changed.
  KeyExchangeSignatures s = f.signatures;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Addition byte by byte with carry: 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1 into the
    // next byte.
    unsigned sum = s.ed25519_signature[32 + i] + l[i] + carry;
    s.ed25519_signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A genuine S is below L, and L is below 2^253, so the sum is below 2^254 and fits in 32 bytes.
  // A carry here would mean that the altered value is no longer S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(verification(f.payload, s, alice().public_keys), "Ed25519Signature(\"verification failed\")");
}

// A private key filled with a marker: no printed form of anything in this layer shows it.
TEST(KeyExchangePrintedForms, NoSecretInAnyPrintedFormOrLogLine) {
  constexpr std::uint8_t marker[] = {0xA7, 0x3C, 0xE1, 0x5B};
  ContactPrivateKeys keys;
  auto d = keys.dilithium.mutable_bytes();
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = marker[i % 4];
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = marker[i % 4];
  keys.ed25519 = Ed25519PrivateKey::from_seed(seed);

  InitiatorEphemeralSecrets secrets;
  for (std::size_t i = 0; i < secrets.kyber.bytes().size(); ++i) secrets.kyber.mutable_bytes()[i] = marker[i % 4];
  for (std::size_t i = 0; i < 32; ++i) secrets.x25519.mutable_bytes()[i] = marker[i % 4];
  SessionKey key;
  for (std::size_t i = 0; i < 32; ++i) key.mutable_bytes()[i] = marker[i % 4];
  SecureSession session(key, PeerIdWrapper("p"), AuthUnauthenticated{}, SessionRole::Initiator, WallTime{});

  std::vector<std::string> printed = {debug_string(keys), debug_string(secrets), debug_string(session),
                                      debug_string(*sign_key_exchange_payload({}, keys))};
  std::vector<std::string> lines;
  // The capture keeps a pointer to this local vector, so it has to be reset before the vector goes
  // out of scope.
  log::set_capture(&lines);
  // The trace filter keeps the line below from being filtered out; the info filter is set again
  // afterwards for later tests.
  log::init(log::Filter::parse("trace"), false);
  log::Logger logger("dropnote_be::library::p2p_node::crypto");
  logger.info("{} {} {}", debug_string(secrets), debug_string(session), debug_string(keys));
  log::set_capture(nullptr);
  log::init(log::Filter::info(), false);
  // Without this count the search would pass just as well on a log line that was not captured.
  ASSERT_EQ(lines.size(), 1u);
  printed.insert(printed.end(), lines.begin(), lines.end());
  // The marker is looked for in three forms: as raw bytes, as the decimal list 167, 60, 225, 91
  // and as the hex digits a73ce15b.
  for (const auto& text : printed) {
    EXPECT_EQ(text.find(std::string(reinterpret_cast<const char*>(marker), 4)), std::string::npos) << text;
    EXPECT_EQ(text.find("167, 60, 225, 91"), std::string::npos) << text;
    EXPECT_EQ(text.find("a73ce15b"), std::string::npos) << text;
  }
}

// Destroys a T built in storage of our own and reports whether the marker is still in it.
template <class T, class Fill> bool marker_survives_destruction(Fill fill) {
  constexpr std::uint8_t marker[] = {0xA7, 0x3C, 0xE1, 0x5B};
  // The test owns this storage, so the bytes can still be inspected after the object in it has
  // been destroyed. It needs the alignment of T for the placement new below.
  alignas(T) std::uint8_t storage[sizeof(T)];
  T* object = new (storage) T();
  fill(*object, marker);
  const auto* raw = reinterpret_cast<const char*>(storage);
  const std::string_view pattern(reinterpret_cast<const char*>(marker), 4);
  // Shows that the marker lies inside the object itself. If a type kept its secret elsewhere, the
  // search after destruction would find nothing and prove nothing.
  EXPECT_NE(std::string_view(raw, sizeof(T)).find(pattern), std::string_view::npos) << "marker not written";
  // The destructor is called by hand because placement new has no matching delete; the wiping
  // under test happens here.
  object->~T();
  return std::string_view(raw, sizeof(T)).find(pattern) != std::string_view::npos;
}

// Repeats the four marker bytes over the span, so 32 bytes hold it eight times. N has to be a
// fixed extent: for a dynamic span it would be the largest size_t and the loop would run past the
// end.
template <std::size_t N> void mark(std::span<std::uint8_t, N> bytes, const std::uint8_t* marker) {
  for (std::size_t i = 0; i < N; ++i) bytes[i] = marker[i % 4];
}

TEST(KeyExchangeSecrets, AreWipedWhenDropped) {
  EXPECT_FALSE((marker_survives_destruction<SessionSharedSecrets>([](auto& s, auto m) { mark(s.mutable_bytes(), m); })));
  // Both secrets are marked, so if either one were left unwiped the marker would still be found.
  EXPECT_FALSE((marker_survives_destruction<InitiatorEphemeralSecrets>([](auto& s, auto m) {
    mark(s.kyber.mutable_bytes(), m);
    mark(s.x25519.mutable_bytes(), m);
  })));
  // The helper creates its object without arguments, so this wrapper supplies the ones that a
  // SecureSession needs.
  struct SessionHolder {
    SecureSession session{SessionKey(), PeerIdWrapper("p"), AuthUnauthenticated{}, SessionRole::Initiator, WallTime{}};
  };
  EXPECT_FALSE((marker_survives_destruction<SessionHolder>([](SessionHolder& h, auto m) {
    SessionKey key;
    mark(key.mutable_bytes(), m);
    // The key enters a session through its constructor, so the default session is destroyed and a
    // marked one is built in the same place. The holder's destructor then destroys this second
    // session, which keeps constructions and destructions balanced.
    std::destroy_at(&h.session);
    std::construct_at(&h.session, key, PeerIdWrapper("p"), AuthUnauthenticated{}, SessionRole::Initiator, WallTime{});
  })));
}

}  // namespace
}  // namespace dropnote
