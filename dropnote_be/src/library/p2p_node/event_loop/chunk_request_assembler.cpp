/*
 * Each call creates a separate assembler, because its decoder accumulates one request's parts.
 */
#include "library/p2p_node/event_loop/chunk_request_assembler.hpp"

namespace dropnote {

std::shared_ptr<libp2p::request_response::RequestAssembler> ChunkRequestAssembler::make() {
  return std::make_shared<ChunkRequestAssembler>();
}

}  // namespace dropnote
