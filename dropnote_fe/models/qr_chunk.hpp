// The multi-part QR format: a payload cut into pieces, each carried by one QR code as
//
//   header "|" piece
//
// The header is compact JSON with exactly "index", "total" and "type" in this order, all integers
// ({"index":0,"total":2,"type":1}); it never holds "|", so the first "|" ends it. A text piece is
// UTF-8, a binary piece raw bytes, and either may hold "|". Other installations read this format,
// so it is written byte for byte as here.
//
// Pieces hold at most kChunkSize units: UTF-16 code units of a text, bytes of a byte array. A text
// is never cut between the two halves of a surrogate pair (such a piece ends one unit early), and
// every chunk's total is the number of pieces actually produced.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <variant>
#include <vector>

#include "models/share_data.hpp"
#include "utils/result.hpp"

namespace fe {

inline constexpr int kChunkSize = 2500;
// Headers from a scan are bounded: a total above this is refused, like an index outside 0..total-1.
// It allows payloads of up to 25 MB, far beyond any share code.
inline constexpr int kMaxChunkTotal = 10000;

enum class QrDataType { string = 0, binary = 1 };

// "QrDataType.string" or "QrDataType.binary".
QString qrDataTypeText(QrDataType type);

struct ChunkMetadata {
  int index = 0;
  int total = 0;
  QrDataType type = QrDataType::string;

  // The exact header bytes, UTF-8.
  QByteArray toJson() const;
  // Reads a header: a JSON object whose "index", "total" and "type" are integers, "type" 0 or 1,
  // 1 <= total <= kMaxChunkTotal and 0 <= index < total. Other members are ignored. The error is
  // the JSON parser's text or a sentence naming the member at fault.
  static Result<ChunkMetadata> fromJson(QByteArrayView header);
  QString toString() const;
  bool operator==(const ChunkMetadata&) const = default;
};

struct StringQrChunk {
  int index = 0;
  int total = 0;
  QString data;
  bool operator==(const StringQrChunk&) const = default;
};

struct BinaryQrChunk {
  int index = 0;
  int total = 0;
  QByteArray data;
  bool operator==(const BinaryQrChunk&) const = default;
};

using QrChunk = std::variant<StringQrChunk, BinaryQrChunk>;

// In index order; an empty payload has no chunks.
std::vector<StringQrChunk> splitToChunks(const ShareDataString& payload);
std::vector<BinaryQrChunk> splitToChunks(const ShareDataBinary& payload);
std::vector<QrChunk> splitToChunks(const ShareData& payload);

ChunkMetadata metadataOf(const QrChunk& chunk);

// Printed form; a binary piece is shown by its size only (it may be part of an identity).
QString toString(const QrChunk& chunk);

// The whole content of the chunk's QR code: header, "|", piece.
QByteArray chunkContent(const QrChunk& chunk);

}  // namespace fe
