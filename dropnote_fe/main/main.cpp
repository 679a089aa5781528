// dropnote_fe: the desktop front end. It talks to a running dropnote_be over gRPC (127.0.0.1:50051,
// or DROPNOTE_NODE_ADDRESS) and never starts one; while the node is unreachable it keeps loading.
// SIGINT and SIGTERM close it as the window's close button does, so the calls in flight end first.
#include "main/dropnote_app.hpp"
#include "main/startup_probe.hpp"
#include "services/protobuf_client.hpp"
#include "widgets/theme.hpp"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here: wake the event loop, which quits.
  [[maybe_unused]] auto written = ::write(quitPipe[1], &byte, 1);
}

void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("dropnote_fe"));
  fe::theme::apply(app);
  quitOnSignals(app);

  fe::ProtobufClient client(fe::ClientSettings::fromEnvironment());
  int status = 0;
  {
    fe::DropnoteApp window(&client);
    installStartupProbe(&window);
    window.show();
    status = QApplication::exec();
    // Nothing may publish into the window while the calls in flight end.
    window.shutdown();
    client.shutdown();
  }
  return status;
}
