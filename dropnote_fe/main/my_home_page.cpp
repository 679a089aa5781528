/*
 * Builds the window's frame and keeps it in step with the state machine. A chosen destination does
 * not switch the page itself: it raises an event, and the frame moves when the changed state comes
 * back through stateChanged. Construction also spawns the start-up task, which waits for the
 * permissions and then starts a short timer. Shared files, from the launch or a later delivery,
 * end in handleSharedFiles, which needs the screen stack set beforehand.
 */
#include "main/my_home_page.hpp"

#include "main/shared_files_receiver.hpp"
#include "pages/contacts_page.hpp"
#include "pages/my_dropnotes_page.hpp"
#include "pages/node_status_page.hpp"
#include "pages/remote_dropnotes_page.hpp"
#include "pages/self_contact_page.hpp"
#include "pages/share_target_page.hpp"
#include "utils/console.hpp"
#include "widgets/app_bar.hpp"
#include "widgets/navigation_bar.hpp"
#include "widgets/screen_stack.hpp"
#include "widgets/snack_bar.hpp"
#include "widgets/spinner.hpp"
#include "widgets/theme.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>

#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace fe {
namespace {
constexpr int kServerStartWaitMs = 300;

// The enum's value serves as index into kPages, the page stack and the navigation bar alike, so
// kPages must list the pages in enum order: contacts is 2 in all of them.
int positionOf(ActivePage page) { return static_cast<int>(page); }

QWidget* makeConnectionNotice() {
  auto* notice = new QWidget;
  notice->setObjectName(QStringLiteral("connectionNotice"));
  notice->setAttribute(Qt::WA_StyledBackground);
  // The id selector keeps the background and border off the label and spinner inside.
  notice->setStyleSheet(QStringLiteral("#connectionNotice { background: %1; border-bottom: 1px solid %2; }")
                            .arg(theme::kErrorContainer.name(), theme::kControlOutline.name()));
  auto* row = new QHBoxLayout(notice);
  row->setContentsMargins(16, 8, 16, 8);
  auto* spinner = new Spinner(18, 2.5);
  spinner->setColor(theme::kOnErrorContainer);
  row->addWidget(spinner);
  auto* text = new QLabel(QStringLiteral("Cannot connect to backend - is it running?"));
  text->setObjectName(QStringLiteral("connectionNoticeText"));
  text->setWordWrap(true);
  text->setFont(theme::textFont(14, QFont::Medium));
  QPalette p = text->palette();
  p.setColor(QPalette::WindowText, theme::kOnErrorContainer);
  text->setPalette(p);
  row->addWidget(text, 1);
  notice->hide();
  return notice;
}
}  // namespace

MyHomePage::MyHomePage(NodeApi* client, AppBloc* bloc, QWidget* parent)
    : QWidget(parent),
      client_(client),
      bloc_(bloc),
      appBar_(new AppBar),
      connectionNotice_(makeConnectionNotice()),
      pages_(new QStackedWidget),
      navigation_(new NavigationBar),
      shown_(bloc->state().activePage()) {
  setObjectName(QStringLiteral("myHomePage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(appBar_);
  layout->addWidget(connectionNotice_);
  layout->addWidget(pages_, 1);
  layout->addWidget(navigation_);
  pages_->setObjectName(QStringLiteral("pageStack"));

  // Pages and destinations are added in the same pass, which gives both the same index.
  for (const PageInfo& info : kPages) {
    QWidget* page = nullptr;
    switch (info.page) {
      case ActivePage::myRequests:
        page = new MyDropnotesPage(bloc_);
        break;
      case ActivePage::contacts:
        page = new ContactsPage(bloc_);
        break;
      case ActivePage::selfContact:
        selfContact_ = new SelfContactPage(bloc_);
        page = selfContact_;
        break;
      case ActivePage::remoteRequests:
        page = new RemoteDropnotesPage(bloc_);
        break;
      case ActivePage::nodeStatus:
        nodeStatus_ = new NodeStatusPage(client_);
        page = nodeStatus_;
        break;
    }  // no default: a page added to ActivePage and not built here fails the build
    pages_->addWidget(page);
    navigation_->addDestination(info.icon, QString::fromUtf8(info.label));
  }
  // The window's one snack bar host, over the pages and clear of the navigation bar.
  snackBars_ = new SnackBarHost(pages_);

  connect(navigation_, &NavigationBar::destinationSelected, this, [this](int index) {
    if (index >= 0 && index < static_cast<int>(kPages.size())) bloc_->add(SetActivePage{kPages[static_cast<std::size_t>(index)].page});
  });
  connect(bloc_, &AppBloc::stateChanged, this, [this](const AppState& state) {
    if (state.activePage() != shown_) showActivePage(state.activePage());
  });
  // The signal tells only of changes, so the present value is read once here.
  connectionNotice_->setVisible(bloc_->initialLoadFailing());
  connect(bloc_, &AppBloc::initialLoadFailingChanged, connectionNotice_, &QWidget::setVisible);
  // The pages connected first: one that reopens its dialog for the user's input has done so, and
  // the message shows in that dialog.
  connect(bloc_, &AppBloc::actionFailed, this, [this](const AppEvent&, const QString& message) {
    // A modal dialog blocks the window behind it, so the message goes into the dialog when one is
    // visible.
    QWidget* modal = QApplication::activeModalWidget();
    showSnackBar(modal && modal->isVisible() ? modal : static_cast<QWidget*>(pages_), message);
  });
  // Called directly because the stateChanged handler skips a page equal to shown_, which already
  // holds the first one. It must follow the loop, as it uses nodeStatus_ and selfContact_.
  showActivePage(shown_);
  spawn(initializeAll(QPointer<MyHomePage>(this)), [](std::exception_ptr failure) {
    if (failure) printLine(QStringLiteral("Start-up failed: ") + exceptionText(failure));
  });
}

QWidget* MyHomePage::page(ActivePage page) const { return pages_->widget(positionOf(page)); }

void MyHomePage::showActivePage(ActivePage page) {
  shown_ = page;
  const int position = positionOf(page);
  appBar_->setTitle(QString::fromUtf8(kPages[static_cast<std::size_t>(position)].title));
  pages_->setCurrentIndex(position);
  navigation_->setSelectedIndex(position);
  // Both pages are told on every switch, so the one being left receives false.
  nodeStatus_->setActive(page == ActivePage::nodeStatus);
  selfContact_->setActive(page == ActivePage::selfContact);
}

// Static, with a guarded pointer in place of `this`: the page may be deleted while the task is
// suspended, and is therefore checked again after the wait.
Task<void> MyHomePage::initializeAll(QPointer<MyHomePage> page) {
  auto permissions = page->permissions_.requestPermissions();
  co_await permissions;
  if (!page) co_return;
  page->initializeServer();
}

void MyHomePage::initializeServer() {
  if (serverInitialized_) return;
  // The node runs on its own: nothing is started here, the step only keeps its place at start-up.
  printLine(QStringLiteral("Starting server from main..."));
  // With `this` as context the timer is dropped if the page goes first; until it fires,
  // isServerInitialized() stays false.
  QTimer::singleShot(kServerStartWaitMs, this, [this] { serverInitialized_ = true; });
}

void MyHomePage::handleSharedFiles(const QList<QString>& paths) {
  // Without a screen stack the paths are dropped, not kept for later.
  if (paths.isEmpty() || !screens_) return;
  bloc_->add(LoadInitialData{});
  auto* screen = new ShareTargetPage(bloc_, paths);
  QPointer<ScreenStack> screens = screens_;
  QPointer<MyHomePage> home(this);
  // `screen` is only compared, never followed, so a repeated request after the pop does nothing,
  // and neither does one from a screen lying under another. Depth 2 is the home page plus this
  // screen; with two deliveries open the depth is 3, and the focus is left alone.
  connect(screen, &ShareTargetPage::closeRequested, screens_, [screens, screen, home] {
    if (!screens || screens->top() != screen) return;
    // Focus goes to the page, not on to the first navigation destination, which would then
    // look chosen.
    if (home && screens->depth() == 2) home->setFocus(Qt::OtherFocusReason);
    screens->pop();
  });
  screens_->push(screen);
}

// Call it once, after setScreenStack: a second call would connect the receiver again and open two
// screens for each delivery.
void MyHomePage::initSharingIntent(SharedFilesReceiver* receiver) {
  const QList<QString> initial = receiver->initialFiles();
  QTimer::singleShot(0, this, [this, initial] { handleSharedFiles(initial); });
  connect(receiver, &SharedFilesReceiver::filesShared, this, [this](const QList<QString>& paths) {
    // A launch that handed its files over expects to see this window.
    if (QWidget* top = window()) {
      top->raise();
      top->activateWindow();
    }
    // An empty list still brings the window forward, but opens no screen.
    handleSharedFiles(paths);
  });
  connect(receiver, &SharedFilesReceiver::deliveryFailed, this, [](const QString& reason) { printLine(reason); });
}

}  // namespace fe
