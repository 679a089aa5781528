/*
 * Cuts a text or binary payload into numbered pieces and turns a piece into the bytes of one QR
 * code: a JSON header, a '|' and the data. The variant overload of splitToChunks picks the cutter
 * by payload kind, and chunkContent asks metadataOf for the piece's numbering and kind to build
 * the header. ChunkMetadata::fromJson goes the other way for the header alone. It reports bad JSON
 * and bad members as an error text in the result.
 */
#include "models/qr_chunk.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace dropnote::fe {
namespace {

// The range is checked in 64 bits before narrowing: 4294967296 is refused as out of range, where a
// bare cast to int would make it 0.
std::expected<int, QString> integerMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(QStringLiteral("missing member \"%1\"").arg(key));
  // 1.0 is a JSON number but not an integer, and a value beyond 64 bits parses as a float.
  if (!found->is_number_integer()) return std::unexpected(QStringLiteral("member \"%1\" is not an integer").arg(key));
  // Unsigned values need their own branch. Read as int64, 18446744073709551615 would come out as
  // -1 and pass the range check.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      return std::unexpected(QStringLiteral("member \"%1\" is out of range").arg(key));
    return static_cast<int>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::unexpected(QStringLiteral("member \"%1\" is out of range").arg(key));
  return static_cast<int>(value);
}

}  // namespace

QString qrDataTypeText(QrDataType type) {
  return type == QrDataType::string ? QStringLiteral("QrDataType.string") : QStringLiteral("QrDataType.binary");
}

QByteArray ChunkMetadata::toJson() const {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["index"] = index;
  header["total"] = total;
  header["type"] = static_cast<int>(type);
  return QByteArray::fromStdString(header.dump());
}

std::expected<ChunkMetadata, QString> ChunkMetadata::fromJson(QByteArrayView header) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(header.begin(), header.end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(QString::fromUtf8(error.what()));
  }
  if (!value.is_object()) return std::unexpected(QStringLiteral("the header is not a JSON object"));
  const auto index = integerMember(value, "index");
  if (!index) return std::unexpected(index.error());
  const auto total = integerMember(value, "total");
  if (!total) return std::unexpected(total.error());
  const auto type = integerMember(value, "type");
  if (!type) return std::unexpected(type.error());
  // Checked before the cast below, so the enum holds 0 or 1.
  if (*type != 0 && *type != 1)
    return std::unexpected(QStringLiteral("member \"type\" is %1, not 0 or 1").arg(*type));
  // Has to come before the index check, whose upper bound is total - 1: a total of 1 leaves 0 as
  // the one valid index.
  if (*total < 1 || *total > kMaxChunkTotal)
    return std::unexpected(QStringLiteral("member \"total\" is %1, outside 1..%2").arg(*total).arg(kMaxChunkTotal));
  if (*index < 0 || *index >= *total)
    return std::unexpected(QStringLiteral("member \"index\" is %1, outside 0..%2").arg(*index).arg(*total - 1));
  return ChunkMetadata{*index, *total, static_cast<QrDataType>(*type)};
}

// Sizes here count UTF-16 units, not the UTF-8 bytes chunkContent writes. Empty text gives no
// chunks.
std::vector<StringQrChunk> splitToChunks(const ShareDataString& payload) {
  const QString& text = payload.text;
  std::vector<StringQrChunk> chunks;
  qsizetype start = 0;
  while (start < text.size()) {
    // With a chunk size of 4 and a pair at units 3 and 4, end moves from 4 back to 3 and the pair
    // opens the next piece. The `end - start > 1` test keeps a piece from becoming empty, which
    // would stop start from advancing.
    qsizetype end = std::min<qsizetype>(start + kChunkSize, text.size());
    // Never part a surrogate pair: the piece ends before its high half.
    if (end < text.size() && end - start > 1 && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate()) --end;
    chunks.push_back(StringQrChunk{static_cast<int>(chunks.size()), 0, text.mid(start, end - start)});
    start = end;
  }
  // The count is known only now, since pieces shortened for a pair can add one more.
  for (auto& chunk : chunks) chunk.total = static_cast<int>(chunks.size());
  return chunks;
}

std::vector<BinaryQrChunk> splitToChunks(const ShareDataBinary& payload) {
  const QByteArray& bytes = payload.bytes;
  std::vector<BinaryQrChunk> chunks;
  // Rounds up: with a chunk size of 4, 9 bytes give (9 + 3) / 4 = 3 pieces, 8 give 2 and 0 give
  // none.
  const auto total = static_cast<int>((bytes.size() + kChunkSize - 1) / kChunkSize);
  for (int i = 0; i < total; ++i) chunks.push_back(BinaryQrChunk{i, total, bytes.mid(qsizetype{i} * kChunkSize, kChunkSize)});
  return chunks;
}

std::vector<QrChunk> splitToChunks(const ShareData& payload) {
  std::vector<QrChunk> chunks;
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

// The header holds three integers under fixed keys and so no '|'. The first '|' therefore ends it,
// even when the data contains more of them.
QByteArray chunkContent(const QrChunk& chunk) {
  QByteArray content = metadataOf(chunk).toJson();
  content.append('|');
  if (const auto* text = std::get_if<StringQrChunk>(&chunk))
    content.append(text->data.toUtf8());
  else
    content.append(std::get<BinaryQrChunk>(chunk).data);
  return content;
}

}  // namespace dropnote::fe
