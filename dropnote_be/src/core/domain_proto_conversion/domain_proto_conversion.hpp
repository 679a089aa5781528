// Conversions between the domain records and the client API's wire messages.
//
// All are pure: they build their result from their input and touch nothing else. Conversions
// from a request either succeed or name what was wrong; none throws or aborts on any input.
// `access_from_proto` is the one that answers a gRPC status itself; the key conversions answer
// domain errors and the API method chooses the status.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "core/domain_models/domain_models.hpp"
#include "dropnote.pb.h"
#include "core/domain_models/key_encoding.hpp"

namespace dropnote {

// Why a request's key material did not become domain keys.
class ProtoConversionError {
 public:
  enum class Kind { MissingKey, InvalidPrivateKey, InvalidPublicKey };

  // `field` is the missing message field: "keys", "private_keys" or "public_keys".
  static ProtoConversionError missing_key(std::string field) {
    ProtoConversionError e(Kind::MissingKey);
    e.field_ = std::move(field);
    return e;
  }
  static ProtoConversionError invalid_private_key() { return ProtoConversionError(Kind::InvalidPrivateKey); }
  static ProtoConversionError invalid_public_key() { return ProtoConversionError(Kind::InvalidPublicKey); }

  Kind kind() const { return kind_; }
  const std::string& missing_field() const { return field_; }
  std::string display() const;
  bool operator==(const ProtoConversionError&) const = default;

 private:
  explicit ProtoConversionError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string field_;
};

void debug_write(std::string& out, const ProtoConversionError& e);

// A public key blob that did not decode: the Dilithium5 key is read first, then the Ed25519 key.
using PublicKeyDecodeError = std::variant<DilithiumDecodeError, Ed25519KeyError>;
std::string display(const PublicKeyDecodeError& e);

// ---- dropnotes ----

api::DropnoteProto dropnote_to_proto(const Dropnote& dropnote);
// `access` is null when the request carries none.
std::expected<Access, grpc::Status> access_from_proto(const api::AccessProto* access);
// The id, texts and flag as sent; the access rule by access_from_proto.
std::expected<Dropnote, grpc::Status> dropnote_from_proto(const api::DropnoteProto& proto);

// ---- contacts and keys ----

api::ContactProto display_contact_to_proto(DisplayContact contact);
std::expected<api::ContactPublicKeysProto, DilithiumEncodeError> public_keys_to_proto(const ContactPublicKeys& keys);
std::expected<ContactPublicKeys, PublicKeyDecodeError> public_keys_from_proto(const api::ContactPublicKeysProto& proto);

// The identity with both key sets. Checks in order, stopping at the first fault: `keys`,
// `private_keys`, the private Dilithium5 key, the private Ed25519 key, `public_keys`, the public
// keys. The halves of a pair are not compared with each other.
std::expected<SelfContact, ProtoConversionError> self_contact_from_proto(const api::SelfContactProto& proto);
std::expected<api::SelfContactProto, DilithiumEncodeError> self_contact_to_proto(const SelfContact& contact);
// The contact card: public keys only.
std::expected<Contact, ProtoConversionError> contact_from_public_proto(const api::SelfContactPublicProto& proto);
std::expected<api::SelfContactPublicProto, DilithiumEncodeError> contact_to_public_proto(const Contact& contact);

// ---- remote dropnotes and files ----

api::RemoteDropnoteProto remote_dropnote_to_proto(const RemoteDropnote& remote);
std::vector<api::RemoteDropnoteProto> remote_dropnotes_to_proto(std::vector<RemoteDropnote> remotes);
RemoteDropnote remote_dropnote_from_proto(const api::RemoteDropnoteProto& proto);
CreateRemoteDropnote create_remote_dropnote_from_proto(const api::CreateRemoteDropnoteProto& proto);
// `send_status` is not read: new pending files always start as Pending.
CreatePendingFiles create_pending_files_from_request(const api::CreatePendingFilesProto& proto);

api::SendStatusProto send_status_to_proto(const FileStatus& status);
// The authentication requirement stays on the node.
api::PendingFileProto pending_file_to_proto(const PendingFile& file);
api::ReceivedFileProto received_file_to_proto(const ReceivedFile& file);

}  // namespace dropnote
