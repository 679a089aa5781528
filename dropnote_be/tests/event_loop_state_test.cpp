// The event loop's state without a network: the expiring maps, and the node commands that queue,
// cancel and replace the identity.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/chunk_request_assembler.hpp"
#include "library/p2p_node/event_loop/commands.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/event_loop/file_sending.hpp"
#include "library/p2p_node/event_loop/handle_dropnote_event/handle_dropnote_request.hpp"
#include "library/p2p_node/event_loop/receive_decrypted.hpp"
#include "library/runtime/spawn.hpp"
#include "library/p2p_node/wire/envelope.hpp"
#include "library/p2p_node/wire/file_push_envelope.hpp"
#include "crypto_test_support.hpp"
#include "library/p2p_node/event_loop/session_establishment.hpp"
#include "event_loop_fixture.hpp"

namespace dropnote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A new directory of its own under the system's temporary one; the test removes it.
std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

struct FakeClock {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
  ExpiringMap<int, int>::Now fn() const {
    return [n = now] { return *n; };
  }
  void advance(Clock::duration d) const { *now += d; }
};

TEST(ExpiringMap, SweepsOnlyAboveOneAndAHalfTimesTheThreshold) {
  struct Case {
    int entries_before;  // all expired
    bool sweeps;
  };
  for (const Case c : {Case{12, false}, Case{13, true}}) {
    FakeClock clock;
    ExpiringMap<int, int> map(8, 10s, clock.fn());
    for (int i = 0; i < c.entries_before; ++i) map.insert(i, i);
    clock.advance(10s);
    map.insert(100, 100);
    EXPECT_EQ(map.size(), c.sweeps ? 1u : static_cast<size_t>(c.entries_before + 1)) << c.entries_before;
  }
}

TEST(ExpiringMap, ThresholdFollowsTheLiveEntriesButNotBelowEight) {
  FakeClock clock;
  ExpiringMap<int, int> map(8, 10s, clock.fn());
  for (int i = 0; i < 8; ++i) map.insert(i, i);  // these expire
  clock.advance(5s);
  for (int i = 8; i < 13; ++i) map.insert(i, i);  // 5 that stay
  clock.advance(5s);
  map.insert(99, 99);  // 13 entries before: sweep leaves 5
  EXPECT_EQ(map.threshold(), 8u);
  EXPECT_EQ(map.size(), 6u);

  // All live: the first sweep (13 entries before) keeps 13, the next (20 before) keeps 20, and
  // then none runs until more than 30.
  ExpiringMap<int, int> big(8, 10s, clock.fn());
  for (int i = 0; i < 20; ++i) big.insert(i, i);
  EXPECT_EQ(big.threshold(), 13u);
  big.insert(20, 20);
  EXPECT_EQ(big.threshold(), 20u);
  for (int i = 21; i <= 30; ++i) big.insert(i, i);
  EXPECT_EQ(big.threshold(), 20u);
  big.insert(31, 31);
  EXPECT_EQ(big.threshold(), 31u);
}

TEST(ExpiringMap, AnEntryExactlyOneLifetimeOldIsGone) {
  FakeClock clock;
  ExpiringMap<int, std::string> map(8, 60s, clock.fn());
  map.insert(1, "a");
  clock.advance(59s);
  EXPECT_EQ(map.get(1), "a");
  clock.advance(1s);
  EXPECT_EQ(map.get(1), std::nullopt);
  EXPECT_EQ(map.size(), 1u) << "expired entries stay until swept or removed";
  EXPECT_EQ(map.remove(1), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
  map.insert(2, "b");
  EXPECT_EQ(map.remove(2), "b");
}

constexpr const char* kPeerA = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kPeerB = "12D3KooWLRPJAA5o6g8DeAv7jEwqdqJMpFG1sBFaHbL7s6a5ZnkJ";

FileToSend file(std::string id, std::string peer, std::string dropnote = "d1") {
  return FileToSend{InternalId(std::move(id)), PeerIdWrapper(std::move(peer)), InternalId(std::move(dropnote)),
                    "/tmp/" + std::string("f"), AuthUnauthenticated{}};
}

class EventLoopCommands : public testing::EventLoopFixture {
 protected:
  std::vector<std::string> queued_ids(const char* peer) {
    return runner.run([](SharedState s, PeerId p) -> asio::awaitable<std::vector<std::string>> {
      auto t = co_await s->outgoing_transfers.lock();
      std::vector<std::string> ids;
      if (auto q = t->queues().find(p); q != t->queues().end())
        for (const auto& f : q->second) ids.push_back(f.id.value);
      co_return ids;
    }(shared, *PeerId::from_string(peer)));
  }

  // A node that receives into `dir`, with brain and inner-event channels of its own.
  struct Receiving {
    SharedState node;
    runtime::Receiver<BrainAction> brain;
    InnerEventReceiver inner;
  };
  Receiving receiving_node(const std::filesystem::path& dir) {
    auto [brain, brain_rx] = runtime::make_channel<BrainAction>(runner.executor(), 16);
    auto [inner, inner_rx] = runtime::make_channel<InnerEvent>(runner.executor(), kInnerEventCapacity);
    auto node = std::make_shared<EventLoopShared>(runner.executor(), NodeIdentity{"self", {}}, unix_millis_now(), brain, inner,
                                                  dir.string());
    return Receiving{std::move(node), std::move(brain_rx), std::move(inner_rx)};
  }
  // A session of `node` with `peer`, and the peer's own end of it, which seals its chunks.
  std::shared_ptr<SecureSession> session_with(const SharedState& node, const PeerId& peer, std::uint8_t key_byte) {
    SessionKey key;
    key.mutable_bytes()[0] = key_byte;
    runner.run(store_session(node, peer,
                             make_shared_session(runner.executor(), SecureSession(key, PeerIdWrapper(peer.to_string()), AuthUnauthenticated{},
                                                                                  SessionRole::Responder, std::chrono::system_clock::now()))));
    return std::make_shared<SecureSession>(key, PeerIdWrapper("self"), AuthUnauthenticated{}, SessionRole::Initiator,
                                           std::chrono::system_clock::now());
  }
};

TEST_F(EventLoopCommands, QueuesInListOrderAndSkipsPeerIdsThatDoNotParse) {
  capture_logs("info");
  runner.run(queue_files(shared, {file("f1", kPeerA), file("f2", "not a peer"), file("f3", kPeerA), file("f4", kPeerB)},
                         false));
  EXPECT_EQ(queued_ids(kPeerA), (std::vector<std::string>{"f1", "f3"}));
  EXPECT_EQ(queued_ids(kPeerB), (std::vector<std::string>{"f4"}));
  const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("WARN") != std::string::npos && l.find("f2") != std::string::npos &&
           l.find("not a peer") != std::string::npos;
  });
  EXPECT_TRUE(warned) << "the skipped file is named in a warning";
}

TEST_F(EventLoopCommands, CancelFileFindsQueuedAndInFlightFilesOnly) {
  runner.run(queue_files(shared, {file("f1", kPeerA), file("f2", kPeerA)}, false));
  EXPECT_FALSE(runner.run(cancel_file(shared, "nope")));
  EXPECT_TRUE(runner.run(cancel_file(shared, "f1")));
  EXPECT_FALSE(runner.run(cancel_file(shared, "f1")));
  EXPECT_EQ(queued_ids(kPeerA), (std::vector<std::string>{"f2"}));

  // A file in flight is found too (the bookkeeping's own table test covers its requests).
  runner.run([](SharedState s) -> asio::awaitable<void> {
    auto t = co_await s->outgoing_transfers.lock();
    EXPECT_EQ(t->start_next(*PeerId::from_string(kPeerA)).value().id.value, "f2");
  }(shared));
  EXPECT_TRUE(runner.run(cancel_file(shared, "f2")));
  EXPECT_FALSE(runner.run(cancel_file(shared, "f2")));
}

TEST_F(EventLoopCommands, CancelForRemoteDropnoteRemovesEveryQueuedFileAndTheTransferInFlight) {
  runner.run(queue_files(shared, {file("f1", kPeerA, "d1"), file("f2", kPeerB, "d1"), file("f3", kPeerA, "d2"),
                                  file("f4", kPeerA, "d1")},
                         false));
  const bool in_flight = runner.run([](SharedState s) -> asio::awaitable<bool> {
    auto t = co_await s->outgoing_transfers.lock();
    co_return t->start_next(*PeerId::from_string(kPeerA)).has_value() && t->sending_to(*PeerId::from_string(kPeerA));
  }(shared));
  ASSERT_TRUE(in_flight);  // f4 is in flight to A
  EXPECT_TRUE(runner.run(cancel_files_for_remote_dropnote(shared, "d1")));
  EXPECT_EQ(queued_ids(kPeerA), (std::vector<std::string>{"f3"}));
  EXPECT_TRUE(queued_ids(kPeerB).empty());
  const bool freed = runner.run([](SharedState s) -> asio::awaitable<bool> {
    auto t = co_await s->outgoing_transfers.lock();
    co_return !t->sending_to(*PeerId::from_string(kPeerA));
  }(shared));
  EXPECT_TRUE(freed);
  EXPECT_FALSE(runner.run(cancel_files_for_remote_dropnote(shared, "d1")));
  EXPECT_FALSE(runner.run(cancel_files_for_remote_dropnote(shared, "unknown")));
}

// Files that cannot be opened are reported missing one after the other: none keeps the peer
// busy, so the next queued file is taken.
TEST_F(EventLoopCommands, FilesThatCannotBeOpenedAreReportedMissingAndFreeThePeer) {
  auto gone = file("f1", kPeerA);
  gone.file_path = "/nonexistent/dropnote/f1";
  auto also_gone = file("f2", kPeerA);
  also_gone.file_path = "/nonexistent/dropnote/f2";
  runner.run(queue_files(shared, {gone, also_gone}, false));
  runner.run(send_pending_files(shared, *PeerId::from_string(kPeerA)));
  std::vector<std::string> missing;
  for (int i = 0; i < 2; ++i) {
    auto action = runner.run(brain_rx_->receive());
    ASSERT_TRUE(action);
    const auto& p2p = std::get<P2pAction>(action->value);
    ASSERT_TRUE(std::holds_alternative<p2p_action::FileMissing>(p2p));
    missing.push_back(std::get<p2p_action::FileMissing>(p2p).pending_file_id.value);
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"f2", "f1"}));
  const bool free = runner.run([](SharedState s) -> asio::awaitable<bool> {
    auto t = co_await s->outgoing_transfers.lock();
    co_return !t->sending_to(*PeerId::from_string(kPeerA)) && !t->check_invariants();
  }(shared));
  EXPECT_TRUE(free);
}

// A transfer whose sender went silent is closed after the idle limit, and its temporary goes;
// a transfer that is still moving stays.
TEST_F(EventLoopCommands, IdleIncomingTransfersAreClosedAndTheirTemporariesGo) {
  namespace fs = std::filesystem;
  const fs::path dir = make_temp_dir("dropnote-idle");
  auto idle = create_received_file(dir.string(), "idle.bin", 10, {});
  auto moving = create_received_file(dir.string(), "moving.bin", 10, {});
  ASSERT_TRUE(idle && moving);
  const auto peer = *PeerId::from_string(kPeerA);
  auto stale = std::make_shared<IncomingTransfer>(std::move(*idle), "d1", 10, peer);
  stale->last_chunk -= kIncomingTransferIdleLimit;
  auto fresh = std::make_shared<IncomingTransfer>(std::move(*moving), "d1", 10, peer);
  runner.run([](SharedState s, std::shared_ptr<IncomingTransfer> a, std::shared_ptr<IncomingTransfer> b) -> asio::awaitable<void> {
    auto map = co_await s->incoming_transfers.lock();
    map->emplace("idle", std::move(a));
    map->emplace("moving", std::move(b));
  }(shared, std::move(stale), std::move(fresh)));
  runtime::spawn(runner.executor(), expire_idle_incoming_transfers(shared, kIncomingTransferIdleLimit, 10ms), "expire");
  const auto remaining = [&] {
    return runner.run([](SharedState s) -> asio::awaitable<std::vector<std::string>> {
      auto map = co_await s->incoming_transfers.lock();
      std::vector<std::string> keys;
      for (const auto& [k, v] : *map) keys.push_back(k);
      co_return keys;
    }(shared));
  };
  for (int i = 0; i < 200 && remaining().size() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(remaining(), std::vector<std::string>{"moving"});
  const auto files = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) n += entry.path().filename().string().starts_with(kTemporaryPrefix);
    return n;
  };
  for (int i = 0; i < 200 && files() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(files(), 1u) << "the idle transfer's temporary is gone, the moving one's stays";
  fs::remove_all(dir);
}

// A peer that names the transfer of another peer gets a refusal and ends nothing: the transfer
// stays with the peer that started it.
TEST_F(EventLoopCommands, AChunkForAnotherPeersTransferIsRefusedAndLeavesItAlone) {
  namespace fs = std::filesystem;
  const fs::path dir = make_temp_dir("dropnote-other");
  auto [node, brain_rx, inner_rx] = receiving_node(dir);
  const auto owner = *PeerId::from_string(kPeerA);
  const auto intruder = *PeerId::from_string(kPeerB);
  std::map<PeerId, std::shared_ptr<SecureSession>> senders;
  for (const auto& peer : {owner, intruder}) senders[peer] = session_with(node, peer, 7);
  // The brain allows every drop.
  runtime::spawn(runner.executor(), [](runtime::Receiver<BrainAction> rx) -> asio::awaitable<void> {
    for (;;) {
      auto action = co_await rx.receive();
      if (!action) co_return;
      if (auto* p2p = std::get_if<P2pAction>(&action->value))
        if (auto* drop = std::get_if<p2p_action::RequestFileDrop>(p2p)) drop->req.respond(true);
    }
  }(std::move(brain_rx)), "brain");
  const auto chunk_from = [&](const PeerId& peer) {
    FileChunk chunk;
    chunk.dropnote_id = "d1";
    chunk.file_name = "owned.bin";
    chunk.transfer_uuid = "the-uuid";
    chunk.file_size = 10;
    chunk.data = {1, 2, 3};
    return encode_encrypted(*encrypt_file_chunk(*senders[peer], chunk));
  };
  capture_logs("info");
  runner.run(handle_dropnote_request(node, owner, chunk_from(owner), {}));
  runner.run(handle_dropnote_request(node, intruder, chunk_from(intruder), {}));
  const bool refused = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("of another peer refused") != std::string::npos;
  });
  EXPECT_TRUE(refused);
  const auto kept = runner.run([](SharedState s) -> asio::awaitable<std::optional<std::pair<PeerId, std::uint64_t>>> {
    auto map = co_await s->incoming_transfers.lock();
    auto it = map->find("the-uuid");
    if (it == map->end()) co_return std::nullopt;
    co_return std::make_pair(it->second->peer, it->second->received);
  }(node));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first, owner);
  EXPECT_EQ(kept->second, 3u) << "the intruder's data is not counted";
  runner.run([](SharedState s) -> asio::awaitable<void> {
    auto map = co_await s->incoming_transfers.lock();
    map->clear();
  }(node));
  fs::remove_all(dir);
}

// A file whose announced bytes are all here is synced, named and recorded while its final chunk
// is on the way; the final chunk is then answered from that outcome. When the final chunk never
// comes the complete file stays with its record, and bytes beyond the announced size are refused
// without taking it away again.
TEST_F(EventLoopCommands, AFileCompleteBeforeItsFinalChunkIsRecordedAtOnce) {
  namespace fs = std::filesystem;
  const fs::path dir = make_temp_dir("dropnote-complete");
  auto [node, brain_rx, inner_rx] = receiving_node(dir);
  const auto peer = *PeerId::from_string(kPeerA);
  auto sender = session_with(node, peer, 5);
  // The brain allows every drop and keeps the records it is asked to store.
  auto records = std::make_shared<std::vector<std::string>>();
  auto records_mutex = std::make_shared<std::mutex>();
  runtime::spawn(runner.executor(), [](runtime::Receiver<BrainAction> rx, std::shared_ptr<std::vector<std::string>> records,
                                       std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
    for (;;) {
      auto action = co_await rx.receive();
      if (!action) co_return;
      auto* p2p = std::get_if<P2pAction>(&action->value);
      if (!p2p) continue;
      if (auto* drop = std::get_if<p2p_action::RequestFileDrop>(p2p)) drop->req.respond(true);
      if (auto* store = std::get_if<p2p_action::StoreReceivedFile>(p2p)) {
        std::lock_guard lock(*m);
        records->push_back(fs::path(store->req.request.file_path).filename().string());
        store->req.respond(InternalId("record"));
      }
    }
  }(std::move(brain_rx), records, records_mutex), "brain");
  const auto recorded = [&] {
    std::lock_guard lock(*records_mutex);
    return *records;
  };
  const auto request = [&](const std::string& uuid, const std::string& name, std::uint64_t size, std::vector<std::uint8_t> data,
                           bool last) {
    FileChunk chunk;
    chunk.dropnote_id = "d1";
    chunk.file_name = name;
    chunk.transfer_uuid = uuid;
    chunk.file_size = size;
    chunk.data = std::move(data);
    chunk.last = last;
    runner.run(handle_dropnote_request(node, peer, encode_encrypted(*encrypt_file_chunk(*sender, chunk)), {}));
    auto event = runner.run(inner_rx.receive());
    EXPECT_TRUE(event && std::holds_alternative<inner_event::SendEncryptedResponse>(*event));
    return event && std::get<inner_event::SendEncryptedResponse>(*event).accepted;
  };
  const auto content = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  // All five announced bytes come with the first chunk: recorded before any final chunk.
  EXPECT_TRUE(request("t1", "complete.bin", 5, {1, 2, 3, 4, 5}, false));
  for (int i = 0; i < 200 && recorded().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorded(), std::vector<std::string>{"complete.bin"});
  EXPECT_EQ(content("complete.bin"), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // A final chunk with a byte beyond them is refused; the file and its record stay.
  EXPECT_FALSE(request("t1", "complete.bin", 5, {6}, true));
  EXPECT_EQ(content("complete.bin"), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  // The usual way: the empty final chunk is accepted once its file is recorded.
  EXPECT_TRUE(request("t2", "whole.bin", 2, {7, 8}, false));
  EXPECT_TRUE(request("t2", "whole.bin", 2, {}, true));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"complete.bin", "whole.bin"}));
  EXPECT_EQ(content("whole.bin"), (std::vector<std::uint8_t>{7, 8}));
  runner.run([](SharedState s) -> asio::awaitable<void> {
    auto map = co_await s->incoming_transfers.lock();
    map->clear();
  }(node));
  fs::remove_all(dir);
}

// How a request reaches the opening: whole, or decoded while it arrived (in parts of 40 KiB),
// with no other transfer coming in or with two.
enum class Delivery { Whole, Assembled, AssembledBesideOthers };

asio::awaitable<void> open_into(SharedState shared, PeerId peer, std::vector<std::uint8_t> request, Delivery delivery,
                                std::promise<OpenedRequest>* out) {
  if (delivery == Delivery::Whole) {
    auto open = open_chunk_request(std::move(shared), std::move(peer), std::move(request));
    out->set_value(co_await std::move(open));
    co_return;
  }
  auto assembled = std::make_shared<ChunkRequestAssembler>();
  for (std::size_t at = 0; at < request.size(); at += 40960)
    assembled->append(libp2p::Bytes(request.begin() + static_cast<std::ptrdiff_t>(at),
                                    request.begin() + static_cast<std::ptrdiff_t>(std::min(request.size(), at + 40960))));
  auto open = open_chunk_request(std::move(shared), std::move(peer), std::move(assembled));
  out->set_value(co_await std::move(open));
}

// Large chunks are opened on the compute pool while other transfers come in, small ones in
// place; requests of one peer that arrive in nonce order are all opened, whichever way each goes
// (the session's window takes a nonce only above every one it took before), and a replayed one
// is refused.
TEST_F(EventLoopCommands, ChunksOpenedOnThePoolKeepTheirArrivalOrder) {
  const auto peer = *PeerId::from_string(kPeerA);
  SessionKey key;
  key.mutable_bytes()[0] = 9;
  runner.run(store_session(shared, peer,
                           make_shared_session(runner.executor(), SecureSession(key, PeerIdWrapper(peer.to_string()), AuthUnauthenticated{},
                                                                                SessionRole::Responder, std::chrono::system_clock::now()))));
  SecureSession sender(key, PeerIdWrapper("self"), AuthUnauthenticated{}, SessionRole::Initiator, std::chrono::system_clock::now());
  // Sizes on both sides of the in-place limit, a small one right behind each large one.
  const std::vector<std::size_t> sizes = {200000, 10, 300000, 300000, 1, 40000, 500000, 0, 2};
  for (auto delivery : {Delivery::Whole, Delivery::Assembled, Delivery::AssembledBesideOthers}) {
    SCOPED_TRACE(static_cast<int>(delivery));
    std::vector<TransferSlot> others;
    if (delivery == Delivery::AssembledBesideOthers)
      for (const char* other : {kPeerB, kPeerA}) others.push_back(*shared->incoming_transfer_slots->take(transfer_source(*PeerId::from_string(other), std::nullopt, false)));
    std::vector<std::vector<std::uint8_t>> requests;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      FileChunk chunk;
      chunk.dropnote_id = "d1";
      chunk.file_name = "f";
      chunk.transfer_uuid = "u" + std::to_string(i);
      chunk.data.assign(sizes[i], static_cast<std::uint8_t>(i));
      chunk.file_size = sizes[i];
      requests.push_back(encode_encrypted(*encrypt_file_chunk(sender, chunk)));
    }
    ASSERT_GT(requests[0].size(), kOpenInPlaceLimit);
    ASSERT_LE(requests[1].size(), kOpenInPlaceLimit);
    // The event loop starts a task per request, in arrival order, on its one strand.
    auto strand = asio::make_strand(runner.executor());
    std::vector<std::promise<OpenedRequest>> opened(sizes.size() + 1);
    for (std::size_t i = 0; i < sizes.size(); ++i)
      asio::co_spawn(strand, open_into(shared, peer, requests[i], delivery, &opened[i]), asio::detached);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto result = opened[i].get_future().get();
      auto* chunk = std::get_if<OpenedChunk>(&result);
      ASSERT_TRUE(chunk) << i;
      ASSERT_TRUE(*chunk) << i << ": " << debug_string(chunk->error());
      EXPECT_EQ((*chunk)->message.transfer_uuid, "u" + std::to_string(i));
      EXPECT_EQ((*chunk)->message.data, std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i)));
    }
    asio::co_spawn(strand, open_into(shared, peer, requests[2], delivery, &opened.back()), asio::detached);
    auto replayed = opened.back().get_future().get();
    ASSERT_TRUE(std::holds_alternative<OpenedChunk>(replayed));
    EXPECT_FALSE(std::get<OpenedChunk>(replayed));
    // Not an envelope at all, large or small: unreadable, whatever the session.
    for (std::size_t size : {std::size_t{10}, kOpenInPlaceLimit + 1}) {
      std::promise<OpenedRequest> garbage;
      asio::co_spawn(strand, open_into(shared, peer, std::vector<std::uint8_t>(size, 0xff), delivery, &garbage), asio::detached);
      auto result = garbage.get_future().get();
      EXPECT_TRUE(std::holds_alternative<UnreadableRequest>(result)) << size;
    }
  }
}

// A negotiation whose answer never comes (here: the request is never even sent) ends its
// waiters after the negotiation bound, so that a lost answer never holds up a peer's files.
TEST(SessionNegotiationBound, AnUnansweredNegotiationFailsAfterItsBound) {
  testing::AsyncRunner runner;
  auto [brain, brain_rx] = runtime::make_channel<BrainAction>(runner.executor(), 16);
  auto [inner, inner_rx] = runtime::make_channel<InnerEvent>(runner.executor(), kInnerEventCapacity);
  auto shared = std::make_shared<EventLoopShared>(runner.executor(), NodeIdentity{"self", testing::identity(3)}, unix_millis_now(),
                                                  brain, inner, "/tmp");
  const auto started = std::chrono::steady_clock::now();
  // Longer than AsyncRunner::run waits.
  auto future = asio::co_spawn(runner.executor(), get_or_establish_session(shared, *PeerId::from_string(kPeerA), AuthUnauthenticated{}),
                               asio::use_future);
  ASSERT_EQ(future.wait_for(kNegotiationWait + 15s), std::future_status::ready);
  auto outcome = future.get();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), AuthWireError::Kind::NoResponse);
  EXPECT_GE(waited, kNegotiationWait);
  EXPECT_LT(waited, kNegotiationWait + 10s);
}

TEST_F(EventLoopCommands, UpdateIdentityReplacesTheIdentityAndEmptiesBothSessionMaps) {
  runner.run([](SharedState s) -> asio::awaitable<void> {
    auto peer = *PeerId::from_string(kPeerA);
    auto builders = co_await s->session_builders.lock();
    builders->insert(peer, nullptr);
  }(shared));
  runner.run([](SharedState s) -> asio::awaitable<void> {
    auto peer = *PeerId::from_string(kPeerA);
    auto sessions = co_await s->sessions.lock();
    sessions->insert(peer, nullptr);
  }(shared));
  runner.run(update_identity(shared, "new-self", {}));
  EXPECT_EQ(shared->own_contact_id.get(), "new-self");
  EXPECT_EQ(shared->identity.get().contact_id, "new-self");
  runner.run([](SharedState s) -> asio::awaitable<void> {
    auto builders = co_await s->session_builders.lock();
    EXPECT_EQ(builders->size(), 0u);
    auto sessions = co_await s->sessions.lock();
    EXPECT_EQ(sessions->size(), 0u);
  }(shared));
}

TEST(EventLoopError, PrintedForms) {
  EXPECT_EQ(debug_string(EventLoopError{EventLoopError::Kind::CommunicationError, "Unable to send Ready action to brain", {}}),
            "CommunicationError(\"Unable to send Ready action to brain\")");
  EXPECT_EQ(debug_string(EventLoopError{EventLoopError::Kind::Validation, "Could not decode stored keys",
                                        "Error { code: Truncated }"}),
            "Validation { msg: \"Could not decode stored keys\", source: Error { code: Truncated } }");
}

TEST(EventLoopClock, StartTimestampIsUnixMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto ts = unix_millis_now();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ts, static_cast<unsigned __int128>(before));
  EXPECT_LE(ts, static_cast<unsigned __int128>(after));
}

}  // namespace
}  // namespace dropnote
