// The cryptographic half of session establishment: the ephemeral keys, the key agreement of both
// sides (X25519 and Kyber1024), the 1600-byte payloads each side signs, and the signing and
// verification of those payloads with an identity's two keys (Dilithium5 and Ed25519).
//
// A verifier accepts a payload only when both signatures hold: Dilithium5 is checked first, and
// only then Ed25519 with strict verification (canonical S below L, no small-order public key or R).
// Secret keys and shared secrets are wiped when dropped and have no printed form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/domain_models/keys.hpp"
#include "library/p2p_node/crypto/session.hpp"
#include "pqcrypto/dilithium5.hpp"
#include "pqcrypto/kyber1024.hpp"
#include "pqcrypto/random.hpp"

namespace dropnote {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kSignedPayloadSize = kX25519KeySize + pqcrypto::kyber1024::public_key_bytes;
static_assert(pqcrypto::kyber1024::public_key_bytes == pqcrypto::kyber1024::ciphertext_bytes);

struct X25519PublicKey {
  std::array<std::uint8_t, kX25519KeySize> bytes{};
  bool operator==(const X25519PublicKey&) const = default;
};
using X25519SecretKey = SecretBytes<kX25519KeySize>;

struct KyberPublicKeyWrapper {
  pqcrypto::kyber1024::PublicKey public_key{};
  bool operator==(const KyberPublicKeyWrapper&) const = default;
};

struct KyberSharedCipherWrapper {
  pqcrypto::kyber1024::Ciphertext kyber_ciphertext{};
  bool operator==(const KyberSharedCipherWrapper&) const = default;
};

// What the initiator sends and signs.
struct SessionInitiatorPublicKeys {
  X25519PublicKey x25519;
  KyberPublicKeyWrapper kyber;
  bool operator==(const SessionInitiatorPublicKeys&) const = default;
};

// What the responder answers and signs.
struct KeyExchangeResponseMessage {
  KyberSharedCipherWrapper kyber_ciphertext;
  X25519PublicKey x25519_public;
  bool operator==(const KeyExchangeResponseMessage&) const = default;
};

// A Dilithium5 detached signature in a buffer of the scheme's size, with its length as sent. A
// peer may send any length; only 4627 can verify.
struct DilithiumDetachedSignatureWrapper {
  pqcrypto::dilithium5::Signature signature{};
  std::uint64_t length = pqcrypto::dilithium5::signature_bytes;
  bool operator==(const DilithiumDetachedSignatureWrapper&) const = default;
};

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct KeyExchangeSignatures {
  DilithiumDetachedSignatureWrapper dilithium_signature;
  Ed25519Signature ed25519_signature{};
  bool operator==(const KeyExchangeSignatures&) const = default;
};

using SignedPayload = std::array<std::uint8_t, kSignedPayloadSize>;

// The peer's signed half of the key exchange that made a session: the contact it named itself
// as, its half of the exchange and its signatures over it. Only the holder of that contact's
// keys can have signed it, and only the peer that took part in the exchange holds the session
// key; so checking it against a contact's keys proves the session's peer to be that contact,
// just as the check made during the exchange does, but against the keys stored when asked.
class PeerKeyExchangeProof {
 public:
  PeerKeyExchangeProof(std::string contact_id, const SignedPayload& payload, const KeyExchangeSignatures& signatures)
      : contact_id_(std::move(contact_id)), payload_(payload), signatures_(signatures) {}

  // The contact the peer named itself as.
  const std::string& contact_id() const { return contact_id_; }
  // That contact when the signatures verify against `keys` (the keys stored for it now, none
  // when it is no contact); none otherwise. The keys of the last success are remembered: every
  // file of a session asks again, and the same keys need no second verification (0.37 ms).
  std::optional<std::string> proven_contact(const std::optional<ContactPublicKeys>& keys) const;

 private:
  std::string contact_id_;
  SignedPayload payload_;
  KeyExchangeSignatures signatures_;
  mutable std::mutex mutex_;  // for verified_with_; never held while verifying
  mutable std::optional<ContactPublicKeys> verified_with_;
};

// The initiator's X25519 public key followed by its Kyber1024 public key.
SignedPayload initiator_signed_payload(const SessionInitiatorPublicKeys& keys);
// The responder's X25519 public key followed by the Kyber1024 ciphertext.
SignedPayload response_signed_payload(const KeyExchangeResponseMessage& message);

class Ed25519SigningError {
 public:
  explicit Ed25519SigningError(std::string cause) : cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }
  std::string display() const { return "Ed25519 signing failed: " + cause_; }

 private:
  std::string cause_;
};

// Both signatures of the payload with the identity's keys. Dilithium5 signing cannot fail.
std::expected<KeyExchangeSignatures, Ed25519SigningError> sign_key_exchange_payload(std::span<const std::uint8_t> payload,
                                                                                    const ContactPrivateKeys& keys);

// Which of the two signatures failed, and why.
class KeyExchangeVerificationError {
 public:
  enum class Kind { DilithiumSignature, Ed25519Signature };
  static KeyExchangeVerificationError dilithium(std::string cause) { return {Kind::DilithiumSignature, std::move(cause)}; }
  static KeyExchangeVerificationError ed25519(std::string cause) { return {Kind::Ed25519Signature, std::move(cause)}; }
  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  std::string display() const;

 private:
  KeyExchangeVerificationError(Kind k, std::string c) : kind_(k), cause_(std::move(c)) {}
  Kind kind_;
  std::string cause_;
};

std::expected<void, KeyExchangeVerificationError> verify_key_exchange_signatures(std::span<const std::uint8_t> payload,
                                                                                 const KeyExchangeSignatures& signatures,
                                                                                 const ContactPublicKeys& signer);

class KeyAgreementError {
 public:
  enum class Kind {
    RandomSourceFailed,   // the secure random source could not deliver
    X25519LowOrderPoint,  // the peer's X25519 key gives the all-zero secret (RFC 7748 6.1)
  };
  explicit KeyAgreementError(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  std::string display() const;
  bool operator==(const KeyAgreementError&) const = default;

 private:
  Kind kind_;
};

struct X25519KeyPair {
  X25519SecretKey secret;
  X25519PublicKey public_key;
};
std::expected<X25519KeyPair, KeyAgreementError> x25519_keypair(pqcrypto::RandomSource& random = pqcrypto::system_random());

// What the initiator keeps between its request and the response.
struct InitiatorEphemeralSecrets {
  SecretBytes<pqcrypto::kyber1024::secret_key_bytes> kyber;
  X25519SecretKey x25519;
};

struct InitiatorEphemeralKeys {
  InitiatorEphemeralSecrets secrets;
  SessionInitiatorPublicKeys public_keys;
};

// The initiator's ephemeral Kyber1024 and X25519 key pairs.
std::expected<InitiatorEphemeralKeys, KeyAgreementError> make_initiator_ephemeral_keys(
    pqcrypto::RandomSource& random = pqcrypto::system_random());

struct ResponderKeyAgreement {
  KeyExchangeResponseMessage response;
  SessionSharedSecrets secrets;
};

// The responder's side: an ephemeral X25519 key pair, X25519 with the initiator's key and a
// Kyber1024 encapsulation against the initiator's Kyber key.
std::expected<ResponderKeyAgreement, KeyAgreementError> responder_key_agreement(
    const SessionInitiatorPublicKeys& request, pqcrypto::RandomSource& random = pqcrypto::system_random());

// The initiator's side on the response: decapsulation and X25519.
std::expected<SessionSharedSecrets, KeyAgreementError> initiator_shared_secrets(const InitiatorEphemeralSecrets& secrets,
                                                                                const KeyExchangeResponseMessage& response);

// initiator_shared_secrets, then session_new with the initiator role.
std::expected<SecureSession, KeyAgreementError> finish_session_as_initiator(const InitiatorEphemeralSecrets& secrets,
                                                                            const KeyExchangeResponseMessage& response,
                                                                            PeerIdWrapper peer,
                                                                            AuthenticationRequirement requirement,
                                                                            const WallClock& clock = system_wall_clock());

void debug_write(std::string& out, const X25519PublicKey& v);
void debug_write(std::string& out, const KyberPublicKeyWrapper& v);
void debug_write(std::string& out, const KyberSharedCipherWrapper& v);
void debug_write(std::string& out, const SessionInitiatorPublicKeys& v);
void debug_write(std::string& out, const KeyExchangeResponseMessage& v);
void debug_write(std::string& out, const DilithiumDetachedSignatureWrapper& v);
void debug_write(std::string& out, const KeyExchangeSignatures& v);
void debug_write(std::string& out, const Ed25519SigningError& v);
void debug_write(std::string& out, const KeyExchangeVerificationError& v);
void debug_write(std::string& out, const KeyAgreementError& v);
void debug_write(std::string& out, const InitiatorEphemeralSecrets& v);

}  // namespace dropnote
