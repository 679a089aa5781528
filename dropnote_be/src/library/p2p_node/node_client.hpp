// The node handle: every operation but two is one command to the event loop and one answer.
#pragma once

#include "library/logging/log.hpp"
#include "library/p2p_node/node_command.hpp"
#include "library/p2p_node/node_handle.hpp"

namespace dropnote {

class NodeClient final : public NodeHandle {
 public:
  // Logs "Setup: Creating new P2P node" inside `span`; copies share the channel and log nothing.
  explicit NodeClient(NodeCommandSender sender, const log::Span& span = nullptr);
  NodeClient(const NodeClient&) = default;

  asio::awaitable<std::expected<void, NodeError>> send_files(std::vector<FileToSend> files) override;
  asio::awaitable<std::expected<void, NodeError>> initial_files_to_send(std::vector<FileToSend> files) override;
  asio::awaitable<std::expected<LocalNodeInfo, NodeError>> get_node_info() override;
  asio::awaitable<std::expected<bool, NodeError>> cancel_file(std::string file_id) override;
  asio::awaitable<std::expected<bool, NodeError>> cancel_files_for_remote_dropnote(
      std::string target_dropnote_id) override;
  std::expected<std::vector<std::uint8_t>, IdentityKeyError> generate_identity_keypair() override;
  asio::awaitable<void> update_node_identity(std::string contact_id, ContactKeys keys) override;

  // Start-up only: answers the event loop's listen result unchanged.
  asio::awaitable<NodeCommandResult> start_listening(std::string addr);

 private:
  NodeCommandSender sender_;
};

}  // namespace dropnote
