/*
 * Shows the name held in AppBloc's state and turns user actions into bloc events or calls. State
 * changes go through render(), which chooses the visible body, hides the floating buttons while no
 * name is known, and leaves the field alone during an edit. A rename goes out as an event, and the
 * label follows the state rather than the typed text. The scan and paste routes of a join differ
 * in parsing and messages, then meet in confirmJoin(), where a yes is needed before the
 * replacement event is added.
 */
#include "pages/self_contact_page.hpp"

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

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>

#include <utility>

namespace fe {
namespace {
// Must match the start of the bloc's report, colon and space included, because its length is also
// what gets cut off: "UpdateIdentityEvent: timeout" is shown as "Failed to join: timeout".
const QString kIdentityEvent = QStringLiteral("UpdateIdentityEvent: ");
}

// Builds both bodies before connecting to the bloc, since render() touches the stack, the label,
// the field and the action area. The order of the addWidget() calls on bodies_ matters: render()
// selects by index, 0 for progress and 1 for the name card.
SelfContactPage::SelfContactPage(AppBloc* bloc, QWidget* parent)
    : QWidget(parent), bloc_(bloc), bodies_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("selfContactPage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(bodies_);
  progress_ = Spinner::centeredBody();
  bodies_->addWidget(progress_);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* column = new QWidget;
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(16, 16, 16, 16);
  auto* card = new Card;
  card->setObjectName(QStringLiteral("nameSection"));
  card->body()->setContentsMargins(16, 12, 8, 16);
  auto* header = new QHBoxLayout;
  header->addWidget(ui::label(QStringLiteral("Your Name"), 16));
  header->addStretch(1);
  edit_ = ui::iconButton(MaterialIcon::Edit, QStringLiteral("Edit name"));
  edit_->setObjectName(QStringLiteral("selfNameEdit"));
  // One button serves both steps, so its meaning depends on editing_ at the moment of the click;
  // startEditing() and confirmName() swap icon and tooltip to match.
  connect(edit_, &QToolButton::clicked, this, [this] { editing_ ? confirmName() : startEditing(); });
  header->addWidget(edit_);
  card->body()->addLayout(header);
  field_ = new QLineEdit;
  field_->setObjectName(QStringLiteral("selfNameField"));
  field_->setPlaceholderText(QStringLiteral("Enter your name"));
  field_->setFont(theme::textFont(18));
  field_->hide();
  connect(field_, &QLineEdit::returnPressed, this, &SelfContactPage::confirmName);
  card->body()->addWidget(field_);
  name_ = ui::label({}, 22);
  name_->setObjectName(QStringLiteral("selfName"));
  name_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  card->body()->addWidget(name_);
  columnLayout->addWidget(card);
  columnLayout->addSpacing(24);
  columnLayout->addStretch(1);
  scroll->setWidget(column);
  bodies_->addWidget(scroll);

  actions_ = new FloatingActionArea(this);
  join_ = new FloatingActionButton(MaterialIcon::GroupAdd, QStringLiteral("Join"));
  join_->setObjectName(QStringLiteral("joinButton"));
  invite_ = new FloatingActionButton(MaterialIcon::Mail, QStringLiteral("Invite"));
  invite_->setObjectName(QStringLiteral("inviteButton"));
  actions_->addButton(join_);
  actions_->addButton(invite_);
  connect(join_, &FloatingActionButton::clicked, this, &SelfContactPage::startJoin);
  connect(invite_, &FloatingActionButton::clicked, this, &SelfContactPage::startInvite);

  connect(bloc_, &AppBloc::stateChanged, this, &SelfContactPage::render);
  // Keeps the typed text of a failed rename without touching the field; startEditing() picks it up
  // later. Failures of other events are ignored here.
  connect(bloc_, &AppBloc::actionFailed, this, [this](const AppEvent& event, const QString&) {
    if (const auto* rename = std::get_if<UpdateSelfContactNameEvent>(&event)) refusedName_ = rename->name;
  });
  connect(bloc_, &AppBloc::handlerFailed, this, [this](const QString& report) {
    if (report.startsWith(kIdentityEvent)) {
      showSnackBar(this, QStringLiteral("Failed to join: ") + report.mid(kIdentityEvent.size()));
    }
  });
  // The signal reports later changes, so the state that already exists has to be drawn once by
  // hand.
  render(bloc_->state());
}

bool SelfContactPage::showsProgress() const { return bodies_->currentWidget() == progress_; }

// Acts on the step from inactive to active: calling it twice with true requests the name at most
// once, and a name that is already known is not requested again.
void SelfContactPage::setActive(bool active) {
  const bool becameActive = active && !active_;
  active_ = active;
  if (becameActive && !bloc_->state().selfContactName()) bloc_->add(LoadSelfContactForDisplayEvent{});
}

void SelfContactPage::render(const AppState& state) {
  const auto& name = state.selfContactName();
  // The test is whether a name is present, not whether it has text, so an empty name still shows
  // the card.
  bodies_->setCurrentIndex(name ? 1 : 0);
  actions_->setVisible(name.has_value());
  // Without a name the label and field keep their old text, hidden behind the progress body.
  if (!name) return;
  name_->setText(*name);
  if (!editing_) field_->setText(*name);
}

void SelfContactPage::startEditing() {
  editing_ = true;
  edit_->setIcon(makeIcon(MaterialIcon::Check, theme::kPrimary));
  edit_->setToolTip(QStringLiteral("Save name"));
  // The exchange empties refusedName_ while reading it, so a refused name is offered for one edit.
  // Without one, the field still holds the name that render() last put there.
  if (refusedName_) field_->setText(*std::exchange(refusedName_, std::nullopt));
  name_->hide();
  field_->show();
  field_->setFocus();
}

// Reached from the Return key and from the edit button. The guard makes a call outside an edit do
// nothing, so no rename is sent for it.
void SelfContactPage::confirmName() {
  if (!editing_) return;
  editing_ = false;
  // Cleared before the event is added, so that a failure reported while add() runs is kept rather
  // than wiped.
  refusedName_.reset();
  edit_->setIcon(makeIcon(MaterialIcon::Edit, theme::kOnSurfaceVariant));
  edit_->setToolTip(QStringLiteral("Edit name"));
  // The keyboard stays at the name, on its pencil, rather than moving on to "Join".
  if (field_->hasFocus()) edit_->setFocus(Qt::OtherFocusReason);
  field_->hide();
  name_->show();
  // The text must be read before the render() below, which may overwrite the field. With "Ann"
  // held and "Bo" typed, the event carries "Bo" and the field returns to "Ann" until the state
  // holds the new name.
  bloc_->add(UpdateSelfContactNameEvent{field_->text()});
  render(bloc_->state());
}

// The dialog opens once the identity has arrived, not on the click; a failure ends in a message
// and no dialog.
void SelfContactPage::startInvite() {
  whenDone(
      bloc_->getFullSelfContact(), this,
      [this](api::SelfContactProto identity) {
        ShareDialog::openOver(window(), QStringLiteral("Share Contact Invite"), identityShareData(identity),
                              QStringLiteral("This data is confidential. Keep it secret."), ShareDialogMode::options);
      },
      [this](const QString& failure) { showSnackBar(this, QStringLiteral("Failed to get invite data: ") + failure); });
}

void SelfContactPage::startJoin() {
  QRScannerDialog::scanOrPaste(
      this, QStringLiteral("Join Contact"), QStringLiteral("Paste Invite Data"),
      [this](std::optional<ShareData> payload) { takeScanned(payload); }, [this] { pasteInviteData(); });
}

void SelfContactPage::takeScanned(const std::optional<ShareData>& payload) {
  // No payload means the scan gave nothing to process, so the flow ends without a message.
  if (!payload) return;
  const auto identity = identityFromScan(*payload);
  if (identity.isFailure()) {
    showSnackBar(this, QStringLiteral("Error processing scanned data: ") + identity.error());
    return;
  }
  confirmJoin(identity.value());
}

void SelfContactPage::pasteInviteData() {
  const QString text = QGuiApplication::clipboard()->text();
  // Checked ahead of parsing so that an empty clipboard gets its own message instead of a parse
  // error.
  if (text.isEmpty()) {
    showSnackBar(this, QStringLiteral("No data in clipboard"));
    return;
  }
  const auto identity = identityFromClipboard(text);
  if (identity.isFailure()) {
    showSnackBar(this, QStringLiteral("Invalid invite data: ") + identity.error());
    return;
  }
  confirmJoin(identity.value());
}

void SelfContactPage::confirmJoin(api::SelfContactProto identity) {
  const QString incoming = QString::fromStdString(identity.name());
  // With no name loaded the question shows empty quotes for the current identity.
  const QString current = bloc_->state().selfContactName().value_or(QString());
  // The answer comes later, so the callback holds a guarded pointer that turns null if the bloc is
  // destroyed first. It captures nothing of the page.
  QPointer<AppBloc> bloc(bloc_);
  // The two-argument arg() fills both places in one pass. Chained calls would also replace a "%2"
  // that happens to be part of the current name.
  DialogUtils::showConfirmationDialog(
      this, QStringLiteral("Replace Identity"),
      QStringLiteral("Joining replaces your identity \"%1\" and its private keys with \"%2\". Your current identity "
                     "is lost unless you have shared it with Invite. Continue?")
          .arg(current, incoming),
      [bloc, identity = std::move(identity)](bool yes) {
        if (yes && bloc) bloc->add(UpdateIdentityEvent{identity});
      })
      ->confirmButton()
      ->setText(QStringLiteral("Join"));
}

}  // namespace fe
