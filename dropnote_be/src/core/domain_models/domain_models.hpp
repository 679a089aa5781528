// The plain value records every part of the node exchanges. Copies are deep; records carry no
// behaviour beyond their printed form, the FileStatus text form and the access rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/domain_models/keys.hpp"

namespace dropnote {

// Defines the structs that carry dropnotes, contacts, keys and file transfers through the node,
// compared member by member. Ids are wrapped strings with explicit constructors, so a bare string
// does not become an id by accident. The Create records have no id of their own, while their
// counterparts begin with one. Access and FileStatus are the two classes with private state: each
// holds one choice out of a fixed set and is filled through factories or constructors.
struct InternalId {
  std::string value;
  InternalId() = default;
  explicit InternalId(std::string v) : value(std::move(v)) {}
  // Compares the text byte by byte and also supplies ==, so ids sort as strings and not as
  // numbers: "10" comes before "9".
  auto operator<=>(const InternalId&) const = default;
};

// A type apart from InternalId, so passing a peer id where a dropnote id is expected does not
// compile.
struct PeerIdWrapper {
  std::string value;
  PeerIdWrapper() = default;
  explicit PeerIdWrapper(std::string v) : value(std::move(v)) {}
  auto operator<=>(const PeerIdWrapper&) const = default;
};

struct AccessPublic {
  bool operator==(const AccessPublic&) const = default;
};
struct AccessAudience {
  std::vector<std::string> contact_ids;
  bool operator==(const AccessAudience&) const = default;
};

class Access {
 public:
  Access() = default;
  Access(AccessPublic p) : value_(p) {}
  Access(AccessAudience a) : value_(std::move(a)) {}
  static Access make_public() { return Access(AccessPublic{}); }
  static Access audience(std::vector<std::string> ids) { return Access(AccessAudience{std::move(ids)}); }

  bool is_public() const { return std::holds_alternative<AccessPublic>(value_); }
  // Empty for Public.
  const std::vector<std::string>* audience_ids() const {
    // The pointer reaches into this object's variant and holds only until the Access is assigned
    // to or destroyed. An audience without ids gives a pointer to an empty vector, so callers must
    // test for null, not emptiness, to recognise public.
    auto* a = std::get_if<AccessAudience>(&value_);
    return a ? &a->contact_ids : nullptr;
  }
  // Public admits anybody; an audience admits exactly the listed contact ids (byte for byte).
  bool is_accessible_by(const std::optional<std::string>& contact_id) const;
  bool operator==(const Access&) const = default;

 private:
  // AccessPublic comes first, so a default-constructed Access is public; swapping the two would
  // make the default an audience that admits nobody.
  std::variant<AccessPublic, AccessAudience> value_;
};

// The proto conversion builds this with designated initialisers, which must follow declaration
// order, so reordering the fields stops that code from compiling.
struct Dropnote {
  InternalId id;
  std::string title;
  std::string description;
  Access access;
  bool is_active = true;
  bool operator==(const Dropnote&) const = default;
};

struct CreateDropnote {
  std::string title;
  std::string description;
  Access access;
  bool is_active = true;
  bool operator==(const CreateDropnote&) const = default;
};

// Carries public keys only. Moving it hands the Dilithium heap block to the target, so a
// moved-from record must be assigned again before it is compared or its key is read.
struct Contact {
  std::string id;
  std::string name;
  ContactPublicKeys public_keys;
  bool operator==(const Contact&) const = default;
};

struct DisplayContact {
  std::string id;
  std::string name;
  bool operator==(const DisplayContact&) const = default;
};

// Includes the private keys. A move hands over the Dilithium blocks but copies the Ed25519 seed,
// because that class declares no move; the source's seed stays until the source is destroyed.
struct SelfContact {
  std::string id;
  std::string name;
  ContactKeys keys;
  bool operator==(const SelfContact&) const = default;
};

struct NodeKeys {
  std::vector<std::uint8_t> key_bytes;  // the peer identity key pair: never printed
  std::string contact_id;
  ContactKeys keys;
  NodeKeys() = default;
  // The destructor below would suppress the implicit moves, and moving would then copy the heap
  // blocks, so all four operations are spelled out.
  NodeKeys(const NodeKeys&) = default;
  NodeKeys(NodeKeys&&) noexcept = default;
  NodeKeys& operator=(const NodeKeys&) = default;
  NodeKeys& operator=(NodeKeys&&) noexcept = default;
  // Only key_bytes needs wiping here, since the private keys inside `keys` wipe themselves in
  // their own destructors. After a move construction key_bytes is empty and zero bytes are wiped.
  ~NodeKeys() { secure_wipe(key_bytes.data(), key_bytes.size()); }
  bool operator==(const NodeKeys&) const = default;
};

// `id` and `dropnote_id` share a type, so the compiler does not notice when they are swapped.
struct RemoteDropnote {
  InternalId id;
  PeerIdWrapper peer_id;
  InternalId dropnote_id;
  std::string contact_id;
  std::string name;
  bool requires_authentication = false;
  bool operator==(const RemoteDropnote&) const = default;
};

struct CreateRemoteDropnote {
  PeerIdWrapper peer_id;
  std::string dropnote_id;
  std::string name;
  bool requires_authentication = false;
  std::string contact_id;
  bool operator==(const CreateRemoteDropnote&) const = default;
};

// First alternative of AuthenticationRequirement, hence what a default-constructed PendingFile or
// FileToSend holds.
struct AuthUnauthenticated {
  bool operator==(const AuthUnauthenticated&) const = default;
};
struct AuthIKnowOther {
  std::string contact_id;
  bool operator==(const AuthIKnowOther&) const = default;
};
struct AuthOtherKnowsMe {
  bool operator==(const AuthOtherKnowsMe&) const = default;
};
struct AuthWeKnowEachOther {
  std::string contact_id;
  bool operator==(const AuthWeKnowEachOther&) const = default;
};
using AuthenticationRequirement = std::variant<AuthUnauthenticated, AuthIKnowOther, AuthOtherKnowsMe, AuthWeKnowEachOther>;

// The text is filled only by unknown() and stays empty for the five named kinds, so the defaulted
// comparison of both fields is exact: two Unknown values with different text differ.
class FileStatus {
 public:
  enum class Kind { Pending, Sending, Sent, Rejected, Failed, Unknown };
  FileStatus() = default;
  static FileStatus pending() { return FileStatus(Kind::Pending); }
  static FileStatus sending() { return FileStatus(Kind::Sending); }
  static FileStatus sent() { return FileStatus(Kind::Sent); }
  static FileStatus rejected() { return FileStatus(Kind::Rejected); }
  static FileStatus failed() { return FileStatus(Kind::Failed); }
  // Does not parse its argument: even the text of a named status stays Unknown here and compares
  // unequal to that status. from_text is the way to turn text into a kind.
  static FileStatus unknown(std::string text) {
    FileStatus s(Kind::Unknown);
    s.unknown_ = std::move(text);
    return s;
  }
  // Never fails: any text other than the five names is Unknown carrying that exact text.
  static FileStatus from_text(std::string_view text);
  std::string to_text() const;
  Kind kind() const { return kind_; }
  bool operator==(const FileStatus&) const = default;

 private:
  explicit FileStatus(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Pending;
  std::string unknown_;
};

struct PendingFile {
  InternalId id;
  std::string file_path;
  InternalId target_dropnote_id;
  AuthenticationRequirement authentication_requirement;
  FileStatus status;
  bool operator==(const PendingFile&) const = default;
};

// One request lists several paths for a single target, whereas a PendingFile holds one path.
struct CreatePendingFiles {
  std::vector<std::string> file_paths;
  InternalId target_dropnote_id;
  bool operator==(const CreatePendingFiles&) const = default;
};

struct FileToSend {
  InternalId id;
  PeerIdWrapper peer_id;
  InternalId dropnote_id;
  std::string file_path;
  AuthenticationRequirement authentication_requirement;
  bool operator==(const FileToSend&) const = default;
};

struct CreateReceivedFile {
  std::string contact_id;
  InternalId dropnote_id;
  std::string file_name;
  std::string file_path;
  std::uint64_t size = 0;
  std::int64_t received_at_ms = 0;
  bool verified_sender = false;
  bool operator==(const CreateReceivedFile&) const = default;
};

struct ReceivedFile {
  InternalId id;
  std::string contact_id;
  InternalId dropnote_id;
  std::string file_name;
  std::string file_path;
  std::uint64_t size = 0;
  std::int64_t received_at_ms = 0;
  bool verified_sender = false;
  bool operator==(const ReceivedFile&) const = default;
};

// The records that may describe an earlier copy of a file being received: those of the dropnote
// with the file's announced name and size, and any stored at one of `file_paths`.
struct ReceivedFileLookup {
  InternalId dropnote_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::vector<std::string> file_paths;
  bool operator==(const ReceivedFileLookup&) const = default;
};

struct DropnoteAccessRequest {
  InternalId dropnote_id;
  // An absent contact and an empty id are different values; Access::is_accessible_by takes this
  // same optional type.
  std::optional<std::string> contact_id;
  bool operator==(const DropnoteAccessRequest&) const = default;
};

void debug_write(std::string& out, const InternalId& v);
void debug_write(std::string& out, const PeerIdWrapper& v);
void debug_write(std::string& out, const Access& v);
void debug_write(std::string& out, const Dropnote& v);
void debug_write(std::string& out, const CreateDropnote& v);
void debug_write(std::string& out, const Contact& v);
void debug_write(std::string& out, const DisplayContact& v);
void debug_write(std::string& out, const SelfContact& v);
void debug_write(std::string& out, const NodeKeys& v);
void debug_write(std::string& out, const RemoteDropnote& v);
void debug_write(std::string& out, const CreateRemoteDropnote& v);
void debug_write(std::string& out, const AuthenticationRequirement& v);
void debug_write(std::string& out, const FileStatus& v);
void debug_write(std::string& out, const PendingFile& v);
void debug_write(std::string& out, const CreatePendingFiles& v);
void debug_write(std::string& out, const FileToSend& v);
void debug_write(std::string& out, const CreateReceivedFile& v);
void debug_write(std::string& out, const ReceivedFile& v);
void debug_write(std::string& out, const ReceivedFileLookup& v);
void debug_write(std::string& out, const DropnoteAccessRequest& v);

}  // namespace dropnote
