/*
 * Converts the node's messages into immutable PendingFile and RemoteDropnote instances, and a
 * RemoteDropnote back into a message. A static fromProto hands the message to fromWire, which
 * checks the required fields one after another and returns either a failure text or a new shared
 * instance. Queued files are left out of the RemoteDropnote conversions in both directions; they
 * enter through the constructor or copyWith.
 */
#include "models/remote_dropnote.hpp"

namespace fe {

PendingFile::PendingFile(QString id, QString filePath, api::SendStatusProto sendStatus)
    : id_(std::move(id)), filePath_(std::move(filePath)), sendStatus_(sendStatus) {}

Result<PendingFilePtr> PendingFile::fromProto(const api::PendingFileProto& message) {
  // fromWire is virtual and needs an instance to be called on, but it reads no member of it, so
  // the empty values here never reach a result. A function-local static is built once, on the
  // first call, and C++ makes that construction thread-safe.
  static const PendingFile placeholder{QString(), QString(), api::PENDING};
  return placeholder.fromWire(message);
}

Result<PendingFilePtr> PendingFile::fromWire(const api::PendingFileProto& message) const {
  using R = Result<PendingFilePtr>;
  // An unset string field reads as empty, so this test covers absent and empty ids alike. The
  // first failing check decides the text: with id and file_path both empty, only the id is
  // reported.
  if (message.id().empty()) return R::failure(QStringLiteral("PendingFile id is required"));
  if (message.file_path().empty()) return R::failure(QStringLiteral("PendingFile path is required"));
  if (message.target_dropnote_id().empty()) return R::failure(QStringLiteral("PendingFile target is required"));
  return R::success(std::make_shared<const PendingFile>(QString::fromStdString(message.id()),
                                                        QString::fromStdString(message.file_path()),
                                                        message.send_status()));
}

RemoteDropnote::RemoteDropnote(QString id, QString peerId, QString dropnoteId, QString name,
                               bool requiresAuthentication, QString contactId, QList<PendingFilePtr> pendingFiles)
    : id_(std::move(id)),
      peerId_(std::move(peerId)),
      dropnoteId_(std::move(dropnoteId)),
      name_(std::move(name)),
      requiresAuthentication_(requiresAuthentication),
      contactId_(std::move(contactId)),
      pendingFiles_(std::move(pendingFiles)) {}

Result<RemoteDropnotePtr> RemoteDropnote::fromProto(const api::RemoteDropnoteProto& message) {
  static const RemoteDropnote placeholder{QString(), QString(), QString(), QString()};
  return placeholder.fromWire(message);
}

Result<RemoteDropnotePtr> RemoteDropnote::fromWire(const api::RemoteDropnoteProto& message) const {
  using R = Result<RemoteDropnotePtr>;
  if (message.id().empty()) return R::failure(QStringLiteral("RemoteDropnote id is required"));
  if (message.peer_id().empty()) return R::failure(QStringLiteral("RemoteDropnote peerId is required"));
  if (message.dropnote_id().empty()) return R::failure(QStringLiteral("RemoteDropnote dropnoteId is required"));
  // Past this point the three ids are known to be non-empty; name and contact_id are passed on
  // unchecked and may be empty.
  return R::success(std::make_shared<const RemoteDropnote>(
      QString::fromStdString(message.id()), QString::fromStdString(message.peer_id()),
      QString::fromStdString(message.dropnote_id()), QString::fromStdString(message.name()),
      message.requires_authentication(), QString::fromStdString(message.contact_id())));
}

// pendingFiles_ is not written, so a record with three queued files gives the same message as one
// with none.
api::RemoteDropnoteProto RemoteDropnote::toWire() const {
  api::RemoteDropnoteProto message;
  message.set_id(id_.toStdString());
  message.set_peer_id(peerId_.toStdString());
  message.set_dropnote_id(dropnoteId_.toStdString());
  message.set_name(name_.toStdString());
  message.set_requires_authentication(requiresAuthentication_);
  message.set_contact_id(contactId_.toStdString());
  return message;
}

// An absent argument keeps the field, while a given empty value replaces it: copyWith(QString())
// clears the name, and an empty list drops the queued files. The result is a separate object even
// when no argument is given, so comparing pointers reports a change.
RemoteDropnotePtr RemoteDropnote::copyWith(std::optional<QString> name,
                                           std::optional<QList<PendingFilePtr>> pendingFiles) const {
  return std::make_shared<const RemoteDropnote>(id_, peerId_, dropnoteId_, name ? *name : name_,
                                                requiresAuthentication_, contactId_,
                                                pendingFiles ? *pendingFiles : pendingFiles_);
}

}  // namespace fe
