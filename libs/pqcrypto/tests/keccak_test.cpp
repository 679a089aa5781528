// Our sponges against OpenSSL's one-shot SHA-3 and SHAKE, over lengths around every rate boundary
// and with input and output cut into pieces of many sizes.
#include "pqcrypto/keccak.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

namespace pqcrypto {
namespace {

// Reference digest for the tests below. For a fixed-length hash, out_len must equal the digest
// size; for SHAKE it may be any length. The checks are EXPECT because gtest's ASSERT macros work
// only in functions returning void, so a failed call is recorded and the function carries on.
std::vector<uint8_t> openssl_digest(const EVP_MD* md, const std::vector<uint8_t>& in, std::size_t out_len) {
    std::vector<uint8_t> out(out_len);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
    if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
    } else {
        unsigned len = 0;
        // This call takes no buffer size and writes the whole digest, so out must already be large
        // enough; the length comparison comes only afterwards.
        EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
        EXPECT_EQ(len, out_len);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

std::vector<uint8_t> pattern(std::size_t len) {
    std::vector<uint8_t> v(len);
    // i * 37 alone repeats every 256 bytes. Adding i >> 8 makes neighbouring 256-byte stretches
    // differ (index 0 gives 11, index 256 gives 12), so swapped or repeated blocks change the
    // digest.
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 37 + (i >> 8) + 11);
    return v;
}

// Every rate (72, 136, 168) and the lane size, each with its neighbours.
const std::size_t input_lengths[] = {0, 1, 7, 8, 9, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1000, 4099};
// 1, 3 and 13 cut across the 8-byte lanes, 136 is a full SHA3-256 or SHAKE256 block, and 1000000
// exceeds every length used, so everything goes in a single call.
const std::size_t piece_sizes[] = {1, 3, 8, 13, 136, 1000000};

// Piece sizes must be nonzero or the loops never advance. The last piece is whatever remains: 137
// bytes in pieces of 136 go as 136 and 1. With empty input absorb is never called, so the first
// squeeze has to work on a fresh sponge.
template <class Sponge>
std::vector<uint8_t> sponge_in_pieces(const std::vector<uint8_t>& in, std::size_t out_len, std::size_t in_piece,
                                      std::size_t out_piece) {
    Sponge s;
    for (std::size_t i = 0; i < in.size(); i += in_piece) {
        s.absorb(std::span(in).subspan(i, std::min(in_piece, in.size() - i)));
    }
    std::vector<uint8_t> out(out_len);
    for (std::size_t i = 0; i < out_len; i += out_piece) {
        s.squeeze(std::span(out).subspan(i, std::min(out_piece, out_len - i)));
    }
    return out;
}

TEST(Keccak, Sha3MatchesOpenSslForEveryLengthAndPieceSize) {
    for (std::size_t len : input_lengths) {
        auto in = pattern(len);
        auto want256 = openssl_digest(EVP_sha3_256(), in, 32);
        auto want512 = openssl_digest(EVP_sha3_512(), in, 64);
        auto got256 = sha3_256(in);
        auto got512 = sha3_512(in);
        EXPECT_EQ(std::vector<uint8_t>(got256.begin(), got256.end()), want256) << "SHA3-256 of " << len;
        EXPECT_EQ(std::vector<uint8_t>(got512.begin(), got512.end()), want512) << "SHA3-512 of " << len;
        for (std::size_t piece : piece_sizes) {
            Sha3_256 h;
            // At length 0 this loop does not run, so finish() must give the digest of the empty
            // message without any update().
            for (std::size_t i = 0; i < len; i += piece) h.update(std::span(in).subspan(i, std::min(piece, len - i)));
            auto d = h.finish();
            EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), want256) << len << " in pieces of " << piece;
        }
    }
}

TEST(Keccak, ShakeMatchesOpenSslWithManySmallSqueezes) {
    const std::size_t output_lengths[] = {0, 1, 31, 32, 135, 136, 137, 168, 169, 504, 1337};
    for (std::size_t len : input_lengths) {
        auto in = pattern(len);
        for (std::size_t out_len : output_lengths) {
            auto want128 = openssl_digest(EVP_shake128(), in, out_len);
            auto want256 = openssl_digest(EVP_shake256(), in, out_len);
            for (std::size_t in_piece : piece_sizes) {
                for (std::size_t out_piece : piece_sizes) {
                    // ASSERT stops at the first mismatch; with 36 piece combinations for each pair
                    // of lengths, one fault could otherwise flood the log.
                    ASSERT_EQ(sponge_in_pieces<Shake128>(in, out_len, in_piece, out_piece), want128)
                        << "SHAKE128 in " << len << " out " << out_len << " pieces " << in_piece << "/" << out_piece;
                    ASSERT_EQ(sponge_in_pieces<Shake256>(in, out_len, in_piece, out_piece), want256)
                        << "SHAKE256 in " << len << " out " << out_len << " pieces " << in_piece << "/" << out_piece;
                }
            }
        }
        // The one-shot function takes its output length from the span it is given, here 77 bytes,
        // which is not a whole number of lanes.
        std::vector<uint8_t> one_shot(77);
        shake256(one_shot, in);
        EXPECT_EQ(one_shot, openssl_digest(EVP_shake256(), in, 77));
    }
}

TEST(Keccak, AbsorbAfterSqueezeIsRefusedAndResetStartsOver) {
    Shake128 s;
    s.absorb(pattern(10));
    uint8_t out[5];
    s.squeeze(out);
    EXPECT_THROW(s.absorb(pattern(1)), std::logic_error);

    // reset() has to drop the ten absorbed bytes as well as the squeezing state; anything left
    // over would make the output differ from a fresh digest of pattern(3).
    s.reset();
    s.absorb(pattern(3));
    std::vector<uint8_t> got(40);
    s.squeeze(got);
    EXPECT_EQ(got, openssl_digest(EVP_shake128(), pattern(3), 40));

    Sha3_512 h;
    h.update(pattern(500));
    (void)h.finish();
    // No reset is called here: finish() itself must leave the hasher ready for a new message. The
    // 500 bytes before it fill six 72-byte blocks and leave 68 buffered, so leftovers in either
    // the state or the buffer would show.
    h.update(pattern(2));
    auto d = h.finish();
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), openssl_digest(EVP_sha3_512(), pattern(2), 64));
}

}  // namespace
}  // namespace pqcrypto
