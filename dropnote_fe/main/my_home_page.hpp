// MyHomePage: the home page: an app bar with the active page's title, the five pages in a stack
// that keeps each of them (and its state) alive while another shows, and the navigation bar.
//
// The page follows AppState::activePage only: a change sets the title, the page shown, the mark
// on the navigation bar and tells the node status page whether to poll; any other change of the
// state leaves the frame alone. While the initial load keeps failing, a strip under the app bar
// says so ("Cannot connect to backend - is it running?", with a spinner: the load is retried);
// a user's action that fails is told in a snack bar of the window the user looks at. Choosing a destination raises SetActivePage. The pages are made
// once, with the home page, in the navigation bar's order.
#pragma once

#include "bloc/app_bloc.hpp"
#include "services/node_api.hpp"
#include "services/permissions_service.hpp"
#include "widgets/material_icons.hpp"
#include "widgets/screen_stack.hpp"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <array>

class QStackedWidget;

namespace fe {

class AppBar;
class NavigationBar;
class NodeStatusPage;
class SelfContactPage;
class SharedFilesReceiver;
class SnackBarHost;

struct PageInfo {
  ActivePage page;
  const char* title;  // app bar
  const char* label;  // navigation bar
  MaterialIcon icon;
};

inline constexpr std::array<PageInfo, 5> kPages = {{
    {ActivePage::myRequests, "My Dropnotes", "My Requests", MaterialIcon::FolderSpecial},
    {ActivePage::remoteRequests, "Remote Dropnotes", "Remote Requests", MaterialIcon::FolderShared},
    {ActivePage::contacts, "Contacts", "Contacts", MaterialIcon::Group},
    {ActivePage::nodeStatus, "Node Status", "Node Status", MaterialIcon::Hub},
    {ActivePage::selfContact, "My Identity", "My Identity", MaterialIcon::Person},
}};

class MyHomePage : public QWidget {
  Q_OBJECT
 public:
  MyHomePage(NodeApi* client, AppBloc* bloc, QWidget* parent = nullptr);

  // Called once the home page is in its screen stack: shared files open screens on it.
  void setScreenStack(ScreenStack* screens) { screens_ = screens; }

  // Files shared to the application: nothing for an empty list; otherwise a full reload and a
  // screen over the home page for the files.
  void handleSharedFiles(const QList<QString>& paths);
  // Hands the files the application was started with (once the page runs its event loop) and
  // every later delivery to handleSharedFiles; a failed delivery is printed.
  void initSharingIntent(SharedFilesReceiver* receiver);

  AppBar* appBar() const { return appBar_; }
  NavigationBar* navigationBar() const { return navigation_; }
  QStackedWidget* pageStack() const { return pages_; }
  QWidget* page(ActivePage page) const;
  NodeStatusPage* nodeStatusPage() const { return nodeStatus_; }
  // The "Cannot connect" strip (hidden while the node answers).
  QWidget* connectionNotice() const { return connectionNotice_; }
  bool isServerInitialized() const { return serverInitialized_; }

 private:
  static Task<void> initializeAll(QPointer<MyHomePage> page);
  void initializeServer();
  void showActivePage(ActivePage page);

  NodeApi* client_;
  AppBloc* bloc_;
  PermissionsService permissions_;
  bool serverInitialized_ = false;
  AppBar* appBar_;
  QWidget* connectionNotice_;
  QStackedWidget* pages_;
  NavigationBar* navigation_;
  SnackBarHost* snackBars_;
  NodeStatusPage* nodeStatus_ = nullptr;
  SelfContactPage* selfContact_ = nullptr;
  QPointer<ScreenStack> screens_;
  ActivePage shown_;
};

}  // namespace fe
