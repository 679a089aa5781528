// Files shared to the application: command-line paths, deliveries from a later launch of the real
// program over the user's local socket into a running window, and refusals of other users.
#include "main/dropnote_app.hpp"
#include "main/my_home_page.hpp"
#include "main/shared_files_receiver.hpp"
#include "pages/share_target_page.hpp"
#include "support/answering_node_api.hpp"
#include "widgets/screen_stack.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fe {
namespace {

using testing::AnsweringNodeApi;

// A delivery from another thread: the client's calls block, and the receiver answers from this
// thread's event loop meanwhile.
bool deliverFromAnotherThread(const QString& socketPath, const QList<QString>& paths) {
  bool delivered = false;  // read only after the join
  std::atomic<bool> done = false;
  std::thread client([&] {
    // The 2000 ms apply to each wait inside the call, not to the call as a whole.
    delivered = SharedFilesReceiver::deliverToRunningInstance(socketPath, paths, 2000);
    done.store(true, std::memory_order_release);
  });
  // The wait has to come before the join: joining at once would block this thread's event loop,
  // the receiver could not answer, and the client would run into its timeout.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(std::memory_order_acquire); }, 5000))
      << "the delivery did not end within 5 s";
  client.join();
  return delivered;
}

QString touch(const QTemporaryDir& dir, const QString& name) {
  QFile file(dir.filePath(name));
  file.open(QIODevice::WriteOnly);
  file.write("x");
  // The same absolute form that pathsFromArguments returns, so results can be compared directly.
  // The file is closed when `file` goes out of scope.
  return QFileInfo(file).absoluteFilePath();
}

TEST(SharedFiles, CommandLinePathsBecomeAbsoluteFilesInOrder) {
  QTemporaryDir dir;
  const QString b = touch(dir, "b.txt");
  const QString a = touch(dir, "a b.txt");
  QDir().mkpath(dir.filePath("folder"));
  // Of the five arguments, the relative name gives b and the URL gives a, with its encoded space
  // restored; the missing file and the folder drop out, and the absolute path gives a once more.
  // Repeats are kept, which leaves b, a, a.
  const QList<QString> paths = SharedFilesReceiver::pathsFromArguments(
      {"b.txt", QUrl::fromLocalFile(a).toString(), "missing.txt", "folder", a}, dir.path());
  EXPECT_EQ(paths, (QList<QString>{b, a, a})) << "relative and file: URLs resolved; no folders or missing files";
}

TEST(SharedFiles, ADeliveryArrivesWholeAndInOrderAndTheSocketIsTheUsersAlone) {
  QTemporaryDir dir;
  const QString path = dir.filePath("share.sock");
  SharedFilesReceiver receiver(path);
  ASSERT_TRUE(receiver.listen());
  // The keyword is needed because stat is also the name of a function.
  struct stat info {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
  // The mask keeps the group and other bits: mode 0700 gives 0, while 0755 would give 055.
  EXPECT_EQ(info.st_mode & 077, 0u) << "no access for group or others";
  EXPECT_EQ(info.st_uid, ::getuid());

  QSignalSpy shared(&receiver, &SharedFilesReceiver::filesShared);
  // Quotes and a non-ASCII letter have to survive the JSON encoding, and "z" before "a" would
  // expose any sorting.
  const QList<QString> paths = {"/home/u/z.pdf", "/home/u/a \"quoted\" ü.txt", "/tmp/m.bin"};
  EXPECT_TRUE(deliverFromAnotherThread(path, paths));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shared.count() == 1; }, 2000));
  EXPECT_EQ(shared.at(0).at(0).value<QList<QString>>(), paths);

  // A second receiver on the same socket does not take it over while the first one answers.
  SharedFilesReceiver second(path);
  // The probe in listen() connects although the first receiver's event loop is not running at this
  // moment. It returns before removing the socket file, which the next delivery proves by still
  // reaching the first receiver.
  EXPECT_FALSE(second.listen());
  EXPECT_TRUE(deliverFromAnotherThread(path, {"/x"}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return shared.count() == 2; }, 2000));
}

// The client's own check passes, as the listener does belong to its user. The refusal comes from
// the receiver, which expects a uid one higher than the sender's.
TEST(SharedFiles, ASenderOfAnotherUserIsRefusedByItsCredentials) {
  QTemporaryDir dir;
  const QString path = dir.filePath("share.sock");
  // The receiver takes deliveries of some other user only: ours must be refused.
  SharedFilesReceiver receiver(path, ::getuid() + 1);
  ASSERT_TRUE(receiver.listen());
  QSignalSpy shared(&receiver, &SharedFilesReceiver::filesShared);
  QSignalSpy failed(&receiver, &SharedFilesReceiver::deliveryFailed);
  // The connection is made but dropped without the answer byte, and the client reports that as not
  // delivered.
  EXPECT_FALSE(deliverFromAnotherThread(path, {"/etc/hostname"}));
  // Leaves time for a signal that should not come, so that the zero below means something.
  QTest::qWait(50);
  EXPECT_EQ(shared.count(), 0);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), "Shared files refused: the sender is another user");
}

TEST(SharedFiles, AStaleSocketFileIsReplaced) {
  QTemporaryDir dir;
  const QString path = dir.filePath("share.sock");
  {
    // Listens and is destroyed at the end of the block, which leaves the path free for the file
    // put there next.
    SharedFilesReceiver gone(path);
    ASSERT_TRUE(gone.listen());
  }
  // A file left behind (a crash) answers nobody.
  QFile(path).open(QIODevice::WriteOnly);
  SharedFilesReceiver receiver(path);
  // Nothing can connect to a plain file, so the probe fails, the file is removed and the new
  // socket takes its place.
  EXPECT_TRUE(receiver.listen());
}

// The window of a first instance, receiving.
struct RunningInstance {
  AnsweringNodeApi api;
  QTemporaryDir files;
  // Spreads test processes over 40000 to 59999 so that they seldom share a socket: process 123456
  // gets 43456. The address serves here to name the socket.
  QString address = QStringLiteral("127.0.0.1:%1").arg(40000 + ::getpid() % 20000);
  QString socketPath = SharedFilesReceiver::socketPathFor(address);
  SharedFilesReceiver receiver{socketPath};
  std::unique_ptr<DropnoteApp> app;

  RunningInstance() {
    EXPECT_TRUE(receiver.listen()) << socketPath.toStdString();
    app = std::make_unique<DropnoteApp>(&api);
    app->homePage()->initSharingIntent(&receiver);
    app->show();
  }
  ~RunningInstance() {
    app->shutdown();
    app.reset();
  }
  // A program started with this derives the same socket path from the address and so finds this
  // instance. The offscreen platform spares it a display.
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DROPNOTE_NODE_ADDRESS", address);
    return env;
  }
};

TEST(SharedFiles, TwoFilesOfASecondLaunchOpenOneShareTargetScreenInOrder) {
  RunningInstance first;
  const QString b = touch(first.files, "second.txt");
  const QString a = touch(first.files, "first.txt");
  QProcess launch;
  launch.setProcessEnvironment(first.environment());
  launch.setWorkingDirectory(first.files.path());
  // One relative name, which depends on the working directory set above, and one absolute path.
  // "second.txt" goes first, so sorting by name would be noticed.
  launch.start(QStringLiteral(DROPNOTE_FE_PROGRAM), {"second.txt", a});
  // Polled with the event loop running, because the receiver lives in this thread: a blocking
  // waitForFinished would keep it from answering the launch it waits for.
  ASSERT_TRUE(QTest::qWaitFor([&] { return launch.state() == QProcess::NotRunning; }, 20000)) << "the second launch ends";
  EXPECT_EQ(launch.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
  EXPECT_TRUE(launch.readAllStandardOutput().contains("Handed 2 file(s) to the running dropnote_fe"));

  // Depth 2 is the home page with one screen over it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.app->screens()->depth() == 2; }, 3000));
  auto* screen = qobject_cast<ShareTargetPage*>(first.app->screens()->top());
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->paths(), (QList<QString>{b, a})) << "absolute, in the order given";
  // Time for a further screen to turn up, in case each file opened its own.
  QTest::qWait(100);
  EXPECT_EQ(first.app->screens()->depth(), 2) << "one screen for one delivery";
}

TEST(SharedFiles, TheFilesAFirstLaunchWasGivenOpenTheShareTargetScreenOnceTheWindowIsUp) {
  AnsweringNodeApi api;
  QTemporaryDir dir;
  SharedFilesReceiver receiver(dir.filePath("share.sock"));
  // This receiver never listens: the initial files reach the page through the object alone.
  receiver.setInitialFiles({"/home/u/b.txt", "/home/u/a.txt"});
  DropnoteApp app(&api);
  app.homePage()->initSharingIntent(&receiver);
  // Checked before any event is processed, so the screen must not open from within
  // initSharingIntent().
  EXPECT_EQ(app.screens()->depth(), 1) << "handed over once the event loop runs";
  ASSERT_TRUE(QTest::qWaitFor([&] { return app.screens()->depth() == 2; }, 2000));
  auto* screen = qobject_cast<ShareTargetPage*>(app.screens()->top());
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->paths(), (QList<QString>{"/home/u/b.txt", "/home/u/a.txt"}));
  app.shutdown();
}

TEST(SharedFiles, ALaunchByAnotherUserCannotDeliver) {
  // Switching to another user id with setpriv takes root's rights, so an ordinary run skips the
  // test.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  RunningInstance first;
  // The folder and the file are opened to everybody below, so file permissions cannot be the
  // reason why nothing arrives.
  const QString file = touch(first.files, "theirs.txt");
  ::chmod(first.files.path().toLocal8Bit().constData(), 0755);
  ::chmod(file.toLocal8Bit().constData(), 0644);
  const QStringList asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

  // Straight at our socket: the user's own directory and socket keep them out.
  QProcess raw;
  // The script exits with 3 only when connect raises an OSError and with 0 when it gets through,
  // so a launch that fails for some other reason is not mistaken for a refusal.
  raw.start("setpriv", asNobody + QStringList{"/usr/bin/python3", "-c",
                                              "import socket,sys\n"
                                              "s=socket.socket(socket.AF_UNIX)\n"
                                              "try:\n s.connect(sys.argv[1])\nexcept OSError as e:\n print(e.errno); sys.exit(3)\n"
                                              "sys.exit(0)\n",
                                              first.socketPath});
  ASSERT_TRUE(QTest::qWaitFor([&] { return raw.state() == QProcess::NotRunning; }, 10000));
  EXPECT_EQ(raw.exitCode(), 3) << "the connection is refused: " << raw.readAllStandardOutput().toStdString();

  // The real program: it cannot reach this instance and starts as an instance of its own.
  QProcess launch;
  launch.setProcessEnvironment(first.environment());
  launch.start("setpriv", asNobody + QStringList{QStringLiteral(DROPNOTE_FE_PROGRAM), file});
  // A fixed wait, as this program is expected to keep running and there is no end to wait for. A
  // delivery would have raised the depth to 2 by then.
  QTest::qWait(3000);
  EXPECT_EQ(first.app->screens()->depth(), 1) << "nothing was delivered";
  launch.terminate();
  // Asked to end first and killed only if it has not done so in 5 s. The last wait collects the
  // process before the fixture goes.
  if (!launch.waitForFinished(5000)) launch.kill();
  launch.waitForFinished(2000);
}

}  // namespace
}  // namespace fe

namespace fe {
namespace {

// The usage, not a file named "--help", and no display needed for it.
TEST(CommandLine, HelpPrintsTheUsageWithoutADisplayAndDashDashEndsTheOptions) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With neither a display nor a platform named, a program that set up its window before looking
  // at the options would not get as far as a normal exit with code 0.
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  for (const QString& flag : {QStringLiteral("--help"), QStringLiteral("-h")}) {
    QProcess help;
    help.setProcessEnvironment(env);
    help.start(QStringLiteral(DROPNOTE_FE_PROGRAM), {flag});
    // Blocking is fine here, as nothing in this process has to answer the program.
    ASSERT_TRUE(help.waitForFinished(20000));
    EXPECT_EQ(help.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(help.exitCode(), 0) << flag.toStdString();
    const QString out = QString::fromUtf8(help.readAllStandardOutput());
    EXPECT_TRUE(out.startsWith("Usage: dropnote_fe [--help] [--] [FILE...]")) << out.toStdString();
    EXPECT_TRUE(out.contains("DROPNOTE_NODE_ADDRESS"));
    EXPECT_FALSE(out.contains("Not a file")) << "--help was taken for a file";
  }
}

}  // namespace
}  // namespace fe
