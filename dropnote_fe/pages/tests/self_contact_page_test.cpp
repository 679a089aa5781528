// Offscreen tests of the identity page against the call-holding fake NodeApi: when the name is
// asked for (on activation and by the timer, never on a redraw), editing the name while states
// arrive, the invite, and joining by paste or scan with its confirmation and failure message.
#include "pages/self_contact_page.hpp"

#include "page_fixture.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/share/choice_dialog.hpp"
#include "widgets/share/share_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace fe {
namespace {

using namespace std::chrono_literals;

using testing::contact;
using testing::sampleIdentity;
using testing::setClipboard;
using Fixture = testing::PageFixture<SelfContactPage>;

// The node's answer to the name request, with just an id and a name. Tests vary the name to tell
// which answer the page is showing.
api::ContactProto display(const std::string& name) {
  api::ContactProto c;
  c.set_id("self");
  c.set_name(name);
  return c;
}
// The text form of an invite: the whole identity, private keys included, serialised and then
// encoded. It serves both as the expected share text and as clipboard input for joining.
QString identityBase64() { return encodeBase64(QByteArray::fromStdString(sampleIdentity().SerializeAsString())); }

TEST(SelfContactPage, AsksForTheNameOnActivationAndByTheTimerNotOnEveryStateChange) {
  // The short interval lets the bloc's timer tick within the test, while the retry delay stays at
  // an hour so that a retry can't add calls.
  Fixture f({.refreshInterval = std::chrono::milliseconds(150), .retryDelay = std::chrono::hours(1)});
  EXPECT_TRUE(f.page->showsProgress());
  EXPECT_FALSE(f.page->joinButton()->isVisible()) << "no buttons before the name is known";
  EXPECT_EQ(f.api.count("getSelfContactDisplay"), 0) << "nothing is asked while the page is not shown";

  f.page->setActive(true);
  EXPECT_EQ(f.api.count("getSelfContactDisplay"), 1);
  // Failing the first request leaves the name unknown. The page then still has a reason to ask, so
  // the unchanged count below shows that neither new states nor a repeated activation triggers it.
  f.api.failWith(f.api.pending("getSelfContactDisplay"), "Cannot connect");
  // A burst of state changes (the initial load failing over and over) asks nothing more.
  for (int i = 0; i < 5; ++i) f.load({contact(QString::number(i), "x")}, {});
  f.page->setActive(true);
  EXPECT_EQ(f.api.count("getSelfContactDisplay"), 1);

  // While the page stays active, AppBloc's timer asks again.
  f.bloc->add(SetActivePage{ActivePage::selfContact});
  testing::runUntil([&] { return f.api.count("getSelfContactDisplay") >= 2; }, 3s);
  EXPECT_GE(f.api.count("getSelfContactDisplay"), 2);
  f.api.succeed(f.api.pending("getSelfContactDisplay"), display("Eve"));
  QApplication::processEvents();
  EXPECT_FALSE(f.page->showsProgress());
  EXPECT_EQ(f.page->nameLabel()->text(), "Eve");
  EXPECT_TRUE(f.page->joinButton()->isVisible() && f.page->inviteButton()->isVisible());
  EXPECT_EQ(f.page->joinButton()->label(), "Join");
  EXPECT_EQ(f.page->inviteButton()->label(), "Invite");

  // The bloc leaves the page first, which stops the timer's requests; failing the open ones then
  // makes the count read next a stable base.
  f.bloc->add(SetActivePage{ActivePage::myRequests});
  f.page->setActive(false);
  f.api.failAll();
  const int asked = f.api.count("getSelfContactDisplay");
  f.page->setActive(true);
  EXPECT_EQ(f.api.count("getSelfContactDisplay"), asked) << "a known name is not asked for on activation";
}

TEST(SelfContactPage, EditingKeepsTheTypedNameAndConfirmSendsItAsTyped) {
  Fixture f;
  f.page->setActive(true);
  // The name has to arrive before editing starts, as the page shows only its progress until then.
  f.api.succeed(f.api.pending("getSelfContactDisplay"), display("Eve"));
  QApplication::processEvents();
  QTest::mouseClick(f.page->editButton(), Qt::LeftButton);
  ASSERT_TRUE(f.page->isEditing());
  EXPECT_TRUE(f.page->nameField()->isVisible());
  EXPECT_EQ(f.page->nameField()->placeholderText(), "Enter your name");
  f.page->nameField()->setText("Ev");
  f.bloc->add(LoadSelfContactForDisplayEvent{});
  // The new name differs from both the old one and the typed text, so the field and the label each
  // show which source they follow.
  f.api.succeed(f.api.pending("getSelfContactDisplay"), display("Eve from the node"));
  QApplication::processEvents();
  EXPECT_EQ(f.page->nameField()->text(), "Ev") << "a state while typing does not overwrite the field";

  f.page->nameField()->clear();
  // The same button that opened the editor confirms it. An empty field is not refused or replaced
  // by the old name.
  QTest::mouseClick(f.page->editButton(), Qt::LeftButton);
  EXPECT_FALSE(f.page->isEditing());
  auto rename = f.api.pending("updateSelfContactName");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->arguments, "") << "an empty name is sent";
  // The rename is still unanswered here, so the label shows the name that arrived during editing,
  // not the text just sent.
  EXPECT_EQ(f.page->nameLabel()->text(), "Eve from the node") << "the shown name follows the state again";
}

TEST(SelfContactPage, InviteSharesTheIdentityWithTheWarningOrSaysWhyNot) {
  Fixture f;
  f.page->setActive(true);
  f.api.succeed(f.api.pending("getSelfContactDisplay"), display("Eve"));
  QApplication::processEvents();
  QTest::mouseClick(f.page->inviteButton()->button(), Qt::LeftButton);
  f.api.failWith(f.api.pending("getFullSelfContact"), "Self contact not found");
  // Reading the last message runs the event loop for 30 ms first, so the failure has time to reach
  // the snack bar.
  EXPECT_EQ(f.lastMessage(), "Failed to get invite data: Self contact not found");

  // A failed attempt must leave the button usable, so the second click has to make a new request.
  QTest::mouseClick(f.page->inviteButton()->button(), Qt::LeftButton);
  f.api.succeed(f.api.pending("getFullSelfContact"), sampleIdentity());
  QApplication::processEvents();
  auto* dialog = f.dialog<ShareDialog>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Share Contact Invite");
  EXPECT_EQ(dialog->mode(), ShareDialogMode::options);
  auto* warning = dialog->findChild<QLabel*>("shareWarningText");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->text(), "This data is confidential. Keep it secret.");
  EXPECT_EQ(dialog->sharableText(), identityBase64());
  // The count depends on the sample's size: its keys alone take 2592 + 32 + 4896 + 32 = 7552
  // bytes. Changing the sample keys can change this number.
  EXPECT_EQ(dialog->chunkCount(), 4);
}

// Joining replaces the identity with its private keys: nothing is sent before the user agrees,
// and a failed replacement is said.
TEST(SelfContactPage, JoinAsksBeforeReplacingTheIdentityAndReportsAFailure) {
  Fixture f;
  f.page->setActive(true);
  f.api.succeed(f.api.pending("getSelfContactDisplay"), display("Eve"));
  QApplication::processEvents();

  setClipboard(identityBase64());
  QTest::mouseClick(f.page->joinButton()->button(), Qt::LeftButton);
  auto* choice = f.dialog<ChoiceDialog>();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->windowTitle(), "Join Contact");
  EXPECT_EQ(choice->entry(1)->text(), "Paste Invite Data");
  QTest::mouseClick(choice->entry(1), Qt::LeftButton);
  QApplication::processEvents();
  auto* question = f.dialog<ConfirmationDialog>();
  ASSERT_TRUE(question);
  EXPECT_TRUE(question->message().contains("\"Dana\""));
  EXPECT_EQ(question->confirmButton()->text(), "Join");
  // Cancel is answered first, to show that opening the question has not sent anything by itself.
  ASSERT_TRUE(f.confirm(false));
  EXPECT_EQ(f.api.count("updateIdentity"), 0);

  // Skips the choice dialog and reads the clipboard again, which still holds the same invite.
  f.page->pasteInviteData();
  ASSERT_TRUE(f.confirm(true));
  auto replace = f.api.pending("updateIdentity");
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->arguments, "Dana");
  f.api.failWith(replace, "Database error: disk full");
  EXPECT_EQ(f.lastMessage(), "Failed to join: Database error: disk full");

  // Scanned: binary chunks, or text chunks holding the base64 form; both reach the question.
  for (const ShareData& payload : {ShareData{identityShareData(sampleIdentity())}, ShareData{ShareDataString{identityBase64()}}}) {
    f.page->takeScanned(payload);
    EXPECT_TRUE(f.dialog<ConfirmationDialog>()) << toString(payload).toStdString();
    // Cancelling closes this question before the next payload, so the next check can't be
    // satisfied by a dialog left open.
    ASSERT_TRUE(f.confirm(false));
  }
}

TEST(SelfContactPage, JoinMessagesForEmptyAndInvalidData) {
  Fixture f;
  f.page->setActive(true);
  f.api.succeed(f.api.pending("getSelfContactDisplay"), display("Eve"));
  QApplication::processEvents();
  setClipboard(QString());
  f.page->pasteInviteData();
  EXPECT_EQ(f.lastMessage(), "No data in clipboard");
  // One trailing newline is enough to make the invite invalid: the pasted text is decoded as it
  // stands, without trimming.
  setClipboard(identityBase64() + "\n");
  f.page->pasteInviteData();
  EXPECT_TRUE(f.lastMessage().startsWith("Invalid invite data: ")) << f.lastMessage().toStdString();
  // A longer text than the bare prefix proves that a reason follows it.
  EXPECT_GT(f.lastMessage().size(), QStringLiteral("Invalid invite data: ").size());
  f.page->takeScanned(ShareData{ShareDataString{QStringLiteral("not base64!")}});
  EXPECT_TRUE(f.lastMessage().startsWith("Error processing scanned data: ")) << f.lastMessage().toStdString();
  EXPECT_FALSE(f.dialog<ConfirmationDialog>());
  EXPECT_EQ(f.api.count("updateIdentity"), 0);

  // The page was left while the Join dialog was open: the flow ends there.
  setClipboard(identityBase64());
  QTest::mouseClick(f.page->joinButton()->button(), Qt::LeftButton);
  auto* choice = f.dialog<ChoiceDialog>();
  ASSERT_TRUE(choice);
  // The choice dialog was fetched while the page was visible, so its entry can still be clicked
  // after the page is hidden.
  f.page->hide();
  QTest::mouseClick(choice->entry(1), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(f.dialog<ConfirmationDialog>());
}

}  // namespace
}  // namespace fe
