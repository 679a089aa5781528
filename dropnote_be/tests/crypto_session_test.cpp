/*
 * Exercises the rolling nonce window alone, then the sessions that use it, key derivation and the
 * printed forms. The sender turns its counter into a wire nonce, and the receiver maps that nonce
 * to a window position which is used up only once the message authenticates. Both roles encrypt
 * under one key, so many tests pin the exact nonces that keep the two directions apart. Expected
 * ciphertexts and keys come from libsodium or RFC vectors, not from the session code. Secrets and
 * clock are fixed, which makes every expected value reproducible.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <sodium.h>

#include "crypto_test_support.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/p2p_node/crypto/rolling_nonce_window.hpp"
#include "library/p2p_node/crypto/session.hpp"
#include "library/p2p_node/crypto/shared_session.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

using testing::from_hex;
using testing::ManualClock;
using testing::to_hex;

// Equals 2^63 - 1, the offset between the two roles' nonces. The initiator sends counter n as n
// and the responder sends it as kShift + n, so the ranges stay disjoint while counters remain
// below kShift.
constexpr std::uint64_t kShift = (std::uint64_t{1} << 63) - 1;

// Turns a result into text so that step tables can check the exact variant and the position it
// carries, not merely success or failure.
std::string outcome(const std::expected<void, RollingNonceWindowError>& r) { return r ? "ok" : debug_string(r.error()); }

// --- The window on its own -------------------------------------------------------------------

TEST(RollingNonceWindow, InOrderToAThousandLeavesEverySlotFree) {
  // Accepting the position at the base moves the base one past it and leaves no mark behind: 0
  // gives base 1, and 1000 gives base 1001. In-order traffic therefore occupies no slots.
  RollingNonceWindow w;
  for (std::uint64_t c = 0; c <= 1000; ++c) ASSERT_TRUE(w.accept(c)) << c;
  EXPECT_EQ(w.base(), 1001u);
  EXPECT_TRUE(w.all_slots_free());
}

// The window spans 100 positions from the base. A position above the base becomes the new base and
// stays marked there, so repeating it gives RepeatedAccess, while anything below the base gives
// OutOfBoundsAccess. In the long case 50 makes 149 the highest allowed position; later 249,
// exactly 100 above 149, is still accepted, so an old mark does not block it.
TEST(RollingNonceWindow, SequencesOfPositions) {
  struct Step {
    std::uint64_t position;
    const char* outcome;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Separates the two ways of accepting: the base ends one past a position taken at the base,
    // but on a position reached by a jump.
    std::uint64_t base_after;
  };
  const std::vector<Case> cases = {
      {"repeat at base: the base has moved past it", {{0, "ok"}, {0, "OutOfBoundsAccess"}}, 1},
      {"repeat after a jump: the base sits on it", {{0, "ok"}, {2, "ok"}, {2, "RepeatedAccess(2)"}}, 2},
      {"skipped position is given up", {{0, "ok"}, {2, "ok"}, {1, "OutOfBoundsAccess"}, {3, "ok"}}, 3},
      {"100 above base is out of range", {{100, "OutOfBoundsAccess"}, {99, "ok"}, {99, "RepeatedAccess(99)"}}, 99},
      {"far above base", {{~std::uint64_t{0}, "OutOfBoundsAccess"}, {0, "ok"}}, 1},
      {"the slot of a skipped position takes the one 100 further on",
       {{50, "ok"}, {149, "ok"}, {150, "ok"}, {248, "ok"}, {149, "OutOfBoundsAccess"}, {249, "ok"}},
       249},
      {"older message after a newer one", {{5, "ok"}, {7, "ok"}, {6, "OutOfBoundsAccess"}, {8, "ok"}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh window at base 0; steps within a case build on one another.
    RollingNonceWindow w;
    for (const auto& s : c.steps) EXPECT_EQ(outcome(w.accept(s.position)), s.outcome) << "position " << s.position;
    EXPECT_EQ(w.base(), c.base_after);
  }
}

TEST(RollingNonceWindow, KeepsWorkingAfterAJump) {
  RollingNonceWindow w;
  ASSERT_TRUE(w.accept(0));
  ASSERT_TRUE(w.accept(2));
  EXPECT_EQ(w.base(), 2u);
  EXPECT_EQ(outcome(w.accept(1)), "OutOfBoundsAccess");
  // After the jump the base sits on the last accepted position, so each of these is taken as one
  // above the base. At the end the base is 200: a second 200 is a repeat, and 0 to 199 lie below
  // it.
  for (std::uint64_t c = 3; c <= 200; ++c) ASSERT_TRUE(w.accept(c)) << c;
  // No position can be taken twice, whatever the order of the rest.
  for (std::uint64_t c = 0; c <= 200; ++c) EXPECT_FALSE(w.accept(c)) << c;
}

// After 0 and 10 the base is 10. The three refusals cover the three ways to fail: 110 is the first
// position past the range 10 to 109, 10 is already marked, and 9 is below the base.
TEST(RollingNonceWindow, RefusalsLeaveTheWindowUnchanged) {
  RollingNonceWindow w;
  ASSERT_TRUE(w.accept(0));
  ASSERT_TRUE(w.accept(10));
  // Comparing the whole printed window catches changes to the slots as well as to the base.
  const auto before = debug_string(w);
  EXPECT_FALSE(w.accept(110));
  EXPECT_FALSE(w.accept(10));
  EXPECT_FALSE(w.accept(9));
  EXPECT_EQ(debug_string(w), before);
}

// Every order of a small set of positions: accepted positions strictly increase, and nothing is
// ever accepted twice.
TEST(RollingNonceWindow, NoOrderAcceptsAPositionTwice) {
  std::vector<std::uint64_t> positions = {0, 1, 1, 2, 3, 3, 99, 100};
  // next_permutation stops after the last order in sorting sequence, so starting from sorted input
  // is what makes the loop visit all orders. With 1 and 3 doubled that is 8! / 4 = 10080 distinct
  // orders.
  std::sort(positions.begin(), positions.end());
  do {
    RollingNonceWindow w;
    // The positions include the range edge: 100 is refused while the base is 0, but accepted once
    // 0 has moved the base to 1.
    std::vector<std::uint64_t> accepted;
    for (auto p : positions)
      if (w.accept(p)) accepted.push_back(p);
    // Sorted order alone would allow equal neighbours; together with the next check it proves a
    // strict increase, and so no duplicates.
    ASSERT_TRUE(std::is_sorted(accepted.begin(), accepted.end()));
    ASSERT_EQ(std::adjacent_find(accepted.begin(), accepted.end()), accepted.end());
  } while (std::next_permutation(positions.begin(), positions.end()));
}

// --- Sessions --------------------------------------------------------------------------------

SessionSharedSecrets fixed_secrets(std::uint8_t seed = 7) {
  // Fills all 64 bytes with consecutive values from the seed, 7 to 70 by default. Equal seeds give
  // equal secrets, which is how two sessions built separately end up with the same key.
  SessionSharedSecrets s;
  for (std::size_t i = 0; i < 64; ++i) s.mutable_bytes()[i] = static_cast<std::uint8_t>(seed + i);
  return s;
}

// Fixed start time, so that expiry checks depend on the manual clock alone and not on when the
// tests run.
const WallTime kT0 = WallTime(std::chrono::seconds(1'800'000'000));

// Two ends of one conversation: the same secrets, opposite roles, each naming the other as its
// peer. The clock has to stay the first member, because members are initialised in declaration
// order and both sessions are created from it.
struct SessionPair {
  ManualClock clock{kT0};
  SecureSession initiator = session_new(fixed_secrets(), PeerIdWrapper("responder"), AuthOtherKnowsMe{}, SessionRole::Initiator, clock);
  SecureSession responder =
      session_new(fixed_secrets(), PeerIdWrapper("initiator"), AuthIKnowOther{"c1"}, SessionRole::Responder, clock);
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ChaCha20-Poly1305 from libsodium: an implementation independent of the one the sessions use.
std::vector<std::uint8_t> oracle_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  // The output is the ciphertext followed directly by the 16-byte tag, the layout the session
  // messages are compared with.
  std::vector<std::uint8_t> out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  // EXPECT is needed here because gtest's ASSERT macros return without a value and do not compile
  // in a function that returns a vector. The nullptr is the secret-nonce argument, which this
  // construction does not use.
  EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), aad.data(),
                                                      aad.size(), nullptr, nonce.data(), key.data()),
            0);
  return out;
}

// Validates the helper itself first, including the argument order and the tag position, so that a
// mismatch in a later test points to the session code.
TEST(SessionCipher, OracleMatchesRfc8439AeadVector) {
  // RFC 8439 2.8.2.
  const auto key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = from_hex("070000004041424344454647");
  const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const auto plaintext = bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.");
  const auto expected = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b6"
      "7ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(to_hex(oracle_seal(key, nonce, aad, plaintext)), to_hex(expected));
}

// The 12-byte AEAD nonce is the wire nonce as 8 little-endian bytes followed by four zero bytes.
// kShift is 0x7fffffffffffffff and becomes seven ff bytes, then 7f; kShift + 1 becomes seven 00
// bytes, then 80.
TEST(SessionCipher, NoncesOfBothRolesAndTheAeadNonceLayout) {
  SessionPair p;
  const auto key = derive_session_key(fixed_secrets());
  const auto plaintext = bytes("hello");
  struct Case {
    // Points into the shared pair, so counters advance from case to case and the order of the rows
    // matters: each role's second row expects counter 1.
    SecureSession* session;
    std::uint64_t wire_nonce;
    const char* aead_nonce_hex;
  };
  const Case cases[] = {
      {&p.initiator, 0, "000000000000000000000000"},
      {&p.initiator, 1, "010000000000000000000000"},
      {&p.responder, kShift, "ffffffffffffff7f00000000"},
      {&p.responder, kShift + 1, "000000000000008000000000"},
  };
  for (const auto& c : cases) {
    auto e = session_encrypt(*c.session, plaintext);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->nonce, c.wire_nonce);
    EXPECT_EQ(to_hex(aead_nonce(c.wire_nonce)), c.aead_nonce_hex);
    // One key serves both roles, and the associated data is empty. Changing either would make
    // messages unreadable to a peer that still uses the current scheme.
    EXPECT_EQ(to_hex(e->message), to_hex(oracle_seal(key.bytes(), from_hex(c.aead_nonce_hex), {}, plaintext)));
  }
  EXPECT_EQ(p.initiator.send_counter(), 2u);
  EXPECT_EQ(p.responder.send_counter(), 2u);
}

TEST(SessionCipher, MessagesFlowBothWaysAndReplaysAreRefused) {
  SessionPair p;
  for (int i = 0; i < 3; ++i) {
    auto to_responder = session_encrypt(p.initiator, bytes("chunk " + std::to_string(i)));
    ASSERT_TRUE(to_responder);
    auto opened = session_decrypt(p.responder, to_responder->message, to_responder->nonce);
    ASSERT_TRUE(opened) << debug_string(opened.error());
    EXPECT_EQ(*opened, bytes("chunk " + std::to_string(i)));

    auto to_initiator = session_encrypt(p.responder, bytes("ok"));
    ASSERT_TRUE(to_initiator);
    auto answer = session_decrypt(p.initiator, to_initiator->message, to_initiator->nonce);
    ASSERT_TRUE(answer) << debug_string(answer.error());
    EXPECT_EQ(*answer, bytes("ok"));

    // The first delivery was at the base and moved it on, so the replay falls below the base. That
    // is why the error is OutOfBoundsAccess and not RepeatedAccess.
    auto replay = session_decrypt(p.responder, to_responder->message, to_responder->nonce);
    ASSERT_FALSE(replay);
    EXPECT_EQ(debug_string(replay.error()), "NonceValidationError(NonceValidationError(OutOfBoundsAccess))");
  }
  EXPECT_EQ(p.initiator.window().base(), 3u);
  EXPECT_EQ(p.responder.window().base(), 3u);
}

// The initiator subtracts kShift from a received nonce to get the window position, while the
// responder uses the nonce as it is. The unsigned wrap matters for reflected messages: 0 - kShift
// is 2^63 + 1, far outside the 100 positions above the base.
TEST(SessionCipher, InitiatorShiftsReceivedNonces) {
  SessionPair p;
  auto first = session_encrypt(p.responder, bytes("a"));
  ASSERT_EQ(first->nonce, kShift);
  ASSERT_TRUE(session_decrypt(p.initiator, first->message, first->nonce));
  EXPECT_EQ(p.initiator.window().base(), 1u);  // 2^63 - 1 was position 0

  // Its own message reflected back: nonce 0 wraps to a huge position.
  auto own = session_encrypt(p.initiator, bytes("b"));
  ASSERT_EQ(own->nonce, 0u);
  auto reflected = session_decrypt(p.initiator, own->message, own->nonce);
  ASSERT_FALSE(reflected);
  EXPECT_EQ(debug_string(reflected.error()), "NonceValidationError(NonceValidationError(OutOfBoundsAccess))");
  // And the responder refuses its own message reflected back to it.
  auto own_r = session_encrypt(p.responder, bytes("c"));
  EXPECT_FALSE(session_decrypt(p.responder, own_r->message, own_r->nonce));
}

// A message that fails authentication must not use its position: otherwise anyone who can
// inject one forged envelope burns the genuine message's nonce or jumps the window ahead.
TEST(SessionCipher, ForgedMessageLeavesTheWindowUnchanged) {
  SessionPair p;
  auto genuine = session_encrypt(p.initiator, bytes("genuine"));
  ASSERT_TRUE(genuine);

  auto corrupted = genuine->message;
  // Flips one bit in the last byte, which belongs to the tag; the ciphertext itself is intact.
  corrupted.back() ^= 1;
  auto refused = session_decrypt(p.responder, corrupted, genuine->nonce);
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug_string(refused.error()), "DecryptionFailure");

  // Nonce 99 is inside the window and 40 bytes leave room for a tag, so authentication is what
  // fails. Had the position been used, the base would be 99 and the genuine message at 0 would be
  // refused below. The 15-byte message is shorter than a tag.
  const std::vector<std::uint8_t> garbage(40, 0xab);
  EXPECT_EQ(debug_string(session_decrypt(p.responder, garbage, 99).error()), "DecryptionFailure");
  EXPECT_EQ(debug_string(session_decrypt(p.responder, std::vector<std::uint8_t>(15, 0), 0).error()), "DecryptionFailure");
  EXPECT_EQ(p.responder.window().base(), 0u);
  EXPECT_TRUE(p.responder.window().all_slots_free());

  auto opened = session_decrypt(p.responder, genuine->message, genuine->nonce);
  ASSERT_TRUE(opened) << debug_string(opened.error());
  EXPECT_EQ(*opened, bytes("genuine"));
  // Having been accepted once, the genuine message is then refused like any replay.
  EXPECT_FALSE(session_decrypt(p.responder, genuine->message, genuine->nonce));
}

// Hands the message over as an rvalue, so its buffer can be reused for the plaintext. Failures
// must still report DecryptionFailure and leave the window alone, whether the message is altered
// or too short to hold a tag.
TEST(SessionCipher, DecryptingInTheMessagesBufferGivesTheSameResults) {
  SessionPair p;
  const std::vector<std::uint8_t> chunk(70000, 0x33);
  auto e = session_encrypt(p.initiator, chunk);
  ASSERT_TRUE(e);
  // A separate copy, made before the genuine message is moved away below. Byte 100 lies in the
  // ciphertext, so this covers damage outside the tag.
  auto forged = e->message;
  forged[100] ^= 0x80;
  EXPECT_EQ(debug_string(session_decrypt(p.responder, std::move(forged), e->nonce).error()), "DecryptionFailure");
  EXPECT_EQ(debug_string(session_decrypt(p.responder, std::vector<std::uint8_t>(3), e->nonce).error()), "DecryptionFailure");
  EXPECT_TRUE(p.responder.window().all_slots_free());
  auto opened = session_decrypt(p.responder, std::move(e->message), e->nonce);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, chunk);
  EXPECT_EQ(p.responder.window().base(), 1u);
}

TEST(SessionCipher, EmptyPlaintextIsJustTheTag) {
  SessionPair p;
  // Even an empty plaintext uses a nonce and yields a 16-byte authenticated message; decrypting it
  // gives an empty vector, not an error.
  auto e = session_encrypt(p.initiator, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message.size(), 16u);
  auto d = session_decrypt(p.responder, e->message, e->nonce);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

// Valid counters run from 0 to 2^63 - 2. One more would give the initiator nonce kShift, which is
// the responder's first nonce under the same key. The responder's last nonce is kShift + kShift -
// 1 = 2^64 - 3.
TEST(SessionCipher, NonceSpaceEndsAtTwoToTheSixtyThreeMinusOne) {
  for (auto role : {SessionRole::Initiator, SessionRole::Responder}) {
    ManualClock clock(kT0);
    auto s = session_new(fixed_secrets(), PeerIdWrapper("p"), AuthUnauthenticated{}, role, clock);
    // Jumps to the last usable counter, since counting up to it is not feasible.
    s.skip_send_counter_to(kShift - 1);
    auto last = session_encrypt(s, bytes("last"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->nonce, role == SessionRole::Initiator ? kShift - 1 : ~std::uint64_t{0} - 2);
    // The second attempt shows that exhaustion is permanent and that refused calls do not push the
    // counter past kShift.
    for (int i = 0; i < 2; ++i) {
      auto refused = session_encrypt(s, bytes("one more"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(debug_string(refused.error()), "NonceGenerationError(NonceSpaceExhausted { space_bits: 63 })");
      EXPECT_EQ(s.send_counter(), kShift);
    }
    auto answer = encode_and_encrypt(s, true);
    ASSERT_FALSE(answer);
    EXPECT_EQ(debug_string(answer.error()), "EncryptionError(NonceGenerationError(NonceSpaceExhausted { space_bits: 63 }))");
    // The counter never goes back.
    s.skip_send_counter_to(0);
    EXPECT_EQ(s.send_counter(), kShift);
  }
}

// Exactly one object may continue the counter. If the moved-from session could still encrypt, both
// would send different messages under the same key and nonce.
TEST(SessionCipher, MovedFromSessionCannotSend) {
  SessionPair p;
  SecureSession moved(std::move(p.initiator));
  EXPECT_FALSE(session_encrypt(p.initiator, bytes("x")));
  auto e = session_encrypt(moved, bytes("x"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(session_decrypt(p.responder, e->message, e->nonce));
}

TEST(SessionCipher, PlaintextBeyondTheAeadLimitIsRefusedWithoutReadingIt) {
  // A plaintext of exactly kMaxPlaintextSize bytes is already refused. The size check has to come
  // before any access to the data.
  SessionPair p;
  // An inaccessible mapping: reading any byte of it would crash the test.
  const std::size_t size = kMaxPlaintextSize;
  // PROT_NONE with MAP_NORESERVE claims address space only, so a huge size needs no matching
  // memory.
  void* block = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  auto refused = session_encrypt(p.initiator, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(block), size));
  // Unmapped before the assertion, because a failing ASSERT returns at once and would leave the
  // mapping behind.
  munmap(block, size);
  ASSERT_FALSE(refused);
  EXPECT_EQ(debug_string(refused.error()), "EncryptionFailure");
  EXPECT_EQ(p.initiator.send_counter(), 1u);  // the nonce is used up all the same
  // The nonce is taken before the size is checked, so the refused call used nonce 0 and this
  // message gets 1. Receivers tolerate such a gap because the window accepts jumps.
  auto next = session_encrypt(p.initiator, bytes("next"));
  EXPECT_EQ(next->nonce, 1u);
}

TEST(SessionCipher, FileResponseEncodesAsOneByte) {
  SessionPair p;
  for (bool accepted : {true, false}) {
    auto e = encode_and_encrypt(p.responder, accepted);
    ASSERT_TRUE(e);
    auto d = session_decrypt(p.initiator, e->message, e->nonce);
    ASSERT_TRUE(d);
    // The braces build a one-element vector holding 1 or 0; parentheses would treat the value as a
    // length.
    EXPECT_EQ(*d, std::vector<std::uint8_t>{static_cast<std::uint8_t>(accepted)});
  }
}

// Gathers nonces from all sender coroutines. The mutex guards the vector, and the object must
// outlive the coroutines because they hold a plain pointer to it.
struct Collected {
  std::mutex mutex;
  std::vector<std::uint64_t> nonces;
};

// Takes the session handle by value so that the coroutine frame keeps its own copy across
// suspensions. Errors are thrown because ASSERT's plain return is not allowed in a coroutine; the
// exception reaches the test through the future.
asio::awaitable<void> encrypt_many(SharedSecureSession session, int count, Collected* out) {
  for (int i = 0; i < count; ++i) {
    // Access is held until the end of the iteration and is awaited afresh each time, letting other
    // senders in between messages.
    auto access = co_await session->lock();
    auto e = session_encrypt(*access, std::span<const std::uint8_t>());
    if (!e) throw std::runtime_error(e.error().display());
    // Taken after the co_await, with no suspension while it is held: a std::mutex must be unlocked
    // by the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(out->mutex);
    out->nonces.push_back(e->nonce);
  }
}

TEST(SharedSession, ConcurrentSendersGetDistinctNonces) {
  testing::AsyncRunner rt(4);
  ManualClock clock(kT0);
  auto shared = make_shared_session(
      rt.executor(), session_new(fixed_secrets(), PeerIdWrapper("p"), AuthUnauthenticated{}, SessionRole::Responder, clock));
  Collected collected;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(asio::co_spawn(rt.io(), encrypt_many(shared, 50, &collected), asio::use_future));
  // Waits for the senders before the nonces are read without the lock, and rethrows an exception
  // from a sender.
  for (auto& t : tasks) t.get();
  const std::set<std::uint64_t> distinct(collected.nonces.begin(), collected.nonces.end());
  // Eight senders with 50 messages each make 400. With 400 distinct values between kShift and
  // kShift + 399, no nonce was repeated and none was skipped.
  EXPECT_EQ(distinct.size(), 400u);
  EXPECT_EQ(*distinct.begin(), kShift);
  EXPECT_EQ(*distinct.rbegin(), kShift + 399);
}

// Both limits are exclusive: sending ends at exactly 1800 seconds and decrypting at exactly 1860.
// The extra 60 seconds let messages sent shortly before expiry still be opened.
TEST(SessionLifetime, SendsUntil1800SecondsAndDecryptsUntil1860) {
  SessionPair p;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    WallTime at;
    bool send, decrypt;
  };
  const Case cases[] = {
      {kT0, true, true},
      {kT0 + seconds(1800) - milliseconds(1), true, true},
      {kT0 + seconds(1800), false, true},
      {kT0 + seconds(1860) - milliseconds(1), false, true},
      {kT0 + seconds(1860), false, false},
      {kT0 - seconds(3600), true, true},  // a clock set back lengthens the session
  };
  // Validity is worked out from the given clock on each call and is not remembered, so the last
  // row is valid again although the row before it had expired.
  for (const auto& c : cases) {
    p.clock.set(c.at);
    EXPECT_EQ(p.initiator.valid_for_sending(p.clock), c.send);
    EXPECT_EQ(p.initiator.valid_for_decrypting(p.clock), c.decrypt);
  }
  EXPECT_EQ(p.initiator.expires_at(), kT0 + seconds(1800));
  EXPECT_EQ(p.initiator.deadline(), kT0 + seconds(1860));
}

TEST(RequirementSatisfaction, KindsFollowTheTableAndNamedContactsMustMatch) {
  // The order here must match the rows and columns of the table. Both kinds that name a contact
  // use c1, so the table tests the kinds alone.
  const AuthenticationRequirement kinds[] = {AuthUnauthenticated{}, AuthIKnowOther{"c1"}, AuthOtherKnowsMe{},
                                             AuthWeKnowEachOther{"c1"}};
  // Rows: the session's requirement; columns: the required one.
  const bool table[4][4] = {
      {true, false, false, false},
      {true, true, false, false},
      {true, false, true, false},
      {true, true, true, true},
  };
  for (int s = 0; s < 4; ++s)
    for (int r = 0; r < 4; ++r)
      EXPECT_EQ(requirement_satisfies(kinds[s], kinds[r]), table[s][r]) << debug_string(kinds[s]) << " / " << debug_string(kinds[r]);

  // A session that proved the peer to be c1 proves nothing about c2.
  EXPECT_FALSE(requirement_satisfies(AuthIKnowOther{"c1"}, AuthIKnowOther{"c2"}));
  // The kind would be strong enough, but contact names are compared exactly, including upper and
  // lower case.
  EXPECT_FALSE(requirement_satisfies(AuthWeKnowEachOther{"c1"}, AuthIKnowOther{"C1"}));
  EXPECT_FALSE(requirement_satisfies(AuthWeKnowEachOther{"c1"}, AuthWeKnowEachOther{"c2"}));
  // AuthOtherKnowsMe names no contact, so there is no name to match and the kind alone decides.
  EXPECT_TRUE(requirement_satisfies(AuthWeKnowEachOther{"c1"}, AuthOtherKnowsMe{}));

  SessionPair p;
  EXPECT_TRUE(p.initiator.satisfies(AuthUnauthenticated{}));
  EXPECT_TRUE(p.initiator.satisfies(AuthOtherKnowsMe{}));
  // The initiator was created with AuthOtherKnowsMe, which says nothing about who the peer is, so
  // no contact name could satisfy this.
  EXPECT_FALSE(p.initiator.satisfies(AuthIKnowOther{"c1"}));
}

// --- Key derivation ----------------------------------------------------------------------------

TEST(KeyDerivation, Rfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info, *okm;
  };
  const Case cases[] = {
      // Test case 1.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 3: no salt, no info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    const auto expected = from_hex(c.okm);
    // The size of this buffer tells hkdf_sha256 how much to produce. The 42 bytes here need two
    // 32-byte HMAC blocks, the second cut to 10 bytes, so block chaining is tested too.
    std::vector<std::uint8_t> okm(expected.size());
    hkdf_sha256(from_hex(c.ikm), from_hex(c.salt), from_hex(c.info), okm);
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

TEST(KeyDerivation, SessionKeyIsHkdfOfBothSecretsWithZeroSaltAndNoInfo) {
  const auto secrets = fixed_secrets(42);
  // Extract and expand written out with libsodium's HMAC-SHA256.
  std::array<std::uint8_t, 32> zero_salt{}, prk{}, t1{};
  crypto_auth_hmacsha256_state st;
  // Extract step: the salt is the HMAC key and the 64 secret bytes are the message. Swapping them
  // would give a different key.
  crypto_auth_hmacsha256_init(&st, zero_salt.data(), zero_salt.size());
  crypto_auth_hmacsha256_update(&st, secrets.data(), 64);
  crypto_auth_hmacsha256_final(&st, prk.data());
  // Expand step: the first block is the HMAC of the info followed by the counter byte 1. With no
  // info the counter is the whole input, and this one 32-byte block is the entire session key.
  const std::uint8_t counter = 1;
  crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, t1.data());
  EXPECT_EQ(to_hex(derive_session_key(secrets).bytes()), to_hex(t1));

  // Both halves of the input matter.
  auto other = fixed_secrets(42);
  // Changes the last of the 64 bytes, so a derivation that read just the first 32 would yield the
  // same key and fail here.
  other.mutable_bytes()[63] ^= 1;
  EXPECT_NE(to_hex(derive_session_key(other).bytes()), to_hex(t1));
}

// --- Printed forms -----------------------------------------------------------------------------

TEST(SessionPrintedForms, ErrorsNameTheirVariantsAndDisplayTexts) {
  // Pins both texts exactly, spelling included. For a deserialization error the debug form shows
  // the first argument, the kind, while display shows the second, the message.
  const std::pair<std::string, std::string> cases[] = {
      {debug_string(RollingNonceWindowError::repeated(5)), "RepeatedAccess(5)"},
      {debug_string(SessionDecryptError::nonce_validation(RollingNonceWindowError::repeated(5))),
       "NonceValidationError(NonceValidationError(RepeatedAccess(5)))"},
      {debug_string(SessionEncryptError::encryption_failure()), "EncryptionFailure"},
      {debug_string(DecryptDeserializeError::decryption(SessionDecryptError::decryption_failure())),
       "DecryptionError(DecryptionFailure)"},
      {debug_string(DecryptDeserializeError::deserialization("UnexpectedEnd", "input ended early")),
       "DeserializationError(UnexpectedEnd)"},
      {debug_string(SerializeEncryptError::serialization("Io", "io")), "SelializationError(Io)"},
      {SessionDecryptError::nonce_validation(RollingNonceWindowError::repeated(5)).display(),
       "Nonce validation error: Nonce position 5 was already used"},
      {DecryptDeserializeError::deserialization("UnexpectedEnd", "input ended early").display(),
       "Deserialization error: input ended early"},
      {SessionEncryptError::nonce_generation({}).display(), "Nonce generation error: nonce space of 63 bits exhausted"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(SessionPrintedForms, SessionNeverShowsItsKey) {
  SessionKey key;
  // Repeats 167, 168, 169, a pattern easy to find in a dump. The key goes straight into the
  // session without derivation, so its bytes are known, and the checks look for them both as a
  // decimal list and as hex.
  for (std::size_t i = 0; i < key.bytes().size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(0xA7 + i % 3);
  SecureSession s(key, PeerIdWrapper("12D3KooWpeer"), AuthWeKnowEachOther{"c1"}, SessionRole::Responder, kT0);
  const auto printed = debug_string(s);
  EXPECT_EQ(printed.find("167, 168, 169"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("a7a8a9"), std::string::npos) << printed;
  // A placeholder stands where the key would be, while requirement, peer and role are still
  // printed for diagnosis.
  EXPECT_NE(printed.find("-key-no-debug-"), std::string::npos);
  EXPECT_NE(printed.find("requirement: WeKnowEachOther(\"c1\")"), std::string::npos) << printed;
  EXPECT_NE(printed.find("peer: PeerIdWrapper(\"12D3KooWpeer\")"), std::string::npos) << printed;
  EXPECT_NE(printed.find("role: Responder"), std::string::npos) << printed;
}

}  // namespace
}  // namespace dropnote
