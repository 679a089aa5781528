// Decodes a file-push request's envelope where the request is read, part by part while it
// arrives, so that after its last byte only the opening is left. Handing each part to another
// thread instead cost more in wake-ups on the network thread than the decoding itself.
#pragma once

#include <memory>

#include "library/p2p_node/wire/envelope.hpp"
#include "libp2p/protocol/request_response_event.hpp"

namespace dropnote {

class ChunkRequestAssembler : public libp2p::request_response::RequestAssembler {
 public:
  static std::shared_ptr<libp2p::request_response::RequestAssembler> make() {
    return std::make_shared<ChunkRequestAssembler>();
  }

  void append(libp2p::Bytes part) override { decoder_.append(part); }

  // The request's size in bytes, and its envelope once, after its last part.
  std::size_t size() const { return decoder_.size(); }
  WireResult<Encrypted> finish() { return decoder_.finish(); }

 private:
  EnvelopeDecoder decoder_{MessageDirection::Request};
};

}  // namespace dropnote
