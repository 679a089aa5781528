#include "main/dropnote_app.hpp"

#include "main/my_home_page.hpp"
#include "widgets/screen_stack.hpp"

#include <QVBoxLayout>

namespace fe {

AppBlocHolder::~AppBlocHolder() { close(); }

AppBloc* AppBlocHolder::get() {
  if (!bloc_) {
    bloc_ = std::make_unique<AppBloc>(client_, options_);
    bloc_->add(LoadInitialData{});
  }
  return bloc_.get();
}

void AppBlocHolder::close() {
  if (bloc_) bloc_->close();
}

DropnoteApp::DropnoteApp(NodeApi* client, AppBlocOptions options, QWidget* parent)
    : QWidget(parent), blocs_(client, options) {
  setObjectName(QStringLiteral("dropnoteApp"));
  // Asked of the window system at once; if it does not take it, the window keeps its default.
  setWindowTitle(QString::fromLatin1(kTitle));
  resize(960, 720);
  setMinimumSize(480, 420);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  home_ = new MyHomePage(client, blocs_.get());
  screens_ = new ScreenStack(home_, home_->pageStack(), this);
  home_->setScreenStack(screens_);
  // The window's first focus would otherwise land on the first navigation destination, which
  // then looks chosen next to the page that is.
  home_->setFocusPolicy(Qt::ClickFocus);
  home_->setFocus();
  layout->addWidget(screens_);
}

DropnoteApp::~DropnoteApp() {
  shutdown();
  // The pages hold the state machine: they go first, then the holder deletes it.
  delete screens_;
}

void DropnoteApp::shutdown() { blocs_.close(); }

}  // namespace fe
