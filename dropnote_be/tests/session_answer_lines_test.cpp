// What is logged around session answers, driven by injected request-response events (no
// network): the initiator's line for an answer that does not decode (the request fails as a
// failure on its stream would), and the answer to a file chunk whose session cannot be had.
#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "event_loop_fixture.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/handle_dropnote_request.hpp"
#include "library/p2p_node/event_loop/session_establishment.hpp"

namespace dropnote {
namespace {

namespace rr = libp2p::request_response;

class SessionAnswerLines : public testing::EventLoopFixture {
 public:
  void SetUp() override {
    EventLoopFixture::SetUp();
    capture_logs("debug");
  }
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
    clear_lines();
    const auto peer = libp2p::PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key());
    rr::Message message{peer, libp2p::swarm::ConnectionId{7}, rr::Response{rr::OutboundRequestId{++request}, c.answer}};
    runner.run(handle_session_establishment_event(shared, rr::Event(std::move(message))));
    const auto failures = lines_with("Outbound failure: IO error on outbound stream: ");
    ASSERT_EQ(failures.size(), 1u) << c.what;
    EXPECT_NE(failures[0].find(" for peer " + peer.to_string() + " with connection 7 and request " + std::to_string(request)),
              std::string::npos)
        << c.what << ": " << failures[0];
    EXPECT_NE(failures[0].find("ERROR"), std::string::npos) << c.what;
    EXPECT_TRUE(lines_with("undecodable").empty()) << c.what;
  }
}

// Without a session, a chunk's answer is not sent and the sender's request fails. Only the answer
// to a chunk that could not be opened says so; the usual answer drops the failure silently.
TEST_F(SessionAnswerLines, OnlyTheAnswerToAnUnopenedChunkLogsThatItsSessionFailed) {
  struct Case {
    const char* what;
    bool unopened_chunk;
    std::size_t lines;
  };
  for (const auto& c : {Case{"the usual answer", false, 0}, Case{"the answer to a chunk that could not be opened", true, 1}}) {
    clear_lines();
    const auto peer = libp2p::PeerId::from_public_key(libp2p::Ed25519KeyPair::generate().public_key());
    auto send = c.unopened_chunk ? send_encrypted_chunk_answer(shared, peer, {}, false)
                                 : send_encrypted_response(shared, peer, {}, true);
    auto done = asio::co_spawn(runner.executor(), std::move(send), asio::use_future);
    // The session request goes out through the loop, and fails there.
    auto posted = runner.run(inner_rx_->receive());
    ASSERT_TRUE(posted && std::holds_alternative<inner_event::RunOnEventLoop>(*posted)) << c.what;
    rr::OutboundFailure failure{peer, libp2p::swarm::ConnectionId{3}, rr::OutboundRequestId{1},
                                rr::OutboundError{rr::OutboundError::Kind::ConnectionClosed, {}}};
    runner.run(handle_session_establishment_event(shared, rr::Event(std::move(failure))));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
    done.get();
    const auto reported = lines_with("Session error while sending response to problematic dropnote request: ");
    ASSERT_EQ(reported.size(), c.lines) << c.what;
    for (const auto& line : reported) EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
    EXPECT_FALSE(inner_rx_->try_receive().has_value()) << c.what << ": nothing is answered";
  }
}

}  // namespace
}  // namespace dropnote
