// The brain's only way to the P2P node: each operation is one command to the event loop.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/domain_models/domain_models.hpp"
#include "library/p2p_node/node_error.hpp"

namespace dropnote {

enum class IdentityKeyError { GenerationError, SerializationError };

class NodeHandle {
 public:
  virtual ~NodeHandle() = default;
  virtual asio::awaitable<std::expected<void, NodeError>> send_files(std::vector<FileToSend> files) = 0;
  virtual asio::awaitable<std::expected<void, NodeError>> initial_files_to_send(std::vector<FileToSend> files) = 0;
  virtual asio::awaitable<std::expected<LocalNodeInfo, NodeError>> get_node_info() = 0;
  virtual asio::awaitable<std::expected<bool, NodeError>> cancel_file(std::string file_id) = 0;
  virtual asio::awaitable<std::expected<bool, NodeError>> cancel_files_for_remote_dropnote(std::string target_dropnote_id) = 0;
  // Made locally; nothing is sent.
  virtual std::expected<std::vector<std::uint8_t>, IdentityKeyError> generate_identity_keypair() = 0;
  // Queued without waiting for the event loop.
  virtual asio::awaitable<void> update_node_identity(std::string contact_id, ContactKeys keys) = 0;
};

}  // namespace dropnote
