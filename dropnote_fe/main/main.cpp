// dropnote_fe: the desktop front end. It talks to a running dropnote_be over gRPC (127.0.0.1:50051,
// or DROPNOTE_NODE_ADDRESS) and never starts one; while the node is unreachable it keeps loading.
#include "main/dropnote_app.hpp"
#include "services/protobuf_client.hpp"
#include "widgets/theme.hpp"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("dropnote_fe"));
  fe::theme::apply(app);

  fe::ProtobufClient client(fe::ClientSettings::fromEnvironment());
  int status = 0;
  {
    fe::DropnoteApp window(&client);
    window.show();
    status = QApplication::exec();
    // Nothing may publish into the window while the calls in flight end.
    window.shutdown();
    client.shutdown();
  }
  return status;
}
