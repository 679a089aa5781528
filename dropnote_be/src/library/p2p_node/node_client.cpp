/*
 * Turns each call on the node handle into a command for the event loop and the loop's answer back
 * into a result. A call that needs an answer makes a oneshot pair, puts the sending end into the
 * command and hands both to `exchange`, which queues the command and then waits on the receiving
 * end. Two failures are told apart: the command could not be queued, or it was queued and its
 * answer never came. Most calls report these as a NodeError, while `start_listening` and
 * `update_node_identity` abort the process. Key generation stays off the channel altogether.
 */
#include "library/p2p_node/node_client.hpp"

#include <libp2p/crypto/keys.hpp>

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"
#include "library/text/printable.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {

const log::Logger kLog("dropnote_be::library::p2p_node");
constexpr const char* kChannelClosed = "channel closed";

// The sending end comes first; the structured bindings `[tx, rx]` below depend on that order.
template <class Reply> using Pair = std::pair<runtime::OneshotSender<Reply>, runtime::OneshotReceiver<Reply>>;

template <class Reply> Pair<Reply> reply_channel() { return runtime::make_oneshot<Reply>(nullptr); }

// Queues `command` and waits for its answer; empty when either end of the exchange is gone.
template <class Reply> struct Exchange {
  // False means the command never entered the channel. True with an empty `reply` means it was
  // queued but the answering end went away, so the caller cannot tell whether the command took
  // effect.
  bool sent = false;
  std::optional<Reply> reply;
};

// `rx` must be the partner of the sender inside `command`, or the wait is for an answer nobody
// gives. `sender` is a reference held across suspension points, so its owner has to outlive the
// awaited call; the other arguments live in the coroutine frame.
template <class Reply>
asio::awaitable<Exchange<Reply>> exchange(NodeCommandSender& sender, NodeCommand command,
                                          runtime::OneshotReceiver<Reply> rx) {
  Exchange<Reply> out;
  out.sent = co_await sender.send(std::move(command));
  if (out.sent) out.reply = co_await rx.receive();
  co_return out;
}

asio::awaitable<std::expected<void, NodeError>> send_file_list(NodeCommandSender& sender, bool initial,
                                                               std::vector<FileToSend> files) {
  auto [tx, rx] = reply_channel<NodeCommandResult>();
  // Only the chosen arm is evaluated, so `files` and `tx` are each moved once.
  NodeCommand command = initial ? NodeCommand(node_command::InitialFilesToSend{std::move(files), std::move(tx)})
                                : NodeCommand(node_command::SendFiles{std::move(files), std::move(tx)});
  auto result = co_await exchange(sender, std::move(command), std::move(rx));
  if (!result.sent)
    co_return std::unexpected(NodeError::internal_communication("Could not instruct node to send file", kChannelClosed));
  // `reply` is an optional around an expected: the first test asks whether an answer came at all,
  // the second whether that answer is the event loop's error text. Swapping them would dereference
  // an empty optional.
  if (!result.reply) co_return std::unexpected(NodeError::unspecified(kChannelClosed));
  if (!*result.reply) co_return std::unexpected(NodeError::unspecified(result.reply->error()));
  co_return std::expected<void, NodeError>{};
}

asio::awaitable<std::expected<bool, NodeError>> cancel(NodeCommandSender& sender, bool whole_dropnote,
                                                       std::string id) {
  auto [tx, rx] = reply_channel<std::expected<bool, std::string>>();
  NodeCommand command = whole_dropnote
                            ? NodeCommand(node_command::CancelFilesForRemoteDropnote{std::move(id), std::move(tx)})
                            : NodeCommand(node_command::CancelFile{std::move(id), std::move(tx)});
  auto result = co_await exchange(sender, std::move(command), std::move(rx));
  if (!result.sent)
    co_return std::unexpected(NodeError::internal_communication("Could not instruct node to cancel file", kChannelClosed));
  if (!result.reply) co_return std::unexpected(NodeError::unspecified(kChannelClosed));
  if (!*result.reply) co_return std::unexpected(NodeError::unspecified(result.reply->error()));
  // The first dereference opens the optional, the second the expected. An answer of false is
  // therefore a successful result, not an error.
  co_return **result.reply;
}

}  // namespace

NodeClient::NodeClient(NodeCommandSender sender, const log::Span& span) : sender_(std::move(sender)) {
  kLog.with_span(span).info("Setup: Creating new P2P node");
}

asio::awaitable<std::expected<void, NodeError>> NodeClient::send_files(std::vector<FileToSend> files) {
  // The logging has to come before the next line, which moves the list away.
  for (const auto& f : files) kLog.info("Client: Sending file {} to peer: {}", printable_name(f.file_path), f.peer_id.value);
  co_return co_await send_file_list(sender_, false, std::move(files));
}

asio::awaitable<std::expected<void, NodeError>> NodeClient::initial_files_to_send(std::vector<FileToSend> files) {
  co_return co_await send_file_list(sender_, true, std::move(files));
}

asio::awaitable<std::expected<LocalNodeInfo, NodeError>> NodeClient::get_node_info() {
  kLog.info("Client: Getting node info");
  auto [tx, rx] = reply_channel<LocalNodeInfo>();
  NodeCommand command = node_command::GetNodeInfo{std::move(tx)};
  auto result = co_await exchange(sender_, std::move(command), std::move(rx));
  // Both channel failures give the same unspecified error here, unlike in the send and cancel
  // helpers.
  if (!result.sent || !result.reply) co_return std::unexpected(NodeError::unspecified(kChannelClosed));
  co_return std::move(*result.reply);
}

asio::awaitable<std::expected<bool, NodeError>> NodeClient::cancel_file(std::string file_id) {
  kLog.info("Client: Cancelling file {}", file_id);
  co_return co_await cancel(sender_, false, std::move(file_id));
}

asio::awaitable<std::expected<bool, NodeError>> NodeClient::cancel_files_for_remote_dropnote(
    std::string target_dropnote_id) {
  kLog.info("Client: Cancelling files for remote dropnote {}", target_dropnote_id);
  co_return co_await cancel(sender_, true, std::move(target_dropnote_id));
}

std::expected<std::vector<std::uint8_t>, IdentityKeyError> NodeClient::generate_identity_keypair() {
  // The bytes encode the whole key pair, private part included, so they must be kept out of the
  // logs.
  return libp2p::Ed25519KeyPair::generate().to_protobuf();
}

asio::awaitable<void> NodeClient::update_node_identity(std::string contact_id, ContactKeys keys) {
  kLog.info("Client: Updating identity for contact {}", contact_id);
  NodeCommand command = node_command::UpdateIdentity{std::move(contact_id), std::move(keys)};
  // The command carries no reply sender: completion means it was queued, not that the new keys are
  // in use. With no error in the return type, a closed channel ends the process.
  if (!co_await sender_.send(std::move(command))) runtime::abort_with("Command receiver not to be dropped.");
}

asio::awaitable<NodeCommandResult> NodeClient::start_listening(std::string addr) {
  auto [tx, rx] = reply_channel<NodeCommandResult>();
  NodeCommand command = node_command::StartListening{std::move(addr), std::move(tx)};
  auto result = co_await exchange(sender_, std::move(command), std::move(rx));
  if (!result.sent) runtime::abort_with("Command receiver not to be dropped.");
  if (!result.reply) runtime::abort_with("Sender not to be dropped.");
  co_return std::move(*result.reply);
}

void node_command::debug_write(std::string& out, const NodeCommand& v) {
  // One overload per alternative and no catch-all, so a new command fails to compile until it is
  // given its text here. The reply senders are left out of the output.
  struct Visitor {
    std::string& out;
    void operator()(const StartListening& c) { DebugStruct(out, "StartListening").field("addr", c.addr).finish(); }
    void operator()(const SendFiles& c) { DebugStruct(out, "SendFiles").field("files_to_send", c.files_to_send).finish(); }
    void operator()(const InitialFilesToSend& c) {
      DebugStruct(out, "InitialFilesToSend").field("files_to_send", c.files_to_send).finish();
    }
    void operator()(const GetNodeInfo&) { out += "GetNodeInfo"; }
    void operator()(const CancelFile& c) { DebugStruct(out, "CancelFile").field("file_id", c.file_id).finish(); }
    void operator()(const CancelFilesForRemoteDropnote& c) {
      DebugStruct(out, "CancelFilesForRemoteDropnote").field("target_dropnote_id", c.target_dropnote_id).finish();
    }
    void operator()(const UpdateIdentity& c) {
      DebugStruct(out, "UpdateIdentity").field("contact_id", c.contact_id).field("keys", c.keys).finish();
    }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace dropnote
