// The dialogs of the remote dropnotes page: adding a remote dropnote (typed, or pasted as a
// dropnote share text) and confirming files dropped on a card before they are queued.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace fe {

struct AddRemoteDropnoteResult {
  QString peerId;
  QString dropnoteId;
  QString name;
};

// Title "Add Remote Dropnote": a paste button, then "Name", "Peer ID" and "Dropnote ID". "Add"
// closes with the three texts as typed (nothing is checked or trimmed); "Cancel", Escape and
// closing the window give nothing.
class AddRemoteDropnoteDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AddRemoteDropnoteDialog(QWidget* parent = nullptr);

  QLineEdit* nameField() const { return name_; }
  QLineEdit* peerIdField() const { return peerId_; }
  QLineEdit* dropnoteIdField() const { return dropnoteId_; }
  QToolButton* pasteButton() const { return paste_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* cancelButton() const { return cancel_; }
  AddRemoteDropnoteResult result() const;

  // The clipboard's plain text: nothing for none; a dropnote share text fills the three fields;
  // another kind of share text changes nothing; anything else shows "Invalid share data format".
  void handlePaste();

  // Opens the dialog window-modal over `parent`; `done` runs once with the result, or with
  // nothing when cancelled, unless `parent` is gone by then.
  static AddRemoteDropnoteDialog* open(QWidget* parent, std::function<void(std::optional<AddRemoteDropnoteResult>)> done);

 private:
  QLineEdit* name_;
  QLineEdit* peerId_;
  QLineEdit* dropnoteId_;
  QToolButton* paste_;
  QPushButton* add_;
  QPushButton* cancel_;
};

// Title "Send to "<name>"?", the bold "Files to send:" and one line per file (its base name);
// "Cancel" answers no, "Send" yes.
class SendFilesDialog : public QDialog {
  Q_OBJECT
 public:
  SendFilesDialog(const QString& displayName, const QList<QString>& paths, QWidget* parent = nullptr);

  QString title() const;
  // The base names listed, in order.
  QList<QString> listedNames() const;
  QPushButton* sendButton() const { return send_; }
  QPushButton* cancelButton() const { return cancel_; }

  static SendFilesDialog* ask(QWidget* parent, const QString& displayName, const QList<QString>& paths,
                              std::function<void(bool)> answered);

 private:
  QList<QString> names_;
  QPushButton* send_;
  QPushButton* cancel_;
};

}  // namespace fe
