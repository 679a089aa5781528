// The strict request decoder: every fault it refuses, with the text the client sees, and the
// well-formed encodings it must leave to protobuf's parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>

#include "core/api_server/strict_decoder.hpp"
#include "dropnote.pb.h"

namespace dropnote::api_server {
namespace {

using namespace std::string_literals;
using google::protobuf::Descriptor;

// Base-128 encoding, lowest seven bits first. The do loop runs at least once, so 0 still becomes
// one zero byte; 300 becomes 0xAC 0x02.
std::string varint(std::uint64_t n) {
  std::string out;
  do {
    unsigned char byte = n & 0x7F;
    n >>= 7;
    // After the shift, a nonzero n means more groups follow, and the high bit says so. The last
    // byte leaves it clear.
    if (n) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n);
  return out;
}

// The shift binds tighter than the OR, so key(3, 2) is 24 | 2 = 26. The arithmetic is 32-bit,
// which is why the case for a key beyond 32 bits calls varint directly.
std::string key(std::uint32_t number, std::uint32_t wire_type) { return varint(number << 3 | wire_type); }
// The payload may be text, a nested message or a packed run, so nested calls build a message from
// the inside out. The length written here always matches the payload; cases that need a false
// length join key(n, 2) and varint by hand.
std::string len(std::uint32_t number, const std::string& payload) {
  return key(number, 2) + varint(payload.size()) + payload;
}
// `depth` unknown groups of field 20 inside one another.
std::string groups(int depth) {
  // All the starts come first, then all the ends. Since each group has the same field number, the
  // ends close the groups from the innermost outwards: groups(2) is start, start, end, end.
  std::string bytes;
  for (int i = 0; i < depth; ++i) bytes += key(20, 3);
  for (int i = 0; i < depth; ++i) bytes += key(20, 4);
  return bytes;
}
// A CreateDropnoteRequest whose audience holds one contact id.
std::string audience_with(const std::string& id) { return len(3, len(2, len(1, id))); }

const Descriptor* const kCreate = api::CreateDropnoteRequest::descriptor();
const Descriptor* const kUpdate = api::UpdateDropnoteRequest::descriptor();
const Descriptor* const kIdentity = api::UpdateIdentityRequest::descriptor();
const Descriptor* const kName = api::UpdateSelfContactNameRequest::descriptor();

// One refused encoding. The raw bytes sit in a std::string because they can contain NULs; a
// literal with a NUL needs the s suffix, as a plain char pointer would stop there and shorten the
// input.
struct FaultCase {
  const char* name;
  const Descriptor* type;
  std::string bytes;
  std::string text;  // the whole status message
};

// GoogleTest finds this overload through the namespace of the parameter type and prints the case
// name, rather than a dump of the struct, when a case fails.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it binds the suite to one parameter type, so the accepted cases below
// need a fixture of their own.
class StrictDecoderFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StrictDecoderFault, RefusesWithPathStyleText) {
  const auto& c = GetParam();
  auto checked = check_encoding(c.bytes, *c.type);
  // ASSERT ends the test if the bytes pass, so error() is read only when there is an error.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().display(), c.text);
}

const std::string kPrefix = "failed to decode Protobuf message: ";
// The path runs from the innermost field outwards, one "Message.field: " per level. It mirrors
// audience_with, which puts field 1 inside field 2 inside field 3.
const std::string kAudienceIds = "SpecificUsersProto.contact_ids: AccessProto.audience: CreateDropnoteRequest.access: ";

// Faults in known fields carry a path, while faults in keys and in unknown fields such as 15 and
// 20 have the prefix alone. StringPastTheEnd announces 5 bytes and supplies "ab", hence "2 bytes
// left". A tenth varint byte holds only bit 63 of the value, so 0x02 there overflows 64 bits.
// GroupsTooDeep nests exactly kMaxDecodeNesting groups, one more than the GroupsAtTheLimit case
// that must pass. Case names become part of the test name, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictDecoderFault,
    ::testing::Values(
        // Keys.
        FaultCase{"FieldNumberZero", kCreate, "\x00\x01"s, kPrefix + "invalid field number 0"},
        FaultCase{"WireType6", kCreate, key(1, 6), kPrefix + "invalid wire type 6"},
        FaultCase{"WireType7", kCreate, key(9, 7), kPrefix + "invalid wire type 7"},
        FaultCase{"KeyBeyond32Bits", kCreate, varint(1ull << 32), kPrefix + "invalid key 0x100000000"},
        FaultCase{"CutOffKey", kCreate, "\x80"s, kPrefix + "message ends inside a varint"},
        // Varints.
        FaultCase{"VarintOfElevenBytes", kCreate, key(15, 0) + std::string(10, '\xff') + "\x01"s,
                  kPrefix + "varint longer than 64 bits"},
        FaultCase{"TenthByteAbove1", kCreate, key(15, 0) + std::string(9, '\xff') + "\x02"s,
                  kPrefix + "varint longer than 64 bits"},
        FaultCase{"CutOffVarintValue", kUpdate, len(1, key(6, 0) + "\x80"s),
                  kPrefix + "DropnoteProto.is_active: UpdateDropnoteRequest.dropnote: message ends inside a varint"},
        // Lengths and fixed-width values.
        FaultCase{"StringPastTheEnd", kCreate, key(1, 2) + varint(5) + "ab",
                  kPrefix + "CreateDropnoteRequest.title: length 5 runs past the end of the message (2 bytes left)"},
        FaultCase{"NestedLengthPastItsMessage", kIdentity, len(1, key(3, 2) + varint(10) + "x"),
                  kPrefix +
                      "SelfContactProto.keys: UpdateIdentityRequest.self_contact: length 10 runs past the end of the "
                      "message (1 bytes left)"},
        FaultCase{"UnknownLengthPastTheEnd", kCreate, key(15, 2) + varint(1000),
                  kPrefix + "length 1000 runs past the end of the message (0 bytes left)"},
        FaultCase{"CutOffFixed64", kCreate, key(15, 1) + "abc", kPrefix + "message ends inside a fixed 8-byte value"},
        FaultCase{"CutOffFixed32", kCreate, key(15, 5) + "abc", kPrefix + "message ends inside a fixed 4-byte value"},
        // Wire types of known fields.
        FaultCase{"StringSentAsVarint", kCreate, key(1, 0) + "\x01"s,
                  kPrefix + "CreateDropnoteRequest.title: invalid wire type VARINT (expected LEN)"},
        FaultCase{"MessageSentAsFixed32", kCreate, key(3, 5) + "abcd",
                  kPrefix + "CreateDropnoteRequest.access: invalid wire type I32 (expected LEN)"},
        FaultCase{"BoolSentAsLength", kUpdate, len(1, len(6, "\x01"s)),
                  kPrefix + "DropnoteProto.is_active: UpdateDropnoteRequest.dropnote: invalid wire type LEN (expected "
                            "VARINT)"},
        FaultCase{"StringSentAsGroup", kName, key(1, 3) + key(1, 4),
                  kPrefix + "UpdateSelfContactNameRequest.name: invalid wire type SGROUP (expected LEN)"},
        FaultCase{"DilithiumKeyOfIdentity", kIdentity, len(1, len(3, len(1, key(1, 0) + "\x00"s))),
                  kPrefix +
                      "ContactPublicKeysProto.dilithium: ContactKeysProto.public_keys: SelfContactProto.keys: "
                      "UpdateIdentityRequest.self_contact: invalid wire type VARINT (expected LEN)"},
        // UTF-8 of string fields.
        FaultCase{"InvalidByte", kName, len(1, "a\xff"s), kPrefix + "UpdateSelfContactNameRequest.name: string is not valid UTF-8"},
        FaultCase{"LoneContinuation", kCreate, audience_with("\x80"s), kPrefix + kAudienceIds + "string is not valid UTF-8"},
        FaultCase{"Overlong", kCreate, audience_with("\xc0\xaf"s), kPrefix + kAudienceIds + "string is not valid UTF-8"},
        FaultCase{"Surrogate", kCreate, audience_with("\xed\xa0\x80"s), kPrefix + kAudienceIds + "string is not valid UTF-8"},
        FaultCase{"BeyondU10FFFF", kCreate, audience_with("\xf4\x90\x80\x80"s), kPrefix + kAudienceIds + "string is not valid UTF-8"},
        FaultCase{"CutOffSequence", kCreate, audience_with("ok\xe2\x82"s), kPrefix + kAudienceIds + "string is not valid UTF-8"},
        // Groups of unknown fields.
        FaultCase{"GroupNotClosed", kCreate, key(20, 3) + key(1, 0) + "\x01"s, kPrefix + "group of field 20 not closed"},
        FaultCase{"EndGroupOfAnotherField", kCreate, key(20, 3) + key(21, 4), kPrefix + "end-group tag of field 21 without its start"},
        FaultCase{"EndGroupAlone", kCreate, key(2, 4), kPrefix + "end-group tag of field 2 without its start"},
        FaultCase{"GroupsTooDeep", kCreate, groups(kMaxDecodeNesting), kPrefix + "nesting deeper than the limit of 100"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AcceptedCase {
  const char* name;
  const Descriptor* type;
  std::string bytes;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class StrictDecoderAccepts : public ::testing::TestWithParam<AcceptedCase> {};

// Whatever passes must also be accepted by protobuf's own parser, which decodes the request next.
TEST_P(StrictDecoderAccepts, WellFormedEncodings) {
  const auto& c = GetParam();
  auto checked = check_encoding(c.bytes, *c.type);
  // The streamed error() is evaluated only on failure. EXPECT lets the test go on, so protobuf's
  // own verdict on the same bytes is reported as well.
  EXPECT_TRUE(checked.has_value()) << checked.error().display();
  // Builds messages from a descriptor at run time, so one test body serves every request type. The
  // factory owns the prototypes and must outlive their messages; declaring it first makes it the
  // last to be destroyed.
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> message(factory.GetPrototype(c.type)->New());
  EXPECT_TRUE(message->ParseFromString(c.bytes));
}

// The name mixes two-byte and four-byte UTF-8 characters. The keys filled with 0xff and 0x80 are
// not valid UTF-8, so this case also shows that the text check leaves key bytes alone. A key of
// 2592 bytes needs a two-byte length, 0xA0 0x14.
api::UpdateIdentityRequest full_identity() {
  api::UpdateIdentityRequest r;
  auto* contact = r.mutable_self_contact();
  contact->set_id("c-1");
  contact->set_name("Zoë 😀");
  contact->mutable_keys()->mutable_public_keys()->set_dilithium(std::string(2592, '\x01'));
  contact->mutable_keys()->mutable_public_keys()->set_ed25519(std::string(32, '\xff'));
  contact->mutable_keys()->mutable_private_keys()->set_dilithium(std::string(4896, '\0'));
  contact->mutable_keys()->mutable_private_keys()->set_ed25519(std::string(32, '\x80'));
  return r;
}

// is_active is left unset, so nothing is written for it. The empty contact id still takes an entry
// of length zero, because repeated fields keep their empty elements.
api::UpdateDropnoteRequest paused_audience_dropnote() {
  api::UpdateDropnoteRequest r;
  r.mutable_dropnote()->set_id("d");
  r.mutable_dropnote()->set_title("€ title");
  r.mutable_dropnote()->mutable_access()->mutable_audience()->add_contact_ids("a");
  r.mutable_dropnote()->mutable_access()->mutable_audience()->add_contact_ids("");
  return r;
}

// In the unknown-fields case, 0xff 0xfe passes because an unknown field has no declared type to
// check it against. The varint numbered 1 inside group 19 passes too, although the request's own
// field 1 is a string: a group's content is not matched against the enclosing message. The largest
// field number, 2^29 - 1, gives the key 0xFFFFFFF8, which still fits 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictDecoderAccepts,
    ::testing::Values(
        AcceptedCase{"Empty", kCreate, ""},
        AcceptedCase{"FullIdentity", kIdentity, full_identity().SerializeAsString()},
        AcceptedCase{"AudienceDropnote", kUpdate, paused_audience_dropnote().SerializeAsString()},
        AcceptedCase{"EmptyAudienceAndEmptyPublic", kCreate, len(3, len(2, "")) + len(3, len(1, ""))},
        AcceptedCase{"FieldFiveOfDropnote", kUpdate, len(1, key(5, 0) + "\x07"s)},
        AcceptedCase{"UnknownFieldsOfEveryWireType", kName,
                     key(15, 0) + varint(~0ull) + key(16, 1) + "12345678" + len(17, "\xff\xfe"s) + key(18, 5) + "1234" +
                         key(19, 3) + key(1, 0) + "\x01"s + key(19, 4)},
        AcceptedCase{"SingularFieldRepeated", kCreate, len(1, "first") + len(1, "second")},
        AcceptedCase{"GroupsAtTheLimit", kCreate, groups(kMaxDecodeNesting - 1)},
        AcceptedCase{"LargestFieldNumber", kCreate, key((1u << 29) - 1, 0) + "\x00"s}),
    [](const auto& info) { return std::string(info.param.name); });

// Packed runs of repeated scalars; the schema's requests have none yet, so a message is built here.
class StrictDecoderPacked : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so type_ is not used while null after a
  // bad schema.
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(
      name: "packed_test.proto" syntax: "proto3"
      message_type { name: "Numbers"
        field { name: "values" number: 1 label: LABEL_REPEATED type: TYPE_INT64 }
        field { name: "fixed" number: 2 label: LABEL_REPEATED type: TYPE_FIXED32 }
        field { name: "single" number: 3 label: LABEL_OPTIONAL type: TYPE_INT64 } })",
                                                              &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    type_ = pool_.FindMessageTypeByName("Numbers");
  }
  // Folds both outcomes into one string, so a mismatch shows the decoder's text.
  std::string check(const std::string& bytes) {
    auto checked = check_encoding(bytes, *type_);
    return checked ? "ok" : checked.error().display();
  }
  // Owns the descriptor that type_ points to, so the two must live equally long.
  google::protobuf::DescriptorPool pool_;
  const Descriptor* type_ = nullptr;
};

TEST_F(StrictDecoderPacked, AcceptsPackedAndUnpackedRunsOnlyForRepeatedScalars) {
  // The packed run holds values of 1, 2 and 10 bytes, 13 in all, and is followed by a single
  // unpacked element of the same field. Both forms may be mixed in one message.
  EXPECT_EQ(check(len(1, varint(1) + varint(300) + varint(~0ull)) + key(1, 0) + "\x05"s), "ok");
  EXPECT_EQ(check(len(2, "12345678")), "ok");
  EXPECT_EQ(check(len(1, "\x80"s)), kPrefix + "Numbers.values: message ends inside a varint");
  // Fixed-width runs are checked by division: 8 bytes above make two values, 5 bytes leave one
  // over.
  EXPECT_EQ(check(len(2, "12345")),
            kPrefix + "Numbers.fixed: packed field of 5 bytes is not a whole number of 4-byte values");
  // Length-delimited data counts as a packed run just for repeated fields, so for a singular one
  // it is a wire type fault.
  EXPECT_EQ(check(len(3, "\x01"s)), kPrefix + "Numbers.single: invalid wire type LEN (expected VARINT)");
}

}  // namespace
}  // namespace dropnote::api_server
