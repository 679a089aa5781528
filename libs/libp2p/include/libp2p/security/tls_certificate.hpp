// The libp2p TLS certificate: a fresh self-signed ECDSA P-256 certificate that carries the
// host key in the extension 1.3.6.1.4.1.53594.1.1 (`SignedKey`), together with the host key's
// signature over "libp2p-tls-handshake:" || the certificate's SubjectPublicKeyInfo. The TLS
// handshake proves possession of the certificate key; the extension binds it to the peer id.
//
// verify_certificate refuses, in this order: DER that does not parse, a certificate outside its
// validity period, a missing or repeated SignedKey, any other critical extension we do not know
// (TLS libraries skip the private extension, so this check is ours), a self-signature that does
// not verify, a host key we cannot decode, and a host-key signature that does not verify.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "libp2p/crypto/peer_id.hpp"

namespace libp2p::tls {

inline constexpr const char* kAlpn = "libp2p";
inline constexpr const char* kSignedKeyOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// Bounds of the parsed extension: far above real keys and signatures (RSA-8192: 1 KiB each).
inline constexpr size_t kMaxSignedKeyKey = PublicKey::kMaxData;
inline constexpr size_t kMaxSignedKeySignature = 2048;
// A peer's certificate larger than this is refused before it is parsed.
inline constexpr size_t kMaxCertificate = 16384;

struct SignedKey {
  Bytes public_key;  // the host key as a PublicKey protobuf
  Bytes signature;
  bool operator==(const SignedKey&) const = default;
};
// DER: SEQUENCE { OCTET STRING publicKey, OCTET STRING signature }. Strict DER (minimal lengths,
// nothing after the sequence).
Bytes encode_signed_key(const SignedKey& k);
Result<SignedKey> decode_signed_key(BytesView der);

// Signs with the host key (the certificate holds a signature of any libp2p key type).
using HostSigner = std::function<Bytes(BytesView message)>;

struct Extension {
  std::string oid;
  Bytes der_value;
  bool critical = false;
};

struct CertificateOptions {
  // Seconds: the default end lies beyond what the clock's nanosecond time points can hold.
  std::chrono::sys_seconds not_before;  // default: 1975-01-01
  std::chrono::sys_seconds not_after;   // default: 4096-01-01
  bool with_signed_key = true;
  std::vector<Extension> extra_extensions;
};
CertificateOptions default_certificate_options();

// A certificate and its private key, both DER (the key as PKCS#8). The printed form shows the
// certificate's size only.
struct Certificate {
  Bytes certificate_der;
  Bytes private_key_der;
};
std::ostream& operator<<(std::ostream& os, const Certificate& c);

Result<Certificate> make_certificate(const PublicKey& host_key, const HostSigner& sign,
                                     const CertificateOptions& opts = default_certificate_options());
Result<Certificate> make_certificate(const Ed25519KeyPair& identity);

// The peer's host key and peer id, once the certificate passes every check; WrongPeerId last when
// `expected` is given and the certificate is another peer's.
struct VerifiedPeer {
  PublicKey key;
  PeerId peer;
};
Result<VerifiedPeer> verify_certificate(BytesView der, const std::optional<PeerId>& expected = std::nullopt,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace libp2p::tls
