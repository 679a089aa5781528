/*
 * Derives peer ids from public keys and converts them to and from text. An id is held as multihash
 * bytes: a short key is embedded whole, a longer one is replaced by its SHA-256 digest. Both text
 * forms end in from_bytes, which validates the multihash before an id is made.
 */
#include "libp2p/crypto/peer_id.hpp"

#include <openssl/sha.h>

namespace libp2p {

namespace {
constexpr uint64_t kIdentity = 0x00;
constexpr uint64_t kSha256 = 0x12;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes enc = key.to_protobuf();
  PeerId id;
  // An Ed25519 key encodes to 36 bytes: two tags, the type and the length take 4, the key 32.
  if (enc.size() <= kMaxIdentityLength) {
    varint::append(id.bytes_, kIdentity);
    varint::append(id.bytes_, enc.size());
    id.bytes_.insert(id.bytes_.end(), enc.begin(), enc.end());
  } else {
    // One code byte, one length byte and 32 digest bytes. Both header values are below 128, so
    // each is its own varint.
    id.bytes_.assign(34, 0);
    id.bytes_[0] = static_cast<uint8_t>(kSha256);
    id.bytes_[1] = 32;
    SHA256(enc.data(), enc.size(), id.bytes_.data() + 2);
  }
  return id;
}

Result<PeerId> PeerId::from_bytes(BytesView mh) {
  if (mh.size() > kMaxBytes) return fail(Errc::Oversized, "peer id");
  BytesView in = mh;
  auto code = varint::decode(in);
  if (!code) return libp2p::unexpected(code.error());
  auto len = varint::decode(in);
  if (!len) return libp2p::unexpected(len.error());
  // Both decodes have advanced in, so what is left has to be exactly the digest; trailing bytes
  // fail.
  if (*len != in.size()) return fail(Errc::Malformed, "multihash length");
  if (*code == kSha256) {
    if (*len != 32) return fail(Errc::Malformed, "sha2-256 digest length");
  } else if (*code == kIdentity) {
    if (*len > kMaxIdentityLength) return fail(Errc::Malformed, "identity multihash too long");
    auto key = PublicKey::from_protobuf(in);
    if (!key) return fail(Errc::Malformed, "identity multihash does not hold a public key");
  } else {
    return fail(Errc::Unsupported, "multihash code " + std::to_string(*code));
  }
  PeerId id;
  id.bytes_.assign(mh.begin(), mh.end());
  return id;
}

Result<PeerId> PeerId::from_string(std::string_view text) {
  if (text.empty()) return fail(Errc::Malformed, "empty peer id");
  // In base58btc the leading zero byte of an identity multihash becomes '1', and the bytes 12 20
  // of a SHA-256 one become "Qm".
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto raw = base58btc_decode(text);
    if (!raw) return libp2p::unexpected(raw.error());
    return from_bytes(*raw);
  }
  if (text[0] != 'b') return fail(Errc::Unsupported, "peer id multibase");
  auto raw = base32_decode(text.substr(1));
  if (!raw) return libp2p::unexpected(raw.error());
  BytesView in = *raw;
  auto version = varint::decode(in);
  if (!version) return libp2p::unexpected(version.error());
  auto codec = varint::decode(in);
  if (!codec) return libp2p::unexpected(codec.error());
  if (*version != 1 || *codec != kLibp2pKeyCodec) return fail(Errc::Malformed, "peer id CID");
  return from_bytes(in);
}

std::string PeerId::to_string() const { return base58btc_encode(bytes_); }

std::string PeerId::to_cid_string() const {
  Bytes cid;
  varint::append(cid, 1);
  varint::append(cid, kLibp2pKeyCodec);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  // The "b" marks base32 in multibase; from_string strips it before decoding.
  return "b" + base32_encode(cid);
}

std::optional<PublicKey> PeerId::public_key() const {
  if (bytes_.size() < 2 || bytes_[0] != kIdentity) return std::nullopt;
  // Skips code and length as one byte each, which holds while kMaxIdentityLength stays below 128.
  auto key = PublicKey::from_protobuf(BytesView(bytes_).subspan(2));
  if (!key) return std::nullopt;
  return *key;
}

// Derives the id again and compares, so it also works for hashed ids, from which no key can be
// recovered.
bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

std::ostream& operator<<(std::ostream& os, const PeerId& p) { return os << "PeerId(\"" << p.to_string() << "\")"; }

}  // namespace libp2p
