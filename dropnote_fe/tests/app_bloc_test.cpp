// AppBloc against a fake NodeApi whose calls the tests answer in any order: each handler's
// success and failure states, loading tokens, the optimistic pause, the timer, the retry after a
// failed load, and interleavings that must keep both changes.
#include "bloc/app_bloc.hpp"
#include "support/fake_node_api.hpp"
#include "support/qt_printing.hpp"
#include "support/run_task.hpp"
#include "utils/console.hpp"

#include <gtest/gtest.h>

#include <any>
#include <functional>

namespace fe {
namespace {

using namespace std::chrono_literals;
using testing::FakeNodeApi;

// Each call makes a new object behind a shared pointer, and shared pointers compare by address. A
// test can thus tell the very object the node answered with from another one with the same
// content.
ContactPtr contact(const QString& id, const QString& name) { return std::make_shared<const Contact>(id, name); }
DropnotePtr publicDropnote(const QString& id, const QString& title, bool active) {
  return std::make_shared<const PublicDropnote>(id, title, QString(), active);
}
// Everything but the name follows from the id, so two remotes with the same id differ in their
// name at most.
RemoteDropnotePtr remote(const QString& id, const QString& name) {
  return std::make_shared<const RemoteDropnote>(id, "peer-" + id, "dn-" + id, name);
}
// Size and time are fixed, so two calls with the same arguments give files that are equal by
// value. The refresh test relies on this for its unchanged list.
ReceivedFile receivedFile(const QString& id, const QString& dropnoteId) {
  return ReceivedFile(id, "c1", dropnoteId, id + ".txt", "/out/" + id + ".txt", 10,
                      QDateTime::fromMSecsSinceEpoch(1000, Qt::LocalTime), true);
}
const QString kBoom = QStringLiteral("boom");

// Runs one AppBloc against a fake node. A call the bloc makes takes an answer queued beforehand
// with answerNext, or waits until the test looks it up with pending and answers it. Meanwhile the
// fixture records each published state, each printed line and each reported handler failure, so
// tests can also check that nothing happened.
class AppBlocTest : public ::testing::Test {
 protected:
  // The sink is set before the bloc is built, so lines printed during construction are caught too.
  // An interval of one hour keeps the refresh timer from adding calls in the middle of a test.
  void SetUp() override {
    previousSink_ = setLineSink([this](const QString& line) { lines.append(line); });
    makeBloc({.refreshInterval = 1h, .retryDelay = 50ms});
  }
  // The bloc ends first, while its last lines still have a sink to go to. The sink captures this
  // fixture, so the previous one must be back before the fixture is destroyed.
  void TearDown() override {
    endBloc();
    setLineSink(previousSink_);
  }

  // Replaces the running bloc. The published states are cleared after the old bloc has ended, so
  // its last ones are not counted for the new one. The printed lines, the reports and the fake's
  // call counts carry over, which tests that build several blocs must allow for.
  void makeBloc(AppBlocOptions options) {
    if (bloc) endBloc();
    published.clear();
    bloc = std::make_unique<AppBloc>(&api, options);
    QObject::connect(bloc.get(), &AppBloc::stateChanged, [this](const AppState& s) { published.push_back(s); });
    QObject::connect(bloc.get(), &AppBloc::handlerFailed, [this](const QString& r) { reports.append(r); });
  }
  // The order matters: after close, failing the open calls lets handlers that still wait for an
  // answer finish while the bloc exists. Destroying it first would leave them to resume on a dead
  // object.
  void endBloc() {
    bloc->close();
    api.failAll();
    bloc.reset();
  }

  // A loaded state: contacts c1, c2; dropnotes d1 (active, one received file), d2 (paused);
  // remote dropnote r1.
  void loadTypicalState() {
    // With all answers queued, the whole load runs inside add, which is why isLoading is already
    // false on the next line. The two getReceivedFiles answers go to d1 and d2 in that order.
    // These calls stay in the fake's counts, so later tests compare against 1 or a stored count
    // and not against 0.
    api.answerNext("getContacts", QList<ContactPtr>{contact("c1", "Ann"), contact("c2", "Bo")});
    api.answerNext("getDropnotes",
                   QList<DropnotePtr>{publicDropnote("d1", "Photos", true), publicDropnote("d2", "Docs", false)});
    api.answerNext("getAllRemoteDropnotes", QList<RemoteDropnotePtr>{remote("r1", "Theirs")});
    api.answerNext("getNodePeerId", QStringLiteral("peer-self"));
    api.answerNext("getReceivedFiles", QList<ReceivedFile>{receivedFile("f1", "d1")});
    api.answerNext("getReceivedFiles", QList<ReceivedFile>{});
    bloc->add(LoadInitialData{});
    // In a helper, ASSERT leaves only the helper. The test that called it goes on.
    ASSERT_FALSE(state().isLoading());
    ASSERT_EQ(state().dropnotes().size(), 2);
    // Lets tests count published states from zero.
    published.clear();
  }

  const AppState& state() const { return bloc->state(); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. When no such
  // call is waiting, the failure is recorded and the empty pointer is still returned.
  FakeNodeApi::CallPtr pending(const QString& operation) {
    auto call = api.pending(operation);
    EXPECT_TRUE(call) << "no pending " << operation.toStdString();
    return call;
  }

  // Declared before the bloc, which keeps a pointer to it, so that the fake is destroyed after the
  // bloc.
  FakeNodeApi api;
  std::unique_ptr<AppBloc> bloc;
  std::vector<AppState> published;
  QStringList lines;
  QStringList reports;

 private:
  LineSink previousSink_;
};

// The ids arrive unsorted (c2 before c1, d3 before d1) so that the key checks at the end prove
// that the node's order is kept. Of the three dropnotes d3 has a file, d1 fails and d2 has none,
// so d3 alone gets an entry in the received files.
TEST_F(AppBlocTest, InitialLoadFillsEveryMapAndLeavesOutDropnotesWithoutFiles) {
  bloc->add(LoadInitialData{});
  // The handler has run up to its first unanswered call and has published the loading state on the
  // way.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(state().isLoading());

  // Answered one after the other, as the handler asks.
  api.succeed(pending("getContacts"), QList<ContactPtr>{contact("c2", "Bo"), contact("c1", "Ann")});
  api.succeed(pending("getDropnotes"), QList<DropnotePtr>{publicDropnote("d3", "C", true), publicDropnote("d1", "A", true),
                                                           publicDropnote("d2", "B", true)});
  api.succeed(pending("getAllRemoteDropnotes"), QList<RemoteDropnotePtr>{remote("r1", "")});
  ASSERT_EQ(api.count("getNodePeerId"), 1);
  api.succeed(pending("getNodePeerId"), QStringLiteral("peer-self"));
  // The files are asked for one dropnote at a time, in the order d3, d1, d2, so each pending call
  // below belongs to the next dropnote.
  auto filesOfD3 = pending("getReceivedFiles");
  EXPECT_EQ(filesOfD3->arguments, "d3");
  api.succeed(filesOfD3, QList<ReceivedFile>{receivedFile("f1", "d3")});
  api.failWith(pending("getReceivedFiles"), kBoom);
  EXPECT_TRUE(state().isLoading()) << "the load goes on after one dropnote's files failed";
  api.succeed(pending("getReceivedFiles"), QList<ReceivedFile>{});

  EXPECT_FALSE(state().isLoading());
  EXPECT_FALSE(state().error());
  EXPECT_EQ(state().contacts().keys(), (QList<QString>{"c2", "c1"}));
  EXPECT_EQ(state().dropnotes().keys(), (QList<QString>{"d3", "d1", "d2"}));
  EXPECT_EQ(state().remoteDropnotes().keys(), (QList<QString>{"r1"})) << "a remote dropnote without a name stays";
  EXPECT_EQ(state().receivedFiles().keys(), (QList<QString>{"d3"}));
  EXPECT_EQ(state().nodePeerId(), "peer-self");
  EXPECT_EQ(state().contactNames().values(), (QList<QString>{"Bo", "Ann"}));
  EXPECT_TRUE(lines.contains("Failed to load received files for d1: boom")) << lines.join("\n").toStdString();
  // Start and end only: neither the answers in between nor the failure for d1 publishes a state of
  // its own.
  EXPECT_EQ(published.size(), 2u);
}

// Checks the retry by counting getContacts, the first call of a load. The delay of 400ms is long
// enough to tell one retry from several, as the waits below depend on it.
TEST_F(AppBlocTest, NodeDownShowsTheErrorAndKeepsExactlyOneRetryPending) {
  makeBloc({.refreshInterval = 1h, .retryDelay = 400ms});
  api.alwaysFail("getContacts", "gRPC error 14 (UNAVAILABLE): connection refused");
  // The standing failure answers at once, so each load has ended before the next one starts and
  // the count is exactly 3.
  for (int i = 0; i < 3; ++i) bloc->add(LoadInitialData{});
  EXPECT_EQ(state().error(), "Cannot connect to backend - is it running?");
  EXPECT_FALSE(state().isLoading()) << "no token between two tries";
  EXPECT_EQ(api.count("getContacts"), 3);

  // The three failures share one retry: one more try after the delay, not three.
  ASSERT_TRUE(::fe::testing::runUntil([&] { return api.count("getContacts") >= 4; }));
  ::fe::testing::runFor(150ms);
  // Three separate retries would have brought the count to 6 by now. The 150ms wait is shorter
  // than the 400ms delay, so the retry after this one cannot have come yet.
  EXPECT_EQ(api.count("getContacts"), 4);
  ASSERT_TRUE(::fe::testing::runUntil([&] { return api.count("getContacts") >= 5; }))
      << "the retries go on while the node stays away";

  // The node comes up: the next try fills the maps and clears the error; no retries follow.
  api.clearAnswers();
  // No event is added from here on: the retry already pending has to pick up these answers. The
  // empty dropnote list means no getReceivedFiles call needs one.
  api.answerNext("getContacts", QList<ContactPtr>{contact("c1", "Ann")});
  api.answerNext("getDropnotes", QList<DropnotePtr>{});
  api.answerNext("getAllRemoteDropnotes", QList<RemoteDropnotePtr>{});
  api.answerNext("getNodePeerId", QStringLiteral("peer-self"));
  // The peer id was never loaded while the node was away, so its presence marks the first load
  // that succeeded.
  ASSERT_TRUE(::fe::testing::runUntil([&] { return state().nodePeerId().has_value(); }));
  EXPECT_FALSE(state().error());
  EXPECT_EQ(state().contacts().size(), 1);
  // The 600ms that follow outlast the 400ms delay, so a retry left over from the failures would
  // raise the count.
  const int tries = api.count("getContacts");
  ::fe::testing::runFor(600ms);
  EXPECT_EQ(api.count("getContacts"), tries);
}

// One token handler: the event, then the calls it makes in order with their answers, then what
// the state must show. On failure of the first call: the error text.
struct TokenCase {
  const char* name;
  // A function and not a value, as each case runs twice and needs a fresh event for each run.
  std::function<AppEvent()> event;
  // Used in order on success. On failure only the first operation is used, and it fails with
  // "boom". std::any keeps the exact type put in, so list answers spell out their QList type.
  std::vector<std::pair<QString, std::any>> answers;
  std::function<void(const AppState& before, const AppState& after)> check;
  // The whole expected error. Some handlers put their own words before the node's text, and
  // LoadRemoteDropnotes replaces it altogether.
  QString failureText;
};

// Runs each case once with success and once with failure, each time on a new bloc with the typical
// state. A new handler that takes a token and changes one of the maps can be covered by adding a
// row.
TEST_F(AppBlocTest, TokenHandlersApplyTheAnswerOrRecordTheFailure) {
  const auto renamed = contact("c1", "Annie");
  const auto created = publicDropnote("d9", "New", true);
  const auto edited = publicDropnote("d1", "Photos 2024", true);
  const auto renamedRemote = remote("r1", "Renamed");
  const auto storedRemote = remote("r9", "Stored");
  // Same content as the r1 already loaded, but another object. Finding this pointer in the state
  // proves that the upload was followed by a reload.
  const auto reloadedRemote = remote("r1", "Theirs");
  const std::vector<TokenCase> cases{
      {"UpdateContact", [&] { return AppEvent(UpdateContact{renamed}); }, {{"updateContact", renamed}},
       [&](const AppState&, const AppState& s) { EXPECT_EQ(*s.contacts().find("c1"), renamed); },
       "Failed to update contact: boom"},
      {"CreateDropnote", [] { return AppEvent(CreateDropnote{"New", "", std::nullopt}); }, {{"createDropnote", created}},
       [&](const AppState&, const AppState& s) { EXPECT_EQ(s.dropnotes().keys().last(), "d9"); }, "boom"},
      {"UpdateDropnote (edit)", [&] { return AppEvent(UpdateDropnote{edited}); }, {{"updateDropnote", edited}},
       [&](const AppState&, const AppState& s) { EXPECT_EQ(*s.dropnotes().find("d1"), edited); }, "boom"},
      {"DeleteDropnote", [] { return AppEvent(DeleteDropnote{"d1"}); }, {{"deleteDropnote", true}},
       [](const AppState&, const AppState& s) {
         // d1 is the dropnote that has a received file, so this case can show that a deletion
         // leaves the received files alone.
         EXPECT_FALSE(s.dropnotes().contains("d1"));
         EXPECT_TRUE(s.receivedFiles().contains("d1")) << "received files keep their entry";
       },
       "boom"},
      {"UploadFileToPendingFiles", [] { return AppEvent(UploadFileToPendingFiles{{"/a", "/b"}, "r1"}); },
       {{"uploadFilesToPendingFiles", QList<QString>{"p1", "p2"}},
        {"getAllRemoteDropnotes", QList<RemoteDropnotePtr>{reloadedRemote}}},
       [&](const AppState&, const AppState& s) { EXPECT_EQ(*s.remoteDropnotes().find("r1"), reloadedRemote); },
       "boom"},
      {"UpdateRemoteDropnote", [&] { return AppEvent(UpdateRemoteDropnote{renamedRemote}); },
       {{"updateRemoteDropnote", renamedRemote}},
       [&](const AppState&, const AppState& s) { EXPECT_EQ(*s.remoteDropnotes().find("r1"), renamedRemote); },
       "boom"},
      {"DeleteContact", [] { return AppEvent(DeleteContact{"c1"}); }, {{"deleteContact", true}},
       [](const AppState&, const AppState& s) { EXPECT_EQ(s.contacts().keys(), (QList<QString>{"c2"})); }, "boom"},
      {"DeleteRemoteDropnote", [] { return AppEvent(DeleteRemoteDropnote{"r1"}); }, {{"deleteRemoteDropnote", true}},
       [](const AppState&, const AppState& s) { EXPECT_TRUE(s.remoteDropnotes().isEmpty()); }, "boom"},
      {"CreateRemoteDropnote", [&] { return AppEvent(CreateRemoteDropnote{remote("", "Stored")}); },
       {{"storeRemoteDropnote", storedRemote}},
       [&](const AppState&, const AppState& s) { EXPECT_EQ(*s.remoteDropnotes().find("r9"), storedRemote); }, "boom"},
      {"LoadRemoteDropnotes", [] { return AppEvent(LoadRemoteDropnotes{}); },
       {{"getAllRemoteDropnotes", QList<RemoteDropnotePtr>{storedRemote}}},
       [](const AppState&, const AppState& s) { EXPECT_EQ(s.remoteDropnotes().keys(), (QList<QString>{"r9"})); },
       "Failed to refresh remote requests"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool succeed : {true, false}) {
      // With both delays at one hour, neither a refresh nor a retry can publish a state or make a
      // call that upsets the counts below.
      makeBloc({.refreshInterval = 1h, .retryDelay = 1h});
      loadTypicalState();
      // A copy taken after the load, against which the failure branch compares the maps.
      const AppState before = state();
      bloc->add(c.event());
      // The handler now waits for its first call, so its token must be visible, and it must be the
      // only one.
      ASSERT_TRUE(state().isLoading());
      ASSERT_EQ(state().loadingOperations().size(), 1);
      if (succeed) {
        // The lookup has to happen inside the loop: the upload case makes its second call, the
        // reload, only once the first is answered.
        for (const auto& [operation, answer] : c.answers) api.succeed(pending(operation), answer);
        EXPECT_FALSE(state().error()) << state().error()->toStdString();
        c.check(before, state());
      } else {
        api.failWith(pending(c.answers.front().first), kBoom);
        EXPECT_EQ(state().error(), c.failureText);
        // A failure may change the error but none of the three maps.
        EXPECT_EQ(state().contacts(), before.contacts());
        EXPECT_EQ(state().dropnotes(), before.dropnotes());
        EXPECT_EQ(state().remoteDropnotes(), before.remoteDropnotes());
      }
      EXPECT_FALSE(state().isLoading()) << "the token is removed either way";
      // This holds for the upload case too, although it makes two calls: no state is published
      // between them.
      EXPECT_EQ(published.size(), 2u) << "start and end";
    }
  }
}

// An answer of false is not a failure. Comparing the whole state with the copy also shows that no
// error was set, which a check of the maps alone would miss.
TEST_F(AppBlocTest, DeletesTheNodeRefusesOnlyRemoveTheToken) {
  loadTypicalState();
  const AppState before = state();
  bloc->add(DeleteContact{"c1"});
  bloc->add(DeleteDropnote{"d1"});
  bloc->add(DeleteRemoteDropnote{"r1"});
  // One token for each handler, all three open at the same time.
  EXPECT_EQ(state().loadingOperations().size(), 3);
  api.succeed(pending("deleteContact"), false);
  api.succeed(pending("deleteDropnote"), false);
  api.succeed(pending("deleteRemoteDropnote"), false);
  EXPECT_FALSE(state().isLoading());
  EXPECT_EQ(state(), before);
}

TEST_F(AppBlocTest, PauseShowsAtOnceAndComesBackOnFailure) {
  loadTypicalState();
  // Kept as a pointer so that the check after the failure shows the original object coming back,
  // not a copy with its flag turned again.
  const DropnotePtr stored = *state().dropnotes().find("d1");
  // Differs from the stored d1 in the active flag alone, which is what selects the optimistic
  // path.
  const auto paused = publicDropnote("d1", "Photos", false);

  bloc->add(UpdateDropnote{paused});
  EXPECT_EQ(*state().dropnotes().find("d1"), paused) << "shown before the node answers";
  EXPECT_FALSE(state().isLoading()) << "the optimistic path takes no token";
  api.failWith(pending("updateDropnote"), kBoom);
  EXPECT_EQ(*state().dropnotes().find("d1"), stored);
  EXPECT_EQ(state().error(), "boom");

  // The node may answer with the other flag: its value is shown.
  bloc->add(UpdateDropnote{paused});
  // The pause asked for false and the node answers true, so the value shown at first has to give
  // way.
  const auto nodeSays = publicDropnote("d1", "Photos", true);
  api.succeed(pending("updateDropnote"), nodeSays);
  EXPECT_EQ(*state().dropnotes().find("d1"), nodeSays);

  // An answer that agrees publishes nothing more.
  const auto pausedAgain = publicDropnote("d1", "Photos", false);
  bloc->add(UpdateDropnote{pausedAgain});
  // Counted after the optimistic state was published, so only what the answer itself causes is
  // measured.
  const auto count = published.size();
  api.succeed(pending("updateDropnote"), publicDropnote("d1", "Photos", false));
  EXPECT_EQ(published.size(), count);
  // The answer was equal in content but another object. The state still holds the one from the
  // event, so the answer did not replace it.
  EXPECT_EQ(*state().dropnotes().find("d1"), pausedAgain);
}

// Undoing a failed pause must not overwrite what happened to the entry in between. The first half
// deletes the dropnote while the pause is open, the second half reloads it.
TEST_F(AppBlocTest, FailedPauseDoesNotBringBackADropnoteDeletedOrReloadedMeanwhile) {
  loadTypicalState();
  bloc->add(UpdateDropnote{publicDropnote("d1", "Photos", false)});
  bloc->add(DeleteDropnote{"d1"});
  // The deletion is answered before the pause fails. In the other order there would be an entry to
  // restore and the test would show nothing.
  api.succeed(pending("deleteDropnote"), true);
  api.failWith(pending("updateDropnote"), kBoom);
  EXPECT_FALSE(state().dropnotes().contains("d1"));
  EXPECT_EQ(state().error(), "boom");

  // A reload meanwhile: its entry stays.
  bloc->add(UpdateDropnote{publicDropnote("d2", "Docs", true)});
  // The title sets this object apart from both the stored "Docs" and the one shown optimistically,
  // so the last check can tell which of the three survived.
  const auto reloaded = publicDropnote("d2", "Docs (node)", false);
  api.answerNext("getContacts", QList<ContactPtr>{});
  api.answerNext("getDropnotes", QList<DropnotePtr>{reloaded});
  api.answerNext("getAllRemoteDropnotes", QList<RemoteDropnotePtr>{});
  api.answerNext("getNodePeerId", QStringLiteral("peer-self"));
  // The reload brings a single dropnote and so needs a single answer here. With all answers queued
  // it finishes inside add, while updateDropnote is still open.
  api.answerNext("getReceivedFiles", QList<ReceivedFile>{});
  bloc->add(LoadInitialData{});
  api.failWith(pending("updateDropnote"), kBoom);
  EXPECT_EQ(*state().dropnotes().find("d2"), reloaded);
}

TEST_F(AppBlocTest, ChangingTitleAndFlagTogetherTakesTheTokenPath) {
  loadTypicalState();
  const DropnotePtr stored = *state().dropnotes().find("d1");
  // Compared with the stored d1, the title goes from "Photos" to "Renamed" and the flag from true
  // to false. The flag alone would have been shown at once.
  bloc->add(UpdateDropnote{publicDropnote("d1", "Renamed", false)});
  EXPECT_TRUE(state().isLoading());
  EXPECT_EQ(*state().dropnotes().find("d1"), stored) << "nothing shown before the answer";
  const auto answered = publicDropnote("d1", "Renamed", false);
  api.succeed(pending("updateDropnote"), answered);
  EXPECT_EQ(*state().dropnotes().find("d1"), answered);
  EXPECT_FALSE(state().isLoading());
}

TEST_F(AppBlocTest, PendingFileDeletionsRunAtOnceAndReloadOnlyWhenOneWasDeleted) {
  loadTypicalState();
  // One of three fails: the error is set and nothing is reloaded, although two were deleted.
  bloc->add(DeletePendingFiles{{"p1", "p2", "p3"}});
  auto started = api.allPending("deletePendingFile");
  ASSERT_EQ(started.size(), 3u) << "all three start before any answer";
  // Answered as third, second, first. The failure comes in the middle, so the check after it shows
  // that the handler does not end at the first error.
  api.succeed(started[2], true);
  api.failWith(started[1], kBoom);
  EXPECT_TRUE(state().isLoading()) << "waits for every deletion";
  api.succeed(started[0], true);
  EXPECT_EQ(state().error(), "boom");
  EXPECT_FALSE(state().isLoading());
  EXPECT_EQ(api.count("getAllRemoteDropnotes"), 1) << "only the initial load's";

  // None deleted: only the token goes.
  const AppState before = state();
  bloc->add(DeletePendingFiles{{"p4", "p5"}});
  for (const auto& call : api.allPending("deletePendingFile")) api.succeed(call, false);
  EXPECT_FALSE(state().isLoading());
  EXPECT_EQ(api.count("getAllRemoteDropnotes"), 1);
  EXPECT_FALSE(state().error());

  // One deleted: the remote dropnotes are reloaded.
  bloc->add(DeletePendingFiles{{"p6", "p7"}});
  auto two = api.allPending("deletePendingFile");
  api.succeed(two[0], false);
  api.succeed(two[1], true);
  // Equal to the r1 already shown except for its address, so the check below can pass only if the
  // list was really replaced.
  const auto reloaded = remote("r1", "Theirs");
  api.succeed(pending("getAllRemoteDropnotes"), QList<RemoteDropnotePtr>{reloaded});
  EXPECT_EQ(*state().remoteDropnotes().find("r1"), reloaded);
  EXPECT_FALSE(state().isLoading());
}

// Separates two cases that both answer with an empty list: d2, which never had an entry and gets
// none, and d1, whose existing entry is kept and emptied.
TEST_F(AppBlocTest, ReceivedFilesRefreshMakesEntriesOnlyForFilesAndKeepsEmptiedOnes) {
  loadTypicalState();
  // d2 has no entry and no files: nothing is published.
  bloc->add(RefreshReceivedFiles{"d2"});
  api.succeed(pending("getReceivedFiles"), QList<ReceivedFile>{});
  // loadTypicalState cleared the list, so the refresh must not have published even a loading
  // state.
  EXPECT_TRUE(published.empty());
  EXPECT_FALSE(state().receivedFiles().contains("d2"));

  // An unchanged list compares equal (by value) and is not published either.
  bloc->add(RefreshReceivedFiles{"d1"});
  api.succeed(pending("getReceivedFiles"), QList<ReceivedFile>{receivedFile("f1", "d1")});
  EXPECT_TRUE(published.empty());

  // Its files all went: the entry stays, empty.
  bloc->add(RefreshReceivedFiles{"d1"});
  api.succeed(pending("getReceivedFiles"), QList<ReceivedFile>{});
  ASSERT_TRUE(state().receivedFiles().contains("d1"));
  EXPECT_TRUE(state().receivedFiles().find("d1")->isEmpty());

  // A failure is only printed.
  const AppState before = state();
  bloc->add(RefreshReceivedFiles{"d1"});
  api.failWith(pending("getReceivedFiles"), kBoom);
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(lines.contains("Failed to refresh received files for d1: boom"));
}

TEST_F(AppBlocTest, AStateEqualToTheCurrentOneIsNotPublished) {
  // This is the page a new bloc starts on, so the event changes nothing.
  bloc->add(SetActivePage{ActivePage::myRequests});
  EXPECT_TRUE(published.empty());
  bloc->add(SetActivePage{ActivePage::contacts});
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(state().activePage(), ActivePage::contacts);
  // A token makes a state unequal even when all else is the same.
  EXPECT_NE(state().startLoading(LoadingToken::fresh()), state().startLoading(LoadingToken::fresh()));
}

// The timer needs a running event loop, so it can fire only inside runUntil and runFor. The page
// is switched between the waits, and the counts show which calls each page causes.
TEST_F(AppBlocTest, TimerRaisesTheRefreshEventsOfThePageShown) {
  makeBloc({.refreshInterval = 100ms, .retryDelay = 1h});
  loadTypicalState();
  // Already 2 from the initial load, one for each dropnote, hence the comparison with before + 2.
  const int before = api.count("getReceivedFiles");
  ASSERT_TRUE(::fe::testing::runUntil([&] { return api.count("getReceivedFiles") >= before + 2; }, 2s));
  auto refreshing = api.allPending("getReceivedFiles");
  // Neither call has been answered yet, so finding both shows that the second does not wait for
  // the first.
  ASSERT_EQ(refreshing.size(), 2u) << "one per own dropnote, at the same time";
  EXPECT_EQ(refreshing[0]->arguments, "d1");
  EXPECT_EQ(refreshing[1]->arguments, "d2");
  EXPECT_EQ(api.count("getSelfContactDisplay"), 0);
  // Ends the open refreshes. Their failure is printed and leaves the state alone, so the next part
  // starts from the same data.
  api.failAll();

  bloc->add(SetActivePage{ActivePage::selfContact});
  // Taken after the page change, so any further file refresh would show as a difference below.
  const int files = api.count("getReceivedFiles");
  ASSERT_TRUE(::fe::testing::runUntil([&] { return api.count("getSelfContactDisplay") >= 1; }, 2s));
  EXPECT_EQ(api.count("getReceivedFiles"), files);
  api.failAll();

  bloc->add(SetActivePage{ActivePage::contacts});
  // Counts calls of every kind. The 250ms that follow cover two ticks of the 100ms timer, enough
  // for a refresh to show.
  const int calls = static_cast<int>(api.calls().size());
  ::fe::testing::runFor(250ms);
  EXPECT_EQ(static_cast<int>(api.calls().size()), calls) << "the other pages poll for themselves";
}

TEST_F(AppBlocTest, OwnNameLoadsAlsoWhenEmptyAndFailuresGoToTheReport) {
  struct Case {
    std::string id, name;
    std::optional<QString> selfContactName, error;
  };
  // An empty name is a valid answer and is stored as an empty string, which differs from not
  // loaded. An empty id is an error, and the name then stays unset.
  for (const auto& c : std::vector<Case>{{"me", "Ann", QString("Ann"), std::nullopt},
                                         {"me", "", QString(""), std::nullopt},
                                         {"", "", std::nullopt, QString("Contact id is required")}}) {
    // A new bloc for each case, so a name or an error from the case before cannot satisfy the
    // checks.
    makeBloc({.refreshInterval = 1h, .retryDelay = 1h});
    api::ContactProto self;
    self.set_id(c.id);
    self.set_name(c.name);
    bloc->add(LoadSelfContactForDisplayEvent{});
    api.succeed(pending("getSelfContactDisplay"), self);
    EXPECT_EQ(state().selfContactName(), c.selfContactName) << c.name;
    EXPECT_EQ(state().error(), c.error);
  }

  // No catch of their own: the state stays, the failure is reported and printed.
  const AppState before = state();
  bloc->add(LoadSelfContactForDisplayEvent{});
  api.failWith(pending("getSelfContactDisplay"), kBoom);
  bloc->add(UpdateSelfContactNameEvent{"New name"});
  api.failWith(pending("updateSelfContactName"), kBoom);
  EXPECT_EQ(state(), before);
  // The reports are not cleared by makeBloc, so this exact list also shows that none of the cases
  // above was reported, not even the one with the missing id.
  EXPECT_EQ(reports, (QStringList{"LoadSelfContactForDisplayEvent: boom", "UpdateSelfContactNameEvent: boom"}));
  EXPECT_TRUE(lines.contains("Unhandled failure in UpdateSelfContactNameEvent: boom"));

  bloc->add(UpdateSelfContactNameEvent{"New name"});
  // The name goes to the node first. The state takes it over after the node has confirmed, and the
  // confirmation itself carries no value.
  EXPECT_EQ(pending("updateSelfContactName")->arguments, "New name");
  api.succeedVoid(pending("updateSelfContactName"));
  EXPECT_EQ(state().selfContactName(), "New name");

  // The name shown comes from the identity in the event, since this call too is answered without a
  // value.
  api::SelfContactProto identity;
  identity.set_name("Joined");
  bloc->add(UpdateIdentityEvent{identity});
  api.succeedVoid(pending("updateIdentity"));
  EXPECT_EQ(state().selfContactName(), "Joined");
}

// Each handler has to apply its result to the state as it is when the answer arrives. One that
// wrote back a state saved at its start would undo the changes of those that finished before it.
TEST_F(AppBlocTest, ConcurrentHandlersKeepEachOthersChanges) {
  loadTypicalState();
  const auto renamed = contact("c2", "Bob");
  const auto created = publicDropnote("d9", "New", true);
  const auto renamedRemote = remote("r1", "Mine now");
  bloc->add(CreateDropnote{"New", "", QList<QString>{}});
  bloc->add(UpdateContact{renamed});
  bloc->add(UpdateRemoteDropnote{renamedRemote});
  bloc->add(SetActivePage{ActivePage::contacts});
  // Three node calls, three tokens. The page change in between takes none and is in effect at
  // once.
  EXPECT_EQ(state().loadingOperations().size(), 3);
  EXPECT_EQ(pending("createDropnote")->arguments, "New||") << "an empty audience, not public";
  // Answered in the reverse order of their start.
  api.succeed(pending("updateRemoteDropnote"), renamedRemote);
  api.succeed(pending("updateContact"), renamed);
  // Two of the three have finished. Each removes its own token, so createDropnote still keeps the
  // state loading.
  EXPECT_TRUE(state().isLoading());
  api.succeed(pending("createDropnote"), created);

  EXPECT_FALSE(state().isLoading());
  EXPECT_EQ(*state().contacts().find("c2"), renamed);
  EXPECT_EQ(*state().dropnotes().find("d9"), created);
  EXPECT_EQ(*state().remoteDropnotes().find("r1"), renamedRemote);
  EXPECT_EQ(state().activePage(), ActivePage::contacts);
  // d1 and d2 from the load plus the created d9.
  EXPECT_EQ(state().dropnotes().size(), 3);
}

// registerContactFromBinary is awaited by its caller and not raised as an event, so its outcome is
// read from the started task. Bytes that do not parse and a failed registration are failures for
// the caller, while a failed reload shows only in the state.
TEST_F(AppBlocTest, RegisteringACardReportsTheRegistrationEvenWhenTheReloadFails) {
  loadTypicalState();
  const AppState before = state();
  auto undecodable = ::fe::testing::start(bloc->registerContactFromBinary(QByteArray("\xff\xff", 2)));
  // Finished without any answer from the node: the bytes are rejected before a call is made.
  ASSERT_TRUE(undecodable->done);
  EXPECT_TRUE(undecodable->failure);
  EXPECT_EQ(api.count("registerContact"), 0);
  EXPECT_EQ(state(), before);

  api::SelfContactPublicProto card;
  card.set_name("Cleo");
  card.set_contact_id("c3");
  const std::string bytes = card.SerializeAsString();

  // A failed registration reaches the caller.
  auto refused = ::fe::testing::start(bloc->registerContactFromBinary(QByteArray::fromStdString(bytes)));
  api.failWith(pending("registerContact"), kBoom);
  EXPECT_EQ(refused->failureText(), "boom");
  // The caller already receives this failure, so it does not appear in the state as well.
  EXPECT_EQ(state(), before);

  // Registered, but the reload fails: success for the caller, the reload's failure in `error`.
  auto registered = ::fe::testing::start(bloc->registerContactFromBinary(QByteArray::fromStdString(bytes)));
  EXPECT_EQ(pending("registerContact")->arguments, "Cleo");
  api.succeed(pending("registerContact"), true);
  // This call exists only because the registration before it succeeded: the contacts are reloaded
  // as the second step.
  api.failWith(pending("getContacts"), kBoom);
  ASSERT_TRUE(registered->done);
  EXPECT_FALSE(registered->failure) << registered->failureText().toStdString();
  EXPECT_EQ(state().error(), "Failed to refresh contacts: boom");

  auto reloaded = ::fe::testing::start(bloc->registerContactFromBinary(QByteArray::fromStdString(bytes)));
  api.succeed(pending("registerContact"), true);
  api.succeed(pending("getContacts"), QList<ContactPtr>{contact("c3", "Cleo")});
  ASSERT_TRUE(reloaded->done);
  EXPECT_FALSE(reloaded->failure);
  // The node's list replaces the map, so c1 and c2 are gone instead of being merged with c3. The
  // error from the failed reload above is cleared too.
  EXPECT_EQ(state().contacts().keys(), (QList<QString>{"c3"}));
  EXPECT_FALSE(state().error());
}

}  // namespace
}  // namespace fe
