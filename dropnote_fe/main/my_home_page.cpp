#include "main/my_home_page.hpp"

#include "main/placeholder_pages.hpp"
#include "pages/node_status_page.hpp"
#include "utils/console.hpp"
#include "widgets/app_bar.hpp"
#include "widgets/navigation_bar.hpp"
#include "widgets/screen_stack.hpp"
#include "widgets/snack_bar.hpp"

#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace fe {
namespace {
constexpr int kServerStartWaitMs = 300;

int positionOf(ActivePage page) { return static_cast<int>(page); }
}  // namespace

MyHomePage::MyHomePage(NodeApi* client, AppBloc* bloc, QWidget* parent)
    : QWidget(parent),
      client_(client),
      bloc_(bloc),
      appBar_(new AppBar),
      pages_(new QStackedWidget),
      navigation_(new NavigationBar),
      shown_(bloc->state().activePage()) {
  setObjectName(QStringLiteral("myHomePage"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(appBar_);
  layout->addWidget(pages_, 1);
  layout->addWidget(navigation_);
  pages_->setObjectName(QStringLiteral("pageStack"));

  for (const PageInfo& info : kPages) {
    QWidget* page = nullptr;
    switch (info.page) {
      case ActivePage::nodeStatus:
        nodeStatus_ = new NodeStatusPage(client_);
        page = nodeStatus_;
        break;
      default:
        page = new PlaceholderPage(info.icon, QString::fromUtf8(info.title));
        break;
    }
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
  nodeStatus_->setActive(page == ActivePage::nodeStatus);
}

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
  QTimer::singleShot(kServerStartWaitMs, this, [this] { serverInitialized_ = true; });
}

void MyHomePage::handleSharedFiles(const QList<QString>& paths) {
  if (paths.isEmpty() || !screens_) return;
  bloc_->add(LoadInitialData{});
  auto* screen = new SharedFilesScreen(paths);
  QPointer<ScreenStack> screens = screens_;
  connect(screen, &SharedFilesScreen::closeRequested, screens_, [screens, screen] {
    if (screens && screens->top() == screen) screens->pop();
  });
  screens_->push(screen);
}

}  // namespace fe
