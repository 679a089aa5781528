// The Contacts page: the contacts this node has registered, one card each (rename, delete), and
// the two ways to exchange contact cards: "Add" (scan the QR codes of a card, or paste its base64
// text) and "Share" (the own card, for the clipboard or as QR codes).
//
// The list follows AppState's contacts and loading flag; renames and deletions are events,
// registration and the own card go through AppBloc's plain methods. Every outcome of the page's
// own steps shows as a 4-second snack bar.
#pragma once

#include "bloc/app_bloc.hpp"
#include "models/share_data.hpp"

#include <QDialog>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace fe {

class FloatingActionButton;

class ContactCard : public QWidget {
  Q_OBJECT
 public:
  ContactCard(ContactPtr contact, std::function<void(ContactPtr)> onEdit, std::function<void(QString)> onDelete,
              QWidget* parent = nullptr);
  const ContactPtr& contact() const { return contact_; }
  QToolButton* editButton() const { return edit_; }
  QToolButton* deleteButton() const { return delete_; }

 private:
  ContactPtr contact_;
  QToolButton* edit_;
  QToolButton* delete_;
};

// "Edit Contact": one "Name" field; answers the name as typed, or none.
class ContactDialog : public QDialog {
  Q_OBJECT
 public:
  ContactDialog(const ContactPtr& contact, QWidget* parent);
  std::optional<QString> name() const { return name_; }
  QLineEdit* nameField() const { return field_; }
  QLabel* nameError() const { return error_; }
  void save();

 private:
  QLineEdit* field_;
  QLabel* error_;
  std::optional<QString> name_;
};

class ContactsPage : public QWidget {
  Q_OBJECT
 public:
  explicit ContactsPage(AppBloc* bloc, QWidget* parent = nullptr);

  enum class Shown { progress, empty, list };
  Shown shown() const;
  QList<ContactCard*> cards() const;
  FloatingActionButton* addButton() const { return add_; }
  FloatingActionButton* shareButton() const { return share_; }

  void startAdd();
  void startShare();
  void startEdit(const ContactPtr& contact);
  void startDelete(const QString& contactId);
  // What the add flow does with a scanner's answer and with the clipboard.
  void takeScanned(const std::optional<ShareData>& payload);
  void pasteContactData();

 private:
  void render(const AppState& state);
  void registerCard(QByteArray bytes, QString failurePrefix);

  AppBloc* bloc_;
  QStackedWidget* bodies_;
  QWidget* progress_;
  QLabel* empty_;
  QWidget* listHolder_;
  QVBoxLayout* list_;
  FloatingActionButton* add_;
  FloatingActionButton* share_;
  std::optional<OrderedMap<ContactPtr>> contacts_;
  std::optional<bool> loading_;
};

}  // namespace fe
