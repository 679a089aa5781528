// RemoteDropnote: another user's dropnote that this node sends files to, with the files queued
// for it (PendingFile). Both are immutable, shared by reference and equal only to themselves.
#pragma once

#include "models/wire.hpp"
#include "wire/messages.hpp"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace fe {

class PendingFile;
using PendingFilePtr = std::shared_ptr<const PendingFile>;
class RemoteDropnote;
using RemoteDropnotePtr = std::shared_ptr<const RemoteDropnote>;

// A local file queued for a remote dropnote. The remote dropnote whose list holds it is its target.
class PendingFile final : public FromWire<PendingFile, api::PendingFileProto> {
 public:
  PendingFile(QString id, QString filePath, api::SendStatusProto sendStatus);

  const QString& id() const { return id_; }
  const QString& filePath() const { return filePath_; }
  // As the node reported it; a number outside the known values is kept as it came.
  api::SendStatusProto sendStatus() const { return sendStatus_; }

  // Fails with "PendingFile id is required", "PendingFile path is required", then
  // "PendingFile target is required" (the target is checked although it is not kept).
  static Result<PendingFilePtr> fromProto(const api::PendingFileProto& message);
  Result<PendingFilePtr> fromWire(const api::PendingFileProto& message) const override;

  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

 private:
  QString id_;
  QString filePath_;
  api::SendStatusProto sendStatus_;
};

class RemoteDropnote final : public FromWire<RemoteDropnote, api::RemoteDropnoteProto>,
                             public ToWire<api::RemoteDropnoteProto> {
 public:
  RemoteDropnote(QString id, QString peerId, QString dropnoteId, QString name, bool requiresAuthentication = false,
                 QString contactId = QString(), QList<PendingFilePtr> pendingFiles = {});

  // This node's own id for the record.
  const QString& id() const { return id_; }
  // The owner's node.
  const QString& peerId() const { return peerId_; }
  // The dropnote's id on the owner's node.
  const QString& dropnoteId() const { return dropnoteId_; }
  // May be empty: the pages then show a fallback title.
  const QString& name() const { return name_; }
  // Kept as the node stored them so that an update sends them back unchanged.
  bool requiresAuthentication() const { return requiresAuthentication_; }
  const QString& contactId() const { return contactId_; }
  const QList<PendingFilePtr>& pendingFiles() const { return pendingFiles_; }

  // Fails with "RemoteDropnote id is required", "RemoteDropnote peerId is required", then
  // "RemoteDropnote dropnoteId is required". An empty name is accepted: the node keeps such an
  // entry, so the lists keep it too. Converted without pending files.
  static Result<RemoteDropnotePtr> fromProto(const api::RemoteDropnoteProto& message);
  Result<RemoteDropnotePtr> fromWire(const api::RemoteDropnoteProto& message) const override;
  // Every field, requires_authentication and contact_id included: an update must not clear them.
  api::RemoteDropnoteProto toWire() const override;
  // A new instance; fields not given are kept.
  RemoteDropnotePtr copyWith(std::optional<QString> name = std::nullopt,
                             std::optional<QList<PendingFilePtr>> pendingFiles = std::nullopt) const;

  RemoteDropnote(const RemoteDropnote&) = delete;
  RemoteDropnote& operator=(const RemoteDropnote&) = delete;

 private:
  QString id_;
  QString peerId_;
  QString dropnoteId_;
  QString name_;
  bool requiresAuthentication_;
  QString contactId_;
  QList<PendingFilePtr> pendingFiles_;
};

}  // namespace fe
