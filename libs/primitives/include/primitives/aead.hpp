// ChaCha20-Poly1305 (RFC 8439) through OpenSSL, whose vectorised code is several times faster
// than libsodium's on bulk data, and which can seal one message from several pieces without
// joining them first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace primitives::aead {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(std::span<const uint8_t, kKeySize> key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Seals the concatenation of `pieces` into `out`, which has room for them and the tag (the
  // ciphertext comes first, then the tag). `out` may be the single piece itself.
  bool seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> ad,
            std::span<const std::span<const uint8_t>> pieces, uint8_t* out);
  // Opens `len` bytes (ciphertext, then the tag) into `out`, which may be `in`. On a failed tag
  // check the plaintext written so far is wiped and false returned.
  bool open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> ad, const uint8_t* in, size_t len,
            uint8_t* out);

 private:
  evp_cipher_ctx_st* ctx_;
};

}  // namespace primitives::aead
