/*
 * Turns share payloads into their text forms and reads them back. On the way out, a card or
 * identity is serialized to ShareDataBinary, and sharableString writes those bytes as base64. On
 * the way in, clipboard text goes through decodeBase64 and then parseStrictly, and the first step
 * that fails supplies the error text. JSON records take a separate path: the fromJson functions
 * throw on a bad member, and fromJsonString turns that into an empty answer.
 */
#include "models/share_data.hpp"

#include "models/contact.hpp"

#include <QStringList>

#include <array>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <nlohmann/json.hpp>

namespace fe {
namespace {

// The position of a character is its six-bit value: 'A' is 0, 'a' is 26, '0' is 52 and '/' is 63.
// Reordering would change what decodeBase64 returns.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time, so the entry for 'B' is 1. Characters outside the alphabet
// keep -1, "=" among them. The bound of 64 leaves out the terminating NUL of the array, which
// would otherwise be taken for a digit.
constexpr std::array<int, 128> makeDecodeTable() {
  std::array<int, 128> table{};
  for (auto& value : table) value = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

// The range test must come first: a UTF-16 unit can go up to 0xFFFF, while the table ends at 127.
int sextet(char16_t c) { return c < 128 ? kDecodeTable[c] : -1; }

// Spaces, control characters and non-ASCII units are given as code numbers because they would be
// invisible or ambiguous between quotes: a line feed becomes U+000A.
QString describeCharacter(char16_t c) {
  if (c >= 0x21 && c < 0x7f) return QStringLiteral("'%1'").arg(QChar(c));
  return QString::asprintf("U+%04X", static_cast<unsigned>(c));
}

// The position is zero-based and counts UTF-16 units from the start of the whole text, not of the
// group.
QString badCharacter(qsizetype position, char16_t c) {
  return QStringLiteral("Invalid base64: unexpected character %1 at position %2").arg(describeCharacter(c)).arg(position);
}

// The parser takes an int length; a share code is a few kilobytes, far below this.
constexpr qsizetype kMaxMessageSize = 64 * 1024 * 1024;

std::string utf8(const QString& text) { return text.toStdString(); }

// The object test is needed because find on another JSON kind just answers end(), which would be
// reported as a missing member. A member that is present but null fails as "not a string".
QString stringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw std::invalid_argument("expected a JSON object");
  const auto found = object.find(key);
  if (found == object.end()) throw std::invalid_argument(std::string("missing member \"") + key + "\"");
  if (!found->is_string()) throw std::invalid_argument(std::string("member \"") + key + "\" is not a string");
  return QString::fromStdString(found->get_ref<const std::string&>());
}

// The standard parser keeps a declared field that arrives with another wire type as an unknown
// field; the node refuses such a message, so the share code is refused here already. Unknown
// field numbers stay accepted: a later schema may add fields.
std::optional<QString> misencodedField(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (const auto* field = descriptor->FindFieldByNumber(unknown.field(i).number()))
      return QString::fromStdString(descriptor->name() + "." + field->name());
  }
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  // ListFields returns the fields that are set, so the recursion enters submessages present in the
  // input. Repeated fields are passed over because GetMessage accepts only a singular message
  // field. An inner hit is returned with the name of the inner message, not the path to it.
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated()) continue;
    if (auto inner = misencodedField(reflection->GetMessage(message, field))) return inner;
  }
  return std::nullopt;
}

template <typename Message>
Result<Message> parseStrictly(const QByteArray& bytes) {
  Message message;
  const QString name = QString::fromStdString(Message::descriptor()->name());
  // The size test stands before the parse so that the cast to int runs only on values that fit. An
  // empty array is not malformed: for a message without required fields it parses as one with
  // nothing set.
  if (bytes.size() > kMaxMessageSize || !message.ParseFromArray(bytes.constData(), static_cast<int>(bytes.size())))
    return Result<Message>::failure(QStringLiteral("Failed to parse %1: not a valid encoding").arg(name));
  if (const auto field = misencodedField(message))
    return Result<Message>::failure(QStringLiteral("Failed to parse %1: wrong wire type for %2").arg(name, *field));
  return Result<Message>::success(std::move(message));
}

}  // namespace

QString toString(const ShareData& data) {
  if (const auto* text = std::get_if<ShareDataString>(&data))
    return QStringLiteral("ShareDataString { text: %1 }").arg(quoted(text->text));
  return QStringLiteral("ShareDataBinary { bytes: %1 bytes }").arg(std::get<ShareDataBinary>(data).bytes.size());
}

// The multi-argument arg fills the markers in one pass. Chained single calls would also replace a
// "%2" that happens to stand in a title.
QString DropnoteShareData::toString() const {
  return QStringLiteral("DropnoteShareData { name: %1, peerId: %2, dropnoteId: %3 }")
      .arg(quoted(name), quoted(peerId), quoted(dropnoteId));
}

QString SharePeer::toString() const {
  return QStringLiteral("SharePeer { id: %1, name: %2, peerId: %3 }").arg(quoted(id), quoted(name), quoted(peerId));
}

QString ContactShareData::toString() const {
  QStringList printed;
  for (const auto& peer : peers) printed.append(peer.toString());
  return QStringLiteral("ContactShareData { name: %1, peers: [%2] }").arg(quoted(name), printed.join(QStringLiteral(", ")));
}

// Without options, toBase64 uses the standard alphabet and keeps the padding, which is the form
// decodeBase64 demands.
QString encodeBase64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

QString sharableString(const ShareData& data) {
  if (const auto* text = std::get_if<ShareDataString>(&data)) return text->text;
  return encodeBase64(std::get<ShareDataBinary>(data).bytes);
}

// Works through the text in groups of four characters, collecting 24 bits per group and writing up
// to three bytes. It stops at the first error and gives no partial output. Empty text succeeds
// with an empty array.
Result<QByteArray> decodeBase64(const QString& text) {
  const qsizetype length = text.size();
  if (length % 4 != 0)
    return Result<QByteArray>::failure(QStringLiteral("Invalid base64: length %1 is not a multiple of 4").arg(length));
  qsizetype padding = 0;
  // Looks at the last two characters only. An "=" anywhere else reaches sextet and is refused:
  // "A===" counts as padding 2, so its second character is treated as data and fails at position
  // 1.
  if (length > 0 && text[length - 1] == u'=') padding = (length > 1 && text[length - 2] == u'=') ? 2 : 1;
  QByteArray out;
  out.reserve(length / 4 * 3);
  for (qsizetype group = 0; group < length; group += 4) {
    const bool last = group + 4 == length;
    const int dataChars = last ? 4 - static_cast<int>(padding) : 4;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      const char16_t c = text[group + i].unicode();
      if (i >= dataChars) {
        // Shifting for padding too keeps the first character in the top six of the 24 bits, so the
        // byte extraction below is the same for full and cut groups.
        bits <<= 6;
        continue;  // a padding "=" checked above
      }
      const int value = sextet(c);
      if (value < 0) return Result<QByteArray>::failure(badCharacter(group + i, c));
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    // Four characters carry 24 bits and give 3 bytes, three carry 18 and give 2, two carry 12 and
    // give 1.
    const int bytes = dataChars - 1;
    // Tests the bits below the last whole byte. "QQ==" gives 0x410000, whose low 16 bits are zero,
    // and decodes to 0x41. "QR==" gives 0x411000 and is refused; otherwise two different texts
    // would decode to the same byte.
    if (bytes < 3 && (bits & ((1u << (8 * (3 - bytes))) - 1)) != 0)
      return Result<QByteArray>::failure(QStringLiteral("Invalid base64: non-zero bits before the padding"));
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((bits >> (16 - 8 * i)) & 0xff));
  }
  return Result<QByteArray>::success(std::move(out));
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// written text. The plain json type would sort the members by key and put "dropnoteId" first.
nlohmann::ordered_json DropnoteShareData::toJson() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["type"] = kDropnoteShareType;
  object["name"] = utf8(name);
  object["peerId"] = utf8(peerId);
  object["dropnoteId"] = utf8(dropnoteId);
  return object;
}

QString DropnoteShareData::toJsonString() const {
  // A QString always converts to valid UTF-8 (a lone surrogate becomes U+FFFD); replace is a
  // second guard so that writing never throws.
  return QString::fromStdString(toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

DropnoteShareData DropnoteShareData::forDropnote(const Dropnote& dropnote, const QString& nodePeerId) {
  return DropnoteShareData{dropnote.title(), nodePeerId, dropnote.id()};
}

// The three members are all QString and are filled by position, so a swapped pair would still
// compile. The braces are evaluated left to right, which makes the first bad member in this order
// the one named in the exception.
DropnoteShareData DropnoteShareData::fromJson(const nlohmann::json& object) {
  return DropnoteShareData{stringMember(object, "name"), stringMember(object, "peerId"),
                           stringMember(object, "dropnoteId")};
}

SharePeer SharePeer::fromJson(const nlohmann::json& object) {
  return SharePeer{stringMember(object, "id"), stringMember(object, "name"), stringMember(object, "peerId")};
}

// One bad peer makes the whole record fail, since the exception leaves before anything is
// returned. An empty "peers" array is accepted.
ContactShareData ContactShareData::fromJson(const nlohmann::json& object) {
  ContactShareData record{stringMember(object, "name"), {}};
  const auto peers = object.find("peers");
  if (peers == object.end()) throw std::invalid_argument("missing member \"peers\"");
  if (!peers->is_array()) throw std::invalid_argument("member \"peers\" is not an array");
  for (const auto& peer : *peers) record.peers.append(SharePeer::fromJson(peer));
  return record;
}

std::optional<ShareDataTypes> fromJsonString(const QString& text) {
  try {
    // With exceptions off, malformed text comes back as a discarded value and is handled by the
    // test below. The surrounding try is still needed for what the fromJson functions throw.
    const auto value = nlohmann::json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto type = value.find("type");
    if (type == value.end() || type->is_null()) return std::nullopt;
    if (!type->is_string()) return std::nullopt;
    const auto& kind = type->get_ref<const std::string&>();
    // The comparison is by content and case-sensitive: "Dropnote" matches neither kind and gives
    // an empty answer.
    if (kind == kDropnoteShareType) return DropnoteShareData::fromJson(value);
    if (kind == kContactShareType) return ContactShareData::fromJson(value);
    return std::nullopt;
  } catch (...) {
    // A record that fails to build, or memory running out on an absurd text: not a share text.
    return std::nullopt;
  }
}

// The length is passed explicitly because an encoded message may contain zero bytes, where a
// C-string constructor would stop. QByteArray copies the data, so the result outlives the local
// string.
ShareDataBinary contactCardShareData(const api::SelfContactPublicProto& card) {
  const std::string bytes = card.SerializeAsString();
  return ShareDataBinary{QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))};
}

ShareDataBinary identityShareData(const api::SelfContactProto& identity) {
  const std::string bytes = identity.SerializeAsString();
  return ShareDataBinary{QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))};
}

Result<api::SelfContactPublicProto> parseContactCard(const QByteArray& bytes) {
  return parseStrictly<api::SelfContactPublicProto>(bytes);
}

Result<api::SelfContactProto> parseIdentity(const QByteArray& bytes) {
  return parseStrictly<api::SelfContactProto>(bytes);
}

namespace {

// The decoder's error is rewrapped because Result<QByteArray> and Result<Message> are different
// types; its text stays the same. The parser runs only on successfully decoded bytes.
template <typename Message>
Result<Message> fromClipboard(const QString& text, Result<Message> (*parse)(const QByteArray&)) {
  const auto bytes = decodeBase64(text);
  if (bytes.isFailure()) return Result<Message>::failure(bytes.error());
  return parse(bytes.value());
}

}  // namespace

Result<api::SelfContactPublicProto> contactCardFromClipboard(const QString& text) {
  return fromClipboard(text, &parseContactCard);
}

Result<api::SelfContactProto> identityFromClipboard(const QString& text) { return fromClipboard(text, &parseIdentity); }

// Binary payloads must skip the base64 step, since their bytes are already the encoded message.
Result<api::SelfContactProto> identityFromScan(const ShareData& payload) {
  if (const auto* binary = std::get_if<ShareDataBinary>(&payload)) return parseIdentity(binary->bytes);
  return identityFromClipboard(std::get<ShareDataString>(payload).text);
}

}  // namespace fe
