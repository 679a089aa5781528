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
//   lab_driver audience-owner WORKDIR, lab_driver audience-sender WORKDIR
//                              (tests/xvfb/audience_under_xvfb.sh) the order in which people meet:
//                              the sender first drops WORKDIR/public/* on the owner's public
//                              dropnote, then both import each other's contact card by share
//                              code, the owner makes a dropnote for the sender alone, and the
//                              sender drops WORKDIR/audience/* on it: it must be accepted (the
//                              owner writes WORKDIR/received.txt as above)
//
// Share codes go from one window to the other through files named after what they hold
// (WORKDIR/<what>.txt): the clipboard of one display, carried by the user to the other.
//
// Screenshots of the window go to WORKDIR/*.png. Exit status 0 on success; a line saying what
// failed otherwise.
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "main/shared_files_receiver.hpp"
#include "models/share_data.hpp"
#include "pages/contacts_page.hpp"
#include "pages/my_dropnotes_page.hpp"
#include "pages/remote_dropnotes_page.hpp"
#include "pages/self_contact_page.hpp"
#include "pages/share_target_page.hpp"
#include "services/protobuf_client.hpp"
#include "utils/console.hpp"
#include "widgets/floating_action_button.hpp"
#include "widgets/navigation_bar.hpp"
#include "widgets/remote/pending_files_list.hpp"
#include "widgets/remote/remote_dialogs.hpp"
#include "widgets/remote/remote_dropnote_card.hpp"
#include "widgets/share/choice_dialog.hpp"
#include "widgets/share/share_dialog.hpp"
#include "widgets/screen_stack.hpp"
#include "widgets/theme.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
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

// What the user copied on one display, handed to the other through WORKDIR/<what>.txt.
void handOver(const QString& work, const QString& what) {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isEmpty()) fail("nothing was copied for " + what);
  writeFile(work + "/" + what + ".txt", text);
  printLine(what + " handed over");
}
void takeOver(const QString& work, const QString& what, int seconds) {
  waitFor([&] { return QFile::exists(work + "/" + what + ".txt"); }, seconds, what);
  QGuiApplication::clipboard()->setText(readFile(work + "/" + what + ".txt"));
}

template <class Page>
Page* showPage(DropnoteApp& app, ActivePage which) {
  MyHomePage* home = app.homePage();
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    if (kPages[i].page == which) QTest::mouseClick(home->navigationBar()->destination(static_cast<int>(i)), Qt::LeftButton);
  }
  auto* page = qobject_cast<Page*>(home->page(which));
  if (!page || !page->isVisible()) fail(QStringLiteral("the page %1 is not shown").arg(static_cast<int>(which)));
  return page;
}

// The add dialog filled from the clipboard; returns the new remote dropnote's id.
QString addRemoteDropnoteFromClipboard(RemoteDropnotesPage* page, const QString& name, const QString& shot) {
  const auto before = page->cards().size();
  QTest::mouseClick(page->addButton()->button(), Qt::LeftButton);
  auto* add = visibleDialog<AddRemoteDropnoteDialog>(page, "the add dialog");
  QTest::mouseClick(add->pasteButton(), Qt::LeftButton);
  if (add->nameField()->text() != name || add->peerIdField()->text().isEmpty() || add->dropnoteIdField()->text().isEmpty()) {
    fail("the paste did not fill the fields: " + add->nameField()->text());
  }
  if (!shot.isEmpty() && !add->grab().save(shot)) fail("cannot save the dialog's screenshot");
  QTest::mouseClick(add->addButton(), Qt::LeftButton);
  waitFor([&] { return page->cards().size() == before + 1; }, 30, "the new card");
  for (RemoteDropnoteCard* card : page->cards()) {
    if (card->remoteDropnote()->name() == name) return card->remoteDropnote()->id();
  }
  fail("no card named " + name);
}

// Files dragged from the desktop onto the card and sent through the confirmation; the
// screenshots while they are over it and of the dialog go to `shots` + "-drag-over.png" and
// "-send-dialog.png" where `shots` is set.
QList<QUrl> dropOnCard(DropnoteApp& app, RemoteDropnotesPage* page, const QString& remoteId, const QString& folder,
                       const QString& shots) {
  QList<QUrl> urls;
  const QDir drops(folder);
  for (const QString& name : drops.entryList(QDir::Files, QDir::Name)) urls << QUrl::fromLocalFile(drops.filePath(name));
  QMimeData mime;
  mime.setUrls(urls);
  RemoteDropnoteItem* item = page->item(remoteId);
  const QPoint at = item->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(item, &enter);
  if (!item->isHighlighted()) fail("the card is not framed while files are over it");
  if (!shots.isEmpty()) screenshot(&app, shots + "-drag-over.png");
  QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(item, &dropped);
  auto* ask = visibleDialog<SendFilesDialog>(page, "the send confirmation");
  if (!shots.isEmpty() && !ask->grab().save(shots + "-send-dialog.png")) fail("cannot save the dialog's screenshot");
  QTest::mouseClick(ask->sendButton(), Qt::LeftButton);
  return urls;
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
  waitFor([&] { return bloc->state().nodePeerId().has_value(); }, 60, "the initial load");
  waitFor([&] { return QFile::exists(work + "/share.txt"); }, 120, "the owner's share text");
  QGuiApplication::clipboard()->setText(readFile(work + "/share.txt"));

  auto* page = showPage<RemoteDropnotesPage>(app, ActivePage::remoteRequests);
  screenshot(&app, work + "/remote-empty.png");
  const QString remoteId = addRemoteDropnoteFromClipboard(page, "Holiday photos", work + "/add-dialog.png");
  RemoteDropnoteCard* card = page->cards().first();
  const QList<QUrl> urls = dropOnCard(app, page, remoteId, work + "/drop", work + "/remote");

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

// ---- The audience run ----

// The user's own name, as the identity page edits it: the other user's contacts show it.
void rename(DropnoteApp& app, const QString& name) {
  auto* identity = showPage<SelfContactPage>(app, ActivePage::selfContact);
  waitFor([&] { return app.bloc()->state().selfContactName().has_value(); }, 30, "the own name");
  identity->startEditing();
  identity->nameField()->setText(name);
  identity->confirmName();
  waitFor([&] { return app.bloc()->state().selfContactName() == name; }, 30, "the new name " + name);
}

// Copies this user's contact card as the contacts page offers it: Share, then Copy to Clipboard.
void copyOwnCard(DropnoteApp& app) {
  auto* contacts = showPage<ContactsPage>(app, ActivePage::contacts);
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(contacts->shareButton()->button(), Qt::LeftButton);
  auto* share = visibleDialog<ShareDialog>(&app, "the share dialog");
  auto* copy = share->findChild<QPushButton*>(QStringLiteral("shareCopy"));
  if (!copy) fail("the share dialog has no Copy to Clipboard");
  QTest::mouseClick(copy, Qt::LeftButton);
  waitFor([] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 10, "the card on the clipboard");
}

// Adds the contact on the clipboard as the contacts page offers it: Add, then Paste Contact Data.
void pasteContact(DropnoteApp& app, const QString& name) {
  auto* contacts = showPage<ContactsPage>(app, ActivePage::contacts);
  QTest::mouseClick(contacts->addButton()->button(), Qt::LeftButton);
  auto* choice = visibleDialog<ChoiceDialog>(&app, "the add contact choice");
  QTest::mouseClick(choice->entry(1), Qt::LeftButton);
  waitFor([&] {
    for (const ContactPtr& c : app.bloc()->state().contacts().values()) {
      if (c->name() == name) return true;
    }
    return false;
  }, 30, "the contact " + name);
}

// Makes a dropnote with the create dialog (public, or for the named contacts) and copies its
// share code from its card.
DropnotePtr createAndCopy(DropnoteApp& app, const QString& work, const QString& title, const QStringList& audience) {
  AppBloc* bloc = app.bloc();
  auto* page = showPage<MyDropnotesPage>(app, ActivePage::myRequests);
  QTest::mouseClick(page->createButton()->button(), Qt::LeftButton);
  auto* dialog = visibleDialog<DropnoteDialog>(&app, "the create dialog");
  dialog->titleField()->setText(title);
  if (!audience.isEmpty()) {
    dialog->publicSwitch()->setChecked(false);
    for (const ContactPtr& c : bloc->state().contacts().values()) {
      if (!audience.contains(c->name())) continue;
      QCheckBox* box = dialog->contactBox(c->id());
      if (!box || !box->isVisible()) fail("the create dialog offers no box for " + c->name());
      box->setChecked(true);
    }
  }
  QTest::qWait(300);
  if (!dialog->grab().save(work + "/owner-create-" + (audience.isEmpty() ? "public" : "audience") + ".png")) {
    fail("cannot save the dialog's screenshot");
  }
  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dropnoteSave")), Qt::LeftButton);
  DropnotePtr made;
  waitFor([&] {
    for (const DropnotePtr& d : bloc->state().dropnotes().values()) {
      if (d->title() == title) made = d;
    }
    return made && page->card(made->id());
  }, 30, "the dropnote " + title);
  // Copy to Clipboard: in the card's row when it has room, else in its share menu.
  QGuiApplication::clipboard()->clear();
  QToolButton* copy = nullptr;
  QAction* menuCopy = nullptr;
  const bool offered = QTest::qWaitFor([&] {
    DropnoteCard* card = page->card(made->id());
    if (!card) return false;
    for (QToolButton* b : card->findChildren<QToolButton*>()) {
      if (b->toolTip() == "Copy to Clipboard" && b->isVisible()) copy = b;
    }
    auto* menuButton = card->findChild<QToolButton*>(QStringLiteral("dropnoteShareMenu"));
    if (menuButton && menuButton->isVisible() && menuButton->menu()) {
      for (QAction* action : menuButton->menu()->actions()) {
        if (action->text() == "Copy to Clipboard") menuCopy = action;
      }
    }
    return copy || menuCopy;
  }, 10'000);
  if (!offered) {
    screenshot(&app, work + "/owner-no-copy.png");
    fail("the card of " + title + " offers no Copy to Clipboard");
  }
  if (copy) {
    QTest::mouseClick(copy, Qt::LeftButton);
  } else {
    menuCopy->trigger();
  }
  waitFor([] { return !QGuiApplication::clipboard()->text().isEmpty(); }, 10, "the share code on the clipboard");
  return made;
}

// Waits until the dropnote's card lists the files named in `names` among its received files.
void waitReceived(DropnoteApp& app, const DropnotePtr& dropnote, const QStringList& names, const QString& shot) {
  auto* page = showPage<MyDropnotesPage>(app, ActivePage::myRequests);
  DropnoteCard* card = page->card(dropnote->id());
  if (!card->isExpanded()) card->toggleExpanded();
  // The bloc's own timer refreshes the received files of the page shown (every 10 s).
  waitFor([&] {
    QStringList shown;
    for (QLabel* label : card->filesArea()->findChildren<QLabel*>()) {
      if (label->isVisible()) shown << label->text();
    }
    return std::all_of(names.begin(), names.end(), [&](const QString& n) { return shown.contains(n); });
  }, 120, "the received files " + names.join(", ") + " on the card of " + dropnote->title());
  screenshot(&app, shot);
}

QStringList fileNames(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

void audienceOwner(DropnoteApp& app, const QString& work) {
  AppBloc* bloc = app.bloc();
  waitFor([&] { return bloc->state().nodePeerId().has_value(); }, 60, "the initial load");
  rename(app, "Alice");
  const DropnotePtr open = createAndCopy(app, work, "Open inbox", {});
  handOver(work, "public-share");
  // The sender's first file arrives before the two know each other: a session now exists.
  waitReceived(app, open, fileNames(work + "/public"), work + "/owner-public-received.png");

  takeOver(work, "sender-card", 120);
  pasteContact(app, "Bob");
  copyOwnCard(app);
  handOver(work, "owner-card");
  screenshot(&app, work + "/owner-contacts.png");

  const DropnotePtr forBob = createAndCopy(app, work, "For Bob", {"Bob"});
  handOver(work, "audience-share");
  waitReceived(app, forBob, fileNames(work + "/audience"), work + "/owner-audience-received.png");
  QStringList lines;
  for (const ReceivedFile& f : *bloc->state().receivedFiles().find(forBob->id())) {
    lines << QStringLiteral("%1 %2 %3").arg(f.fileName()).arg(f.size()).arg(f.verifiedSender() ? "verified" : "unverified");
  }
  writeFile(work + "/received.txt", lines.join('\n') + '\n');
}

// Waits until every file on the remote dropnote's card is settled; fails unless all are sent,
// and checks what the rows show.
void waitAccepted(DropnoteApp& app, RemoteDropnotesPage* page, const QString& remoteId, int count, const QString& shot) {
  AppBloc* bloc = app.bloc();
  auto settled = [&] {
    const RemoteDropnotePtr* now = bloc->state().remoteDropnotes().find(remoteId);
    if (!now || (*now)->pendingFiles().size() != count) return false;
    for (const PendingFilePtr& f : (*now)->pendingFiles()) {
      if (f->sendStatus() == api::PENDING || f->sendStatus() == api::SENDING) return false;
    }
    return true;
  };
  waitFor(settled, 120, "the dropped files to be settled");
  RemoteDropnoteCard* card = nullptr;
  for (RemoteDropnoteCard* c : page->cards()) {
    if (c->remoteDropnote()->id() == remoteId) card = c;
  }
  card->setExpanded(true);
  screenshot(&app, shot);
  PendingFilesList* list = card->pendingFilesList();
  if (!list || list->rows().size() != count) fail("the card does not list its files");
  for (PendingFileRow* row : list->rows()) {
    auto* sign = qobject_cast<IconLabel*>(row->statusSign());
    if (row->subtitle() != "SUCCESS" || !sign || sign->icon() != MaterialIcon::CheckCircle) {
      fail(row->title() + " shows " + row->subtitle() + " instead of being accepted");
    }
  }
}

void audienceSender(DropnoteApp& app, const QString& work) {
  AppBloc* bloc = app.bloc();
  waitFor([&] { return bloc->state().nodePeerId().has_value(); }, 60, "the initial load");
  rename(app, "Bob");

  takeOver(work, "public-share", 120);
  auto* page = showPage<RemoteDropnotesPage>(app, ActivePage::remoteRequests);
  const QString openId = addRemoteDropnoteFromClipboard(page, "Open inbox", {});
  dropOnCard(app, page, openId, work + "/public", {});
  waitAccepted(app, page, openId, static_cast<int>(fileNames(work + "/public").size()), work + "/sender-public-settled.png");

  copyOwnCard(app);
  handOver(work, "sender-card");
  takeOver(work, "owner-card", 120);
  pasteContact(app, "Alice");

  takeOver(work, "audience-share", 120);
  page = showPage<RemoteDropnotesPage>(app, ActivePage::remoteRequests);
  const QString forBob = addRemoteDropnoteFromClipboard(page, "For Bob", {});
  dropOnCard(app, page, forBob, work + "/audience", work + "/sender-audience");
  waitAccepted(app, page, forBob, static_cast<int>(fileNames(work + "/audience").size()), work + "/sender-audience-settled.png");
}

}  // namespace
}  // namespace fe

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  fe::theme::apply(application);
  if (argc != 3) {
    fe::printLine("usage: lab_driver owner|sender|audience-owner|audience-sender WORKDIR");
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
      else if (role == "sender") fe::sender(window, work, receiver);
      else if (role == "audience-owner") fe::audienceOwner(window, work);
      else if (role == "audience-sender") fe::audienceSender(window, work);
      else throw std::runtime_error("unknown role " + role.toStdString());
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
