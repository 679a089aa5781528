/*
 * Checks the compact binary form of FileChunk and FileResponse, and their passage through an
 * encrypted session. The message tests pin exact bytes, integer forms and error kinds on
 * hand-written hex. The envelope tests build a SessionPair, seal on one side and open on the
 * other, in the first of them by way of the CBOR envelope. Sessions keep state between calls, so
 * in WhatEachFailureMeans the order of the opens decides the outcomes.
 */
#include <gtest/gtest.h>

#include "library/debug_format/debug_format.hpp"
#include "library/p2p_node/wire/envelope.hpp"
#include "library/p2p_node/wire/file_push_envelope.hpp"
#include "library/p2p_node/wire/file_push_messages.hpp"
#include "wire_test_support.hpp"

namespace dropnote {
namespace {

using testing::from_hex;
using testing::ManualClock;
using testing::outcome_kind;
using testing::to_hex;

// On the wire each text and the data have a length in front, last is one byte, and 300 (0x012c)
// becomes fb2c01, low byte first.
FileChunk example_chunk() {
  return FileChunk{"d1", "a.txt", "u", false, {0x41, 0x42}, 300, "c"};
}

TEST(FilePushMessages, ExampleEncodings) {
  struct Case {
    const char* name;
    FileChunk chunk;
    const char* hex;
  };
  const Case cases[] = {
      {"data chunk", example_chunk(), "026431 05612e747874 0175 00 024142 fb2c01 0163"},
      {"final chunk", FileChunk{"d1", "a.txt", "u", true, {}, 0, "c"}, "026431 05612e747874 0175 01 00 00 0163"},
  };
  for (const auto& c : cases) {
    const auto wire = encode_file_chunk(c.chunk);
    // Going through from_hex and back drops the spaces that separate the fields in the table.
    EXPECT_EQ(to_hex(wire), to_hex(from_hex(c.hex))) << c.name;
    auto back = decode_file_chunk(wire);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.chunk) << c.name;
  }
  EXPECT_EQ(to_hex(encode_file_response({true})), "01");
  EXPECT_EQ(to_hex(encode_file_response({false})), "00");
}

TEST(FilePushMessages, VariableLengthIntegers) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // Values up to 250 are one byte. Above that a marker gives the width of the little-endian value
  // behind it: fb for two bytes, fc for four, fd for eight. So 251 needs fb fb 00, and 65536
  // (0x00010000) is fc 00 00 01 00.
  const Case cases[] = {
      {0, "00"},
      {250, "fa"},
      {251, "fbfb00"},
      {65535, "fbffff"},
      {65536, "fc00000100"},
      {524288, "fc00000800"},
      {4294967295, "fcffffffff"},
      {4294967296, "fd0000000001000000"},
      {~std::uint64_t{0}, "fdffffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    encode_varint(c.value, out);
    EXPECT_EQ(to_hex(out), c.hex) << c.value;
    FileChunk chunk = example_chunk();
    chunk.file_size = c.value;
    auto back = decode_file_chunk(encode_file_chunk(chunk));
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->file_size, c.value);
  }
  // A full chunk's data length.
  FileChunk full = example_chunk();
  full.data.assign(kFileChunkSize, 0x5a);
  const auto wire = encode_file_chunk(full);
  // The length starts at offset 12, after 3 bytes for "d1", 6 for "a.txt", 2 for "u" and 1 for
  // last. 524288 is 0x00080000, hence 00 00 08 00 behind the marker.
  EXPECT_EQ(to_hex(std::span(wire).subspan(12, 5)), "fc00000800");
  auto back = decode_file_chunk(std::vector<std::uint8_t>(wire));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(FilePushMessages, DecoderRefusalsAndTolerances) {
  struct Case {
    const char* name;
    const char* hex;
    const char* outcome;
  };
  // Unlike the CBOR envelope, this form tolerates bytes after the last field. Integers may be
  // wider than needed (fb0200 for 2), but a flag byte must be 0 or 1. A data length of 9 with 7
  // bytes left, or one near 2^64, has to end as UnexpectedEnd, so the check against the remaining
  // input must not wrap.
  const Case cases[] = {
      {"longer integer form than needed", "026431 05612e747874 0175 00 fb0200 4142 fc2c010000 0163", "ok"},
      {"bytes after the last field", "026431 05612e747874 0175 00 024142 fb2c01 0163 deadbeef", "ok"},
      {"file_size beginning with fe", "026431 05612e747874 0175 00 024142 fe2c01 0163", "InvalidValue"},
      {"file_size beginning with ff", "026431 05612e747874 0175 00 024142 ff2c01 0163", "InvalidValue"},
      {"last byte 02", "026431 05612e747874 0175 02 024142 fb2c01 0163", "InvalidValue"},
      {"file_name with c3 28", "026431 02c328 0175 00 024142 fb2c01 0163", "InvalidUtf8"},
      {"data length past the end", "026431 05612e747874 0175 00 094142 fb2c01 0163", "UnexpectedEnd"},
      {"huge data length", "026431 05612e747874 0175 00 fdffffffffffffffff 4142", "UnexpectedEnd"},
      {"huge text length", "fdffffffffffff0000 6431", "UnexpectedEnd"},
      {"integer prefix cut", "026431 05612e747874 0175 00 024142 fb2c", "UnexpectedEnd"},
      {"empty", "", "UnexpectedEnd"},
  };
  for (const auto& c : cases) {
    const auto in = from_hex(c.hex);
    auto got = decode_file_chunk(in);
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.name;
    if (got) {
      EXPECT_EQ(*got, example_chunk()) << c.name;
    }
    EXPECT_EQ(outcome_kind(decode_file_chunk(std::vector<std::uint8_t>(in))), c.outcome) << c.name;
  }
  // Cut anywhere before the end of sender_contact_id: refused.
  const auto wire = encode_file_chunk(example_chunk());
  // The encoding is 20 bytes long and no field is optional, so each shorter prefix breaks off
  // inside or before a field.
  for (std::size_t cut = 0; cut < wire.size(); ++cut)
    EXPECT_EQ(outcome_kind(decode_file_chunk(std::span(wire).first(cut))), "UnexpectedEnd") << cut;

  struct ResponseCase {
    const char* hex;
    const char* outcome;
    bool accepted;
  };
  // The accepted column counts only in "ok" rows; in the refused ones it is a filler.
  const ResponseCase responses[] = {
      {"01", "ok", true}, {"00", "ok", false}, {"0100ff", "ok", true}, {"02", "InvalidValue", false}, {"", "UnexpectedEnd", false},
  };
  for (const auto& c : responses) {
    auto got = decode_file_response(from_hex(c.hex));
    EXPECT_EQ(outcome_kind(got), c.outcome) << c.hex;
    if (got) {
      EXPECT_EQ(got->accepted, c.accepted) << c.hex;
    }
  }
}

// A session pair made from the same secrets, as both ends of a negotiation hold them.
struct SessionPair {
  // Declared ahead of the sessions because members are built in declaration order and both
  // session_new calls take this clock.
  ManualClock clock{WallTime{} + std::chrono::hours(1000)};
  SecureSession initiator;
  SecureSession responder;
  SessionPair(AuthenticationRequirement initiator_req, AuthenticationRequirement responder_req)
      : initiator(session_new(secrets(), PeerIdWrapper("responder"), std::move(initiator_req), SessionRole::Initiator, clock)),
        responder(session_new(secrets(), PeerIdWrapper("initiator"), std::move(responder_req), SessionRole::Responder, clock)) {}
  // Static, as it runs while the members are still being built. Each call gives the same 64 bytes,
  // (i * 5 + 1) modulo 256, so both ends agree without a handshake; byte 51 wraps from 256 to 0.
  static SessionSharedSecrets secrets() {
    SessionSharedSecrets s;
    for (std::size_t i = 0; i < 64; ++i) s.mutable_bytes()[i] = static_cast<std::uint8_t>(i * 5 + 1);
    return s;
  }
};

// What crosses the wire: the envelope's CBOR, decoded on the other side.
Encrypted over_the_wire(const Encrypted& e, MessageDirection d) {
  auto decoded = decode_encrypted(encode_encrypted(e), d);
  EXPECT_TRUE(decoded);
  // ASSERT macros need a function returning void, so a failed decode is only recorded above, and
  // the caller goes on with an empty Encrypted.
  return decoded ? *decoded : Encrypted{};
}

TEST(FilePushEnvelope, ChunksAndResponsesTravelBothWays) {
  struct Case {
    AuthenticationRequirement responder_req;
    std::optional<std::string> verified;
  };
  // The responder's own requirement decides the verified contact: the two rows that name c-alice
  // report her id, the others report none.
  const Case cases[] = {
      {AuthUnauthenticated{}, std::nullopt},
      {AuthOtherKnowsMe{}, std::nullopt},
      {AuthIKnowOther{"c-alice"}, "c-alice"},
      {AuthWeKnowEachOther{"c-alice"}, "c-alice"},
  };
  for (const auto& c : cases) {
    SessionPair s(AuthUnauthenticated{}, c.responder_req);
    FileChunk chunk = example_chunk();
    chunk.data.assign(kFileChunkSize, 0);
    for (std::size_t i = 0; i < chunk.data.size(); ++i) chunk.data[i] = static_cast<std::uint8_t>(i * 7);
    auto sealed = encrypt_file_chunk(s.initiator, chunk);
    ASSERT_TRUE(sealed);
    const auto wire = encode_encrypted(*sealed);
    // The ciphertext has more than 524288 bytes, so two octets for each would pass the 1 MiB
    // limit. It stays below because bytes under 0x18, about one in eleven, take a single octet.
    EXPECT_LT(wire.size(), kRequestSizeLimit);
    auto opened = open_file_chunk(&s.responder, over_the_wire(*sealed, MessageDirection::Request), s.clock.now());
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->message, chunk);
    EXPECT_EQ(opened->verified_contact_id, c.verified);

    auto answer = encrypt_file_response(s.responder, FileResponse{true});
    ASSERT_TRUE(answer);
    // Each row makes a new pair, so this is the responder's first message and carries the first
    // nonce of its range.
    EXPECT_EQ(answer->nonce, kResponderNonceOffset);
    auto got = open_file_response(&s.initiator, over_the_wire(*answer, MessageDirection::Response), s.clock.now());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(got->message.accepted);
    EXPECT_EQ(got->verified_contact_id, std::nullopt);
  }
}

TEST(FilePushEnvelope, WhatEachFailureMeans) {
  SessionPair s(AuthUnauthenticated{}, AuthUnauthenticated{});
  auto first = encrypt_file_chunk(s.initiator, example_chunk());
  ASSERT_TRUE(first);
  const WallTime now = s.clock.now();

  // No session, or only one past its deadline: MissingExpectedSession.
  auto none = open_file_chunk(nullptr, *first, now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "MissingExpectedSession");
  EXPECT_TRUE(none.error().cannot_open());
  // The deadline itself already counts as expired, one second earlier does not. This refused
  // attempt must leave the nonce unused, or opening the same message next would fail.
  auto stale = open_file_chunk(&s.responder, *first, s.responder.deadline());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), FilePushSessionError::Kind::MissingExpectedSession);
  EXPECT_TRUE(open_file_chunk(&s.responder, *first, s.responder.deadline() - std::chrono::seconds(1)));

  // A replay is refused by the window, a forged tag by the AEAD: both decryption errors.
  auto replay = open_file_chunk(&s.responder, *first, now);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind(), FilePushSessionError::Kind::DeSerCryptError);
  ASSERT_TRUE(replay.error().deserialize_error()->decrypt_error());
  EXPECT_EQ(replay.error().deserialize_error()->decrypt_error()->kind(), SessionDecryptError::Kind::NonceValidationError);
  EXPECT_TRUE(replay.error().cannot_open());
  auto second = encrypt_file_chunk(s.initiator, example_chunk());
  auto forged = *second;
  forged.message.back() ^= 1;
  auto bad_tag = open_file_chunk(&s.responder, forged, now);
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().deserialize_error()->decrypt_error()->kind(), SessionDecryptError::Kind::DecryptionFailure);
  EXPECT_TRUE(bad_tag.error().cannot_open());
  // The forgery did not use up the genuine message's position.
  EXPECT_TRUE(open_file_chunk(&s.responder, *second, now));

  // A well-encrypted plaintext that is no chunk: a decoding error, not a session problem.
  const std::vector<std::uint8_t> garbage = {0x02, 0x64};
  auto sealed_garbage = session_encrypt(s.initiator, garbage);
  auto undecodable = open_file_chunk(&s.responder, *sealed_garbage, now);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().deserialize_error()->kind(), DecryptDeserializeError::Kind::DeserializationError);
  // cannot_open() tells the two groups apart: true when the message could not be decrypted, false
  // here, where decryption worked and only the content is malformed.
  EXPECT_FALSE(undecodable.error().cannot_open());
  EXPECT_NE(undecodable.error().display().find("DeSerCryptError("), std::string::npos);

  // A response byte other than 0 or 1.
  const std::vector<std::uint8_t> two = {0x02};
  auto sealed_two = session_encrypt(s.responder, two);
  auto refused = open_file_response(&s.initiator, *sealed_two, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().deserialize_error()->kind(), DecryptDeserializeError::Kind::DeserializationError);

  EXPECT_EQ(FilePushSessionError::session_establishment(AuthWireError::no_response()).display(), "SessionEstablishment(NoResponse)");
}

TEST(FilePushMessages, PrintedFormsShowTheDataSizeOnly) {
  // The data 0x41 0x42 shows up only as a count, which keeps the text short even for a chunk of
  // 524288 bytes.
  EXPECT_EQ(debug_string(example_chunk()),
            "FileChunk { dropnote_id: \"d1\", file_name: \"a.txt\", transfer_uuid: \"u\", last: false, data: <2 bytes>, "
            "file_size: 300, sender_contact_id: \"c\" }");
  EXPECT_EQ(debug_string(FileResponse{true}), "FileResponse { accepted: true }");
}

}  // namespace
}  // namespace dropnote
