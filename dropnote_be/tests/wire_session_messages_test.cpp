/*
 * Checks the CBOR form of the session handshake: AuthWireRequest, and the answer, which holds
 * either an AuthWireResponse or an AuthWireError. The sample functions build fixed messages whose
 * key and signature bytes come from fill_pattern. The layout tests compare encoder output with
 * bytes put together by hand from cbor_text, byte_array and byte_string. The rule tests take a
 * good encoding, swap a piece of it with splice or write a small input outright, and check the
 * kind of outcome.
 */
#include <gtest/gtest.h>

#include "library/debug_format/debug_format.hpp"
#include "library/p2p_node/wire/session_messages.hpp"
#include "wire_test_support.hpp"

namespace dropnote {
namespace {

using testing::bytes_of;
using testing::cbor_text;
using testing::concat;
using testing::from_hex;
using testing::outcome_kind;
using testing::splice;
using testing::to_hex;

// Writes (i * mul + add) modulo 256; with 13 and 5, element 20 is 265, stored as 9. The fields
// within one message use different pairs, so swapped or shifted fields would not compare equal.
template <std::size_t N> void fill_pattern(std::array<std::uint8_t, N>& a, unsigned mul, unsigned add) {
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(i * mul + add);
}

DilithiumDetachedSignatureWrapper sample_dilithium() {
  DilithiumDetachedSignatureWrapper s;
  // Only the buffer is filled here. The length keeps its default, which the layout test expects on
  // the wire as 191213, that is 4627.
  fill_pattern(s.signature, 13, 5);
  return s;
}

// RequestDecodingRules searches the encoding for the name of this default level and replaces it,
// so the two have to change together.
AuthWireRequest sample_request(AuthenticationLevel level = AuthenticationLevel::optimistic_initiator_authenticated()) {
  AuthWireRequest r;
  r.sender = "c-alice";
  fill_pattern(r.message.x25519.bytes, 1, 0);
  fill_pattern(r.message.kyber.public_key, 7, 3);
  r.authentication_requirement = std::move(level);
  r.dilithium_signature = sample_dilithium();
  fill_pattern(r.ed25519_signature, 1, 100);
  return r;
}

AuthWireResponse sample_response() {
  AuthWireResponse r;
  r.sender = "c-bob";
  fill_pattern(r.message.kyber_ciphertext.kyber_ciphertext, 11, 1);
  fill_pattern(r.message.x25519_public.bytes, 3, 200);
  r.is_authenticated = true;
  r.dilithium_signature = sample_dilithium();
  fill_pattern(r.ed25519_signature, 5, 9);
  return r;
}

// An array of integers, one element per byte, so values above 0x17 take two octets. The X25519
// keys and both signatures travel this way.
std::vector<std::uint8_t> byte_array(std::span<const std::uint8_t> v) {
  std::vector<std::uint8_t> out;
  CborWriter(out).byte_array(v);
  return out;
}
// One string holding the bytes as they are: 1568 of them start with 590620. The Kyber public key
// and ciphertext use this form, and a Kyber key given as an array is refused.
std::vector<std::uint8_t> byte_string(std::span<const std::uint8_t> v) {
  std::vector<std::uint8_t> out;
  CborWriter(out).byte_string(v);
  return out;
}

// std::search finds an empty needle at the very start, so a needle must have content for the check
// to mean anything.
bool contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(SessionMessages, RequestLayoutAndEveryLevelRoundTrip) {
  struct Case {
    AuthenticationLevel level;
    std::vector<std::uint8_t> wire;
  };
  // A level without a contact is a bare text. One with a contact is a map of one entry (a1) from
  // the level's name to the contact id.
  const Case cases[] = {
      {AuthenticationLevel::unauthenticated(), cbor_text("Unauthenticated")},
      {AuthenticationLevel::initiator_authenticated(), cbor_text("InitiatorAuthenticated")},
      {AuthenticationLevel::optimistic_initiator_authenticated(), cbor_text("OptimisticInitiatorAuthenticated")},
      {AuthenticationLevel::responder_authenticated("c1"), concat({from_hex("a1"), cbor_text("ResponderAuthenticated"), cbor_text("c1")})},
      {AuthenticationLevel::bilaterally_authenticated("c2"),
       concat({from_hex("a1"), cbor_text("BilaterallyAuthenticated"), cbor_text("c2")})},
      {AuthenticationLevel::optimistic_bilaterally_authenticated("c3"),
       concat({from_hex("a1"), cbor_text("OptimisticBilaterallyAuthenticated"), cbor_text("c3")})},
  };
  for (const auto& c : cases) {
    const auto request = sample_request(c.level);
    const auto wire = encode_auth_wire_request(request);
    const std::string name = debug_string(c.level);
    // The level is searched together with the key before it and the key after it. This pins the
    // field order and shows that the level's encoding has nothing added to it.
    EXPECT_TRUE(contains(wire, concat({cbor_text("authentication_requirement"), c.wire, cbor_text("dilithium_signature"), from_hex("a1")})))
        << name;
    auto back = decode_auth_wire_request(wire);
    ASSERT_TRUE(back) << name << ": " << back.error().display();
    EXPECT_EQ(*back, request) << name;
  }

  const auto request = sample_request();
  const auto wire = encode_auth_wire_request(request);
  // a5 opens the map of five top-level fields, and 590620 a byte string of 0x0620 = 1568 bytes.
  const auto expected_start =
      concat({from_hex("a5"), cbor_text("sender"), cbor_text("c-alice"), cbor_text("message"), from_hex("a2"), cbor_text("x25519"),
              byte_array(request.message.x25519.bytes), cbor_text("kyber"), from_hex("a1"), cbor_text("public_key"),
              from_hex("590620")});
  EXPECT_EQ(to_hex(std::span(wire).first(expected_start.size())), to_hex(expected_start));
  // The signature is a pair (82): the buffer as an array, then its length as an integer.
  const auto signature_wrapper = concat({from_hex("a1"), cbor_text("dilithium_signature"), from_hex("82"),
                                         byte_array(request.dilithium_signature.signature), from_hex("191213")});
  // Twenty-five bytes end right after the array header: 1 for a1, 20 for the key (73 is 0x60 plus
  // 19 characters), 1 for 82 and 3 for 991213.
  EXPECT_EQ(to_hex(std::span(signature_wrapper).first(25)), "a173" + to_hex(bytes_of("dilithium_signature")) + "82991213");
  EXPECT_TRUE(contains(wire, signature_wrapper));
  const auto tail = concat({cbor_text("ed25519_signature"), byte_array(request.ed25519_signature)});
  // The key takes 18 bytes, one of header and 17 of text, so the array header follows at offset
  // 18: 9840 for 64 elements.
  EXPECT_EQ(to_hex(std::span(tail).subspan(18, 2)), "9840");
  EXPECT_EQ(to_hex(std::span(wire).last(tail.size())), to_hex(tail));
}

TEST(SessionMessages, RequestDecodingRules) {
  const auto good = encode_auth_wire_request(sample_request());
  const auto kyber = sample_request().message.kyber.public_key;
  const auto level = cbor_text("OptimisticInitiatorAuthenticated");
  const auto signature = sample_dilithium().signature;
  // The two items of the pair without their array header, so that rows can put 82, 83 or 9f in
  // front.
  const auto length_4627 = concat({byte_array(signature), from_hex("191213")});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    const char* outcome;
  };
  // Indefinite lengths are judged per field: accepted for the Kyber byte string (chunks of 1000
  // and 568) and the Dilithium pair, refused for the level map and the Ed25519 array. A known
  // level in the wrong shape gives WrongType, an unlisted name UnknownVariant. Rows that add or
  // remove a top-level field also change the leading a5 to a6 or a4, because the map count has to
  // match. The X25519 row alters only the count, from 32 to 31, and must fail on that.
  const Case cases[] = {
      {"Kyber public key of 1567 bytes", splice(good, byte_string(kyber), byte_string(std::span(kyber).first(1567))), "WrongLength"},
      {"Kyber public key of 1569 bytes", splice(good, byte_string(kyber), concat({from_hex("590621"), std::vector(kyber.begin(), kyber.end()), from_hex("00")})),
       "WrongLength"},
      {"Kyber public key as byte values", splice(good, byte_string(kyber), byte_array(kyber)), "WrongType"},
      {"Kyber public key in indefinite chunks",
       splice(good, byte_string(kyber),
              concat({from_hex("5f"), byte_string(std::span(kyber).first(1000)), byte_string(std::span(kyber).subspan(1000)), from_hex("ff")})),
       "ok"},
      {"unknown level", splice(good, level, cbor_text("SuperAuthenticated")), "UnknownVariant"},
      {"level with content given as text", splice(good, level, cbor_text("ResponderAuthenticated")), "WrongType"},
      {"level without content given with content", splice(good, level, concat({from_hex("a1"), cbor_text("Unauthenticated"), cbor_text("c1")})),
       "WrongType"},
      {"level as a map of two entries",
       splice(good, level, concat({from_hex("a2"), cbor_text("ResponderAuthenticated"), cbor_text("c1"), cbor_text("x"), cbor_text("y")})),
       "WrongType"},
      {"level as an indefinite map", splice(good, level, concat({from_hex("bf"), cbor_text("ResponderAuthenticated"), cbor_text("c1"), from_hex("ff")})),
       "WrongType"},
      {"level contact id not a text", splice(good, level, concat({from_hex("a1"), cbor_text("ResponderAuthenticated"), from_hex("01")})),
       "WrongType"},
      {"X25519 key of 31 values", splice(good, concat({cbor_text("x25519"), from_hex("9820")}), concat({cbor_text("x25519"), from_hex("981f")})),
       "WrongLength"},
      {"Ed25519 signature as an indefinite array",
       splice(good, concat({cbor_text("ed25519_signature"), from_hex("9840")}), concat({cbor_text("ed25519_signature"), from_hex("9f")})),
       "WrongType"},
      {"Dilithium buffer of 4626 values", splice(good, from_hex("82991213"), from_hex("82991212")), "WrongLength"},
      {"Dilithium buffer with a huge count", splice(good, from_hex("82991213"), from_hex("829bffffffffffffffff")), "WrongLength"},
      {"Dilithium pair of three", splice(good, concat({from_hex("82"), length_4627}), concat({from_hex("83"), length_4627, from_hex("00")})),
       "WrongLength"},
      {"Dilithium pair of one", splice(good, concat({from_hex("82"), length_4627}), concat({from_hex("81"), byte_array(signature)})),
       "WrongLength"},
      {"Dilithium pair as an indefinite array", splice(good, concat({from_hex("82"), length_4627}), concat({from_hex("9f"), length_4627, from_hex("ff")})),
       "ok"},
      {"sender not UTF-8", splice(good, cbor_text("c-alice"), from_hex("62c328")), "InvalidUtf8"},
      {"sender given twice", splice(good, from_hex("a5"), concat({from_hex("a6"), cbor_text("sender"), cbor_text("x")})), "DuplicateField"},
      {"unknown key", splice(good, from_hex("a5"), concat({from_hex("a6"), cbor_text("version"), from_hex("a1616182 0102")})), "ok"},
      {"missing Ed25519 signature",
       splice(splice(good, from_hex("a5"), from_hex("a4")), concat({cbor_text("ed25519_signature"), byte_array(sample_request().ed25519_signature)}), {}),
       "MissingField"},
      {"a request larger than 1 MiB",
       splice(good, from_hex("a5"), concat({from_hex("a6"), cbor_text("padding"), byte_string(std::vector<std::uint8_t>(kRequestSizeLimit))})),
       "TooLarge"},
  };
  for (const auto& c : cases) {
    auto got = decode_auth_wire_request(c.in);
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name << (got ? "" : ": " + got.error().display());
    if (got) {
      // An accepted variant is another spelling of the same request, or has an unknown key that is
      // dropped, so the value must still be the sample.
      EXPECT_EQ(*got, sample_request()) << c.name;
    }
  }
  // Tries every seventh prefix, starting with the empty one, and asks only for a failure, not for
  // a particular kind.
  for (std::size_t cut = 0; cut < good.size(); cut += 7)
    EXPECT_FALSE(decode_auth_wire_request(std::span(good).first(cut))) << cut;
}

// The integer beside the Dilithium buffer is not held to 4627: the decoder passes on what the
// sender wrote, even 2^64 - 1. Code that reads the buffer by this length has to bound it itself.
TEST(SessionMessages, TheDilithiumLengthIsTakenUnchanged) {
  const auto good = encode_auth_wire_request(sample_request());
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{4626}, std::uint64_t{5000}, ~std::uint64_t{0}}) {
    std::vector<std::uint8_t> head;
    // Writes the integer in its shortest form: 5000 becomes 191388, the largest value 1b and eight
    // times ff.
    CborWriter(head).uint(length);
    // The buffer is part of the searched piece, so the 191213 that gets replaced is the one right
    // behind it.
    auto got = decode_auth_wire_request(splice(good, concat({byte_array(sample_dilithium().signature), from_hex("191213")}),
                                               concat({byte_array(sample_dilithium().signature), head})));
    ASSERT_TRUE(got) << length;
    EXPECT_EQ(got->dilithium_signature.length, length);
  }
}

TEST(SessionMessages, AnswersOkAndEveryError) {
  const AuthWireResult ok = sample_response();
  const auto wire = encode_auth_wire_result(ok);
  // The answer is a map of one entry, from "Ok" to the response or from "Err" to the error.
  const auto expected_start = concat({from_hex("a1"), cbor_text("Ok"), from_hex("a5"), cbor_text("sender"), cbor_text("c-bob"),
                                      cbor_text("message"), from_hex("a2"), cbor_text("kyber_ciphertext"), from_hex("a1"),
                                      cbor_text("kyber_ciphertext"), from_hex("590620")});
  EXPECT_EQ(to_hex(std::span(wire).first(expected_start.size())), to_hex(expected_start));
  EXPECT_EQ(to_hex(std::span(wire).first(5)), "a1624f6ba5");
  EXPECT_TRUE(contains(wire, concat({cbor_text("x25519_public"), byte_array(sample_response().message.x25519_public.bytes),
                                     cbor_text("is_authenticated"), from_hex("f5")})));
  auto back = decode_auth_wire_result(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ok);

  struct Case {
    AuthWireError error;
    std::vector<std::uint8_t> wire;
  };
  // Errors follow the scheme of the levels: a bare text without content, a map of one entry with
  // it. AuthenticationRequirementNotMet nests a level, which is itself a text or a map, so both
  // shapes are listed.
  const Case cases[] = {
      {AuthWireError::unknown_contact("c1"), concat({from_hex("a1"), cbor_text("UnknownContact"), cbor_text("c1")})},
      {AuthWireError::contact_verification_failed("c2"), concat({from_hex("a1"), cbor_text("ContactVerificationFailed"), cbor_text("c2")})},
      {AuthWireError::shared_secret_generation_failed(), cbor_text("SharedSecretGenerationFailed")},
      {AuthWireError::signing_error(), cbor_text("SigningError")},
      {AuthWireError::ephemeral_secret_generation_error(), cbor_text("EphemeralSecretGenerationError")},
      {AuthWireError::authentication_requirement_not_met(AuthenticationLevel::responder_authenticated("c1")),
       concat({from_hex("a1"), cbor_text("AuthenticationRequirementNotMet"), from_hex("a1"), cbor_text("ResponderAuthenticated"), cbor_text("c1")})},
      {AuthWireError::authentication_requirement_not_met(AuthenticationLevel::initiator_authenticated()),
       concat({from_hex("a1"), cbor_text("AuthenticationRequirementNotMet"), cbor_text("InitiatorAuthenticated")})},
      {AuthWireError::internal("Error during signing of response message"),
       concat({from_hex("a1"), cbor_text("Internal"), cbor_text("Error during signing of response message")})},
      {AuthWireError::no_response(), cbor_text("NoResponse")},
  };
  for (const auto& c : cases) {
    const AuthWireResult err = std::unexpected(c.error);
    const auto expected = concat({from_hex("a1"), cbor_text("Err"), c.wire});
    EXPECT_EQ(to_hex(encode_auth_wire_result(err)), to_hex(expected)) << debug_string(c.error);
    // Decodes the hand-built bytes and not the encoder's output, so a mistake shared by encoder
    // and decoder cannot cancel out.
    auto decoded = decode_auth_wire_result(expected);
    ASSERT_TRUE(decoded) << debug_string(c.error);
    EXPECT_EQ(*decoded, err) << debug_string(c.error);
  }
  // The printed form puts a variant's content in parentheses and texts in quotes, and nests the
  // same way as the value.
  EXPECT_EQ(debug_string(AuthWireResult(std::unexpected(AuthWireError::unknown_contact("c1")))), "Err(UnknownContact(\"c1\"))");
  EXPECT_EQ(debug_string(AuthWireError::authentication_requirement_not_met(AuthenticationLevel::bilaterally_authenticated("c"))),
            "AuthenticationRequirementNotMet(BilaterallyAuthenticated(\"c\"))");
}

TEST(SessionMessages, AnswerDecodingRules) {
  const auto good = encode_auth_wire_result(sample_response());
  const auto ciphertext = sample_response().message.kyber_ciphertext.kyber_ciphertext;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    const char* outcome;
  };
  // An unlisted name gives UnknownVariant, a known one with the wrong shape WrongType:
  // UnknownContact as a bare text lacks its id. is_authenticated must be a CBOR boolean, so 01 in
  // place of f5 is refused. Unlike in the file push messages, a byte after the answer is an error.
  const Case cases[] = {
      {"unknown result variant", concat({from_hex("a1"), cbor_text("Maybe"), cbor_text("NoResponse")}), "UnknownVariant"},
      {"unknown error variant", concat({from_hex("a1"), cbor_text("Err"), cbor_text("Timeout")}), "UnknownVariant"},
      {"error with a text given bare", concat({from_hex("a1"), cbor_text("Err"), cbor_text("UnknownContact")}), "WrongType"},
      {"Err without content", cbor_text("Err"), "WrongType"},
      {"result as a map of two", concat({from_hex("a2"), cbor_text("Err"), cbor_text("NoResponse"), cbor_text("Ok"), cbor_text("NoResponse")}),
       "WrongType"},
      {"is_authenticated as an integer", splice(good, concat({cbor_text("is_authenticated"), from_hex("f5")}), concat({cbor_text("is_authenticated"), from_hex("01")})),
       "WrongType"},
      {"ciphertext of 1567 bytes", splice(good, byte_string(ciphertext), byte_string(std::span(ciphertext).first(1567))), "WrongLength"},
      {"a byte after the answer", concat({good, from_hex("00")}), "TrailingData"},
  };
  // No row here is expected to decode, so comparing the kind is enough.
  for (const auto& c : cases) EXPECT_EQ(outcome_kind(decode_auth_wire_result(c.in)), c.outcome) << c.name;
  for (std::size_t cut = 0; cut < good.size(); cut += 7) EXPECT_FALSE(decode_auth_wire_result(std::span(good).first(cut))) << cut;
}

}  // namespace
}  // namespace dropnote
