/*
 * Carries the cryptography of a session handshake from fresh key pairs to the shared secrets a
 * session is made from. The initiator keeps the secret halves of its ephemeral keys, the responder
 * answers with an X25519 key and a Kyber ciphertext, and both then hold the same 64 bytes. Each
 * side's public half is laid out as a payload to be signed, and a verifier needs those same bytes.
 * Exceptions from key generation and encapsulation are turned into error values here. The one
 * lasting state is the remembered keys of a PeerKeyExchangeProof, guarded by its mutex.
 */
#include "library/p2p_node/crypto/key_exchange.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "library/debug_format/debug_format.hpp"
#include "pqcrypto/constant_time.hpp"

namespace dropnote {

namespace {

// The second part is a Kyber public key or a ciphertext, which the header asserts to be of equal
// size. X25519 fills bytes 0 to 31 and Kyber bytes 32 to 1599.
SignedPayload concat(std::span<const std::uint8_t, kX25519KeySize> x25519,
                     std::span<const std::uint8_t, pqcrypto::kyber1024::public_key_bytes> kyber) {
  SignedPayload payload{};
  std::copy(x25519.begin(), x25519.end(), payload.begin());
  std::copy(kyber.begin(), kyber.end(), payload.begin() + kX25519KeySize);
  return payload;
}

// X25519 of our secret with the peer's public key into the given half of the shared secrets.
bool x25519_into(std::span<std::uint8_t, kX25519KeySize> out, const X25519SecretKey& secret, const X25519PublicKey& peer) {
  // libsodium refuses (returns -1) when the result is all zero, that is for a low-order peer key.
  return crypto_scalarmult(out.data(), secret.data(), peer.bytes.data()) == 0;
}

}  // namespace

SignedPayload initiator_signed_payload(const SessionInitiatorPublicKeys& keys) {
  return concat(keys.x25519.bytes, keys.kyber.public_key);
}

// The X25519 key goes first although the message struct holds the ciphertext first. Signer and
// verifier must agree on this order, or the signatures do not verify.
SignedPayload response_signed_payload(const KeyExchangeResponseMessage& message) {
  return concat(message.x25519_public.bytes, message.kyber_ciphertext.kyber_ciphertext);
}

std::expected<KeyExchangeSignatures, Ed25519SigningError> sign_key_exchange_payload(std::span<const std::uint8_t> payload,
                                                                                    const ContactPrivateKeys& keys) {
  KeyExchangeSignatures out;
  out.dilithium_signature.signature = pqcrypto::dilithium5::sign(payload, keys.dilithium.bytes());
  // Verification compares this length with the same constant before it looks at the signature.
  out.dilithium_signature.length = pqcrypto::dilithium5::signature_bytes;

  // The signing key is expanded from the seed here rather than paired with a stored public key:
  // signing with a public key that does not belong to the seed would reveal the secret scalar.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  // Held as SecretBytes so that the expanded key is wiped on the error returns too.
  SecretBytes<crypto_sign_SECRETKEYBYTES> expanded;
  if (crypto_sign_seed_keypair(public_key.data(), expanded.data(), keys.ed25519.seed().data()) != 0) {
    return std::unexpected(Ed25519SigningError("the seed could not be expanded"));
  }
  // The null pointer skips the length output: an Ed25519 signature is always 64 bytes.
  if (crypto_sign_detached(out.ed25519_signature.data(), nullptr, payload.data(), payload.size(), expanded.data()) != 0) {
    return std::unexpected(Ed25519SigningError("the signature could not be made"));
  }
  return out;
}

// Stops at the first signature that fails, so the error names Dilithium5 even when both are wrong,
// and names Ed25519 only after Dilithium5 has held.
std::expected<void, KeyExchangeVerificationError> verify_key_exchange_signatures(std::span<const std::uint8_t> payload,
                                                                                 const KeyExchangeSignatures& signatures,
                                                                                 const ContactPublicKeys& signer) {
  const auto& dilithium = signatures.dilithium_signature;
  // The length comes from the peer: anything but the scheme's size fails without being used.
  if (dilithium.length != pqcrypto::dilithium5::signature_bytes) {
    return std::unexpected(KeyExchangeVerificationError::dilithium(
        fmt::format("signature length {} is not {}", dilithium.length, pqcrypto::dilithium5::signature_bytes)));
  }
  if (!pqcrypto::dilithium5::verify(payload, dilithium.signature, signer.dilithium.bytes())) {
    return std::unexpected(KeyExchangeVerificationError::dilithium("verification failed"));
  }
  // Strict: S must be below L, and neither the public key nor R may be of small order.
  if (crypto_sign_verify_detached(signatures.ed25519_signature.data(), payload.data(), payload.size(),
                                  signer.ed25519.bytes.data()) != 0) {
    // Runs only after the verification has failed and merely picks the message; it has no say in
    // the outcome.
    const bool key_ok = crypto_core_ed25519_is_valid_point(signer.ed25519.bytes.data()) == 1;
    return std::unexpected(KeyExchangeVerificationError::ed25519(
        key_ok ? "verification failed" : "the public key is not a valid point of prime order"));
  }
  return {};
}

// The lock is taken twice, with the verification between, so a slow check does not hold up other
// callers. Two threads may then verify the same keys at once, which costs time but does no harm,
// since each stores only keys that have just verified. A failed check leaves the remembered keys
// as they were.
std::optional<std::string> PeerKeyExchangeProof::proven_contact(const std::optional<ContactPublicKeys>& keys) const {
  if (!keys) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // Empty until the first success, and `keys` is known to hold a value here, so an empty memory
    // cannot match.
    if (verified_with_ == keys) return contact_id_;
  }
  if (!verify_key_exchange_signatures(payload_, signatures_, *keys)) return std::nullopt;
  std::lock_guard lock(mutex_);
  verified_with_ = keys;
  return contact_id_;
}

std::string KeyExchangeVerificationError::display() const {
  switch (kind_) {
    case Kind::DilithiumSignature:
      return "Dilithium5 signature invalid: " + cause_;
    case Kind::Ed25519Signature:
      return "Ed25519 signature invalid: " + cause_;
  }
  return {};
}

std::string KeyAgreementError::display() const {
  switch (kind_) {
    case Kind::RandomSourceFailed:
      return "The secure random source failed";
    case Kind::X25519LowOrderPoint:
      return "The peer's X25519 public key is of low order";
  }
  return {};
}

// The secret is 32 random bytes stored as drawn: libsodium clamps the scalar itself on each
// multiplication, here and in x25519_into. An exception from the random source becomes
// RandomSourceFailed.
std::expected<X25519KeyPair, KeyAgreementError> x25519_keypair(pqcrypto::RandomSource& random) {
  X25519KeyPair pair;
  try {
    random.fill(pair.secret.mutable_bytes());
  } catch (...) {
    return std::unexpected(KeyAgreementError(KeyAgreementError::Kind::RandomSourceFailed));
  }
  crypto_scalarmult_base(pair.public_key.bytes.data(), pair.secret.data());
  return pair;
}

std::expected<InitiatorEphemeralKeys, KeyAgreementError> make_initiator_ephemeral_keys(pqcrypto::RandomSource& random) {
  InitiatorEphemeralKeys keys;
  try {
    auto kyber = pqcrypto::kyber1024::keypair(random);
    keys.secrets.kyber = SecretBytes<pqcrypto::kyber1024::secret_key_bytes>(kyber.secret_key);
    // The key pair's plain array is a second copy of the secret key, so it is wiped once
    // SecretBytes has its own.
    pqcrypto::secure_wipe_object(kyber.secret_key);
    keys.public_keys.kyber.public_key = kyber.public_key;
  } catch (...) {
    return std::unexpected(KeyAgreementError(KeyAgreementError::Kind::RandomSourceFailed));
  }
  auto x25519 = x25519_keypair(random);
  if (!x25519) return std::unexpected(x25519.error());
  keys.secrets.x25519 = x25519->secret;
  keys.public_keys.x25519 = x25519->public_key;
  return keys;
}

// Runs X25519 before the encapsulation, so a low-order key from the initiator is refused before
// any Kyber work. On an error nothing of the half-built response is returned.
std::expected<ResponderKeyAgreement, KeyAgreementError> responder_key_agreement(const SessionInitiatorPublicKeys& request,
                                                                                pqcrypto::RandomSource& random) {
  auto x25519 = x25519_keypair(random);
  if (!x25519) return std::unexpected(x25519.error());
  ResponderKeyAgreement out;
  out.response.x25519_public = x25519->public_key;
  auto secrets = out.secrets.mutable_bytes();
  // X25519 takes bytes 32 to 63 and Kyber bytes 0 to 31, the reverse of the signed payloads.
  // initiator_shared_secrets must keep the same layout, or the two sides end up with different
  // secrets.
  if (!x25519_into(secrets.subspan<32, 32>(), x25519->secret, request.x25519)) {
    return std::unexpected(KeyAgreementError(KeyAgreementError::Kind::X25519LowOrderPoint));
  }
  try {
    auto encapsulation = pqcrypto::kyber1024::encapsulate(request.kyber.public_key, random);
    out.response.kyber_ciphertext.kyber_ciphertext = encapsulation.ciphertext;
    std::copy(encapsulation.shared_secret.begin(), encapsulation.shared_secret.end(), secrets.begin());
    pqcrypto::secure_wipe_object(encapsulation.shared_secret);
  } catch (...) {
    // Covers whatever the encapsulation throws, which is reported as a failure of the random
    // source.
    return std::unexpected(KeyAgreementError(KeyAgreementError::Kind::RandomSourceFailed));
  }
  return out;
}

// Mirrors responder_key_agreement with the kept secrets: the responder's X25519 key gives the
// upper half, the ciphertext the lower. The only error it returns is for a low-order X25519 key.
std::expected<SessionSharedSecrets, KeyAgreementError> initiator_shared_secrets(const InitiatorEphemeralSecrets& secrets,
                                                                                const KeyExchangeResponseMessage& response) {
  SessionSharedSecrets out;
  auto bytes = out.mutable_bytes();
  if (!x25519_into(bytes.subspan<32, 32>(), secrets.x25519, response.x25519_public)) {
    return std::unexpected(KeyAgreementError(KeyAgreementError::Kind::X25519LowOrderPoint));
  }
  // There is no failure to check: Kyber answers an altered ciphertext with an unrelated secret
  // instead of an error, so the two sides' secrets would simply differ.
  auto kyber = pqcrypto::kyber1024::decapsulate(response.kyber_ciphertext.kyber_ciphertext, secrets.kyber.bytes());
  std::copy(kyber.begin(), kyber.end(), bytes.begin());
  pqcrypto::secure_wipe_object(kyber);
  return out;
}

// Checks no signatures: verifying the response is a separate call to
// verify_key_exchange_signatures over response_signed_payload. The secrets are only read and stay
// with the caller.
std::expected<SecureSession, KeyAgreementError> finish_session_as_initiator(const InitiatorEphemeralSecrets& secrets,
                                                                            const KeyExchangeResponseMessage& response,
                                                                            PeerIdWrapper peer,
                                                                            AuthenticationRequirement requirement,
                                                                            const WallClock& clock) {
  auto shared = initiator_shared_secrets(secrets, response);
  if (!shared) return std::unexpected(shared.error());
  return session_new(*shared, std::move(peer), std::move(requirement), SessionRole::Initiator, clock);
}

void debug_write(std::string& out, const X25519PublicKey& v) { DebugTuple(out, "X25519PublicKey").item(v.bytes).finish(); }

// The parameter is unnamed because a fixed placeholder is written in place of the key bytes.
void debug_write(std::string& out, const KyberPublicKeyWrapper&) {
  DebugStruct(out, "KyberPublicKeyWrapper").raw_field("public_key", "-kyber-no-debug-").finish();
}

void debug_write(std::string& out, const KyberSharedCipherWrapper&) {
  DebugStruct(out, "KyberSharedCipherWrapper").raw_field("kyber_ciphertext", "-kyber-no-debug-").finish();
}

void debug_write(std::string& out, const SessionInitiatorPublicKeys& v) {
  DebugStruct(out, "SessionInitiatorPublicKeys").field("x25519", v.x25519).field("kyber", v.kyber).finish();
}

void debug_write(std::string& out, const KeyExchangeResponseMessage& v) {
  DebugStruct(out, "KeyExchangeResponseMessage")
      .field("kyber_ciphertext", v.kyber_ciphertext)
      .field("x25519_public", v.x25519_public)
      .finish();
}

// The length is printed as it stands, since a peer may send a wrong one, while the signature bytes
// are replaced by a placeholder.
void debug_write(std::string& out, const DilithiumDetachedSignatureWrapper& v) {
  DebugStruct(out, "DilithiumDetachedSignatureWrapper")
      .raw_field("signature", "-dilithium-no-debug-")
      .field("length", v.length)
      .finish();
}

void debug_write(std::string& out, const KeyExchangeSignatures& v) {
  DebugStruct(out, "KeyExchangeSignatures")
      .field("dilithium_signature", v.dilithium_signature)
      .field("ed25519_signature", v.ed25519_signature)
      .finish();
}

void debug_write(std::string& out, const Ed25519SigningError& v) { DebugTuple(out, "Ed25519SigningError").item(v.cause()).finish(); }

// Writes the failed kind's name with the bare cause, without the sentence that display() puts
// before it.
void debug_write(std::string& out, const KeyExchangeVerificationError& v) {
  DebugTuple(out, v.kind() == KeyExchangeVerificationError::Kind::DilithiumSignature ? "DilithiumSignature" : "Ed25519Signature")
      .item(v.cause())
      .finish();
}

void debug_write(std::string& out, const KeyAgreementError& v) {
  out += v.kind() == KeyAgreementError::Kind::RandomSourceFailed ? "RandomSourceFailed" : "X25519LowOrderPoint";
}

// Writes the type's name alone, so neither secret can reach a log through it.
void debug_write(std::string& out, const InitiatorEphemeralSecrets&) { out += "InitiatorEphemeralSecrets"; }

}  // namespace dropnote
