// The messages on the node command channel, from the node handle to the event loop.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/domain_models/domain_models.hpp"
#include "library/p2p_node/node_error.hpp"
#include "library/runtime/channel.hpp"
#include "library/runtime/oneshot.hpp"

namespace dropnote {

// The display text of the event loop's error, where a command can fail.
using NodeCommandResult = std::expected<void, std::string>;

namespace node_command {
struct StartListening {
  std::string addr;  // multiaddress text
  runtime::OneshotSender<NodeCommandResult> sender;
};
struct SendFiles {
  std::vector<FileToSend> files_to_send;
  runtime::OneshotSender<NodeCommandResult> sender;
};
struct InitialFilesToSend {
  std::vector<FileToSend> files_to_send;
  runtime::OneshotSender<NodeCommandResult> sender;
};
struct GetNodeInfo {
  runtime::OneshotSender<LocalNodeInfo> sender;
};
struct CancelFile {
  std::string file_id;
  runtime::OneshotSender<std::expected<bool, std::string>> sender;
};
struct CancelFilesForRemoteDropnote {
  std::string target_dropnote_id;
  runtime::OneshotSender<std::expected<bool, std::string>> sender;
};
struct UpdateIdentity {
  std::string contact_id;
  ContactKeys keys;
};
}  // namespace node_command

using NodeCommand =
    std::variant<node_command::StartListening, node_command::SendFiles, node_command::InitialFilesToSend,
                 node_command::GetNodeInfo, node_command::CancelFile, node_command::CancelFilesForRemoteDropnote,
                 node_command::UpdateIdentity>;

using NodeCommandSender = runtime::Sender<NodeCommand>;
using NodeCommandReceiver = runtime::Receiver<NodeCommand>;

inline constexpr std::size_t kNodeCommandChannelCapacity = 16;

namespace node_command {
// In the namespace of the alternatives, so that lookup from inside templates finds it.
void debug_write(std::string& out, const NodeCommand& v);
}  // namespace node_command

}  // namespace dropnote
