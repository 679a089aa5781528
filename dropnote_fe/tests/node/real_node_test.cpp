// The state machine and the gRPC client against a real dropnote_be. CTest runs this program inside
// a private network namespace (tools/netns.sh), where it starts the node on 127.0.0.1:50051.
#include "bloc/app_bloc.hpp"
#include "services/protobuf_client.hpp"
#include "support/qt_printing.hpp"
#include "support/run_task.hpp"
#include "utils/console.hpp"

#include "dropnote.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <signal.h>

namespace fe {
namespace {

using namespace std::chrono_literals;
using ::fe::testing::runUntil;

// Whether every thread of `pid` has come to a stop (a stop signal takes effect asynchronously).
bool everyThreadStopped(qint64 pid) {
  // The check repeats until one pass finds all threads stopped, or gives up after 5 seconds. A
  // single reading is not enough, because threads of the process can stop at different moments.
  return runUntil([pid] {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const auto ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const auto& id : ids) {
      QFile stat(tasks.filePath(id + "/stat"));
      // A thread may end between the listing and this open; the pass then counts as failed and the
      // next one lists the threads anew.
      if (!stat.open(QIODevice::ReadOnly)) return false;
      const QByteArray line = stat.readAll();
      // "pid (name) STATE ...": the state follows the last ')'.
      const auto close = line.lastIndexOf(')');
      // The thread name may itself hold a ')'. In "42 (a) b) T 1" the last one is at index 8, so
      // the state is read at index 10.
      if (close < 0 || close + 2 >= line.size() || line[close + 2] != 'T') return false;
    }
    // When the process is gone the list is empty and the loop checks nothing, so an empty list
    // must not pass as stopped.
    return !ids.isEmpty();
  }, 5s);
}

// One node process and one data directory serve the whole suite, so what a test stores is still
// there for the next. The client, the state machine and the captured lines are new for each test.
class RealNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const QByteArray program = qgetenv("DROPNOTE_BE");
    ASSERT_FALSE(program.isEmpty()) << "run through CTest: DROPNOTE_BE names the node program";
    workdir_ = new QTemporaryDir();
    node_ = new QProcess();
    node_->setProgram(QString::fromUtf8(program));
    node_->setArguments({"--db-path", workdir_->filePath("db/dropnote.db"), "--output-dir", workdir_->filePath("out"),
                         "--address", "127.0.0.1", "--port", "50051"});
    node_->setStandardOutputFile(workdir_->filePath("stdout.log"));
    node_->setStandardErrorFile(workdir_->filePath("stderr.log"));
    node_->start();
    // This only proves that the process was launched. It may not listen yet, which is why SetUp()
    // lets its load repeat.
    ASSERT_TRUE(node_->waitForStarted(10'000));
  }

  static void TearDownTestSuite() {
    node_->terminate();
    // A node that ignores the polite request for 10 seconds is killed, so the run cannot hang
    // here. The log is read after this, when the process writes no more.
    if (!node_->waitForFinished(10'000)) {
      node_->kill();
      node_->waitForFinished();
    }
    QFile errors(workdir_->filePath("stderr.log"));
    errors.open(QIODevice::ReadOnly);
    const QString report = QString::fromUtf8(errors.readAll());
    // EXPECT rather than ASSERT, so that the two deletions below run even when the log holds a
    // report.
    EXPECT_FALSE(report.contains("Sanitizer") || report.contains("runtime error:")) << report.toStdString();
    delete node_;
    delete workdir_;
  }

  void SetUp() override {
    ASSERT_EQ(node_->state(), QProcess::Running) << "the node ended";
    // Set before the client exists, so that the line about its connection lands in `lines` too.
    previousSink_ = setLineSink([this](const QString& line) { lines.append(line); });
    client = std::make_unique<ProtobufClient>();
    // The refresh interval of an hour keeps periodic refreshes out of a test, while the short
    // retry delay picks up a starting node soon.
    bloc = std::make_unique<AppBloc>(client.get(), AppBlocOptions{.refreshInterval = 1h, .retryDelay = 200ms});
    // A node that is still starting answers after its start-up; the load repeats until then.
    bloc->add(LoadInitialData{});
    // The peer id is the sign of success. The end of loading would not do, since a failed load
    // ends its loading as well.
    ASSERT_TRUE(runUntil([&] { return bloc->state().nodePeerId().has_value(); }, 90s)) << lines.join("\n").toStdString();
  }

  void TearDown() override {
    // The state machine holds a plain pointer to the client, so it is closed and destroyed first.
    // The sink goes last: it writes into this fixture, which must not receive lines once it is
    // gone.
    bloc->close();
    client->shutdown();
    bloc.reset();
    client.reset();
    setLineSink(previousSink_);
  }

  // Raises `event` and runs until every token handler it started has ended.
  void run(AppEvent event) {
    bloc->add(std::move(event));
    // This relies on the handler taking its loading token within add(). For an event that takes
    // none, the wait can end at once. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(runUntil([&] { return !bloc->state().isLoading(); }, 30s));
  }
  // A full reload, to see what the node stored.
  void reload() {
    run(LoadInitialData{});
    ASSERT_FALSE(bloc->state().error()) << bloc->state().error()->toStdString();
  }
  const AppState& state() const { return bloc->state(); }

  static QTemporaryDir* workdir_;
  static QProcess* node_;

  std::unique_ptr<ProtobufClient> client;
  std::unique_ptr<AppBloc> bloc;
  QStringList lines;

 private:
  LineSink previousSink_;
};

QTemporaryDir* RealNodeTest::workdir_ = nullptr;
QProcess* RealNodeTest::node_ = nullptr;

TEST_F(RealNodeTest, InitialLoadReachesTheNode) {
  EXPECT_FALSE(state().error());
  EXPECT_FALSE(state().isLoading());
  EXPECT_TRUE(state().nodePeerId()->startsWith("12D3KooW")) << state().nodePeerId()->toStdString();
  // The client was made with its default settings, hence "localhost" here although the node was
  // started on 127.0.0.1.
  EXPECT_TRUE(lines.contains("✅ Connected to gRPC server at localhost:50051")) << lines.join("\n").toStdString();
}

TEST_F(RealNodeTest, DropnotesAreCreatedPausedEditedAndDeleted) {
  run(CreateDropnote{"Holiday photos", "from everyone", std::nullopt});
  ASSERT_FALSE(state().error()) << state().error()->toStdString();
  QString id;
  // The node chooses the id, so the new dropnote is found by its title. That works as long as no
  // other test of the suite stores the same title.
  for (const auto& [key, dropnote] : state().dropnotes()) {
    if (dropnote->title() == "Holiday photos") id = key;
  }
  ASSERT_FALSE(id.isEmpty());
  const DropnotePtr created = *state().dropnotes().find(id);
  EXPECT_TRUE(created->isActive());
  EXPECT_NE(dynamic_cast<const PublicDropnote*>(created.get()), nullptr);

  // Pause (shown at once, then confirmed by the node), then an edit of the title.
  bloc->add(UpdateDropnote{std::make_shared<const PublicDropnote>(id, "Holiday photos", "from everyone", false)});
  // Nothing has waited since add(), so this sees the change made ahead of the node's answer.
  EXPECT_FALSE((*state().dropnotes().find(id))->isActive());
  // The pause takes no token: reload until the node's answer shows it.
  ASSERT_TRUE(runUntil([&] {
    // Each round is a full load from the node, which replaces the early local change by what is
    // stored.
    reload();
    return !(*state().dropnotes().find(id))->isActive();
  }, 30s));
  run(UpdateDropnote{std::make_shared<const AudienceDropnote>(id, "Summer 2026", "friends only", QList<QString>{},
                                                              false)});
  // Without this load the checks below could be met by the local copy of the edit alone.
  reload();
  const DropnotePtr stored = *state().dropnotes().find(id);
  EXPECT_EQ(stored->title(), "Summer 2026");
  EXPECT_EQ(stored->description(), "friends only");
  EXPECT_FALSE(stored->isActive());
  const auto* audience = dynamic_cast<const AudienceDropnote*>(stored.get());
  ASSERT_NE(audience, nullptr) << "an empty audience stays an audience on the node too";
  EXPECT_TRUE(audience->contactIds().isEmpty());

  run(DeleteDropnote{id});
  // Checked twice: here the local state has dropped the entry, and after the reload the node no
  // longer lists it either.
  EXPECT_FALSE(state().dropnotes().contains(id));
  reload();
  EXPECT_FALSE(state().dropnotes().contains(id));
}

TEST_F(RealNodeTest, QueuedFilesOfARemoteDropnoteShowAsPending) {
  QTemporaryDir files;
  const QStringList paths{files.filePath("a.txt"), files.filePath("b.txt")};
  for (const auto& path : paths) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("content");
  }
  // A peer id that the node cannot dial: the files stay queued.
  run(CreateRemoteDropnote{std::make_shared<const RemoteDropnote>("", "12D3KooWPeer", "their-id", "Their inbox")});
  ASSERT_FALSE(state().error()) << state().error()->toStdString();
  QString id;
  // The dropnote was sent with an empty id and gets its real one from the node, so it is looked up
  // by name.
  for (const auto& [key, remote] : state().remoteDropnotes()) {
    if (remote->name() == "Their inbox") id = key;
  }
  ASSERT_FALSE(id.isEmpty());

  run(UploadFileToPendingFiles{paths, id});
  ASSERT_FALSE(state().error()) << state().error()->toStdString();
  const RemoteDropnotePtr remote = *state().remoteDropnotes().find(id);
  // ASSERT, because the loop below indexes both entries.
  ASSERT_EQ(remote->pendingFiles().size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(remote->pendingFiles()[i]->filePath(), paths[i]);
    EXPECT_EQ(remote->pendingFiles()[i]->sendStatus(), api::PENDING);
  }

  // A rename keeps everything else the node stored.
  run(UpdateRemoteDropnote{remote->copyWith(QStringLiteral("Renamed inbox"))});
  // The rename is checked on the node's own record. The ids and both queued files must have
  // survived an update that meant to change the name only.
  reload();
  const RemoteDropnotePtr renamed = *state().remoteDropnotes().find(id);
  EXPECT_EQ(renamed->name(), "Renamed inbox");
  EXPECT_EQ(renamed->peerId(), "12D3KooWPeer");
  EXPECT_EQ(renamed->dropnoteId(), "their-id");
  EXPECT_EQ(renamed->pendingFiles().size(), 2);
}

TEST_F(RealNodeTest, RenamingARemoteDropnoteKeepsItsAuthenticationRequirementAndContact) {
  // Stored by another client with both fields set (the front end's own store leaves them unset).
  auto channel = grpc::CreateChannel("127.0.0.1:50051", grpc::InsecureChannelCredentials());
  auto stub = api::DropnoteClientService::NewStub(channel);
  api::StoreRemoteDropnoteRequest store;
  auto* created = store.mutable_remote_dropnote();
  created->set_peer_id("12D3KooWPeer");
  created->set_dropnote_id("authenticated");
  created->set_name("Before");
  created->set_requires_authentication(true);
  created->set_contact_id("alice");
  api::StoreRemoteDropnoteResponse stored;
  {
    // A ClientContext serves a single call, so this one ends with its block and the later call
    // makes another. The deadline turns a stuck node into a failed test.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(stub->StoreRemoteDropnote(&context, store, &stored).ok());
  }
  const QString id = QString::fromStdString(stored.id());

  reload();
  // This points into the current state. It is read once, before run() raises the update, and must
  // not be used after the state changes.
  const RemoteDropnotePtr* loaded = state().remoteDropnotes().find(id);
  ASSERT_TRUE(loaded);
  run(UpdateRemoteDropnote{(*loaded)->copyWith(QStringLiteral("After"))});
  ASSERT_FALSE(state().error()) << state().error()->toStdString();

  // Read back through the plain stub, so the result does not depend on how the front end converts
  // the record.
  api::GetRemoteDropnoteRequest get;
  get.set_id(stored.id());
  api::GetRemoteDropnoteResponse got;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  ASSERT_TRUE(stub->GetRemoteDropnote(&context, get, &got).ok());
  EXPECT_EQ(got.remote_dropnote().name(), "After");
  EXPECT_TRUE(got.remote_dropnote().requires_authentication());
  EXPECT_EQ(got.remote_dropnote().contact_id(), "alice");
}

TEST_F(RealNodeTest, TheOwnNameIsRenamedAndAnEmptyOneStillLoads) {
  // A fresh node's own name is its contact id.
  bloc->add(LoadSelfContactForDisplayEvent{});
  // Waiting for either outcome lets a failure end the test quickly, with its text, instead of
  // using up the 30 seconds.
  ASSERT_TRUE(runUntil([&] { return state().selfContactName().has_value() || state().error().has_value(); }, 30s));
  ASSERT_TRUE(state().selfContactName().has_value()) << state().error().value_or("").toStdString();

  // What the node answers now, read by a state machine that starts afresh (as after a restart).
  auto nameReadAfresh = [this]() -> std::optional<QString> {
    // Only the state is new; the connection is shared with the fixture. The one-hour retry delay
    // means a failed read is not tried again within the wait, and the result is then nullopt.
    AppBloc reader(client.get(), AppBlocOptions{.refreshInterval = 1h, .retryDelay = 1h});
    reader.add(LoadSelfContactForDisplayEvent{});
    runUntil([&] { return reader.state().selfContactName().has_value() || reader.state().error().has_value(); }, 30s);
    reader.close();
    return reader.state().selfContactName();
  };

  // The empty name comes second, so it has to overwrite a real one. An unset optional does not
  // equal even an empty QString, so the wait below ends only on a loaded name.
  for (const QString& name : {QStringLiteral("Ann Example"), QString()}) {
    bloc->add(UpdateSelfContactNameEvent{name});
    ASSERT_TRUE(runUntil([&] { return state().selfContactName() == name; }, 30s));
    EXPECT_EQ(nameReadAfresh(), name) << "an empty own name is a loaded name, not a missing one";
  }
}

TEST_F(RealNodeTest, AStoppedNodeEndsTheLoadAtTheDeadlineInsteadOfHangingIt) {
  // A client of its own with a 500 ms deadline leaves the fixture's client alone, and the long
  // retry delay lets the load fail just once.
  ProtobufClient impatient(ClientSettings{.callDeadline = 500ms});
  AppBloc loader(&impatient, AppBlocOptions{.refreshInterval = 1h, .retryDelay = 1h});
  // Connected first: a call on an open connection to a stopped node would wait forever.
  ASSERT_FALSE(::fe::testing::finish(impatient.getNodePeerId())->failure);
  // Drops the earlier lines, so that the first one left belongs to the stopped node.
  lines.clear();
  // A stopped process keeps its sockets open: the connection stays up while nobody answers.
  // Killing it would break the connection and test a different failure.
  ASSERT_EQ(::kill(static_cast<pid_t>(node_->processId()), SIGSTOP), 0);
  ASSERT_TRUE(everyThreadStopped(node_->processId()));
  loader.add(LoadInitialData{});
  EXPECT_TRUE(loader.state().isLoading());
  // The result is kept and asserted only after SIGCONT, because the later tests and the teardown
  // need the node running again.
  const bool ended = runUntil([&] { return !loader.state().isLoading(); }, 10s);
  ::kill(static_cast<pid_t>(node_->processId()), SIGCONT);
  ASSERT_TRUE(ended) << "the loading token never cleared";
  EXPECT_EQ(loader.state().error(), "Cannot connect to backend - is it running?");
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.first(), "🔴 getContacts: gRPC error 4 (DEADLINE_EXCEEDED): Deadline Exceeded")
      << lines.join("\n").toStdString();
  // The same order as in TearDown(): the user of the client closes before the client shuts down.
  loader.close();
  impatient.shutdown();
}

}  // namespace
}  // namespace fe
