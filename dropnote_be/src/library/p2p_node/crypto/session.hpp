// The symmetric half of a session with one peer: its key, the nonce spaces of the two roles, the
// rolling window that refuses replayed and stale nonces, its lifetime and the authentication it
// proved.
//
// Guarantees:
//   - No nonce is ever used twice under a session key: the initiator encrypts under the nonces
//     0 .. 2^63 - 2 and the responder under 2^63 - 1 .. 2^64 - 3, each taken from a send
//     counter that only grows; a session cannot be copied (a copy would repeat the counter), and
//     a moved-from session can no longer send.
//   - A received message is accepted at most once, and only when its tag verifies; a message
//     that fails authentication leaves the window unchanged.
//   - The key is wiped when the session is dropped and never appears in a printed form.
//
// Callers hold each session behind its own asynchronous mutex (SharedSecureSession): encrypting
// and decrypting change it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/domain_models/domain_models.hpp"
#include "library/p2p_node/crypto/rolling_nonce_window.hpp"

namespace dropnote {

inline constexpr std::size_t kSessionKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
// Number of messages one side can encrypt, and the offset of the responder's nonces.
inline constexpr std::uint64_t kNonceSpaceSize = (std::uint64_t{1} << 63) - 1;
inline constexpr std::uint64_t kResponderNonceOffset = kNonceSpaceSize;
inline constexpr std::uint32_t kNonceSpaceBits = 63;
// Plaintexts of this size or more are refused (ChaCha20's 32-bit block counter, RFC 8439 2.8).
inline constexpr std::uint64_t kMaxPlaintextSize = (std::uint64_t{1} << 38) - 64;
inline constexpr std::chrono::seconds kSessionLifetime{1800};
// The lifetime of new sessions: kSessionLifetime, or for tests only the whole seconds in the
// environment variable DROPNOTE_TEST_SESSION_LIFETIME_SECS (read once).
std::chrono::seconds session_lifetime();
// How long after its expiry a session still opens messages that were sent under it.
inline constexpr std::chrono::seconds kSessionDecryptGrace{60};

using WallTime = std::chrono::system_clock::time_point;

// Where sessions read the wall clock; tests pass their own.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};
const WallClock& system_wall_clock();

// A fixed-size secret that is wiped when it is dropped.
template <std::size_t N> class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const std::uint8_t, N> b) { std::copy(b.begin(), b.end(), bytes_.begin()); }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { secure_wipe(bytes_.data(), N); }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SessionKey = SecretBytes<kSessionKeySize>;
// The Kyber1024 shared secret (32 bytes) followed by the X25519 shared secret (32 bytes).
using SessionSharedSecrets = SecretBytes<64>;

enum class SessionRole { Initiator, Responder };

struct PeerKeyExchangeProof;  // crypto/key_exchange.hpp

// HKDF-SHA256 (RFC 5869) into out; an empty salt means the RFC's default of HashLen zero bytes.
// out may be at most 255 * 32 bytes.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);
// The session key: HKDF-SHA256 over both shared secrets, no salt, empty info, 32 bytes.
SessionKey derive_session_key(const SessionSharedSecrets& secrets);

// The 12-byte ChaCha20-Poly1305 nonce of a wire nonce: 8 bytes little-endian, then 4 zero bytes.
std::array<std::uint8_t, kAeadNonceSize> aead_nonce(std::uint64_t wire_nonce);

// Whether a session whose requirement is `have` may be used where `required` is asked for. The
// kinds must match the lattice (WeKnowEachOther covers IKnowOther and OtherKnowsMe, everything
// covers Unauthenticated), and where `required` names a contact, `have` must have proven that
// same contact.
bool requirement_satisfies(const AuthenticationRequirement& have, const AuthenticationRequirement& required);

// One encrypted message: the wire nonce and the ciphertext followed by its 16-byte tag.
struct Encrypted {
  std::uint64_t nonce = 0;
  std::vector<std::uint8_t> message;
  bool operator==(const Encrypted&) const = default;
};

struct NonceSpaceExhausted {
  std::uint32_t space_bits = kNonceSpaceBits;
  bool operator==(const NonceSpaceExhausted&) const = default;
};

class SessionEncryptError {
 public:
  enum class Kind { NonceGenerationError, EncryptionFailure };
  static SessionEncryptError nonce_generation(NonceSpaceExhausted e) { return SessionEncryptError(Kind::NonceGenerationError, e); }
  static SessionEncryptError encryption_failure() { return SessionEncryptError(Kind::EncryptionFailure, {}); }
  Kind kind() const { return kind_; }
  const NonceSpaceExhausted& nonce_error() const { return nonce_; }
  std::string display() const;
  bool operator==(const SessionEncryptError&) const = default;

 private:
  SessionEncryptError(Kind k, NonceSpaceExhausted n) : kind_(k), nonce_(n) {}
  Kind kind_;
  NonceSpaceExhausted nonce_;
};

// The window's refusal of a received nonce.
struct NonceValidationError {
  RollingNonceWindowError source;
  bool operator==(const NonceValidationError&) const = default;
};

class SessionDecryptError {
 public:
  enum class Kind { NonceValidationError, DecryptionFailure };
  static SessionDecryptError nonce_validation(RollingNonceWindowError e) {
    return SessionDecryptError(Kind::NonceValidationError, NonceValidationError{e});
  }
  static SessionDecryptError decryption_failure() {
    return SessionDecryptError(Kind::DecryptionFailure, NonceValidationError{RollingNonceWindowError::out_of_bounds()});
  }
  Kind kind() const { return kind_; }
  // Meaningful for NonceValidationError only.
  const NonceValidationError& nonce_error() const { return nonce_; }
  std::string display() const;
  bool operator==(const SessionDecryptError&) const = default;

 private:
  SessionDecryptError(Kind k, NonceValidationError n) : kind_(k), nonce_(n) {}
  Kind kind_;
  NonceValidationError nonce_;
};

// Encoding then encrypting an outgoing message.
class SerializeEncryptError {
 public:
  enum class Kind { SelializationError, EncryptionError };
  // cause_printed is the cause's printed form, cause_display its display text.
  static SerializeEncryptError serialization(std::string cause_printed, std::string cause_display) {
    SerializeEncryptError e(Kind::SelializationError);
    e.cause_printed_ = std::move(cause_printed);
    e.cause_display_ = std::move(cause_display);
    return e;
  }
  static SerializeEncryptError encryption(SessionEncryptError source) {
    SerializeEncryptError e(Kind::EncryptionError);
    e.encrypt_ = source;
    return e;
  }
  Kind kind() const { return kind_; }
  const std::optional<SessionEncryptError>& encrypt_error() const { return encrypt_; }
  const std::string& cause_printed() const { return cause_printed_; }
  std::string display() const;

 private:
  explicit SerializeEncryptError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<SessionEncryptError> encrypt_;
  std::string cause_printed_;
  std::string cause_display_;
};

// Decrypting then decoding a received message.
class DecryptDeserializeError {
 public:
  enum class Kind { DecryptionError, DeserializationError };
  static DecryptDeserializeError decryption(SessionDecryptError source) {
    DecryptDeserializeError e(Kind::DecryptionError);
    e.decrypt_ = source;
    return e;
  }
  // cause_printed is the decoder error's printed form, cause_display its display text.
  static DecryptDeserializeError deserialization(std::string cause_printed, std::string cause_display) {
    DecryptDeserializeError e(Kind::DeserializationError);
    e.cause_printed_ = std::move(cause_printed);
    e.cause_display_ = std::move(cause_display);
    return e;
  }
  Kind kind() const { return kind_; }
  const std::optional<SessionDecryptError>& decrypt_error() const { return decrypt_; }
  const std::string& cause_printed() const { return cause_printed_; }
  std::string display() const;

 private:
  explicit DecryptDeserializeError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<SessionDecryptError> decrypt_;
  std::string cause_printed_;
  std::string cause_display_;
};

class SecureSession {
 public:
  SecureSession(SessionKey key, PeerIdWrapper peer, AuthenticationRequirement requirement, SessionRole role, WallTime created);
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;
  // The source keeps no key and can no longer send.
  SecureSession(SecureSession&& o) noexcept;
  SecureSession& operator=(SecureSession&&) = delete;

  const AuthenticationRequirement& requirement() const { return requirement_; }
  SessionRole role() const { return role_; }
  std::uint64_t send_counter() const { return send_counter_; }
  const RollingNonceWindow& window() const { return window_; }
  WallTime expires_at() const { return expires_at_; }
  WallTime deadline() const { return deadline_; }
  const PeerIdWrapper& peer() const { return peer_; }
  // What the peer signed in the exchange that made the session, where this side kept it; who the
  // peer is gets decided from it against the contacts of the moment (PeerKeyExchangeProof).
  const std::shared_ptr<const PeerKeyExchangeProof>& peer_proof() const { return peer_proof_; }
  void set_peer_proof(std::shared_ptr<const PeerKeyExchangeProof> proof) { peer_proof_ = std::move(proof); }

  bool satisfies(const AuthenticationRequirement& required) const { return requirement_satisfies(requirement_, required); }
  bool valid_for_sending(WallTime now) const { return now < expires_at_; }
  bool valid_for_decrypting(WallTime now) const { return now < deadline_; }
  bool valid_for_sending(const WallClock& clock) const { return valid_for_sending(clock.now()); }
  bool valid_for_decrypting(const WallClock& clock) const { return valid_for_decrypting(clock.now()); }

  // Moves the send counter forward to `counter` (never back), giving up the nonces in between.
  void skip_send_counter_to(std::uint64_t counter) { send_counter_ = std::max(send_counter_, counter); }

 private:
  friend std::expected<Encrypted, SessionEncryptError> session_encrypt(SecureSession&, std::span<const std::uint8_t>);
  friend std::expected<std::vector<std::uint8_t>, SessionDecryptError> session_decrypt(SecureSession&,
                                                                                       std::span<const std::uint8_t>,
                                                                                       std::uint64_t);
  friend std::expected<std::vector<std::uint8_t>, SessionDecryptError> session_decrypt(SecureSession&,
                                                                                       std::vector<std::uint8_t>&&,
                                                                                       std::uint64_t);
  friend void debug_write(std::string& out, const SecureSession& s);
  // Checks the window, then authenticates and decrypts into out (which may be message itself).
  std::expected<std::size_t, SessionDecryptError> open(std::span<const std::uint8_t> message, std::uint64_t nonce,
                                                       std::uint8_t* out);

  AuthenticationRequirement requirement_;
  SessionKey key_;
  std::uint64_t send_counter_ = 0;
  SessionRole role_;
  RollingNonceWindow window_;
  WallTime expires_at_;
  WallTime deadline_;
  PeerIdWrapper peer_;
  std::shared_ptr<const PeerKeyExchangeProof> peer_proof_;
};

// A new session: the key derived from both shared secrets, counter 0, a fresh window, expiry
// 1800 s and deadline 1860 s after the clock's current time.
SecureSession session_new(const SessionSharedSecrets& secrets, PeerIdWrapper peer, AuthenticationRequirement requirement,
                          SessionRole role, const WallClock& clock = system_wall_clock());

// Encrypts under the next nonce of this side. A refused plaintext still uses up its nonce.
std::expected<Encrypted, SessionEncryptError> session_encrypt(SecureSession& session, std::span<const std::uint8_t> plaintext);
// Opens a message of the peer; on success its position is recorded in the window.
std::expected<std::vector<std::uint8_t>, SessionDecryptError> session_decrypt(SecureSession& session,
                                                                              std::span<const std::uint8_t> message,
                                                                              std::uint64_t nonce);
// The same, decrypting in the message's own buffer: no new allocation for a large chunk.
std::expected<std::vector<std::uint8_t>, SessionDecryptError> session_decrypt(SecureSession& session,
                                                                              std::vector<std::uint8_t>&& message,
                                                                              std::uint64_t nonce);
// Encodes a FileResponse (one byte, 1 accepted, 0 refused) and encrypts it.
std::expected<Encrypted, SerializeEncryptError> encode_and_encrypt(SecureSession& session, bool accepted);

void debug_write(std::string& out, SessionRole v);
void debug_write(std::string& out, const Encrypted& v);
void debug_write(std::string& out, const NonceSpaceExhausted& v);
void debug_write(std::string& out, const SessionEncryptError& v);
void debug_write(std::string& out, const NonceValidationError& v);
void debug_write(std::string& out, const SessionDecryptError& v);
void debug_write(std::string& out, const SerializeEncryptError& v);
void debug_write(std::string& out, const DecryptDeserializeError& v);
void debug_write(std::string& out, const SecureSession& s);

}  // namespace dropnote
