// Dropnote: one of the user's own dropnotes, of exactly two kinds: PublicDropnote (anyone may drop
// files) and AudienceDropnote (only the listed contacts may). Immutable and shared by reference;
// equal only to itself. A change (pause, edit) builds a new instance.
#pragma once

#include "models/wire.hpp"
#include "wire/messages.hpp"

#include <QList>
#include <QString>

#include <memory>

namespace fe {

class Dropnote;
using DropnotePtr = std::shared_ptr<const Dropnote>;

class Dropnote : public ToWire<api::DropnoteProto> {
 public:
  const QString& id() const { return id_; }
  const QString& title() const { return title_; }
  const QString& description() const { return description_; }
  // True while the dropnote accepts files, false while it is paused.
  bool isActive() const { return isActive_; }

  // Checks id, then title, then which access branch is set; the kind follows the branch. The
  // failures: "Invalid DropnoteProto: id is required", "...: title is required",
  // "...: missing access type".
  static Result<DropnotePtr> fromProto(const api::DropnoteProto& message);

  Dropnote(const Dropnote&) = delete;
  Dropnote& operator=(const Dropnote&) = delete;

 protected:
  Dropnote(QString id, QString title, QString description, bool isActive);
  // The fields common to both kinds; access is left for the kind to set.
  api::DropnoteProto commonWire() const;

 private:
  QString id_;
  QString title_;
  QString description_;
  bool isActive_;
};

class PublicDropnote final : public Dropnote {
 public:
  PublicDropnote(QString id, QString title, QString description, bool isActive);
  // access.public set to an empty PublicProto.
  api::DropnoteProto toWire() const override;
};

class AudienceDropnote final : public Dropnote {
 public:
  AudienceDropnote(QString id, QString title, QString description, QList<QString> contactIds, bool isActive);
  // In the order the node sent them; may be empty (an audience of nobody).
  const QList<QString>& contactIds() const { return contactIds_; }
  // access.audience with these contact ids, in order.
  api::DropnoteProto toWire() const override;

 private:
  QList<QString> contactIds_;
};

}  // namespace fe
