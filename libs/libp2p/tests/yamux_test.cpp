/*
 * Exercises a yamux session from the far end of a socket pair: the test writes hand-built frames
 * to the raw side while a Session runs on the other, then judges it by the frames it sends back,
 * its close reason or the bytes a stream delivers. The small helpers build frames whose header may
 * disagree with the payload, which the real sender would not produce. A session is started before
 * frames are written to it, and each scenario runs as a coroutine on a test Runtime. One case
 * works a level higher, with two hosts over loopback TCP.
 */
#include <gtest/gtest.h>

#include "libp2p/host/host.hpp"
#include "libp2p/multistream/multistream.hpp"
#include "libp2p/muxer/yamux/yamux.hpp"
#include "libp2p/protocol/request_budget.hpp"
#include "test_util.hpp"

using namespace libp2p;
using yamux::FrameType;

namespace {

// The header's len and the number of payload bytes are independent, so a frame can announce data
// that never follows. With payload left at 0 only the header is written.
Bytes frame(FrameType t, uint16_t flags, uint32_t id, uint32_t len, size_t payload = 0) {
  Bytes b;
  yamux::append_header(b, {t, flags, id, len});
  b.resize(b.size() + payload, 0x11);
  return b;
}

// Joining frames lets a test send them in one write.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Yamux, ProtocolViolationsEndTheSessionWithGoAwayProtocolError) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_version = frame(FrameType::Ping, yamux::kSyn, 0, 1);
  // The first header byte is the version. The rest stays a valid ping, so nothing else can be the
  // cause of the refusal.
  bad_version[0] = 1;
  // The session is the server here, so the raw side must open odd stream ids. In the two-frame
  // case 200000 bytes fit the 256 KiB initial window, but 300000 do not, and as nobody reads the
  // stream no window is given back in between. The overflow case adds 0xffffffff to a window that
  // is already nonzero, which passes 32 bits.
  const Case cases[] = {
      {"version 1", bad_version},
      {"SYN with the server's parity", frame(FrameType::WindowUpdate, yamux::kSyn, 2, 0)},
      {"SYN twice", cat({frame(FrameType::WindowUpdate, yamux::kSyn, 1, 0), frame(FrameType::WindowUpdate, yamux::kSyn, 1, 0)})},
      {"data beyond the window in one frame", frame(FrameType::Data, yamux::kSyn, 1, yamux::kInitialWindow + 1)},
      {"data beyond the window in two frames",
       cat({frame(FrameType::Data, yamux::kSyn, 1, 200000, 200000), frame(FrameType::Data, 0, 1, 100000, 100000)})},
      {"send window overflow",
       cat({frame(FrameType::WindowUpdate, yamux::kSyn, 1, 0), frame(FrameType::WindowUpdate, 0, 1, 0xffffffffu)})},
      {"ping on a stream id", frame(FrameType::Ping, yamux::kSyn, 1, 0)},
  };
  test::Runtime rt;
  yamux::Config plain;
  // A boosted stream could take more than kInitialWindow, and the two data cases would then no
  // longer be violations.
  plain.boost_budget = 0;  // every stream has the initial window
  for (auto& c : cases) {
    // A violation ends the session, so each case gets its own socket pair and session.
    rt.run([&]() -> Task<void> {
      auto [raw, conn] = co_await test::socket_pair(rt.ex());
      auto strand = asio::make_strand(rt.ex());
      auto session = std::make_shared<yamux::Session>(std::move(conn), false, strand, plain);
      session->start();
      co_await raw->write(c.bytes);
      co_await session->wait_closed();
      // Opening a stream on the ended session must fail with the reason it ended, which is how the
      // test reads the error code.
      auto s = co_await session->open_stream();
      EXPECT_FALSE(s) << c.name;
      if (!s) {
        EXPECT_EQ(s.error().code, Errc::ProtocolViolation) << c.name << ": " << s.error();
      }
      // The peer is told why: a GoAway with code 1 is the last frame before the connection closes.
      Bytes got;
      uint8_t buf[4096];
      // The session may send other frames first, so everything up to the end of the connection is
      // collected. GoAway has no payload, hence the final kHeaderSize bytes are exactly that
      // frame.
      for (;;) {
        auto n = co_await raw->read_some(buf);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf, buf + *n);
      }
      // last() needs at least that many bytes. gtest's ASSERT macros use a plain return, which a
      // coroutine may not contain, hence the CO_ form.
      CO_ASSERT_TRUE(got.size() >= yamux::kHeaderSize);
      auto last = yamux::parse_header(BytesView(got).last(yamux::kHeaderSize));
      CO_ASSERT_TRUE(last);
      EXPECT_EQ(last->type, FrameType::GoAway) << c.name;
      EXPECT_EQ(last->length, yamux::kProtocolError) << c.name;
    }());
  }
}

// Reads one header and nothing after it, so it stays aligned only while the peer sends frames
// without payload, such as window updates. A read error is passed on.
Task<Result<yamux::Header>> next_header(ByteStream& s) {
  uint8_t h[yamux::kHeaderSize];
  if (auto r = co_await read_exact(s, h); !r) co_return libp2p::unexpected(r.error());
  co_return yamux::parse_header(BytesView(h, sizeof h));
}

TEST(Yamux, BoostedWindowsComeFromABoundedBudget) {
  test::Runtime rt;
  rt.run([&]() -> Task<void> {
    auto [raw, conn] = co_await test::socket_pair(rt.ex());
    yamux::Config cfg;
    const uint32_t boost = cfg.boosted_window - cfg.receive_window;
    // The budget equals a single boost, so stream 1 uses it up and stream 3 finds nothing left.
    cfg.boost_budget = boost;  // one boosted stream at a time
    auto session = std::make_shared<yamux::Session>(std::move(conn), false, asio::make_strand(rt.ex()), cfg);
    session->start();
    const Bytes open_two = cat({frame(FrameType::WindowUpdate, yamux::kSyn, 1, 0), frame(FrameType::WindowUpdate, yamux::kSyn, 3, 0)});
    co_await raw->write(open_two);
    // Stream 1 is granted the larger window at once; stream 3 keeps the initial one.
    auto h = co_await next_header(*raw);
    CO_ASSERT_TRUE(h);
    EXPECT_EQ(h->stream_id, 1u);
    EXPECT_EQ(h->flags, yamux::kAck);
    EXPECT_EQ(h->length, boost);
    // One frame fills the enlarged window to the last byte. A session that announced the boost but
    // still enforced the smaller window would close here, and the next header read would fail.
    const Bytes fill = frame(FrameType::Data, 0, 1, cfg.boosted_window, cfg.boosted_window);
    co_await raw->write(fill);
    // Stream 1 ends and gives its boost back: the next stream gets it.
    const Bytes reopen = cat({frame(FrameType::WindowUpdate, yamux::kRst, 1, 0), frame(FrameType::WindowUpdate, yamux::kSyn, 5, 0)});
    co_await raw->write(reopen);
    // The next header must already be stream 5's, so this also requires that the session sent
    // nothing for stream 3 or for the reset.
    h = co_await next_header(*raw);
    CO_ASSERT_TRUE(h);
    EXPECT_EQ(h->stream_id, 5u);
    EXPECT_EQ(h->length, boost);
    EXPECT_FALSE(session->closed());
    // One byte over the initial window: this shows that stream 3 did not gain the boost later,
    // when stream 1 released it.
    const Bytes overflow = frame(FrameType::Data, 0, 3, yamux::kInitialWindow + 1, yamux::kInitialWindow + 1);
    co_await raw->write(overflow);
    co_await session->wait_closed();
    EXPECT_EQ(session->close_reason().code, Errc::ProtocolViolation);
  }());
}

TEST(Yamux, StreamsBeyondTheLimitAreResetAndTheSessionGoesOn) {
  test::Runtime rt;
  rt.run([&]() -> Task<void> {
    auto [raw, conn] = co_await test::socket_pair(rt.ex());
    yamux::Config cfg;
    cfg.max_streams = 2;
    auto session = std::make_shared<yamux::Session>(std::move(conn), false, asio::make_strand(rt.ex()), cfg);
    session->start();
    // Streams 1 and 3 fill the limit and 5 is one too many. The ping goes last, so its answer,
    // echoing the value 7, shows that the session got past the refused stream.
    const Bytes burst = cat({frame(FrameType::WindowUpdate, yamux::kSyn, 1, 0), frame(FrameType::WindowUpdate, yamux::kSyn, 3, 0),
                             frame(FrameType::WindowUpdate, yamux::kSyn, 5, 0), frame(FrameType::Ping, yamux::kSyn, 0, 7)});
    co_await raw->write(burst);
    // Expect an RST for stream 5, then the ping answer: the session is alive.
    bool rst5 = false, pong = false;
    Bytes got;
    uint8_t buf[256];
    while (!pong) {
      auto n = co_await raw->read_some(buf);
      CO_ASSERT_TRUE(n && *n > 0);
      got.insert(got.end(), buf, buf + *n);
      // A read may end inside a frame or bring several, so got keeps the remainder for the next
      // round. Removing just a header per frame relies on the session sending no payload here.
      while (got.size() >= yamux::kHeaderSize) {
        auto h = yamux::parse_header(BytesView(got).first(yamux::kHeaderSize));
        CO_ASSERT_TRUE(h);
        if (h->stream_id == 5 && (h->flags & yamux::kRst)) rst5 = true;
        if (h->type == FrameType::Ping && (h->flags & yamux::kAck) && h->length == 7) pong = true;
        got.erase(got.begin(), got.begin() + yamux::kHeaderSize);
      }
    }
    EXPECT_TRUE(rst5);
    EXPECT_FALSE(session->closed());
    // The refused stream must not be counted.
    EXPECT_EQ(session->stream_count(), 2u);
    session->close();
  }());
}

// An inbound request is read as the frames' payloads handed over whole (or cut at the read size
// when a frame is larger) and joined at the end: whatever the frame sizes, the bytes come out in
// order, the limit holds to the byte, and the budget holds exactly what was kept.
TEST(Yamux, RequestsReadWithinBudgetKeepTheirBytesWhateverTheFrames) {
  struct Case {
    const char* name;
    std::vector<size_t> frames;
    size_t limit;
    bool fits;
  };
  // The whole request is written before the stream is accepted, so its total has to fit the
  // receive window; the largest, 131172 bytes, is below 256 KiB. The limits 131072 and 131071
  // against a body of 131072 pin the boundary to one byte.
  const Case cases[] = {
      {"one small frame", {1000}, 1 << 20, true},
      {"whole 64 KiB frames and a tail", {65536, 65536, 100}, 1 << 20, true},
      {"a frame larger than a read", {70000, 5}, 1 << 20, true},
      {"tiny frames", {1, 2, 3, 1, 65535}, 1 << 20, true},
      {"exactly at the limit", {65536, 65536}, 131072, true},
      {"one byte over the limit", {65536, 65536}, 131071, false},
      {"over the limit inside a frame", {1000}, 999, false},
  };
  test::Runtime rt;
  for (auto& c : cases) {
    rt.run([&]() -> Task<void> {
      auto [raw, conn] = co_await test::socket_pair(rt.ex());
      auto session = std::make_shared<yamux::Session>(std::move(conn), false, asio::make_strand(rt.ex()), yamux::Config{});
      session->start();
      size_t total = 0;
      for (size_t n : c.frames) total += n;
      const Bytes body = test::pattern(total, static_cast<uint32_t>(total));
      Bytes wire;
      size_t at = 0;
      for (size_t i = 0; i < c.frames.size(); ++i) {
        // The first data frame also opens the stream with SYN; the others carry no flags.
        yamux::append_header(wire, {FrameType::Data, static_cast<uint16_t>(i == 0 ? yamux::kSyn : 0), 1,
                                    static_cast<uint32_t>(c.frames[i])});
        wire.insert(wire.end(), body.begin() + static_cast<ptrdiff_t>(at), body.begin() + static_cast<ptrdiff_t>(at + c.frames[i]));
        at += c.frames[i];
      }
      // FIN travels on an empty frame of its own, so the end of the request arrives apart from its
      // last bytes.
      yamux::append_header(wire, {FrameType::Data, yamux::kFin, 1, 0});
      co_await raw->write(wire);
      auto s = co_await session->accept_stream();
      CO_ASSERT_TRUE(s);
      // 4 MiB is above the largest limit in the table, so a refusal can come from the limit alone.
      auto budget = std::make_shared<ByteBudget>(4 << 20);
      BudgetReservation reservation(budget);
      auto got = co_await request_response::read_request_within_budget(**s, c.limit, reservation);
      if (c.fits) {
        // Reports the case and its error before the assertion below leaves the coroutine.
        if (!got) ADD_FAILURE() << c.name << ": " << got.error();
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(*got == body) << c.name;
        EXPECT_EQ(reservation.bytes(), total) << c.name;
      } else {
        CO_ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, Errc::Oversized) << c.name;
      }
      session->close();
    }());
  }
}

TEST(Host, MalformedNegotiationResetsOnlyThatStream) {
  test::Runtime rt;
  auto a = Host::create(rt.ex(), Ed25519KeyPair::generate());
  auto b = Host::create(rt.ex(), Ed25519KeyPair::generate());
  // Port 0 lets the system choose a free port; listen returns the address to dial.
  auto addr = *a->listen(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
  rt.run([&]() -> Task<void> {
    auto c = co_await b->dial(addr);
    CO_ASSERT_TRUE(c);
    // Opening the stream on the muxer itself skips protocol negotiation on b's side, so the
    // garbage is the first thing a receives on it.
    auto s = co_await (*c)->muxed().open_stream();
    CO_ASSERT_TRUE(s);
    // The prefix 5 matches the five letters, so the missing newline that ends a multistream
    // message is the sole defect.
    Bytes garbage = {0x05, 'h', 'e', 'l', 'l', 'o'};  // no newline
    co_await (*s)->write(garbage);
    uint8_t buf[64];
    Result<size_t> r;
    // Anything a sends before its reset is skipped. A clean end of stream would leave the loop
    // with r holding 0, and the assertion below would fail: a reset is required.
    do r = co_await (*s)->read_some(buf); while (r && *r > 0);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::StreamReset);
    EXPECT_FALSE((*c)->closed());
    // A completed ping shows that the connection still carries traffic, beyond merely not being
    // marked closed.
    EXPECT_TRUE(co_await (*c)->ping());
  }());
  a->stop();
  b->stop();
}

// A stateful complement to the header fuzz target: random frame sequences (small stream ids so
// that frames hit live streams) must end the session cleanly, never crash it.
TEST(Yamux, RandomFrameSequencesNeverCrashTheSession) {
  test::Runtime rt;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    rt.run([&]() -> Task<void> {
      auto [raw, conn] = co_await test::socket_pair(rt.ex());
      // Even seeds make the session the client and odd seeds the server, so both parities of
      // incoming ids are tried.
      auto session = std::make_shared<yamux::Session>(std::move(conn), seed % 2 == 0, asio::make_strand(rt.ex()));
      session->start();
      // Accept and drain streams like a protocol handler would.
      auto drain = test::Spawned<bool>(rt.ex(), [](std::shared_ptr<yamux::Session> s) -> Task<bool> {
        // The loop ends once accept_stream fails, which happens when the session is over. The
        // session arrives as a parameter and not a capture because parameters are kept in the
        // coroutine frame, while the lambda object is gone after the call.
        for (;;) {
          auto st = co_await s->accept_stream();
          if (!st) co_return true;
          uint8_t buf[1024];
          auto n = co_await (*st)->read_some(buf);
          if (n && *n > 0) co_await (*st)->write(BytesView(buf, *n));
          co_await (*st)->close_write();
        }
      }(session));
      Bytes rnd = test::pattern(4096, seed);
      Bytes burst;
      // Eight random bytes describe one frame, giving at most 511 frames per seed.
      for (size_t i = 0; i + 8 < rnd.size() && burst.size() < 64 * 1024; i += 8) {
        auto type = static_cast<FrameType>(rnd[i] % 4);
        uint16_t flags = rnd[i + 1] & 0x0f;
        // Ping and GoAway belong to the session and use id 0. Other frames draw ids 0 to 8, so
        // they hit the invalid id 0, both parities and streams already open.
        uint32_t id = type == FrameType::Ping || type == FrameType::GoAway ? 0 : rnd[i + 2] % 9;
        // About one length in four is large, up to 0xff00ff; the rest stay below 256.
        uint32_t len = rnd[i + 3] % 4 == 0 ? (uint32_t{rnd[i + 4]} << 16 | rnd[i + 5]) : rnd[i + 4];
        size_t payload = type == FrameType::Data ? std::min<uint32_t>(len, 2048) : 0;
        // The header must state the payload really sent, or the session would take the following
        // headers for data and the sequence would lose its structure.
        if (type == FrameType::Data) len = static_cast<uint32_t>(payload);
        Bytes f = frame(type, flags, id, len, payload);
        burst.insert(burst.end(), f.begin(), f.end());
      }
      co_await raw->write(burst);
      // End of input makes the session finish even when no random frame was fatal; otherwise
      // wait_closed could wait forever.
      co_await raw->close_write();
      co_await session->wait_closed();
      EXPECT_TRUE(co_await drain.get());
    }());
  }
}
