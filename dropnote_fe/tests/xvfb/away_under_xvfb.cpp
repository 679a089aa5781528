// The window on a real X display beside a real node that is not there yet, goes away and comes
// back: this program runs inside a private network namespace with its own Xvfb server
// (pages_under_xvfb.sh runs it) and starts and stops dropnote_be there. It writes screenshots
// to $DROPNOTE_FE_ARTIFACTS to be looked at:
//   away-cannot-connect   the window started before the node: the notice with its spinner
//   away-connected        the node came up: the page, without the notice
//   away-status-running   the node status page of the running node
//   away-status-down      after the node stopped: "not answering", the last known start
//   away-status-restarted the node started again: running, with its new start time
//   away-create-failed    a create while the node is down: the dialog back with the typed text
//                         and the failure in its snack bar
//   away-first-frame      a fresh window over a node that has dropnotes, once loaded
//   away-share-qr, away-share-qr-min   "Share Contact" -> "Show QR Codes" at 960 x 720 and at
//                         the window's minimum size
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "pages/contacts_page.hpp"
#include "pages/my_dropnotes_page.hpp"
#include "pages/node_status_page.hpp"
#include "services/protobuf_client.hpp"
#include "support/qt_printing.hpp"
#include "support/run_task.hpp"
#include "widgets/share/share_dialog.hpp"
#include "widgets/snack_bar.hpp"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace fe {
namespace {

using namespace std::chrono_literals;
using testing::runFor;
using testing::runUntil;

constexpr int kPort = 50097;

// One node on a database that outlives its restarts.
struct Node {
  QTemporaryDir dir;
  std::unique_ptr<QProcess> process;

  void start() {
    process = std::make_unique<QProcess>();
    process->setProgram(qEnvironmentVariable("DROPNOTE_BE"));
    process->setArguments({"--db-path", dir.filePath("db/dropnote.db"), "--output-dir", dir.filePath("out"), "--port",
                           QString::number(kPort)});
    process->setStandardOutputFile(dir.filePath("stdout.log"), QIODevice::Append);
    process->setStandardErrorFile(dir.filePath("stderr.log"), QIODevice::Append);
    process->start();
  }
  void stop() {
    if (!process) return;
    process->terminate();
    if (!process->waitForFinished(10'000)) process->kill(), process->waitForFinished(5'000);
    process.reset();
  }
  ~Node() { stop(); }
};

// Paints of dropnote cards: one painted before the list has laid it out shows as a squashed row.
class CardPaints : public QObject {
 public:
  int painted = 0;
  QStringList squashed;
  CardPaints() { qApp->installEventFilter(this); }
  ~CardPaints() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      if (auto* card = qobject_cast<DropnoteCard*>(watched)) {
        ++painted;
        const QRect g = card->geometry();
        // The list's viewport: the width a laid-out row spans (less the list's margins).
        const int viewport = card->parentWidget()->parentWidget()->width();
        if (g.height() < card->minimumSizeHint().height() || g.width() + 24 != viewport) {
          squashed << QStringLiteral("%1x%2+%3+%4 in %5").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y()).arg(viewport);
        }
      }
    }
    return false;
  }
};

class AwayUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "run under Xvfb (pages_under_xvfb.sh)";
    artifacts = QDir(qEnvironmentVariable("DROPNOTE_FE_ARTIFACTS", QStringLiteral("/tmp/fe-away-artifacts")));
    artifacts.mkpath(QStringLiteral("."));
  }
  void screenshot(const QString& name) {
    runFor(400ms);
    const QString path = artifacts.filePath(name + QStringLiteral(".png"));
    EXPECT_EQ(QProcess::execute(QStringLiteral("/usr/bin/import"), {"-window", "root", path}), 0) << name.toStdString();
  }
  static std::unique_ptr<ProtobufClient> client() {
    return std::make_unique<ProtobufClient>(ClientSettings{QStringLiteral("127.0.0.1:%1").arg(kPort), std::chrono::seconds(5)});
  }
  static std::unique_ptr<DropnoteApp> openApp(ProtobufClient* client, QSize size) {
    auto app = std::make_unique<DropnoteApp>(client);
    app->resize(size);
    app->move(0, 0);
    app->show();
    return app;
  }
  QDir artifacts;
};

TEST_F(AwayUnderXvfb, TheWindowSaysWhenTheNodeIsAwayAndFollowsItBack) {
  Node node;
  auto rpc = client();
  auto app = openApp(rpc.get(), {960, 720});
  MyHomePage* home = app->homePage();
  AppBloc* bloc = app->bloc();

  // Started before the node: the notice, with the spinner, while the load retries.
  ASSERT_TRUE(runUntil([&] { return home->connectionNotice()->isVisible(); }, 30s));
  EXPECT_EQ(home->connectionNotice()->findChild<QLabel*>("connectionNoticeText")->text(),
            "Cannot connect to backend - is it running?");
  screenshot("away-cannot-connect");
  EXPECT_TRUE(home->connectionNotice()->isVisible()) << "the notice stays through the retries";

  node.start();
  ASSERT_TRUE(runUntil([&] { return !home->connectionNotice()->isVisible() && bloc->state().nodePeerId(); }, 60s))
      << "the window never reached the node";
  screenshot("away-connected");

  // The node status page: running, then not answering, then running since its new start.
  bloc->add(SetActivePage{ActivePage::nodeStatus});
  NodeStatusPage* status = home->nodeStatusPage();
  auto card = [&] { return status->findChild<NodeStatusCard*>(); };
  ASSERT_TRUE(runUntil([&] { return status->status() && !status->isLoading() && card(); }, 30s));
  ASSERT_TRUE(runUntil([&] {
    if (status->status()->state() == nodestatus::NodeStatus::RUNNING) return true;
    if (!status->isLoading()) status->refresh();
    return false;
  }, 60s)) << "the node never said it runs";
  const qint64 firstStart = status->status()->info().start_timestamp();
  EXPECT_EQ(card()->stateLine()->text(), "State: RUNNING");
  EXPECT_EQ(card()->startedLine()->text(), "Started: " + formatNodeTimestamp(firstStart));
  screenshot("away-status-running");

  node.stop();
  status->refresh();
  ASSERT_TRUE(runUntil([&] { return !status->isLoading(); }, 30s));
  EXPECT_EQ(card()->stateLine()->text(), "State: not answering");
  EXPECT_EQ(card()->startedLine()->text(), "Last known start: " + formatNodeTimestamp(firstStart));
  screenshot("away-status-down");

  // An action while the node is down says why it failed, and gives the typed text back.
  bloc->add(SetActivePage{ActivePage::myRequests});
  runFor(200ms);
  bloc->add(CreateDropnote{"Typed while away", "", std::nullopt});
  DropnoteDialog* back = nullptr;
  ASSERT_TRUE(runUntil([&] {
    back = app->findChild<DropnoteDialog*>();
    return back && back->isVisible() && SnackBarHost::find(back) && SnackBarHost::find(back)->isShowing();
  }, 30s));
  EXPECT_EQ(back->titleField()->text(), "Typed while away");
  EXPECT_TRUE(SnackBarHost::find(back)->currentText().startsWith("Failed to create dropnote: "))
      << SnackBarHost::find(back)->currentText().toStdString();
  EXPECT_TRUE(app->geometry().contains(back->geometry()));
  screenshot("away-create-failed");
  back->reject();

  node.start();
  bloc->add(SetActivePage{ActivePage::nodeStatus});
  ASSERT_TRUE(runUntil([&] {
    if (status->status() && status->status()->info().start_timestamp() > firstStart && !status->isLoading() &&
        status->status()->state() == nodestatus::NodeStatus::RUNNING) {
      return true;
    }
    if (!status->isLoading()) status->refresh();
    runFor(300ms);
    return false;
  }, 60s)) << "the restarted node was never shown";
  const qint64 secondStart = status->status()->info().start_timestamp();
  EXPECT_EQ(card()->stateLine()->text(), "State: RUNNING");
  EXPECT_EQ(card()->startedLine()->text(), "Started: " + formatNodeTimestamp(secondStart));
  screenshot("away-status-restarted");
  app->shutdown();
  app.reset();

  // A fresh window over a node with dropnotes: no card is ever painted before it is laid out.
  for (int i = 0; i < 5; ++i) {
    auto created = testing::finish(rpc->createDropnote(QStringLiteral("Dropnote %1").arg(i + 1), "Its description", std::nullopt));
    ASSERT_TRUE(created->value) << created->failureText().toStdString();
  }
  {
    CardPaints paints;
    auto fresh = openApp(rpc.get(), {960, 720});
    ASSERT_TRUE(runUntil([&] { return fresh->bloc()->state().dropnotes().size() == 5 && paints.painted >= 5; }, 30s));
    runFor(300ms);
    EXPECT_TRUE(paints.squashed.isEmpty()) << paints.squashed.join("; ").toStdString();
    screenshot("away-first-frame");

    // "Share Contact" -> "Show QR Codes": centred, inside the window, at the usual and the minimum size.
    fresh->bloc()->add(SetActivePage{ActivePage::contacts});
    auto* contacts = qobject_cast<ContactsPage*>(fresh->homePage()->page(ActivePage::contacts));
    for (const QSize size : {QSize(960, 720), QSize(480, 420)}) {
      fresh->resize(size);
      runFor(200ms);
      contacts->startShare();
      ShareDialog* share = nullptr;
      ASSERT_TRUE(runUntil([&] {
        for (auto* d : fresh->findChildren<ShareDialog*>()) {
          if (d->isVisible()) share = d;
        }
        return share != nullptr;
      }, 30s));
      QTest::mouseClick(share->findChild<QPushButton*>("shareShowQr"), Qt::LeftButton);
      runFor(300ms);
      EXPECT_EQ(share->mode(), ShareDialogMode::qrCode);
      const QRect window = fresh->geometry();
      EXPECT_TRUE(window.contains(share->geometry()))
          << size.width() << "x" << size.height() << ": dialog at " << share->geometry().x() << "," << share->geometry().y()
          << " " << share->width() << "x" << share->height();
      EXPECT_LE(std::abs(share->geometry().center().x() - window.center().x()), 2);
      EXPECT_LE(std::abs(share->geometry().center().y() - window.center().y()), 2);
      screenshot(size.width() == 960 ? "away-share-qr" : "away-share-qr-min");
      share->reject();
      runFor(200ms);
    }
    fresh->shutdown();
  }
}

}  // namespace
}  // namespace fe
