/*
 * Splits each content at its first '|' into a JSON header and a piece, and keeps the piece under
 * the header's index until the series is whole. Both entry points drop input while paused or
 * completed, parse the header and then share process(), which fixes or checks the series' type and
 * total, looks for a duplicate, stores, and either pauses or reassembles. Only the map of the
 * expected type is filled, so counting and joining read that one alone.
 */
#include "utils/qr_chunk_collector.hpp"

#include <QStringDecoder>

namespace fe {
namespace {

// The texts the scanner shows; those with details get them appended or filled in.
const char* const kMissingSeparator = "Invalid QR code format - missing separator";
const char* const kInvalidBinaryFormat = "Invalid binary QR code format";
const char* const kMetadataNotUtf8 = "Error extracting metadata: the header is not valid UTF-8";
const char* const kMetadataJsonError = "Error parsing metadata JSON: ";
const char* const kMixedTypes = "Mixed chunk types detected: expected %1, got %2";
const char* const kInconsistentTotal = "Inconsistent total chunk count: expected %1, got %2";
const char* const kBinaryExpected = "Type mismatch: expected binary content for binary chunk";
const char* const kStringExpected = "Type mismatch: expected String content for string chunk";
const char* const kPieceScanned = "scanned successfully";
const char* const kPieceAlreadyScanned = "already scanned";

// Every malformed sequence is an error; a leading U+FEFF is content, not a byte order mark.
std::optional<QString> decodeUtf8Strictly(QByteArrayView bytes) {
  // Stateless makes a sequence cut off at the end an error instead of a remainder kept for a next
  // call.
  QStringDecoder decoder(QStringConverter::Utf8,
                         QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
  // decode() returns a lazy proxy; the conversion to QString does the work, so hasError() is
  // meaningful only after it.
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// Indexes count from 0 and the shown text from 1: index 0 reads "QR code 1 scanned successfully".
QString pieceStatus(int index, const char* what) { return QStringLiteral("QR code %1 %2").arg(index + 1).arg(what); }

}  // namespace

QrChunkCollector::QrChunkCollector(Clock clock) : clock_(std::move(clock)) {}

// The deadline is never cleared, it merely lapses: at the exact instant it names, input is taken
// again.
bool QrChunkCollector::isPaused() const { return pausedUntil_ && clock_() < *pausedUntil_; }

std::chrono::steady_clock::duration QrChunkCollector::pauseRemaining() const {
  if (!pausedUntil_) return {};
  // One clock reading serves both the test and the subtraction, so the remainder cannot turn
  // negative.
  const auto now = clock_();
  return now < *pausedUntil_ ? *pausedUntil_ - now : std::chrono::steady_clock::duration{};
}

std::optional<QString> QrChunkCollector::statusMessage() const {
  // status_ keeps its last text after a pause has lapsed, so it is handed out only under this
  // condition.
  if (completed_ || isPaused()) return status_;
  return std::nullopt;
}

int QrChunkCollector::currentCount() const {
  if (!expectedType_) return 0;
  return static_cast<int>(*expectedType_ == QrDataType::string ? textPieces_.size() : binaryPieces_.size());
}

// The zero test keeps a fresh collector, holding 0 of 0 pieces, from counting as complete.
bool QrChunkCollector::allChunksCollected() const { return expectedTotal_ != 0 && currentCount() == expectedTotal_; }

QrChunkCollector::Outcome QrChunkCollector::processText(const QString& text) {
  if (completed_ || isPaused()) return Dropped{};
  // Only the first '|' separates, so a piece may contain more of them: "{...}|a|b" yields the
  // piece "a|b".
  const qsizetype separator = text.indexOf(u'|');
  if (separator < 0) return Refused{kMissingSeparator};
  const auto header = ChunkMetadata::fromJson(text.left(separator).toUtf8());
  if (header.isFailure()) return Refused{kMetadataJsonError + header.error()};
  return process(header.value(), Piece{text.mid(separator + 1)}, /*fromText=*/true);
}

QrChunkCollector::Outcome QrChunkCollector::processBytes(QByteArrayView bytes) {
  if (completed_ || isPaused()) return Dropped{};
  const qsizetype separator = bytes.indexOf('|');
  if (separator < 0) return Refused{kInvalidBinaryFormat};
  const QByteArrayView headerBytes = bytes.first(separator);
  if (!decodeUtf8Strictly(headerBytes))
    return Refused{kMetadataNotUtf8};
  const auto header = ChunkMetadata::fromJson(headerBytes);
  if (header.isFailure()) return Refused{kMetadataJsonError + header.error()};
  // The piece is copied out of the view, so the caller's buffer need not outlive this call.
  return process(header.value(), Piece{bytes.sliced(separator + 1).toByteArray()}, /*fromText=*/false);
}

QrChunkCollector::Outcome QrChunkCollector::process(const ChunkMetadata& header, const Piece& piece, bool fromText) {
  if (!expectedType_) {
    expectedType_ = header.type;
    expectedTotal_ = header.total;
  } else if (header.type != *expectedType_) {
    return Refused{QString(kMixedTypes).arg(qrDataTypeText(*expectedType_), qrDataTypeText(header.type))};
  } else if (header.total != expectedTotal_) {
    return Refused{QString(kInconsistentTotal).arg(expectedTotal_).arg(header.total)};
  }

  // Only the index is compared: a second piece under a held index is a duplicate even if its
  // content differs, and the first one stays.
  const bool held = header.type == QrDataType::string ? textPieces_.contains(header.index)
                                                      : binaryPieces_.contains(header.index);
  if (held) {
    const QString status = pieceStatus(header.index, kPieceAlreadyScanned);
    pause(status);
    return Duplicate{status};
  }

  if (header.type == QrDataType::binary) {
    // A pasted text went through the clipboard as text: it cannot hold a binary piece faithfully.
    if (fromText) return Refused{kBinaryExpected};
    binaryPieces_.emplace(header.index, std::get<QByteArray>(piece));
  } else if (fromText) {
    textPieces_.emplace(header.index, std::get<QString>(piece));
  } else {
    auto text = decodeUtf8Strictly(std::get<QByteArray>(piece));
    // Nothing was stored and no pause began, so the same index can be scanned again at once.
    if (!text) return Refused{kStringExpected};
    textPieces_.emplace(header.index, std::move(*text));
  }

  const QString status = pieceStatus(header.index, kPieceScanned);
  // With a total of 3 and indexes 2 and 0 held, index 1 brings the count to 3 and the pieces are
  // joined as 0, 1, 2. No pause is set here, as completed_ alone drops later input.
  if (allChunksCollected()) {
    completed_ = true;
    status_ = status;
    return Completed{reassemble()};
  }
  pause(status);
  return Stored{status};
}

void QrChunkCollector::pause(const QString& status) {
  status_ = status;
  // Input during a pause is dropped before it gets here, so a code kept in view cannot prolong the
  // running pause.
  pausedUntil_ = clock_() + kPauseDuration;
}

ShareData QrChunkCollector::reassemble() const {
  if (*expectedType_ == QrDataType::string) {
    QString text;
    for (const auto& [index, piece] : textPieces_) text += piece;
    return ShareDataString{text};
  }
  QByteArray bytes;
  for (const auto& [index, piece] : binaryPieces_) bytes += piece;
  return ShareDataBinary{bytes};
}

}  // namespace fe
