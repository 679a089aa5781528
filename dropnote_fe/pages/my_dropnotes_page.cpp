/*
 * Draws the user's dropnotes as expandable cards with their received files, and lets the user
 * create, edit, pause, share and delete them. State flows one way: the bloc's stateChanged signal
 * reaches render, which reuses or builds one card per dropnote id and feeds it through setData.
 * User actions flow back as callbacks from a card to the page, which opens a dialog, shares the
 * text or adds an event to the bloc. The page never changes a dropnote in place; an edit or a
 * pause makes a new object and sends that. When a create or a typed edit fails, actionFailed leads
 * to restoreInput, which can reopen the dialog with what was typed.
 */
#include "pages/my_dropnotes_page.hpp"

#include "models/share_data.hpp"
#include "utils/console.hpp"
#include "utils/format_utils.hpp"
#include "utils/task_callbacks.hpp"
#include "widgets/card.hpp"
#include "widgets/confirmation_dialog.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/loading_overlay.hpp"
#include "widgets/share/share_dialog.hpp"
#include "widgets/share/ui_helpers.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/spinner.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>

namespace fe {
namespace {

// These fonts serve the width measurement in spareWidth, so their sizes have to match what the
// labels in DropnoteCard use (16 bold, 14 and 12). A size changed in one place only would make the
// card choose its button layout from wrong widths.
QFont titleFont() { return theme::textFont(16, QFont::Bold); }
QFont descriptionFont() { return theme::textFont(14); }
QFont audienceFont() { return theme::textFont(12); }

// The dialog's content opens at the full height of 500 and may be squeezed down to 220; its width
// stays at 400.
constexpr int kContentWidth = 400;
constexpr int kContentHeight = 500;
constexpr int kContentMinHeight = 220;

// Answers null for a dropnote that is not shared with a chosen audience. The callers use that null
// as the test for "public", so the pointer must be checked before use.
const AudienceDropnote* asAudience(const Dropnote& dropnote) { return dynamic_cast<const AudienceDropnote*>(&dropnote); }

// Both the card's label and spareWidth take the line from here, so the measured text is the shown
// text.
QString audienceLine(const AudienceDropnote& dropnote) {
  return QStringLiteral("Shared with ") + formatAudienceCount(dropnote.contactIds().size());
}

// Builds a copy that differs only in its active flag. The original is left alone because the
// page's state and the cards share it by pointer. The kind has to be kept too: an audience
// dropnote copied as a public one would lose its contact ids.
DropnotePtr withActive(const Dropnote& dropnote, bool isActive) {
  if (const auto* audience = asAudience(dropnote)) {
    return std::make_shared<AudienceDropnote>(dropnote.id(), dropnote.title(), dropnote.description(),
                                              audience->contactIds(), isActive);
  }
  return std::make_shared<PublicDropnote>(dropnote.id(), dropnote.title(), dropnote.description(), isActive);
}

// A menu item that opens a dialog runs once the menu has closed.
void onNextFrame(QObject* context, std::function<void()> action) {
  // A zero timer fires on a later pass of the event loop, after the menu's own handling has
  // returned. With the context object given, Qt drops the call if that object is destroyed first,
  // so an action may capture the card.
  QTimer::singleShot(0, context, std::move(action));
}

}  // namespace

// Zero and one have wordings of their own; from two on the number is filled in, so 2 gives "2
// contacts".
QString formatAudienceCount(qsizetype count) {
  if (count == 0) return QStringLiteral("no contacts");
  if (count == 1) return QStringLiteral("1 contact");
  return QStringLiteral("%1 contacts").arg(count);
}

// ---- ReceivedFilesList ----

ReceivedFilesList::ReceivedFilesList(std::function<void(QList<QString>)> onDelete, QWidget* parent)
    : QWidget(parent), onDelete_(std::move(onDelete)), rows_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("receivedFilesList"));
  rows_->setContentsMargins(8, 0, 0, 0);
  rows_->setSpacing(0);
}

// Replaces all rows. The old ones are deleted at once and not with deleteLater, so rowCount, which
// searches the child widgets by object name, is right as soon as this returns.
void ReceivedFilesList::setFiles(const QList<ReceivedFile>& files) {
  // takeAt hands the layout item over to the caller, and the item does not own its widget, so both
  // are deleted. For the stretch at the end widget() is null, and deleting null does nothing.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const ReceivedFile& file : files) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("receivedFileRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    auto* name = ui::label(file.fileName(), 14);
    name->setObjectName(QStringLiteral("receivedFileName"));
    name->setToolTip(file.filePath());
    // With no minimum width and an ignored size hint, a long file name is cut off instead of
    // pushing the size and the delete button out of the row. The tooltip still gives the full
    // path.
    name->setMinimumWidth(0);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(name, 1);
    auto* size = ui::label(FormatUtils::formatFileSize(file.size()), 13, QFont::Normal, ui::kGrey600);
    size->setObjectName(QStringLiteral("receivedFileSize"));
    layout->addWidget(size);
    auto* remove = ui::iconButton(MaterialIcon::Delete, QStringLiteral("Delete File"));
    remove->setObjectName(QStringLiteral("receivedFileDelete"));
    // Copied because the click comes long after the loop's reference to the file has gone.
    const QString id = file.id();
    connect(remove, &QToolButton::clicked, this, [this, id] {
      if (onDelete_) onDelete_({id});
    });
    layout->addWidget(remove);
    rows_->addWidget(row);
  }
  // The loop above removed the former stretch along with the rows, so it is added afresh. It keeps
  // a few rows at the top of the area instead of spreading them over its height.
  rows_->addStretch(1);
}

int ReceivedFilesList::rowCount() const { return static_cast<int>(findChildren<QWidget*>(QStringLiteral("receivedFileRow")).size()); }

// ---- DropnoteCard ----

DropnoteCard::DropnoteCard(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), card_(new Card), row_(new QWidget) {
  setObjectName(QStringLiteral("dropnoteCard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(card_);
  card_->body()->setContentsMargins(12, 8, 8, 8);
  card_->body()->addWidget(row_);
  row_->setObjectName(QStringLiteral("dropnoteRow"));
  // The row is a plain widget without a click signal, so its clicks and size changes are picked up
  // in eventFilter.
  row_->installEventFilter(this);
  row_->setCursor(Qt::PointingHandCursor);

  auto* rowLayout = new QHBoxLayout(row_);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  // The text column gives up its width hint, so a long title wraps within the space left over and
  // does not push the badge or the buttons out of the card.
  content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* texts = new QVBoxLayout(content);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  auto* heading = new QHBoxLayout;
  // Icon and colour here are placeholders until setData sets those that fit the dropnote.
  kind_ = new IconLabel(MaterialIcon::Public, theme::kWarning, 20);
  kind_->setObjectName(QStringLiteral("dropnoteKind"));
  heading->addWidget(kind_);
  title_ = new QLabel;
  title_->setObjectName(QStringLiteral("dropnoteTitle"));
  title_->setFont(titleFont());
  title_->setWordWrap(true);
  heading->addWidget(title_, 1);
  texts->addLayout(heading);
  description_ = ui::label({}, 14, QFont::Normal, ui::kGrey600);
  description_->setObjectName(QStringLiteral("dropnoteDescription"));
  description_->setWordWrap(true);
  texts->addWidget(description_);
  audience_ = ui::label({}, 12, QFont::Normal, ui::kGrey600);
  audience_->setObjectName(QStringLiteral("dropnoteAudience"));
  texts->addWidget(audience_);
  rowLayout->addWidget(content, 1);

  badge_ = ui::label({}, 13, QFont::Normal, theme::kOnPrimaryContainer);
  badge_->setObjectName(QStringLiteral("dropnoteBadge"));
  badge_->setStyleSheet(QStringLiteral("#dropnoteBadge { background: %1; border-radius: 10px; padding: 2px 8px; }")
                            .arg(theme::kPrimaryContainer.name()));
  rowLayout->addWidget(badge_, 0, Qt::AlignVCenter);

  // Wraps an action so that it looks up dropnote_ when it is triggered, not when it is connected.
  // One connection thus stays right through later setData calls. The action itself is copied into
  // the inner lambda, since the reference parameter is gone by the time of a click. An unset
  // action or a card without data does nothing.
  auto run = [this](const std::function<void(DropnotePtr)>& action) {
    return [this, action] {
      if (action && dropnote_) action(dropnote_);
    };
  };

  // The card holds the same actions twice: as a row of buttons here, and folded into two menus
  // below. applyWidthRule shows one of the two sets, so an action added to one belongs in the
  // other as well.
  inlineActions_ = new QWidget;
  inlineActions_->setObjectName(QStringLiteral("dropnoteInlineActions"));
  auto* inlineRow = new QHBoxLayout(inlineActions_);
  inlineRow->setContentsMargins(0, 0, 0, 0);
  inlineRow->setSpacing(0);
  auto* qr = ui::iconButton(MaterialIcon::QrCode, QStringLiteral("Share via QR"));
  connect(qr, &QToolButton::clicked, this, run(actions_.shareViaQr));
  auto* copy = ui::iconButton(MaterialIcon::ContentCopy, QStringLiteral("Copy to Clipboard"));
  connect(copy, &QToolButton::clicked, this, run(actions_.copy));
  toggleButton_ = ui::iconButton(MaterialIcon::Pause, QStringLiteral("Pause"));
  connect(toggleButton_, &QToolButton::clicked, this, run(actions_.toggleActive));
  auto* edit = ui::iconButton(MaterialIcon::Edit, QStringLiteral("Edit"));
  connect(edit, &QToolButton::clicked, this, run(actions_.edit));
  auto* remove = ui::iconButton(MaterialIcon::Delete, QStringLiteral("Delete"), theme::kError);
  connect(remove, &QToolButton::clicked, this, [this] {
    if (actions_.remove && dropnote_) actions_.remove(dropnote_->id());
  });
  for (QToolButton* button : {qr, copy, toggleButton_, edit, remove}) inlineRow->addWidget(button);
  rowLayout->addWidget(inlineActions_, 0, Qt::AlignVCenter);

  menuActions_ = new QWidget;
  menuActions_->setObjectName(QStringLiteral("dropnoteMenuActions"));
  auto* menuRow = new QHBoxLayout(menuActions_);
  menuRow->setContentsMargins(0, 0, 0, 0);
  menuRow->setSpacing(0);
  auto* share = ui::iconButton(MaterialIcon::Share, QStringLiteral("Share options"));
  share->setObjectName(QStringLiteral("dropnoteShareMenu"));
  share->setPopupMode(QToolButton::InstantPopup);
  // The icon says it opens a menu; Qt's small arrow beside it only crowds the row.
  share->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  auto* shareMenu = new QMenu(share);
  shareMenu->addAction(makeIcon(MaterialIcon::QrCode, theme::kOnSurfaceVariant), QStringLiteral("Share via QR"), this,
                       [this, action = run(actions_.shareViaQr)] { onNextFrame(this, action); });
  shareMenu->addAction(makeIcon(MaterialIcon::ContentCopy, theme::kOnSurfaceVariant), QStringLiteral("Copy to Clipboard"),
                       this, run(actions_.copy));
  share->setMenu(shareMenu);
  auto* more = ui::iconButton(MaterialIcon::MoreVert, QStringLiteral("More options"));
  more->setObjectName(QStringLiteral("dropnoteMoreMenu"));
  more->setPopupMode(QToolButton::InstantPopup);
  more->setStyleSheet(share->styleSheet());
  auto* moreMenu = new QMenu(more);
  // This item and toggleButton_ are kept as members because setData has to switch both between
  // "Pause" and "Activate".
  toggleItem_ = moreMenu->addAction(makeIcon(MaterialIcon::Pause, theme::kOnSurfaceVariant), QStringLiteral("Pause"),
                                    this, run(actions_.toggleActive));
  moreMenu->addAction(makeIcon(MaterialIcon::Edit, theme::kOnSurfaceVariant), QStringLiteral("Edit"), this,
                      [this, action = run(actions_.edit)] { onNextFrame(this, action); });
  // A menu item's text takes no colour of its own in a QMenu; the red icon marks it.
  moreMenu->addAction(makeIcon(MaterialIcon::Delete, theme::kError), QStringLiteral("Delete"), this, [this] {
    // The null check sits inside the delayed call, so it is made at the moment the id is read.
    onNextFrame(this, [this] {
      if (actions_.remove && dropnote_) actions_.remove(dropnote_->id());
    });
  });
  more->setMenu(moreMenu);
  menuRow->addWidget(share);
  menuRow->addWidget(more);
  rowLayout->addWidget(menuActions_, 0, Qt::AlignVCenter);
  // Hidden so that the two sets do not show together before the first setData has measured the
  // texts.
  menuActions_->hide();

  filesArea_ = new QWidget;
  filesArea_->setObjectName(QStringLiteral("dropnoteFilesArea"));
  auto* filesLayout = new QVBoxLayout(filesArea_);
  filesLayout->setContentsMargins(0, 4, 0, 0);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(theme::kOutline.name()));
  filesLayout->addWidget(divider);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(300);
  // The list knows only file ids; the card adds the dropnote they belong to before passing them
  // on.
  filesList_ = new ReceivedFilesList([this](QList<QString> ids) {
    if (actions_.deleteFiles && dropnote_) actions_.deleteFiles(dropnote_, std::move(ids));
  });
  scroll->setWidget(filesList_);
  filesLayout->addWidget(scroll);
  card_->body()->addWidget(filesArea_);
  filesArea_->hide();
}

// Fills the card anew and can be called any number of times; the dropnote must not be null.
// Missing files and an empty list are treated alike. The expanded flag is not touched, so an open
// card stays open through an update.
void DropnoteCard::setData(DropnotePtr dropnote, std::optional<QList<ReceivedFile>> files) {
  dropnote_ = std::move(dropnote);
  files_ = files.value_or(QList<ReceivedFile>());
  const Dropnote& d = *dropnote_;
  const auto* audience = asAudience(d);
  // Being inactive wins over the kind: a paused dropnote is neutral whether public or shared. Only
  // an active one gets blue for an audience or the warning colour for public.
  const QColor color = !d.isActive() ? theme::kNeutral : audience ? QColor(0x19, 0x76, 0xd2) : theme::kWarning;
  kind_->setIcon(audience ? MaterialIcon::Shield : MaterialIcon::Public, color);
  title_->setText(d.title());
  description_->setText(d.description());
  description_->setVisible(!d.description().isEmpty());
  audience_->setVisible(audience != nullptr);
  if (audience) audience_->setText(audienceLine(*audience));
  // The badge is hidden with no files, so its "0 files" text is not seen.
  badge_->setVisible(!files_.isEmpty());
  badge_->setText(QStringLiteral("%1 files").arg(files_.size()));
  const QString toggle = d.isActive() ? QStringLiteral("Pause") : QStringLiteral("Activate");
  const MaterialIcon toggleIcon = d.isActive() ? MaterialIcon::Pause : MaterialIcon::PlayArrow;
  toggleButton_->setToolTip(toggle);
  toggleButton_->setAccessibleName(toggle);
  toggleButton_->setIcon(makeIcon(toggleIcon, theme::kOnSurfaceVariant));
  toggleItem_->setText(toggle);
  toggleItem_->setIcon(makeIcon(toggleIcon, theme::kOnSurfaceVariant));
  filesList_->setFiles(files_);
  // Both calls depend on the values set above: the files area on files_, the button layout on the
  // new texts. The width rule must run here as well as on resize, because a longer title changes
  // the spare room without any resize.
  updateFilesArea();
  applyWidthRule();
}

// Estimates the width left beside the widest line of text. Each text is capped at the row's width;
// the title gets 40 more, and 60 is taken off at the end. In an 800 wide row, a title of 200
// counts as 240 and a description of 300 is wider, which leaves 800 - 300 - 60 = 440. With a title
// as wide as the row the result is -100, so callers must expect negative values.
int DropnoteCard::spareWidth(const Dropnote& dropnote, int rowWidth) {
  const auto measure = [rowWidth](const QFont& font, const QString& text) {
    return std::min(QFontMetrics(font).horizontalAdvance(text), rowWidth);
  };
  const int title = measure(titleFont(), dropnote.title());
  const int description = dropnote.description().isEmpty() ? 0 : measure(descriptionFont(), dropnote.description());
  const auto* audience = asAudience(dropnote);
  const int shared = audience ? measure(audienceFont(), audienceLine(*audience)) : 0;
  const int content = std::max({title + 40, description, shared});
  return rowWidth - content - 60;
}

int DropnoteCard::rowWidth() const { return row_->width(); }

// Chooses between the button row and the menus. The row can be resized before setData has run, and
// then there is nothing to measure yet.
void DropnoteCard::applyWidthRule() {
  if (!dropnote_) return;
  inline_ = spareWidth(*dropnote_, row_->width()) >= kInlineSpareWidth;
  inlineActions_->setVisible(inline_);
  menuActions_->setVisible(!inline_);
}

void DropnoteCard::toggleExpanded() {
  expanded_ = !expanded_;
  updateFilesArea();
}

// Needs both an expanded card and at least one file. Expanding a card without files shows nothing,
// but the flag is kept, so the area appears once a file arrives.
void DropnoteCard::updateFilesArea() { filesArea_->setVisible(expanded_ && !files_.isEmpty()); }

// A resize is only observed and goes on to the row. A mouse release toggles the files and is
// consumed. Clicks on the labels count too, since a QLabel with plain text passes mouse events to
// its parent, while the tool buttons keep theirs.
bool DropnoteCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == row_) {
    if (event->type() == QEvent::Resize) applyWidthRule();
    if (event->type() == QEvent::MouseButtonRelease) {
      toggleExpanded();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- DropnoteDialog ----

DropnoteDialog::DropnoteDialog(DropnotePtr dropnote, QList<ContactPtr> contacts, QWidget* parent, DropnotePtr draft)
    : QDialog(parent), original_(std::move(dropnote)), contacts_(std::move(contacts)) {
  // The fields show the draft (what the user typed before a failed save) or the dropnote.
  const DropnotePtr filled = draft ? draft : original_;
  setObjectName(QStringLiteral("dropnoteDialog"));
  const QString heading = original_ ? QStringLiteral("Edit Dropnote") : QStringLiteral("Create Dropnote");
  setWindowTitle(heading);
  // A null audience stands for a public dropnote as well as for an empty form, so a new dropnote
  // starts with "Public Request" ticked.
  const auto* audience = filled ? asAudience(*filled) : nullptr;
  if (audience) {
    // Splits the audience into contacts that can be ticked and ids without a contact here. With
    // the audience a, b, x and the contacts a, b, c, selected_ becomes a, b and unknownIds_
    // becomes x. Without the second list, saving would silently drop x from the audience.
    for (const ContactPtr& contact : contacts_) {
      if (audience->contactIds().contains(contact->id())) selected_.append(contact);
    }
    for (const QString& id : audience->contactIds()) {
      const bool known = std::any_of(contacts_.begin(), contacts_.end(), [&](const ContactPtr& c) { return c->id() == id; });
      if (!known && !unknownIds_.contains(id)) unknownIds_.append(id);
    }
  }

  auto* outer = new QVBoxLayout(this);
  auto* titleLabel = ui::label(heading, 20, QFont::Medium);
  titleLabel->setObjectName(QStringLiteral("dropnoteDialogTitle"));
  outer->addWidget(titleLabel);
  auto* content = new QWidget;
  // 400 × 500 where the window has the room; in a smaller window the contact list gives way (it
  // scrolls), so the dialog stays inside the window.
  content->setFixedWidth(kContentWidth);
  content->setMinimumHeight(kContentMinHeight);
  content->setMaximumHeight(kContentHeight);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ui::label(QStringLiteral("Title"), 12, QFont::Medium, theme::kOnSurfaceVariant));
  title_ = new QLineEdit(filled ? filled->title() : QString());
  title_->setObjectName(QStringLiteral("dropnoteTitleField"));
  title_->setPlaceholderText(QStringLiteral("Title"));
  layout->addWidget(title_);
  titleError_ = ui::label(QStringLiteral("Required"), 12, QFont::Normal, theme::kError);
  titleError_->setObjectName(QStringLiteral("dropnoteTitleError"));
  titleError_->hide();
  layout->addWidget(titleError_);
  layout->addWidget(ui::label(QStringLiteral("Description"), 12, QFont::Medium, theme::kOnSurfaceVariant));
  description_ = new QPlainTextEdit(filled ? filled->description() : QString());
  description_->setObjectName(QStringLiteral("dropnoteDescriptionField"));
  description_->setPlaceholderText(QStringLiteral("Description"));
  description_->setFixedHeight(QFontMetrics(description_->font()).lineSpacing() * 3 + 16);
  layout->addWidget(description_);
  public_ = new QCheckBox(QStringLiteral("Public Request"));
  public_->setObjectName(QStringLiteral("dropnotePublicSwitch"));
  // Set before the toggled handler is connected below; the first visibility and stretch are
  // therefore set by hand.
  public_->setChecked(!audience);
  layout->addWidget(public_);

  audience_ = new QWidget;
  audience_->setObjectName(QStringLiteral("dropnoteAudienceChooser"));
  auto* audienceLayout = new QVBoxLayout(audience_);
  audienceLayout->setContentsMargins(0, 0, 0, 0);
  audienceLayout->addWidget(ui::label(QStringLiteral("Select Contacts:"), 14, QFont::Medium));
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  // Tab goes from the switch straight to the first contact, not to the list's frame.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* list = new QWidget;
  auto* listLayout = new QVBoxLayout(list);
  listLayout->setContentsMargins(4, 4, 4, 4);
  listLayout->setSpacing(0);
  for (const ContactPtr& contact : contacts_) {
    auto* box = new QCheckBox(contact->name());
    // The tick is set before the connection is made, so filling the form does not run the handler.
    // From then on selected_ follows the boxes, with newly ticked contacts added at its end.
    box->setChecked(selected_.contains(contact));
    connect(box, &QCheckBox::toggled, this, [this, contact](bool ticked) {
      if (ticked && !selected_.contains(contact)) selected_.append(contact);
      if (!ticked) selected_.removeAll(contact);
    });
    boxes_.insert(contact->id(), box);
    listLayout->addWidget(box);
  }
  listLayout->addStretch(1);
  scroll->setWidget(list);
  audienceLayout->addWidget(scroll, 1);
  if (!unknownIds_.isEmpty()) {
    auto* kept = ui::label(QStringLiteral("Also shared with %1 (not in your contacts here); kept as it is.")
                               .arg(formatAudienceCount(unknownIds_.size())),
                           12, QFont::Normal, ui::kGrey600);
    kept->setObjectName(QStringLiteral("dropnoteUnknownAudience"));
    kept->setWordWrap(true);
    audienceLayout->addWidget(kept);
  }
  layout->addWidget(audience_, 1);
  audience_->setVisible(!public_->isChecked());
  // Takes up the free height while the contact chooser is hidden, so the fields stay at the top of
  // the content. When the chooser is shown, the filler's stretch drops to 0 and the chooser gets
  // the height.
  auto* filler = new QWidget;
  layout->addWidget(filler, public_->isChecked() ? 1 : 0);
  connect(public_, &QCheckBox::toggled, this, [this, layout, filler](bool on) {
    audience_->setVisible(!on);
    layout->setStretchFactor(filler, on ? 1 : 0);
  });
  outer->addWidget(content);

  // "Cancel" then "Save" on every desktop.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = ui::textButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("dropnoteCancel"));
  auto* save = ui::textButton(QStringLiteral("Save"));
  save->setObjectName(QStringLiteral("dropnoteSave"));
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, &DropnoteDialog::save);
  outer->addLayout(buttons);
  title_->setFocus();
  // The chrome is the height of everything around the content: title, buttons, margins and
  // spacing. If the dialog's hint is 420 and the content's 280, it is 140, and the dialog opens
  // 640 high so that the content gets its full 500.
  const int chrome = sizeHint().height() - content->sizeHint().height();
  resize(sizeHint().width(), chrome + kContentHeight);
}

QList<QString> DropnoteDialog::selectedIds() const {
  QList<QString> ids;
  for (const ContactPtr& contact : selected_) ids.append(contact->id());
  return ids;
}

// Builds the result from the fields and closes the dialog. An empty title shows the error and
// leaves the dialog open with no result set. result_ must be set before accept(), because
// openDialog's handler for the finished signal reads it; after a cancel it is still null, which
// tells that handler to do nothing.
void DropnoteDialog::save() {
  const QString title = title_->text();
  if (title.isEmpty()) {
    titleError_->show();
    return;
  }
  titleError_->hide();
  // The form has no control for the active flag, so an edit carries over the id and flag of the
  // dropnote it was opened with. A new dropnote has no id yet and starts active.
  const QString id = original_ ? original_->id() : QString();
  const bool isActive = original_ ? original_->isActive() : true;
  const QString description = description_->toPlainText();
  if (public_->isChecked()) {
    // Ticked contacts and unknown members are left out here: saving as public gives up the
    // audience.
    result_ = std::make_shared<PublicDropnote>(id, title, description, isActive);
  } else {
    // Members this front end does not know come first, as they were; then the ticked contacts.
    QList<QString> ids = unknownIds_;
    ids.append(selectedIds());
    result_ = std::make_shared<AudienceDropnote>(id, title, description, ids, isActive);
  }
  accept();
}

// ---- MyDropnotesPage ----

MyDropnotesPage::MyDropnotesPage(AppBloc* bloc, QWidget* parent)
    : QWidget(parent), bloc_(bloc), bodies_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("myDropnotesPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(bodies_);

  progress_ = Spinner::centeredBody();
  progress_->setObjectName(QStringLiteral("myDropnotesProgress"));
  bodies_->addWidget(progress_);

  content_ = new QStackedWidget;
  empty_ = ui::label(QStringLiteral("No dropnotes found"), 16, QFont::Normal, theme::kOnSurfaceVariant);
  empty_->setObjectName(QStringLiteral("myDropnotesEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  content_->addWidget(empty_);
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("myDropnotesList"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* listWidget = new QWidget;
  list_ = new QVBoxLayout(listWidget);
  list_->setContentsMargins(12, 12, 12, 80);
  list_->setSpacing(8);
  // Stays the last item, since render inserts the cards from index 0 on. It keeps a short list at
  // the top.
  list_->addStretch(1);
  scroll_->setWidget(listWidget);
  content_->addWidget(scroll_);
  // The overlay wraps only the inner stack, so a reload covers the list or the empty text while
  // the spinner page remains a separate body.
  overlay_ = new LoadingOverlay(content_);
  bodies_->addWidget(overlay_);

  actions_ = new FloatingActionArea(this);
  create_ = new FloatingActionButton(MaterialIcon::Add, QStringLiteral("Create"));
  create_->setObjectName(QStringLiteral("createDropnoteButton"));
  connect(create_, &FloatingActionButton::clicked, this, &MyDropnotesPage::startCreate);
  actions_->addButton(create_);

  connect(bloc_, &AppBloc::stateChanged, this, &MyDropnotesPage::render);
  connect(bloc_, &AppBloc::actionFailed, this, &MyDropnotesPage::restoreInput);
  // The signal reports only later changes, so the present state is drawn by hand. This has to come
  // last, because render uses every widget made above.
  render(bloc_->state());
}

// Turns a failed event back into dialog input. A create is rebuilt from the event's fields, where
// missing contact ids mean public and an empty list still means an audience. An update carries the
// dropnote itself. Other events are ignored.
void MyDropnotesPage::restoreInput(const AppEvent& event) {
  DropnotePtr draft;
  bool create = false;
  if (const auto* created = std::get_if<CreateDropnote>(&event)) {
    create = true;
    if (created->contactIds) {
      draft = std::make_shared<AudienceDropnote>(QString(), created->title, created->description, *created->contactIds, true);
    } else {
      draft = std::make_shared<PublicDropnote>(QString(), created->title, created->description, true);
    }
  } else if (const auto* updated = std::get_if<UpdateDropnote>(&event)) {
    // Only an edit the user typed; a failed pause or activate has nothing to give back.
    const auto edit = std::find_if(edits_.begin(), edits_.end(),
                                   [&](const std::weak_ptr<const Dropnote>& e) { return e.lock() == updated->dropnote; });
    // Edits are matched by object identity, not by id. toggleActive sends an object that was not
    // put into edits_, so its failure ends here even when the same dropnote was edited earlier.
    if (edit == edits_.end()) return;
    edits_.erase(edit);
    draft = updated->dropnote;
  } else {
    return;
  }
  // Given back at once in the dialog (the message shows in it), or, when the user is elsewhere,
  // kept for the next create.
  if (isVisible() && !QApplication::activeModalWidget()) {
    // A failed edit goes in as the dropnote itself, so the dialog keeps its id and saves it as an
    // update. A failed create goes in as the draft with no dropnote, so the dialog still says
    // "Create Dropnote". With another modal dialog open or the page hidden, an edit is not kept.
    openDialog(create ? nullptr : draft, create, create ? draft : nullptr);
  } else if (create) {
    createDraft_ = draft;
  }
}

MyDropnotesPage::Shown MyDropnotesPage::shown() const {
  if (bodies_->currentWidget() == progress_) return Shown::progress;
  return content_->currentWidget() == empty_ ? Shown::empty : Shown::list;
}

// Reads the cards in display order from the layout. The stretch at the end has no widget, so the
// cast gives null and it is skipped.
QList<DropnoteCard*> MyDropnotesPage::cards() const {
  QList<DropnoteCard*> out;
  for (int i = 0; i < list_->count(); ++i) {
    if (auto* card = qobject_cast<DropnoteCard*>(list_->itemAt(i)->widget())) out.append(card);
  }
  return out;
}

// Brings the page in line with a state. When none of the four values it depends on has changed it
// returns at once, which spares the rebuilding of file rows on unrelated state changes. On the
// first call dropnotes_ has no value yet, so that call goes through.
void MyDropnotesPage::render(const AppState& state) {
  if (dropnotes_ && *dropnotes_ == state.dropnotes() && files_ && *files_ == state.receivedFiles() &&
      loading_ == state.isLoading() && peerId_ == state.nodePeerId()) {
    return;
  }
  dropnotes_ = state.dropnotes();
  files_ = state.receivedFiles();
  loading_ = state.isLoading();
  peerId_ = state.nodePeerId();

  // The full spinner shows while the first load has brought nothing, or as long as the node's peer
  // id, which the share text needs, is unknown. A reload with dropnotes already present keeps the
  // list and shows the overlay instead.
  const bool progress = (loading_ && dropnotes_->isEmpty()) || !peerId_;
  bodies_->setCurrentWidget(progress ? progress_ : static_cast<QWidget*>(overlay_));
  actions_->setVisible(!progress);
  overlay_->setLoading(loading_);
  content_->setCurrentWidget(dropnotes_->isEmpty() ? static_cast<QWidget*>(empty_) : scroll_);

  // Cards by id: kept (with their expanded flag) while their dropnote stays, in the map's order.
  QMap<QString, DropnoteCard*> kept;
  int position = 0;
  for (const auto& [id, dropnote] : *dropnotes_) {
    // take removes the card from cards_, so what is left after the loop are the cards whose
    // dropnote has gone. From cards a, b, c and dropnotes a, c, d, the cards a and c are kept, d
    // is new and b is deleted.
    DropnoteCard* card = cards_.take(id);
    if (!card) {
      DropnoteCard::Actions actions;
      actions.edit = [this](DropnotePtr d) { startEdit(std::move(d)); };
      actions.remove = [this](QString id) { startDelete(id); };
      actions.toggleActive = [this](DropnotePtr d) { toggleActive(d); };
      actions.shareViaQr = [this](DropnotePtr d) { shareViaQr(d); };
      actions.copy = [this](DropnotePtr d) { copyShareText(d); };
      actions.deleteFiles = [this](DropnotePtr d, QList<QString> ids) { deleteReceivedFiles(d, ids); };
      card = new DropnoteCard(std::move(actions));
    }
    const QList<ReceivedFile>* files = files_->find(id);
    card->setData(dropnote, files ? std::optional<QList<ReceivedFile>>(*files) : std::nullopt);
    // Inserting a widget that is already in the layout moves it, so this also reorders kept cards.
    // The finished ones fill the places below position, and the leftovers and the stretch slide
    // behind them.
    list_->insertWidget(position++, card);
    kept.insert(id, card);
  }
  // Deleting a card also takes it out of the layout. Only after this may cards_ be replaced, or
  // the pointers to the leftover cards would be lost.
  for (DropnoteCard* gone : std::as_const(cards_)) delete gone;
  cards_ = kept;
}

// The one source of the share text, so the QR codes and the clipboard carry the same data.
QString MyDropnotesPage::shareText(const Dropnote& dropnote) const {
  return DropnoteShareData::forDropnote(dropnote, peerId_.value_or(QString())).toJsonString();
}

void MyDropnotesPage::startCreate() {
  QPointer<MyDropnotesPage> self(this);
  // The dialog offers the contacts as they are after a reload, or as they were if it failed.
  whenDone(bloc_->refreshContacts(), this, [this] {
    const auto contacts = bloc_->state().contacts().values();
    printLine(QStringLiteral("Creating dropnote with %1 contacts:").arg(contacts.size()));
    for (const ContactPtr& contact : contacts) {
      printLine(QStringLiteral("- Contact: ") + contact->id() + QStringLiteral(", ") + contact->name());
    }
    // The kept draft is handed over and cleared in one step, so it is offered once; after a
    // cancel, the next create starts empty.
    openDialog(nullptr, true, std::exchange(createDraft_, nullptr));
  });
}

void MyDropnotesPage::startEdit(DropnotePtr dropnote) { openDialog(std::move(dropnote), false); }

// Opens the dialog without blocking and handles the answer in its finished signal. The create flag
// decides which event the result becomes, and it has to agree with the dropnote: an update needs
// the id that comes from an existing one.
void MyDropnotesPage::openDialog(DropnotePtr dropnote, bool create, DropnotePtr draft) {
  auto* dialog = new DropnoteDialog(std::move(dropnote), bloc_->state().contacts().values(), window(), std::move(draft));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The answer may come much later, so the bloc is held by a guarded pointer that turns null if it
  // is destroyed in the meantime.
  QPointer<AppBloc> bloc(bloc_);
  QPointer<MyDropnotesPage> self(this);
  connect(dialog, &QDialog::finished, this, [dialog, bloc, self, create](int) {
    const DropnotePtr result = dialog->result();
    if (!result || !bloc) return;
    if (!create) {
      // Remembered before the event is added, so that restoreInput finds the edit even if the
      // failure is reported right away.
      if (self) {
        // Bounded: an edit that succeeded is forgotten with the next ones.
        if (self->edits_.size() >= kRememberedEdits) self->edits_.erase(self->edits_.begin());
        self->edits_.push_back(result);
      }
      bloc->add(UpdateDropnote{result});
      return;
    }
    std::optional<QList<QString>> ids;
    // Left without a value for a public dropnote. An audience without contacts still sends an
    // empty list, and restoreInput relies on that difference.
    if (const auto* audience = asAudience(*result)) ids = audience->contactIds();
    bloc->add(CreateDropnote{result->title(), result->description(), ids});
  });
  dialog->open();
}

// The answer needs only the bloc and the id, so neither the page nor the card is captured.
void MyDropnotesPage::startDelete(const QString& dropnoteId) {
  QPointer<AppBloc> bloc(bloc_);
  DialogUtils::showConfirmationDialog(this, QStringLiteral("Confirm Delete"), QStringLiteral("Are you sure?"),
                                      [bloc, dropnoteId](bool yes) {
                                        if (yes && bloc) bloc->add(DeleteDropnote{dropnoteId});
                                      });
}

// Sent without an entry in edits_, because there is no typed input to give back if it fails.
void MyDropnotesPage::toggleActive(const DropnotePtr& dropnote) {
  bloc_->add(UpdateDropnote{withActive(*dropnote, !dropnote->isActive())});
}

void MyDropnotesPage::shareViaQr(const DropnotePtr& dropnote) {
  ShareDialog::openOver(window(), QStringLiteral("Share Dropnote"), ShareDataString{shareText(*dropnote)}, std::nullopt,
                        ShareDialogMode::qrCode);
}

void MyDropnotesPage::copyShareText(const DropnotePtr& dropnote) {
  QGuiApplication::clipboard()->setText(shareText(*dropnote));
  showSnackBar(this, QStringLiteral("Share data copied to clipboard"));
}

// Asks first, then sends one request per file, so one failure does not stop the others and each
// failure shows its own message. The dropnote's id is copied, as the card may hold another object
// by the time of the answer. Success needs no step here, since the rows are drawn from the bloc's
// state.
void MyDropnotesPage::deleteReceivedFiles(const DropnotePtr& dropnote, const QList<QString>& fileIds) {
  // The node forgets the record only; the file stays in its output directory.
  const QString dropnoteId = dropnote->id();
  DialogUtils::showConfirmationDialog(
      this, QStringLiteral("Delete Received File"),
      QStringLiteral("Remove this file from the list? The file itself stays in the node's output directory."),
      [this, self = QPointer<MyDropnotesPage>(this), dropnoteId, fileIds](bool yes) {
        // The guarded pointer is checked before bloc_ is touched, because the page may have been
        // destroyed while the question was open.
        if (!yes || !self) return;
        for (const QString& id : fileIds) {
          whenDone(bloc_->deleteReceivedFile(dropnoteId, id), this, ValueCallback<void>{}, [this](const QString& failure) {
            showSnackBar(this, QStringLiteral("Failed to delete received file: ") + failure);
          });
        }
      });
}

}  // namespace fe
