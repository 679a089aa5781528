/*
 * Carries out both sides of the authenticated key exchange that opens a session. The initiator's
 * `prepare_session_request` signs fresh ephemeral keys and keeps their secrets in a
 * PendingNegotiation; the responder's `answer_session_request` checks the request, agrees on
 * secrets and signs its reply; `finish_initiator_session` checks that reply against the same
 * pending state and derives the initiator's secrets. Contact keys are passed in, and the two
 * `..._contact_to_verify` functions tell whose keys a check needs. Each side stores the
 * requirement reached from its own point of view, so the two sessions can hold different values.
 */
#include "library/p2p_node/session_establishment/negotiation.hpp"

#include <variant>

#include "library/debug_format/debug_format.hpp"

namespace dropnote {

namespace {

using Level = AuthenticationLevel::Kind;

KeyExchangeSignatures signatures_of(const DilithiumDetachedSignatureWrapper& d, const Ed25519Signature& e) {
  return KeyExchangeSignatures{d, e};
}

}  // namespace

// The first two cases ask for an optimistic level, which lets the session end up stronger than
// required. For example, AuthIKnowOther for contact "c7" becomes the optimistic bilateral level:
// `initiator_requirement` later turns it into AuthWeKnowEachOther if the responder recognised this
// side, and into AuthIKnowOther if not. The last two cases ask for strict levels.
AuthenticationLevel requested_level(const AuthenticationRequirement& required) {
  return std::visit(
      [](const auto& r) -> AuthenticationLevel {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, AuthUnauthenticated>) {
          return AuthenticationLevel::optimistic_initiator_authenticated();
        } else if constexpr (std::is_same_v<R, AuthIKnowOther>) {
          return AuthenticationLevel::optimistic_bilaterally_authenticated(r.contact_id);
        } else if constexpr (std::is_same_v<R, AuthOtherKnowsMe>) {
          return AuthenticationLevel::initiator_authenticated();
        } else {
          return AuthenticationLevel::bilaterally_authenticated(r.contact_id);
        }
      },
      required);
}

std::expected<PreparedSessionRequest, AuthWireError> prepare_session_request(const AuthenticationRequirement& required,
                                                                             std::string own_contact_id,
                                                                             const ContactPrivateKeys& identity,
                                                                             pqcrypto::RandomSource& random) {
  auto ephemeral = make_initiator_ephemeral_keys(random);
  if (!ephemeral) return std::unexpected(AuthWireError::ephemeral_secret_generation_error());
  auto signatures = sign_key_exchange_payload(initiator_signed_payload(ephemeral->public_keys), identity);
  if (!signatures) return std::unexpected(AuthWireError::signing_error());
  AuthenticationLevel level = requested_level(required);
  // Braced initialisers run left to right, so the request copies `level` before the pending part
  // moves it away. Only the public keys go into the request; the secrets stay with the pending
  // part.
  PreparedSessionRequest out{
      AuthWireRequest{std::move(own_contact_id), ephemeral->public_keys, level, signatures->dilithium_signature,
                      signatures->ed25519_signature},
      PendingNegotiation{std::move(level), std::move(ephemeral->secrets)},
  };
  return out;
}

// Empty for the two levels that do not ask for the initiator to be checked. The default covers the
// strict and the optimistic levels that do.
std::optional<std::string> initiator_contact_to_verify(const AuthWireRequest& request) {
  switch (request.authentication_requirement.kind()) {
    case Level::Unauthenticated:
    case Level::ResponderAuthenticated:
      return std::nullopt;
    default:
      return request.sender;
  }
}

// Three outcomes: an error refuses the request, an empty value lets it go on with the initiator
// unverified, and an id names the verified initiator.
std::expected<std::optional<std::string>, AuthWireError> verify_initiator(const AuthWireRequest& request,
                                                                          const std::optional<ContactPublicKeys>& sender_keys) {
  if (!initiator_contact_to_verify(request)) return std::optional<std::string>{};
  const Level level = request.authentication_requirement.kind();
  if (!sender_keys) {
    // Without keys for the sender, a strict level is refused, while an optimistic one carries on
    // as unverified.
    if (level == Level::InitiatorAuthenticated || level == Level::BilaterallyAuthenticated)
      return std::unexpected(AuthWireError::unknown_contact(request.sender));
    return std::optional<std::string>{};
  }
  auto verified = verify_key_exchange_signatures(initiator_signed_payload(request.message),
                                                 signatures_of(request.dilithium_signature, request.ed25519_signature), *sender_keys);
  // Once keys are known, a bad signature is an error at the optimistic levels too; it is not
  // treated like an unknown sender.
  if (!verified) return std::unexpected(AuthWireError::contact_verification_failed(request.sender));
  return std::optional<std::string>{request.sender};
}

// Translates the initiator's level into the responder's view, in which "me" and "other" change
// places. For example, the optimistic bilateral level with verified initiator "a1" gives
// AuthWeKnowEachOther for "a1", and without a verified initiator AuthOtherKnowsMe.
AuthenticationRequirement responder_requirement(const AuthenticationLevel& level, const std::optional<std::string>& initiator_as) {
  switch (level.kind()) {
    case Level::Unauthenticated:
      return AuthUnauthenticated{};
    case Level::ResponderAuthenticated:
      return AuthOtherKnowsMe{};
    case Level::InitiatorAuthenticated:
    case Level::OptimisticInitiatorAuthenticated:
      if (initiator_as) return AuthIKnowOther{*initiator_as};
      return AuthUnauthenticated{};
    case Level::BilaterallyAuthenticated:
    case Level::OptimisticBilaterallyAuthenticated:
      if (initiator_as) return AuthWeKnowEachOther{*initiator_as};
      return AuthOtherKnowsMe{};
  }
  return AuthUnauthenticated{};
}

ResponderAnswer answer_session_request(const AuthWireRequest& request, const std::optional<ContactPublicKeys>& sender_keys,
                                       PeerIdWrapper peer, std::string own_contact_id, const ContactPrivateKeys& identity,
                                       pqcrypto::RandomSource& random, const WallClock& clock) {
  // Verification comes first, so a refused request ends with neither a key agreement nor a
  // session.
  auto initiator_as = verify_initiator(request, sender_keys);
  if (!initiator_as) return {std::nullopt, std::unexpected(initiator_as.error())};
  // A low-order X25519 key from the peer is a failed agreement like a failed random source.
  auto agreement = responder_key_agreement(request.message, random);
  if (!agreement) return {std::nullopt, std::unexpected(AuthWireError::shared_secret_generation_failed())};
  AuthenticationRequirement requirement = responder_requirement(request.authentication_requirement, *initiator_as);
  // The answer says whether this side verified the initiator: the requirement names a contact.
  const bool is_authenticated =
      std::holds_alternative<AuthIKnowOther>(requirement) || std::holds_alternative<AuthWeKnowEachOther>(requirement);
  // The answer starts out as the signing error and is replaced only once signing has succeeded. If
  // signing fails, the caller therefore gets a session together with an error. `requirement` is
  // moved here, which is why `is_authenticated` is worked out beforehand.
  ResponderAnswer out{session_new(agreement->secrets, std::move(peer), std::move(requirement), SessionRole::Responder, clock),
                      std::unexpected(AuthWireError::internal("Error during signing of response message"))};
  // Where the initiator asked to be checked, its proof stays with the session: a sender unknown
  // now is recognised once its contact is registered, and a checked one no longer once its
  // contact goes or changes keys.
  if (initiator_contact_to_verify(request)) {
    out.session->set_peer_proof(std::make_shared<const PeerKeyExchangeProof>(
        request.sender, initiator_signed_payload(request.message),
        signatures_of(request.dilithium_signature, request.ed25519_signature)));
  }
  auto signatures = sign_key_exchange_payload(response_signed_payload(agreement->response), identity);
  if (!signatures) return out;
  out.answer = AuthWireResponse{std::move(own_contact_id), agreement->response, is_authenticated, signatures->dilithium_signature,
                                signatures->ed25519_signature};
  return out;
}

// Empty means the level names no contact, and `finish_initiator_session` then skips the signature
// check and needs no responder keys.
std::optional<std::string> responder_contact_to_verify(const AuthenticationLevel& level) {
  if (!level.carries_contact_id()) return std::nullopt;
  return level.contact_id();
}

// Combines this side's own check of the responder (`responder_verified`) with the responder's
// statement that it verified the initiator (`is_authenticated`). A case that breaks out of the
// switch ends in the authentication error. At the optimistic bilateral level, verified with
// `is_authenticated` false gives AuthIKnowOther, while an unverified responder fails whatever it
// states.
std::expected<AuthenticationRequirement, SessionCreationError> initiator_requirement(const AuthenticationLevel& level,
                                                                                     bool responder_verified,
                                                                                     bool is_authenticated) {
  switch (level.kind()) {
    case Level::Unauthenticated:
      return AuthUnauthenticated{};
    case Level::InitiatorAuthenticated:
      return AuthOtherKnowsMe{};
    case Level::OptimisticInitiatorAuthenticated:
      if (is_authenticated) return AuthOtherKnowsMe{};
      return AuthUnauthenticated{};
    case Level::ResponderAuthenticated:
      if (responder_verified) return AuthIKnowOther{level.contact_id()};
      break;
    case Level::BilaterallyAuthenticated:
      if (responder_verified && is_authenticated) return AuthWeKnowEachOther{level.contact_id()};
      break;
    case Level::OptimisticBilaterallyAuthenticated:
      if (responder_verified) {
        if (is_authenticated) return AuthWeKnowEachOther{level.contact_id()};
        return AuthIKnowOther{level.contact_id()};
      }
      break;
  }
  return std::unexpected(SessionCreationError::authentication());
}

std::expected<SecureSession, SessionCreationError> finish_initiator_session(const PendingNegotiation& pending,
                                                                            const AuthWireResponse& response,
                                                                            const std::optional<ContactPublicKeys>& responder_keys,
                                                                            PeerIdWrapper peer, const WallClock& clock) {
  bool responder_verified = false;
  if (responder_contact_to_verify(pending.level)) {
    // A level that names a contact cannot go on without that contact's keys, not even the
    // optimistic one: its leeway covers only whether the responder knows this side.
    if (!responder_keys) return std::unexpected(SessionCreationError::authentication());
    auto verified = verify_key_exchange_signatures(response_signed_payload(response.message),
                                                   signatures_of(response.dilithium_signature, response.ed25519_signature),
                                                   *responder_keys);
    // A failed signature is reported as Unknown, whereas missing keys are reported as
    // Authentication.
    if (!verified) return std::unexpected(SessionCreationError::unknown());
    responder_verified = true;
  }
  auto secrets = initiator_shared_secrets(pending.secrets, response.message);
  if (!secrets) return std::unexpected(SessionCreationError::crypto(secrets.error()));
  // The requirement is settled before the session is built, so an unmet level leaves no session
  // behind.
  auto requirement = initiator_requirement(pending.level, responder_verified, response.is_authenticated);
  if (!requirement) return std::unexpected(requirement.error());
  auto session = session_new(*secrets, std::move(peer), std::move(*requirement), SessionRole::Initiator, clock);
  // The responder always signs: files it sends under this session are judged by that proof.
  session.set_peer_proof(std::make_shared<const PeerKeyExchangeProof>(
      response.sender, response_signed_payload(response.message),
      signatures_of(response.dilithium_signature, response.ed25519_signature)));
  return session;
}

void debug_write(std::string& out, const SessionCreationError& e) {
  switch (e.kind()) {
    case SessionCreationError::Kind::Crypto:
      // `cause()` is dereferenced only for this kind; the other two print a bare name.
      DebugTuple(out, "Crypto").item(*e.cause()).finish();
      return;
    case SessionCreationError::Kind::Authentication:
      out += "Authentication";
      return;
    case SessionCreationError::Kind::Unknown:
      out += "Unknown";
      return;
  }
}

}  // namespace dropnote
