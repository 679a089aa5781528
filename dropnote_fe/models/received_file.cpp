/*
 * Builds received-file records from the node's messages and hashes them for use in hashed
 * containers. Only the time can make a message fail; the other fields are taken as they come.
 */
#include "models/received_file.hpp"

#include <QHashFunctions>

namespace fe {

ReceivedFile::ReceivedFile(QString id, QString contactId, QString dropnoteId, QString fileName, QString filePath,
                           qint64 size, QDateTime receivedAt, bool verifiedSender)
    : id_(std::move(id)),
      contactId_(std::move(contactId)),
      dropnoteId_(std::move(dropnoteId)),
      fileName_(std::move(fileName)),
      filePath_(std::move(filePath)),
      size_(size),
      receivedAt_(std::move(receivedAt)),
      verifiedSender_(verifiedSender) {}

Result<ReceivedFile> ReceivedFile::fromProto(const api::ReceivedFileProto& message) {
  const qint64 ms = message.received_at_ms();
  // Both limits are themselves accepted, and negative times lie before 1970. The check comes
  // before the value is made into a date.
  if (ms > maxReceivedAtMs || ms < -maxReceivedAtMs) {
    return Result<ReceivedFile>::failure(
        QStringLiteral("Failed to create ReceivedFile from proto: time %1 ms lies outside the representable range")
            .arg(ms));
  }
  return Result<ReceivedFile>::success(ReceivedFile(
      QString::fromStdString(message.id()), QString::fromStdString(message.contact_id()),
      QString::fromStdString(message.dropnote_id()), QString::fromStdString(message.file_name()),
      QString::fromStdString(message.file_path()), message.size(),
      QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime), message.verified_sender()));
}

size_t qHash(const ReceivedFile& file, size_t seed) noexcept {
  // The time is hashed as its instant because QDateTime compares by instant: equal times held in
  // different zones must give equal hashes.
  return qHashMulti(seed, file.id(), file.contactId(), file.dropnoteId(), file.fileName(), file.filePath(),
                    file.size(), file.receivedAt().toMSecsSinceEpoch(), file.verifiedSender());
}

}  // namespace fe
