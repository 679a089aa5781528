/*
 * Decides who may use a dropnote, converts file statuses to and from text, and writes domain
 * values as debug text. The status conversions share one table, so that a text read and written
 * again stays the same. The debug_write overloads append to the caller's string and nest: a field
 * of a domain type is written by that type's own overload, which is how a PendingFile shows its
 * id, requirement and status.
 */
#include "core/domain_models/domain_models.hpp"

#include "library/debug_format/debug_format.hpp"
#include "library/logging/log.hpp"

namespace dropnote {
namespace {
const log::Logger kLog("dropnote_be::core::domain_models");

// Read in both directions, so each named kind needs exactly one row. Without its row, to_text
// would fall through to unknown_ and from_text would turn the kind's text into Unknown.
constexpr std::pair<FileStatus::Kind, std::string_view> kStatusTexts[] = {
    {FileStatus::Kind::Pending, "Pending"}, {FileStatus::Kind::Sending, "Sending"}, {FileStatus::Kind::Sent, "Sent"},
    {FileStatus::Kind::Rejected, "Rejected"}, {FileStatus::Kind::Failed, "Failed"},
};
}  // namespace

// A public dropnote admits everybody, even without a contact id; otherwise the id must equal one
// in the audience. With the audience {"a", "b"}, "b" passes, while "c" and a missing id do not. An
// empty audience admits nobody.
bool Access::is_accessible_by(const std::optional<std::string>& contact_id) const {
  kLog.trace("Checking access for contact_id: {}", debug_string(contact_id));
  // Must come first: std::get below throws if value_ does not hold an AccessAudience.
  if (is_public()) return true;
  if (!contact_id) return false;
  for (const auto& id : std::get<AccessAudience>(value_).contact_ids) {
    if (id == *contact_id) return true;
  }
  return false;
}

// The match is exact and case-sensitive: "Sent" gives Kind::Sent, but "sent" gives an Unknown that
// keeps the text "sent". No input is an error.
FileStatus FileStatus::from_text(std::string_view text) {
  for (const auto& [kind, name] : kStatusTexts) {
    if (text == name) return FileStatus(kind);
  }
  return unknown(std::string(text));
}

// The inverse of from_text. A status read as "Paused" has no row, is kept as Unknown and comes
// back as "Paused", so writing it again does not lose the original text.
std::string FileStatus::to_text() const {
  for (const auto& [kind, name] : kStatusTexts) {
    if (kind_ == kind) return std::string(name);
  }
  return unknown_;
}

void debug_write(std::string& out, const InternalId& v) { DebugTuple(out, "InternalId").item(v.value).finish(); }
void debug_write(std::string& out, const PeerIdWrapper& v) { DebugTuple(out, "PeerIdWrapper").item(v.value).finish(); }

void debug_write(std::string& out, const Access& v) {
  if (v.is_public()) {
    out += "Public";
  } else {
    // audience_ids() is dereferenced without a test, which holds only because the public case was
    // handled above.
    DebugStruct(out, "Audience").field("contact_ids", *v.audience_ids()).finish();
  }
}

void debug_write(std::string& out, const Dropnote& v) {
  DebugStruct(out, "Dropnote")
      .field("id", v.id)
      .field("title", v.title)
      .field("description", v.description)
      .field("access", v.access)
      .field("is_active", v.is_active)
      .finish();
}

// Has the fields of Dropnote except the id, as the record does not exist yet; a field added to one
// usually belongs in the other.
void debug_write(std::string& out, const CreateDropnote& v) {
  DebugStruct(out, "CreateDropnote")
      .field("title", v.title)
      .field("description", v.description)
      .field("access", v.access)
      .field("is_active", v.is_active)
      .finish();
}

void debug_write(std::string& out, const Contact& v) {
  DebugStruct(out, "Contact").field("id", v.id).field("name", v.name).field("public_keys", v.public_keys).finish();
}

void debug_write(std::string& out, const DisplayContact& v) {
  DebugStruct(out, "DisplayContact").field("id", v.id).field("name", v.name).finish();
}

void debug_write(std::string& out, const SelfContact& v) {
  DebugStruct(out, "SelfContact").field("id", v.id).field("name", v.name).field("keys", v.keys).finish();
}

// The identity key bytes are replaced by a fixed text, because debug output ends up in log lines.
// The contact keys go through the writer of their own type, which decides what of them is shown.
void debug_write(std::string& out, const NodeKeys& v) {
  DebugStruct(out, "NodeKeys")
      .raw_field("key_bytes", "<redacted>")
      .field("contact_id", v.contact_id)
      .field("keys", v.keys)
      .finish();
}

void debug_write(std::string& out, const RemoteDropnote& v) {
  DebugStruct(out, "RemoteDropnote")
      .field("id", v.id)
      .field("peer_id", v.peer_id)
      .field("dropnote_id", v.dropnote_id)
      .field("contact_id", v.contact_id)
      .field("name", v.name)
      .field("requires_authentication", v.requires_authentication)
      .finish();
}

void debug_write(std::string& out, const CreateRemoteDropnote& v) {
  DebugStruct(out, "CreateRemoteDropnote")
      .field("peer_id", v.peer_id)
      .field("dropnote_id", v.dropnote_id)
      .field("name", v.name)
      .field("requires_authentication", v.requires_authentication)
      .field("contact_id", v.contact_id)
      .finish();
}

void debug_write(std::string& out, const AuthenticationRequirement& v) {
  // One overload for each alternative, so a new requirement fails to compile until it has a text
  // here. The contact id is written only for the two cases that carry one.
  struct Visitor {
    std::string& out;
    void operator()(const AuthUnauthenticated&) { out += "Unauthenticated"; }
    void operator()(const AuthIKnowOther& a) { DebugTuple(out, "IKnowOther").item(a.contact_id).finish(); }
    void operator()(const AuthOtherKnowsMe&) { out += "OtherKnowsMe"; }
    void operator()(const AuthWeKnowEachOther& a) { DebugTuple(out, "WeKnowEachOther").item(a.contact_id).finish(); }
  };
  std::visit(Visitor{out}, v);
}

void debug_write(std::string& out, const FileStatus& v) {
  // An unrecognised text is wrapped in Unknown, so "Paused" from storage cannot be taken for a
  // kind the program knows.
  if (v.kind() == FileStatus::Kind::Unknown) {
    DebugTuple(out, "Unknown").item(v.to_text()).finish();
  } else {
    out += v.to_text();
  }
}

void debug_write(std::string& out, const PendingFile& v) {
  DebugStruct(out, "PendingFile")
      .field("id", v.id)
      .field("file_path", v.file_path)
      .field("target_dropnote_id", v.target_dropnote_id)
      .field("authentication_requirement", v.authentication_requirement)
      .field("status", v.status)
      .finish();
}

// Several paths share one target here, while a PendingFile holds one path with an id and status of
// its own.
void debug_write(std::string& out, const CreatePendingFiles& v) {
  DebugStruct(out, "CreatePendingFiles")
      .field("file_paths", v.file_paths)
      .field("target_dropnote_id", v.target_dropnote_id)
      .finish();
}

void debug_write(std::string& out, const FileToSend& v) {
  DebugStruct(out, "FileToSend")
      .field("id", v.id)
      .field("peer_id", v.peer_id)
      .field("dropnote_id", v.dropnote_id)
      .field("file_path", v.file_path)
      .field("authentication_requirement", v.authentication_requirement)
      .finish();
}

// The same fields as ReceivedFile without the id, which exists only once the file has been stored.
void debug_write(std::string& out, const CreateReceivedFile& v) {
  DebugStruct(out, "CreateReceivedFile")
      .field("contact_id", v.contact_id)
      .field("dropnote_id", v.dropnote_id)
      .field("file_name", v.file_name)
      .field("file_path", v.file_path)
      .field("size", v.size)
      .field("received_at_ms", v.received_at_ms)
      .field("verified_sender", v.verified_sender)
      .finish();
}

void debug_write(std::string& out, const ReceivedFile& v) {
  DebugStruct(out, "ReceivedFile")
      .field("id", v.id)
      .field("contact_id", v.contact_id)
      .field("dropnote_id", v.dropnote_id)
      .field("file_name", v.file_name)
      .field("file_path", v.file_path)
      .field("size", v.size)
      .field("received_at_ms", v.received_at_ms)
      .field("verified_sender", v.verified_sender)
      .finish();
}

void debug_write(std::string& out, const ReceivedFileLookup& v) {
  DebugStruct(out, "ReceivedFileLookup")
      .field("dropnote_id", v.dropnote_id)
      .field("file_name", v.file_name)
      .field("size", v.size)
      .field("file_paths", v.file_paths)
      .finish();
}

void debug_write(std::string& out, const DropnoteAccessRequest& v) {
  DebugStruct(out, "DropnoteAccessRequest").field("dropnote_id", v.dropnote_id).field("contact_id", v.contact_id).finish();
}

}  // namespace dropnote
