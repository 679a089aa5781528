// Offscreen tests of the Contacts page against the call-holding fake NodeApi: its states, adding a
// contact by paste and by scan (through the Add dialog), sharing the own card, renaming and
// deleting, with the messages each outcome shows.
#include "pages/contacts_page.hpp"

#include "page_fixture.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/share/choice_dialog.hpp"
#include "widgets/share/qr_scanner_dialog.hpp"
#include "widgets/share/share_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace fe {
namespace {

using namespace std::chrono_literals;

using testing::contact;
using testing::sampleCard;
using testing::setClipboard;
using Fixture = testing::PageFixture<ContactsPage>;

// The text form of the sample card, used both as clipboard input and as the text the share dialog
// is expected to offer.
QString cardBase64() { return encodeBase64(QByteArray::fromStdString(sampleCard().SerializeAsString())); }

// Covers the three things the page can show: the empty text, the list, and the progress indicator
// during a rename.
TEST(ContactsPage, ProgressWhileLoadingThenEmptyTextOrOneCardPerContact) {
  Fixture f;
  f.load({}, {});
  EXPECT_EQ(f.page->shown(), ContactsPage::Shown::empty);
  EXPECT_EQ(f.page->findChild<QLabel*>("contactsEmpty")->text(), "No contacts found");
  EXPECT_TRUE(f.page->addButton()->isVisible() && f.page->shareButton()->isVisible());
  EXPECT_EQ(f.page->addButton()->label(), "Add");
  EXPECT_EQ(f.page->shareButton()->label(), "Share");

  f.load({contact("c1", "Ann"), contact("c2", "Bo")}, {});
  ASSERT_EQ(f.page->shown(), ContactsPage::Shown::list);
  ASSERT_EQ(f.page->cards().size(), 2);
  EXPECT_EQ(f.page->cards()[0]->contact()->name(), "Ann");
  EXPECT_EQ(f.page->cards()[0]->editButton()->toolTip(), "Edit Contact");
  EXPECT_EQ(f.page->cards()[0]->deleteButton()->toolTip(), "Delete Contact");

  // A rename in flight holds a loading token: the list gives way to the progress indicator.
  f.bloc->add(UpdateContact{contact("c1", "Ann B")});
  // Checked without running the event loop first, so the progress indicator has to be up by the
  // time add() returns.
  EXPECT_EQ(f.page->shown(), ContactsPage::Shown::progress);
  f.api.succeed(f.api.pending("updateContact"), contact("c1", "Ann B"));
  QApplication::processEvents();
  EXPECT_EQ(f.page->shown(), ContactsPage::Shown::list);
}

// Runs one accepted paste through the real dialog, then calls pasteContactData() directly for the
// rejected inputs and for a refusal by the node.
TEST(ContactsPage, PastingACardRegistersItOrSaysWhyNot) {
  Fixture f;
  f.load({}, {});
  // Through the Add dialog's second entry.
  setClipboard(cardBase64());
  QTest::mouseClick(f.page->addButton()->button(), Qt::LeftButton);
  auto* choice = f.dialog<ChoiceDialog>();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->windowTitle(), "Add Contact");
  EXPECT_EQ(choice->entry(0)->text(), "Scan QR Code");
  EXPECT_EQ(choice->entry(1)->text(), "Paste Contact Data");
  QTest::mouseClick(choice->entry(1), Qt::LeftButton);
  QApplication::processEvents();
  auto registration = f.api.pending("registerContact");
  ASSERT_TRUE(registration);
  // The name comes out of the decoded card, which shows that the clipboard text was parsed before
  // the call.
  EXPECT_EQ(registration->arguments, "Carol");
  f.api.succeed(registration, true);
  // A successful registration is followed by a reload of the contacts, and the list is built from
  // this reply. The fake holds the call until it is answered here.
  f.api.succeed(f.api.pending("getContacts"), QList<ContactPtr>{contact("contact-Carol", "Carol")});
  EXPECT_EQ(f.lastMessage(), "Contact added successfully");
  EXPECT_EQ(f.page->cards().size(), 1);

  struct Case {
    QString clipboard;
    QString message;  // its start
  };
  // The second case is a valid card plus a newline, so the text is not trimmed before decoding. In
  // the third, the text is well-formed base64 but its bytes are not a card.
  for (const Case& c : {Case{QString(), "No data in clipboard"},
                        Case{cardBase64() + "\n", "Invalid contact data: "},
                        Case{QStringLiteral("AAAA"), "Invalid contact data: "}}) {
    setClipboard(c.clipboard);
    f.page->pasteContactData();
    const QString shown = f.lastMessage();
    EXPECT_TRUE(shown.startsWith(c.message)) << shown.toStdString();
    // A message ending in a colon and space is a prefix that must be followed by detail; the one
    // for an empty clipboard is complete as it stands.
    if (c.message.endsWith(": ")) {
      EXPECT_GT(shown.size(), c.message.size()) << "a failure names its error";
    }
  }
  EXPECT_EQ(f.api.count("registerContact"), 1) << "nothing invalid reached the node";

  setClipboard(cardBase64());
  f.page->pasteContactData();
  f.api.failWith(f.api.pending("registerContact"), "Database error: contact exists");
  // On the paste route a refusal by the node carries the same prefix as unreadable data; the scan
  // route words it differently.
  EXPECT_EQ(f.lastMessage(), "Invalid contact data: Database error: contact exists");
}

// Calls takeScanned() with each kind of answer first, then repeats the accepted case through the
// scanner dialog to check that the two are wired together.
TEST(ContactsPage, ScannedCardsMustBeBinaryChunks) {
  Fixture f;
  f.load({}, {});
  f.page->takeScanned(ShareData{ShareDataString{cardBase64()}});
  EXPECT_EQ(f.lastMessage(), "Invalid contact data format") << "even when the text is the card's base64 form";
  f.page->takeScanned(std::nullopt);
  // The count is still the one message from the rejected text above.
  EXPECT_EQ(f.messages->all().size(), 1) << "a cancelled scan says nothing";

  // The same card in binary form passes the format check and gets as far as the node, whose
  // refusal is then reported.
  f.page->takeScanned(ShareData{contactCardShareData(sampleCard())});
  f.api.failWith(f.api.pending("registerContact"), "refused");
  EXPECT_EQ(f.lastMessage(), "Error adding contact: refused");
  // These two bytes are binary, so they pass the format check, but they form an unfinished
  // protobuf varint and parsing fails.
  f.page->takeScanned(ShareData{ShareDataBinary{QByteArray("\xff\xff", 2)}});
  EXPECT_TRUE(f.lastMessage().startsWith("Error adding contact: ")) << f.lastMessage().toStdString();

  // The scanner opens from the Add dialog's first entry.
  QTest::mouseClick(f.page->addButton()->button(), Qt::LeftButton);
  QTest::mouseClick(f.dialog<ChoiceDialog>()->entry(0), Qt::LeftButton);
  QApplication::processEvents();
  auto* scanner = f.dialog<QRScannerDialog>();
  ASSERT_TRUE(scanner);
  // Feeds the dialog what a camera would deliver: the contents of the card's chunks, one after
  // another.
  const auto chunks = splitToChunks(ShareData{contactCardShareData(sampleCard())});
  for (const auto& chunk : chunks) {
    scanner->handleDetection(chunkContent(chunk));
    // The next chunk waits until the scanner has closed or left its pause, for at most three
    // seconds.
    testing::runUntil([&] { return !scanner->isVisible() || !scanner->isPaused(); }, 3s);
  }
  // Lets the dialog's result reach the page before the registration is looked for.
  QApplication::processEvents();
  auto registration = f.api.pending("registerContact");
  ASSERT_TRUE(registration) << "the scanned card is registered";
  f.api.succeed(registration, true);
  f.api.succeed(f.api.pending("getContacts"), QList<ContactPtr>{});
  EXPECT_EQ(f.lastMessage(), "Contact added successfully");
}

// Fails the first request and answers the second, so it also shows that the button works again
// after an error.
TEST(ContactsPage, ShareOpensTheOwnCardOrSaysWhyNot) {
  Fixture f;
  f.load({}, {});
  QTest::mouseClick(f.page->shareButton()->button(), Qt::LeftButton);
  f.api.failWith(f.api.pending("getShareableContactData"), "No sharable contact data available");
  EXPECT_EQ(f.lastMessage(), "Error sharing contact: No sharable contact data available");

  QTest::mouseClick(f.page->shareButton()->button(), Qt::LeftButton);
  f.api.succeed(f.api.pending("getShareableContactData"), sampleCard());
  QApplication::processEvents();
  auto* dialog = f.dialog<ShareDialog>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Share Contact");
  EXPECT_EQ(dialog->mode(), ShareDialogMode::options);
  // The own card is meant to be handed out, so it has no warning, unlike the identity page, which
  // passes one to the same kind of dialog.
  EXPECT_FALSE(dialog->findChild<QWidget*>("shareWarning"));
  // What is shared here is exactly what the paste test feeds in, so one user's shared text can be
  // pasted by another.
  EXPECT_EQ(dialog->sharableText(), cardBase64());
}

// Goes through the edit dialog three ways, empty name, spaces and cancel, then through both
// answers to the delete question.
TEST(ContactsPage, RenameNeedsANameAndDeleteAsksFirst) {
  Fixture f;
  f.load({contact("c1", "Ann")}, {});
  QTest::mouseClick(f.page->cards()[0]->editButton(), Qt::LeftButton);
  auto* dialog = f.dialog<ContactDialog>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), "Edit Contact");
  EXPECT_EQ(dialog->nameField()->text(), "Ann");
  dialog->nameField()->clear();
  // An empty name keeps the dialog open with the error visible, so the user can correct it in
  // place.
  dialog->save();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->nameError()->isVisible());
  EXPECT_EQ(dialog->nameError()->text(), "Required");
  dialog->nameField()->setText("   ");
  dialog->save();
  QApplication::processEvents();
  auto rename = f.api.pending("updateContact");
  ASSERT_TRUE(rename) << "a name of spaces is sent";
  // The fake records the contact's id for this call, so the check covers which contact was renamed
  // and not the new name.
  EXPECT_EQ(rename->arguments, "c1");
  f.api.succeed(rename, contact("c1", "   "));
  QApplication::processEvents();

  QTest::mouseClick(f.page->cards()[0]->editButton(), Qt::LeftButton);
  f.dialog<ContactDialog>()->reject();
  QApplication::processEvents();
  // The count stays at the one call made by the rename above.
  EXPECT_EQ(f.api.count("updateContact"), 1) << "Cancel changes nothing";

  QTest::mouseClick(f.page->cards()[0]->deleteButton(), Qt::LeftButton);
  auto* question = f.dialog<ConfirmationDialog>();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->windowTitle(), "Delete Contact");
  EXPECT_EQ(question->message(), "Are you sure you want to delete this contact?");
  question->reject();  // as tapping outside
  QApplication::processEvents();
  // Dismissing the question counts as a no, so nothing may have reached the node.
  EXPECT_EQ(f.api.count("deleteContact"), 0);
  QTest::mouseClick(f.page->cards()[0]->deleteButton(), Qt::LeftButton);
  // The delete call has to appear after the yes, carrying the id of the card whose button was
  // clicked.
  ASSERT_TRUE(f.confirm(true));
  ASSERT_TRUE(f.api.pending("deleteContact"));
  EXPECT_EQ(f.api.pending("deleteContact")->arguments, "c1");
}

}  // namespace
}  // namespace fe
