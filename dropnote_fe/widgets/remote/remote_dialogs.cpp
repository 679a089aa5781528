/*
 * Builds two modal dialogs out of shared helpers for the title, the captioned inputs and the
 * button row, and hands each outcome to a callback. Both static openers create the dialog on the
 * heap, mark it delete-on-close and listen to QDialog::finished, so the buttons, Escape and
 * closing the window all end in one lambda that turns the result code into an answer. The parent
 * is the context of that connection: once it is destroyed, the callback is dropped. The add
 * dialog's inputs can be typed or filled from the clipboard, and its opener reads them only when
 * the dialog finishes.
 */
#include "widgets/remote/remote_dialogs.hpp"

#include "models/share_data.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/remote/pending_files_list.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/theme.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace fe {
namespace {

// Beyond this many files the list of files to send scrolls, in a box this high.
constexpr qsizetype kLinesWithoutScrolling = 10;
constexpr int kMaxListHeight = 280;

QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("dialogTitle"));
  // The send dialog's title contains a display name. QLabel's automatic format detection could
  // take markup in it as rich text; as plain text a name like "<b>x</b>" shows literally.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(theme::textFont(20, QFont::Medium));
  return label;
}

// Appends the caption and the input to `layout` and returns the input for the caller to keep.
// `label` serves as both the visible caption and the accessible name, `name` only as the object
// name; `parent` owns both widgets.
QLineEdit* field(const QString& label, const QString& name, QVBoxLayout* layout, QWidget* parent) {
  auto* caption = new QLabel(label, parent);
  caption->setFont(theme::textFont(12, QFont::Medium));
  QPalette p = caption->palette();
  p.setColor(QPalette::WindowText, theme::kOnSurfaceVariant);
  caption->setPalette(p);
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setAccessibleName(label);
  edit->setMinimumHeight(36);
  caption->setBuddy(edit);
  layout->addWidget(caption);
  layout->addWidget(edit);
  layout->addSpacing(4);
  return edit;
}

// "Cancel" then the affirmative button, at the right, as the confirmation dialogs have them.
QHBoxLayout* buttonRow(QDialog* dialog, QPushButton** cancel, QPushButton** affirmative, const QString& text) {
  // The row has no parent yet; the caller's addLayout gives it one. The buttons belong to the
  // dialog from the start.
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  *cancel = new QPushButton(QObject::tr("Cancel"), dialog);
  (*cancel)->setObjectName(QStringLiteral("cancelButton"));
  *affirmative = new QPushButton(text, dialog);
  (*affirmative)->setDefault(true);
  // reject and accept both end in finished(code), the one signal the openers listen to.
  QObject::connect(*cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(*affirmative, &QPushButton::clicked, dialog, &QDialog::accept);
  row->addWidget(*cancel);
  row->addWidget(*affirmative);
  return row;
}

}  // namespace

AddRemoteDropnoteDialog::AddRemoteDropnoteDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("addRemoteDropnoteDialog"));
  setWindowTitle(tr("Add Remote Dropnote"));
  // Makes the dialog application-modal if it is shown some other way; QDialog::open, used by the
  // static opener, switches it to window-modal.
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(4);

  auto* top = new QHBoxLayout;
  top->addWidget(heading(tr("Add Remote Dropnote"), this), 1);
  paste_ = new QToolButton(this);
  paste_->setObjectName(QStringLiteral("pasteButton"));
  paste_->setIcon(makeIcon(MaterialIcon::ContentPaste, theme::kPrimary, 24));
  paste_->setIconSize(QSize(24, 24));
  paste_->setAutoRaise(true);
  paste_->setToolTip(tr("Paste from clipboard"));
  paste_->setAccessibleName(tr("Paste from clipboard"));
  paste_->setCursor(Qt::PointingHandCursor);
  top->addWidget(paste_, 0, Qt::AlignRight | Qt::AlignVCenter);
  layout->addLayout(top);
  layout->addSpacing(12);

  name_ = field(tr("Name"), QStringLiteral("nameField"), layout, this);
  peerId_ = field(tr("Peer ID"), QStringLiteral("peerIdField"), layout, this);
  dropnoteId_ = field(tr("Dropnote ID"), QStringLiteral("dropnoteIdField"), layout, this);
  setMinimumWidth(420);

  layout->addSpacing(8);
  // This call is what sets cancel_ and add_, which have no value before it, so the button's object
  // name can only be given afterwards.
  layout->addLayout(buttonRow(this, &cancel_, &add_, tr("Add")));
  add_->setObjectName(QStringLiteral("addButton"));

  connect(paste_, &QToolButton::clicked, this, &AddRemoteDropnoteDialog::handlePaste);
}

// Hides QDialog::result(), which returns the int code. The values follow the member order of the
// struct (peer, dropnote, name), not the order on screen; all three are QStrings, so a swap would
// still compile.
AddRemoteDropnoteResult AddRemoteDropnoteDialog::result() const {
  return {peerId_->text(), dropnoteId_->text(), name_->text()};
}

// Parses the whole text before touching an input, so a text that fails to parse leaves what was
// typed as it was.
void AddRemoteDropnoteDialog::handlePaste() {
  const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
  if (text.isEmpty()) return;
  const std::optional<ShareDataTypes> share = fromJsonString(text);
  if (!share) {
    showSnackBar(this, tr("Invalid share data format"));
    return;
  }
  // get_if wants a pointer to the variant inside the optional, hence &*share, and gives null for
  // another kind. On a match the three inputs are overwritten, even with empty values.
  if (const auto* dropnote = std::get_if<DropnoteShareData>(&*share)) {
    peerId_->setText(dropnote->peerId);
    dropnoteId_->setText(dropnote->dropnoteId);
    name_->setText(dropnote->name);
    // Long ids show from their start, where people compare them.
    for (QLineEdit* edit : {peerId_, dropnoteId_, name_}) edit->setCursorPosition(0);
  }
}

AddRemoteDropnoteDialog* AddRemoteDropnoteDialog::open(
    QWidget* parent, std::function<void(std::optional<AddRemoteDropnoteResult>)> done) {
  auto* dialog = new AddRemoteDropnoteDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The dialog deletes itself on close, so the lambda holds a QPointer instead of a bare pointer.
  // If the dialog were already gone, an accepted code would report nothing rather than read a
  // deleted object.
  QPointer<AddRemoteDropnoteDialog> guard(dialog);
  // `parent` must not be null: Qt refuses a connection with a null context, and `done` would then
  // never run.
  QObject::connect(dialog, &QDialog::finished, parent, [guard, done = std::move(done)](int code) {
    if (!done) return;
    if (code == QDialog::Accepted && guard) done(guard->result());
    else done(std::nullopt);
  });
  // The static open() above hides the inherited one, so the call has to name QDialog. It returns
  // at once; the caller gets the pointer before the user has answered.
  dialog->QDialog::open();
  return dialog;
}

SendFilesDialog::SendFilesDialog(const QString& displayName, const QList<QString>& paths, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("sendFilesDialog"));
  // Only one arg() call is made, so a "%1" inside the display name stays as it is. The name "Lab"
  // gives: Send to "Lab"?
  const QString title = QStringLiteral("Send to \"%1\"?").arg(displayName);
  setWindowTitle(title);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  layout->addWidget(heading(title, this));

  auto* caption = new QLabel(tr("Files to send:"), this);
  caption->setFont(theme::textFont(14, QFont::Bold));
  layout->addWidget(caption);

  // As wide as the dialog and only as high as its lines; a long list scrolls.
  auto* list = new QWidget;
  auto* lines = new QVBoxLayout(list);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(4);
  // Adds to names_ and to the visible lines in step, which keeps listedNames() equal to what is
  // shown. Files such as /a/x.txt and /b/x.txt both read "x.txt"; the tooltip with the full path
  // tells them apart.
  for (const QString& path : paths) {
    names_.append(baseName(path));
    auto* line = new QLabel(names_.back(), list);
    line->setObjectName(QStringLiteral("sendFileName"));
    line->setTextFormat(Qt::PlainText);
    line->setToolTip(path);
    lines->addWidget(line);
  }
  // The list was made without a parent and gets its owner here: the dialog through the layout, or
  // the scroll area through setWidget. Ten files are still laid out directly, the eleventh brings
  // the scroll area.
  if (paths.size() <= kLinesWithoutScrolling) {
    layout->addWidget(list);
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(list);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedHeight(kMaxListHeight);
    layout->addWidget(scroll);
  }
  setMinimumWidth(360);

  layout->addLayout(buttonRow(this, &cancel_, &send_, tr("Send")));
  send_->setObjectName(QStringLiteral("sendButton"));
}

// The window title and the heading were set from the same string, so this is also the text shown
// in the dialog.
QString SendFilesDialog::title() const { return windowTitle(); }
QList<QString> SendFilesDialog::listedNames() const { return names_; }

SendFilesDialog* SendFilesDialog::ask(QWidget* parent, const QString& displayName, const QList<QString>& paths,
                                      std::function<void(bool)> answered) {
  auto* dialog = new SendFilesDialog(displayName, paths, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Unlike the add dialog's lambda this one reads only the code, so it needs no guard on the
  // dialog. Whatever is not Accepted counts as no.
  QObject::connect(dialog, &QDialog::finished, parent, [answered = std::move(answered)](int code) {
    if (answered) answered(code == QDialog::Accepted);
  });
  dialog->open();
  return dialog;
}

}  // namespace fe
