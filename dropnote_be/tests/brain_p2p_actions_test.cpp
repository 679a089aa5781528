// The brain's answers to the P2P node, against a real database and a scripted node.
#include <gtest/gtest.h>

#include <limits>

#include <libp2p/crypto/keys.hpp>

#include "brain_test_support.hpp"

namespace dropnote {
namespace {

// Plays the node's side of the conversation. Actions that carry a reply channel go through ask,
// plain notifications through tell, and db reads or prepares rows directly in the same storage.
class P2pActions : public testing::BrainWithDatabase {
 protected:
  template <class Action, class Request, class Reply>
  Reply ask(Request request, log::Span span = nullptr) {
    return rt_.run(ask_async<Action, Request, Reply>(std::move(request), ctx_, span));
  }
  // Action, request and reply types are all named by the caller, since the reply cannot be deduced
  // from the request. Arguments are taken by value so that they live in the coroutine frame.
  template <class Action, class Request, class Reply>
  static asio::awaitable<Reply> ask_async(Request request, BrainContext ctx, log::Span span) {
    auto [tx, rx] = runtime::make_oneshot<Reply>(nullptr);
    P2pAction action = make<Action>(BrainRequest<Request, Reply>(std::move(request), std::move(tx)), span);
    const log::Logger log("dropnote_be::core::brain::handle_action");
    co_await handle_p2p_action(std::move(action), ctx, log);
    auto reply = co_await rx.receive();
    // No value means the handler finished without answering; the exception fails the test.
    if (!reply) throw std::runtime_error("no answer");
    co_return std::move(*reply);
  }
  // RequestFileDrop is built with a log span as well as the request, the other actions with the
  // request alone. The choice is made at compile time, so just the matching initialiser is
  // compiled for each action.
  template <class Action, class Req> static P2pAction make(Req req, log::Span span) {
    if constexpr (std::is_same_v<Action, p2p_action::RequestFileDrop>) {
      return Action{std::move(req), span};
    } else {
      return Action{std::move(req)};
    }
  }
  // Returns once the handler has finished, so its effects on the database and the node can be
  // checked on the next line.
  void tell(P2pAction action) {
    rt_.run(tell_async(std::move(action), ctx_));
  }
  static asio::awaitable<void> tell_async(P2pAction action, BrainContext ctx) {
    const log::Logger log("dropnote_be::core::brain::handle_action");
    co_await handle_p2p_action(std::move(action), ctx, log);
  }
  // Calls f with the storage and blocks until the coroutine it returns is done.
  template <class F> auto db(F f) { return rt_.run(f(ctx_.storage)); }

  // A contact of nullopt is a sender without a known contact id; the log shows it as None.
  bool may_drop(std::string dropnote_id, std::optional<std::string> contact) {
    return ask<p2p_action::RequestFileDrop, DropnoteAccessRequest, bool>(
        DropnoteAccessRequest{InternalId(std::move(dropnote_id)), std::move(contact)});
  }
  std::string dropnote(Access access, bool active) {
    // The outer lambda is not a coroutine: it reads its captures at once and hands copies to the
    // inner one. The inner lambda captures nothing, so nothing it uses can vanish while it is
    // suspended.
    return *db([&](std::shared_ptr<Storage> s) -> asio::awaitable<DbResult<std::string>> {
      return [](std::shared_ptr<Storage> s, CreateDropnote d) -> asio::awaitable<DbResult<std::string>> {
        co_return co_await s->create_dropnote(d);
      }(s, CreateDropnote{"t", "d", access, active});
    });
  }
};

TEST_F(P2pActions, RequestFileDropChecksActivityThenAccess) {
  const auto open = dropnote(Access::make_public(), true);
  const auto paused = dropnote(Access::make_public(), false);
  // An empty audience admits nobody, while the dropnote itself is active, so a refusal here comes
  // from the access check.
  const auto closed = dropnote(Access::audience({}), true);
  std::vector<std::string> lines;
  log::init(log::Filter::parse("warn"), false);
  // The logger writes into the local vector from here on. The capture has to be cleared before the
  // vector goes out of scope, and the info filter is put back for later tests.
  log::set_capture(&lines);
  EXPECT_TRUE(may_drop(open, std::nullopt));
  EXPECT_TRUE(may_drop(open, "anyone"));
  // The dropnote is public, so its being paused is the sole ground for refusal.
  EXPECT_FALSE(may_drop(paused, "anyone"));
  EXPECT_FALSE(may_drop(closed, std::nullopt));
  EXPECT_FALSE(may_drop("unknown-id", "anyone"));
  log::set_capture(nullptr);
  log::init(log::Filter::info(), true);
  // Looks for part of a line, because a captured line may hold more than the message.
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Dropnote is not active"));
  EXPECT_TRUE(has("RequestFileDrop is not accessible by: None"));
  EXPECT_TRUE(has("Dropnote unknown-id not found"));
}

TEST_F(P2pActions, NodeKeysAreMadeOnceAndReadBackUnchanged) {
  auto first = ask<p2p_action::GetNodeInfo, Unit, NodeKeys>(Unit{});
  ASSERT_EQ(first.key_bytes.size(), 68u);
  EXPECT_TRUE(libp2p::Ed25519KeyPair::from_protobuf(first.key_bytes));
  EXPECT_EQ(first.contact_id.size(), 36u);
  EXPECT_EQ(first.keys.public_keys.ed25519, first.keys.private_keys.ed25519.public_key());
  // A default-constructed key would mean this half of the identity was never generated.
  EXPECT_NE(first.keys.public_keys.dilithium, DilithiumPublicKey{});
  auto second = ask<p2p_action::GetNodeInfo, Unit, NodeKeys>(Unit{});
  // The first request creates and stores the keys. Equality over the whole struct shows that the
  // second one reads them back and makes no new ones.
  EXPECT_EQ(second, first);
}

TEST_F(P2pActions, ReadyHandsOverOnlyPendingFilesAndAnswersTheWaiters) {
  auto remote = db([](std::shared_ptr<Storage> s) -> asio::awaitable<DbResult<std::string>> {
    const CreateRemoteDropnote r{PeerIdWrapper("12D3KooWPeer"), "owner-id", "n", true, "c"};
    co_return co_await s->create_remote_dropnote(r);
  });
  ASSERT_TRUE(remote);
  auto ids = db([&](std::shared_ptr<Storage> s) -> asio::awaitable<DbResult<std::vector<std::string>>> {
    return [](std::shared_ptr<Storage> s, CreatePendingFiles f) -> asio::awaitable<DbResult<std::vector<std::string>>> {
      co_return co_await s->create_pending_files(f);
    }(s, CreatePendingFiles{{"/a", "/b", "/c"}, InternalId(*remote)});
  });
  ASSERT_TRUE(ids);
  // Of the three files, /a ends as sent and /b as rejected, so /c alone is still pending when the
  // node reports ready.
  tell(p2p_action::FileSent{InternalId((*ids)[0])});
  tell(p2p_action::FileRejected{InternalId((*ids)[1])});

  auto [tx, rx] = runtime::make_oneshot<bool>(nullptr);
  // Queues a waiter under the state lock. The lock is released when this coroutine ends, before
  // Ready is handled. The sender is move-only and is therefore passed in as a parameter.
  rt_.run([](BrainContext ctx, runtime::OneshotSender<bool> tx) -> asio::awaitable<void> {
    auto s = co_await ctx.state->lock();
    (void)s->ready_waiters->push(std::move(tx));
  }(ctx_, std::move(tx)));
  tell(p2p_action::Ready{});
  // Gives true if Ready answered the waiter, and nullopt if the sender was dropped without an
  // answer.
  EXPECT_EQ(rt_.run([](runtime::OneshotReceiver<bool> rx) -> asio::awaitable<std::optional<bool>> {
              co_return co_await rx.receive();
            }(std::move(rx))),
            std::optional<bool>(true));
  ASSERT_EQ(node_->initial.size(), 1u);
  ASSERT_EQ(node_->initial[0].size(), 1u);
  const auto& file = node_->initial[0][0];
  EXPECT_EQ(file.id.value, (*ids)[2]);
  // As with newly created files, the node is given the owner's id, here read back from the stored
  // remote dropnote.
  EXPECT_EQ(file.dropnote_id.value, "owner-id");
  EXPECT_EQ(file.authentication_requirement, AuthenticationRequirement(AuthOtherKnowsMe{}));
}

TEST_F(P2pActions, TransferEndsSetFinalStatuses) {
  auto remote = db([](std::shared_ptr<Storage> s) -> asio::awaitable<DbResult<std::string>> {
    const CreateRemoteDropnote r{PeerIdWrapper("p"), "o", "n", false, "c"};
    co_return co_await s->create_remote_dropnote(r);
  });
  auto ids = *db([&](std::shared_ptr<Storage> s) -> asio::awaitable<DbResult<std::vector<std::string>>> {
    return [](std::shared_ptr<Storage> s, CreatePendingFiles f) -> asio::awaitable<DbResult<std::vector<std::string>>> {
      co_return co_await s->create_pending_files(f);
    }(s, CreatePendingFiles{{"/a", "/b", "/c", "/d"}, InternalId(*remote)});
  });
  tell(p2p_action::FileSent{InternalId(ids[0])});
  tell(p2p_action::FileRejected{InternalId(ids[1])});
  tell(p2p_action::FileMissing{InternalId(ids[2])});
  tell(p2p_action::FileIoError{InternalId(ids[3]), "Os { code: 5, kind: Other, message: \"Input/output error\" }"});
  tell(p2p_action::FileSent{InternalId("no-such-file")});  // logged, never fatal
  // Of the four endings, just the I/O error makes the brain cancel the file at the node. The
  // unknown id above triggers no cancellation either.
  EXPECT_EQ(node_->cancelled_files, std::vector<std::string>{ids[3]});
  // In the order of ids. A missing file and an I/O error both end as Failed.
  const char* expected[] = {"Sent", "Rejected", "Failed", "Failed"};
  for (int i = 0; i < 4; ++i) {
    auto file = db([&](std::shared_ptr<Storage> s) -> asio::awaitable<DbResult<PendingFile>> {
      return [](std::shared_ptr<Storage> s, InternalId id) -> asio::awaitable<DbResult<PendingFile>> {
        co_return co_await s->get_pending_file(id);
      }(s, InternalId(ids[i]));
    });
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status.to_text(), expected[i]);
  }
}

TEST_F(P2pActions, ReceivedFilesAndContactKeys) {
  const auto target = dropnote(Access::make_public(), true);
  auto stored = ask<p2p_action::StoreReceivedFile, CreateReceivedFile, BrainResult<InternalId>>(
      CreateReceivedFile{"c", InternalId(target), "a.txt", "/out/a.txt", 5, 1700000000000, false});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value.size(), 36u);
  using Found = BrainResult<std::vector<ReceivedFile>>;
  // The lookup repeats the dropnote, name, size and path stored above, so exactly that one record
  // should come back.
  auto found = ask<p2p_action::FindReceivedFiles, ReceivedFileLookup, Found>(
      ReceivedFileLookup{InternalId(target), "a.txt", 5, {"/out/a.txt"}});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, *stored);
  // A size the store cannot hold fails the lookup, which the node then treats as finding nothing.
  auto failed = ask<p2p_action::FindReceivedFiles, ReceivedFileLookup, Found>(
      ReceivedFileLookup{InternalId(target), "a.txt", std::numeric_limits<std::uint64_t>::max(), {}});
  // The largest uint64 is 2^64 - 1, while an SQLite integer ends at 2^63 - 1.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("Database error: ")) << failed.error().display();
  auto refused = ask<p2p_action::StoreReceivedFile, CreateReceivedFile, BrainResult<InternalId>>(
      CreateReceivedFile{"c", InternalId("no-such-dropnote"), "a.txt", "/out/a.txt", 5, 1, false});
  // A received file must belong to an existing dropnote, so an unknown id is refused as a database
  // error.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Database error: ")) << refused.error().display();
  // An unknown contact is an ordinary answer, not an error: the reply is an empty optional.
  auto keys = ask<p2p_action::GetContactPublicKeys, std::string, std::optional<ContactPublicKeys>>("unknown");
  EXPECT_EQ(keys, std::nullopt);
}

}  // namespace
}  // namespace dropnote
