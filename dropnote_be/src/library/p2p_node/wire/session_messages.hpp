// The messages of "/session-establishment/0.0.1" and their CBOR forms: the initiator's
// AuthWireRequest, and the answer {"Ok": AuthWireResponse} or {"Err": AuthWireError}.
//
// Records are maps keyed by field name, written in declaration order and read in any order.
// X25519 keys and Ed25519 signatures are arrays of byte values; the Kyber1024 key and ciphertext
// are byte strings of 1568, each in a one-field wrapper map; a Dilithium5 signature is
// {"dilithium_signature": [its 4627 byte values, its length]}. A variant without content is its
// name as a text, one with content the map {name: content}. The decoders refuse duplicate and
// missing fields, unknown variants, fixed-size values of another size and anything after the
// one data item; the Dilithium length is kept as sent (only 4627 can verify).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "library/p2p_node/crypto/key_exchange.hpp"
#include "library/p2p_node/wire/cbor.hpp"

namespace dropnote {

// What the initiator asks for. Variants 3-5 name the contact the responder must prove to be.
class AuthenticationLevel {
 public:
  enum class Kind : std::uint8_t {
    Unauthenticated,
    InitiatorAuthenticated,
    OptimisticInitiatorAuthenticated,
    ResponderAuthenticated,
    BilaterallyAuthenticated,
    OptimisticBilaterallyAuthenticated,
  };
  static AuthenticationLevel unauthenticated() { return AuthenticationLevel(Kind::Unauthenticated, {}); }
  static AuthenticationLevel initiator_authenticated() { return AuthenticationLevel(Kind::InitiatorAuthenticated, {}); }
  static AuthenticationLevel optimistic_initiator_authenticated() {
    return AuthenticationLevel(Kind::OptimisticInitiatorAuthenticated, {});
  }
  static AuthenticationLevel responder_authenticated(std::string contact_id) {
    return AuthenticationLevel(Kind::ResponderAuthenticated, std::move(contact_id));
  }
  static AuthenticationLevel bilaterally_authenticated(std::string contact_id) {
    return AuthenticationLevel(Kind::BilaterallyAuthenticated, std::move(contact_id));
  }
  static AuthenticationLevel optimistic_bilaterally_authenticated(std::string contact_id) {
    return AuthenticationLevel(Kind::OptimisticBilaterallyAuthenticated, std::move(contact_id));
  }

  Kind kind() const { return kind_; }
  bool carries_contact_id() const { return kind_ >= Kind::ResponderAuthenticated; }
  // Empty for the variants that carry none.
  const std::string& contact_id() const { return contact_id_; }
  bool operator==(const AuthenticationLevel&) const = default;

 private:
  AuthenticationLevel(Kind k, std::string c) : kind_(k), contact_id_(std::move(c)) {}
  Kind kind_;
  std::string contact_id_;
};

std::string_view variant_name(AuthenticationLevel::Kind k);

class AuthWireError {
 public:
  enum class Kind : std::uint8_t {
    UnknownContact,                   // text
    ContactVerificationFailed,        // text
    SharedSecretGenerationFailed,
    SigningError,
    EphemeralSecretGenerationError,
    AuthenticationRequirementNotMet,  // AuthenticationLevel
    Internal,                         // text
    NoResponse,
  };
  static AuthWireError unknown_contact(std::string c) { return AuthWireError(Kind::UnknownContact, std::move(c)); }
  static AuthWireError contact_verification_failed(std::string c) {
    return AuthWireError(Kind::ContactVerificationFailed, std::move(c));
  }
  static AuthWireError shared_secret_generation_failed() { return AuthWireError(Kind::SharedSecretGenerationFailed, {}); }
  static AuthWireError signing_error() { return AuthWireError(Kind::SigningError, {}); }
  static AuthWireError ephemeral_secret_generation_error() { return AuthWireError(Kind::EphemeralSecretGenerationError, {}); }
  static AuthWireError authentication_requirement_not_met(AuthenticationLevel level) {
    AuthWireError e(Kind::AuthenticationRequirementNotMet, {});
    e.level_ = std::move(level);
    return e;
  }
  static AuthWireError internal(std::string text) { return AuthWireError(Kind::Internal, std::move(text)); }
  static AuthWireError no_response() { return AuthWireError(Kind::NoResponse, {}); }

  Kind kind() const { return kind_; }
  // The text of UnknownContact, ContactVerificationFailed and Internal; empty otherwise.
  const std::string& text() const { return text_; }
  // The level of AuthenticationRequirementNotMet; Unauthenticated otherwise.
  const AuthenticationLevel& level() const { return level_; }
  bool operator==(const AuthWireError&) const = default;

 private:
  AuthWireError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  AuthenticationLevel level_ = AuthenticationLevel::unauthenticated();
};

std::string_view variant_name(AuthWireError::Kind k);

struct AuthWireRequest {
  std::string sender;  // the initiator's contact id
  SessionInitiatorPublicKeys message;
  AuthenticationLevel authentication_requirement = AuthenticationLevel::unauthenticated();
  DilithiumDetachedSignatureWrapper dilithium_signature;
  Ed25519Signature ed25519_signature{};
  bool operator==(const AuthWireRequest&) const = default;
};

struct AuthWireResponse {
  std::string sender;  // the responder's contact id
  KeyExchangeResponseMessage message;
  bool is_authenticated = false;
  DilithiumDetachedSignatureWrapper dilithium_signature;
  Ed25519Signature ed25519_signature{};
  bool operator==(const AuthWireResponse&) const = default;
};

// The answer to a session request.
using AuthWireResult = std::expected<AuthWireResponse, AuthWireError>;

void encode_auth_wire_request(const AuthWireRequest& request, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_auth_wire_request(const AuthWireRequest& request);
void encode_auth_wire_result(const AuthWireResult& result, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode_auth_wire_result(const AuthWireResult& result);

// Each decodes one message filling the whole input, refusing inputs above the direction's limit.
WireResult<AuthWireRequest> decode_auth_wire_request(std::span<const std::uint8_t> in);
WireResult<AuthWireResult> decode_auth_wire_result(std::span<const std::uint8_t> in);

void debug_write(std::string& out, const AuthenticationLevel& v);
void debug_write(std::string& out, const AuthWireError& v);
void debug_write(std::string& out, const AuthWireRequest& v);
void debug_write(std::string& out, const AuthWireResponse& v);
void debug_write(std::string& out, const AuthWireResult& v);

}  // namespace dropnote
