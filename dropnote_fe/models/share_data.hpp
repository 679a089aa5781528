// The payloads of share codes and their clipboard forms, and the JSON share records.
//
// A share code is either a text (`ShareDataString`: the dropnote share text) or bytes
// (`ShareDataBinary`: a contact card or an identity, the Protocol Buffers encoding of
// `SelfContactPublicProto` or `SelfContactProto`). Bytes travel raw inside QR codes and as
// standard padded base64 on the clipboard. Other installations read these forms, so they are
// written exactly and read strictly: base64 is accepted only in its canonical padded form,
// and the share text parser never throws, answering nothing for anything it cannot read.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "models/dropnote.hpp"
#include "utils/result.hpp"
#include "wire/messages.hpp"

namespace fe {

struct ShareDataString {
  QString text;
  bool operator==(const ShareDataString&) const = default;
};

struct ShareDataBinary {
  QByteArray bytes;
  bool operator==(const ShareDataBinary&) const = default;
};

using ShareData = std::variant<ShareDataString, ShareDataBinary>;

// Printed form. Bytes are shown by their count only: an identity holds private keys.
QString toString(const ShareData& data);

// The clipboard form: a text unchanged, bytes as standard base64 with "=" padding and no line breaks.
QString sharableString(const ShareData& data);

QString encodeBase64(const QByteArray& bytes);

// Decodes only canonical standard base64: length a multiple of 4, the RFC 4648 alphabet, "=" only
// as the final one or two characters, and zero bits where the padding cuts the last group.
// Nothing is trimmed: white space or a line break anywhere makes the text invalid.
Result<QByteArray> decodeBase64(const QString& text);

// ---- JSON share records ----

inline constexpr const char* kDropnoteShareType = "dropnote";
inline constexpr const char* kContactShareType = "contact";

// The dropnote share text: exactly "type", "name", "peerId", "dropnoteId", written in this order.
struct DropnoteShareData {
  QString name;        // the dropnote's title
  QString peerId;      // the peer id of the node that holds the dropnote
  QString dropnoteId;  // the dropnote's id on that node

  static QString type() { return QString::fromLatin1(kDropnoteShareType); }
  // The record of one of the user's own dropnotes, held by the node with peer id `nodePeerId`.
  static DropnoteShareData forDropnote(const Dropnote& dropnote, const QString& nodePeerId);
  nlohmann::ordered_json toJson() const;
  // Compact JSON, members in the order of toJson.
  QString toJsonString() const;
  // Throws std::invalid_argument when a member is missing or not a string; extra members are ignored.
  static DropnoteShareData fromJson(const nlohmann::json& object);
  QString toString() const;
  bool operator==(const DropnoteShareData&) const = default;
};

struct SharePeer {
  QString id;
  QString name;
  QString peerId;
  static SharePeer fromJson(const nlohmann::json& object);  // throws like DropnoteShareData::fromJson
  QString toString() const;
  bool operator==(const SharePeer&) const = default;
};

// Accepted by the parser for compatibility; nothing here makes or uses it.
struct ContactShareData {
  QString name;
  QList<SharePeer> peers;
  static QString type() { return QString::fromLatin1(kContactShareType); }
  static ContactShareData fromJson(const nlohmann::json& object);  // throws like DropnoteShareData::fromJson
  QString toString() const;
  bool operator==(const ContactShareData&) const = default;
};

using ShareDataTypes = std::variant<DropnoteShareData, ContactShareData>;

// Reads a share text: a DropnoteShareData, a ContactShareData, or nothing. Never throws.
std::optional<ShareDataTypes> fromJsonString(const QString& text);

// ---- Contact cards and identities ----

ShareDataBinary contactCardShareData(const api::SelfContactPublicProto& card);
ShareDataBinary identityShareData(const api::SelfContactProto& identity);

// The standard Protocol Buffers parser of each message; bytes that are not a valid encoding fail,
// and so does a declared field sent with a wire type that does not match its type (the standard
// parser alone would keep it as an unknown field).
Result<api::SelfContactPublicProto> parseContactCard(const QByteArray& bytes);
Result<api::SelfContactProto> parseIdentity(const QByteArray& bytes);

// A contact card or an identity pasted as its clipboard form: the whole text base64-decoded,
// untrimmed, then parsed. The failure is the decoder's or the parser's text.
Result<api::SelfContactPublicProto> contactCardFromClipboard(const QString& text);
Result<api::SelfContactProto> identityFromClipboard(const QString& text);
// An identity from the scanner: the bytes of binary chunks, or the base64 text of text chunks.
Result<api::SelfContactProto> identityFromScan(const ShareData& payload);

}  // namespace fe
