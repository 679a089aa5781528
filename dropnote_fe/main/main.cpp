// dropnote_fe: the desktop front end. It talks to a running dropnote_be over gRPC (127.0.0.1:50051,
// or DROPNOTE_NODE_ADDRESS) and never starts one; while the node is unreachable it keeps loading.
// Usage: dropnote_fe [FILE...]: the files are shared to the application (see shared_files_receiver.hpp);
// --help (or -h) prints the usage, before any display is needed; after "--" every argument is a file.
// SIGINT and SIGTERM close it as the window's close button does, so the calls in flight end first.
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "main/shared_files_receiver.hpp"
#include "main/startup_probe.hpp"
#include "services/protobuf_client.hpp"
#include "utils/console.hpp"
#include "widgets/theme.hpp"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here: wake the event loop, which quits.
  [[maybe_unused]] auto written = ::write(quitPipe[1], &byte, 1);
}

constexpr const char* kUsage =
    "Usage: dropnote_fe [--help] [--] [FILE...]\n"
    "\n"
    "The desktop front end of dropnote. It talks to a running dropnote_be over gRPC and never\n"
    "starts one; while the node does not answer, the window says so and keeps trying.\n"
    "\n"
    "  FILE...     files to send: the window opens with them, ready to choose the remote\n"
    "              dropnotes they go to; when a window of this user already runs against the\n"
    "              same node, it takes them and this launch ends\n"
    "  --          every argument after it is a file, even one that starts with \"-\"\n"
    "  -h, --help  print this help and exit\n"
    "\n"
    "Environment:\n"
    "  DROPNOTE_NODE_ADDRESS  the node's API as HOST:PORT (default 127.0.0.1:50051)\n";

// Whether the command line asks for the usage ("--" ends the options).
bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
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
  if (asksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("dropnote_fe"));
  fe::theme::apply(app);
  quitOnSignals(app);

  // Files given on the command line are shared to the application. When an instance of this user
  // already runs on the same node, it takes them and this launch ends.
  const fe::ClientSettings settings = fe::ClientSettings::fromEnvironment();
  const QString socketPath = fe::SharedFilesReceiver::socketPathFor(settings.address);
  QStringList arguments = QApplication::arguments().mid(1);
  arguments.removeOne(QStringLiteral("--"));
  const QList<QString> shared = fe::SharedFilesReceiver::pathsFromArguments(arguments, QDir::currentPath());
  if (fe::SharedFilesReceiver::deliverToRunningInstance(socketPath, shared)) {
    fe::printLine(QStringLiteral("Handed %1 file(s) to the running dropnote_fe").arg(shared.size()));
    return 0;
  }
  fe::SharedFilesReceiver receiver(socketPath);
  if (!receiver.listen() && fe::SharedFilesReceiver::deliverToRunningInstance(socketPath, shared)) {
    fe::printLine(QStringLiteral("Handed %1 file(s) to the running dropnote_fe").arg(shared.size()));
    return 0;
  }
  receiver.setInitialFiles(shared);

  fe::ProtobufClient client(settings);
  int status = 0;
  {
    fe::DropnoteApp window(&client);
    window.homePage()->initSharingIntent(&receiver);
    installStartupProbe(&window);
    window.show();
    status = QApplication::exec();
    // Nothing may publish into the window while the calls in flight end.
    window.shutdown();
    client.shutdown();
  }
  return status;
}
