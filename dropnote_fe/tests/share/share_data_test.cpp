// Clipboard forms, the dropnote share text and the contact card and identity codecs.
#include <gtest/gtest.h>

#include <string>

#include "models/qr_chunk.hpp"
#include "models/share_data.hpp"
#include "support/qt_printing.hpp"

namespace fe {
namespace {

// Checks the text and byte forms in which payloads are shared. Binary codes go to the clipboard as
// canonical base64 and come back through a decoder that names its reason for refusing; dropnote
// and contact records are JSON text whose reader gives no value for what it cannot use. Contact
// cards and identities are protobuf messages whose encoding is the code itself, and the identity
// parser also refuses declared fields with a wrong wire type. Tests write a form, read it back and
// compare, or feed input that must be refused.
TEST(Base64, EncodesStandardPaddedWithoutLineBreaks) {
  // The last row's bits split into 62, 63, 62, 63, the two values whose characters differ between
  // standard and URL-safe base64. The rows are free of NUL bytes, as QByteArray(const char*) stops
  // at the first one.
  const struct { const char* bytes; const char* text; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharableString(ShareDataBinary{QByteArray(c.bytes)}), QString(c.text)) << c.text;
    EXPECT_EQ(decodeBase64(QString(c.text)).value(), QByteArray(c.bytes)) << c.text;
  }
  // Long input stays on one line (MIME encoders break at 76 characters).
  const QString longForm = sharableString(ShareDataBinary{QByteArray(3000, '\x5a')});
  // 3000 bytes are 1000 groups of three, each four characters, with no padding.
  EXPECT_EQ(longForm.size(), 4000);
  EXPECT_FALSE(longForm.contains(u'\n'));
  // Text data is its own clipboard form and is not base64-encoded.
  EXPECT_EQ(sharableString(ShareDataString{"a|b\n"}), QString("a|b\n"));
}

TEST(Base64, RefusesAllButCanonicalPaddedText) {
  // Length is checked first: Zm9v with CR LF fails as length 6, while Zm9 with LF has length 4 and
  // fails on the character. In Zh== the h is 33, binary 100001; one byte uses its top two bits, so
  // the low four must be zero, as in g (32). Zm9= fails the same way: 9 is 61, binary 111101, and
  // its low two bits must be zero.
  const struct { const char* text; const char* error; } cases[] = {
      {"Zg", "Invalid base64: length 2 is not a multiple of 4"},
      {"Zg=", "Invalid base64: length 3 is not a multiple of 4"},
      {"Zm9vYg", "Invalid base64: length 6 is not a multiple of 4"},
      {"Zg==\n", "Invalid base64: length 5 is not a multiple of 4"},
      {"Zm9v\r\n", "Invalid base64: length 6 is not a multiple of 4"},
      {" Zg=", "Invalid base64: unexpected character U+0020 at position 0"},
      {"Zm9\n", "Invalid base64: unexpected character U+000A at position 3"},
      {"Zm-_", "Invalid base64: unexpected character '-' at position 2"},
      {"Zg==Zg==", "Invalid base64: unexpected character '=' at position 2"},
      {"Z===", "Invalid base64: unexpected character '=' at position 1"},
      {"====", "Invalid base64: unexpected character '=' at position 0"},
      {"Zg=a", "Invalid base64: unexpected character '=' at position 2"},
      {"Zh==", "Invalid base64: non-zero bits before the padding"},
      {"Zm9=", "Invalid base64: non-zero bits before the padding"},
  };
  for (const auto& c : cases) {
    const auto decoded = decodeBase64(QString(c.text));
    ASSERT_FALSE(decoded.isSuccess()) << c.text;
    EXPECT_EQ(decoded.error(), QString(c.error)) << c.text;
  }
  // é is one UTF-16 unit, so the length of 4 passes and the character itself is refused.
  const auto nonLatin = decodeBase64(QString::fromUtf8("Zm9\u00e9"));
  ASSERT_FALSE(nonLatin.isSuccess());
  EXPECT_EQ(nonLatin.error(), QString("Invalid base64: unexpected character U+00E9 at position 3"));
}

TEST(DropnoteShareText, WritesCompactJsonInMemberOrderWithEscapes) {
  // Quotes, backslashes and control characters are escaped; slash, bar and non-ASCII characters
  // stand as they are. Whole strings are compared, so member order and the lack of spaces are part
  // of the format.
  const struct { QString title; const char* json; } cases[] = {
      {"Photos", R"({"type":"dropnote","name":"Photos","peerId":"12D3KooW","dropnoteId":"d-1"})"},
      {"say \"hi\" \\ now", R"({"type":"dropnote","name":"say \"hi\" \\ now","peerId":"12D3KooW","dropnoteId":"d-1"})"},
      {"two\nlines\ttab\r", R"({"type":"dropnote","name":"two\nlines\ttab\r","peerId":"12D3KooW","dropnoteId":"d-1"})"},
      {QString(QChar(1)) + "|/", R"({"type":"dropnote","name":"\u0001|/","peerId":"12D3KooW","dropnoteId":"d-1"})"},
      {QString::fromUtf8("Fotos \u00e9t\u00e9 \U0001F600"),
       "{\"type\":\"dropnote\",\"name\":\"Fotos \u00e9t\u00e9 \U0001F600\",\"peerId\":\"12D3KooW\",\"dropnoteId\":\"d-1\"}"},
      {"", R"({"type":"dropnote","name":"","peerId":"12D3KooW","dropnoteId":"d-1"})"},
  };
  for (const auto& c : cases) {
    const DropnoteShareData record{c.title, "12D3KooW", "d-1"};
    const QString text = record.toJsonString();
    EXPECT_EQ(text, QString::fromUtf8(c.json));
    const auto parsed = fromJsonString(text);
    ASSERT_TRUE(parsed.has_value()) << c.json;
    EXPECT_EQ(std::get<DropnoteShareData>(*parsed), record);
  }
}

TEST(DropnoteShareText, ReadsAnyOrderAndExtraMembers) {
  const DropnoteShareData expected{"T", "P", "D"};
  const char* texts[] = {
      R"({"dropnoteId":"D","peerId":"P","name":"T","type":"dropnote"})",
      R"({"type":"dropnote","extra":[1,{"x":null}],"name":"T","peerId":"P","dropnoteId":"D","n":1.5})",
      " \n{ \"type\" : \"dropnote\" , \"name\":\"T\",\"peerId\":\"P\",\"dropnoteId\":\"D\"}\r\n\t",
      R"({"type":"dropnote","name":"\u0054","peerId":"P","dropnoteId":"D"})",
  };
  for (const char* text : texts) {
    const auto parsed = fromJsonString(QString::fromUtf8(text));
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(std::get<DropnoteShareData>(*parsed), expected) << text;
  }
  // Empty strings count as present members and make a valid record, unlike a missing or null
  // member.
  const auto empty = fromJsonString(R"({"type":"dropnote","name":"","peerId":"","dropnoteId":""})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::get<DropnoteShareData>(*empty), DropnoteShareData{});
}

TEST(DropnoteShareText, YieldsNothingForWhatItCannotRead) {
  // A reader that recurses once per level could run out of stack on 100000 nested arrays; the
  // answer must still be no value.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string texts[] = {
      R"({"type":"dropnote","name":"T","peerId":"P"})",
      R"({"type":"dropnote","name":"T","peerId":5,"dropnoteId":"D"})",
      R"({"type":"dropnote","name":null,"peerId":"P","dropnoteId":"D"})",
      R"({"type":"dropnote","name":["T"],"peerId":"P","dropnoteId":"D"})",
      R"({"name":"T","peerId":"P","dropnoteId":"D"})",
      R"({"type":null,"name":"T","peerId":"P","dropnoteId":"D"})",
      R"({"type":1,"name":"T","peerId":"P","dropnoteId":"D"})",
      R"({"type":"Dropnote","name":"T","peerId":"P","dropnoteId":"D"})",
      R"([{"type":"dropnote","name":"T","peerId":"P","dropnoteId":"D"}])",
      R"("dropnote")",
      "plain words",
      "",
      R"({"type":"dropnote","name":"T","peerId":"P","dropnoteId":"D"} trailing)",
      R"({"type":"dropnote","name":"T","peerId":"P","dropnoteId":"D")",
      R"({"type":"contact","name":"N","peers":[{"id":"i","name":"n"}]})",
      R"({"type":"contact","name":"N","peers":{}})",
      R"({"type":"contact","name":"N","peers":["x"]})",
      R"({"type":"contact","peers":[]})",
      deep,
  };
  for (const auto& text : texts) EXPECT_FALSE(fromJsonString(QString::fromStdString(text)).has_value()) << text.substr(0, 80);
}

TEST(DropnoteShareText, ReadsContactRecords) {
  const auto parsed = fromJsonString(
      R"({"peers":[{"id":"c1","name":"Ann","peerId":"P1","x":0},{"peerId":"P2","name":"","id":"c2"}],"name":"N","type":"contact"})");
  ASSERT_TRUE(parsed.has_value());
  // Peers keep their array order, while member order inside an object does not matter and the
  // unknown x is skipped. One peer without a peerId voids the whole record, as a row of the test
  // above shows.
  const ContactShareData expected{"N", {SharePeer{"c1", "Ann", "P1"}, SharePeer{"c2", "", "P2"}}};
  EXPECT_EQ(std::get<ContactShareData>(*parsed), expected);
}

// Each key has its own fill byte, so swapped fields would show. The four keys add up to 7552
// bytes, more than three pieces of 2500, so the identity needs four chunks, which the printing
// test below counts on.
api::SelfContactProto sampleIdentity() {
  api::SelfContactProto identity;
  identity.set_id("contact-1");
  identity.set_name("Ann \xc3\xa9");
  auto* keys = identity.mutable_keys();
  keys->mutable_public_keys()->set_dilithium(std::string(2592, '\x11'));
  keys->mutable_public_keys()->set_ed25519(std::string(32, '\x7c'));
  keys->mutable_private_keys()->set_dilithium(std::string(4896, '\x00'));
  keys->mutable_private_keys()->set_ed25519(std::string(32, '\xff'));
  return identity;
}

TEST(ShareCodes, ContactCardAndIdentityTravelAsTheirEncodingAndBase64) {
  api::SelfContactPublicProto card;
  card.set_name("Ann");
  card.set_contact_id("contact-1");
  *card.mutable_public_keys() = sampleIdentity().keys().public_keys();

  const ShareDataBinary cardCode = contactCardShareData(card);
  // The code is the bare protobuf encoding with no header around it. Generated messages have no
  // operator==, so the tests compare serialized forms.
  EXPECT_EQ(cardCode.bytes.toStdString(), card.SerializeAsString());
  const auto cardBack = parseContactCard(decodeBase64(sharableString(cardCode)).value());
  ASSERT_TRUE(cardBack.isSuccess());
  EXPECT_EQ(cardBack.value().SerializeAsString(), card.SerializeAsString());

  const api::SelfContactProto identity = sampleIdentity();
  const auto identityBack = parseIdentity(identityShareData(identity).bytes);
  ASSERT_TRUE(identityBack.isSuccess());
  EXPECT_EQ(identityBack.value().SerializeAsString(), identity.SerializeAsString());
}

TEST(ShareCodes, BytesThatAreNoEncodingOfTheMessageFail) {
  // The bytes are 0a 03 41 6e 6e: field 1, length 3, "Ann". Without the last byte the length of 3
  // runs past the end.
  const QByteArray cardBytes = contactCardShareData([] {
    api::SelfContactPublicProto card;
    card.set_name("Ann");
    return card;
  }()).bytes;
  const QByteArray bad[] = {
      cardBytes.left(cardBytes.size() - 1),           // a length running past the end
      QByteArray("\x0a\x02\xff\xfe", 4),              // field 1 (name) not UTF-8
      QByteArray("\x0f", 1),                          // wire type 7 does not exist
      QByteArray("\x0a\x05" "ab", 4),
  };
  for (const auto& bytes : bad) {
    const auto card = parseContactCard(bytes);
    ASSERT_FALSE(card.isSuccess()) << bytes.toHex().toStdString();
    EXPECT_EQ(card.error(), QString("Failed to parse SelfContactPublicProto: not a valid encoding"));
    EXPECT_TRUE(parseIdentity(bytes).isFailure()) << bytes.toHex().toStdString();
  }
  // Declared fields with a wire type that does not match, at the top and inside nested messages.
  const struct { QByteArray bytes; const char* error; } misencoded[] = {
      {QByteArray("\x18\x01", 2), "Failed to parse SelfContactProto: wrong wire type for SelfContactProto.keys"},
      {QByteArray("\x1a\x04\x0a\x02\x10\x05", 6),
       "Failed to parse SelfContactProto: wrong wire type for ContactPublicKeysProto.ed25519"},
  };
  // 0x18 is field 3 as a varint, while keys is a nested message. In the second row 1a 04 opens
  // keys, 0a 02 its public keys, and 10 05 is field 2 as a varint. A plain protobuf parse would
  // put such a field with the unknown ones and succeed with the key empty.
  for (const auto& c : misencoded) {
    const auto identity = parseIdentity(c.bytes);
    ASSERT_FALSE(identity.isSuccess()) << c.bytes.toHex().toStdString();
    EXPECT_EQ(identity.error(), QString(c.error));
  }
  // Field numbers the schema does not declare are kept, as the standard parser does.
  const auto later = parseIdentity(QByteArray("\x0a\x01x\xa0\x06\x01", 6));
  // a0 06 is the tag 800, meaning field 100 as a varint, with the value 1; the id is still read
  // from the bytes before it.
  ASSERT_TRUE(later.isSuccess());
  EXPECT_EQ(later.value().id(), "x");
}

TEST(ShareCodes, DropnoteShareTextNamesTheDropnoteAndTheLocalNode) {
  const PublicDropnote dropnote("d-7", "Scans \"2024\"", "ignored", true);
  // The id and title come from the dropnote and the peer id from the second argument; the other
  // two constructor values leave no trace in the text.
  EXPECT_EQ(DropnoteShareData::forDropnote(dropnote, "12D3KooWLocal").toJsonString(),
            QString(R"({"type":"dropnote","name":"Scans \"2024\"","peerId":"12D3KooWLocal","dropnoteId":"d-7"})"));
}

TEST(ShareCodes, PastedAndScannedFormsReadTheSameIdentity) {
  const api::SelfContactProto identity = sampleIdentity();
  const ShareDataBinary code = identityShareData(identity);
  const QString clipboard = sharableString(code);
  const Result<api::SelfContactProto> reads[] = {
      identityFromClipboard(clipboard),
      identityFromScan(code),
      identityFromScan(ShareDataString{clipboard}),  // text chunks holding the base64 form
  };
  for (const auto& read : reads) {
    ASSERT_TRUE(read.isSuccess()) << read.error().toStdString();
    EXPECT_EQ(read.value().SerializeAsString(), identity.SerializeAsString());
  }
  // Nothing is trimmed: a trailing line break is the decoder's error, not a shorter identity.
  const auto withBreak = identityFromClipboard(clipboard + "\n");
  ASSERT_TRUE(withBreak.isFailure());
  EXPECT_TRUE(withBreak.error().startsWith("Invalid base64: ")) << withBreak.error().toStdString();
  // The first character is replaced, not prefixed, so the length still fits and the space itself
  // is refused.
  EXPECT_TRUE(identityFromScan(ShareDataString{" " + clipboard.mid(1)}).isFailure());

  // 0a 03 and three letters make a card with nothing but a name. The literal is split because A is
  // a hex digit and would join the escape.
  const auto card = contactCardFromClipboard(sharableString(ShareDataBinary{QByteArray("\x0a\x03" "Ann", 5)}));
  ASSERT_TRUE(card.isSuccess());
  EXPECT_EQ(card.value().name(), "Ann");
  // Cg== is valid base64 for the single byte 0a, a tag with no length after it, so the error comes
  // from the message parser.
  EXPECT_EQ(contactCardFromClipboard("Cg==").error(), QString("Failed to parse SelfContactPublicProto: not a valid encoding"));
}

TEST(ShareCodes, PrintedFormsNameFieldsAndNeverShowKeyBytes) {
  EXPECT_EQ(DropnoteShareData({"a\"b", "P", "D"}).toString(),
            QString(R"(DropnoteShareData { name: "a\"b", peerId: "P", dropnoteId: "D" })"));
  EXPECT_EQ(ContactShareData({"N", {SharePeer{"i", "n", "p"}}}).toString(),
            QString(R"(ContactShareData { name: "N", peers: [SharePeer { id: "i", name: "n", peerId: "p" }] })"));
  EXPECT_EQ((ChunkMetadata{1, 3, QrDataType::binary}.toString()),
            QString("ChunkMetadata { index: 1, total: 3, type: QrDataType.binary }"));

  // A private key marker must not surface in any printed form of the identity's code or chunks.
  api::SelfContactProto identity = sampleIdentity();
  // Readable letters, 32 like the key they replace, so that a form printing raw bytes would
  // contain the word searched for below.
  identity.mutable_keys()->mutable_private_keys()->set_ed25519("SECRETSECRETSECRETSECRETSECRET!!");
  const ShareData code = identityShareData(identity);
  QStringList printed{toString(code)};
  for (const auto& chunk : splitToChunks(code)) printed.append(toString(chunk));
  EXPECT_EQ(printed.first(), QString("ShareDataBinary { bytes: %1 bytes }").arg(std::get<ShareDataBinary>(code).bytes.size()));
  // Three full pieces come before the last one, so its size is the total less 7500.
  EXPECT_EQ(printed.last(), QString("BinaryQrChunk { index: 3, total: 4, data: %1 bytes }")
                                .arg(std::get<ShareDataBinary>(code).bytes.size() - 3 * 2500));
  for (const auto& line : printed) EXPECT_FALSE(line.contains("SECRET")) << line.toStdString();
}

}  // namespace
}  // namespace fe
