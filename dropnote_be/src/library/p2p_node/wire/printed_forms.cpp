// Printed forms of the wire messages and their decoding errors, kept apart from the codecs so
// that those build without the formatting library.
#include "library/debug_format/debug_format.hpp"
#include "library/p2p_node/wire/cbor.hpp"
#include "library/p2p_node/wire/file_push_messages.hpp"
#include "library/p2p_node/wire/session_messages.hpp"

namespace dropnote {

void debug_write(std::string& out, const WireDecodeError& e) {
  DebugStruct(out, "WireDecodeError")
      .raw_field("kind", kind_name(e.kind()))
      .field("offset", e.offset())
      .field("detail", e.detail())
      .finish();
}

void debug_write(std::string& out, const AuthenticationLevel& v) {
  // Levels without a contact print as the bare name, such as Unauthenticated; the others wrap the
  // contact id in a tuple under their name.
  if (!v.carries_contact_id()) {
    out += variant_name(v.kind());
    return;
  }
  DebugTuple(out, variant_name(v.kind())).item(v.contact_id()).finish();
}

void debug_write(std::string& out, const AuthWireError& v) {
  // The grouping mirrors write_error: text kinds, the one kind holding a level, and bare names.
  // text() and level() hold only defaults for other kinds, so each case must read the accessor
  // that fits.
  switch (v.kind()) {
    case AuthWireError::Kind::UnknownContact:
    case AuthWireError::Kind::ContactVerificationFailed:
    case AuthWireError::Kind::Internal:
      DebugTuple(out, variant_name(v.kind())).item(v.text()).finish();
      return;
    case AuthWireError::Kind::AuthenticationRequirementNotMet:
      DebugTuple(out, variant_name(v.kind())).item(v.level()).finish();
      return;
    // Takes the four kinds without content. A new kind with content would also land here and print
    // without it until it gets a case.
    default:
      out += variant_name(v.kind());
  }
}

void debug_write(std::string& out, const AuthWireRequest& v) {
  // These labels are literals separate from kRequestFields, so renaming a wire key leaves the
  // printed form as it was.
  DebugStruct(out, "AuthWireRequest")
      .field("sender", v.sender)
      .field("message", v.message)
      .field("authentication_requirement", v.authentication_requirement)
      .field("dilithium_signature", v.dilithium_signature)
      .field("ed25519_signature", v.ed25519_signature)
      .finish();
}

void debug_write(std::string& out, const AuthWireResponse& v) {
  DebugStruct(out, "AuthWireResponse")
      .field("sender", v.sender)
      .field("message", v.message)
      .field("is_authenticated", v.is_authenticated)
      .field("dilithium_signature", v.dilithium_signature)
      .field("ed25519_signature", v.ed25519_signature)
      .finish();
}

void debug_write(std::string& out, const AuthWireResult& v) {
  // Dereferencing is valid only when a response is held, and error() only when it is not, so this
  // test must come first. The labels match the variant names used on the wire.
  if (v) {
    DebugTuple(out, "Ok").item(*v).finish();
  } else {
    DebugTuple(out, "Err").item(v.error()).finish();
  }
}

// Three data bytes print as <3 bytes>, while file_size prints the number stored in the chunk,
// which is independent of data.size().
void debug_write(std::string& out, const FileChunk& v) {
  // A chunk holds up to 512 KiB: its data prints as its size.
  DebugStruct(out, "FileChunk")
      .field("dropnote_id", v.dropnote_id)
      .field("file_name", v.file_name)
      .field("transfer_uuid", v.transfer_uuid)
      .field("last", v.last)
      .raw_field("data", fmt::format("<{} bytes>", v.data.size()))
      .field("file_size", v.file_size)
      .field("sender_contact_id", v.sender_contact_id)
      .finish();
}

void debug_write(std::string& out, const FileResponse& v) { DebugStruct(out, "FileResponse").field("accepted", v.accepted).finish(); }

}  // namespace dropnote
