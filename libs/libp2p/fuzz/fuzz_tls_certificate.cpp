// The libp2p TLS certificate check on whatever bytes a peer presents, and the SignedKey
// extension parser on its own (with a round trip of what parses).
#include "libp2p/security/tls_certificate.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace libp2p;
  BytesView in(data, size);
  if (auto k = tls::decode_signed_key(in)) {
    if (tls::encode_signed_key(*k) != Bytes(in.begin(), in.end())) std::abort();
  }
  if (auto v = tls::verify_certificate(in)) {
    if (!v->peer.matches(v->key)) std::abort();
  }
  return 0;
}
