#include "library/p2p_node/behaviour/request_response_behaviours.hpp"

#include <chrono>

#include "library/p2p_node/event_loop/chunk_request_assembler.hpp"

namespace dropnote {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxConcurrentStreams = 100;
// The codec's limits: a request of at most 1 MiB, a response of at most 10 MiB.
constexpr std::size_t kRequestSizeLimit = 1 << 20;
constexpr std::size_t kResponseSizeLimit = 10 << 20;

libp2p::request_response::Config protocol_config(std::string_view protocol) {
  libp2p::request_response::Config cfg;
  cfg.protocol = std::string(protocol);
  cfg.support = libp2p::request_response::ProtocolSupport::Full;
  cfg.request_timeout = kRequestTimeout;
  cfg.max_concurrent_streams = kMaxConcurrentStreams;
  cfg.request_size_limit = kRequestSizeLimit;
  cfg.response_size_limit = kResponseSizeLimit;
  return cfg;
}

// File chunks prefer a direct connection: a relay's circuit carries far less than a large file
// (2 minutes and 128 KiB per direction at a js-libp2p relay), so a chunk for a peer reached
// through a relay waits for the hole punch, at most kHolePunchWait after the relayed connection
// came, and then goes over the relayed connection: a small file crosses, a large one fails at the
// relay's limits and stays pending. A file's chunks follow one another on one connection: each
// finds its stream opened, and the window for a whole chunk granted, while the chunk before it
// was on the way.
libp2p::request_response::Config file_push_config() {
  auto cfg = protocol_config(kFilePushProtocol);
  cfg.use_relayed_connections = false;
  cfg.relayed_after = kHolePunchWait;
  cfg.prepare_next_stream = true;
  // A chunk's megabyte of CBOR is decoded while it arrives rather than after its last byte.
  cfg.request_assembler = &ChunkRequestAssembler::make;
  return cfg;
}

}  // namespace

FilePushBehaviour::FilePushBehaviour() : libp2p::RequestResponse(file_push_config()) {}
SessionEstablishmentBehaviour::SessionEstablishmentBehaviour() : libp2p::RequestResponse(protocol_config(kSessionEstablishmentProtocol)) {}

}  // namespace dropnote
