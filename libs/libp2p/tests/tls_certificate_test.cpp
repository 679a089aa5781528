// The libp2p TLS certificate: host keys of every type verify to their peer ids, and each kind of
// bad certificate is refused for its own reason.
#include <gtest/gtest.h>

#include <sstream>

#include "foreign_keys.hpp"
#include "libp2p/security/tls_certificate.hpp"

using namespace libp2p;
using namespace libp2p::tls;
using libp2p::test::Signer;
using namespace std::chrono;

namespace {

// The returned signer holds k by reference, so the key pair must outlive it. The signature is
// copied into Bytes because that is what a HostSigner hands back.
HostSigner ed25519_signer(const Ed25519KeyPair& k) {
  return [&k](BytesView m) {
    auto s = k.sign(m);
    return Bytes(s.begin(), s.end());
  };
}

}  // namespace

TEST(TlsCertificate, HostKeysOfEveryTypeVerifyToTheirPeerIds) {
  auto ed = Ed25519KeyPair::generate();
  // Both OpenSSL generators return null on failure, so the next line checks the raw keys before
  // spki() or sign() uses them.
  Signer rsa{EVP_RSA_gen(2048)}, p256{EVP_EC_gen("P-256")}, k1{EVP_EC_gen("secp256k1")};
  ASSERT_TRUE(rsa.key && p256.key && k1.key);
  struct Case {
    const char* name;
    PublicKey key;
    HostSigner sign;
  };
  // RSA and ECDSA keys are carried as a SubjectPublicKeyInfo, secp256k1 as its compressed point.
  // The signing lambdas capture the local keys by reference, which is enough because both the
  // table and the loop end before those keys do.
  const Case cases[] = {
      {"ed25519", ed.public_key(), ed25519_signer(ed)},
      {"rsa", {KeyType::Rsa, rsa.spki()}, [&](BytesView m) { return rsa.sign(m); }},
      {"ecdsa", {KeyType::Ecdsa, p256.spki()}, [&](BytesView m) { return p256.sign(m); }},
      {"secp256k1", {KeyType::Secp256k1, k1.compressed_point()}, [&](BytesView m) { return k1.sign(m); }},
  };
  for (const auto& c : cases) {
    auto cert = make_certificate(c.key, c.sign);
    // gtest evaluates the streamed text only when the check fails, so cert.error() is not reached
    // on a good result.
    ASSERT_TRUE(cert) << c.name << " " << cert.error();
    auto v = verify_certificate(cert->certificate_der, PeerId::from_public_key(c.key));
    ASSERT_TRUE(v) << c.name << " " << v.error();
    // The verifier is given just the DER and a peer id, so comparing the full key checks what it
    // read out of the certificate.
    EXPECT_EQ(v->key, c.key) << c.name;
    EXPECT_EQ(v->peer, PeerId::from_public_key(c.key)) << c.name;
  }
  // Each certificate has a key of its own.
  auto a = make_certificate(ed), b = make_certificate(ed);
  ASSERT_TRUE(a && b);
  // Both certificates are for the same host key, so a certificate key derived from the host key or
  // kept between calls would fail here.
  EXPECT_NE(a->private_key_der, b->private_key_der);
  std::ostringstream printed;
  printed << *a;
  EXPECT_NE(printed.str().find("private_key_der: <hidden>"), std::string::npos);
}

// Each refused row departs from the valid one in a single respect: the options, the signer, the
// finished DER or the expected peer. The exact error code is compared, so a certificate refused
// for a different reason still fails the test.
TEST(TlsCertificate, RefusesBadCertificates) {
  auto ed = Ed25519KeyPair::generate();
  auto other = Ed25519KeyPair::generate();
  const auto now = system_clock::now();
  // Rounding to whole seconds moves the time by less than a second, far inside the one-hour
  // margins of the validity rows.
  const auto now_s = time_point_cast<seconds>(now);
  auto opts = [] { return default_certificate_options(); };
  Bytes basic_constraints = {0x30, 0x00};  // SEQUENCE {}: not a CA

  struct Case {
    const char* name;
    CertificateOptions opts;
    HostSigner sign;
    std::optional<Errc> refused;  // nullopt: accepted
    // An empty function leaves the DER as it was made.
    std::function<void(Bytes&)> tamper;
    std::optional<PeerId> expected = std::nullopt;
  };
  // Each call starts from fresh default options, so a change made for one row cannot reach
  // another.
  auto with = [&](auto f) {
    auto o = opts();
    f(o);
    return o;
  };
  std::vector<Case> cases = {
      {"valid", opts(), ed25519_signer(ed), std::nullopt, {}},
      {"no libp2p extension", with([](auto& o) { o.with_signed_key = false; }), ed25519_signer(ed),
       Errc::HandshakeFailed, {}},
      {"host signature by another key", opts(), ed25519_signer(other), Errc::BadSignature, {}},
      {"host signature over other bytes", opts(),
       [&](BytesView m) {
         // The right key signs, but over a copy whose last byte has one bit flipped: a genuine
         // signature for the wrong message.
         Bytes changed(m.begin(), m.end());
         changed.back() ^= 1;
         return ed25519_signer(ed)(changed);
       },
       Errc::BadSignature, {}},
      {"unknown critical extension",
       with([](auto& o) { o.extra_extensions.push_back({"1.3.6.1.4.1.99999.1", {0x05, 0x00}, true}); }),
       ed25519_signer(ed), Errc::HandshakeFailed, {}},
      {"unknown extension, not critical",
       with([](auto& o) { o.extra_extensions.push_back({"1.3.6.1.4.1.99999.1", {0x05, 0x00}, false}); }),
       ed25519_signer(ed), std::nullopt, {}},
      {"known critical extension",
       with([&](auto& o) { o.extra_extensions.push_back({"2.5.29.19", basic_constraints, true}); }),
       ed25519_signer(ed), std::nullopt, {}},
      {"libp2p extension twice", with([&](auto& o) {
         // The second extension holds a placeholder signature of 64 zero bytes, yet
         // HandshakeFailed is expected rather than BadSignature: the repetition itself must be
         // what refuses it.
         o.extra_extensions.push_back({kSignedKeyOid, encode_signed_key({ed.public_key().to_protobuf(), Bytes(64)}), true});
       }),
       ed25519_signer(ed), Errc::HandshakeFailed, {}},
      {"expired", with([&](auto& o) {
         // The start still precedes the end, so the certificate is well formed and merely ended an
         // hour ago.
         o.not_before = now_s - hours(48);
         o.not_after = now_s - hours(1);
       }),
       ed25519_signer(ed), Errc::HandshakeFailed, {}},
      {"not yet valid", with([&](auto& o) {
         o.not_before = now_s + hours(1);
         o.not_after = now_s + hours(48);
       }),
       ed25519_signer(ed), Errc::HandshakeFailed, {}},
      {"broken self-signature", opts(), ed25519_signer(ed), Errc::BadSignature,
       [](Bytes& der) { der[der.size() - 5] ^= 0x01; }},
      {"trailing bytes", opts(), ed25519_signer(ed), Errc::Malformed, [](Bytes& der) { der.push_back(0); }},
      {"truncated", opts(), ed25519_signer(ed), Errc::Malformed, [](Bytes& der) { der.resize(der.size() / 2); }},
      {"the expected peer's", opts(), ed25519_signer(ed), std::nullopt, {}, PeerId::from_public_key(ed.public_key())},
      {"another peer's", opts(), ed25519_signer(ed), Errc::WrongPeerId, {}, PeerId::from_public_key(other.public_key())},
  };
  for (auto& c : cases) {
    // The certificate names ed's key in all rows, so a row that signs with other produces a
    // mismatch instead of a valid certificate for other.
    auto cert = make_certificate(ed.public_key(), c.sign, c.opts);
    ASSERT_TRUE(cert) << c.name << " " << cert.error();
    Bytes der = cert->certificate_der;
    // The flip five bytes from the end lands in the signature, the last field of an X.509
    // certificate. The DER therefore still parses and the signature check is what fails.
    if (c.tamper) c.tamper(der);
    // Passing now explicitly ties the check to the same instant the validity rows were computed
    // from.
    auto v = verify_certificate(der, c.expected, now);
    if (!c.refused) {
      EXPECT_TRUE(v) << c.name << " " << v.error();
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code, *c.refused) << c.name << " " << v.error();
  }
}

TEST(TlsCertificate, SignedKeyDerIsStrict) {
  // DER writes 300 as 0x82 0x01 0x2c, since the short form stops at 127. The sequence around it,
  // 38 + 304 = 342 bytes, needs the long form too.
  SignedKey k{Bytes(36, 1), Bytes(300, 2)};  // the signature needs a two-byte length
  Bytes der = encode_signed_key(k);
  auto back = decode_signed_key(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);

  Bytes small = encode_signed_key({Bytes{1, 2}, Bytes{3}});
  // The outer length 7 is 4 bytes for the first OCTET STRING (04 02 01 02) plus 3 for the second
  // (04 01 03).
  EXPECT_EQ(small, (Bytes{0x30, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3}));
  // Variants of the encoding above with one rule broken in each. Where fields are added or removed
  // the outer length is adjusted, as in 0x0a = 4 + 3 + 3, so the field count is at fault and not
  // the length. BER would accept 0x81 0x07 for 7; DER does not.
  const std::pair<const char*, Bytes> bad[] = {
      {"trailing byte", Bytes{0x30, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3, 0}},
      {"third field", Bytes{0x30, 0x0a, 0x04, 0x02, 1, 2, 0x04, 0x01, 3, 0x04, 0x01, 4}},
      {"one field", Bytes{0x30, 0x04, 0x04, 0x02, 1, 2}},
      {"non-minimal length", Bytes{0x30, 0x81, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3}},
      {"length past the end", Bytes{0x30, 0x07, 0x04, 0x09, 1, 2, 0x04, 0x01, 3}},
      {"wrong inner tag", Bytes{0x30, 0x07, 0x02, 0x02, 1, 2, 0x04, 0x01, 3}},
      {"not a sequence", Bytes{0x31, 0x07, 0x04, 0x02, 1, 2, 0x04, 0x01, 3}},
      {"indefinite length", Bytes{0x30, 0x80, 0x04, 0x02, 1, 2, 0x04, 0x01, 3, 0, 0}},
      {"empty", Bytes{}},
  };
  for (const auto& [name, in] : bad) EXPECT_FALSE(decode_signed_key(in)) << name;
  EXPECT_FALSE(decode_signed_key(encode_signed_key({Bytes(kMaxSignedKeyKey + 1, 0), Bytes(1)}))) << "oversized key";
}
