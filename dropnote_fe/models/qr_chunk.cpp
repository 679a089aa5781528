/*
 * Cuts a share payload into pieces for a series of QR codes and writes and checks the header each
 * piece carries. Writing runs from splitToChunks to chunkContent, which joins header, separator
 * and piece. Reading covers the header alone and refuses values that could not belong to a
 * complete series.
 */
#include "models/qr_chunk.hpp"

#include "models/contact.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace fe {
namespace {

Result<int> integerMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return Result<int>::failure(QStringLiteral("missing member \"%1\"").arg(key));
  // 1.0 is a JSON number but not an integer, and a value beyond 64 bits parses as a float.
  if (!found->is_number_integer()) return Result<int>::failure(QStringLiteral("member \"%1\" is not an integer").arg(key));
  // The parser stores non-negative integers as unsigned. Comparing them as such keeps a value
  // above the signed 64-bit range from turning negative; 3000000000 is refused here, being above
  // 2147483647.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      return Result<int>::failure(QStringLiteral("member \"%1\" is out of range").arg(key));
    return Result<int>::success(static_cast<int>(value));
  }
  // Negative numbers arrive here. A -1 fits an int and is returned; fromJson then refuses it by
  // its own ranges.
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return Result<int>::failure(QStringLiteral("member \"%1\" is out of range").arg(key));
  return Result<int>::success(static_cast<int>(value));
}

}  // namespace

QString qrDataTypeText(QrDataType type) {
  return type == QrDataType::string ? QStringLiteral("QrDataType.string") : QStringLiteral("QrDataType.binary");
}

QByteArray ChunkMetadata::toJson() const {
  // The ordered type writes members in the order they are set here, which is part of the format.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["index"] = index;
  header["total"] = total;
  header["type"] = static_cast<int>(type);
  return QByteArray::fromStdString(header.dump());
}

Result<ChunkMetadata> ChunkMetadata::fromJson(QByteArrayView header) {
  using Read = Result<ChunkMetadata>;
  nlohmann::json value;
  try {
    // The view must end before the "|", since the parser takes anything after the object as an
    // error. Its exceptions become failures, so a foreign QR code does not throw.
    value = nlohmann::json::parse(header.begin(), header.end());
  } catch (const nlohmann::json::exception& error) {
    return Read::failure(QString::fromUtf8(error.what()));
  }
  if (!value.is_object()) return Read::failure(QStringLiteral("the header is not a JSON object"));
  const auto index = integerMember(value, "index");
  if (index.isFailure()) return Read::failure(index.error());
  const auto total = integerMember(value, "total");
  if (total.isFailure()) return Read::failure(total.error());
  const auto type = integerMember(value, "type");
  if (type.isFailure()) return Read::failure(type.error());
  if (type.value() != 0 && type.value() != 1)
    return Read::failure(QStringLiteral("member \"type\" is %1, not 0 or 1").arg(type.value()));
  // Bounded so that a series can only complete with every piece 0..total-1 in hand.
  if (total.value() < 1 || total.value() > kMaxChunkTotal)
    return Read::failure(
        QStringLiteral("member \"total\" is %1, outside 1..%2").arg(total.value()).arg(kMaxChunkTotal));
  // Total is already known to be at least 1, so the range is never empty. With a total of 2, index
  // 2 is refused.
  if (index.value() < 0 || index.value() >= total.value())
    return Read::failure(
        QStringLiteral("member \"index\" is %1, outside 0..%2").arg(index.value()).arg(total.value() - 1));
  return Read::success(ChunkMetadata{index.value(), total.value(), static_cast<QrDataType>(type.value())});
}

QString ChunkMetadata::toString() const {
  return QStringLiteral("ChunkMetadata { index: %1, total: %2, type: %3 }").arg(index).arg(total).arg(qrDataTypeText(type));
}

std::vector<StringQrChunk> splitToChunks(const ShareDataString& payload) {
  const QString& text = payload.text;
  std::vector<StringQrChunk> chunks;
  qsizetype start = 0;
  while (start < text.size()) {
    // A text of 2501 units with a surrogate pair at 2499 and 2500 gives pieces of 2499 and 2
    // units. The condition end - start > 1 keeps each piece at one unit or more, so the loop
    // always advances.
    qsizetype end = std::min<qsizetype>(start + kChunkSize, text.size());
    // Never part a surrogate pair: the piece ends before its high half.
    if (end < text.size() && end - start > 1 && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate()) --end;
    chunks.push_back(StringQrChunk{static_cast<int>(chunks.size()), 0, text.mid(start, end - start)});
    start = end;
  }
  // The total is filled in last because pieces shortened for a pair can add one more, so it cannot
  // be worked out from the length.
  for (auto& chunk : chunks) chunk.total = static_cast<int>(chunks.size());
  return chunks;
}

std::vector<BinaryQrChunk> splitToChunks(const ShareDataBinary& payload) {
  const QByteArray& bytes = payload.bytes;
  std::vector<BinaryQrChunk> chunks;
  // Rounds up: 5000 bytes give 2 pieces, 5001 give 3 and none give 0.
  const auto total = static_cast<int>((bytes.size() + kChunkSize - 1) / kChunkSize);
  // The last piece is whatever remains, as mid stops at the end of the data.
  for (int i = 0; i < total; ++i) chunks.push_back(BinaryQrChunk{i, total, bytes.mid(qsizetype{i} * kChunkSize, kChunkSize)});
  return chunks;
}

std::vector<QrChunk> splitToChunks(const ShareData& payload) {
  std::vector<QrChunk> chunks;
  // The payload's kind picks one of the two overloads above, and their chunks are moved into the
  // common variant in the same order.
  std::visit([&](const auto& data) {
    for (auto& chunk : splitToChunks(data)) chunks.emplace_back(std::move(chunk));
  }, payload);
  return chunks;
}

ChunkMetadata metadataOf(const QrChunk& chunk) {
  if (const auto* text = std::get_if<StringQrChunk>(&chunk)) return {text->index, text->total, QrDataType::string};
  const auto& binary = std::get<BinaryQrChunk>(chunk);
  return {binary.index, binary.total, QrDataType::binary};
}

// The quoted text is inserted last, so a "%1" within it is left alone.
QString toString(const QrChunk& chunk) {
  if (const auto* text = std::get_if<StringQrChunk>(&chunk))
    return QStringLiteral("StringQrChunk { index: %1, total: %2, data: %3 }")
        .arg(text->index).arg(text->total).arg(quoted(text->data));
  const auto& binary = std::get<BinaryQrChunk>(chunk);
  return QStringLiteral("BinaryQrChunk { index: %1, total: %2, data: %3 bytes }")
      .arg(binary.index).arg(binary.total).arg(binary.data.size());
}

// The piece follows unescaped and without a length. Text "hi" as a single chunk gives
// {"index":0,"total":1,"type":0}|hi.
QByteArray chunkContent(const QrChunk& chunk) {
  QByteArray content = metadataOf(chunk).toJson();
  content.append('|');
  if (const auto* text = std::get_if<StringQrChunk>(&chunk))
    content.append(text->data.toUtf8());
  else
    content.append(std::get<BinaryQrChunk>(chunk).data);
  return content;
}

}  // namespace fe
