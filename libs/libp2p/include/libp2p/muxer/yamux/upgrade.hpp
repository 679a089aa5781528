// The stream upgrade: turns any reliable byte stream (a TCP socket, a relay circuit's stream)
// into a MuxedConnection by negotiating "/noise" with multistream-select, running the Noise XX
// handshake, negotiating "/yamux/1.0.0" and starting a Yamux session over the secured stream.
// The side in Role::Dialer proposes and initiates; Role::Listener answers.
//
// The whole upgrade must finish within `timeout`, else the byte stream is reset and the result
// is Timeout; a cancel does the same with Aborted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "libp2p/muxer/yamux/yamux.hpp"
#include "libp2p/transport/transport.hpp"

namespace libp2p::yamux {

struct UpgradeOpts {
  Role role = Role::Dialer;
  std::shared_ptr<const Ed25519KeyPair> identity;
  std::optional<PeerId> expected_peer;  // WrongPeerId when the remote proves another identity
  Multiaddr local_addr, remote_addr;
  bool relayed = false;
  asio::any_io_executor strand;  // where `raw` is used from now on, and the session runs
  std::chrono::milliseconds timeout{10000};
  std::shared_ptr<CancelToken> cancel;
  Config yamux;
};

// `raw` must be used only on `opts.strand`; the upgrade runs there.
Task<Result<std::shared_ptr<MuxedConnection>>> upgrade(std::unique_ptr<ByteStream> raw, UpgradeOpts opts);

}  // namespace libp2p::yamux
