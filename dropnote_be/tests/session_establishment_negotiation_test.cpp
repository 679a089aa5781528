/*
 * Plays the session handshake between two fixed identities without a network.
 * prepare_session_request gives the initiator a request and a pending state,
 * answer_session_request turns the request into an answer and, on success, the responder's
 * session, and finish_initiator_session makes the initiator's session from the pending state and
 * the answer. The table test sends request and answer through their wire codecs and compares both
 * ends as debug strings. The failure test hands the structs over directly and alters them on the
 * way. Randomness is passed in, either seeded or failing, and the key sets are built once and
 * shared.
 */
#include <gtest/gtest.h>

#include "crypto_test_support.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/p2p_node/session_establishment/negotiation.hpp"
#include "library/p2p_node/wire/session_messages.hpp"
#include "pqcrypto/constant_time.hpp"

namespace dropnote {
namespace {

using testing::FailingRandom;
using testing::SeededRandom;

using testing::identity;

// The static is built on the first call and then reused, so both tests work with the same keys.
// The three parties pass different numbers to identity, because the wrong-key cases mean something
// only if carol's keys differ from the other two.
const ContactKeys& alice() {  // the initiator
  static const ContactKeys k = identity(1);
  return k;
}
const ContactKeys& bob() {  // the responder
  static const ContactKeys k = identity(2);
  return k;
}
const ContactKeys& carol() {  // keys stored under the wrong name
  static const ContactKeys k = identity(3);
  return k;
}

// What one side has stored for the other's contact id.
enum class Stored { Nothing, TheirKeys, OtherKeys };

// OtherKeys gives carol's keys whichever side asks: the lookup by contact id succeeds, and it is
// the signature check that has to fail. Nothing stands for a contact id that is not known at all.
std::optional<ContactPublicKeys> stored(Stored s, const ContactKeys& theirs) {
  switch (s) {
    case Stored::Nothing: return std::nullopt;
    case Stored::TheirKeys: return theirs.public_keys;
    case Stored::OtherKeys: return carol().public_keys;
  }
  // Not reached for the three enumerators; it only gives the path after the switch a value.
  return std::nullopt;
}

// The contact id comes from the two alternatives that name a verified peer; the rest share the
// last branch.
std::string verified_contact_or_none(const AuthenticationRequirement& r) {
  return std::holds_alternative<AuthIKnowOther>(r) ? std::get<AuthIKnowOther>(r).contact_id
         : std::holds_alternative<AuthWeKnowEachOther>(r) ? std::get<AuthWeKnowEachOther>(r).contact_id
                                                          : "";
}

// The debug form lets one text column of the table hold either a session's requirement or an
// error.
std::string printed(const SecureSession& s) { return debug_string(s.requirement()); }

// Each round asks for the signer's keys first, so that the wrong keys and the missing ones are
// tried right after a success. The second round then asks for the right keys again after those
// refusals.
void expect_proves(const PeerKeyExchangeProof& proof, const ContactKeys& signer, const std::string& contact, const std::string& name) {
  // Twice each way: a success is remembered, and must not carry over to other keys.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(proof.proven_contact(signer.public_keys), contact) << name;
    EXPECT_EQ(proof.proven_contact(carol().public_keys), std::nullopt) << name;
    EXPECT_EQ(proof.proven_contact(std::nullopt), std::nullopt) << name;
  }
}

// The two requirements that do not insist on being known by the other side map to optimistic
// levels, under which a responder without the initiator's keys still gives a session. The other
// two map to the strict levels, where the same gap is an error.
TEST(SessionNegotiation, RequestedLevelForEachRequirement) {
  EXPECT_EQ(requested_level(AuthUnauthenticated{}), AuthenticationLevel::optimistic_initiator_authenticated());
  EXPECT_EQ(requested_level(AuthIKnowOther{"c"}), AuthenticationLevel::optimistic_bilaterally_authenticated("c"));
  EXPECT_EQ(requested_level(AuthOtherKnowsMe{}), AuthenticationLevel::initiator_authenticated());
  EXPECT_EQ(requested_level(AuthWeKnowEachOther{"c"}), AuthenticationLevel::bilaterally_authenticated("c"));
}

// The whole exchange, every message through its wire codec: what each side ends with.
TEST(SessionNegotiation, OutcomeOfEveryLevelWithTheContactKnownOrNotOnEachSide) {
  struct Case {
    AuthenticationLevel level;
    Stored at_responder;  // what bob has for "alice"
    Stored at_initiator;  // what alice has for "bob"
    const char* responder;  // bob's session, or his error answer
    const char* initiator;  // alice's session, or why she made none
  };
  using L = AuthenticationLevel;
  constexpr auto N = Stored::Nothing;
  constexpr auto K = Stored::TheirKeys;
  constexpr auto W = Stored::OtherKeys;
  // Bob without alice's keys refuses a strict level with UnknownContact but lowers an optimistic
  // one: "Unauthenticated" in place of IKnowOther. Wrong keys fail at both kinds of level. On
  // alice's side, "Authentication" means that she has no keys for bob, and "Unknown" that the keys
  // she has do not match his signatures. Rows with an Err for bob leave her column empty, as the
  // loop never reads it.
  const Case cases[] = {
      {L::unauthenticated(), K, K, "Unauthenticated", "Unauthenticated"},
      {L::initiator_authenticated(), K, N, "IKnowOther(\"alice\")", "OtherKnowsMe"},
      {L::initiator_authenticated(), N, N, "Err(UnknownContact(\"alice\"))", ""},
      {L::initiator_authenticated(), W, N, "Err(ContactVerificationFailed(\"alice\"))", ""},
      {L::optimistic_initiator_authenticated(), K, N, "IKnowOther(\"alice\")", "OtherKnowsMe"},
      {L::optimistic_initiator_authenticated(), N, N, "Unauthenticated", "Unauthenticated"},
      {L::optimistic_initiator_authenticated(), W, N, "Err(ContactVerificationFailed(\"alice\"))", ""},
      {L::responder_authenticated("bob"), N, K, "OtherKnowsMe", "IKnowOther(\"bob\")"},
      {L::responder_authenticated("bob"), K, N, "OtherKnowsMe", "Authentication"},
      {L::responder_authenticated("bob"), N, W, "OtherKnowsMe", "Unknown"},
      {L::bilaterally_authenticated("bob"), K, K, "WeKnowEachOther(\"alice\")", "WeKnowEachOther(\"bob\")"},
      {L::bilaterally_authenticated("bob"), K, N, "WeKnowEachOther(\"alice\")", "Authentication"},
      {L::bilaterally_authenticated("bob"), K, W, "WeKnowEachOther(\"alice\")", "Unknown"},
      {L::bilaterally_authenticated("bob"), N, K, "Err(UnknownContact(\"alice\"))", ""},
      {L::optimistic_bilaterally_authenticated("bob"), K, K, "WeKnowEachOther(\"alice\")", "WeKnowEachOther(\"bob\")"},
      {L::optimistic_bilaterally_authenticated("bob"), N, K, "OtherKnowsMe", "IKnowOther(\"bob\")"},
      {L::optimistic_bilaterally_authenticated("bob"), K, N, "WeKnowEachOther(\"alice\")", "Authentication"},
      {L::optimistic_bilaterally_authenticated("bob"), N, W, "OtherKnowsMe", "Unknown"},
      {L::optimistic_bilaterally_authenticated("bob"), W, K, "Err(ContactVerificationFailed(\"alice\"))", ""},
  };
  for (const auto& c : cases) {
    // The stored states print as their numbers: 0 for Nothing, 1 for TheirKeys, 2 for OtherKeys.
    const std::string name = debug_string(c.level) + " responder " + std::to_string(int(c.at_responder)) + " initiator " +
                             std::to_string(int(c.at_initiator));
    // Fresh sources for each case keep its result independent of the cases before it, and
    // different seeds keep the two sides from drawing the same values.
    SeededRandom initiator_random(1), responder_random(2);
    // The requirement given here is only a starting point; the level that it leads to is replaced
    // by the case's own.
    auto prepared = prepare_session_request(AuthUnauthenticated{}, "alice", alice().private_keys, initiator_random);
    ASSERT_TRUE(prepared) << name;
    // Levels 0 and 3 are never requested by this node but answered; the signatures do not cover
    // the level.
    prepared->request.authentication_requirement = c.level;
    // finish_initiator_session sees the pending state and not the request, so the level has to be
    // changed in both or the two sides would work at different levels.
    prepared->pending.level = c.level;

    // Bob gets the decoded copy, so a field lost by the codec would change the outcome.
    auto request = decode_auth_wire_request(encode_auth_wire_request(prepared->request));
    ASSERT_TRUE(request) << name;
    EXPECT_EQ(initiator_contact_to_verify(*request).has_value(),
              c.level.kind() != L::Kind::Unauthenticated && c.level.kind() != L::Kind::ResponderAuthenticated)
        << name;
    auto bob_side = answer_session_request(*request, stored(c.at_responder, alice()), PeerIdWrapper("alice-peer"), "bob",
                                           bob().private_keys, responder_random);
    auto answer = decode_auth_wire_result(encode_auth_wire_result(bob_side.answer));
    ASSERT_TRUE(answer) << name;
    // The result has two layers: the outer one tells whether the bytes decoded, the inner one
    // whether bob accepted the request.
    if (!*answer) {
      EXPECT_EQ(debug_string(*answer), c.responder) << name;
      EXPECT_FALSE(bob_side.session) << name << ": no session for an error answer";
      continue;
    }
    ASSERT_TRUE(bob_side.session) << name;
    EXPECT_EQ(printed(*bob_side.session), c.responder) << name;
    EXPECT_EQ((*answer)->sender, "bob");
    // The flag follows what bob verified, not what was asked: at the optimistic initiator level it
    // is true when he has alice's keys and false when he has none.
    EXPECT_EQ((*answer)->is_authenticated, !verified_contact_or_none(bob_side.session->requirement()).empty()) << name;
    // Where the initiator asked to be checked, bob keeps its proof, whatever he knew of alice
    // then: it names her by the keys he holds when asked, and nobody by other keys or none.
    const auto& proof = bob_side.session->peer_proof();
    ASSERT_EQ(proof != nullptr, initiator_contact_to_verify(*request).has_value()) << name;
    if (proof) expect_proves(*proof, alice(), "alice", name);

    EXPECT_EQ(responder_contact_to_verify(c.level).has_value(), c.level.carries_contact_id()) << name;
    auto alice_session = finish_initiator_session(prepared->pending, **answer, stored(c.at_initiator, bob()), PeerIdWrapper("bob-peer"));
    // Bob already has his session at this point. A failed check on alice's side ends only hers,
    // which is why such rows pair a session for him with an error for her.
    if (!alice_session) {
      EXPECT_EQ(debug_string(alice_session.error()), c.initiator) << name;
      continue;
    }
    EXPECT_EQ(printed(*alice_session), c.initiator) << name;
    // The responder always signs: alice can judge it the same way, whichever level she asked.
    ASSERT_TRUE(alice_session->peer_proof()) << name;
    expect_proves(*alice_session->peer_proof(), bob(), "bob", name);
    // Both ends hold the same key.
    const std::vector<std::uint8_t> hello = {1, 2, 3};
    // Opening at one end what the other end sealed shows that the keys agree without reading them.
    // The nonce is handed over beside the message.
    auto sealed = session_encrypt(*alice_session, hello);
    auto opened = session_decrypt(*bob_side.session, sealed->message, sealed->nonce);
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(*opened, hello);
  }
}

TEST(SessionNegotiation, FailuresOfTheLocalSide) {
  FailingRandom broken;
  auto no_keys = prepare_session_request(AuthUnauthenticated{}, "alice", alice().private_keys, broken);
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(no_keys.error(), AuthWireError::ephemeral_secret_generation_error());

  SeededRandom random(5);
  auto prepared = prepare_session_request(AuthWeKnowEachOther{"bob"}, "alice", alice().private_keys, random);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->request.sender, "alice");
  EXPECT_EQ(prepared->request.authentication_requirement, AuthenticationLevel::bilaterally_authenticated("bob"));
  // The signed payload is built from the message part alone, so the level can be changed later
  // without signing again.
  EXPECT_TRUE(verify_key_exchange_signatures(initiator_signed_payload(prepared->request.message),
                                             KeyExchangeSignatures{prepared->request.dilithium_signature, prepared->request.ed25519_signature},
                                             alice().public_keys));
  // The responder's random source fails during encapsulation.
  auto answered = answer_session_request(prepared->request, alice().public_keys, PeerIdWrapper("p"), "bob", bob().private_keys, broken);
  ASSERT_FALSE(answered.answer);
  EXPECT_EQ(answered.answer.error(), AuthWireError::shared_secret_generation_failed());
  EXPECT_FALSE(answered.session);

  // A low-order X25519 key from the initiator is refused the same way.
  auto low_order = prepared->request;
  low_order.message.x25519.bytes.fill(0);
  // The changed key no longer matches alice's signatures. At the unauthenticated level there is no
  // contact to verify, so the refusal has to come from the key exchange itself.
  low_order.authentication_requirement = AuthenticationLevel::unauthenticated();
  SeededRandom responder_random(6);
  auto refused = answer_session_request(low_order, std::nullopt, PeerIdWrapper("p"), "bob", bob().private_keys, responder_random);
  EXPECT_EQ(debug_string(refused.answer), "Err(SharedSecretGenerationFailed)");

  // A response altered on the way fails the initiator's check of the responder's signatures.
  auto good = answer_session_request(prepared->request, alice().public_keys, PeerIdWrapper("p"), "bob", bob().private_keys, responder_random);
  ASSERT_TRUE(good.answer);
  auto tampered = *good.answer;
  // One flipped bit keeps the ciphertext's length, so only its content can give the change away.
  tampered.message.kyber_ciphertext.kyber_ciphertext[0] ^= 1;
  auto caught = finish_initiator_session(prepared->pending, tampered, bob().public_keys, PeerIdWrapper("p"));
  ASSERT_FALSE(caught);
  EXPECT_EQ(caught.error(), SessionCreationError::unknown());
  // A Dilithium length other than the scheme's fails verification without being used.
  auto long_signature = *good.answer;
  // This is the largest 64-bit value, 2^64 - 1; used as a read length it would run far past the
  // signature's buffer.
  long_signature.dilithium_signature.length = ~std::uint64_t{0};
  EXPECT_EQ(debug_string(finish_initiator_session(prepared->pending, long_signature, bob().public_keys, PeerIdWrapper("p")).error()),
            "Unknown");
  // The same pending state has been through two failed attempts and still completes with the
  // unaltered answer, so the failures above were due to the alterations alone.
  EXPECT_EQ(verified_contact_or_none(finish_initiator_session(prepared->pending, *good.answer, bob().public_keys, PeerIdWrapper("p"))
                                         ->requirement()),
            "bob");
}

}  // namespace
}  // namespace dropnote
