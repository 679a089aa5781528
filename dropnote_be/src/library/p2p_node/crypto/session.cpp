/*
 * Derives session keys, encrypts outgoing messages, opens incoming ones, and prints sessions and
 * their errors. session_new turns the shared secrets into a key and stamps the lifetime. From then
 * on session_encrypt draws values from the send counter, while both session_decrypt overloads go
 * through SecureSession::open, which places decryption between a window check and a window update.
 * The counter and the window are the state these paths change, so calls on one session must not
 * overlap. Neither path looks at the expiry times; callers ask valid_for_sending or
 * valid_for_decrypting.
 */
#include "library/p2p_node/crypto/session.hpp"

#include <cstdlib>

#include <stdexcept>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include "primitives/aead.hpp"
#include "library/debug_format/debug_format.hpp"

namespace dropnote {

namespace {

class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

// One deleter serves both OpenSSL handle types; the overload is picked by pointer type, so early
// exits and throws in hkdf_sha256 release both.
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Needs value < kNonceSpaceSize, which session_encrypt checks first. The responder's value 0
// becomes 2^63 - 1 and its last, 2^63 - 2, becomes 2^64 - 3, so the sum never wraps or meets the
// initiator's range.
std::uint64_t wire_nonce_of(SessionRole role, std::uint64_t value) {
  return role == SessionRole::Initiator ? value : value + kResponderNonceOffset;
}

// The peer's nonces start at 0 when it is the initiator and at 2^63 - 1 when it is the responder.
// A nonce from this side's own space maps far outside any window and is refused.
std::uint64_t window_position_of(SessionRole own_role, std::uint64_t nonce) {
  // For an initiator, the peer's nonce 2^63 + 4 gives position 5. A smaller nonce wraps, which is
  // well defined for unsigned values: 3 becomes 2^63 + 4.
  return own_role == SessionRole::Responder ? nonce : nonce - kResponderNonceOffset;
}

}  // namespace

const WallClock& system_wall_clock() {
  // Built on first use, with initialisation that is thread-safe in C++, and alive until program
  // exit, so the returned reference can serve as session_new's default argument.
  static const SystemWallClock clock;
  return clock;
}

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // A failed fetch leaves ctx null as well, so the single test below covers both steps.
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) throw std::logic_error("OpenSSL provides no HKDF, which the default provider always has");
  // OpenSSL takes the parameters as non-const pointers but only reads them.
  std::array<std::uint8_t, 32> zero_salt{};
  // An empty span may carry a null pointer, so the default salt is passed as 32 real zero bytes,
  // the length of a SHA-256 hash.
  auto* salt_ptr = const_cast<std::uint8_t*>(salt.empty() ? zero_salt.data() : salt.data());
  std::size_t salt_len = salt.empty() ? zero_salt.size() : salt.size();
  char digest[] = "SHA256";
  // The entries store pointers, not copies: digest, zero_salt and the caller's spans must all stay
  // alive until the derive call returns. The 0 after digest makes OpenSSL measure the string
  // itself, and the end entry terminates the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_ptr, salt_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The limit is 255 * 32 = 8160 bytes, so a request for 8161 throws. The session key needs only
  // 32.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw std::invalid_argument(fmt::format("HKDF-SHA256 cannot produce {} bytes", out.size()));
  }
}

// The output goes straight into the SecretBytes, so no plain temporary array is left holding key
// bytes. Both peers must use the same order of secrets and the same salt and info, or their keys
// differ.
SessionKey derive_session_key(const SessionSharedSecrets& secrets) {
  SessionKey key;
  hkdf_sha256(secrets.bytes(), {}, {}, key.mutable_bytes());
  return key;
}

std::array<std::uint8_t, kAeadNonceSize> aead_nonce(std::uint64_t wire_nonce) {
  std::array<std::uint8_t, kAeadNonceSize> n{};
  // The lowest byte comes first: wire nonce 258 gives 2, 1 and then zeros. Sender and receiver
  // both build the nonce here, so a changed layout would make tags from peers with the old one
  // fail.
  for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(wire_nonce >> (8 * i));
  return n;
}

// Reduces `have` to two facts, which contact was proven and whether the other side knows us, then
// tests `required` against them. A session with AuthWeKnowEachOther for contact A satisfies
// AuthIKnowOther for A but not for B.
bool requirement_satisfies(const AuthenticationRequirement& have, const AuthenticationRequirement& required) {
  // A proof about one contact says nothing about another, so named contacts must agree.
  auto proven_other = [&]() -> const std::string* {
    // The pointer refers into `have` and is used only during this call; null means that no contact
    // was proven.
    if (auto* a = std::get_if<AuthIKnowOther>(&have)) return &a->contact_id;
    if (auto* a = std::get_if<AuthWeKnowEachOther>(&have)) return &a->contact_id;
    return nullptr;
  }();
  const bool other_knows_me = std::holds_alternative<AuthOtherKnowsMe>(have) || std::holds_alternative<AuthWeKnowEachOther>(have);
  struct Visitor {
    const std::string* proven_other;
    bool other_knows_me;
    bool operator()(const AuthUnauthenticated&) const { return true; }
    bool operator()(const AuthIKnowOther& r) const { return proven_other && *proven_other == r.contact_id; }
    // AuthOtherKnowsMe names no contact, so there is no id to compare here.
    bool operator()(const AuthOtherKnowsMe&) const { return other_knows_me; }
    bool operator()(const AuthWeKnowEachOther& r) const {
      return other_knows_me && proven_other && *proven_other == r.contact_id;
    }
  };
  return std::visit(Visitor{proven_other, other_knows_me}, required);
}

std::chrono::seconds session_lifetime() {
  // Evaluated once per process; changing the variable after the first call has no effect.
  static const std::chrono::seconds lifetime = [] {
    const char* text = std::getenv("DROPNOTE_TEST_SESSION_LIFETIME_SECS");
    if (text == nullptr || *text == '\0') return kSessionLifetime;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    // The whole text must be a positive number: "90" gives 90 seconds, while "90s", "0" and "-5"
    // fall back to the default.
    return *end == '\0' && seconds > 0 ? std::chrono::seconds(seconds) : kSessionLifetime;
  }();
  return lifetime;
}

// Both times derive from the same creation time, so the deadline is exactly 60 seconds after
// expiry. With the default lifetime, a session 1830 seconds old no longer sends but still
// decrypts. The by-value key parameter wipes itself when it is destroyed, and peer_proof_ stays
// null until set_peer_proof.
SecureSession::SecureSession(SessionKey key, PeerIdWrapper peer, AuthenticationRequirement requirement, SessionRole role,
                             WallTime created)
    : requirement_(std::move(requirement)),
      key_(key),
      role_(role),
      expires_at_(created + session_lifetime()),
      deadline_(created + session_lifetime() + kSessionDecryptGrace),
      peer_(std::move(peer)) {}

SecureSession::SecureSession(SecureSession&& o) noexcept
    : requirement_(std::move(o.requirement_)),
      key_(o.key_),
      send_counter_(o.send_counter_),
      role_(o.role_),
      window_(o.window_),
      expires_at_(o.expires_at_),
      deadline_(o.deadline_),
      peer_(std::move(o.peer_)),
      peer_proof_(std::move(o.peer_proof_)) {
  // SecretBytes has no move constructor, so key_ above was copied and the source must be wiped
  // explicitly. Setting its counter to the limit makes session_encrypt refuse it; otherwise it
  // would encrypt under the wiped key.
  secure_wipe(o.key_.data(), kSessionKeySize);
  o.send_counter_ = kNonceSpaceSize;
}

SecureSession session_new(const SessionSharedSecrets& secrets, PeerIdWrapper peer, AuthenticationRequirement requirement,
                          SessionRole role, const WallClock& clock) {
  // The clock is read once. The secrets remain the caller's, and are wiped when that object is
  // destroyed.
  return SecureSession(derive_session_key(secrets), std::move(peer), std::move(requirement), role, clock.now());
}

std::expected<Encrypted, SessionEncryptError> session_encrypt(SecureSession& session, std::span<const std::uint8_t> plaintext) {
  if (session.send_counter_ >= kNonceSpaceSize) {
    return std::unexpected(SessionEncryptError::nonce_generation(NonceSpaceExhausted{}));
  }
  // The counter advances before anything below can fail, so no later call can get this value
  // again. Moving the increment after sealing would risk reuse on an error path.
  const std::uint64_t value = session.send_counter_++;
  Encrypted out;
  out.nonce = wire_nonce_of(session.role_, value);
  // Tested before the resize, so an oversized plaintext causes no allocation.
  if (plaintext.size() >= kMaxPlaintextSize) return std::unexpected(SessionEncryptError::encryption_failure());
  const auto nonce = aead_nonce(out.nonce);
  // Room for ciphertext plus tag: 5 bytes of plaintext give 21, and an empty plaintext still gives
  // 16.
  out.message.resize(plaintext.size() + kAeadTagSize);
  primitives::aead::ChaCha20Poly1305 aead(session.key_.bytes());
  const std::span<const std::uint8_t> pieces[] = {plaintext};
  if (!aead.seal(nonce, {}, pieces, out.message.data())) return std::unexpected(SessionEncryptError::encryption_failure());
  return out;
}

// `out` needs room for message.size() - kAeadTagSize bytes. The result is the plaintext length,
// which is 0 for a message that is only a tag.
std::expected<std::size_t, SessionDecryptError> SecureSession::open(std::span<const std::uint8_t> message, std::uint64_t nonce,
                                                                    std::uint8_t* out) {
  const std::uint64_t position = window_position_of(role_, nonce);
  // Refuses stale or repeated nonces before any cryptographic work. With the base at 0, position
  // 99 passes and 100 is refused.
  if (auto allowed = window_.check(position); !allowed) {
    return std::unexpected(SessionDecryptError::nonce_validation(allowed.error()));
  }
  // Also keeps the size subtraction below from wrapping.
  if (message.size() < kAeadTagSize) return std::unexpected(SessionDecryptError::decryption_failure());
  // Built from the wire nonce, not the window position, because the sender sealed under the wire
  // nonce.
  const auto aead_nonce_bytes = aead_nonce(nonce);
  primitives::aead::ChaCha20Poly1305 aead(key_.bytes());
  // The tag is compared in constant time; a failed check leaves no plaintext behind.
  if (!aead.open(aead_nonce_bytes, {}, message.data(), message.size(), out)) {
    return std::unexpected(SessionDecryptError::decryption_failure());
  }
  const std::size_t written = message.size() - kAeadTagSize;
  // Only an authentic message takes its position. This cannot be refused: the session is held
  // exclusively for the whole call, so the window is as it was checked.
  if (!window_.accept(position)) return std::unexpected(SessionDecryptError::decryption_failure());
  return static_cast<std::size_t>(written);
}

std::expected<std::vector<std::uint8_t>, SessionDecryptError> session_decrypt(SecureSession& session,
                                                                              std::span<const std::uint8_t> message,
                                                                              std::uint64_t nonce) {
  // A message shorter than the tag gets an empty buffer instead of a wrapped size; open then
  // refuses it before writing.
  std::vector<std::uint8_t> plaintext(message.size() > kAeadTagSize ? message.size() - kAeadTagSize : 0);
  auto opened = session.open(message, nonce, plaintext.data());
  if (!opened) return std::unexpected(opened.error());
  plaintext.resize(*opened);
  return plaintext;
}

std::expected<std::vector<std::uint8_t>, SessionDecryptError> session_decrypt(SecureSession& session,
                                                                              std::vector<std::uint8_t>&& message,
                                                                              std::uint64_t nonce) {
  // The caller's vector is given up even when decryption fails. open reads and writes this same
  // buffer, and the resize afterwards cuts off the tag: 21 bytes become 5.
  std::vector<std::uint8_t> buffer = std::move(message);
  auto opened = session.open(buffer, nonce, buffer.data());
  if (!opened) return std::unexpected(opened.error());
  buffer.resize(*opened);
  return buffer;
}

std::expected<Encrypted, SerializeEncryptError> encode_and_encrypt(SecureSession& session, bool accepted) {
  // The encoding is a fixed single byte and cannot fail, so EncryptionError is the only error
  // returned here. The encrypted message is 17 bytes.
  const std::uint8_t encoded[1] = {static_cast<std::uint8_t>(accepted ? 1 : 0)};
  auto encrypted = session_encrypt(session, encoded);
  if (!encrypted) return std::unexpected(SerializeEncryptError::encryption(encrypted.error()));
  return std::move(*encrypted);
}

std::string SessionEncryptError::display() const {
  switch (kind_) {
    case Kind::NonceGenerationError:
      return fmt::format("Nonce generation error: nonce space of {} bits exhausted", nonce_.space_bits);
    case Kind::EncryptionFailure:
      return "Encryption failure";
  }
  return {};
}

// DecryptionFailure covers a short message and a failed tag alike. Its nonce_ holds only a filler
// value, so that case must not print it.
std::string SessionDecryptError::display() const {
  switch (kind_) {
    case Kind::NonceValidationError:
      return "Nonce validation error: " + nonce_.source.display();
    case Kind::DecryptionFailure:
      return "Decryption failure";
  }
  return {};
}

std::string SerializeEncryptError::display() const {
  switch (kind_) {
    case Kind::SelializationError:
      return "Serialization error: " + cause_display_;
    case Kind::EncryptionError:
      // The dereference relies on encryption() being the only factory that sets this kind, and it
      // fills encrypt_ too.
      return "Encryption error: " + encrypt_->display();
  }
  return {};
}

std::string DecryptDeserializeError::display() const {
  switch (kind_) {
    case Kind::DecryptionError:
      // As above, decryption() sets this kind and decrypt_ together.
      return "Decryption error: " + decrypt_->display();
    case Kind::DeserializationError:
      return "Deserialization error: " + cause_display_;
  }
  return {};
}

void debug_write(std::string& out, SessionRole v) { out += v == SessionRole::Initiator ? "Initiator" : "Responder"; }

void debug_write(std::string& out, const Encrypted& v) {
  DebugStruct(out, "Encrypted").field("nonce", v.nonce).field("message", v.message).finish();
}

void debug_write(std::string& out, const NonceSpaceExhausted& v) {
  DebugStruct(out, "NonceSpaceExhausted").field("space_bits", v.space_bits).finish();
}

void debug_write(std::string& out, const SessionEncryptError& v) {
  switch (v.kind()) {
    case SessionEncryptError::Kind::NonceGenerationError:
      DebugTuple(out, "NonceGenerationError").item(v.nonce_error()).finish();
      return;
    case SessionEncryptError::Kind::EncryptionFailure:
      out += "EncryptionFailure";
      return;
  }
}

void debug_write(std::string& out, const NonceValidationError& v) {
  DebugTuple(out, "NonceValidationError").item(v.source).finish();
}

void debug_write(std::string& out, const SessionDecryptError& v) {
  switch (v.kind()) {
    case SessionDecryptError::Kind::NonceValidationError:
      DebugTuple(out, "NonceValidationError").item(v.nonce_error()).finish();
      return;
    case SessionDecryptError::Kind::DecryptionFailure:
      out += "DecryptionFailure";
      return;
  }
}

void debug_write(std::string& out, const SerializeEncryptError& v) {
  switch (v.kind()) {
    case SerializeEncryptError::Kind::SelializationError:
      // The cause is stored as already printed text, hence raw_item; display() uses the separate
      // cause_display_.
      DebugTuple(out, "SelializationError").raw_item(v.cause_printed()).finish();
      return;
    case SerializeEncryptError::Kind::EncryptionError:
      DebugTuple(out, "EncryptionError").item(*v.encrypt_error()).finish();
      return;
  }
}

void debug_write(std::string& out, const DecryptDeserializeError& v) {
  switch (v.kind()) {
    case DecryptDeserializeError::Kind::DecryptionError:
      DebugTuple(out, "DecryptionError").item(*v.decrypt_error()).finish();
      return;
    case DecryptDeserializeError::Kind::DeserializationError:
      DebugTuple(out, "DeserializationError").raw_item(v.cause_printed()).finish();
      return;
  }
}

// A friend, since it reads private members. The key is replaced by fixed text and must stay so, as
// this output may end up in logs. Times appear as milliseconds since the epoch, and peer_proof_ is
// not printed.
void debug_write(std::string& out, const SecureSession& s) {
  auto ms = [](WallTime t) {
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  DebugStruct(out, "SecureSession")
      .field("requirement", s.requirement_)
      .raw_field("key", "-key-no-debug-")
      .field("send_counter", s.send_counter_)
      .field("role", s.role_)
      .field("window", s.window_)
      .raw_field("expires_at", ms(s.expires_at_))
      .raw_field("deadline", ms(s.deadline_))
      .field("peer", s.peer_)
      .finish();
}

}  // namespace dropnote
