// Drives the real window of the front end on a real X display against a real node, for the
// two-node lab run (tests/xvfb/remote_under_xvfb.sh). It plays one user with the window's own
// widgets: clicks, the clipboard, a drop of files on a card.
//
//   lab_driver owner WORKDIR   creates a dropnote, writes its share text to WORKDIR/share.txt,
//                              then waits until the files named in WORKDIR/expect.txt are among
//                              the dropnote's received files and writes WORKDIR/received.txt
//                              ("<name> <size>" per line)
//   lab_driver sender WORKDIR  pastes WORKDIR/share.txt into the add dialog, adds the remote
//                              dropnote, drops WORKDIR/drop/* on its card, confirms, waits until
//                              they are sent; then takes files shared by a second launch of the
//                              program on the share target screen and sends them there too
//
// Screenshots of the window go to WORKDIR/*.png. Exit status 0 on success; a line saying what
// failed otherwise.
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "main/shared_files_receiver.hpp"
#include "models/share_data.hpp"
#include "pages/remote_dropnotes_page.hpp"
#include "pages/share_target_page.hpp"
#include "services/protobuf_client.hpp"
#include "utils/console.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/navigation_bar.hpp"
#include "widgets/remote/pending_files_list.hpp"
#include "widgets/remote/remote_dialogs.hpp"
#include "widgets/remote/remote_dropnote_card.hpp"
#include "widgets/screen_stack.hpp"
#include "widgets/theme.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStyleHints>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <stdexcept>

namespace fe {
namespace {

[[noreturn]] void fail(const QString& what) { throw std::runtime_error(what.toStdString()); }

void waitFor(const std::function<bool()>& condition, int seconds, const QString& what) {
  if (!QTest::qWaitFor(condition, seconds * 1000)) fail(QStringLiteral("timed out waiting for ") + what);
}

QString readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).trimmed();
}

void writeFile(const QString& path, const QString& text) {
  QFile file(path + ".part");
  if (!file.open(QIODevice::WriteOnly)) fail("cannot write " + path);
  file.write(text.toUtf8());
  file.close();
  QFile::remove(path);
  file.rename(path);
}

void screenshot(QWidget* window, const QString& path) {
  QTest::qWait(300);  // let spinners and fades settle
  if (!window->grab().save(path)) fail("cannot save " + path);
  printLine("screenshot " + path);
}

template <class D>
D* visibleDialog(QWidget* under, const QString& what) {
  D* found = nullptr;
  waitFor([&] {
    for (D* d : under->findChildren<D*>()) {
      if (d->isVisible()) found = d;
    }
    return found != nullptr;
  }, 10, what);
  return found;
}

void owner(DropnoteApp& app, const QString& work) {
  AppBloc* bloc = app.bloc();
  waitFor([&] { return bloc->state().nodePeerId().has_value(); }, 60, "the initial load");
  bloc->add(CreateDropnote{"Holiday photos", "Drop them here", std::nullopt});
  waitFor([&] { return !bloc->state().dropnotes().isEmpty(); }, 30, "the new dropnote");
  const DropnotePtr dropnote = bloc->state().dropnotes().values().first();
  writeFile(work + "/share.txt", DropnoteShareData::forDropnote(*dropnote, *bloc->state().nodePeerId()).toJsonString());
  printLine("share text written");

  const QStringList expected = readFile(work + "/expect.txt").split('\n', Qt::SkipEmptyParts);
  auto received = [&] {
    const QList<ReceivedFile>* files = bloc->state().receivedFiles().find(dropnote->id());
    if (!files) return false;
    QStringList names;
    for (const ReceivedFile& f : *files) names << f.fileName();
    for (const QString& name : expected) {
      if (!names.contains(name)) return false;
    }
    return true;
  };
  // The bloc's own timer refreshes the received files of the page shown (every 10 s).
  waitFor(received, 240, "the received files " + expected.join(", "));
  QStringList lines;
  for (const ReceivedFile& f : *bloc->state().receivedFiles().find(dropnote->id())) {
    lines << QStringLiteral("%1 %2").arg(f.fileName()).arg(f.size());
  }
  writeFile(work + "/received.txt", lines.join('\n') + '\n');
  screenshot(&app, work + "/owner-my-dropnotes.png");
}

void sender(DropnoteApp& app, const QString& work, SharedFilesReceiver& receiver) {
  AppBloc* bloc = app.bloc();
  MyHomePage* home = app.homePage();
  waitFor([&] { return bloc->state().nodePeerId().has_value(); }, 60, "the initial load");
  waitFor([&] { return QFile::exists(work + "/share.txt"); }, 120, "the owner's share text");
  QGuiApplication::clipboard()->setText(readFile(work + "/share.txt"));

  QTest::mouseClick(home->navigationBar()->destination(1), Qt::LeftButton);
  auto* page = qobject_cast<RemoteDropnotesPage*>(home->page(ActivePage::remoteRequests));
  if (!page || !page->isVisible()) fail("the remote dropnotes page is not shown");
  screenshot(&app, work + "/remote-empty.png");

  QTest::mouseClick(page->addButton()->button(), Qt::LeftButton);
  auto* add = visibleDialog<AddRemoteDropnoteDialog>(page, "the add dialog");
  QTest::mouseClick(add->pasteButton(), Qt::LeftButton);
  if (add->nameField()->text() != "Holiday photos" || add->peerIdField()->text().isEmpty() ||
      add->dropnoteIdField()->text().isEmpty()) {
    fail("the paste did not fill the fields: " + add->nameField()->text());
  }
  if (!add->grab().save(work + "/add-dialog.png")) fail("cannot save the dialog's screenshot");
  QTest::mouseClick(add->addButton(), Qt::LeftButton);
  waitFor([&] { return page->cards().size() == 1; }, 30, "the new card");
  RemoteDropnoteCard* card = page->cards().first();
  const QString remoteId = card->remoteDropnote()->id();

  // Files dragged from the desktop onto the card.
  QList<QUrl> urls;
  const QDir drops(work + "/drop");
  for (const QString& name : drops.entryList(QDir::Files, QDir::Name)) urls << QUrl::fromLocalFile(drops.filePath(name));
  QMimeData mime;
  mime.setUrls(urls);
  RemoteDropnoteItem* item = page->item(remoteId);
  const QPoint at = item->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(item, &enter);
  if (!item->isHighlighted()) fail("the card is not framed while files are over it");
  screenshot(&app, work + "/remote-drag-over.png");
  QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(item, &dropped);
  auto* ask = visibleDialog<SendFilesDialog>(page, "the send confirmation");
  if (!ask->grab().save(work + "/send-dialog.png")) fail("cannot save the dialog's screenshot");
  QTest::mouseClick(ask->sendButton(), Qt::LeftButton);

  auto allSent = [&](int count) {
    const RemoteDropnotePtr* now = bloc->state().remoteDropnotes().find(remoteId);
    if (!now || (*now)->pendingFiles().size() != count) return false;
    return statusSummary((*now)->pendingFiles()) == StatusSummary::AllSent;
  };
  waitFor([&] { return allSent(static_cast<int>(urls.size())); }, 240, "the dropped files to be sent");
  card = page->cards().first();
  card->setExpanded(true);
  screenshot(&app, work + "/remote-sent.png");
  writeFile(work + "/sender-dropped.txt", "ok\n");

  // A second launch of the program with two files: one share target screen, in order.
  waitFor([&] { return app.screens()->depth() == 2; }, 120, "the share target screen of a second launch");
  auto* target = qobject_cast<ShareTargetPage*>(app.screens()->top());
  if (!target) fail("the top screen is not the share target page");
  writeFile(work + "/shared-paths.txt", target->paths().join('\n') + '\n');
  waitFor([&] { return target->shownBody() == "list" && target->card(remoteId); }, 60, "the share target's cards");
  screenshot(&app, work + "/share-target.png");
  QTest::mouseClick(target->card(remoteId), Qt::LeftButton, {}, QPoint(40, 20));
  if (!target->sendButton()) fail("no send button after a selection");
  screenshot(&app, work + "/share-target-selected.png");
  target->sendButton()->click();
  waitFor([&] { return app.screens()->depth() == 1; }, 10, "the share target screen to close");
  waitFor([&] { return allSent(static_cast<int>(urls.size()) + 2); }, 240, "the shared files to be sent");
  screenshot(&app, work + "/remote-all-sent.png");

  // Selection mode, as a user reaches it: a long press on a row, then a tap on another.
  PendingFilesList* list = page->cards().first()->pendingFilesList();
  if (!list || list->rows().size() != 4) fail("the pending files list is not shown with four files");
  PendingFileRow* row = list->rows().at(1);
  QTest::mousePress(row, Qt::LeftButton, {}, QPoint(60, 10));
  QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 200);
  QTest::mouseRelease(row, Qt::LeftButton, {}, QPoint(60, 10));
  QTest::mouseClick(list->rows().at(3), Qt::LeftButton, {}, QPoint(60, 10));
  if (list->headerTitle() != "2 selected") fail("selection mode shows: " + list->headerTitle());
  screenshot(&app, work + "/remote-selection.png");
  (void)receiver;
}

}  // namespace
}  // namespace fe

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  fe::theme::apply(application);
  if (argc != 3) {
    fe::printLine("usage: lab_driver owner|sender WORKDIR");
    return 2;
  }
  const QString role = QString::fromLocal8Bit(argv[1]);
  const QString work = QString::fromLocal8Bit(argv[2]);
  const fe::ClientSettings settings = fe::ClientSettings::fromEnvironment();
  fe::SharedFilesReceiver receiver(fe::SharedFilesReceiver::socketPathFor(settings.address));
  if (!receiver.listen()) {
    fe::printLine("cannot listen for shared files");
    return 1;
  }
  fe::ProtobufClient client(settings);
  int status = 0;
  {
    fe::DropnoteApp window(&client);
    window.homePage()->initSharingIntent(&receiver);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) {
      fe::printLine("the window was not exposed");
      return 1;
    }
    try {
      if (role == "owner") fe::owner(window, work);
      else fe::sender(window, work, receiver);
      fe::printLine("PASS " + role);
    } catch (const std::exception& e) {
      fe::printLine("FAIL " + role + ": " + QString::fromStdString(e.what()));
      status = 1;
    }
    window.shutdown();
    client.shutdown();
  }
  return status;
}
