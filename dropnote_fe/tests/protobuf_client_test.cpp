// ProtobufClient against a real in-process gRPC server whose answers the tests script per method:
// request shapes, the list rule, the guards' lines and their one repeat on UNAVAILABLE, the call
// deadline, a node that is not there and one that comes up later, and shutdown.
#include "services/node_status_service.hpp"
#include "services/protobuf_client.hpp"
#include "support/qt_printing.hpp"
#include "support/run_task.hpp"
#include "utils/console.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>

namespace fe {
namespace {

using namespace std::chrono_literals;
using ::fe::testing::finish;

// One scripted answer: a status (with details and trailers) and, for OK, the response message.
struct Reply {
  // The defaults describe an OK answer with no bytes, which protobuf reads as a message with every
  // field at its default.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message{};
  std::string response{};  // serialised response message
  // Sent only with a failing code; the OK path writes the response and a plain OK status.
  std::string details{};
  // Added before the code is looked at, so they go out with successes and failures alike, but not
  // with a held reply.
  std::vector<std::pair<std::string, std::string>> trailers{};
  bool hold = false;  // never answer (until the client cancels or the server ends)
};

Reply ok(const google::protobuf::Message& response) { return Reply{.response = response.SerializeAsString()}; }
Reply status(grpc::StatusCode code, std::string message) { return Reply{.code = code, .message = std::move(message)}; }

// A gRPC server for any method path: answers from the script (an OK empty message when nothing
// is scripted) and records every request.
class ScriptedServer {
 public:
  // Port 0 lets the system pick a free one; BuildAndStart() then writes the real number to port_.
  // A test that needs a known address passes its port instead.
  explicit ScriptedServer(int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    // The generic service receives calls of any path as raw bytes, so no service has to be
    // implemented for the tests.
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~ScriptedServer() {
    // Held calls must end first. Shutdown() waits for open calls up to its deadline, so a held one
    // would cost the full 2 seconds.
    releaseHeld();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  int port() const { return port_; }
  QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

  void script(const std::string& method, Reply reply) {
    std::lock_guard lock(mutex_);
    // gRPC reports paths with a leading slash, so it is added here and the tests leave it out.
    // Replies for one method queue up and are used one per call, in order.
    scripts_["/" + method].push_back(std::move(reply));
  }
  // Paths of the requests so far, in order of arrival.
  std::vector<std::string> paths() const {
    // Requests are recorded on gRPC's threads while the test thread reads them, hence the lock in
    // each of these readers.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, bytes] : requests_) out.push_back(path);
    return out;
  }
  // The request bytes of the n-th call of `method`.
  std::string request(const std::string& method, size_t n = 0) const {
    std::lock_guard lock(mutex_);
    for (const auto& [path, bytes] : requests_) {
      // The count goes down only on a matching path, because && skips the right side otherwise.
      // With n = 1 the first match lowers it to 0 and the second match is returned.
      if (path == "/" + method && n-- == 0) return bytes;
    }
    // Differs from an empty string on purpose: a request without fields has no bytes, and a call
    // that never came must not look like one.
    return "<none>";
  }
  size_t count(const std::string& method) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // The comparison binds tighter than +=, so each match adds 1 and each other path 0.
    for (const auto& [path, bytes] : requests_) n += path == "/" + method;
    return n;
  }

 private:
  // Serves one call: it reads a single message, asks the server for the scripted reply and
  // finishes. It owns itself and lives until OnDone().
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedServer* server, grpc::GenericCallbackServerContext* context) : server_(server), context_(context) {
      // Starting the read here is enough to set the call going; OnReadDone() continues from there.
      StartRead(&request_);
    }
    void OnReadDone(bool read) override {
      // The client ended or cancelled the call without sending a message.
      if (!read) {
        end(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      std::vector<grpc::Slice> slices;
      (void)request_.Dump(&slices);
      std::string bytes;
      // A message may arrive in several slices, so they are joined before it is recorded.
      for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      Reply reply = server_->answer(context_->method(), bytes, this);
      // The call stays open, with nothing pending but its end. OnCancel() or releaseHeld()
      // finishes it later through end().
      if (reply.hold) return;
      // Trailing metadata goes out with the status, so it has to be set before the call is
      // finished.
      for (const auto& [key, value] : reply.trailers) context_->AddTrailingMetadata(key, value);
      if (reply.code != grpc::StatusCode::OK) {
        end(grpc::Status(reply.code, reply.message, reply.details));
        return;
      }
      grpc::Slice slice(reply.response);
      // Kept in a member because the write goes on after this method returns and needs the buffer
      // until it completes.
      response_ = grpc::ByteBuffer(&slice, 1);
      std::lock_guard lock(mutex_);
      // A cancellation may have finished the call on another thread in the meantime. gRPC allows
      // one finish per call, so whoever sets the flag first under the lock does it.
      if (finished_) return;
      finished_ = true;
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnCancel() override { end(grpc::Status::CANCELLED); }
    void OnDone() override {
      // Taken off the held list before the deletion, so releaseHeld() cannot find a pointer to
      // freed memory.
      server_->forget(this);
      delete this;
    }
    void end(const grpc::Status& s) {
      std::lock_guard lock(mutex_);
      // Makes repeated calls harmless: a cancellation after the answer, or a release after a
      // cancellation, does nothing.
      if (finished_) return;
      finished_ = true;
      Finish(s);
    }

   private:
    ScriptedServer* server_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    std::mutex mutex_;
    bool finished_ = false;
  };

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(ScriptedServer* server) : server_(server) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      // Nobody keeps this pointer as owner; the reactor deletes itself in OnDone().
      return new Reactor(server_, context);
    }

   private:
    ScriptedServer* server_;
  };

  Reply answer(const std::string& path, const std::string& bytes, Reactor* reactor) {
    std::lock_guard lock(mutex_);
    // Recording, taking the reply and holding happen under one lock. Once a test sees the request
    // in count(), a held reactor is already on the list.
    requests_.emplace_back(path, bytes);
    Reply reply;
    // With no script for the path, or a used-up one, the default Reply stands: OK with an empty
    // message.
    if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
      reply = std::move(it->second.front());
      it->second.pop_front();
    }
    if (reply.hold) held_.push_back(reactor);
    return reply;
  }
  void forget(Reactor* reactor) {
    std::lock_guard lock(mutex_);
    std::erase(held_, reactor);
  }
  // Under the lock that OnDone's forget() takes, so no reactor is freed while it is ended here.
  void releaseHeld() {
    std::lock_guard lock(mutex_);
    // A copy, because forget() erases from held_ and would upset a loop over the list itself.
    const std::vector<Reactor*> held = held_;
    for (auto* reactor : held) {
      // Skips a reactor that left the list after the copy was taken, since its pointer may no
      // longer be valid.
      if (std::find(held_.begin(), held_.end(), reactor) != held_.end()) {
        reactor->end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server ends"));
      }
    }
  }

  // Recursive, so that forget() can take it again if it is reached on the thread that is ending
  // reactors in releaseHeld().
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::vector<Reactor*> held_;
  // Declared before server_, so it is destroyed after it: members go in reverse order, and the
  // server uses the service to the end.
  Service service_{this};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A loopback port that nothing listens on (bound once, then released).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind() choose one; getsockname() then
  // reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and has to be turned into the host's.
  return ntohs(address.sin_port);
}

// Bytes as spaced pairs, so "ab" becomes "61 62" and an empty string stays empty. A mismatch can
// then be read in the test output.
std::string hex(const std::string& bytes) { return QByteArray::fromStdString(bytes).toHex(' ').toStdString(); }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every printed line is captured, as the tests compare wording and order. The previous sink
    // returns in TearDown(), since this one refers to the fixture.
    previousSink_ = setLineSink([this](const QString& line) { lines.append(line); });
  }
  void TearDown() override { setLineSink(previousSink_); }

  // Making the client prints nothing; the line about the connection comes with its first call.
  // That is why the tests find it first in `lines`.
  std::unique_ptr<ProtobufClient> clientFor(const QString& address, std::chrono::milliseconds deadline = 10s) {
    return std::make_unique<ProtobufClient>(ClientSettings{.address = address, .callDeadline = deadline});
  }

  QStringList lines;

 private:
  LineSink previousSink_;
};

TEST_F(ClientTest, RequestsHaveTheExpectedShapes) {
  ScriptedServer server;
  auto client = clientFor(server.address());

  api::UpdateRemoteDropnoteResponse updated;
  // Needed because an unscripted answer has success at false, which this update reports as a
  // failure.
  updated.set_success(true);
  server.script("api.DropnoteClientService/UpdateRemoteDropnote", ok(updated));
  api::DropnoteProto answered;
  answered.set_id("d1");
  answered.set_title("T");
  // Touching the field selects public access, although its message is empty. Without it the
  // answered dropnote would carry no access at all.
  answered.mutable_access()->mutable_public_();
  api::CreateDropnoteResponse created;
  *created.mutable_dropnote() = answered;
  server.script("api.DropnoteService/CreateDropnote", ok(created));
  // Scripted twice, because a reply is used up by one call and two dropnotes are created below.
  server.script("api.DropnoteService/CreateDropnote", ok(created));
  api::StoreRemoteDropnoteResponse stored;
  stored.set_id("r-new");
  server.script("api.DropnoteClientService/StoreRemoteDropnote", ok(stored));

  ASSERT_FALSE(finish(client->createDropnote("T", "D", std::nullopt))->failure);
  // An empty list is not the same as nullopt: the former asks for an audience with nobody in it,
  // the latter for public access.
  ASSERT_FALSE(finish(client->createDropnote("T", "", QList<QString>{}))->failure);
  auto remote = finish(client->storeRemoteDropnote("peer", "dn", "Name"));
  ASSERT_FALSE(remote->failure) << remote->failureText().toStdString();
  // Both optional fields are set, so the request shows whether an update passes them on.
  auto given = std::make_shared<const RemoteDropnote>("r1", "peer", "dn", "Renamed", true, "c9");
  auto update = finish(client->updateRemoteDropnote(given));
  ASSERT_FALSE(update->failure);
  // Two paths go out in one StorePendingFile request, not one request each.
  ASSERT_FALSE(finish(client->uploadFilesToPendingFiles({"/a", "/b"}, "r1"))->failure);
  ASSERT_FALSE(finish(client->getReceivedFiles("d7"))->failure);
  ASSERT_FALSE(finish(client->deletePendingFile("p1"))->failure);
  ASSERT_FALSE(finish(client->getContacts())->failure);
  nodestatus::GetNodeStatusResponse statusAnswer;
  statusAnswer.mutable_status()->set_state(nodestatus::NodeStatus::RUNNING);
  server.script("nodestatus.NodeStatusService/GetNodeStatus", ok(statusAnswer));
  NodeStatusService statusService;
  ASSERT_FALSE(finish(statusService.getStatus(client.get()))->failure);
  ASSERT_TRUE(statusService.lastStatus());
  EXPECT_EQ(statusService.lastStatus()->state(), nodestatus::NodeStatus::RUNNING);
  statusService.dispose();
  // After dispose() the remembered status is gone.
  EXPECT_FALSE(statusService.lastStatus());

  struct Case {
    std::string method, expected;
  };
  const std::vector<Case> cases{
      // title, description, access.public = {}
      {"api.DropnoteService/CreateDropnote", "0a 01 54 12 01 44 1a 02 0a 00"},
      // an empty list: access.audience with no ids
      {"api.DropnoteService/CreateDropnote#1", "0a 01 54 1a 02 12 00"},
      // peer_id, dropnote_id, name; no authentication requirement or contact id
      {"api.DropnoteClientService/StoreRemoteDropnote", "0a 10 0a 04 70 65 65 72 12 02 64 6e 1a 04 4e 61 6d 65"},
      // every field, requires_authentication and contact_id as the node had them
      {"api.DropnoteClientService/UpdateRemoteDropnote",
       "0a 1d 0a 02 72 31 12 04 70 65 65 72 1a 02 64 6e 22 07 52 65 6e 61 6d 65 64 28 01 32 02 63 39"},
      // file_paths in order, target_dropnote_id; send_status left at PENDING
      {"api.DropnoteClientService/StorePendingFile", "0a 0c 0a 02 2f 61 0a 02 2f 62 12 02 72 31"},
      {"api.DropnoteClientService/ListReceivedFiles", "0a 02 64 37"},
      {"api.DropnoteClientService/DeletePendingFile", "0a 02 70 31"},
      {"api.DropnoteService/GetAllContacts", ""},
      {"nodestatus.NodeStatusService/GetNodeStatus", ""},
  };
  for (const auto& c : cases) {
    // A suffix such as "#1" picks the second call of the same method. Without it find() gives
    // npos, substr() keeps the whole name and n is 0.
    const auto hash = c.method.find('#');
    const std::string method = c.method.substr(0, hash);
    const size_t n = hash == std::string::npos ? 0 : std::stoul(c.method.substr(hash + 1));
    EXPECT_EQ(hex(server.request(method, n)), c.expected) << c.method;
  }
  // The id comes from the scripted answer; the call itself had none to give.
  EXPECT_EQ(remote->value.value()->id(), "r-new");
  EXPECT_FALSE(remote->value.value()->requiresAuthentication());
  EXPECT_EQ(update->value.value(), given) << "the very object given comes back";
}

TEST_F(ClientTest, ListsLeaveOutRecordsThatFailTheirConversion) {
  ScriptedServer server;
  auto client = clientFor(server.address());

  api::GetAllContactsResponse contacts;
  // The middle contact has no name and must be left out without failing the list, so "c3" moves to
  // index 1.
  for (auto [id, name] : {std::pair{"c1", "Ann"}, std::pair{"c2", ""}, std::pair{"c3", "Cleo"}}) {
    auto* c = contacts.add_contacts();
    c->set_id(id);
    c->set_name(name);
  }
  server.script("api.DropnoteService/GetAllContacts", ok(contacts));
  auto listed = finish(client->getContacts());
  ASSERT_FALSE(listed->failure);
  ASSERT_EQ(listed->value->size(), 2);
  EXPECT_EQ(listed->value->at(1)->id(), "c3");

  api::ListReceivedFilesResponse files;
  files.add_received_files()->set_id("f1");
  auto* tooLate = files.add_received_files();
  tooLate->set_id("f2");
  // One millisecond past the limit, the smallest value that must be refused. The files around it
  // set no time and are accepted.
  tooLate->set_received_at_ms(ReceivedFile::maxReceivedAtMs + 1);
  files.add_received_files()->set_id("f3");
  server.script("api.DropnoteClientService/ListReceivedFiles", ok(files));
  auto received = finish(client->getReceivedFiles("d1"));
  ASSERT_FALSE(received->failure);
  ASSERT_EQ(received->value->size(), 2);
  EXPECT_EQ(received->value->at(1).id(), "f3");

  // Remote dropnotes and the pending files of each, both by the list rule.
  api::GetAllRemoteDropnotesResponse remotes;
  // The second entry lacks its peer id and is dropped, which leaves r1 and r3.
  for (auto [id, peer] : {std::pair{"r1", "p1"}, std::pair{"r2", ""}, std::pair{"r3", "p3"}}) {
    auto* r = remotes.add_remote_dropnotes();
    r->set_id(id);
    r->set_peer_id(peer);
    r->set_dropnote_id("dn");
  }
  server.script("api.DropnoteClientService/GetAllRemoteDropnotes", ok(remotes));
  // Scripted once, so it answers the list for r1. The one for r3 gets the default empty answer.
  api::ListPendingFilesResponse pendingOfR1;
  for (auto [id, target] : {std::pair{"p1", "r1"}, std::pair{"p2", ""}}) {
    auto* p = pendingOfR1.add_pending_files();
    p->set_id(id);
    p->set_file_path("/f");
    p->set_target_dropnote_id(target);
    p->set_send_status(api::SENDING);
  }
  server.script("api.DropnoteClientService/ListPendingFiles", ok(pendingOfR1));
  auto all = finish(client->getAllRemoteDropnotes());
  ASSERT_FALSE(all->failure) << all->failureText().toStdString();
  ASSERT_EQ(all->value->size(), 2);
  ASSERT_EQ(all->value->at(0)->pendingFiles().size(), 1);
  EXPECT_EQ(all->value->at(0)->pendingFiles()[0]->sendStatus(), api::SENDING);
  EXPECT_TRUE(all->value->at(1)->pendingFiles().isEmpty());
  // The second list request already belongs to r3: no files are asked for on behalf of the dropped
  // r2.
  EXPECT_EQ(hex(server.request("api.DropnoteClientService/ListPendingFiles", 1)), "0a 02 72 33");

  EXPECT_EQ(lines.filter(QStringLiteral("✅")).size(), 1) << "one channel, made on first use";
  const QStringList expected{
      "Invalid contact: Contact name is required",
      "Failed to convert received file: Failed to create ReceivedFile from proto: time 8640000000000001 ms lies "
      "outside the representable range",
      "Failed to convert remote request: RemoteDropnote peerId is required",
      "Failed to convert pending file: PendingFile target is required",
  };
  // The first line reports the connection and is skipped. The rest follow the order of the calls,
  // one line for each record left out.
  EXPECT_EQ(lines.mid(1), expected);
}

TEST_F(ClientTest, UnavailableRepeatsTheWholeOperationOnceOverAFreshChannel) {
  ScriptedServer server;
  auto client = clientFor(server.address());
  // Only the first call is scripted to fail. The repeat gets the default empty answer and
  // succeeds, so the caller sees no failure.
  server.script("api.DropnoteService/GetAllContacts", status(grpc::StatusCode::UNAVAILABLE, "going away"));
  auto listed = finish(client->getContacts());
  ASSERT_FALSE(listed->failure) << listed->failureText().toStdString();
  EXPECT_EQ(server.count("api.DropnoteService/GetAllContacts"), 2u);
  const QString connected = "✅ Connected to gRPC server at " + server.address();
  // The connection line appears again at the end because the repeat runs over a new channel.
  EXPECT_EQ(lines, (QStringList{connected, "🔴 getContacts: gRPC error 14 (UNAVAILABLE): going away",
                                "🔴 gRPC Error: 14 - going away", "🔄 Reconnecting due to unavailable status...",
                                connected}));

  // UNAVAILABLE from the third pending-file list repeats from the remote dropnote list on.
  lines.clear();
  api::GetAllRemoteDropnotesResponse remotes;
  for (auto id : {"r1", "r2", "r3"}) {
    auto* r = remotes.add_remote_dropnotes();
    r->set_id(id);
    r->set_peer_id("p");
    r->set_dropnote_id("dn");
  }
  server.script("api.DropnoteClientService/GetAllRemoteDropnotes", ok(remotes));
  // The second copy is for the repeat, which fetches the remote dropnotes again before their
  // files.
  server.script("api.DropnoteClientService/GetAllRemoteDropnotes", ok(remotes));
  server.script("api.DropnoteClientService/ListPendingFiles", ok(api::ListPendingFilesResponse()));
  server.script("api.DropnoteClientService/ListPendingFiles", ok(api::ListPendingFilesResponse()));
  // The lists for r1 and r2 succeed and the one for r3 fails. The repeat then finds the script
  // used up and gets three empty lists.
  server.script("api.DropnoteClientService/ListPendingFiles", status(grpc::StatusCode::UNAVAILABLE, "flap"));
  auto all = finish(client->getAllRemoteDropnotes());
  ASSERT_FALSE(all->failure) << all->failureText().toStdString();
  // Three and not five: what the first pass had gathered before the failure is not added to the
  // repeat's result.
  EXPECT_EQ(all->value->size(), 3);
  std::vector<std::string> clientPaths;
  // The contact calls from the first part went to another service and are filtered out. What
  // remains is one list plus three file lists, twice over: eight calls.
  for (const auto& path : server.paths()) {
    if (path.find("DropnoteClientService") != std::string::npos) clientPaths.push_back(path.substr(path.rfind('/') + 1));
  }
  EXPECT_EQ(clientPaths, (std::vector<std::string>{"GetAllRemoteDropnotes", "ListPendingFiles", "ListPendingFiles",
                                                   "ListPendingFiles", "GetAllRemoteDropnotes", "ListPendingFiles",
                                                   "ListPendingFiles", "ListPendingFiles"}));
  EXPECT_EQ(lines, (QStringList{"🔴 gRPC Client Error: 14 - flap", "🔄 Reconnecting client due to unavailable status...",
                                connected}));

  // A second UNAVAILABLE is thrown unchanged, without further lines.
  lines.clear();
  server.script("nodestatus.NodeStatusService/GetNodeStatus", status(grpc::StatusCode::UNAVAILABLE, "one"));
  // This one answers the repeat, and its text is the one that reaches the caller.
  server.script("nodestatus.NodeStatusService/GetNodeStatus", status(grpc::StatusCode::UNAVAILABLE, "two"));
  NodeStatusService statusService;
  auto nodeStatus = finish(statusService.getStatus(client.get()));
  ASSERT_TRUE(nodeStatus->failure);
  EXPECT_EQ(nodeStatus->failureText(), "gRPC error 14 (UNAVAILABLE): two");
  EXPECT_EQ(lines, (QStringList{"🔴 Node Status gRPC Error: 14 - one",
                                "🔄 Reconnecting node status due to unavailable status...", connected}));
  // A failed query leaves no status behind.
  EXPECT_FALSE(statusService.lastStatus());
}

TEST_F(ClientTest, OtherFailuresArePrintedAndThrownWithoutARepeat) {
  ScriptedServer server;
  auto client = clientFor(server.address());
  // Details and trailers are set here to show that both get a printed line of their own.
  Reply internal = status(grpc::StatusCode::INTERNAL, "Database error: locked");
  internal.details = "\x08\x0d";
  internal.trailers = {{"where", "brain"}};
  server.script("api.DropnoteService/DeleteContact", internal);
  auto deletion = finish(client->deleteContact("c1"));
  ASSERT_TRUE(deletion->failure);
  EXPECT_EQ(server.count("api.DropnoteService/DeleteContact"), 1u);
  // Rethrown to read the code from the typed exception. An exception of another type would leave
  // the test body and fail it.
  try {
    std::rethrow_exception(deletion->failure);
  } catch (const GrpcError& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(e.statusMessage(), "Database error: locked");
  }
  EXPECT_EQ(lines.mid(1), (QStringList{"🔴 deleteContact: gRPC error 13 (INTERNAL): Database error: locked",
                                       "🔴 gRPC Error: 13 - Database error: locked", "🔴 Error details: CA0=",
                                       "🔴 Error trailers: where: brain"}));

  // An answer without its message is the operation's own failure.
  lines.clear();
  // The call succeeds but its answer holds no contact, so the failure arises in the client and has
  // no gRPC code in its text.
  server.script("api.DropnoteService/GetSelfContactDisplay", ok(api::GetSelfContactDisplayResponse()));
  auto self = finish(client->getSelfContactDisplay());
  EXPECT_EQ(self->failureText(), "Self contact display not found");
  EXPECT_EQ(lines, (QStringList{"🔴 getSelfContactDisplay: Self contact display not found",
                                "🔴 Unexpected error: Self contact display not found"}));

  // success false: the updates throw, the deletions answer false.
  lines.clear();
  // An empty response has success at false, so the server refuses the update although the call
  // itself is OK.
  server.script("api.DropnoteService/UpdateContact", ok(api::UpdateContactResponse()));
  auto contactUpdate = finish(client->updateContact(std::make_shared<const Contact>("c1", "Ann")));
  EXPECT_EQ(contactUpdate->failureText(), "Failed to update contact Contact { id: \"c1\", name: \"Ann\" }");
  server.script("api.DropnoteClientService/UpdateRemoteDropnote", ok(api::UpdateRemoteDropnoteResponse()));
  auto remoteUpdate =
      finish(client->updateRemoteDropnote(std::make_shared<const RemoteDropnote>("r1", "p", "d", "n")));
  EXPECT_EQ(remoteUpdate->failureText(), "Failed to update remote dropnote");
  EXPECT_EQ(lines.last(), "🔴 Unexpected client error: Failed to update remote dropnote");
  auto refused = finish(client->deleteRemoteDropnote("r1"));
  // A refused deletion is an ordinary result, so the caller has to look at the value and not only
  // for a failure.
  ASSERT_FALSE(refused->failure);
  EXPECT_FALSE(*refused->value);
}

TEST_F(ClientTest, ADeadlineEndsACallToAServerThatNeverAnswers) {
  ScriptedServer server;
  auto client = clientFor(server.address(), 300ms);
  server.script("api.DropnoteService/GetAllDropnotes", Reply{.hold = true});
  QElapsedTimer clock;
  clock.start();
  // The 10 seconds limit the test's own wait. They are far above the client's 300 ms, so it is the
  // client that ends the call.
  auto listed = finish(client->getDropnotes(), 10s);
  ASSERT_TRUE(listed->done);
  EXPECT_LT(clock.elapsed(), 3000);
  // The lower bound shows that the call really waited; it leaves 50 ms of slack below the deadline
  // for timer differences.
  EXPECT_GE(clock.elapsed(), 250);
  try {
    std::rethrow_exception(listed->failure);
  } catch (const GrpcError& e) {
    EXPECT_EQ(e.code(), GrpcError::kDeadlineExceeded);
  }
  EXPECT_EQ(server.count("api.DropnoteService/GetAllDropnotes"), 1u) << "a deadline is not repeated";
}

TEST_F(ClientTest, WithNoNodeTheLinesComeThenTheFailureAndANodeStartedLaterAnswersWithinASecond) {
  const int port = freePort();
  const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
  auto client = clientFor(address);
  auto first = finish(client->getContacts());
  ASSERT_TRUE(first->failure);
  const QString connected = "✅ Connected to gRPC server at " + address;
  // Five lines: the channel, two for the first failure, the reconnection and the second channel.
  // The repeat fails as well but adds none.
  ASSERT_EQ(lines.size(), 5) << lines.join("\n").toStdString();
  // Printed although nothing listens there: the line tells that a channel was made, not that a
  // node answered.
  EXPECT_EQ(lines[0], connected);
  // Only the start is compared, because the rest of the message is gRPC's own wording for the
  // failed connection.
  EXPECT_TRUE(lines[1].startsWith("🔴 getContacts: gRPC error 14 (UNAVAILABLE)")) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].startsWith("🔴 gRPC Error: 14 - ")) << lines[2].toStdString();
  EXPECT_EQ(lines[3], "🔄 Reconnecting due to unavailable status...");
  EXPECT_EQ(lines[4], connected);

  // The node comes up: the next call reaches it at once.
  ScriptedServer server(port);
  // The server must have got the very port the client was given, or the next call would prove
  // nothing.
  ASSERT_EQ(server.port(), port);
  QElapsedTimer clock;
  clock.start();
  auto second = finish(client->getContacts());
  EXPECT_FALSE(second->failure) << second->failureText().toStdString();
  // The earlier failures must not leave the client waiting out a reconnection delay before it
  // tries again.
  EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(ClientTest, ShutdownEndsTheCallsInFlightAndRefusesNewOnes) {
  ScriptedServer server;
  auto client = clientFor(server.address());
  server.script("api.DropnoteService/GetAllContacts", Reply{.hold = true});
  // start() returns with the call still open, where finish() would wait for an end that does not
  // come by itself.
  auto held = ::fe::testing::start(client->getContacts());
  // Shutdown has to meet a call the server has already received, so the test waits for the request
  // to be recorded.
  ASSERT_TRUE(::fe::testing::runUntil([&] { return server.count("api.DropnoteService/GetAllContacts") == 1; }));
  EXPECT_FALSE(held->done);
  client->shutdown();
  // Checked with no waiting in between: by the time shutdown() returns, the cancelled call has
  // already delivered its failure.
  ASSERT_TRUE(held->done) << "shutdown resumes what it cancelled";
  try {
    std::rethrow_exception(held->failure);
  } catch (const GrpcError& e) {
    EXPECT_EQ(e.code(), GrpcError::kCancelled);
  }
  auto later = ::fe::testing::start(client->getDropnotes());
  // A call made after shutdown fails at once, so its caller is not left waiting for an answer.
  EXPECT_TRUE(later->done);
  EXPECT_TRUE(later->failure);
}

}  // namespace
}  // namespace fe
