// The libp2p TLS certificate, made and checked with OpenSSL's X.509 code (the TLS session itself
// runs on GnuTLS, which receives the DER forms).
#include "libp2p/security/tls_certificate.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>

namespace libp2p::tls {

namespace {

// The free function is a template argument, so the deleter carries no state and an early return
// below still releases the OpenSSL object.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Extensions a certificate may mark critical: those every TLS stack understands. Anything else
// critical besides SignedKey makes us refuse the certificate.
constexpr std::array<const char*, 6> kKnownCriticalOids = {
    "2.5.29.19",  // basicConstraints
    "2.5.29.15",  // keyUsage
    "2.5.29.37",  // extKeyUsage
    "2.5.29.17",  // subjectAltName
    "2.5.29.14",  // subjectKeyIdentifier
    "2.5.29.35",  // authorityKeyIdentifier
};

// Lengths under 128 take one byte. Longer ones get 0x80 plus the byte count, then the bytes from
// high to low: 300 fills tmp with 2c 01, so k is 2 and the output is 82 01 2c.
void put_der_length(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  for (size_t v = n; v; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

void put_tlv(Bytes& out, uint8_t tag, BytesView value) {
  out.push_back(tag);
  put_der_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Reads one DER tag-length-value with the expected tag from `in`, advancing it.
Result<BytesView> take_tlv(BytesView& in, uint8_t tag) {
  if (in.size() < 2) return fail(Errc::Truncated, "SignedKey");
  if (in[0] != tag) return fail(Errc::Malformed, "SignedKey: unexpected tag");
  // Assumes the short form: one tag byte and one length byte. The long form below replaces len and
  // moves pos past its extra bytes.
  size_t pos = 2, len = in[1];
  if (len & 0x80) {
    size_t k = len & 0x7f;
    // A count of zero is BER's indefinite form, which DER forbids. The cap of four bytes keeps len
    // within 32 bits, so the shifts cannot overflow.
    if (k == 0 || k > 4) return fail(Errc::Malformed, "SignedKey: length form");
    if (in.size() < 2 + k) return fail(Errc::Truncated, "SignedKey");
    if (in[2] == 0) return fail(Errc::Malformed, "SignedKey: non-minimal length");
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | in[2 + i];
    // DER allows one encoding per length, so a value that fits the short form must use it: 81 05
    // is refused, 81 80 is accepted.
    if (len < 0x80) return fail(Errc::Malformed, "SignedKey: non-minimal length");
    pos += k;
  }
  // Subtracting avoids the wrap that pos + len could have; pos is at most in.size() after the
  // checks above.
  if (in.size() - pos < len) return fail(Errc::Truncated, "SignedKey");
  // The value is a view into the caller's buffer, not a copy, so it lives no longer than that
  // buffer.
  BytesView value = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return value;
}

std::string openssl_failure(const char* what) { return std::string("OpenSSL: ") + what; }

// Returns the DER of the certificate's whole public key structure, algorithm included. OpenSSL
// allocates the buffer because der starts out null, hence the free after copying.
Result<Bytes> spki_der(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0) return fail(Errc::Malformed, "certificate public key");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The host key signs this prefix followed by the certificate's key. Making and checking both build
// the message here, so the two sides cannot drift apart.
Bytes signed_message(BytesView spki) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// The oid must be in dotted number form, since the flag 1 turns off name lookup. X509_add_ext
// stores a copy and -1 appends it, so ext still frees its own object.
Result<void> add_extension(X509* x, const std::string& oid, BytesView value, bool critical) {
  ObjPtr obj(OBJ_txt2obj(oid.c_str(), 1));
  OctetPtr data(ASN1_OCTET_STRING_new());
  if (!obj || !data || !ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())))
    return fail(Errc::InvalidArgument, "extension " + oid);
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, data.get()));
  if (!ext || !X509_add_ext(x, ext.get(), -1)) return fail(Errc::InvalidArgument, "extension " + oid);
  return {};
}

// Midnight UTC at the start of the given year.
std::chrono::sys_seconds from_year(int year) {
  using namespace std::chrono;
  return sys_seconds{sys_days{std::chrono::year{year} / January / 1}};
}

}  // namespace

// The two octet strings are built first because the outer length must precede them. A 36-byte key
// and a 64-byte signature make a body of 38 + 66 = 104 bytes, so the result starts 30 68 04 24.
Bytes encode_signed_key(const SignedKey& k) {
  Bytes body;
  put_tlv(body, 0x04, k.public_key);
  put_tlv(body, 0x04, k.signature);
  Bytes out;
  put_tlv(out, 0x30, body);
  return out;
}

// Accepts one sequence holding exactly two octet strings, key first. Both levels must be used up
// entirely, so leftover bytes inside or after the sequence are an error.
Result<SignedKey> decode_signed_key(BytesView der) {
  BytesView in = der;
  auto seq = take_tlv(in, 0x30);
  if (!seq) return libp2p::unexpected(seq.error());
  if (!in.empty()) return fail(Errc::Malformed, "SignedKey: bytes after the sequence");
  BytesView body = *seq;
  auto key = take_tlv(body, 0x04);
  if (!key) return libp2p::unexpected(key.error());
  auto sig = take_tlv(body, 0x04);
  if (!sig) return libp2p::unexpected(sig.error());
  if (!body.empty()) return fail(Errc::Malformed, "SignedKey: extra fields");
  // The sizes are checked while both values are still views, before memory is allocated for the
  // copies.
  if (key->size() > kMaxSignedKeyKey || sig->size() > kMaxSignedKeySignature)
    return fail(Errc::Oversized, "SignedKey");
  return SignedKey{Bytes(key->begin(), key->end()), Bytes(sig->begin(), sig->end())};
}

CertificateOptions default_certificate_options() {
  // A wide validity period: the certificate is made fresh for each run and bound to the host key by
  // its extension, so clocks that disagree between peers must not break handshakes.
  CertificateOptions o;
  o.not_before = from_year(1975);
  o.not_after = from_year(4096);
  return o;
}

std::ostream& operator<<(std::ostream& os, const Certificate& c) {
  return os << "Certificate { certificate_der: <" << c.certificate_der.size() << " bytes>, private_key_der: <hidden> }";
}

// Builds a self-signed certificate around a fresh P-256 key. The order matters: the public key is
// set before the host signs it, and the extensions go in before X509_sign, whose signature covers
// them.
Result<Certificate> make_certificate(const PublicKey& host_key, const HostSigner& sign, const CertificateOptions& opts) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!key || !x) return fail(Errc::Io, openssl_failure("key generation"));

  std::array<uint8_t, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return fail(Errc::Io, openssl_failure("random"));
  // Clearing the top bit keeps the serial within 16 DER bytes: a first byte of ff becomes 7f,
  // where ff would need a leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  auto to_time_t = [](std::chrono::sys_seconds t) { return static_cast<time_t>(t.time_since_epoch().count()); };
  if (!bn || !X509_set_version(x.get(), X509_VERSION_3) ||
      !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) ||
      !ASN1_TIME_set(X509_getm_notBefore(x.get()), to_time_t(opts.not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), to_time_t(opts.not_after)) || !X509_set_pubkey(x.get(), key.get()))
    return fail(Errc::Io, openssl_failure("certificate fields"));
  // Empty subject and issuer: the certificate names nobody; the extension says who it is.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!X509_set_issuer_name(x.get(), name)) return fail(Errc::Io, openssl_failure("issuer"));

  if (opts.with_signed_key) {
    auto spki = spki_der(x.get());
    if (!spki) return libp2p::unexpected(spki.error());
    // The host key signs the certificate's public key, which ties the throwaway TLS key to the
    // lasting identity.
    SignedKey sk{host_key.to_protobuf(), sign(signed_message(*spki))};
    auto r = add_extension(x.get(), kSignedKeyOid, encode_signed_key(sk), true);
    if (!r) return libp2p::unexpected(r.error());
  }
  for (const auto& e : opts.extra_extensions) {
    auto r = add_extension(x.get(), e.oid, e.der_value, e.critical);
    if (!r) return libp2p::unexpected(r.error());
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail(Errc::Io, openssl_failure("signing"));

  Certificate out;
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return fail(Errc::Io, openssl_failure("certificate encoding"));
  out.certificate_der.assign(der, der + n);
  OPENSSL_free(der);
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  // A null pointer makes i2d allocate again; the old value points at memory already freed, and i2d
  // would write there.
  der = nullptr;
  n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : 0;
  if (n <= 0) return fail(Errc::Io, openssl_failure("key encoding"));
  out.private_key_der.assign(der, der + n);
  // Wipes OpenSSL's copy of the private key before releasing it.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

Result<Certificate> make_certificate(const Ed25519KeyPair& identity) {
  // The lambda may hold identity by reference because the signer is called before make_certificate
  // returns.
  return make_certificate(identity.public_key(), [&identity](BytesView msg) {
    auto sig = identity.sign(msg);
    return Bytes(sig.begin(), sig.end());
  });
}

// Goes from cheap checks to signatures: size, parse, validity, extensions, self-signature, host
// signature, then the expected peer id. Without an expected id, the peer is whoever the extension
// proves.
Result<VerifiedPeer> verify_certificate(BytesView der, const std::optional<PeerId>& expected,
                                        std::chrono::system_clock::time_point now) {
  ERR_clear_error();
  if (der.size() > kMaxCertificate) return fail(Errc::Oversized, "certificate");
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed, so a mismatch means extra bytes after the certificate.
  if (!x || p != der.data() + der.size()) return fail(Errc::Malformed, "certificate does not parse");

  time_t t = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  int before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), t);
  int after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(x.get()), t);
  // -2 means the time could not be compared. It is tested first, as a negative result for the end
  // date would otherwise read as expired. A time equal to either bound passes.
  if (before == -2 || after == -2) return fail(Errc::Malformed, "certificate validity");
  if (before > 0) return fail(Errc::HandshakeFailed, "certificate not yet valid");
  if (after < 0) return fail(Errc::HandshakeFailed, "certificate expired");

  std::optional<SignedKey> signed_key;
  const int count = X509_get_ext_count(x.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    char oid[80];
    int len = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    // OBJ_obj2txt returns the full length even when it had to cut the text, so a length of 80 or
    // more means oid is incomplete and must not be compared.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof oid) return fail(Errc::Malformed, "extension id");
    if (std::string_view(oid) == kSignedKeyOid) {
      // Refusing a second copy leaves no question which identity counts.
      if (signed_key) return fail(Errc::HandshakeFailed, "certificate carries the libp2p extension twice");
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
      auto sk = decode_signed_key(BytesView(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data))));
      if (!sk) return libp2p::unexpected(sk.error());
      signed_key = std::move(*sk);
      continue;
    }
    if (X509_EXTENSION_get_critical(ext) &&
        std::none_of(kKnownCriticalOids.begin(), kKnownCriticalOids.end(),
                     [&](const char* k) { return std::string_view(oid) == k; }))
      return fail(Errc::HandshakeFailed, std::string("unknown critical extension ") + oid);
  }
  if (!signed_key) return fail(Errc::HandshakeFailed, "certificate lacks the libp2p extension");

  // The key is borrowed from the certificate, so it must not be freed. The check shows that the
  // holder of this key signed the certificate.
  EVP_PKEY* cert_key = X509_get0_pubkey(x.get());
  if (!cert_key || X509_verify(x.get(), cert_key) != 1) return fail(Errc::BadSignature, "certificate self-signature");

  auto host_key = PublicKey::from_protobuf(signed_key->public_key);
  if (!host_key) return libp2p::unexpected(host_key.error());
  // The message is rebuilt from this certificate's own key, so a SignedKey taken from another
  // certificate covers different bytes.
  auto spki = spki_der(x.get());
  if (!spki) return libp2p::unexpected(spki.error());
  auto ok = host_key->verify(signed_message(*spki), signed_key->signature);
  if (!ok) return fail(Errc::BadSignature, "host key signature in the certificate");
  PeerId peer = PeerId::from_public_key(*host_key);
  if (expected && *expected != peer)
    return fail(Errc::WrongPeerId, "expected " + expected->to_string() + ", got " + peer.to_string());
  return VerifiedPeer{std::move(*host_key), std::move(peer)};
}

}  // namespace libp2p::tls
