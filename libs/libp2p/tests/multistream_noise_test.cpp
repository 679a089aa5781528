/*
 * Checks multistream-select negotiation and the Noise handshake and transport over connected
 * socket pairs, with both ends in one process. Each asynchronous test runs a coroutine to
 * completion on a test runtime. Where the two ends must talk in turn, one is spawned and the other
 * awaited, and the spawned result is collected afterwards. Failure cases feed hand-made bytes to
 * one end and close the writing side, so that a short message ends in an error instead of a wait.
 */
#include <gtest/gtest.h>

#include "libp2p/multistream/multistream.hpp"
#include "libp2p/security/noise.hpp"
#include "test_util.hpp"

using namespace libp2p;

namespace {
// Kept as Results, so each test has to check both sides before it uses a stream.
struct NoisePair {
  Result<noise::HandshakeResult> initiator, responder;
};

// Both ends of a socket pair after a Noise handshake that checks neither peer id.
Task<NoisePair> noise_pair(test::Runtime& rt, const Ed25519KeyPair& ka, const Ed25519KeyPair& kb) {
  auto [a, b] = co_await test::socket_pair(rt.ex());
  // The responder must already be running: awaiting either handshake alone would wait for messages
  // that the other side never sends.
  auto resp = test::Spawned(rt.ex(), noise::handshake(std::move(b), kb, false, std::nullopt));
  auto ra = co_await noise::handshake(std::move(a), ka, true, std::nullopt);
  auto rb = co_await resp.get();
  co_return NoisePair{std::move(ra), std::move(rb)};
}
}  // namespace

TEST(Multistream, ListenerAnswersNaThenAcceptsAndLeavesPipelinedData) {
  test::Runtime rt;
  // The coroutine reaches its captures through this temporary closure, which lives until the end
  // of the statement, so the task has to finish inside run.
  rt.run([&]() -> Task<void> {
    auto [a, b] = co_await test::socket_pair(rt.ex());
    Bytes burst = multistream::encode(multistream::kHeader);
    for (auto p : {"/unknown/1", "/echo/1"}) {
      Bytes m = multistream::encode(p);
      burst.insert(burst.end(), m.begin(), m.end());
    }
    burst.insert(burst.end(), {'d', 'a', 't', 'a'});
    // Header, both proposals and the payload go out in one write before the listener starts, as
    // from a dialer that does not wait for answers.
    co_await a->write(burst);
    auto chosen = co_await multistream::listen(*b, [](const std::string& p) { return p == "/echo/1"; });
    EXPECT_EQ(chosen.value_or(""), "/echo/1");
    uint8_t rest[4];
    // These four bytes are still there only if listen consumed nothing beyond the newline of the
    // accepted proposal.
    EXPECT_TRUE(co_await read_exact(*b, rest));
    EXPECT_EQ(std::string(rest, rest + 4), "data");
    // The dialer side sees header, "na", then the echo.
    for (std::string want : {"/multistream/1.0.0", "na", "/echo/1"}) {
      auto m = co_await multistream::read_message(*a);
      EXPECT_EQ(m.value_or("?"), want);
    }
  }());
}

TEST(Multistream, SelectFallsBackAndReportsUnsupported) {
  test::Runtime rt;
  rt.run([&]() -> Task<void> {
    auto [a, b] = co_await test::socket_pair(rt.ex());
    // Spawned because select waits for an answer to each proposal. "/a" is refused, then "/b" is
    // accepted, and both ends must name the same protocol.
    auto listener = test::Spawned(rt.ex(), multistream::listen(*b, [](const std::string& p) { return p == "/b"; }));
    std::vector<std::string> protos{"/a", "/b"};
    auto chosen = co_await multistream::select(*a, protos);
    EXPECT_EQ(chosen.value_or(""), "/b");
    EXPECT_EQ((co_await listener.get()).value_or(""), "/b");

    auto [c, d] = co_await test::socket_pair(rt.ex());
    auto l2 = test::Spawned(rt.ex(), multistream::listen(*d, [](const std::string&) { return false; }));
    std::vector<std::string> one{"/x"};
    auto none = co_await multistream::select(*c, one);
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, Errc::ProtocolNotSupported);
    // Having refused "/x", the listener may still await another proposal. The reset ends that
    // wait, so that l2.get() completes with an error.
    c->reset();
    EXPECT_FALSE(co_await l2.get());
  }());
}

TEST(Multistream, MalformedMessagesAreRefused) {
  struct Case {
    Bytes bytes;
    Errc err;
  };
  // 2000 takes two varint bytes, so the resize to 2002 adds exactly the 2000 announced ones. They
  // hold no newline either, so the expected Oversized shows that the length is judged first.
  Bytes too_long = varint::encode(2000);
  too_long.resize(2002, 'a');
  // The leading byte of each short case is the length, newline included: 3 covers "abc", while 5
  // promises three bytes more than follow.
  const Case cases[] = {
      {{3, 'a', 'b', 'c'}, Errc::Malformed},       // no newline
      {{3, 'a', '\n', '\n'}, Errc::Malformed},     // inner newline
      {too_long, Errc::Oversized},
      {{5, 'a', '\n'}, Errc::Eof},                 // truncated, then closed
  };
  test::Runtime rt;
  for (auto& c : cases) {
    rt.run([&]() -> Task<void> {
      auto [a, b] = co_await test::socket_pair(rt.ex());
      co_await a->write(c.bytes);
      // Without the close, the truncated case would wait for the missing bytes and never fail.
      co_await a->close_write();
      auto m = co_await multistream::read_message(*b);
      CO_ASSERT_FALSE(m);
      EXPECT_EQ(m.error().code, c.err) << hex(c.bytes);
    }());
  }
}

TEST(Noise, HandshakeAuthenticatesBothSidesAndCarriesData) {
  test::Runtime rt;
  auto ka = Ed25519KeyPair::generate(), kb = Ed25519KeyPair::generate();
  auto ida = PeerId::from_public_key(ka.public_key()), idb = PeerId::from_public_key(kb.public_key());
  rt.run([&]() -> Task<void> {
    auto [a, b] = co_await test::socket_pair(rt.ex());
    auto resp = test::Spawned(rt.ex(), noise::handshake(std::move(b), kb, false, std::nullopt));
    // Only the initiator names the peer it expects. The responder accepts anyone and learns the
    // identity from the handshake, as checked below.
    auto ra = co_await noise::handshake(std::move(a), ka, true, idb);
    auto rb = co_await resp.get();
    // Reports the error itself, since the assertion after it leaves the coroutine with only the
    // failed condition.
    if (!ra) ADD_FAILURE() << ra.error();
    CO_ASSERT_TRUE(ra);
    if (!rb) ADD_FAILURE() << rb.error();
    CO_ASSERT_TRUE(rb);
    EXPECT_EQ(ra->remote_peer, idb);
    EXPECT_EQ(rb->remote_peer, ida);
    // Larger than one Noise frame, to cross the 65535-byte boundary.
    Bytes msg = test::pattern(200000, 7);
    // Written concurrently with the read: 200000 bytes may not fit in the socket's buffers, and a
    // write awaited first could then block for good.
    auto w = test::Spawned(rt.ex(), ra->stream->write(msg));
    Bytes got(msg.size());
    EXPECT_TRUE(co_await read_exact(*rb->stream, got));
    EXPECT_TRUE(co_await w.get());
    EXPECT_EQ(got, msg);
  }());
}

// read_exact_append copies straight out of the opened frames: reads that start and end anywhere
// in a frame, or span several, append the same bytes after what the buffer held; a stream that
// ends short leaves the buffer as it was.
TEST(Noise, ReadExactAppendCrossesFramesAndLeavesTheBufferOnEof) {
  test::Runtime rt;
  auto ka = Ed25519KeyPair::generate(), kb = Ed25519KeyPair::generate();
  // Each row adds up to 200000. A Noise message holds at most 65535 bytes, 16 of them the tag,
  // which leaves 65519 of plaintext. So 1 + 65518 ends exactly at the end of a full frame, the
  // next 1 starts a new one, and 65536 cannot fit in one frame.
  const std::vector<size_t> reads[] = {
      {200000},
      {1, 65518, 1, 65536, 68944},
      {65519, 65519, 65519, 3443},
      {7, 7, 199986},
  };
  for (auto& sizes : reads) {
    rt.run([&]() -> Task<void> {
      auto [ra, rb] = co_await noise_pair(rt, ka, kb);
      CO_ASSERT_TRUE(ra && rb);
      const Bytes msg = test::pattern(200000, 11);
      auto w = test::Spawned(rt.ex(), ra->stream->write(msg));
      // Two marker bytes show that reads append and do not overwrite.
      Bytes got{0xaa, 0xbb};
      for (size_t n : sizes) EXPECT_TRUE(co_await rb->stream->read_exact_append(got, n));
      EXPECT_TRUE(co_await w.get());
      Bytes want{0xaa, 0xbb};
      want.insert(want.end(), msg.begin(), msg.end());
      EXPECT_TRUE(got == want) << sizes.size() << " reads";
      // Ten bytes more, then the end of stream, where twenty were asked for.
      co_await ra->stream->write(Bytes(10, 0x5a));
      co_await ra->stream->close_write();
      // 200002 here: the markers and the message. The ten bytes that do arrive must not be left in
      // the buffer by the failed read.
      const size_t before = got.size();
      auto r = co_await rb->stream->read_exact_append(got, 20);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Errc::Eof);
      EXPECT_EQ(got.size(), before);
    }());
  }
}

TEST(Noise, ExpectingAnotherPeerFailsWithWrongPeerId) {
  test::Runtime rt;
  auto ka = Ed25519KeyPair::generate(), kb = Ed25519KeyPair::generate();
  auto other = PeerId::from_public_key(Ed25519KeyPair::generate().public_key());
  rt.run([&]() -> Task<void> {
    auto [a, b] = co_await test::socket_pair(rt.ex());
    auto resp = test::Spawned(rt.ex(), noise::handshake(std::move(b), kb, false, std::nullopt));
    auto ra = co_await noise::handshake(std::move(a), ka, true, other);
    CO_ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error().code, Errc::WrongPeerId);
    // The detail names the peer that actually answered, not the one expected.
    EXPECT_EQ(ra.error().detail, PeerId::from_public_key(kb.public_key()).to_string());
    EXPECT_FALSE(co_await resp.get());  // the initiator hung up before its last message
  }());
}

TEST(Noise, PayloadDecoderRefusesMissingIdentity) {
  noise::HandshakePayload p{Ed25519KeyPair::generate().public_key().to_protobuf(), Bytes(64, 1), {"/yamux/1.0.0"}};
  auto back = noise::decode_payload(noise::encode_payload(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stream_muxers, p.stream_muxers);
  // 0x0a is the protobuf tag of field 1 with a length. Here the field is present but empty; in the
  // next line it announces five bytes and brings one.
  EXPECT_FALSE(noise::decode_payload(Bytes{0x0a, 0x00}));
  EXPECT_FALSE(noise::decode_payload(Bytes{0x0a, 0x05, 1}));
}

TEST(Noise, TamperedOrTruncatedTransportFramesFail) {
  test::Runtime rt;
  auto ka = Ed25519KeyPair::generate(), kb = Ed25519KeyPair::generate();
  // The first two bytes are the frame length, high byte first. 0x0014 announces the 20 bytes that
  // follow, enough for 4 of ciphertext and a 16-byte tag, so that frame can fail only on
  // authentication. 0x0005 cannot hold a tag, and 0xffff announces 65535 bytes where 3 follow.
  const Bytes frames[] = {
      {0x00, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},  // forged frame
      {0x00, 0x05, 1, 2, 3, 4, 5},                                                          // shorter than a tag
      {0xff, 0xff, 1, 2, 3},                                                                // cut off, then EOF
  };
  for (auto& f : frames) {
    rt.run([&]() -> Task<void> {
      // A new pair for each frame, because the writing side is closed afterwards.
      auto [ra, rb] = co_await noise_pair(rt, ka, kb);
      CO_ASSERT_TRUE(ra && rb);
      // inner() is the stream beneath the encryption, so the bytes reach the other end as they
      // are, in place of a sealed frame.
      co_await ra->stream->inner().write(f);
      co_await ra->stream->inner().close_write();
      uint8_t buf[64];
      auto n = co_await rb->stream->read_some(buf);
      // A cut-off frame must be an error: a read of 0 bytes would count as success here and pass
      // for a normal end of stream.
      EXPECT_FALSE(n) << hex(f);
    }());
  }
}
