// ReceivedFile: a file that arrived for one of the user's own dropnotes. The one model with value
// equality (all eight fields, in order, and a hash of the same), so that a refreshed list that has
// not changed compares equal to the one it replaces.
#pragma once

#include "utils/result.hpp"
#include "wire/messages.hpp"

#include <QDateTime>
#include <QString>

namespace fe {

class ReceivedFile {
 public:
  ReceivedFile(QString id, QString contactId, QString dropnoteId, QString fileName, QString filePath, qint64 size,
               QDateTime receivedAt, bool verifiedSender);

  // The widest time a received file may carry, in milliseconds either side of the Unix epoch
  // (100 million days, the range of the ECMAScript date); anything outside is refused.
  static constexpr qint64 maxReceivedAtMs = 8'640'000'000'000'000;

  const QString& id() const { return id_; }
  // The sender's contact id as the node recorded it; may be empty.
  const QString& contactId() const { return contactId_; }
  const QString& dropnoteId() const { return dropnoteId_; }
  const QString& fileName() const { return fileName_; }
  const QString& filePath() const { return filePath_; }
  qint64 size() const { return size_; }
  // In the local time zone.
  const QDateTime& receivedAt() const { return receivedAt_; }
  bool verifiedSender() const { return verifiedSender_; }

  // No field is required; a time outside +-maxReceivedAtMs fails with
  // "Failed to create ReceivedFile from proto: " and the reason.
  static Result<ReceivedFile> fromProto(const api::ReceivedFileProto& message);

  friend bool operator==(const ReceivedFile&, const ReceivedFile&) = default;

 private:
  QString id_;
  QString contactId_;
  QString dropnoteId_;
  QString fileName_;
  QString filePath_;
  qint64 size_;
  QDateTime receivedAt_;
  bool verifiedSender_;
};

size_t qHash(const ReceivedFile& file, size_t seed = 0) noexcept;

}  // namespace fe
