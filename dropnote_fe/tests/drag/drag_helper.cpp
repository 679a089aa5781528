// Two ends of a real drag between processes under X11, for the drag test.
//   drag_helper source FILE [copy|move|link [only]]
//                             a window that starts a drag of FILE (text/uri-list) on a mouse press,
//                             proposing that action (and offering only it when told)
//   drag_helper target        the remote dropnotes page with one card, against a fake node; prints
//                             the confirmation when it opens and what Send queues
#include "pages/remote_dropnotes_page.hpp"
#include "support/fake_node_api.hpp"
#include "widgets/remote/remote_dialogs.hpp"
#include "widgets/snack_bar.hpp"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTextStream>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace {

class DragSource : public QWidget {
 public:
  DragSource(QString path, Qt::DropActions actions, Qt::DropAction preferred)
      : path_(std::move(path)), actions_(actions), preferred_(preferred) {}

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(path_)});
    drag->setMimeData(mime);
    const Qt::DropAction result = drag->exec(actions_, preferred_);
    std::printf("drag finished %d\n", int(result));
    std::fflush(stdout);
  }

 private:
  QString path_;
  Qt::DropActions actions_;
  Qt::DropAction preferred_;
};

// "copy", "move" or "link": the action a file manager would propose.
Qt::DropAction actionNamed(const QString& name) {
  if (name == QLatin1String("move")) return Qt::MoveAction;
  if (name == QLatin1String("link")) return Qt::LinkAction;
  return Qt::CopyAction;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() >= 3 && args[1] == QLatin1String("source")) {
    // Offers every action and proposes the one named (copy unless told), as file managers do.
    const Qt::DropAction preferred = actionNamed(args.value(3));
    DragSource source(args[2], args.value(4) == QLatin1String("only") ? Qt::DropActions(preferred)
                                                                    : Qt::CopyAction | Qt::MoveAction | Qt::LinkAction,
                      preferred);
    source.setWindowTitle(QStringLiteral("drag source"));
    source.setGeometry(0, 0, 200, 200);
    source.show();
    return app.exec();
  }
  if (args.size() >= 2 && args[1] == QLatin1String("target")) {
    // The remote dropnotes page with one card, as the shell shows it, against a fake node.
    fe::testing::FakeNodeApi api;
    fe::AppBloc bloc(&api, fe::AppBlocOptions{.refreshInterval = std::chrono::hours(1)});
    QWidget window;
    window.setWindowTitle(QStringLiteral("drag target"));
    auto* layout = new QVBoxLayout(&window);
    auto* page = new fe::RemoteDropnotesPage(&bloc, nullptr, std::chrono::hours(1));
    layout->addWidget(page);
    new fe::SnackBarHost(page);
    auto remote = std::make_shared<const fe::RemoteDropnote>(QStringLiteral("r1"), QStringLiteral("peer"),
                                                             QStringLiteral("drop-1"), QStringLiteral("Inbox"));
    api.answerNext("getAllRemoteDropnotes", QList<fe::RemoteDropnotePtr>{remote});
    bloc.add(fe::LoadRemoteDropnotes{});
    window.setGeometry(300, 0, 600, 400);
    window.show();
    // Reports the confirmation once it shows, and what the bloc is asked to queue after Send.
    QTimer poll;
    QPointer<fe::SendFilesDialog> reported;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (auto* dialog : page->findChildren<fe::SendFilesDialog*>()) {
        if (!dialog->isVisible() || dialog == reported) continue;
        reported = dialog;
        const QPoint send = dialog->sendButton()->mapToGlobal(dialog->sendButton()->rect().center());
        std::printf("dialog %s | %s | send at %d %d\n", qPrintable(dialog->title()),
                    qPrintable(dialog->listedNames().join(QLatin1Char(','))), send.x(), send.y());
        std::fflush(stdout);
      }
      static std::size_t seen = 0;
      for (; seen < api.calls().size(); ++seen) {
        const auto& call = api.calls()[seen];
        if (call->operation == QLatin1String("uploadFilesToPendingFiles")) {
          std::printf("queued %s\n", qPrintable(call->arguments));
          std::fflush(stdout);
        }
      }
      if (page->item(QStringLiteral("r1")) && !page->item(QStringLiteral("r1"))->property("reported").toBool()) {
        auto* item = page->item(QStringLiteral("r1"));
        item->setProperty("reported", true);
        const QPoint at = item->mapToGlobal(item->rect().center());
        std::printf("card at %d %d\n", at.x(), at.y());
        std::fflush(stdout);
      }
    });
    poll.start(50);
    const int code = app.exec();
    bloc.close();
    api.failAll();
    return code;
  }
  return 2;
}
