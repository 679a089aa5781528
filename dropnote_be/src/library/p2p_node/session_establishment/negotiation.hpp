// The decisions of a session negotiation over "/session-establishment/0.0.1", without the event
// loop: what the initiator asks for and signs, how the responder verifies and answers, and how
// the initiator turns the answer into a session. The callers fetch contact keys from the brain
// and move the messages; everything here is synchronous and pure apart from the random source.
//
// Who verifies whom, by the requested level (the initiator names itself in `sender`; levels 3-5
// name the contact the responder must prove to be):
//
//   level                                  responder checks initiator    initiator checks responder
//   0 Unauthenticated                      no                            no
//   1 InitiatorAuthenticated               required                      no
//   2 OptimisticInitiatorAuthenticated     if it has sender's keys       no
//   3 ResponderAuthenticated(c)            no                            required, as c
//   4 BilaterallyAuthenticated(c)          required                      required, as c
//   5 OptimisticBilaterallyAuthenticated(c) if it has sender's keys      required, as c
//
// No session is ever made from a signature that failed, and a level that requires a check
// never yields a session in which that check did not happen.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/domain_models/domain_models.hpp"
#include "core/domain_models/keys.hpp"
#include "library/p2p_node/crypto/key_exchange.hpp"
#include "library/p2p_node/crypto/session.hpp"
#include "library/p2p_node/wire/session_messages.hpp"

namespace dropnote {

// What the initiator requests for the requirement its caller needs.
AuthenticationLevel requested_level(const AuthenticationRequirement& required);

// The initiator's half of a negotiation in progress: kept until the answer arrives.
struct PendingNegotiation {
  AuthenticationLevel level;
  InitiatorEphemeralSecrets secrets;
};

struct PreparedSessionRequest {
  AuthWireRequest request;
  PendingNegotiation pending;
};

// Makes the ephemeral keys and signs the initiator payload with the identity's keys.
// Fails with EphemeralSecretGenerationError or SigningError.
std::expected<PreparedSessionRequest, AuthWireError> prepare_session_request(
    const AuthenticationRequirement& required, std::string own_contact_id, const ContactPrivateKeys& identity,
    pqcrypto::RandomSource& random = pqcrypto::system_random());

// The contact whose stored keys the responder needs to check the initiator: the request's
// sender for levels 1, 2, 4 and 5; none for 0 and 3.
std::optional<std::string> initiator_contact_to_verify(const AuthWireRequest& request);

// Checks the initiator against the stored keys of its sender (none when no contact is stored).
// Returns the contact the initiator is authenticated as, none when it is not, or the error to
// answer: UnknownContact when a required check has no keys, ContactVerificationFailed when the
// signatures do not hold.
std::expected<std::optional<std::string>, AuthWireError> verify_initiator(const AuthWireRequest& request,
                                                                          const std::optional<ContactPublicKeys>& sender_keys);

// The responder's session requirement for the requested level and the initiator's
// authentication (the table of the level, seen from the responder).
AuthenticationRequirement responder_requirement(const AuthenticationLevel& level, const std::optional<std::string>& initiator_as);

// The responder's whole answer. `session` is set whenever the key agreement succeeded: it is
// to be stored for the peer before the answer goes out, also when signing the answer failed
// and the answer is Internal("Error during signing of response message").
struct ResponderAnswer {
  std::optional<SecureSession> session;
  AuthWireResult answer;
};
ResponderAnswer answer_session_request(const AuthWireRequest& request, const std::optional<ContactPublicKeys>& sender_keys,
                                       PeerIdWrapper peer, std::string own_contact_id, const ContactPrivateKeys& identity,
                                       pqcrypto::RandomSource& random = pqcrypto::system_random(),
                                       const WallClock& clock = system_wall_clock());

// Why the initiator made no session from an answer (only logged).
class SessionCreationError {
 public:
  enum class Kind { Crypto, Authentication, Unknown };
  static SessionCreationError crypto(KeyAgreementError cause) { return SessionCreationError(Kind::Crypto, cause); }
  static SessionCreationError authentication() { return SessionCreationError(Kind::Authentication, std::nullopt); }
  static SessionCreationError unknown() { return SessionCreationError(Kind::Unknown, std::nullopt); }
  Kind kind() const { return kind_; }
  const std::optional<KeyAgreementError>& cause() const { return cause_; }
  bool operator==(const SessionCreationError&) const = default;

 private:
  SessionCreationError(Kind k, std::optional<KeyAgreementError> c) : kind_(k), cause_(c) {}
  Kind kind_;
  std::optional<KeyAgreementError> cause_;
};
void debug_write(std::string& out, const SessionCreationError& e);

// The contact whose stored keys the initiator needs to check the responder: the one its
// level names (levels 3-5), none otherwise.
std::optional<std::string> responder_contact_to_verify(const AuthenticationLevel& level);

// The initiator's session requirement from its level, whether it verified the responder, and
// the responder's is_authenticated; Authentication when the level's demands are not met.
std::expected<AuthenticationRequirement, SessionCreationError> initiator_requirement(const AuthenticationLevel& level,
                                                                                     bool responder_verified,
                                                                                     bool is_authenticated);

// The initiator's session from the answer: the responder's signatures checked against
// `responder_keys` where the level requires it (no keys: Authentication; bad signatures:
// Unknown), the key agreement finished (Crypto on failure), the requirement decided.
std::expected<SecureSession, SessionCreationError> finish_initiator_session(
    const PendingNegotiation& pending, const AuthWireResponse& response, const std::optional<ContactPublicKeys>& responder_keys,
    PeerIdWrapper peer, const WallClock& clock = system_wall_clock());

}  // namespace dropnote
