// Batched UDP for QUIC on 127.0.0.1: a run of datagrams sent in one call arrives as the same
// datagrams in order, with segmentation offload, without it, and when the kernel refuses it
// (SO_NO_CHECK makes it say EINVAL); one receive call takes several queued datagrams and splits
// the receive offload's coalesced runs back into them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libp2p/transport/quic/udp_batch.hpp"

using libp2p::quic::UdpBatchIo;

namespace {

struct Socket {
  int fd = -1;
  sockaddr_in addr{};
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int buf = 4 << 20;  // room for every datagram a test sends before it reads
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Socket() { ::close(fd); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Datagram i of a run: its own size and a byte pattern naming it, so that order, joins and
// splits all show.
std::vector<uint8_t> run_of(size_t count, size_t seg, size_t last, uint8_t tag) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    size_t n = i + 1 == count ? last : seg;
    for (size_t k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(tag + i * 7 + k));
  }
  return out;
}
std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t>& run, size_t seg) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; off < run.size(); off += seg)
    out.emplace_back(run.begin() + static_cast<ptrdiff_t>(off), run.begin() + static_cast<ptrdiff_t>(std::min(run.size(), off + seg)));
  return out;
}

// Everything that arrives within a moment, as separate datagrams, through a UdpBatchIo.
std::vector<std::vector<uint8_t>> receive_all(UdpBatchIo& io, int fd, size_t want, size_t* calls = nullptr) {
  std::vector<std::vector<uint8_t>> got;
  size_t n_calls = 0;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ++n_calls;
    io.drain([&](const uint8_t* d, size_t len, const sockaddr*, socklen_t) { got.emplace_back(d, d + len); });
  }
  if (calls) *calls = n_calls;
  return got;
}

bool kernel_has_offload() {
  Socket s;
  UdpBatchIo io(s.fd, true);
  return io.segmentation_offload() && io.receive_offload();
}

}  // namespace

TEST(QuicUdpBatch, RunArrivesAsTheSameDatagramsInOrderWithOrWithoutOffload) {
  struct Case {
    const char* name;
    bool offload;
    bool refused;  // the kernel refuses segmentation offload on this socket
  };
  for (const Case& c : {Case{"offload", true, false}, Case{"no offload", false, false}, Case{"offload refused", true, true}}) {
    SCOPED_TRACE(c.name);
    Socket tx, rx;
    if (c.refused) {
      int on = 1;
      ASSERT_EQ(::setsockopt(tx.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    UdpBatchIo out(tx.fd, c.offload), in(rx.fd, false);
    if (c.offload && !out.segmentation_offload()) GTEST_SKIP() << "no segmentation offload in this kernel";
    auto run = run_of(30, 1452, 700, 3);
    EXPECT_EQ(out.send(run.data(), run.size(), 1452, rx.sa(), sizeof rx.addr), 0);
    // A refusal turns offload off for later batches, and this batch still went.
    EXPECT_EQ(out.segmentation_offload(), c.offload && !c.refused);
    auto single = run_of(1, 1200, 1200, 9);
    EXPECT_EQ(out.send(single.data(), single.size(), 1452, rx.sa(), sizeof rx.addr), 0);
    auto want = split(run, 1452);
    want.push_back(single);
    EXPECT_EQ(receive_all(in, rx.fd, want.size()), want);
  }
}

TEST(QuicUdpBatch, OneReceiveTakesSeveralDatagramsAndSplitsCoalescedRuns) {
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "receive offload" : "no receive offload");
    if (offload && !kernel_has_offload()) GTEST_SKIP() << "no offload in this kernel";
    Socket tx, rx;
    UdpBatchIo out(tx.fd, true), in(rx.fd, offload);
    // Runs of different sizes back to back: the receive offload coalesces only equal sizes.
    std::vector<std::vector<uint8_t>> runs{run_of(12, 1200, 1200, 1), run_of(5, 1452, 100, 2), run_of(1, 80, 80, 3),
                                           run_of(40, 1452, 1452, 4), run_of(3, 1300, 1299, 5)};
    std::vector<size_t> segs{1200, 1452, 80, 1452, 1300};
    std::vector<std::vector<uint8_t>> want;
    for (size_t i = 0; i < runs.size(); ++i) {
      ASSERT_EQ(out.send(runs[i].data(), runs[i].size(), segs[i], rx.sa(), sizeof rx.addr), 0);
      for (auto& d : split(runs[i], segs[i])) want.push_back(d);
    }
    size_t calls = 0;
    auto got = receive_all(in, rx.fd, want.size(), &calls);
    EXPECT_EQ(got, want);
    // 61 datagrams all queued before the first call: a few calls take them, not one each.
    EXPECT_LE(calls, offload ? 1u : (want.size() + UdpBatchIo::kRecvMessages - 1) / UdpBatchIo::kRecvMessages);
  }
}
