// The Noise handshake payload, then the identity key inside it.
#include "libp2p/crypto/keys.hpp"
#include "libp2p/security/noise_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  if (auto p = noise::decode_payload(BytesView(data, size))) {
    if (auto k = PublicKey::from_protobuf(p->identity_key)) (void)k->verify(p->identity_key, p->identity_sig);
    (void)noise::decode_payload(noise::encode_payload(*p));
  }
  return 0;
}
