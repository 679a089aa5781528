// Key protobufs and peer ids, including signature verification of whatever key parses.
#include "libp2p/crypto/peer_id.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  // The same input serves as key, message and signature, the last cut to 64 bytes at most, so
  // verify() also meets signatures that are too short.
  if (auto k = PublicKey::from_protobuf(in)) {
    (void)k->verify(in, in.first(std::min<size_t>(size, 64)));
    auto id = PeerId::from_public_key(*k);
    if (!id.matches(*k)) std::abort();
  }
  (void)Ed25519KeyPair::from_protobuf(in);
  if (auto id = PeerId::from_bytes(in)) {
    // An id accepted as bytes must survive being printed and read back.
    auto again = PeerId::from_string(id->to_string());
    if (!again || *again != *id) std::abort();
    (void)id->public_key();
  }
  (void)PeerId::from_string(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
