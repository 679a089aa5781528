// Contact: another user whom the node knows, in its display form (id and name). Immutable and
// shared by reference; two contacts are equal only when they are the same instance.
#pragma once

#include "models/wire.hpp"
#include "wire/messages.hpp"

#include <QString>

#include <memory>
#include <optional>

namespace fe {

class Contact;
using ContactPtr = std::shared_ptr<const Contact>;

class Contact final : public FromWire<Contact, api::ContactProto>, public ToWire<api::ContactProto> {
 public:
  Contact(QString id, QString name);

  const QString& id() const { return id_; }
  const QString& name() const { return name_; }

  // Fails with "Contact id is required", then "Contact name is required".
  static Result<ContactPtr> fromProto(const api::ContactProto& message);
  Result<ContactPtr> fromWire(const api::ContactProto& message) const override;
  // A ContactProto with id and name.
  api::ContactProto toWire() const override;
  // A new contact with the same id.
  ContactPtr copyWith(std::optional<QString> name = std::nullopt) const;

  // Printed form: Contact { id: "...", name: "..." }.
  QString toString() const;

  Contact(const Contact&) = delete;
  Contact& operator=(const Contact&) = delete;

 private:
  QString id_;
  QString name_;
};

// A text in the printed form of records: quoted, with quotes, backslashes and controls escaped.
QString quoted(const QString& text);

}  // namespace fe
