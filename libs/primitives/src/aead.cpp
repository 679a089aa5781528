#include "primitives/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

namespace primitives::aead {

namespace {
// OpenSSL takes lengths as int; our messages are far below that.
int int_len(size_t n) { return static_cast<int>(n); }
}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(std::span<const uint8_t, kKeySize> key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(ctx_); }

bool ChaCha20Poly1305::seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> ad,
                            std::span<const std::span<const uint8_t>> pieces, uint8_t* out) {
  int n = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &n, ad.data(), int_len(ad.size())) != 1) return false;
  size_t done = 0;
  for (auto p : pieces) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(ctx_, out + done, &n, p.data(), int_len(p.size())) != 1) return false;
    done += static_cast<size_t>(n);
  }
  if (EVP_EncryptFinal_ex(ctx_, out + done, &n) != 1) return false;
  done += static_cast<size_t>(n);
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int_len(kTagSize), out + done) == 1;
}

bool ChaCha20Poly1305::open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> ad, const uint8_t* in,
                            size_t len, uint8_t* out) {
  if (len < kTagSize) return false;
  const size_t clen = len - kTagSize;
  // The tag is copied out first: with `out` == `in` the plaintext may overwrite it otherwise.
  uint8_t tag[kTagSize];
  std::copy(in + clen, in + len, tag);
  int n = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int_len(kTagSize), tag) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &n, ad.data(), int_len(ad.size())) == 1) &&
            (clen == 0 || EVP_DecryptUpdate(ctx_, out, &n, in, int_len(clen)) == 1) &&
            EVP_DecryptFinal_ex(ctx_, out + n, &fin) == 1;
  // OpenSSL writes the plaintext before it checks the tag: none of an unauthentic one may remain.
  if (!ok) OPENSSL_cleanse(out, clen);
  return ok;
}

}  // namespace primitives::aead
