// What the initiator logs for a session answer that does not decode, driven by injected
// request-response events (no network): the request fails as a failure on its stream would.
#include <gtest/gtest.h>

#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/session_establishment.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

namespace rr = libp2p::request_response;

class SessionAnswerLines : public ::testing::Test {
 public:
  void SetUp() override {
    auto [brain, brain_rx] = runtime::make_channel<BrainAction>(runner.executor(), 16);
    auto [inner, inner_rx] = runtime::make_channel<InnerEvent>(runner.executor(), kInnerEventCapacity);
    brain_rx_.emplace(std::move(brain_rx));
    inner_rx_.emplace(std::move(inner_rx));
    shared = std::make_shared<EventLoopShared>(runner.executor(), NodeIdentity{"self", {}}, unix_millis_now(), brain,
                                               inner, "/tmp");
    log::init(log::Filter::parse("debug"), false);
    log::set_capture(&lines);
  }
  void TearDown() override {
    log::set_capture(nullptr);
    log::init(log::Filter::info(), true);
  }
  std::vector<std::string> logged(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }

  testing::AsyncRunner runner;
  SharedState shared;
  std::optional<runtime::Receiver<BrainAction>> brain_rx_;
  std::optional<InnerEventReceiver> inner_rx_;
  std::vector<std::string> lines;
};

TEST_F(SessionAnswerLines, AnUndecodableAnswerIsAnOutboundFailureOfItsRequest) {
  struct Case {
    const char* what;
    libp2p::Bytes answer;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}},
      {"not CBOR", {0xff, 0x00, 0x13}},
      {"CBOR of another shape", {0x83, 0x01, 0x02, 0x03}},
  };
  std::uint64_t request = 40;
  for (const auto& c : cases) {
    lines.clear();
    const auto peer = libp2p::PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key());
    rr::Message message{peer, libp2p::swarm::ConnectionId{7}, rr::Response{rr::OutboundRequestId{++request}, c.answer}};
    runner.run(handle_session_establishment_event(shared, rr::Event(std::move(message))));
    const auto failures = logged("Outbound failure: IO error on outbound stream: ");
    ASSERT_EQ(failures.size(), 1u) << c.what;
    EXPECT_NE(failures[0].find(" for peer " + peer.to_string() + " with connection 7 and request " + std::to_string(request)),
              std::string::npos)
        << c.what << ": " << failures[0];
    EXPECT_NE(failures[0].find("ERROR"), std::string::npos) << c.what;
    EXPECT_TRUE(logged("undecodable").empty()) << c.what;
  }
}

}  // namespace
}  // namespace dropnote
