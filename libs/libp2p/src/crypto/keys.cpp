/*
 * Parses, writes and verifies with public keys of four types, and creates, stores and signs with
 * Ed25519 pairs. Keys travel as a two-field protobuf, read for both public and private keys by one
 * strict parser. Ed25519 work goes to libsodium, which has to be initialised first; the other
 * types are turned into an OpenSSL key and share one SHA-256 verification routine. Failures on
 * outside input are returned as Result errors.
 */
#include "libp2p/crypto/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstdlib>
#include <algorithm>
#include <memory>

namespace libp2p {

void ensure_sodium() {
  // The static initialiser runs once even with concurrent callers. sodium_init returns 1 if the
  // library was already set up, which counts as success here.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no randomness source: nothing can run safely
}

const char* key_type_name(KeyType t) {
  switch (t) {
    case KeyType::Rsa: return "Rsa";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::Ecdsa: return "Ecdsa";
  }
  return "Unknown";
}

namespace {

struct KeyFields {
  KeyType type;
  // A view, not a copy: callers copy out what they keep while the input is still alive.
  BytesView data;
};

// Both fields are required, each exactly once, and no others: a key has one encoding.
Result<KeyFields> parse_key_protobuf(BytesView in) {
  pb::Reader r(in);
  std::optional<uint64_t> type;
  std::optional<BytesView> data;
  for (;;) {
    auto f = r.next();
    if (!f) return libp2p::unexpected(f.error());
    if (!*f) break;
    auto& fld = **f;
    if (fld.number == 1 && fld.wire_type == 0 && !type) type = fld.varint;
    else if (fld.number == 2 && fld.wire_type == 2 && !data) data = fld.bytes;
    else return fail(Errc::Malformed, "key protobuf: unexpected or repeated field");
  }
  if (!type || !data) return fail(Errc::Malformed, "key protobuf: missing field");
  // Tested before the cast, so a number above 3 never becomes a KeyType.
  if (*type > 3) return fail(Errc::Unsupported, "key type " + std::to_string(*type));
  return KeyFields{static_cast<KeyType>(*type), *data};
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null on any failure. The builder keeps only a pointer to the point's bytes until
// OSSL_PARAM_BLD_to_param copies them, so point has to stay alive up to that call.
PkeyPtr secp256k1_from_point(BytesView point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // The result needs no test of its own: a failed step leaves pkey null, which is caught after the
  // cleanup.
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!pkey) return nullptr;
  // fromdata does not check the point is on the curve; the public-key check does.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  bool valid = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!valid) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return PkeyPtr(pkey);
}

Result<void> openssl_verify(EVP_PKEY* pkey, BytesView msg, BytesView sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1)
    return fail(Errc::Unsupported, "cannot set up signature verification");
  // 1 means a valid signature, 0 a mismatch and a negative value an error such as bad encoding;
  // the last two both become BadSignature. With the default settings RSA uses PKCS#1 v1.5 padding
  // and EC signatures are DER.
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
  if (rc != 1) return fail(Errc::BadSignature);
  return {};
}

}  // namespace

Result<PublicKey> PublicKey::from_protobuf(BytesView in) {
  auto f = parse_key_protobuf(in);
  if (!f) return libp2p::unexpected(f.error());
  if (f->data.size() > kMaxData) return fail(Errc::Oversized, "public key data");
  if (f->type == KeyType::Ed25519 && f->data.size() != 32)
    return fail(Errc::Malformed, "Ed25519 public key length " + std::to_string(f->data.size()));
  // 33 bytes is the compressed point form, so a 65-byte uncompressed point is refused. RSA and
  // ECDSA data is only size-limited here; its DER is first parsed in verify().
  if (f->type == KeyType::Secp256k1 && f->data.size() != 33)
    return fail(Errc::Malformed, "secp256k1 public key length " + std::to_string(f->data.size()));
  return PublicKey{f->type, Bytes(f->data.begin(), f->data.end())};
}

Bytes PublicKey::to_protobuf() const {
  pb::Writer w;
  // The order, type before data, has to stay fixed: PeerId::from_public_key embeds or hashes these
  // bytes, so another order would give the same key another id.
  w.varint_field(1, static_cast<uint64_t>(type));
  w.bytes_field(2, data);
  return w.take();
}

Result<void> PublicKey::verify(BytesView msg, BytesView sig) const {
  switch (type) {
    case KeyType::Ed25519: {
      ensure_sodium();
      // libsodium takes bare pointers and reads 32 key bytes and 64 signature bytes, so both
      // lengths are checked before the call. A wrong key length is reported as BadSignature too.
      if (data.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES)
        return fail(Errc::BadSignature, "Ed25519 signature length");
      if (crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), data.data()) != 0)
        return fail(Errc::BadSignature);
      return {};
    }
    case KeyType::Rsa:
    case KeyType::Ecdsa: {
      const unsigned char* p = data.data();
      PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size())));
      // d2i_PUBKEY moves p past what it parsed; if p stops short of the end, there are trailing
      // bytes and the key is refused.
      if (!pkey || p != data.data() + data.size()) return fail(Errc::Malformed, "PKIX public key");
      int id = EVP_PKEY_get_base_id(pkey.get());
      if (type == KeyType::Rsa) {
        if (id != EVP_PKEY_RSA) return fail(Errc::Malformed, "not an RSA key");
        int bits = EVP_PKEY_get_bits(pkey.get());
        // Both bounds are inclusive. The size is known only after parsing, so the check sits here
        // and not in from_protobuf.
        if (bits < static_cast<int>(kMinRsaBits) || bits > static_cast<int>(kMaxRsaBits))
          return fail(Errc::Unsupported, "RSA key size " + std::to_string(bits));
      } else if (id != EVP_PKEY_EC) {
        return fail(Errc::Malformed, "not an EC key");
      }
      return openssl_verify(pkey.get(), msg, sig);
    }
    case KeyType::Secp256k1: {
      PkeyPtr pkey = secp256k1_from_point(data);
      if (!pkey) return fail(Errc::Malformed, "secp256k1 point");
      return openssl_verify(pkey.get(), msg, sig);
    }
  }
  // Reached only if type holds a value outside the cases above.
  return fail(Errc::Unsupported, "key type");
}

std::ostream& operator<<(std::ostream& os, const PublicKey& k) {
  return os << "PublicKey { type: " << key_type_name(k.type) << ", data: " << hex(k.data) << " }";
}

Ed25519KeyPair Ed25519KeyPair::generate() {
  ensure_sodium();
  Ed25519KeyPair k;
  crypto_sign_keypair(k.public_.data(), k.secret_.data());
  return k;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(const std::array<uint8_t, 32>& seed) {
  ensure_sodium();
  Ed25519KeyPair k;
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  return k;
}

Result<Ed25519KeyPair> Ed25519KeyPair::from_protobuf(BytesView in) {
  auto f = parse_key_protobuf(in);
  if (!f) return libp2p::unexpected(f.error());
  if (f->type != KeyType::Ed25519) return fail(Errc::Unsupported, "private key type must be Ed25519");
  // The 64 bytes are the 32-byte seed followed by the 32-byte public key.
  if (f->data.size() != 64) return fail(Errc::Malformed, "Ed25519 private key length");
  std::array<uint8_t, 32> seed;
  std::copy_n(f->data.begin(), 32, seed.begin());
  auto k = from_seed(seed);
  // Wipes the local copy before either return below; a plain memset could be optimised away.
  sodium_memzero(seed.data(), seed.size());
  // The pair was rebuilt from the seed alone, so a stored public half that belongs to another seed
  // is caught here instead of being silently replaced.
  if (!std::equal(k.public_.begin(), k.public_.end(), f->data.begin() + 32))
    return fail(Errc::Malformed, "Ed25519 private key: public half does not match seed");
  return k;
}

Bytes Ed25519KeyPair::to_protobuf() const {
  pb::Writer w;
  w.varint_field(1, static_cast<uint64_t>(KeyType::Ed25519));
  // secret_ is libsodium's 64-byte form, seed then public key, which is the layout from_protobuf
  // expects back.
  w.bytes_field(2, secret_);
  return w.take();
}

PublicKey Ed25519KeyPair::public_key() const {
  return PublicKey{KeyType::Ed25519, Bytes(public_.begin(), public_.end())};
}

std::array<uint8_t, 64> Ed25519KeyPair::sign(BytesView msg) const {
  std::array<uint8_t, 64> sig;
  // The null argument skips the length output, since a detached signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), secret_.data());
  return sig;
}

std::ostream& operator<<(std::ostream& os, const Ed25519KeyPair& k) {
  // Only the public half is printed, which keeps the secret out of logs.
  return os << "Ed25519KeyPair { public: " << hex(k.public_bytes()) << " }";
}

}  // namespace libp2p
