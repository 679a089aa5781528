// DropnoteApp: the application's window. It sets the title "Dropnote", holds the state machine
// (made when the home page first asks for it, with LoadInitialData raised at once) and shows the
// home page at the bottom of a screen stack. It is given the one NodeApi and never starts the
// node: it only talks to it.
//
// Shutting down: shutdown() closes the state machine (it publishes nothing more); the owner of
// the NodeApi then ends the calls in flight (ProtobufClient::shutdown) before the window goes.
#pragma once

#include "bloc/app_bloc.hpp"
#include "services/node_api.hpp"

#include <QWidget>

#include <memory>

namespace fe {

class MyHomePage;
class ScreenStack;

// Makes the AppBloc on first use and raises LoadInitialData on it then; closes it when it goes.
class AppBlocHolder {
 public:
  AppBlocHolder(NodeApi* client, AppBlocOptions options = {}) : client_(client), options_(options) {}
  ~AppBlocHolder();
  AppBloc* get();
  void close();

 private:
  NodeApi* client_;
  AppBlocOptions options_;
  std::unique_ptr<AppBloc> bloc_;
};

class DropnoteApp : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "Dropnote";

  explicit DropnoteApp(NodeApi* client, AppBlocOptions options = {}, QWidget* parent = nullptr);
  ~DropnoteApp() override;

  AppBloc* bloc() { return blocs_.get(); }
  MyHomePage* homePage() const { return home_; }
  ScreenStack* screens() const { return screens_; }
  void shutdown();

 private:
  AppBlocHolder blocs_;
  MyHomePage* home_;
  ScreenStack* screens_;
};

}  // namespace fe
