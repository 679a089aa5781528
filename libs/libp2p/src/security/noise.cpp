/*
 * Runs the Noise XX handshake over a byte stream and wraps that stream in an encrypted one. During
 * handshake(), SymmetricState carries a running transcript hash and a chaining key; both peers
 * must mix in the same values in the same order, or the next decryption fails. Each side signs its
 * Noise static key with its identity key, and verify_remote() checks that before a result is
 * returned. The final chaining key is split into one key per direction for SecureStream, which
 * sends length-prefixed frames whose nonces are implicit counters, so frames must be opened in the
 * order they were sealed.
 */
#include "libp2p/security/noise.hpp"

#include <sodium.h>

#include <cstring>

namespace libp2p::noise {

namespace {

constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
using Hash = std::array<uint8_t, 32>;

// HMAC-SHA256 over data1 followed by data2, as if they were one buffer; the second part spares
// hkdf2 a concatenation.
Hash hmac(BytesView key, BytesView data1, BytesView data2 = {}) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data1.data(), data1.size());
  if (!data2.empty()) crypto_auth_hmacsha256_update(&st, data2.data(), data2.size());
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// Noise HKDF with two outputs.
std::pair<Hash, Hash> hkdf2(const Hash& ck, BytesView ikm) {
  // The input is first condensed into temp, keyed by ck. Output one is the HMAC of byte 1 under
  // temp, and output two is the HMAC of output one followed by byte 2.
  Hash temp = hmac(ck, ikm);
  uint8_t one = 1;
  Hash o1 = hmac(temp, BytesView(&one, 1));
  uint8_t two = 2;
  Hash o2 = hmac(temp, o1, BytesView(&two, 1));
  sodium_memzero(temp.data(), temp.size());
  return {o1, o2};
}

// ck accumulates the Diffie-Hellman results and h the transcript. Until the first mix_key, cs has
// no key and handshake fields travel in the clear.
struct SymmetricState {
  Hash ck{}, h{};
  CipherState cs;

  SymmetricState() {
    // A protocol name of exactly 32 bytes is used directly as the initial hash; another length
    // would need padding or hashing. The subtracted 1 is the terminating NUL.
    static_assert(sizeof(kProtocolName) - 1 == 32);
    std::memcpy(h.data(), kProtocolName, 32);
    ck = h;
    // Even empty input changes h, since h is replaced by the hash of itself, so this step can't be
    // dropped without diverging from the peer.
    mix_hash({});  // empty prologue
  }
  void mix_hash(BytesView data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h.data(), h.size());
    crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h.data());
  }
  void mix_key(BytesView ikm) {
    auto [a, b] = hkdf2(ck, ikm);
    ck = a;
    cs.set_key(b);
  }
  // Appends to out and hashes just the bytes added. In the second handshake message out already
  // holds the 32-byte ephemeral key, so start is 32 and that key, mixed in separately, isn't
  // hashed twice.
  Result<void> encrypt_and_hash(BytesView plain, Bytes& out) {
    size_t start = out.size();
    if (cs.has_key()) {
      if (auto r = cs.encrypt(h, plain, out); !r) return r;
    } else {
      out.insert(out.end(), plain.begin(), plain.end());
    }
    mix_hash(BytesView(out).subspan(start));
    return {};
  }
  // The h used as associated data must be the one from before this ciphertext is mixed in,
  // matching the sender. The ciphertext is hashed, not the plaintext, and a failed decryption
  // leaves h unchanged.
  Result<Bytes> decrypt_and_hash(BytesView cipher) {
    Result<Bytes> plain = cs.has_key() ? cs.decrypt(h, cipher) : Bytes(cipher.begin(), cipher.end());
    if (plain) mix_hash(cipher);
    return plain;
  }
};

struct KeyPair25519 {
  std::array<uint8_t, 32> pub{}, priv{};
  KeyPair25519() {
    randombytes_buf(priv.data(), priv.size());
    crypto_scalarmult_base(pub.data(), priv.data());
  }
  ~KeyPair25519() { sodium_memzero(priv.data(), priv.size()); }
};

// The size test comes first because crypto_scalarmult reads 32 bytes from remote whatever its
// length.
Result<std::array<uint8_t, 32>> dh(const KeyPair25519& k, BytesView remote) {
  std::array<uint8_t, 32> out;
  // libsodium refuses low-order points (an all-zero result).
  if (remote.size() != 32 || crypto_scalarmult(out.data(), k.priv.data(), remote.data()) != 0)
    return fail(Errc::HandshakeFailed, "invalid X25519 public key");
  return out;
}

Task<Result<void>> write_message(ByteStream& s, const Bytes& msg) {
  // The length prefix has two bytes, so the size is checked before it is split. A 300-byte message
  // gets the prefix 1, 44, as 1 * 256 + 44 = 300.
  if (msg.size() > kMaxMessage) co_return fail(Errc::Oversized, "noise handshake message");
  Bytes framed(2 + msg.size());
  framed[0] = static_cast<uint8_t>(msg.size() >> 8);
  framed[1] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), framed.begin() + 2);
  co_return co_await s.write(framed);
}

// Reads exactly one framed message and nothing beyond it. A zero length gives an empty message, so
// callers check the minimum size themselves.
Task<Result<Bytes>> read_message(ByteStream& s) {
  uint8_t len[2];
  if (auto r = co_await read_exact(s, len); !r) co_return libp2p::unexpected(r.error());
  Bytes msg((len[0] << 8) | len[1]);
  if (auto r = co_await read_exact(s, msg); !r) co_return libp2p::unexpected(r.error());
  co_return msg;
}

// Checks the remote's payload against its static key and returns its identity.
Result<HandshakeResult> verify_remote(BytesView payload_bytes, BytesView remote_static,
                                      const std::optional<PeerId>& expected) {
  auto payload = decode_payload(payload_bytes);
  if (!payload) return libp2p::unexpected(payload.error());
  auto key = PublicKey::from_protobuf(payload->identity_key);
  if (!key) return fail(Errc::HandshakeFailed, "identity key: " + key.error().message());
  // The signature covers the prefix plus the Noise static key, which ties the key proven in this
  // handshake to the long-term identity.
  Bytes signed_data(kSignaturePrefix.begin(), kSignaturePrefix.end());
  signed_data.insert(signed_data.end(), remote_static.begin(), remote_static.end());
  if (auto v = key->verify(signed_data, payload->identity_sig); !v)
    return fail(Errc::HandshakeFailed, "static key signature: " + v.error().message());
  // The id is derived before key is moved into the result. Without an expected peer any valid
  // identity is accepted; on a mismatch the error carries the id that was found.
  PeerId id = PeerId::from_public_key(*key);
  if (expected && *expected != id) return fail(Errc::WrongPeerId, id.to_string());
  // The stream stays null here; handshake() fills it in once the transport keys exist.
  HandshakeResult r{nullptr, std::move(*key), std::move(id), std::move(payload->stream_muxers)};
  return r;
}

}  // namespace


Result<void> CipherState::encrypt(BytesView ad, BytesView plain, Bytes& out) {
  if (n_ == UINT64_MAX) return fail(Errc::ProtocolViolation, "noise nonce exhausted");
  uint8_t nonce[12] = {};
  // The nonce is four zero bytes followed by the counter in little-endian order: for n_ = 258,
  // bytes 4 and 5 are 2 and 1. The maximum counter value is refused, so the counter never wraps to
  // reuse a nonce under one key.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
  size_t start = out.size();
  out.resize(start + plain.size() + kTagSize);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + start, &clen, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key_.data());
  ++n_;
  return {};
}

Result<Bytes> CipherState::decrypt(BytesView ad, BytesView cipher) {
  if (n_ == UINT64_MAX) return fail(Errc::ProtocolViolation, "noise nonce exhausted");
  // Rejecting short input first keeps the subtraction that sizes the output from underflowing.
  if (cipher.size() < kTagSize) return fail(Errc::HandshakeFailed, "noise message shorter than its tag");
  uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
  Bytes out(cipher.size() - kTagSize);
  unsigned long long plen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &plen, nullptr, cipher.data(), cipher.size(), ad.data(),
                                                ad.size(), nonce, key_.data()) != 0)
    return fail(Errc::HandshakeFailed, "noise decryption failed");
  // Reached only after the tag was verified, so a failed decryption doesn't advance the counter.
  ++n_;
  return out;
}

// Hands out each counter value once, advancing before the cipher runs. Unlike in CipherState, a
// failed seal or open therefore still uses up its nonce.
Result<std::array<uint8_t, primitives::aead::kNonceSize>> TransportCipher::next_nonce() {
  if (n_ == UINT64_MAX) return fail(Errc::ProtocolViolation, "noise nonce exhausted");
  std::array<uint8_t, primitives::aead::kNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
  ++n_;
  return nonce;
}

// out must have room for all the pieces plus kTagSize bytes; write_gather sizes its buffer
// accordingly.
Result<void> TransportCipher::seal(std::span<const BytesView> pieces, uint8_t* out) {
  auto nonce = next_nonce();
  if (!nonce) return libp2p::unexpected(nonce.error());
  if (!aead_.seal(*nonce, {}, pieces, out)) return fail(Errc::Io, "noise encryption failed");
  return {};
}

// Decrypts in place, so the plaintext replaces the start of the ciphertext and is len - kTagSize
// bytes long. A frame too short for a tag is refused before it takes a nonce.
Result<void> TransportCipher::open(uint8_t* data, size_t len) {
  if (len < kTagSize) return fail(Errc::HandshakeFailed, "noise message shorter than its tag");
  auto nonce = next_nonce();
  if (!nonce) return libp2p::unexpected(nonce.error());
  if (!aead_.open(*nonce, {}, data, len, data)) return fail(Errc::HandshakeFailed, "noise decryption failed");
  return {};
}

SecureStream::SecureStream(std::unique_ptr<ByteStream> inner, CipherState send, CipherState recv, Bytes leftover)
    : inner_(std::move(inner)), send_(send), recv_(recv) {
  // Room for four frames of kMaxMessage with their prefixes, so one read can bring in several.
  // leftover counts as ciphertext already received and must fit in this buffer.
  raw_.resize(4 * (kMaxMessage + 2));
  std::copy(leftover.begin(), leftover.end(), raw_.begin());
  raw_end_ = leftover.size();
}

// Makes sure unread plaintext is available: true means plain_pos_ < plain_end_, false means the
// stream ended on a frame boundary. A frame with empty plaintext leaves the range empty, so the
// loop moves on to the next one instead of reporting an end.
Task<Result<bool>> SecureStream::fill_plain() {
  while (plain_pos_ >= plain_end_) {
    // Open the next complete frame in the raw buffer, reading more when none is complete.
    size_t avail = raw_end_ - raw_begin_;
    if (avail >= 2) {
      size_t len = (raw_[raw_begin_] << 8) | raw_[raw_begin_ + 1];
      if (avail >= 2 + len) {
        uint8_t* frame = raw_.data() + raw_begin_ + 2;
        if (auto r = recv_.open(frame, len); !r) co_return libp2p::unexpected(r.error());
        plain_pos_ = raw_begin_ + 2;
        plain_end_ = plain_pos_ + len - kTagSize;
        raw_begin_ += 2 + len;
        continue;
      }
    }
    // Moves the partial frame to the front to make room for the read. This can't overwrite
    // undelivered plaintext, because the loop only gets here once the plaintext range is used up.
    if (raw_begin_ > 0) {
      std::memmove(raw_.data(), raw_.data() + raw_begin_, avail);
      raw_begin_ = 0;
      raw_end_ = avail;
    }
    plain_pos_ = plain_end_ = 0;
    auto n = co_await inner_->read_some(std::span(raw_).subspan(raw_end_));
    if (!n) co_return libp2p::unexpected(n.error());
    if (*n == 0) {
      // Bytes left over at this point belong to an incomplete frame, so the stream was cut off
      // rather than closed between frames.
      if (avail != 0) co_return fail(Errc::Eof, "inside a noise frame");
      co_return false;
    }
    raw_end_ += *n;
  }
  co_return true;
}

Task<Result<size_t>> SecureStream::read_some(std::span<uint8_t> buf) {
  auto more = co_await fill_plain();
  if (!more) co_return libp2p::unexpected(more.error());
  if (!*more) co_return size_t{0};
  // Delivers from one frame at most, so a call may return less than asked even when more frames
  // are buffered.
  size_t n = std::min(buf.size(), plain_end_ - plain_pos_);
  std::memcpy(buf.data(), raw_.data() + plain_pos_, n);
  plain_pos_ += n;
  co_return n;
}

// Appends exactly n bytes, crossing frames as needed: with n = 100 and 60 bytes left in the
// current frame, it takes 60, opens the next and takes up to 40. On failure out returns to its old
// size, but bytes already taken are gone from the stream. Here an end of stream is an error even
// between frames.
Task<Result<void>> SecureStream::read_exact_append(Bytes& out, size_t n) {
  const size_t at = out.size();
  out.reserve(at + n);
  while (n > 0) {
    auto more = co_await fill_plain();
    if (!more || !*more) {
      out.resize(at);
      if (!more) co_return libp2p::unexpected(more.error());
      co_return fail(Errc::Eof);
    }
    const size_t take = std::min(n, plain_end_ - plain_pos_);
    out.insert(out.end(), raw_.data() + plain_pos_, raw_.data() + plain_pos_ + take);
    plain_pos_ += take;
    n -= take;
  }
  co_return Result<void>{};
}

Task<Result<void>> SecureStream::write(BytesView data) {
  BytesView one[1] = {data};
  co_return co_await write_gather(one);
}

// Seals the pieces as one continuous byte sequence into out_, then sends all frames with a single
// inner write. Because out_ is reused, a second write must not start before this one finishes.
Task<Result<void>> SecureStream::write_gather(std::span<const BytesView> pieces) {
  size_t total = 0;
  for (BytesView p : pieces) total += p.size();
  // Rounds up: kMaxPlaintext + 1 bytes need two frames, the second holding one byte. An empty
  // total gives no frames.
  const size_t frames = (total + kMaxPlaintext - 1) / kMaxPlaintext;
  // Grown, never shrunk: a batch after a small write would otherwise zero-fill it all again.
  const size_t size = total + frames * (2 + kTagSize);
  if (out_.size() < size) out_.resize(size);
  size_t at = 0, piece = 0, offset = 0;
  std::vector<BytesView> parts;
  for (size_t left = total; left > 0;) {
    const size_t n = std::min(left, kMaxPlaintext);
    // The pieces (or parts of them) that make up this frame's plaintext.
    parts.clear();
    // piece and offset persist across frames, so a piece larger than the room left is split and
    // continued in the next frame. An empty piece adds nothing and is stepped over, since offset 0
    // already equals its size.
    for (size_t want = n; want > 0;) {
      BytesView p = pieces[piece].subspan(offset);
      size_t take = std::min(want, p.size());
      if (take > 0) parts.push_back(p.first(take));
      want -= take;
      offset += take;
      if (offset == pieces[piece].size()) {
        ++piece;
        offset = 0;
      }
    }
    const size_t len = n + kTagSize;
    out_[at] = static_cast<uint8_t>(len >> 8);
    out_[at + 1] = static_cast<uint8_t>(len);
    if (auto r = send_.seal(parts, out_.data() + at + 2); !r) co_return r;
    at += 2 + len;
    left -= n;
  }
  // Sends size bytes rather than all of out_, whose tail may hold frames from an earlier, larger
  // batch.
  co_return co_await inner_->write(BytesView(out_.data(), size));
}

Task<Result<HandshakeResult>> handshake(std::unique_ptr<ByteStream> inner, const Ed25519KeyPair& identity,
                                        bool initiator, std::optional<PeerId> expected_peer,
                                        std::vector<std::string> our_muxers) {
  // Must precede the key pairs below, which draw random bytes from libsodium.
  ensure_sodium();
  SymmetricState ss;
  // Both key pairs are new for each handshake; the lasting identity enters only through the
  // signature over s.pub.
  KeyPair25519 e, s;
  HandshakePayload ours;
  ours.identity_key = identity.public_key().to_protobuf();
  Bytes to_sign(kSignaturePrefix.begin(), kSignaturePrefix.end());
  to_sign.insert(to_sign.end(), s.pub.begin(), s.pub.end());
  auto sig = identity.sign(to_sign);
  ours.identity_sig.assign(sig.begin(), sig.end());
  ours.stream_muxers = std::move(our_muxers);
  Bytes our_payload = encode_payload(ours);
  ByteStream& io = *inner;
  Result<HandshakeResult> remote = fail(Errc::HandshakeFailed);

  auto bad = [](const char* what) { return fail(Errc::HandshakeFailed, what); };

  if (initiator) {
    // -> e
    Bytes m1(e.pub.begin(), e.pub.end());
    ss.mix_hash(e.pub);
    // No key is set yet, so the empty payload adds no bytes, but it still updates the hash as the
    // responder's decrypt_and_hash does.
    if (auto r = ss.encrypt_and_hash({}, m1); !r) co_return libp2p::unexpected(r.error());
    if (auto r = co_await write_message(io, m1); !r) co_return libp2p::unexpected(r.error());
    // <- e, ee, s, es, payload
    auto m2 = co_await read_message(io);
    if (!m2) co_return libp2p::unexpected(m2.error());
    // 32 bytes of ephemeral key, 48 of encrypted static key (32 plus a 16-byte tag) and at least a
    // tag for the payload, which therefore starts at offset 80.
    if (m2->size() < 32 + 48 + kTagSize) co_return bad("second message too short");
    BytesView rest = *m2;
    BytesView re = rest.first(32);
    ss.mix_hash(re);
    auto ee = dh(e, re);
    if (!ee) co_return libp2p::unexpected(ee.error());
    ss.mix_key(*ee);
    auto rs = ss.decrypt_and_hash(rest.subspan(32, 48));
    if (!rs) co_return libp2p::unexpected(rs.error());
    auto es = dh(e, *rs);
    if (!es) co_return libp2p::unexpected(es.error());
    ss.mix_key(*es);
    auto payload = ss.decrypt_and_hash(rest.subspan(80));
    if (!payload) co_return libp2p::unexpected(payload.error());
    // The responder's identity is checked before the initiator sends its own static key and
    // payload.
    remote = verify_remote(*payload, *rs, expected_peer);
    if (!remote) co_return libp2p::unexpected(remote.error());
    // -> s, se, payload
    Bytes m3;
    if (auto r = ss.encrypt_and_hash(s.pub, m3); !r) co_return libp2p::unexpected(r.error());
    // re is a view into m2, which is still alive here. The responder reaches the same secret with
    // dh(e, *rs).
    auto se = dh(s, re);
    if (!se) co_return libp2p::unexpected(se.error());
    ss.mix_key(*se);
    if (auto r = ss.encrypt_and_hash(our_payload, m3); !r) co_return libp2p::unexpected(r.error());
    if (auto r = co_await write_message(io, m3); !r) co_return libp2p::unexpected(r.error());
  } else {
    // -> e
    auto m1 = co_await read_message(io);
    if (!m1) co_return libp2p::unexpected(m1.error());
    if (m1->size() < 32) co_return bad("first message too short");
    BytesView re = BytesView(*m1).first(32);
    ss.mix_hash(re);
    // Still unencrypted: bytes after the ephemeral key enter the transcript, but their content is
    // otherwise ignored.
    if (auto p = ss.decrypt_and_hash(BytesView(*m1).subspan(32)); !p) co_return libp2p::unexpected(p.error());
    // <- e, ee, s, es, payload
    Bytes m2(e.pub.begin(), e.pub.end());
    ss.mix_hash(e.pub);
    auto ee = dh(e, re);
    if (!ee) co_return libp2p::unexpected(ee.error());
    ss.mix_key(*ee);
    if (auto r = ss.encrypt_and_hash(s.pub, m2); !r) co_return libp2p::unexpected(r.error());
    // Matches the initiator's dh(e, *rs), with the private and public halves swapped.
    auto es = dh(s, re);
    if (!es) co_return libp2p::unexpected(es.error());
    ss.mix_key(*es);
    if (auto r = ss.encrypt_and_hash(our_payload, m2); !r) co_return libp2p::unexpected(r.error());
    if (auto r = co_await write_message(io, m2); !r) co_return libp2p::unexpected(r.error());
    // -> s, se, payload
    auto m3 = co_await read_message(io);
    if (!m3) co_return libp2p::unexpected(m3.error());
    if (m3->size() < 48 + kTagSize) co_return bad("third message too short");
    auto rs = ss.decrypt_and_hash(BytesView(*m3).first(48));
    if (!rs) co_return libp2p::unexpected(rs.error());
    auto se = dh(e, *rs);
    if (!se) co_return libp2p::unexpected(se.error());
    ss.mix_key(*se);
    auto payload = ss.decrypt_and_hash(BytesView(*m3).subspan(48));
    if (!payload) co_return libp2p::unexpected(payload.error());
    // The responder learns who the initiator is only from this third message, after it has already
    // revealed its own identity.
    remote = verify_remote(*payload, *rs, expected_peer);
    if (!remote) co_return libp2p::unexpected(remote.error());
  }

  // Both sides now hold the same ck, so they derive the same two keys: k1 for initiator to
  // responder, k2 for the reverse.
  auto [k1, k2] = hkdf2(ss.ck, {});
  CipherState c1, c2;
  c1.set_key(k1);
  c2.set_key(k2);
  sodium_memzero(k1.data(), k1.size());
  sodium_memzero(k2.data(), k2.size());
  // The roles swap the ciphers so that one side's sending key is the other's receiving key.
  // Leftover is empty because read_message never reads past its message.
  remote->stream = std::make_unique<SecureStream>(std::move(inner), initiator ? c1 : c2, initiator ? c2 : c1, Bytes{});
  co_return std::move(*remote);
}

}  // namespace libp2p::noise
