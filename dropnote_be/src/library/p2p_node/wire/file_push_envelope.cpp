/*
 * Seals outgoing file-push messages into `Encrypted` envelopes and opens received ones under a
 * session the caller supplies. Both open functions go through one template, which checks the
 * session, decrypts, decodes, and then attaches what the session knows about its peer. Each step
 * runs only if the one before it succeeded, and the error kind records where it stopped. That kind
 * is what `cannot_open` later uses to separate an unreadable envelope from a malformed message.
 */
#include "library/p2p_node/wire/file_push_envelope.hpp"

#include <variant>

#include "library/debug_format/debug_format.hpp"

namespace dropnote {

namespace {

template <class Message, class Decode>
std::expected<Received<Message>, FilePushSessionError> open_envelope(SecureSession* session, Encrypted envelope, WallTime now,
                                                                     Decode&& decode) {
  // The null test must come first, since the deadline check dereferences the session. Both cases
  // give the same error, so a caller cannot tell an absent session from an expired one.
  if (session == nullptr || !session->valid_for_decrypting(now)) return std::unexpected(FilePushSessionError::missing_expected_session());
  auto plaintext = session_decrypt(*session, std::move(envelope.message), envelope.nonce);
  if (!plaintext)
    return std::unexpected(FilePushSessionError::de_ser_crypt(DecryptDeserializeError::decryption(plaintext.error())));
  // Reached only with decrypted plaintext, so a failure here is a DeserializationError, for which
  // `cannot_open` returns false.
  auto message = decode(std::move(*plaintext));
  if (!message)
    return std::unexpected(FilePushSessionError::de_ser_crypt(
        DecryptDeserializeError::deserialization(debug_string(message.error()), message.error().display())));
  return Received<Message>{std::move(*message), verified_contact_id(session->requirement()), session->peer_proof()};
}

}  // namespace

bool FilePushSessionError::cannot_open() const {
  if (kind_ == Kind::MissingExpectedSession) return true;
  return kind_ == Kind::DeSerCryptError && de_ser_ && de_ser_->kind() == DecryptDeserializeError::Kind::DecryptionError;
}

std::string FilePushSessionError::display() const { return debug_string(*this); }

void debug_write(std::string& out, const FilePushSessionError& e) {
  // Each dereference below relies on the factory functions, which fill the one optional that
  // matches the kind.
  switch (e.kind()) {
    case FilePushSessionError::Kind::SessionEstablishment:
      DebugTuple(out, "SessionEstablishment").item(*e.auth_error()).finish();
      return;
    case FilePushSessionError::Kind::SerCryptError:
      DebugTuple(out, "SerCryptError").item(*e.serialize_error()).finish();
      return;
    case FilePushSessionError::Kind::DeSerCryptError:
      DebugTuple(out, "DeSerCryptError").item(*e.deserialize_error()).finish();
      return;
    case FilePushSessionError::Kind::MissingExpectedSession:
      out += "MissingExpectedSession";
      return;
  }
}

// The remaining alternatives fall through to nullopt, so an absent id means this side verified no
// contact.
std::optional<std::string> verified_contact_id(const AuthenticationRequirement& requirement) {
  if (auto* k = std::get_if<AuthIKnowOther>(&requirement)) return k->contact_id;
  if (auto* k = std::get_if<AuthWeKnowEachOther>(&requirement)) return k->contact_id;
  return std::nullopt;
}

std::expected<Encrypted, SerializeEncryptError> encrypt_file_chunk(SecureSession& session, const FileChunk& chunk) {
  // One buffer per thread for the plaintext: a fresh half-megabyte block for every chunk costs
  // its page faults again each time.
  thread_local std::vector<std::uint8_t> plaintext;
  // The buffer still holds the previous chunk sealed on this thread; clearing drops those bytes
  // but keeps the capacity for reuse.
  plaintext.clear();
  encode_file_chunk(chunk, plaintext);
  auto encrypted = session_encrypt(session, plaintext);
  if (plaintext.capacity() > 2 * kFileChunkSize) plaintext = {};  // keep no more than a chunk's worth
  if (!encrypted) return std::unexpected(SerializeEncryptError::encryption(encrypted.error()));
  return std::move(*encrypted);
}

std::expected<Encrypted, SerializeEncryptError> encrypt_file_response(SecureSession& session, const FileResponse& response) {
  return encode_and_encrypt(session, response.accepted);
}

std::expected<Received<FileChunk>, FilePushSessionError> open_file_chunk(SecureSession* session, Encrypted envelope,
                                                                         WallTime now) {
  // The plaintext is handed on as an rvalue, so the chunk decoder can take over the buffer instead
  // of copying it.
  return open_envelope<FileChunk>(session, std::move(envelope), now,
                                  [](std::vector<std::uint8_t>&& p) { return decode_file_chunk(std::move(p)); });
}

std::expected<Received<FileResponse>, FilePushSessionError> open_file_response(SecureSession* session, Encrypted envelope,
                                                                               WallTime now) {
  return open_envelope<FileResponse>(session, std::move(envelope), now,
                                     [](std::vector<std::uint8_t>&& p) { return decode_file_response(p); });
}

}  // namespace dropnote
