// Host keys of the foreign libp2p key types (RSA, ECDSA P-256, secp256k1), made and used for
// signing with OpenSSL, in the encodings libp2p puts in PublicKey.Data.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "libp2p/crypto/peer_id.hpp"

namespace libp2p::test {

struct Signer {
  EVP_PKEY* key = nullptr;
  ~Signer() { EVP_PKEY_free(key); }
  Bytes sign(BytesView msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  Bytes spki() const {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  Bytes compressed_point() const {
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &len);
    Bytes out(len);
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out.data(), out.size(), &len);
    // 04 || X || Y  ->  (02 | 03 by the parity of Y) || X, the form libp2p uses.
    Bytes c(out.begin(), out.begin() + 33);
    c[0] = static_cast<uint8_t>(0x02 | (out.back() & 1));
    return c;
  }
};

}  // namespace libp2p::test
