/*
 * Translates between the domain records and the protobuf messages of the API. Functions towards
 * proto copy fields one by one, and those carrying keys pass on a possible Dilithium encoding
 * error. Functions from proto check that required submessages are present, since proto3 cannot
 * enforce it, and decode keys through the key_encoding functions before they build a record. Key
 * errors keep their detail in public_keys_from_proto, but the contact functions reduce them to a
 * ProtoConversionError kind.
 */
#include "core/domain_proto_conversion/domain_proto_conversion.hpp"

#include "library/debug_format/debug_format.hpp"

namespace dropnote {
namespace {

// A bytes field read in place, so that no copy of key material is left behind.
std::span<const std::uint8_t> bytes_of(const std::string& field) {
  // The view borrows the message's own storage, so it must not outlive the message or a change to
  // that field.
  return {reinterpret_cast<const std::uint8_t*>(field.data()), field.size()};
}

// Takes a fixed-size span so that a key's bytes can go into a field without an intermediate
// vector. The explicit length keeps zero bytes inside the key.
template <std::size_t N> std::string as_field(std::span<const std::uint8_t, N> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string as_field(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string ProtoConversionError::display() const {
  switch (kind_) {
    case Kind::MissingKey:
      return "Proto3 does not have required keys. No compiler support. Missing key: \"" + field_ + "\"";
    case Kind::InvalidPrivateKey:
      return "Could not deserialize a private key";
    case Kind::InvalidPublicKey:
      return "Could not deserialize a public key";
  }
  return "Could not deserialize a key";
}

// Only MissingKey carries data; the other two print as bare names.
void debug_write(std::string& out, const ProtoConversionError& e) {
  switch (e.kind()) {
    case ProtoConversionError::Kind::MissingKey:
      DebugTuple(out, "MissingKey").item(e.missing_field()).finish();
      return;
    case ProtoConversionError::Kind::InvalidPrivateKey:
      out += "InvalidPrivateKey";
      return;
    case ProtoConversionError::Kind::InvalidPublicKey:
      out += "InvalidPublicKey";
      return;
  }
}

std::string display(const PublicKeyDecodeError& e) {
  // Works for both alternatives because each error type has its own display().
  return std::visit([](const auto& inner) { return inner.display(); }, e);
}

// ---- dropnotes ----

api::DropnoteProto dropnote_to_proto(const Dropnote& dropnote) {
  api::DropnoteProto proto;
  proto.set_id(dropnote.id.value);
  proto.set_title(dropnote.title);
  proto.set_description(dropnote.description);
  proto.set_is_active(dropnote.is_active);
  auto* access = proto.mutable_access();
  if (const auto* ids = dropnote.access.audience_ids()) {
    // An empty audience stays an audience: it admits nobody, which is not the same as public.
    auto* audience = access->mutable_audience();
    audience->mutable_contact_ids()->Reserve(static_cast<int>(ids->size()));
    for (const auto& id : *ids) audience->add_contact_ids(id);
  } else {
    // Merely touching the submessage selects this case of the oneof. Without the call the case
    // would stay ACCESS_NOT_SET and access_from_proto would refuse the message.
    access->mutable_public_();
  }
  return proto;
}

// A null pointer and a message with no case chosen give the same INVALID_ARGUMENT status, so a
// missing rule is never read as public.
std::expected<Access, grpc::Status> access_from_proto(const api::AccessProto* access) {
  if (access == nullptr) return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Missing access type"));
  switch (access->access_case()) {
    case api::AccessProto::kPublic:
      return Access::make_public();
    case api::AccessProto::kAudience: {
      const auto& ids = access->audience().contact_ids();
      return Access::audience(std::vector<std::string>(ids.begin(), ids.end()));
    }
    // A case this build does not know also arrives as not set, so it ends in the error below.
    case api::AccessProto::ACCESS_NOT_SET:
      break;
  }
  return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Missing access type"));
}

std::expected<Dropnote, grpc::Status> dropnote_from_proto(const api::DropnoteProto& proto) {
  // has_access() is what reveals absence, because the getter of an unset submessage returns a
  // default instance.
  auto access = access_from_proto(proto.has_access() ? &proto.access() : nullptr);
  if (!access) return std::unexpected(std::move(access.error()));
  // Access is the only field that can fail. Other unset fields take proto3 defaults: a missing
  // is_active arrives as false, although a default-constructed Dropnote has true.
  return Dropnote{
      .id = InternalId(proto.id()),
      .title = proto.title(),
      .description = proto.description(),
      .access = std::move(*access),
      .is_active = proto.is_active(),
  };
}

// ---- contacts and keys ----

api::ContactProto display_contact_to_proto(DisplayContact contact) {
  api::ContactProto proto;
  proto.set_id(std::move(contact.id));
  proto.set_name(std::move(contact.name));
  return proto;
}

// Only the Dilithium step can report an error; the Ed25519 key always encodes.
std::expected<api::ContactPublicKeysProto, DilithiumEncodeError> public_keys_to_proto(const ContactPublicKeys& keys) {
  auto dilithium = dilithium_public_key_to_bytes(keys.dilithium);
  if (!dilithium) return std::unexpected(std::move(dilithium.error()));
  api::ContactPublicKeysProto proto;
  proto.set_dilithium(as_field(*dilithium));
  proto.set_ed25519(as_field(ed25519_public_key_to_bytes(keys.ed25519)));
  return proto;
}

std::expected<ContactPublicKeys, PublicKeyDecodeError> public_keys_from_proto(
    const api::ContactPublicKeysProto& proto) {
  // Dilithium is decoded first, so when both keys are bad the error names that one. An unset field
  // reads as empty and fails with got = 0.
  auto dilithium = read_dilithium_public_key_array(bytes_of(proto.dilithium()));
  if (!dilithium) return std::unexpected(PublicKeyDecodeError(std::move(dilithium.error())));
  auto ed25519 = ed25519_public_key_from_bytes(bytes_of(proto.ed25519()));
  if (!ed25519) return std::unexpected(PublicKeyDecodeError(std::move(ed25519.error())));
  return ContactPublicKeys{.dilithium = std::move(*dilithium), .ed25519 = *ed25519};
}

std::expected<SelfContact, ProtoConversionError> self_contact_from_proto(const api::SelfContactProto& proto) {
  // An absent submessage reports MissingKey with its name, while a key field left empty inside a
  // present one reports an invalid key.
  if (!proto.has_keys()) return std::unexpected(ProtoConversionError::missing_key("keys"));
  const auto& keys = proto.keys();
  if (!keys.has_private_keys()) return std::unexpected(ProtoConversionError::missing_key("private_keys"));
  auto private_dilithium = read_dilithium_private_key_array(bytes_of(keys.private_keys().dilithium()));
  if (!private_dilithium) return std::unexpected(ProtoConversionError::invalid_private_key());
  auto private_ed25519 = ed25519_private_key_from_bytes(bytes_of(keys.private_keys().ed25519()));
  // Both private keys give the same error kind, so the caller cannot tell which failed. On this
  // early return the Dilithium key already decoded wipes itself.
  if (!private_ed25519) return std::unexpected(ProtoConversionError::invalid_private_key());
  if (!keys.has_public_keys()) return std::unexpected(ProtoConversionError::missing_key("public_keys"));
  auto public_keys = public_keys_from_proto(keys.public_keys());
  if (!public_keys) return std::unexpected(ProtoConversionError::invalid_public_key());
  // Filled only after all the checks have passed, so no half-built contact leaves the function.
  SelfContact contact;
  contact.id = proto.id();
  contact.name = proto.name();
  // Moving hands over the heap block, leaving no second copy of the secret; the Ed25519 key is
  // copied on the next line and its local original is wiped on return.
  contact.keys.private_keys.dilithium = std::move(*private_dilithium);
  contact.keys.private_keys.ed25519 = *private_ed25519;
  contact.keys.public_keys = std::move(*public_keys);
  return contact;
}

std::expected<api::SelfContactProto, DilithiumEncodeError> self_contact_to_proto(const SelfContact& contact) {
  // The steps that can fail run before the message is created, so an error returns with no partly
  // filled proto.
  auto public_keys = public_keys_to_proto(contact.keys.public_keys);
  if (!public_keys) return std::unexpected(std::move(public_keys.error()));
  auto private_dilithium = dilithium_private_key_to_bytes(contact.keys.private_keys.dilithium);
  if (!private_dilithium) return std::unexpected(std::move(private_dilithium.error()));
  api::SelfContactProto proto;
  proto.set_id(contact.id);
  proto.set_name(contact.name);
  auto* keys = proto.mutable_keys();
  *keys->mutable_public_keys() = std::move(*public_keys);
  auto* private_keys = keys->mutable_private_keys();
  private_keys->set_dilithium(as_field(*private_dilithium));
  // The vector is an ordinary one that does not wipe itself, so it is cleared as soon as the field
  // has its copy. The message keeps the private key bytes.
  secure_wipe(private_dilithium->data(), private_dilithium->size());
  // Reads the seed directly from the key, so there is no temporary vector to wipe here.
  private_keys->set_ed25519(as_field(contact.keys.private_keys.ed25519.seed()));
  return proto;
}

// The public form names its id field contact_id, where SelfContactProto uses id. The failures are
// a missing submessage or an invalid public key.
std::expected<Contact, ProtoConversionError> contact_from_public_proto(const api::SelfContactPublicProto& proto) {
  if (!proto.has_public_keys()) return std::unexpected(ProtoConversionError::missing_key("public_keys"));
  auto public_keys = public_keys_from_proto(proto.public_keys());
  if (!public_keys) return std::unexpected(ProtoConversionError::invalid_public_key());
  return Contact{.id = proto.contact_id(), .name = proto.name(), .public_keys = std::move(*public_keys)};
}

std::expected<api::SelfContactPublicProto, DilithiumEncodeError> contact_to_public_proto(const Contact& contact) {
  auto public_keys = public_keys_to_proto(contact.public_keys);
  if (!public_keys) return std::unexpected(std::move(public_keys.error()));
  api::SelfContactPublicProto proto;
  proto.set_name(contact.name);
  proto.set_contact_id(contact.id);
  *proto.mutable_public_keys() = std::move(*public_keys);
  return proto;
}

// ---- remote dropnotes and files ----

api::RemoteDropnoteProto remote_dropnote_to_proto(const RemoteDropnote& remote) {
  api::RemoteDropnoteProto proto;
  proto.set_id(remote.id.value);
  proto.set_peer_id(remote.peer_id.value);
  proto.set_dropnote_id(remote.dropnote_id.value);
  proto.set_name(remote.name);
  proto.set_requires_authentication(remote.requires_authentication);
  proto.set_contact_id(remote.contact_id);
  return proto;
}

// Keeps the input order; an empty list gives an empty list.
std::vector<api::RemoteDropnoteProto> remote_dropnotes_to_proto(std::vector<RemoteDropnote> remotes) {
  std::vector<api::RemoteDropnoteProto> protos;
  protos.reserve(remotes.size());
  for (const auto& remote : remotes) protos.push_back(remote_dropnote_to_proto(remote));
  return protos;
}

// Cannot fail: unset text arrives as an empty string and an unset requires_authentication as
// false, so callers must check any field they require.
RemoteDropnote remote_dropnote_from_proto(const api::RemoteDropnoteProto& proto) {
  return RemoteDropnote{
      .id = InternalId(proto.id()),
      .peer_id = PeerIdWrapper(proto.peer_id()),
      .dropnote_id = InternalId(proto.dropnote_id()),
      .contact_id = proto.contact_id(),
      .name = proto.name(),
      .requires_authentication = proto.requires_authentication(),
  };
}

CreateRemoteDropnote create_remote_dropnote_from_proto(const api::CreateRemoteDropnoteProto& proto) {
  return CreateRemoteDropnote{
      .peer_id = PeerIdWrapper(proto.peer_id()),
      .dropnote_id = proto.dropnote_id(),
      .name = proto.name(),
      .requires_authentication = proto.requires_authentication(),
      .contact_id = proto.contact_id(),
  };
}

// An empty path list passes through unchanged and gives a request without files.
CreatePendingFiles create_pending_files_from_request(const api::CreatePendingFilesProto& proto) {
  return CreatePendingFiles{
      .file_paths = std::vector<std::string>(proto.file_paths().begin(), proto.file_paths().end()),
      .target_dropnote_id = InternalId(proto.target_dropnote_id()),
  };
}

// Sent becomes SUCCESS on the wire. Unknown has no counterpart and falls through to PENDING, so
// its text is lost and a client cannot tell it from a file still waiting.
api::SendStatusProto send_status_to_proto(const FileStatus& status) {
  switch (status.kind()) {
    case FileStatus::Kind::Pending:
      return api::PENDING;
    case FileStatus::Kind::Sending:
      return api::SENDING;
    case FileStatus::Kind::Sent:
      return api::SUCCESS;
    case FileStatus::Kind::Rejected:
      return api::REJECTED;
    case FileStatus::Kind::Failed:
      return api::FAILED;
    // Listed instead of using a default label, so compilers that check enum switches can warn when
    // a new Kind is not handled.
    case FileStatus::Kind::Unknown:
      break;
  }
  return api::PENDING;
}

// The authentication requirement is not part of the message, so a client sees the path, the target
// and the status only, next to the id.
api::PendingFileProto pending_file_to_proto(const PendingFile& file) {
  api::PendingFileProto proto;
  proto.set_id(file.id.value);
  proto.set_file_path(file.file_path);
  proto.set_target_dropnote_id(file.target_dropnote_id.value);
  proto.set_send_status(send_status_to_proto(file.status));
  return proto;
}

// Copies the fields unchanged except size, which changes signedness: 2^64 - 1 would arrive as -1.
api::ReceivedFileProto received_file_to_proto(const ReceivedFile& file) {
  api::ReceivedFileProto proto;
  proto.set_id(file.id.value);
  proto.set_contact_id(file.contact_id);
  proto.set_dropnote_id(file.dropnote_id.value);
  proto.set_file_name(file.file_name);
  proto.set_file_path(file.file_path);
  // The wire field is signed; sizes beyond 2^63 arrive as their two's-complement reading.
  proto.set_size(static_cast<std::int64_t>(file.size));
  proto.set_received_at_ms(file.received_at_ms);
  proto.set_verified_sender(file.verified_sender);
  return proto;
}

}  // namespace dropnote
