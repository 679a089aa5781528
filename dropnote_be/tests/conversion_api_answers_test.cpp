// How brain answers become API answers where a black-box client cannot steer the brain: the
// node-status snapshot, and the texts of a brain that is gone or drops an action unanswered.
#include <gtest/gtest.h>

#include <chrono>

#include "core/api_server/node_status_service.hpp"
#include "core/client_service/client_service.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

// A brain that is already gone is not a mood; Brain takes nullopt for that.
enum class BrainMood { Answer, Drop };

// Takes one action and either answers it with `info` / a database error, or drops it unanswered.
asio::awaitable<void> one_action(ActionReceiver rx, BrainMood mood, LocalNodeInfo info) {
  // Just one action is served. When the coroutine ends, the receiver and the action are destroyed,
  // and an unused responder inside the action goes with them, which the waiting service sees as a
  // closed reply channel.
  auto action = co_await rx.receive();
  if (!action || mood == BrainMood::Drop) co_return;
  // std::get throws if the action is not a ClientAction. Client actions other than the two handled
  // below stay unanswered even in the Answer mood.
  auto& client = std::get<ClientAction>(action->value);
  if (auto* a = std::get_if<client_action::GetNodeStatus>(&client)) a->req.respond(std::move(info));
  if (auto* a = std::get_if<client_action::UpdateRemoteDropnote>(&client))
    a->req.respond(std::unexpected(BrainError(DbError::validation("refused"))));
}

// The runner is declared before the sender, so it is destroyed after it. A Brain must outlive the
// service call that runs on its runner.
struct Brain {
  testing::AsyncRunner rt;
  ActionSender sender;

  // `mood` nullopt: the brain's receiving end is gone before the call.
  explicit Brain(std::optional<BrainMood> mood, LocalNodeInfo info = {}) {
    auto [tx, rx] = runtime::make_channel<BrainAction>(rt.executor(), 16);
    sender = tx;
    // Without a mood, the receiver dies at the end of this constructor while the sender stays
    // usable, so the service fails at sending and not at waiting for the reply.
    if (mood) {
      asio::co_spawn(rt.executor(), one_action(std::move(rx), *mood, std::move(info)), asio::detached);
    }
  }
};

// This and the wrappers below build the request inside the coroutine, so it lives as long as the
// call. The service is passed by pointer and must stay alive until run returns.
asio::awaitable<api_server::ApiResult<nodestatus::GetNodeStatusResponse>> node_status(const NodeStatusServiceImpl* s) {
  nodestatus::GetNodeStatusRequest request;
  co_return co_await s->GetNodeStatus(std::move(request));
}
asio::awaitable<api_server::ApiResult<api::ListReceivedFilesResponse>> received(const DropnoteClientServiceImpl* s) {
  api::ListReceivedFilesRequest request;
  co_return co_await s->ListReceivedFiles(std::move(request));
}
asio::awaitable<api_server::ApiResult<api::DeleteReceivedFileResponse>> delete_received(
    const DropnoteClientServiceImpl* s) {
  api::DeleteReceivedFileByIdRequest request;
  co_return co_await s->DeleteReceivedFile(std::move(request));
}
asio::awaitable<api_server::ApiResult<api::GetAllRemoteDropnotesResponse>> all_remote(
    const DropnoteClientServiceImpl* s) {
  api::GetAllRemoteDropnotesRequest request;
  co_return co_await s->GetAllRemoteDropnotes(std::move(request));
}
asio::awaitable<api_server::ApiResult<api::UpdateRemoteDropnoteResponse>> update_remote(
    const DropnoteClientServiceImpl* s) {
  api::UpdateRemoteDropnoteRequest request;
  // Setting the id also makes the nested message present in the request.
  request.mutable_remote_dropnote()->set_id("r");
  co_return co_await s->UpdateRemoteDropnote(std::move(request));
}

// Milliseconds since the Unix epoch by the system clock, to be compared with the timestamp in a
// status answer.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NodeStatusAnswer, SnapshotOfTheP2pNodesReport) {
  LocalNodeInfo info;
  info.peer_id = "12D3KooWSelf";
  info.listen_addresses = {"/ip4/0.0.0.0/tcp/24256"};
  info.external_addresses = {"/ip4/203.0.113.7/tcp/24256", "/ip4/198.51.100.1/udp/24256/quic-v1"};
  info.connected_peers = 2;
  // Only the low 64 bits of the start time travel.
  info.start_timestamp = (static_cast<unsigned __int128>(1) << 64) + 1'700'000'000'123u;
  Brain brain(BrainMood::Answer, info);
  NodeStatusServiceImpl service(brain.sender);
  // The snapshot is stamped while the call runs, so its timestamp must lie between these two
  // readings, both ends included.
  const auto before = now_ms();
  auto answer = brain.rt.run(node_status(&service));
  const auto after = now_ms();
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(answer->has_status());
  const auto& status = answer->status();
  EXPECT_EQ(status.state(), nodestatus::NodeStatus::RUNNING);
  EXPECT_EQ(status.error_message(), "");
  EXPECT_GE(status.timestamp(), before);
  EXPECT_LE(status.timestamp(), after);
  ASSERT_TRUE(status.has_info() && status.has_stats());
  EXPECT_EQ(status.info().peer_id(), "12D3KooWSelf");
  // The external addresses are reported in their order; the listen address set above does not
  // appear.
  EXPECT_EQ(std::vector<std::string>(status.info().multiaddrs().begin(), status.info().multiaddrs().end()),
            info.external_addresses);
  EXPECT_FALSE(status.info().version().empty());
  EXPECT_TRUE(status.info().metadata().empty());
  // The start time was 2^64 + 1700000000123; dropping the upper 64 bits leaves 1700000000123.
  EXPECT_EQ(status.info().start_timestamp(), 1'700'000'000'123);
  EXPECT_EQ(status.stats().connected_peers(), 2);
  // These counters are not part of the report filled in above and are expected to be zero. The sum
  // checks five at once, so a failure does not say which one differs.
  EXPECT_EQ(status.stats().uptime_seconds() + status.stats().known_peers() + status.stats().bandwidth_in_bytes() +
                status.stats().bandwidth_out_bytes() + status.stats().memory_usage_bytes(),
            0);
  EXPECT_EQ(status.stats().cpu_usage(), 0.0);
}

TEST(BrainFailureTexts, GoneOrSilentBrainPerMethod) {
  // The methods word the same failure differently. Listing and deleting received files share one
  // text, and `other` is the text for listing remote dropnotes.
  struct Case {
    std::optional<BrainMood> mood;
    std::string node_status, received_files, other;
  };
  const Case cases[] = {
      {std::nullopt, "Failed to request node status", "dispatch failed", "Failed to send action"},
      {BrainMood::Drop, "Failed to get node status", "no response", "Failed to receive response"},
  };
  for (const auto& c : cases) {
    {
      // Each call needs a fresh Brain: one_action ends after one action and takes the receiver
      // with it, so a second call in the Drop mood would meet a brain that is gone and get the
      // other text.
      Brain brain(c.mood);
      NodeStatusServiceImpl service(brain.sender);
      auto answer = brain.rt.run(node_status(&service));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, grpc::StatusCode::INTERNAL);
      EXPECT_EQ(answer.error().message, c.node_status);
    }
    {
      Brain brain(c.mood);
      DropnoteClientServiceImpl service(brain.sender);
      auto answer = brain.rt.run(received(&service));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.received_files);
    }
    {
      Brain brain(c.mood);
      DropnoteClientServiceImpl service(brain.sender);
      auto answer = brain.rt.run(delete_received(&service));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.received_files);
    }
    {
      Brain brain(c.mood);
      DropnoteClientServiceImpl service(brain.sender);
      auto answer = brain.rt.run(all_remote(&service));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, grpc::StatusCode::INTERNAL);
      EXPECT_EQ(answer.error().message, c.other);
    }
  }
}

TEST(BrainFailureTexts, RefusedRemoteDropnoteUpdateIsAnAnswer) {
  Brain brain(BrainMood::Answer);
  DropnoteClientServiceImpl service(brain.sender);
  auto answer = brain.rt.run(update_remote(&service));
  // The database refusal does not become an RPC error: the call succeeds and carries success =
  // false. A brain that gives no answer is reported as an error instead, as the cases above show.
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->success());
}

}  // namespace
}  // namespace dropnote
