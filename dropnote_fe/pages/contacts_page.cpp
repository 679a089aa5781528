/*
 * Shows the contacts held by the AppBloc and lets the user add, share, rename and delete them.
 * Each stateChanged leads to render, which picks one of three bodies and rebuilds the cards; user
 * actions go to the bloc and do not touch the cards themselves. Scanned and pasted cards meet in
 * registerCard. Sharing and registering report their failures in a snack bar, while a refused
 * rename opens its dialog again.
 */
#include "pages/contacts_page.hpp"

#include "utils/task_callbacks.hpp"
#include "widgets/card.hpp"
#include "widgets/confirmation_dialog.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/share/choice_dialog.hpp"
#include "widgets/share/qr_scanner_dialog.hpp"
#include "widgets/share/share_dialog.hpp"
#include "widgets/share/ui_helpers.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/spinner.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>

namespace fe {

ContactCard::ContactCard(ContactPtr contact, std::function<void(ContactPtr)> onEdit,
                         std::function<void(QString)> onDelete, QWidget* parent)
    : QWidget(parent), contact_(std::move(contact)) {
  setObjectName(QStringLiteral("contactCard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new Card;
  outer->addWidget(card);
  auto* tile = new ListTile(contact_->name());
  tile->setLeading(new IconLabel(MaterialIcon::Person, theme::kOnSurfaceVariant, 24));
  edit_ = ui::iconButton(MaterialIcon::Edit, QStringLiteral("Edit Contact"));
  edit_->setObjectName(QStringLiteral("contactEdit"));
  delete_ = ui::iconButton(MaterialIcon::Delete, QStringLiteral("Delete Contact"));
  delete_->setObjectName(QStringLiteral("contactDelete"));
  tile->addTrailing(edit_);
  tile->addTrailing(delete_);
  card->body()->addWidget(tile);
  // The test guards against an empty std::function, which would throw when called. Editing needs
  // the whole contact to build a renamed copy, whereas deleting needs just its id.
  connect(edit_, &QToolButton::clicked, this, [this, onEdit] {
    if (onEdit) onEdit(contact_);
  });
  connect(delete_, &QToolButton::clicked, this, [this, onDelete] {
    if (onDelete) onDelete(contact_->id());
  });
}

// Offers the contact's current name for editing but does not change the contact or talk to the
// bloc. The outcome is read through name() after the dialog finishes; Cancel leaves name_ as it
// was, so the caller can tell it from a save.
ContactDialog::ContactDialog(const ContactPtr& contact, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("contactDialog"));
  setWindowTitle(QStringLiteral("Edit Contact"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ui::label(QStringLiteral("Edit Contact"), 20, QFont::Medium));
  layout->addWidget(ui::label(QStringLiteral("Name"), 12, QFont::Medium, theme::kOnSurfaceVariant));
  field_ = new QLineEdit(contact->name());
  field_->setObjectName(QStringLiteral("contactNameField"));
  layout->addWidget(field_);
  error_ = ui::label(QStringLiteral("Required"), 12, QFont::Normal, theme::kError);
  error_->setObjectName(QStringLiteral("contactNameError"));
  error_->hide();
  layout->addWidget(error_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = ui::textButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("contactCancel"));
  auto* save = ui::textButton(QStringLiteral("Save"));
  save->setObjectName(QStringLiteral("contactSave"));
  save->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, &ContactDialog::save);
  layout->addLayout(buttons);
  setMinimumWidth(320);
}

// Checks the text as typed, without trimming, so a single space counts as a name. With an empty
// field the dialog stays open and shows the error.
void ContactDialog::save() {
  if (field_->text().isEmpty()) {
    error_->show();
    return;
  }
  // The name must be stored before accept(), because accept() emits finished and the handler in
  // startEdit reads name() at that moment.
  name_ = field_->text();
  accept();
}

ContactsPage::ContactsPage(AppBloc* bloc, QWidget* parent)
    : QWidget(parent), bloc_(bloc), bodies_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("contactsPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(bodies_);
  progress_ = Spinner::centeredBody();
  bodies_->addWidget(progress_);
  empty_ = ui::label(QStringLiteral("No contacts found"), 16, QFont::Normal, theme::kOnSurfaceVariant);
  empty_->setObjectName(QStringLiteral("contactsEmpty"));
  empty_->setAlignment(Qt::AlignCenter);
  bodies_->addWidget(empty_);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("contactsList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  listHolder_ = new QWidget;
  list_ = new QVBoxLayout(listHolder_);
  list_->setContentsMargins(12, 12, 12, 80);
  list_->setSpacing(8);
  scroll->setWidget(listHolder_);
  // This makes the scroll area the third page, index 2, which render selects by number. Adding
  // another body before it would require changing that index.
  bodies_->addWidget(scroll);

  auto* actions = new FloatingActionArea(this);
  add_ = new FloatingActionButton(MaterialIcon::PersonAdd, QStringLiteral("Add"));
  add_->setObjectName(QStringLiteral("addContactButton"));
  share_ = new FloatingActionButton(MaterialIcon::Share, QStringLiteral("Share"));
  share_->setObjectName(QStringLiteral("shareContactButton"));
  actions->addButton(add_);
  actions->addButton(share_);
  connect(add_, &FloatingActionButton::clicked, this, &ContactsPage::startAdd);
  connect(share_, &FloatingActionButton::clicked, this, &ContactsPage::startShare);

  connect(bloc_, &AppBloc::stateChanged, this, &ContactsPage::render);
  // A rename the node refused opens its dialog again with the name as typed (the reason shows in it).
  connect(bloc_, &AppBloc::actionFailed, this, [this](const AppEvent& event, const QString&) {
    // Failures of other events are ignored here. The event's contact is the copy startEdit made
    // with the typed name, so reopening with it restores the user's input. The visibility and
    // modal tests keep the dialog from appearing over another page or on top of an open modal
    // dialog.
    const auto* renamed = std::get_if<UpdateContact>(&event);
    if (renamed && isVisible() && !QApplication::activeModalWidget()) startEdit(renamed->contact);
  });
  // Connecting does not replay earlier signals, so the state the bloc already holds is drawn here.
  render(bloc_->state());
}

// Derived from the stack itself rather than from a separate flag, so it cannot disagree with what
// is displayed.
ContactsPage::Shown ContactsPage::shown() const {
  if (bodies_->currentWidget() == progress_) return Shown::progress;
  return bodies_->currentWidget() == empty_ ? Shown::empty : Shown::list;
}

// The cards are found as children of listHolder_, which becomes their parent when they are added
// to its layout. The pointers last only until the next render that rebuilds the list, because that
// deletes them.
QList<ContactCard*> ContactsPage::cards() const { return listHolder_->findChildren<ContactCard*>(); }

void ContactsPage::render(const AppState& state) {
  // A state that changes neither the contacts nor the loading flag leaves the existing cards in
  // place. Both must match: when loading ends with the same contacts, the body still has to switch
  // away from the spinner.
  if (contacts_ && *contacts_ == state.contacts() && loading_ == state.isLoading()) return;
  contacts_ = state.contacts();
  loading_ = state.isLoading();
  if (*loading_) {
    bodies_->setCurrentWidget(progress_);
  } else if (contacts_->isEmpty()) {
    bodies_->setCurrentWidget(empty_);
  } else {
    bodies_->setCurrentIndex(2);
  }
  // A layout item does not own its widget, so the two are deleted separately. The trailing stretch
  // has no widget, and deleting the null pointer does nothing. The loop ends when takeAt answers
  // null on the empty layout. It also runs while loading, so the hidden list follows the state
  // too.
  while (QLayoutItem* item = list_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& [id, contact] : *contacts_) {
    list_->addWidget(new ContactCard(
        contact, [this](ContactPtr c) { startEdit(c); }, [this](QString contactId) { startDelete(contactId); }));
  }
  // Takes up the spare height so that a few cards stay at the top instead of spreading out. The
  // next rebuild removes it along with the cards.
  list_->addStretch(1);
}

void ContactsPage::startAdd() {
  QRScannerDialog::scanOrPaste(
      this, QStringLiteral("Add Contact"), QStringLiteral("Paste Contact Data"),
      [this](std::optional<ShareData> payload) { takeScanned(payload); }, [this] { pasteContactData(); });
}

// An absent payload ends quietly, with no message. A text payload is refused even if it holds the
// base64 of a card: that form is accepted only through pasteContactData.
void ContactsPage::takeScanned(const std::optional<ShareData>& payload) {
  if (!payload) return;
  if (const auto* binary = std::get_if<ShareDataBinary>(&*payload)) {
    registerCard(binary->bytes, QStringLiteral("Error adding contact: "));
  } else {
    showSnackBar(this, QStringLiteral("Invalid contact data format"));
  }
}

// Base64 errors are reported here, before the bloc is involved. Nothing is trimmed, so a valid
// four-character text copied with a trailing line break has length 5 and is refused.
void ContactsPage::pasteContactData() {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isEmpty()) {
    showSnackBar(this, QStringLiteral("No data in clipboard"));
    return;
  }
  const auto bytes = decodeBase64(text);
  if (bytes.isFailure()) {
    showSnackBar(this, QStringLiteral("Invalid contact data: ") + bytes.error());
    return;
  }
  registerCard(bytes.value(), QStringLiteral("Invalid contact data: "));
}

// The prefix tells the user which way of adding failed. It is captured by value because this
// method's parameters may be gone by the time the failure callback runs.
void ContactsPage::registerCard(QByteArray bytes, QString failurePrefix) {
  whenDone(
      bloc_->registerContactFromBinary(std::move(bytes)), this,
      [this] { showSnackBar(this, QStringLiteral("Contact added successfully")); },
      [this, failurePrefix](const QString& failure) { showSnackBar(this, failurePrefix + failure); });
}

// The card is requested from the bloc on each press and not kept by the page. The dialog opens
// only once the request has succeeded.
void ContactsPage::startShare() {
  whenDone(
      bloc_->getSharableContactData(), this,
      [this](api::SelfContactPublicProto card) {
        ShareDialog::openOver(window(), QStringLiteral("Share Contact"), contactCardShareData(card), std::nullopt,
                              ShareDialogMode::options);
      },
      [this](const QString& failure) { showSnackBar(this, QStringLiteral("Error sharing contact: ") + failure); });
}

// open() returns at once, so the result arrives through finished. The lambda holds its own
// reference to the contact, since render may delete the card that started the edit while the
// dialog is open. The dialog can be captured as a plain pointer because it is the sender and still
// exists while its signal is handled.
void ContactsPage::startEdit(const ContactPtr& contact) {
  auto* dialog = new ContactDialog(contact, window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<AppBloc> bloc(bloc_);
  connect(dialog, &QDialog::finished, this, [dialog, bloc, contact](int) {
    const auto name = dialog->name();
    // Cancel ends here with no name set. A saved name is sent even when it equals the old one. The
    // QPointer reads as null if the bloc was destroyed in the meantime.
    if (name && !name->isEmpty() && bloc) bloc->add(UpdateContact{contact->copyWith(*name)});
  });
  dialog->open();
}

// The id is copied into the callback because the card it came from may be rebuilt before the user
// answers. Confirming only sends the event; the card disappears when a later state no longer
// contains the contact.
void ContactsPage::startDelete(const QString& contactId) {
  QPointer<AppBloc> bloc(bloc_);
  DialogUtils::showConfirmationDialog(this, QStringLiteral("Delete Contact"),
                                      QStringLiteral("Are you sure you want to delete this contact?"),
                                      [bloc, contactId](bool yes) {
                                        if (yes && bloc) bloc->add(DeleteContact{contactId});
                                      });
}

}  // namespace fe
