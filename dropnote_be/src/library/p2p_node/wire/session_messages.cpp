/*
 * Writes session requests and results as CBOR and reads them back. The name tables join both
 * directions: encoders pick keys by index, and decoders get the index of the matched name and
 * switch on it, so reordering a table affects writers and switches alike. Helpers for levels,
 * errors and signatures share the caller's CborWriter or CborReader, each handling one item where
 * the previous one stopped. The public decoders check the size first and call finish last, and a
 * failure in between returns at once.
 */
#include "library/p2p_node/wire/session_messages.hpp"

#include "library/expected/try.hpp"

#include <array>
#include <string_view>

namespace dropnote {

namespace {

using Kind = WireDecodeError::Kind;

// Must stay in the order of AuthenticationLevel::Kind, because variant_name uses the enum value as
// the index. read_level also relies on entries from 3 on carrying a contact id.
constexpr std::string_view kLevelNames[] = {
    "Unauthenticated",        "InitiatorAuthenticated",   "OptimisticInitiatorAuthenticated",
    "ResponderAuthenticated", "BilaterallyAuthenticated", "OptimisticBilaterallyAuthenticated",
};
// Must stay in the order of AuthWireError::Kind: variant_name casts kind to index and read_error
// casts index back to kind.
constexpr std::string_view kErrorNames[] = {
    "UnknownContact", "ContactVerificationFailed",       "SharedSecretGenerationFailed", "SigningError",
    "EphemeralSecretGenerationError", "AuthenticationRequirementNotMet", "Internal", "NoResponse",
};

// A name's position is the field number that the reading lambda receives, so "message" at 1 must
// match case 1 in decode_auth_wire_request.
constexpr std::string_view kRequestFields[] = {"sender", "message", "authentication_requirement", "dilithium_signature",
                                               "ed25519_signature"};
constexpr std::string_view kResponseFields[] = {"sender", "message", "is_authenticated", "dilithium_signature",
                                                "ed25519_signature"};
constexpr std::string_view kInitiatorKeysFields[] = {"x25519", "kyber"};
constexpr std::string_view kKyberPublicKeyFields[] = {"public_key"};
constexpr std::string_view kResponseMessageFields[] = {"kyber_ciphertext", "x25519_public"};
// The same text is the outer key in kResponseMessageFields: the value under "kyber_ciphertext" is
// itself a map with that single key.
constexpr std::string_view kKyberCiphertextFields[] = {"kyber_ciphertext"};
constexpr std::string_view kDilithiumFields[] = {"dilithium_signature"};
constexpr std::string_view kResultNames[] = {"Ok", "Err"};

// ---- encoding ----

void write_level(CborWriter& w, const AuthenticationLevel& level) {
  const std::string_view name = variant_name(level.kind());
  if (!level.carries_contact_id()) {
    w.text(name);
    return;
  }
  // Announces one pair, so exactly two items must follow: the name as key and the contact id as
  // value.
  w.map(1);
  w.text(name);
  w.text(level.contact_id());
}

void write_error(CborWriter& w, const AuthWireError& e) {
  const std::string_view name = variant_name(e.kind());
  switch (e.kind()) {
    case AuthWireError::Kind::UnknownContact:
    case AuthWireError::Kind::ContactVerificationFailed:
    case AuthWireError::Kind::Internal:
      w.map(1);
      w.text(name);
      w.text(e.text());
      return;
    case AuthWireError::Kind::AuthenticationRequirementNotMet:
      w.map(1);
      w.text(name);
      // The content is itself a variant, so it may be a bare name or a nested map, as in
      // {"AuthenticationRequirementNotMet": {"ResponderAuthenticated": id}}.
      write_level(w, e.level());
      return;
    default:
      w.text(name);
  }
}

void write_dilithium(CborWriter& w, const DilithiumDetachedSignatureWrapper& s) {
  w.map(1);
  w.text(kDilithiumFields[0]);
  w.array(2);
  w.byte_array(s.signature);
  // Writes the struct's own length field, not the size of the signature buffer.
  w.uint(s.length);
}

// ---- decoding ----

template <class T> WireResult<void> store(WireResult<T>&& v, T& into) {
  if (!v) return std::unexpected(v.error());
  into = std::move(*v);
  return {};
}

// The variant's index among names, checking that it has content exactly when has_content says.
template <std::size_t N, class HasContent>
WireResult<std::size_t> read_variant_index(CborReader& r, const std::string_view (&names)[N], const char* what,
                                           HasContent&& has_content) {
  // When the variant has content, that content is still unread on return, and the caller must read
  // it next.
  DROPNOTE_TRY_ASSIGN(auto v, r.read_variant());
  std::size_t i = 0;
  while (i < N && names[i] != v.name) ++i;
  if (i == N) return std::unexpected(WireDecodeError(Kind::UnknownVariant, v.offset, std::string(what) + " " + v.name));
  // A form that disagrees with the variant is refused: Internal as a bare text "needs its
  // content", and a map keyed SigningError "carries no content".
  if (has_content(i) != v.has_content)
    return std::unexpected(WireDecodeError(Kind::WrongType, v.offset,
                                           v.name + (v.has_content ? " carries no content" : " needs its content")));
  return i;
}

WireResult<AuthenticationLevel> read_level(CborReader& r) {
  // The threshold 3 is ResponderAuthenticated and has to agree with carries_contact_id, or the
  // encoder's output would be refused here.
  DROPNOTE_TRY_ASSIGN(auto i, read_variant_index(r, kLevelNames, "authentication level", [](std::size_t k) { return k >= 3; }));
  // Levels without content must return before read_text, which would otherwise consume the next
  // item of the enclosing record.
  switch (i) {
    case 0: return AuthenticationLevel::unauthenticated();
    case 1: return AuthenticationLevel::initiator_authenticated();
    case 2: return AuthenticationLevel::optimistic_initiator_authenticated();
    default: break;
  }
  DROPNOTE_TRY_ASSIGN(auto contact, r.read_text());
  switch (i) {
    case 3: return AuthenticationLevel::responder_authenticated(std::move(contact));
    case 4: return AuthenticationLevel::bilaterally_authenticated(std::move(contact));
    // Only index 5 gets here: 0 to 2 returned earlier, and read_variant_index yields nothing above
    // 5.
    default: return AuthenticationLevel::optimistic_bilaterally_authenticated(std::move(contact));
  }
}

WireResult<AuthWireError> read_error(CborReader& r) {
  // The indexes with content are 0 UnknownContact, 1 ContactVerificationFailed, 5
  // AuthenticationRequirementNotMet and 6 Internal, the same four that write_error writes as maps.
  DROPNOTE_TRY_ASSIGN(auto i, read_variant_index(r, kErrorNames, "session error", [](std::size_t k) { return k <= 1 || k == 5 || k == 6; }));
  using EK = AuthWireError::Kind;
  switch (static_cast<EK>(i)) {
    case EK::SharedSecretGenerationFailed: return AuthWireError::shared_secret_generation_failed();
    case EK::SigningError: return AuthWireError::signing_error();
    case EK::EphemeralSecretGenerationError: return AuthWireError::ephemeral_secret_generation_error();
    case EK::NoResponse: return AuthWireError::no_response();
    case EK::AuthenticationRequirementNotMet: {
      DROPNOTE_TRY_ASSIGN(auto level, read_level(r));
      return AuthWireError::authentication_requirement_not_met(std::move(level));
    }
    // What remains are the three kinds whose content is a text, read once below.
    default: break;
  }
  DROPNOTE_TRY_ASSIGN(auto text, r.read_text());
  switch (static_cast<EK>(i)) {
    case EK::UnknownContact: return AuthWireError::unknown_contact(std::move(text));
    case EK::ContactVerificationFailed: return AuthWireError::contact_verification_failed(std::move(text));
    default: return AuthWireError::internal(std::move(text));
  }
}

WireResult<void> read_dilithium(CborReader& r, DilithiumDetachedSignatureWrapper& out) {
  return read_record(r, kDilithiumFields, [&](std::size_t) -> WireResult<void> {
    // The pair (buffer, length), as a definite or indefinite array of exactly two elements.
    DROPNOTE_TRY_ASSIGN(auto pair, r.begin_array());
    // Taken after the array is opened; both length errors report this place, however many elements
    // were read.
    const std::size_t at = r.offset();
    for (int element = 0; element < 2; ++element) {
      DROPNOTE_TRY_ASSIGN(auto more, r.next(pair));
      if (!more) return std::unexpected(WireDecodeError(Kind::WrongLength, at, "signature pair needs 2 elements"));
      // Element 0 is the signature buffer and element 1 the length; store gives both branches the
      // same result type.
      auto v = element == 0 ? r.read_byte_array_exact(out.signature) : store(r.read_uint(), out.length);
      if (!v) return v;
    }
    // This third call has to report the end, so a pair followed by another value is refused.
    DROPNOTE_TRY_ASSIGN(auto more, r.next(pair));
    if (more) return std::unexpected(WireDecodeError(Kind::WrongLength, at, "signature pair has more than 2 elements"));
    return {};
  });
}

// May leave out partly filled on failure; the caller returns the error and drops the whole
// message.
WireResult<void> read_initiator_keys(CborReader& r, SessionInitiatorPublicKeys& out) {
  return read_record(r, kInitiatorKeysFields, [&](std::size_t field) -> WireResult<void> {
    if (field == 0) return r.read_byte_array_exact(out.x25519.bytes);
    return read_record(r, kKyberPublicKeyFields,
                       [&](std::size_t) { return r.read_byte_string_exact(out.kyber.public_key); });
  });
}

WireResult<void> read_response_message(CborReader& r, KeyExchangeResponseMessage& out) {
  return read_record(r, kResponseMessageFields, [&](std::size_t field) -> WireResult<void> {
    // Here the X25519 key is field 1, whereas in read_initiator_keys it is field 0; the index
    // follows each record's own table.
    if (field == 1) return r.read_byte_array_exact(out.x25519_public.bytes);
    return read_record(r, kKyberCiphertextFields,
                       [&](std::size_t) { return r.read_byte_string_exact(out.kyber_ciphertext.kyber_ciphertext); });
  });
}

// Does not call finish, because the response sits inside the "Ok" map; decode_auth_wire_result
// does so after the whole item.
WireResult<AuthWireResponse> read_response(CborReader& r) {
  AuthWireResponse out;
  auto record = read_record(r, kResponseFields, [&](std::size_t field) -> WireResult<void> {
    switch (field) {
      case 0: return store(r.read_text(), out.sender);
      case 1: return read_response_message(r, out.message);
      case 2: return store(r.read_bool(), out.is_authenticated);
      case 3: return read_dilithium(r, out.dilithium_signature);
      default: return r.read_byte_array_exact(out.ed25519_signature);
    }
  });
  if (!record) return std::unexpected(record.error());
  return out;
}

WireResult<void> check_size(std::span<const std::uint8_t> in, MessageDirection d) {
  // An input of exactly the limit passes. The reported offset is the limit itself, the index of
  // the first byte too many.
  if (in.size() > size_limit(d))
    return std::unexpected(WireDecodeError(Kind::TooLarge, size_limit(d), std::to_string(in.size()) + " bytes"));
  return {};
}

}  // namespace

// The index is not range-checked, so k must be a declared enumerator.
std::string_view variant_name(AuthenticationLevel::Kind k) { return kLevelNames[static_cast<std::size_t>(k)]; }
std::string_view variant_name(AuthWireError::Kind k) { return kErrorNames[static_cast<std::size_t>(k)]; }

void encode_auth_wire_request(const AuthWireRequest& request, std::vector<std::uint8_t>& out) {
  // Only sets capacity; a longer message still grows the vector. CBOR spends up to two bytes on
  // each byte value in an array, so the signatures and X25519 key need at most 2 * (4627 + 64 +
  // 32) = 9446, plus 1568 for the Kyber key: 11014, before names, headers and texts.
  out.reserve(out.size() + 12000);
  CborWriter w(out);
  // The count must equal the pairs written below; adding a field means changing it along with
  // kRequestFields and the decoder's switch.
  w.map(5);
  w.text(kRequestFields[0]);
  w.text(request.sender);
  w.text(kRequestFields[1]);
  w.map(2);
  w.text(kInitiatorKeysFields[0]);
  w.byte_array(request.message.x25519.bytes);
  w.text(kInitiatorKeysFields[1]);
  w.map(1);
  w.text(kKyberPublicKeyFields[0]);
  w.byte_string(request.message.kyber.public_key);
  w.text(kRequestFields[2]);
  write_level(w, request.authentication_requirement);
  w.text(kRequestFields[3]);
  write_dilithium(w, request.dilithium_signature);
  w.text(kRequestFields[4]);
  w.byte_array(request.ed25519_signature);
}

std::vector<std::uint8_t> encode_auth_wire_request(const AuthWireRequest& request) {
  std::vector<std::uint8_t> out;
  encode_auth_wire_request(request, out);
  return out;
}

void encode_auth_wire_result(const AuthWireResult& result, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + 12000);
  CborWriter w(out);
  // One pair in either case, "Ok" or "Err", so this header can precede the branch.
  w.map(1);
  if (!result) {
    w.text(kResultNames[1]);
    write_error(w, result.error());
    return;
  }
  const AuthWireResponse& response = *result;
  w.text(kResultNames[0]);
  w.map(5);
  w.text(kResponseFields[0]);
  w.text(response.sender);
  w.text(kResponseFields[1]);
  w.map(2);
  w.text(kResponseMessageFields[0]);
  w.map(1);
  w.text(kKyberCiphertextFields[0]);
  w.byte_string(response.message.kyber_ciphertext.kyber_ciphertext);
  w.text(kResponseMessageFields[1]);
  w.byte_array(response.message.x25519_public.bytes);
  w.text(kResponseFields[2]);
  w.boolean(response.is_authenticated);
  w.text(kResponseFields[3]);
  write_dilithium(w, response.dilithium_signature);
  w.text(kResponseFields[4]);
  w.byte_array(response.ed25519_signature);
}

std::vector<std::uint8_t> encode_auth_wire_result(const AuthWireResult& result) {
  std::vector<std::uint8_t> out;
  encode_auth_wire_result(result, out);
  return out;
}

WireResult<AuthWireRequest> decode_auth_wire_request(std::span<const std::uint8_t> in) {
  if (auto size = check_size(in, MessageDirection::Request); !size) return std::unexpected(size.error());
  CborReader r(in);
  AuthWireRequest out;
  // The lambda runs for a key that was matched and must consume exactly that key's value, leaving
  // the reader at the next key.
  auto record = read_record(r, kRequestFields, [&](std::size_t field) -> WireResult<void> {
    switch (field) {
      case 0: return store(r.read_text(), out.sender);
      case 1: return read_initiator_keys(r, out.message);
      case 2: return store(read_level(r), out.authentication_requirement);
      case 3: return read_dilithium(r, out.dilithium_signature);
      default: return r.read_byte_array_exact(out.ed25519_signature);
    }
  });
  if (!record) return std::unexpected(record.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

// A well-formed "Err" is a successful decode: the outer result then holds an AuthWireResult that
// itself contains the peer's error. Only malformed input fails the outer one.
WireResult<AuthWireResult> decode_auth_wire_result(std::span<const std::uint8_t> in) {
  if (auto size = check_size(in, MessageDirection::Response); !size) return std::unexpected(size.error());
  CborReader r(in);
  // Both variants need content, so a bare "Ok" text is refused as WrongType.
  DROPNOTE_TRY_ASSIGN(auto i, read_variant_index(r, kResultNames, "result", [](std::size_t) { return true; }));
  // A starting value that both branches replace; assigning std::unexpected switches it to the
  // error state.
  AuthWireResult out = AuthWireResponse{};
  if (i == 0) {
    DROPNOTE_TRY_ASSIGN(auto response, read_response(r));
    out = std::move(response);
  } else {
    DROPNOTE_TRY_ASSIGN(auto error, read_error(r));
    out = std::unexpected(std::move(error));
  }
  // Runs for both variants, so bytes after an error answer are refused just like bytes after a
  // response.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

}  // namespace dropnote
