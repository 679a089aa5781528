// Kademlia against @libp2p/kad-dht servers on loopback: our bootstrap fills the routing table
// from a js peer's answer, and a js peer that never connected to us finds our node through the
// DHT (FIND_NODE answered by the js peer we bootstrapped from).
#include <gtest/gtest.h>

#include "../swarm_util.hpp"
#include "js_peer.hpp"
#include "../netns_util.hpp"
#include "libp2p/protocol/kad/kad_behaviour.hpp"

using namespace libp2p;
using namespace std::chrono_literals;

namespace {

using KadAndIdentify = swarm::Composed<kad::KadBehaviour, IdentifyBehaviour>;

PeerId pid(const std::string& s) { return *PeerId::from_string(s); }
Multiaddr ma(const std::string& s) { return *Multiaddr::from_string(s); }

// DHT peers run in a network namespace of the test's own.
TEST(KadInterop, BootstrapFromJsFillsTheTableAndJsFindsUs) {
  if (test::rerun_in_private_namespace()) return;
  test::JsPeer boot("kad_peer.mjs", {}, LIBP2P_INTERNET_INTEROP_DIR);
  test::JsPeer second("kad_peer.mjs", {}, LIBP2P_INTERNET_INTEROP_DIR);
  second.send({{"cmd", "dial"}, {"addr", boot.addr }});
  ASSERT_EQ(second.wait_for("dialed", 20s)["event"], "dialed");

  test::Runtime rt;
  auto key = Ed25519KeyPair::generate();
  auto id = PeerId::from_public_key(key.public_key());
  test::Node<KadAndIdentify> ours(
      rt, KadAndIdentify(std::make_unique<kad::KadBehaviour>(id), std::make_unique<IdentifyBehaviour>()), {}, key);
  auto addr = ours.listen();
  ours.on([&] { ours.swarm->behaviour<kad::KadBehaviour>().add_address(pid(boot.peer_id), ma(boot.addr)); });

  // The automatic bootstrap asks the js peer, which answers with the other js peer. The js peer
  // takes the other into its own table a moment after their dial, so a bootstrap that came
  // earlier is run again.
  std::vector<PeerId> table;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(500ms);
      ours.on([&] { ours.swarm->behaviour<kad::KadBehaviour>().bootstrap(); });
    }
    auto done = ours.wait_behaviour<kad::event::OutboundQueryProgressed, kad::KadEvent>(0, 30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->kind, kad::event::QueryKind::Bootstrap);
    table = ours.on([&] { return ours.swarm->behaviour<kad::KadBehaviour>().routing_table().peers(); });
    if (std::find(table.begin(), table.end(), pid(second.peer_id)) != table.end()) break;
  }
  EXPECT_NE(std::find(table.begin(), table.end(), pid(boot.peer_id)), table.end());
  EXPECT_NE(std::find(table.begin(), table.end(), pid(second.peer_id)), table.end());

  // A third js peer knows only the bootstrap peer and looks our node up by its id.
  test::JsPeer seeker("kad_peer.mjs", {}, LIBP2P_INTERNET_INTEROP_DIR);
  seeker.send({{"cmd", "dial"}, {"addr", boot.addr }});
  ASSERT_EQ(seeker.wait_for("dialed", 20s)["event"], "dialed");
  test::json found;
  for (int attempt = 0; attempt < 5; ++attempt) {
    seeker.send({{"cmd", "findPeer"}, {"peerId", id.to_string()}});
    found = seeker.wait_for("found", 25s);
    if (found["event"] == "found") break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(found["event"], "found") << found.dump();
  bool has_ours = false;
  for (const auto& a : found["addrs"]) has_ours |= a.get<std::string>().starts_with(addr.to_string());
  EXPECT_TRUE(has_ours) << found.dump() << " listening on " << addr;
}

}  // namespace
