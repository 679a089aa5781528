// Sealing file-push messages into `Encrypted` envelopes with a session, and opening received
// ones: the session-level half of receiving, for a session the caller has found and locked.
//
// Which failure means what, for the receiver's answer:
//   - MissingExpectedSession: no session (or only one past its deadline) exists for the peer;
//   - DeSerCryptError(DecryptionError): the window refused the nonce or the tag did not verify;
//     the session's window is unchanged by a forged message;
//   - DeSerCryptError(DeserializationError): the envelope opened, but its plaintext is not the
//     expected message.
// The first two mean that this side cannot read what the peer sent under the session it holds
// (for example after a restart): `cannot_open` tells them apart from a malformed message.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/p2p_node/crypto/session.hpp"
#include "library/p2p_node/wire/file_push_messages.hpp"
#include "library/p2p_node/wire/session_messages.hpp"

namespace dropnote {

class FilePushSessionError {
 public:
  enum class Kind { SessionEstablishment, SerCryptError, DeSerCryptError, MissingExpectedSession };
  static FilePushSessionError session_establishment(AuthWireError e) {
    FilePushSessionError out(Kind::SessionEstablishment);
    out.auth_ = std::move(e);
    return out;
  }
  static FilePushSessionError ser_crypt(SerializeEncryptError e) {
    FilePushSessionError out(Kind::SerCryptError);
    out.ser_ = std::move(e);
    return out;
  }
  static FilePushSessionError de_ser_crypt(DecryptDeserializeError e) {
    FilePushSessionError out(Kind::DeSerCryptError);
    out.de_ser_ = std::move(e);
    return out;
  }
  static FilePushSessionError missing_expected_session() { return FilePushSessionError(Kind::MissingExpectedSession); }

  Kind kind() const { return kind_; }
  const std::optional<AuthWireError>& auth_error() const { return auth_; }
  const std::optional<SerializeEncryptError>& serialize_error() const { return ser_; }
  const std::optional<DecryptDeserializeError>& deserialize_error() const { return de_ser_; }
  // No usable session, or the envelope did not decrypt under it.
  bool cannot_open() const;
  // The printed form: the variant name with its content in parentheses.
  std::string display() const;

 private:
  explicit FilePushSessionError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<AuthWireError> auth_;
  std::optional<SerializeEncryptError> ser_;
  std::optional<DecryptDeserializeError> de_ser_;
};

void debug_write(std::string& out, const FilePushSessionError& e);

// A received message with the contact the session verified the peer as when it was made, if it
// did, and what the peer proved in that session's exchange (none where this side kept nothing).
// Who sent a file is decided from `peer_proof` against the contacts stored at the time, never from
// the session's verdict: the contact may have been registered, deleted or re-keyed since.
template <class Message> struct Received {
  Message message;
  std::optional<std::string> verified_contact_id;
  std::shared_ptr<const PeerKeyExchangeProof> peer_proof;
};

// The contact id this side verified when the session was made: that of IKnowOther and
// WeKnowEachOther, none for Unauthenticated and OtherKnowsMe.
std::optional<std::string> verified_contact_id(const AuthenticationRequirement& requirement);

std::expected<Encrypted, SerializeEncryptError> encrypt_file_chunk(SecureSession& session, const FileChunk& chunk);
std::expected<Encrypted, SerializeEncryptError> encrypt_file_response(SecureSession& session, const FileResponse& response);

// Opens an envelope from the session's peer. `session` is the peer's session held under its lock,
// or nullptr when there is none; a session past its deadline at `now` counts as none.
std::expected<Received<FileChunk>, FilePushSessionError> open_file_chunk(SecureSession* session, Encrypted envelope,
                                                                         WallTime now);
std::expected<Received<FileResponse>, FilePushSessionError> open_file_response(SecureSession* session, Encrypted envelope,
                                                                               WallTime now);

}  // namespace dropnote
