// PendingFilesList: the files queued for one remote dropnote, with their send status, and the
// ways to take them off the queue (one by one, or several in selection mode).
//
// States: normal ↔ selection mode. A long press (or a right click) on a row enters selection
// mode with that file selected; in selection mode a tap toggles a row, and unticking the last
// selected file leaves it, as do the header's close button and a confirmed "delete selected".
// The selection keeps the order in which files were selected.
//
// Every new list of files prunes the selection to the files still in it, and selection mode ends
// when nothing selected is left: a reload that removed files never leaves "k selected" counting
// them, nor lets a delete name files that no longer exist.
//
// Deletions are confirmed here; deleteRequested carries the confirmed ids.
#pragma once

#include "models/remote_dropnote.hpp"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QCheckBox;
class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace fe {

class IconLabel;
class Spinner;

// One row: the status sign (or, in selection mode, a checkbox), the base name, the status's name
// and, outside selection mode, a delete button. A press held for the platform's press-and-hold
// interval is a long press; a release before it is a tap.
class PendingFileRow : public QWidget {
  Q_OBJECT
 public:
  explicit PendingFileRow(PendingFilePtr file, QWidget* parent = nullptr);

  void setFile(PendingFilePtr file);
  void setSelectionMode(bool on, bool selected);
  const PendingFilePtr& file() const { return file_; }
  QCheckBox* checkBox() const { return check_; }
  QToolButton* deleteButton() const { return delete_; }
  // The status sign shown outside selection mode (an IconLabel or a Spinner).
  QWidget* statusSign() const { return sign_; }
  bool isHighlighted() const { return highlighted_; }
  QString title() const;
  QString subtitle() const;

 signals:
  void tapped();
  void longPressed();
  void checkToggled();
  void deleteClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void showStatus();

  PendingFilePtr file_;
  QVBoxLayout* signBox_;
  QWidget* sign_ = nullptr;
  QCheckBox* check_;
  QLabel* title_;
  QLabel* subtitle_;
  QToolButton* delete_;
  QTimer holdTimer_;
  QPoint pressAt_;
  bool pressed_ = false;
  bool longPressFired_ = false;
  bool highlighted_ = false;
};

class PendingFilesList : public QWidget {
  Q_OBJECT
 public:
  explicit PendingFilesList(QList<PendingFilePtr> files, QWidget* parent = nullptr);

  // A new list from a reload: rows follow it (kept by file id) and the selection is pruned.
  void setFiles(QList<PendingFilePtr> files);
  const QList<PendingFilePtr>& files() const { return files_; }

  bool isSelectionMode() const { return selectionMode_; }
  const QList<QString>& selection() const { return selection_; }
  bool isScrolled() const { return scrolled_; }

  QString headerTitle() const;
  // "Long press to select multiple", shown only outside selection mode with files.
  QLabel* hint() const { return hint_; }
  QToolButton* closeButton() const { return close_; }
  QToolButton* deleteSelectedButton() const { return deleteSelected_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QWidget* topShadow() const { return shadow_; }
  PendingFileRow* row(const QString& fileId) const { return rows_.value(fileId); }
  // Rows in list order.
  QList<PendingFileRow*> rows() const;

  void toggleSelection(const QString& fileId);
  void exitSelectionMode();
  // Asks before deleting; with an empty selection nothing happens.
  void deleteSelected();
  void deleteSingle(const QString& fileId);

 signals:
  void deleteRequested(const QList<QString>& pendingFileIds);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void enterSelection(const QString& fileId);
  void updateHeader();
  void updateRows();
  void placeShadow();

  QList<PendingFilePtr> files_;
  QList<QString> selection_;
  bool selectionMode_ = false;
  bool scrolled_ = false;
  QLabel* title_;
  QLabel* hint_;
  QToolButton* close_;
  QToolButton* deleteSelected_;
  QScrollArea* scroll_;
  QWidget* rowsBox_;
  QVBoxLayout* rowsLayout_;
  QWidget* shadow_;
  QMap<QString, PendingFileRow*> rows_;
};

// The send status as the schema names it ("SENDING"); the number for a value it does not know.
QString sendStatusName(api::SendStatusProto status);
// The last component of a path.
QString baseName(const QString& path);

}  // namespace fe
