// The scanner's logic: takes chunk contents one at a time (pasted texts or decoded QR bytes),
// judges each against those already taken, and gives back the payload once every piece is in.
//
// States:
//   expecting nothing --first header that reads--> expecting (type, total), fixed from then on,
//                                                   even when that first chunk's piece is refused
//   expecting          --a piece stored or a duplicate--> paused for kPauseDuration (input dropped)
//   expecting          --the last distinct index stored--> completed (input dropped from then on)
// A refusal changes nothing but, for the first header that reads, the expected type and total;
// the caller shows its message for kRefusalMessageDuration. Headers are bounded (see
// ChunkMetadata::fromJson), so a series completes exactly when every index 0..total-1 is held.
//
// Which kind a piece is follows the header's type: bytes from the camera are decoded as UTF-8
// for a text chunk and kept raw for a binary one; a pasted text cannot carry a binary piece.
// Processing is synchronous, so chunks are handled strictly one at a time. Time comes from an
// injectable clock; the pause ends by itself once the clock has passed it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include "models/qr_chunk.hpp"
#include "models/share_data.hpp"

namespace fe {

class QrChunkCollector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kPauseDuration{1000};
  static constexpr std::chrono::milliseconds kRefusalMessageDuration{8000};

  // Input arrived while paused or after completion, and was not looked at.
  struct Dropped {
    bool operator==(const Dropped&) const = default;
  };
  // Shown for kRefusalMessageDuration; nothing was stored.
  struct Refused {
    QString message;
    bool operator==(const Refused&) const = default;
  };
  // A piece already held: its status is set and scanning pauses.
  struct Duplicate {
    QString status;
    bool operator==(const Duplicate&) const = default;
  };
  // A new piece was stored, more are needed: its status is set and scanning pauses.
  struct Stored {
    QString status;
    bool operator==(const Stored&) const = default;
  };
  // The last piece was stored: the payload, pieces joined in index order.
  struct Completed {
    ShareData payload;
    bool operator==(const Completed&) const = default;
  };
  using Outcome = std::variant<Dropped, Refused, Duplicate, Stored, Completed>;

  explicit QrChunkCollector(Clock clock = [] { return std::chrono::steady_clock::now(); });

  Outcome processText(const QString& text);
  Outcome processBytes(QByteArrayView bytes);

  bool isPaused() const;
  // Time left in the current pause; zero when not paused.
  std::chrono::steady_clock::duration pauseRemaining() const;
  // Set while paused (and on completion), none otherwise.
  std::optional<QString> statusMessage() const;

  std::optional<QrDataType> expectedType() const { return expectedType_; }
  int expectedTotal() const { return expectedTotal_; }
  int currentCount() const;
  bool allChunksCollected() const;
  bool isCompleted() const { return completed_; }

 private:
  using Piece = std::variant<QString, QByteArray>;
  Outcome process(const ChunkMetadata& header, const Piece& piece, bool fromText);
  void pause(const QString& status);
  ShareData reassemble() const;

  Clock clock_;
  std::map<int, QString> textPieces_;      // ordered: reassembly joins by ascending index
  std::map<int, QByteArray> binaryPieces_;
  int expectedTotal_ = 0;
  std::optional<QrDataType> expectedType_;
  std::optional<std::chrono::steady_clock::time_point> pausedUntil_;
  std::optional<QString> status_;
  bool completed_ = false;
};

}  // namespace fe
