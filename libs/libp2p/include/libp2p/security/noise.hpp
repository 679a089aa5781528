// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256, empty prologue) with the libp2p handshake payload:
// the identity key, its signature over "noise-libp2p-static-key:" || static key, and the
// stream-muxer extension. Every message is a 2-byte big-endian length and at most 65535 bytes.
// After the handshake, SecureStream carries transport messages; a failed decryption or an
// exhausted nonce ends the connection.
//
// Handshake, initiator's view:  -> e        <- e, ee, s, es, payload(responder)
//                               -> s, se, payload(initiator)         then Split()
#pragma once

#include <array>
#include <optional>

#include "libp2p/core/stream.hpp"
#include "primitives/aead.hpp"
#include "libp2p/crypto/peer_id.hpp"
#include "libp2p/security/noise_payload.hpp"

namespace libp2p::noise {

constexpr std::string_view kProtocolId = "/noise";
constexpr size_t kMaxMessage = 65535;
constexpr size_t kTagSize = 16;
constexpr size_t kMaxPlaintext = kMaxMessage - kTagSize;
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";


class CipherState {
 public:
  void set_key(const std::array<uint8_t, 32>& k) { key_ = k; has_key_ = true; n_ = 0; }
  bool has_key() const { return has_key_; }
  const std::array<uint8_t, 32>& key() const { return key_; }
  uint64_t nonce() const { return n_; }
  Result<void> encrypt(BytesView ad, BytesView plain, Bytes& out);  // appends ciphertext+tag
  Result<Bytes> decrypt(BytesView ad, BytesView cipher);

 private:
  std::array<uint8_t, 32> key_{};
  bool has_key_ = false;
  uint64_t n_ = 0;
};

// The transport phase's cipher: a key and a message counter as the nonce.
class TransportCipher {
 public:
  explicit TransportCipher(const CipherState& from) : aead_(from.key()), n_(from.nonce()) {}
  // Seals the concatenation of `pieces` (at most kMaxPlaintext bytes) into `out` (room for the
  // pieces plus the tag).
  Result<void> seal(std::span<const BytesView> pieces, uint8_t* out);
  // Opens `len` bytes (ciphertext and tag) in place; the plaintext is the first len - 16 bytes.
  Result<void> open(uint8_t* data, size_t len);

 private:
  Result<std::array<uint8_t, primitives::aead::kNonceSize>> next_nonce();
  primitives::aead::ChaCha20Poly1305 aead_;
  uint64_t n_;
};

class SecureStream final : public ByteStream {
 public:
  SecureStream(std::unique_ptr<ByteStream> inner, CipherState send, CipherState recv, Bytes leftover);
  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<void>> read_exact_append(Bytes& out, size_t n) override;
  Task<Result<void>> write(BytesView data) override;
  Task<Result<void>> write_gather(std::span<const BytesView> pieces) override;
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }
  ByteStream& inner() { return *inner_; }

 private:
  // Opens frames until some plaintext is unread; false at the peer's end of stream.
  Task<Result<bool>> fill_plain();

  std::unique_ptr<ByteStream> inner_;
  TransportCipher send_, recv_;
  // Received bytes: [plain_pos_, plain_end_) is a decrypted frame's unread plaintext, opened in
  // place; [raw_begin_, raw_end_) is ciphertext not yet opened.
  Bytes raw_;
  size_t raw_begin_ = 0, raw_end_ = 0;
  size_t plain_pos_ = 0, plain_end_ = 0;
  Bytes out_;
};

struct HandshakeResult {
  std::unique_ptr<SecureStream> stream;
  PublicKey remote_key;
  PeerId remote_peer;
  std::vector<std::string> remote_muxers;
};

// Runs the handshake over `inner`. With `expected_peer`, a remote proving another identity fails
// with WrongPeerId (the detail names the peer id it proved).
Task<Result<HandshakeResult>> handshake(std::unique_ptr<ByteStream> inner, const class libp2p::Ed25519KeyPair& identity,
                                        bool initiator, std::optional<PeerId> expected_peer,
                                        std::vector<std::string> our_muxers = {});

}  // namespace libp2p::noise
