// What the page tests share: a window holding one page over an AppBloc on the call-holding fake
// NodeApi, with the window's snack bar host and a record of every message it showed; a loaded
// state made by answering the initial load; and finders for the dialogs a page opens.
#pragma once

#include "bloc/app_bloc.hpp"
#include "support/fake_node_api.hpp"
#include "support/qt_printing.hpp"
#include "support/run_task.hpp"
#include "utils/console.hpp"
#include "widgets/confirmation_dialog.hpp"
#include "widgets/snack_bar.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace fe::testing {

using namespace std::chrono_literals;

inline ContactPtr contact(const QString& id, const QString& name) { return std::make_shared<const Contact>(id, name); }
inline ReceivedFile receivedFile(const QString& id, const QString& dropnoteId, const QString& name, qint64 size) {
  return ReceivedFile(id, "c1", dropnoteId, name, "/out/" + name, size, QDateTime::fromMSecsSinceEpoch(1000), true);
}

// A contact card and an identity with keys of the real sizes.
inline api::SelfContactPublicProto sampleCard(const std::string& name = "Carol") {
  api::SelfContactPublicProto card;
  card.set_name(name);
  card.set_contact_id("contact-" + name);
  card.mutable_public_keys()->set_dilithium(std::string(2592, '\x11'));
  card.mutable_public_keys()->set_ed25519(std::string(32, '\x22'));
  return card;
}
inline api::SelfContactProto sampleIdentity(const std::string& name = "Dana") {
  api::SelfContactProto identity;
  identity.set_id("self-" + name);
  identity.set_name(name);
  auto* keys = identity.mutable_keys();
  keys->mutable_public_keys()->set_dilithium(std::string(2592, '\x33'));
  keys->mutable_public_keys()->set_ed25519(std::string(32, '\x44'));
  keys->mutable_private_keys()->set_dilithium(std::string(4896, '\x55'));
  keys->mutable_private_keys()->set_ed25519(std::string(32, '\x66'));
  return identity;
}

// Every message a snack bar host showed, with the duration it was given. Each is dismissed as
// soon as it shows, so that one queued behind it shows (and is recorded) at once.
class MessageLog {
 public:
  explicit MessageLog(SnackBarHost* host) {
    QObject::connect(host, &SnackBarHost::messageShown, host, [this, host](const QString& text) {
      shown_.append(text);
      durations_.append(host->currentDuration());
      QTimer::singleShot(0, host, [host] {
        if (host->isShowing()) QTest::mouseClick(host, Qt::LeftButton);
      });
    });
  }
  QStringList all() const {
    runFor(std::chrono::milliseconds(30));
    return shown_;
  }
  QString last() const {
    const QStringList shown = all();
    return shown.isEmpty() ? QString() : shown.last();
  }
  const QList<std::chrono::milliseconds>& durations() const { return durations_; }

 private:
  QStringList shown_;
  QList<std::chrono::milliseconds> durations_;
};

template <class Page>
struct PageFixture {
  FakeNodeApi api;
  std::unique_ptr<AppBloc> bloc;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  Page* page = nullptr;
  SnackBarHost* host = nullptr;
  std::unique_ptr<MessageLog> messages;
  QStringList lines;
  LineSink previousSink;

  explicit PageFixture(AppBlocOptions options = {.refreshInterval = std::chrono::hours(1), .retryDelay = std::chrono::hours(1)}) {
    previousSink = setLineSink([this](const QString& line) { lines.append(line); });
    bloc = std::make_unique<AppBloc>(&api, options);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    page = new Page(bloc.get());
    layout->addWidget(page);
    host = new SnackBarHost(window.get());
    messages = std::make_unique<MessageLog>(host);
    window->resize(900, 700);
    window->show();
    QApplication::processEvents();
  }
  ~PageFixture() {
    bloc->close();
    api.failAll();
    window.reset();
    bloc.reset();
    setLineSink(previousSink);
  }

  // Answers a whole initial load with these records.
  void load(QList<ContactPtr> contacts, QList<DropnotePtr> dropnotes, QList<QList<ReceivedFile>> files = {},
            QString peerId = QStringLiteral("12D3KooWPeerOfThisNode")) {
    api.answerNext("getContacts", contacts);
    api.answerNext("getDropnotes", dropnotes);
    api.answerNext("getAllRemoteDropnotes", QList<RemoteDropnotePtr>{});
    api.answerNext("getNodePeerId", peerId);
    for (qsizetype i = 0; i < dropnotes.size(); ++i) api.answerNext("getReceivedFiles", files.value(i));
    bloc->add(LoadInitialData{});
    QApplication::processEvents();
  }

  // The open dialog of type D over the window (the newest), or null.
  template <class D>
  D* dialog() const {
    const auto all = window->findChildren<D*>();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if ((*it)->isVisible()) return *it;
    }
    return nullptr;
  }
  // Answers the open confirmation dialog (over the page).
  bool confirm(bool yes) {
    auto* question = dialog<ConfirmationDialog>();
    if (!question) return false;
    QTest::mouseClick(yes ? question->confirmButton() : question->cancelButton(), Qt::LeftButton);
    QApplication::processEvents();
    return true;
  }
  // The last message; every message of a page shows for 4 seconds.
  QString lastMessage() const {
    const QString last = messages->last();
    for (auto duration : messages->durations()) EXPECT_EQ(duration, std::chrono::milliseconds(4000)) << last.toStdString();
    return last;
  }
};

inline void setClipboard(const QString& text) {
  QApplication::clipboard()->setText(text);
  QApplication::processEvents();
}

}  // namespace fe::testing
