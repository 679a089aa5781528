// The brain's client actions against a real database and a scripted P2P node.
#include <gtest/gtest.h>

#include <filesystem>

#include <libp2p/crypto/keys.hpp>
#include <libp2p/crypto/peer_id.hpp>

#include "core/brain/brain.hpp"
#include "library/sqlite/open_database.hpp"
#include "library/sqlite/storage.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

// Records what the brain asks of the node and answers as scripted.
class ScriptedNode final : public NodeHandle {
 public:
  // One entry per send_files call, so a call with an empty batch still leaves a trace.
  std::vector<std::vector<FileToSend>> sent;
  std::vector<std::string> cancelled_files;
  std::vector<std::string> cancelled_dropnotes;
  std::vector<std::string> identities;
  // Shared by both cancel methods. False stands for a node that holds nothing to cancel, an error
  // for a node that could not answer; tests change it between actions.
  std::expected<bool, NodeError> cancel_answer = true;

  asio::awaitable<std::expected<void, NodeError>> send_files(std::vector<FileToSend> files) override {
    sent.push_back(std::move(files));
    co_return std::expected<void, NodeError>{};
  }
  asio::awaitable<std::expected<void, NodeError>> initial_files_to_send(std::vector<FileToSend>) override {
    co_return std::expected<void, NodeError>{};
  }
  // Fails on every call, which gives the GetNodeStatus test its error.
  asio::awaitable<std::expected<LocalNodeInfo, NodeError>> get_node_info() override {
    co_return std::unexpected(NodeError::unspecified("channel closed"));
  }
  asio::awaitable<std::expected<bool, NodeError>> cancel_file(std::string id) override {
    cancelled_files.push_back(std::move(id));
    co_return cancel_answer;
  }
  asio::awaitable<std::expected<bool, NodeError>> cancel_files_for_remote_dropnote(std::string id) override {
    cancelled_dropnotes.push_back(std::move(id));
    co_return cancel_answer;
  }
  // Makes a real key pair, encoded as the stored node key is.
  std::expected<std::vector<std::uint8_t>, IdentityKeyError> generate_identity_keypair() override {
    return libp2p::Ed25519KeyPair::generate().to_protobuf();
  }
  asio::awaitable<void> update_node_identity(std::string contact_id, ContactKeys) override {
    identities.push_back(std::move(contact_id));
    co_return;
  }
};

// The same seed byte gives the same Ed25519 pair each time, so tests can compare whole contacts.
// The public half is derived from the private one, and the other keys keep their default values.
ContactKeys some_keys(std::uint8_t seed_byte) {
  ContactKeys keys;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  keys.private_keys.ed25519 = Ed25519PrivateKey::from_seed(seed);
  keys.public_keys.ed25519 = keys.private_keys.ed25519.public_key();
  return keys;
}

// Gives each test its own database on disk, a scripted node and a fresh brain state, joined in
// ctx_. Tests send actions through ask and then look at the reply, the node's records or the
// stored rows.
class BrainActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. Anything left under the same name is
    // removed first, so a test starts with an empty database.
    dir_ = std::filesystem::temp_directory_path() /
           ("dropnote-brain-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = try_open_database((dir_ / "t.db").string(), rt_.executor());
    ASSERT_TRUE(opened) << opened.error();
    actor_ = std::move(opened->actor);
    ctx_.storage = std::make_shared<SqliteStorage>(std::move(opened->storage));
    ctx_.node = node_;
    ctx_.state = std::make_shared<BrainState>(rt_.executor());
  }
  // The fixture gives up its storage handle before waiting for the database thread, and deletes
  // the files once that thread has ended. The joinable check covers a SetUp that stopped before
  // actor_ was assigned, since joining an empty thread throws.
  void TearDown() override {
    ctx_.storage.reset();
    if (actor_.joinable()) actor_.join();
    std::filesystem::remove_all(dir_);
  }

  // Runs one client action through the brain and returns its reply.
  template <class Action> typename Action::Reply ask(typename Action::Request request) {
    return rt_.run(ask_async<Action>(std::move(request), ctx_));
  }
  // Static, with its arguments taken by value, so the coroutine frame owns everything it uses
  // across suspensions. The handler runs to its end before the reply is read from the one-shot
  // channel.
  template <class Action>
  static asio::awaitable<typename Action::Reply> ask_async(typename Action::Request request, BrainContext ctx) {
    auto [tx, rx] = runtime::make_oneshot<typename Action::Reply>(nullptr);
    ClientAction action = Action{BrainRequest<typename Action::Request, typename Action::Reply>(std::move(request), std::move(tx))};
    const log::Logger log("dropnote_be::test");
    co_await handle_client_action(std::move(action), ctx, log);
    auto reply = co_await rx.receive();
    // An empty result means the action ended without replying. Throwing turns that into a test
    // failure instead of a read of an empty value.
    if (!reply) throw std::runtime_error("no answer");
    co_return std::move(*reply);
  }

  // Returns the local id of the record. It differs from "owner-side-id", the name the remote peer
  // uses, and several tests depend on telling the two apart.
  InternalId remote(bool requires_authentication) {
    auto id = ask<client_action::CreateRemoteDropnote>(CreateRemoteDropnote{
        PeerIdWrapper("12D3KooWPeer"), "owner-side-id", "Holiday", requires_authentication, "contact-1"});
    EXPECT_TRUE(id);
    return *id;
  }
  // A failure is reported here and yields an empty list, so callers that index into the result
  // check its size first.
  std::vector<InternalId> pending(const InternalId& target, std::vector<std::string> paths) {
    auto ids = ask<client_action::CreatePendingFiles>(CreatePendingFiles{std::move(paths), target});
    EXPECT_TRUE(ids) << (ids ? "" : ids.error().display());
    return ids ? *ids : std::vector<InternalId>{};
  }
  void store_keys() {
    NodeKeys keys;
    keys.key_bytes = node_key_bytes_;
    keys.contact_id = "self-contact";
    keys.keys = some_keys(7);
    auto stored = rt_.run(store_keys_async(ctx_.storage, std::move(keys)));
    ASSERT_TRUE(stored);
  }
  // Holds its own reference to the storage for as long as the store runs.
  static asio::awaitable<DbResult<void>> store_keys_async(std::shared_ptr<Storage> storage, NodeKeys keys) {
    co_return co_await storage->store_node_keys(std::move(keys));
  }

  // Declared first and therefore destroyed last, after the members whose objects were built on its
  // executor.
  testing::AsyncRunner rt_;
  std::filesystem::path dir_;
  std::thread actor_;
  std::shared_ptr<ScriptedNode> node_ = std::make_shared<ScriptedNode>();
  BrainContext ctx_;
  std::vector<std::uint8_t> node_key_bytes_ = libp2p::Ed25519KeyPair::generate().to_protobuf();
};

TEST_F(BrainActions, CreatePendingFilesHandsTheFilesToTheNodeWithTheRemoteSideIdsAndRequirement) {
  for (bool auth : {false, true}) {
    const auto target = remote(auth);
    const auto ids = pending(target, {"/tmp/a", "/tmp/b"});
    ASSERT_EQ(ids.size(), 2u);
    // Batches pile up over both rounds of the loop, so the last one belongs to this round.
    const auto& files = node_->sent.back();
    ASSERT_EQ(files.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(files[i].id, ids[i]);
      EXPECT_EQ(files[i].peer_id.value, "12D3KooWPeer");
      // The node gets the owner's id for the dropnote, not the local target id, because that is
      // the one the remote peer knows.
      EXPECT_EQ(files[i].dropnote_id.value, "owner-side-id");
      EXPECT_EQ(files[i].authentication_requirement,
                auth ? AuthenticationRequirement(AuthOtherKnowsMe{}) : AuthenticationRequirement(AuthUnauthenticated{}));
    }
    EXPECT_EQ(files[1].file_path, "/tmp/b");
  }
  EXPECT_TRUE(pending(remote(false), {}).empty());
  // The batch before this held two files, so an empty last batch proves the node was called with
  // nothing to send.
  EXPECT_TRUE(node_->sent.back().empty());
}

TEST_F(BrainActions, CreatePendingFilesForAnUnknownTargetIsADatabaseErrorAndSendsNothing) {
  auto ids = ask<client_action::CreatePendingFiles>(CreatePendingFiles{{"/tmp/a"}, InternalId("nope")});
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().display().starts_with("Database error: ")) << ids.error().display();
  // The target is looked up in the database before the node is involved, so a failed lookup leaves
  // no transfer behind.
  EXPECT_TRUE(node_->sent.empty());
}

TEST_F(BrainActions, DeletePendingFileAsksTheNodeOnlyWhileTheFileCanBeInFlight) {
  const auto target = remote(false);
  // One file for each outcome: already sent, pending but not held by the node, and pending while
  // the node fails.
  const auto ids = pending(target, {"/a", "/b", "/c"});
  // Storage and id are passed as parameters, not captured. A coroutine copies its parameters into
  // its frame, but captures stay in the lambda object, which may be gone when the coroutine
  // resumes.
  rt_.run([](std::shared_ptr<Storage> s, InternalId id) -> asio::awaitable<void> {
    auto done = co_await s->update_pending_file_status(id, FileStatus::sent());
    EXPECT_TRUE(done);
  }(ctx_.storage, ids[0]));

  EXPECT_TRUE(ask<client_action::DeletePendingFile>(ids[0]));  // Sent: the node is not asked
  EXPECT_TRUE(node_->cancelled_files.empty());

  node_->cancel_answer = false;  // Pending, and the node holds nothing: the row still goes
  EXPECT_TRUE(ask<client_action::DeletePendingFile>(ids[1]));
  EXPECT_EQ(node_->cancelled_files, std::vector<std::string>{ids[1].value});

  node_->cancel_answer = std::unexpected(NodeError::unspecified("channel closed"));
  auto refused = ask<client_action::DeletePendingFile>(ids[2]);
  ASSERT_FALSE(refused);
  // The node's failure arrives wrapped as a validation error of the database layer, unlike in
  // DeleteRemoteDropnote, where it is reported as a node error.
  EXPECT_EQ(refused.error().display(),
            "Database error: Validation error: Failed to cancel file transfer: Unspecified internal error: channel closed");
  EXPECT_TRUE(ask<client_action::GetPendingFile>(ids[2]));  // kept

  EXPECT_FALSE(ask<client_action::GetPendingFile>(ids[1]));
  auto unknown = ask<client_action::DeletePendingFile>(InternalId("unknown"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Database error: Database operation error: Read on table pending_files");
}

TEST_F(BrainActions, DeleteRemoteDropnoteCancelsByTheOwnerSideIdAndDeletesTheRecord) {
  const auto target = remote(true);
  pending(target, {"/a"});
  node_->cancel_answer = false;  // nothing in flight
  auto deleted = ask<client_action::DeleteRemoteDropnote>(target);
  ASSERT_TRUE(deleted);
  // The reply is true although the node cancelled nothing: it reports the deleted record, not the
  // transfers.
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(node_->cancelled_dropnotes, std::vector<std::string>{"owner-side-id"});
  EXPECT_FALSE(ask<client_action::GetRemoteDropnote>(target));
  auto left = ask<client_action::GetAllPendingFiles>(Unit{});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());  // pending files went with it

  const auto other = remote(false);
  node_->cancel_answer = std::unexpected(NodeError::unspecified("channel closed"));
  auto refused = ask<client_action::DeleteRemoteDropnote>(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "P2p node error: Unspecified internal error: channel closed");
  // When the node cannot confirm the cancellation, the record stays, so the deletion can be tried
  // again.
  EXPECT_TRUE(ask<client_action::GetRemoteDropnote>(other));
}

TEST_F(BrainActions, UpdateIdentityReachesTheNodeOnlyOnceStored) {
  SelfContact identity{"new-contact", "New me", some_keys(9)};
  auto refused = ask<client_action::UpdateIdentity>(identity);
  EXPECT_FALSE(refused);  // no identity stored yet
  // Storing comes before telling the node. A refused update must not leave the node with an
  // identity the database lacks.
  EXPECT_TRUE(node_->identities.empty());

  store_keys();
  EXPECT_TRUE(ask<client_action::UpdateIdentity>(identity));
  EXPECT_EQ(node_->identities, std::vector<std::string>{"new-contact"});
  auto self = ask<client_action::GetFullSelfContact>(Unit{});
  ASSERT_TRUE(self);
  // Compares id, name and keys together. The stored keys came from seed 7 and the new ones from
  // seed 9, so equality shows they were replaced too.
  EXPECT_EQ(*self, identity);
}

TEST_F(BrainActions, NodePeerIdComesFromTheStoredKeyAndNeedsKeysFirst) {
  auto before = ask<client_action::GetNodePeerId>(Unit{});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(), "Database error: The type of data queried was not yet initialized");
  store_keys();
  auto peer_id = ask<client_action::GetNodePeerId>(Unit{});
  ASSERT_TRUE(peer_id);
  // Worked out straight from the key bytes given to the database, without the brain, so the
  // comparison checks the brain's own derivation.
  const auto expected =
      libp2p::PeerId::from_public_key(libp2p::Ed25519KeyPair::from_protobuf(node_key_bytes_)->public_key()).to_string();
  EXPECT_EQ(*peer_id, expected);
  // Peer ids of Ed25519 keys share this beginning in their base58 text.
  EXPECT_TRUE(peer_id->starts_with("12D3KooW"));
}

TEST_F(BrainActions, NodeFailuresAndPlainActions) {
  // The scripted get_node_info error passes through with the node prefix added.
  auto status = ask<client_action::GetNodeStatus>(Unit{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "P2p node error: Unspecified internal error: channel closed");
  auto shutdown = ask<client_action::Shutdown>(Unit{});
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(*shutdown);

  // Created inactive, so the read below shows that the flag and the access setting both survive
  // storage.
  auto id = ask<client_action::CreateDropnote>(CreateDropnote{"Title", "Desc", Access::make_public(), false});
  ASSERT_TRUE(id);
  auto read = ask<client_action::ReadDropnote>(*id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->access, Access::make_public());
  EXPECT_FALSE(read->is_active);
  EXPECT_TRUE(ask<client_action::DeleteDropnote>(*id));
  auto missing = ask<client_action::ReadDropnote>(*id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Database error: Database operation error: Read on table dropnotes");
}

}  // namespace
}  // namespace dropnote
