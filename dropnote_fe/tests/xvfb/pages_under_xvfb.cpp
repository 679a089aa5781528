// The owner's pages on a real X display against real nodes: this program runs inside a private
// network namespace with its own Xvfb server (pages_under_xvfb.sh) and starts two dropnote_be
// nodes there. It seeds node A, shows the real window and writes screenshots of the views a user
// meets (wide and narrow dropnote cards, the create dialog, contacts, identity, the invite
// dialog and its QR view, the scanner after one of two pieces) to $DROPNOTE_FE_ARTIFACTS; and it
// carries node A's contact card through the dialogs as QR images read back from the screen into
// node B's scanner, and checks that node B registered it.
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "pages/contacts_page.hpp"
#include "pages/my_dropnotes_page.hpp"
#include "pages/self_contact_page.hpp"
#include "services/protobuf_client.hpp"
#include "support/qt_printing.hpp"
#include "support/fake_node_api.hpp"
#include "support/run_task.hpp"
#include "utils/qr_code.hpp"
#include "widgets/confirmation_dialog.hpp"
#include "widgets/share/choice_dialog.hpp"
#include "widgets/share/qr_scanner_dialog.hpp"
#include "widgets/share/share_dialog.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace fe {
namespace {

using namespace std::chrono_literals;
using testing::runFor;
using testing::runUntil;

struct Node {
  int port;
  QTemporaryDir dir;
  QProcess process;
  std::unique_ptr<ProtobufClient> client;

  // `isolated`: in a network namespace of its own, nested in the test's (two nodes cannot share
  // the peer ports), its API reached through a relay on a Unix socket.
  Node(int apiPort, bool isolated) : port(apiPort) {
    const QStringList nodeArgs{"--db-path", dir.filePath("db/dropnote.db"), "--output-dir", dir.filePath("out"),
                               "--port", QString::number(port)};
    QString target = QStringLiteral("127.0.0.1:%1").arg(port);
    if (isolated) {
      const QString repo = qEnvironmentVariable("DROPNOTE_REPO");
      const QString socket = dir.filePath("api.sock");
      QStringList quoted;
      for (const QString& arg : QStringList{qEnvironmentVariable("DROPNOTE_BE")} + nodeArgs) quoted << "'" + arg + "'";
      const QString script = quoted.join(' ') + " & node=$!; /usr/bin/python3 '" + repo +
                             "/tests/e2e/nsbridge.py' '" + socket + "' 127.0.0.1 " + QString::number(port) +
                             " & bridge=$!; trap 'kill $node $bridge; wait' TERM; wait";
      process.setProgram(QStringLiteral("/bin/bash"));
      process.setArguments({repo + "/tools/netns.sh", "/bin/bash", "-c", script});
      target = "unix:" + socket;
    } else {
      process.setProgram(qEnvironmentVariable("DROPNOTE_BE"));
      process.setArguments(nodeArgs);
    }
    process.setStandardOutputFile(dir.filePath("stdout.log"));
    process.setStandardErrorFile(dir.filePath("stderr.log"));
    process.start();
    client = std::make_unique<ProtobufClient>(ClientSettings{target, std::chrono::seconds(5)});
  }
  ~Node() {
    client->shutdown();
    process.terminate();
    if (!process.waitForFinished(10'000)) process.kill(), process.waitForFinished(5'000);
  }
  // The node makes its identity while it starts: ask until it answers.
  std::optional<api::SelfContactPublicProto> card() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && process.state() != QProcess::NotRunning) {
      auto outcome = testing::finish(client->getShareableContactData());
      if (outcome->value) return outcome->value;
      runFor(300ms);
    }
    return std::nullopt;
  }
  QString log() {
    QFile file(dir.filePath("stdout.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(2000)) : QString();
  }
};

class PagesUnderXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a = new Node(50091, false);
    b = new Node(50092, true);
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
  }
  void SetUp() override {
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "run under Xvfb (pages_under_xvfb.sh)";
    ASSERT_TRUE(a->process.state() != QProcess::NotRunning) << a->process.errorString().toStdString();
    cardA = a->card();
    ASSERT_TRUE(cardA) << a->log().toStdString();
    cardB = b->card();
    ASSERT_TRUE(cardB) << b->log().toStdString();
    artifacts = QDir(qEnvironmentVariable("DROPNOTE_FE_ARTIFACTS", QStringLiteral("/tmp/fe-pages-artifacts")));
    artifacts.mkpath(QStringLiteral("."));
  }

  // The whole X screen, as a user sees it.
  void screenshot(const QString& name) {
    runFor(400ms);
    const QString path = artifacts.filePath(name + QStringLiteral(".png"));
    EXPECT_EQ(QProcess::execute(QStringLiteral("/usr/bin/import"), {"-window", "root", path}), 0) << name.toStdString();
  }

  template <class D>
  static D* openDialog(QWidget* window) {
    D* found = nullptr;
    runUntil([&] {
      for (D* d : window->findChildren<D*>()) {
        if (d->isVisible()) found = d;
      }
      return found != nullptr;
    }, 10s);
    return found;
  }

  static std::unique_ptr<DropnoteApp> openApp(Node* node, QSize size) {
    auto app = std::make_unique<DropnoteApp>(node->client.get());
    app->resize(size);
    app->move(0, 0);
    app->show();
    runUntil([&] { return app->bloc()->state().nodePeerId().has_value(); }, 30s);
    return app;
  }

  static inline Node* a = nullptr;
  static inline Node* b = nullptr;
  std::optional<api::SelfContactPublicProto> cardA;
  std::optional<api::SelfContactPublicProto> cardB;
  QDir artifacts;
};

TEST_F(PagesUnderXvfb, ScreenshotsOfTheOwnersViews) {
  // Seed node A: a public dropnote, an audience one with a long description, a paused one, and
  // node B as a contact.
  api::UpdateSelfContactNameRequest bob;
  bob.set_name("Bob");
  ASSERT_TRUE(testing::finish(b->client->updateSelfContactName(bob))->done);
  cardB = b->card();
  ASSERT_TRUE(cardB && cardB->name() == "Bob");
  auto registered = testing::finish(a->client->registerContact(*cardB));
  ASSERT_TRUE(registered->value) << registered->failureText().toStdString();
  auto contacts = testing::finish(a->client->getContacts());
  ASSERT_TRUE(contacts->value && !contacts->value->isEmpty());
  const QString contactId = contacts->value->first()->id();
  for (auto [title, description, audience] :
       std::vector<std::tuple<QString, QString, std::optional<QList<QString>>>>{
           {"Holiday photos", "", std::nullopt},
           {"Tax papers 2026", "Receipts, bank statements and the signed forms from the accountant, as PDF scans",
            QList<QString>{contactId}},
           {"Band recordings", "Raw takes from Saturday", std::nullopt}}) {
    auto made = testing::finish(a->client->createDropnote(title, description, audience));
    ASSERT_TRUE(made->value) << made->failureText().toStdString();
  }

  // Deleting a received file's record reaches the node's method: an id without a record is refused.
  auto noRecord = testing::finish(a->client->deleteReceivedFile(QStringLiteral("no-such-received-file")));
  EXPECT_TRUE(noRecord->done && !noRecord->value) << "the node reported success for a record it does not hold";

  auto app = openApp(a, {1180, 760});
  AppBloc* bloc = app->bloc();
  bloc->add(LoadInitialData{});
  ASSERT_TRUE(runUntil([&] { return bloc->state().dropnotes().size() == 3 && !bloc->state().isLoading(); }, 30s));
  // Pause the third through the page's own action.
  auto* dropnotes = qobject_cast<MyDropnotesPage*>(app->homePage()->page(ActivePage::myRequests));
  ASSERT_TRUE(dropnotes);
  dropnotes->toggleActive(dropnotes->cards().last()->dropnote());
  ASSERT_TRUE(runUntil([&] { return !bloc->state().dropnotes().values().last()->isActive() && !bloc->state().isLoading(); }, 30s));
  dropnotes->cards()[0]->toggleExpanded();
  screenshot("dropnotes-wide");
  EXPECT_TRUE(dropnotes->cards()[0]->showsInlineActions());

  app->resize(560, 760);
  runFor(300ms);
  screenshot("dropnotes-narrow");
  EXPECT_FALSE(dropnotes->cards()[1]->showsInlineActions()) << "the long description leaves no room inline";
  app->resize(1180, 760);

  dropnotes->startCreate();
  auto* create = openDialog<DropnoteDialog>(app.get());
  ASSERT_TRUE(create);
  create->titleField()->setText("Wedding videos");
  create->descriptionField()->setPlainText("Anything you filmed on the day");
  create->publicSwitch()->setChecked(false);
  screenshot("create-dialog");
  create->reject();

  bloc->add(SetActivePage{ActivePage::contacts});
  screenshot("contacts");

  bloc->add(SetActivePage{ActivePage::selfContact});
  ASSERT_TRUE(runUntil([&] { return bloc->state().selfContactName().has_value(); }, 30s));
  // Renamed through the page, as a user would.
  auto* identity = qobject_cast<SelfContactPage*>(app->homePage()->page(ActivePage::selfContact));
  identity->startEditing();
  identity->nameField()->setText("Alice");
  screenshot("identity-editing");
  identity->confirmName();
  ASSERT_TRUE(runUntil([&] { return bloc->state().selfContactName() == QStringLiteral("Alice"); }, 30s));
  screenshot("identity");

  identity->startInvite();
  auto* invite = openDialog<ShareDialog>(app.get());
  ASSERT_TRUE(invite);
  screenshot("invite-options");
  invite->setMode(ShareDialogMode::qrCode);
  screenshot("invite-qr");
  EXPECT_GE(invite->currentPixelsPerModule(), 2);
  // Too small a window for a readable code: the code shrinks, with no text about the window.
  app->resize(760, 520);
  runFor(300ms);
  screenshot("invite-qr-small-window");
  EXPECT_EQ(invite->currentPixelsPerModule(), 1);
  for (auto* label : invite->findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains(QStringLiteral("Enlarge")));
  app->resize(1180, 760);
  invite->reject();

  // Join with node B's identity pasted: the question before anything is replaced; cancelled.
  auto fullB = testing::finish(b->client->getFullSelfContact());
  ASSERT_TRUE(fullB->value);
  QApplication::clipboard()->setText(sharableString(identityShareData(*fullB->value)));
  identity->pasteInviteData();
  auto* question = openDialog<ConfirmationDialog>(app.get());
  ASSERT_TRUE(question);
  screenshot("join-confirmation");
  question->cancelButton()->click();
  runFor(300ms);
  EXPECT_EQ(bloc->state().selfContactName(), QStringLiteral("Alice")) << "a cancelled join replaces nothing";

  // The scanner after the first of the two pieces of node B's card.
  auto* contactsPage = qobject_cast<ContactsPage*>(app->homePage()->page(ActivePage::contacts));
  bloc->add(SetActivePage{ActivePage::contacts});
  contactsPage->startAdd();
  auto* choice = openDialog<ChoiceDialog>(app.get());
  ASSERT_TRUE(choice);
  screenshot("add-contact-choice");
  choice->entry(0)->click();
  auto* scanner = openDialog<QRScannerDialog>(app.get());
  ASSERT_TRUE(scanner);
  screenshot("scanner-no-camera");
  const auto chunks = splitToChunks(ShareData{contactCardShareData(*cardB)});
  ASSERT_EQ(chunks.size(), 2u);
  scanner->handleDetection(chunkContent(chunks[0]));
  screenshot("scanner-one-of-two");
  runUntil([&] { return !scanner->isPaused(); }, 3s);
  screenshot("scanner-after-pause");
  scanner->reject();
  app->shutdown();
}

// Node A's contact card shown as QR codes by A's share dialog, read back from the drawn images,
// scanned by B's scanner dialog and registered on node B.
TEST_F(PagesUnderXvfb, ContactCardTravelsAsQrImagesFromOneNodeToAnother) {
  auto appA = openApp(a, {1180, 760});
  auto* contactsA = qobject_cast<ContactsPage*>(appA->homePage()->page(ActivePage::contacts));
  appA->bloc()->add(SetActivePage{ActivePage::contacts});
  contactsA->startShare();
  auto* share = openDialog<ShareDialog>(appA.get());
  ASSERT_TRUE(share);
  share->setMode(ShareDialogMode::qrCode);
  QList<QByteArray> contents;
  for (int i = 0; i < share->chunkCount(); ++i) {
    share->setIndex(i);
    runFor(200ms);
    if (i == 0) screenshot("share-contact-qr");
    // What the window shows, grabbed from the screen's copy of the label.
    const QImage shown = share->findChild<QLabel*>("shareQrImage")->grab().toImage();
    const auto content = decodeQrImage(shown);
    ASSERT_TRUE(content) << "code " << i << " does not decode from the screen";
    contents.append(*content);
  }
  ASSERT_EQ(contents.size(), 2);
  share->reject();
  appA->shutdown();
  appA.reset();

  auto appB = openApp(b, {1180, 760});
  AppBloc* blocB = appB->bloc();
  blocB->add(SetActivePage{ActivePage::contacts});
  auto* contactsB = qobject_cast<ContactsPage*>(appB->homePage()->page(ActivePage::contacts));
  contactsB->startAdd();
  auto* choice = openDialog<ChoiceDialog>(appB.get());
  ASSERT_TRUE(choice);
  choice->entry(0)->click();
  auto* scanner = openDialog<QRScannerDialog>(appB.get());
  ASSERT_TRUE(scanner);
  QPointer<QRScannerDialog> alive(scanner);
  // In reverse order, as a user may well scan them.
  for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
    ASSERT_TRUE(alive);
    runUntil([&] { return !alive || !alive->isPaused(); }, 3s);
    scanner->handleDetection(*it);
  }
  const QString nameA = QString::fromStdString(cardA->name());
  ASSERT_TRUE(runUntil([&] {
    for (const ContactPtr& c : blocB->state().contacts().values()) {
      if (c->id() == QString::fromStdString(cardA->contact_id())) return true;
    }
    return false;
  }, 30s)) << "node B never listed node A's contact";
  screenshot("contacts-after-scan");
  auto listed = testing::finish(b->client->getContacts());
  ASSERT_TRUE(listed->value);
  bool found = false;
  for (const ContactPtr& c : *listed->value) found |= c->id() == QString::fromStdString(cardA->contact_id()) && c->name() == nameA;
  EXPECT_TRUE(found) << "node B holds node A's card under its id and name";
  appB->shutdown();
}

// Received files cannot arrive here (no transfer runs in this test), so this card's come from the
// fake NodeApi; the window and the display are the real ones.
TEST(PagesUnderXvfbWithFakeFiles, ACardWithReceivedFilesExpanded) {
  ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty());
  testing::FakeNodeApi api;
  AppBloc bloc(&api, {.refreshInterval = std::chrono::hours(1), .retryDelay = std::chrono::hours(1)});
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* page = new MyDropnotesPage(&bloc);
  layout->addWidget(page);
  window.resize(900, 700);
  window.move(0, 0);
  window.show();
  const auto file = [](const QString& id, const QString& name, qint64 size) {
    return ReceivedFile(id, "c1", "d1", name, "/out/" + name, size, QDateTime::currentDateTime(), true);
  };
  api.answerNext("getContacts", QList<ContactPtr>{});
  api.answerNext("getDropnotes", QList<DropnotePtr>{std::make_shared<const PublicDropnote>("d1", "Holiday photos", "From everyone who was there", true)});
  api.answerNext("getAllRemoteDropnotes", QList<RemoteDropnotePtr>{});
  api.answerNext("getNodePeerId", QStringLiteral("12D3KooWExample"));
  api.answerNext("getReceivedFiles", QList<ReceivedFile>{file("f1", "beach.jpg", 2'480'113), file("f2", "notes.txt", 640),
                                                           file("f3", "sunset-panorama-final-final.tiff", 48'213'000)});
  bloc.add(LoadInitialData{});
  runFor(200ms);
  ASSERT_EQ(page->cards().size(), 1);
  page->cards()[0]->toggleExpanded();
  QDir artifacts(qEnvironmentVariable("DROPNOTE_FE_ARTIFACTS", QStringLiteral("/tmp/fe-pages-artifacts")));
  runFor(400ms);
  EXPECT_EQ(QProcess::execute(QStringLiteral("/usr/bin/import"), {"-window", "root", artifacts.filePath("dropnote-files.png")}), 0);
  bloc.close();
  api.failAll();
}

}  // namespace
}  // namespace fe
