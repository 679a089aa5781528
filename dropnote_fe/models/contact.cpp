/*
 * Turns the node's contact messages into immutable shared contacts and back, and prints them.
 * Reading passes from the static entry point to the member that checks the fields, so a contact
 * read from the wire has both an id and a name. The escaping used for printing also serves the QR
 * chunks.
 */
#include "models/contact.hpp"

namespace fe {

Contact::Contact(QString id, QString name) : id_(std::move(id)), name_(std::move(name)) {}

Result<ContactPtr> Contact::fromProto(const api::ContactProto& message) {
  // fromWire is a member and needs an object to be called on. This one is made once, and its empty
  // fields are never read.
  static const Contact placeholder{QString(), QString()};
  return placeholder.fromWire(message);
}

Result<ContactPtr> Contact::fromWire(const api::ContactProto& message) const {
  if (message.id().empty()) return Result<ContactPtr>::failure(QStringLiteral("Contact id is required"));
  if (message.name().empty()) return Result<ContactPtr>::failure(QStringLiteral("Contact name is required"));
  return Result<ContactPtr>::success(std::make_shared<const Contact>(QString::fromStdString(message.id()),
                                                                     QString::fromStdString(message.name())));
}

api::ContactProto Contact::toWire() const {
  api::ContactProto message;
  message.set_id(id_.toStdString());
  message.set_name(name_.toStdString());
  return message;
}

ContactPtr Contact::copyWith(std::optional<QString> name) const {
  // No value keeps the old name, but an empty string is a value and is taken as it is, without the
  // check in fromWire.
  return std::make_shared<const Contact>(id_, name ? *name : name_);
}

QString Contact::toString() const {
  // Both texts go into a single arg call, so a "%2" inside an id is not taken for a placeholder.
  return QStringLiteral("Contact { id: %1, name: %2 }").arg(quoted(id_), quoted(name_));
}

QString quoted(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  out += u'"';
  for (QChar c : text) {
    switch (c.unicode()) {
      case u'"': out += QStringLiteral("\\\""); break;
      case u'\\': out += QStringLiteral("\\\\"); break;
      case u'\n': out += QStringLiteral("\\n"); break;
      case u'\r': out += QStringLiteral("\\r"); break;
      case u'\t': out += QStringLiteral("\\t"); break;
      default:
        if (c.unicode() < 0x20) {
          out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
        } else {
          out += c;
        }
    }
  }
  out += u'"';
  return out;
}

}  // namespace fe
