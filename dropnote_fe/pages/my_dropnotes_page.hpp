// The My Dropnotes page: the user's own dropnotes as cards, where they are created, edited,
// paused, activated, deleted and shared, and where the files dropped into each are listed.
//
// A create or edit that the node refused gives the user's input back: the dialog opens again
// with what was typed (the failure's message shows in it), or, when the user has moved on to
// another page, the next "Create" starts from it.
//
// The page holds no data: it follows the dropnotes, the loading flag, the node's peer id and the
// received files of AppState and changes them only by raising events (and deleting a received
// file's record through AppBloc). Cards are kept by dropnote id across state changes, so a card
// keeps its expanded flag for as long as its dropnote stays in the list.
//
// Width rule of a card: with W the width of the card's row, the content width is the largest of
// (title in 16 px bold + 40), the description in 14 px and the "Shared with" line in 12 px, each
// measured with the font's metrics as one line of at most W. When W − content − 60 is 300 or more
// the five actions are inline buttons, otherwise two menus.
#pragma once

#include "bloc/app_bloc.hpp"
#include "models/dropnote.hpp"
#include "models/received_file.hpp"

#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace fe {

class Card;
class FloatingActionArea;
class FloatingActionButton;
class IconLabel;
class LoadingOverlay;

// "no contacts", "1 contact", "<n> contacts".
QString formatAudienceCount(qsizetype count);

// One row per received file: its name, its size and a delete button.
class ReceivedFilesList : public QWidget {
  Q_OBJECT
 public:
  explicit ReceivedFilesList(std::function<void(QList<QString>)> onDelete, QWidget* parent = nullptr);
  void setFiles(const QList<ReceivedFile>& files);
  int rowCount() const;

 private:
  std::function<void(QList<QString>)> onDelete_;
  QVBoxLayout* rows_;
};

class DropnoteCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kInlineSpareWidth = 300;
  struct Actions {
    std::function<void(DropnotePtr)> edit;
    std::function<void(QString)> remove;
    std::function<void(DropnotePtr)> toggleActive;
    std::function<void(DropnotePtr)> shareViaQr;
    std::function<void(DropnotePtr)> copy;
    std::function<void(DropnotePtr, QList<QString>)> deleteFiles;
  };

  explicit DropnoteCard(Actions actions, QWidget* parent = nullptr);
  void setData(DropnotePtr dropnote, std::optional<QList<ReceivedFile>> files);

  // W − content width − 60 for this dropnote at row width W, from the fonts' metrics.
  static int spareWidth(const Dropnote& dropnote, int rowWidth);
  bool showsInlineActions() const { return inline_; }
  int rowWidth() const;
  bool isExpanded() const { return expanded_; }
  void toggleExpanded();
  const DropnotePtr& dropnote() const { return dropnote_; }
  // The badge "<n> files" (hidden without files) and the files area (shown while expanded).
  QLabel* badge() const { return badge_; }
  QWidget* filesArea() const { return filesArea_; }
  IconLabel* kindIcon() const { return kind_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyWidthRule();
  void updateFilesArea();

  Actions actions_;
  DropnotePtr dropnote_;
  QList<ReceivedFile> files_;
  bool expanded_ = false;
  bool inline_ = true;

  Card* card_;
  QWidget* row_;
  IconLabel* kind_;
  QLabel* title_;
  QLabel* description_;
  QLabel* audience_;
  QLabel* badge_;
  QWidget* inlineActions_;
  QWidget* menuActions_;
  QToolButton* toggleButton_;
  QAction* toggleItem_;
  QWidget* filesArea_;
  ReceivedFilesList* filesList_;
};

// Create (no dropnote given) or edit a dropnote. Ends with the new dropnote, or none.
//
// An audience id that matches none of the offered contacts (a contact this front end has not
// loaded yet, or one the node still lists) is not shown, and it is kept as it was: saving an
// audience dropnote never drops members the user could not see.
class DropnoteDialog : public QDialog {
  Q_OBJECT
 public:
  // `draft`, when given, fills the fields instead of `dropnote` (which still decides create or
  // edit, the id and the active flag).
  DropnoteDialog(DropnotePtr dropnote, QList<ContactPtr> contacts, QWidget* parent, DropnotePtr draft = nullptr);
  DropnotePtr result() const { return result_; }
  // Contacts ticked, in the order they were ticked.
  QList<QString> selectedIds() const;
  QLineEdit* titleField() const { return title_; }
  QPlainTextEdit* descriptionField() const { return description_; }
  QCheckBox* publicSwitch() const { return public_; }
  QCheckBox* contactBox(const QString& contactId) const { return boxes_.value(contactId); }
  QLabel* titleError() const { return titleError_; }
  void save();

 private:
  DropnotePtr original_;
  QList<ContactPtr> contacts_;
  QList<ContactPtr> selected_;
  QList<QString> unknownIds_;
  DropnotePtr result_;
  QLineEdit* title_;
  QLabel* titleError_;
  QPlainTextEdit* description_;
  QCheckBox* public_;
  QWidget* audience_;
  QMap<QString, QCheckBox*> boxes_;
};

class MyDropnotesPage : public QWidget {
  Q_OBJECT
 public:
  explicit MyDropnotesPage(AppBloc* bloc, QWidget* parent = nullptr);

  // Spinner, the "No dropnotes found" text or the list.
  enum class Shown { progress, empty, list };
  Shown shown() const;
  DropnoteCard* card(const QString& dropnoteId) const { return cards_.value(dropnoteId); }
  QList<DropnoteCard*> cards() const;
  FloatingActionButton* createButton() const { return create_; }
  LoadingOverlay* overlay() const { return overlay_; }

  void startCreate();
  void startEdit(DropnotePtr dropnote);
  void startDelete(const QString& dropnoteId);
  void toggleActive(const DropnotePtr& dropnote);
  void shareViaQr(const DropnotePtr& dropnote);
  void copyShareText(const DropnotePtr& dropnote);
  void deleteReceivedFiles(const DropnotePtr& dropnote, const QList<QString>& fileIds);
  // The dropnote share text (needs the node's peer id).
  QString shareText(const Dropnote& dropnote) const;

 private:
  static constexpr std::size_t kRememberedEdits = 8;
  void render(const AppState& state);
  void openDialog(DropnotePtr dropnote, bool create, DropnotePtr draft = nullptr);
  void restoreInput(const AppEvent& event);

  AppBloc* bloc_;
  QStackedWidget* bodies_;
  QWidget* progress_;
  LoadingOverlay* overlay_;
  QStackedWidget* content_;
  QLabel* empty_;
  QScrollArea* scroll_;
  QVBoxLayout* list_;
  QMap<QString, DropnoteCard*> cards_;
  FloatingActionArea* actions_;
  FloatingActionButton* create_;
  // What the last render saw.
  std::optional<OrderedMap<DropnotePtr>> dropnotes_;
  std::optional<OrderedMap<QList<ReceivedFile>>> files_;
  bool loading_ = false;
  std::optional<QString> peerId_;
  // Edits raised from the dialog (to give back if they fail), and a create to start from.
  std::vector<std::weak_ptr<const Dropnote>> edits_;
  DropnotePtr createDraft_;
};

}  // namespace fe
