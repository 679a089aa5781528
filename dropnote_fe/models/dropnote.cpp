/*
 * Reads the user's dropnotes from the node's messages and writes them back. The access branch set
 * in a message decides which of the two kinds is built; on the way out the base fills the shared
 * fields and the kind then adds its own branch, so a written message reads back as the same kind.
 */
#include "models/dropnote.hpp"

namespace fe {

Dropnote::Dropnote(QString id, QString title, QString description, bool isActive)
    : id_(std::move(id)), title_(std::move(title)), description_(std::move(description)), isActive_(isActive) {}

Result<DropnotePtr> Dropnote::fromProto(const api::DropnoteProto& message) {
  using R = Result<DropnotePtr>;
  // Id and title must not be empty; an empty description passes.
  if (message.id().empty()) return R::failure(QStringLiteral("Invalid DropnoteProto: id is required"));
  if (message.title().empty()) return R::failure(QStringLiteral("Invalid DropnoteProto: title is required"));
  auto id = QString::fromStdString(message.id());
  auto title = QString::fromStdString(message.title());
  auto description = QString::fromStdString(message.description());
  // There is no default label: an access value not listed here leaves the switch and ends in the
  // failure below.
  switch (message.access().access_case()) {
    case api::AccessProto::kPublic:
      return R::success(std::make_shared<const PublicDropnote>(id, title, description, message.is_active()));
    case api::AccessProto::kAudience: {
      QList<QString> contactIds;
      // Ids are copied in order, duplicates included, and an empty list still makes an audience
      // dropnote.
      for (const auto& contactId : message.access().audience().contact_ids()) {
        contactIds.append(QString::fromStdString(contactId));
      }
      return R::success(
          std::make_shared<const AudienceDropnote>(id, title, description, std::move(contactIds), message.is_active()));
    }
    case api::AccessProto::ACCESS_NOT_SET:
      break;
  }
  return R::failure(QStringLiteral("Invalid DropnoteProto: missing access type"));
}

// Not complete by itself: fromProto would refuse this message for its missing access type.
api::DropnoteProto Dropnote::commonWire() const {
  api::DropnoteProto message;
  message.set_id(id_.toStdString());
  message.set_title(title_.toStdString());
  message.set_description(description_.toStdString());
  message.set_is_active(isActive_);
  return message;
}

PublicDropnote::PublicDropnote(QString id, QString title, QString description, bool isActive)
    : Dropnote(std::move(id), std::move(title), std::move(description), isActive) {}

api::DropnoteProto PublicDropnote::toWire() const {
  auto message = commonWire();
  // The call alone selects the public branch, which has no content to fill in.
  message.mutable_access()->mutable_public_();
  return message;
}

AudienceDropnote::AudienceDropnote(QString id, QString title, QString description, QList<QString> contactIds,
                                   bool isActive)
    : Dropnote(std::move(id), std::move(title), std::move(description), isActive), contactIds_(std::move(contactIds)) {}

api::DropnoteProto AudienceDropnote::toWire() const {
  auto message = commonWire();
  // Taken before the loop so that the branch is set even with no contacts; otherwise an empty
  // audience would read back as a missing access type.
  auto* audience = message.mutable_access()->mutable_audience();
  for (const auto& contactId : contactIds_) audience->add_contact_ids(contactId.toStdString());
  return message;
}

}  // namespace fe
