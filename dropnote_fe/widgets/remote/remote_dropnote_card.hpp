// RemoteDropnoteCard: one remote dropnote on the remote dropnotes page: its name (editable), its
// owner's peer, one sign summing up its queued files, "Upload File", "Delete Request", and, while
// expanded, the list of its pending files.
//
// The card lives as long as its remote dropnote is listed: a reload hands it the new record with
// setRemoteDropnote, and what the user was doing (expanded, editing, the name being typed, the
// pending-file selection) stays. The name editor is filled once, when the card is made.
//
// Editing: not editing → (edit button) editing → (edit button) renameRequested with the editor's
// text as typed, not editing.
#pragma once

#include "models/remote_dropnote.hpp"

#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace fe {

class PendingFilesList;

// The sign for a whole list of pending files; the first rule that matches wins.
enum class StatusSummary { None, Rejected, Failed, Sending, AllSent, Pending };
StatusSummary statusSummary(const QList<PendingFilePtr>& files);

// The card's title outside editing: the name, or "Dropnote ID: <id>" when the name is empty.
QString remoteDropnoteTitle(const RemoteDropnote& remote);

class RemoteDropnoteCard : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteDropnoteCard(RemoteDropnotePtr remote, QWidget* parent = nullptr);

  void setRemoteDropnote(RemoteDropnotePtr remote);
  const RemoteDropnotePtr& remoteDropnote() const { return remote_; }

  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  bool isEditing() const { return editing_; }
  StatusSummary shownSummary() const { return shownSummary_; }

  QString title() const;
  QString subtitle() const;
  QLineEdit* nameEditor() const { return nameEditor_; }
  QToolButton* editButton() const { return edit_; }
  QToolButton* uploadButton() const { return upload_; }
  QToolButton* deleteButton() const { return delete_; }
  QWidget* summarySign() const { return summary_; }
  QWidget* row() const { return row_; }
  // Null while collapsed or without pending files.
  PendingFilesList* pendingFilesList() const { return pendingList_; }

 signals:
  void uploadRequested();
  void deleteRequested();
  void renameRequested(const QString& name);
  void deletePendingFilesRequested(const QList<QString>& pendingFileIds);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void handleNameEdit();
  void showTitle();
  void showSummary();
  void showPendingFiles();

  RemoteDropnotePtr remote_;
  bool expanded_ = false;
  bool editing_ = false;
  StatusSummary shownSummary_ = StatusSummary::None;
  QVBoxLayout* column_;
  QWidget* row_;
  QLabel* title_;
  QLineEdit* nameEditor_;
  QLabel* subtitle_;
  QToolButton* edit_;
  QWidget* summaryBox_;
  QWidget* summary_ = nullptr;
  QToolButton* upload_;
  QToolButton* delete_;
  PendingFilesList* pendingList_ = nullptr;
};

}  // namespace fe
