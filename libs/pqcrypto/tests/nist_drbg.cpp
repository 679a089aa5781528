#include "nist_drbg.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace pqcrypto::test {
namespace {

void aes256_ecb_block(const std::array<uint8_t, 32>& key, const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, 16) == 1 &&
              len == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES-256-ECB failed");
}

void increment(std::array<uint8_t, 16>& v) {
    for (int i = 15; i >= 0; --i) {
        if (++v[i] != 0) break;
    }
}

}  // namespace

NistDrbg::NistDrbg(std::span<const uint8_t, 48> entropy) { update(entropy.data()); }

void NistDrbg::update(const uint8_t* provided) {
    uint8_t temp[48];
    for (int i = 0; i < 3; ++i) {
        increment(v_);
        aes256_ecb_block(key_, v_.data(), temp + 16 * i);
    }
    if (provided) {
        for (int i = 0; i < 48; ++i) temp[i] ^= provided[i];
    }
    std::copy(temp, temp + 32, key_.begin());
    std::copy(temp + 32, temp + 48, v_.begin());
}

void NistDrbg::fill(std::span<uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        uint8_t block[16];
        increment(v_);
        aes256_ecb_block(key_, v_.data(), block);
        std::size_t take = std::min<std::size_t>(16, out.size() - done);
        std::copy(block, block + take, out.begin() + done);
        done += take;
    }
    update(nullptr);
}

}  // namespace pqcrypto::test
