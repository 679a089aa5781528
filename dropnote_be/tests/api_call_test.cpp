// The call pattern of the API's method bodies against a stand-in brain on a real action channel:
// what each way of failing turns into, and the method table that routes the 36 paths.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <google/protobuf/descriptor.h>

#include "core/api_server/api_call.hpp"
#include "core/api_server/dropnote_service.hpp"
#include "core/api_server/method_table.hpp"
#include "core/api_server/node_status_service.hpp"
#include "library/runtime/spawn.hpp"
#include "test_support.hpp"

namespace dropnote {
namespace {

using api_server::ApiResult;
using api_server::ApiStatus;
using testing::AsyncRunner;

// Takes one action off the channel and hands it to `answer`.
asio::awaitable<void> brain_once(ActionReceiver actions, std::function<void(ClientAction&)> answer) {
  // An empty result means the channel closed before any action came, and then `answer` is never
  // called. After one action the coroutine ends and its frame destroys the receiver, so each call
  // under test needs a channel and a brain of its own.
  auto action = co_await actions.receive();
  if (action) answer(std::get<ClientAction>(action->value));
}

// Returns an OK status when the call unexpectedly succeeded, because reading `error()` of a result
// that holds a value is undefined behaviour. The caller's comparison with the expected code then
// fails as well, next to the failure recorded here.
template <class T> ApiStatus status(const ApiResult<T>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? ApiStatus{grpc::StatusCode::OK, ""} : result.error();
}

void expect_status(const ApiStatus& s, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(s.code, code);
  EXPECT_EQ(s.message, message);
}

TEST(ApiCall, BrainGoneAnswersTheFailedSendTextsWhileVersionAndHealthStillAnswer) {
  AsyncRunner runner;
  // Moving the receiver into a variable of an inner block destroys it at the end of that block,
  // while the sender stays usable. Every send below therefore finds a channel that nobody reads.
  auto [sender, receiver] = runtime::make_channel<BrainAction>(runner.executor(), 16);
  { auto gone = std::move(receiver); }
  const DropnoteServiceImpl dropnote(sender);
  const NodeStatusServiceImpl node_status(sender);

  expect_status(status(runner.run(dropnote.WaitForReady({}))), grpc::StatusCode::INTERNAL, "Failed to send action");
  expect_status(status(runner.run(dropnote.Shutdown({}))), grpc::StatusCode::INTERNAL,
                "Failed to send shutdown action");
  // Called without a `CallFailures`, `ask_brain` falls back to its default text, the same one
  // WaitForReady gives; Shutdown above has a text of its own.
  expect_status(status(runner.run(api_server::ask_brain<client_action::ListDropnotes>(sender, Unit{}))),
                grpc::StatusCode::INTERNAL, "Failed to send action");

  // These two are answered without the brain, so they must succeed on the same closed channel that
  // made the calls above fail.
  EXPECT_EQ(runner.run(dropnote.GetVersion({}))->version(), "0.2.0");
  auto health = runner.run(node_status.HealthCheck({}));
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(health->healthy());
  EXPECT_EQ(health->status_message(), "OK");
}

TEST(ApiCall, DroppedReplyChannelAnswersTheMissingAnswerTexts) {
  AsyncRunner runner;
  // Works for whichever action arrives: the reply sender is taken out of the request and destroyed
  // at once, so the waiting call sees its reply channel end without an answer.
  auto drop = [](ClientAction& a) { std::visit([](auto& x) { (void)x.req.take_sender(); }, a); };
  {
    auto [sender, receiver] = runtime::make_channel<BrainAction>(runner.executor(), 16);
    // The brain is spawned before the call is run, since `run` returns only with the call's result
    // and that result waits for the brain to take the action.
    runtime::spawn(runner.executor(), brain_once(std::move(receiver), drop), "brain");
    // The send succeeds here and only the answer is lost. WaitForReady reports that as
    // RESOURCE_EXHAUSTED, while Shutdown below reports the same event as INTERNAL.
    expect_status(status(runner.run(DropnoteServiceImpl(sender).WaitForReady({}))),
                  grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many requests");
  }
  {
    auto [sender, receiver] = runtime::make_channel<BrainAction>(runner.executor(), 16);
    runtime::spawn(runner.executor(), brain_once(std::move(receiver), drop), "brain");
    expect_status(status(runner.run(DropnoteServiceImpl(sender).Shutdown({}))), grpc::StatusCode::INTERNAL,
                  "Failed to receive response");
  }
}

TEST(ApiCall, BrainErrorBecomesInternalWithItsDisplayTextUnlessTheMethodGivesItsOwn) {
  AsyncRunner runner;
  const BrainError error(GenericError{"broken", std::nullopt});
  // `error` is captured by reference and must outlive both passes of the loop. `std::get` throws
  // if the action is not ListDropnotes.
  auto fail = [&](ClientAction& a) {
    std::get<client_action::ListDropnotes>(a).req.respond(std::unexpected(error));
  };
  // The first pass leaves `error_answer` unset and expects the brain error's display text; the
  // second sets it and expects "Unable to get it" instead. The code is INTERNAL in both.
  for (const bool own_text : {false, true}) {
    auto [sender, receiver] = runtime::make_channel<BrainAction>(runner.executor(), 16);
    runtime::spawn(runner.executor(), brain_once(std::move(receiver), fail), "brain");
    api_server::CallFailures failures;
    if (own_text) failures.error_answer = api_server::internal("Unable to get it");
    auto result = runner.run(api_server::ask_brain<client_action::ListDropnotes>(sender, Unit{}, failures));
    expect_status(status(result), grpc::StatusCode::INTERNAL, own_text ? "Unable to get it" : error.display());
  }
}

TEST(ApiCall, AnswersBecomeResponses) {
  AsyncRunner runner;
  auto [sender, receiver] = runtime::make_channel<BrainAction>(runner.executor(), 16);
  runtime::spawn(runner.executor(), brain_once(std::move(receiver), [](ClientAction& a) {
                   std::get<client_action::WaitForReady>(a).req.respond(true);
                 }),
                 "brain");
  auto ready = runner.run(DropnoteServiceImpl(sender).WaitForReady({}));
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(ready->ready());

  auto [sender2, receiver2] = runtime::make_channel<BrainAction>(runner.executor(), 16);
  runtime::spawn(runner.executor(), brain_once(std::move(receiver2), [](ClientAction& a) {
                   std::get<client_action::Shutdown>(a).req.respond(false);  // the value is not copied
                 }),
                 "brain");
  auto done = runner.run(DropnoteServiceImpl(sender2).Shutdown({}));
  ASSERT_TRUE(done.has_value());
  // The brain answered false, yet success is true: for Shutdown the arrival of an answer decides,
  // not its value.
  EXPECT_TRUE(done->success());
}

TEST(MethodTable, RoutesExactlyTheSchemasMethodsWithTheirRequestTypes) {
  AsyncRunner runner(1);
  auto [sender, receiver] = runtime::make_channel<BrainAction>(runner.executor(), 16);
  const api_server::MethodTable table({std::make_shared<const DropnoteServiceImpl>(sender),
                                       std::make_shared<const NodeStatusServiceImpl>(sender),
                                       std::make_shared<const DropnoteClientServiceImpl>(sender)});
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> schema_paths;
  for (const char* name : {"api.DropnoteService", "nodestatus.NodeStatusService", "api.DropnoteClientService"}) {
    const auto* service = pool->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      const auto path = "/" + service->full_name() + "/" + method->name();
      schema_paths.insert(path);
      const auto* routed = table.find(path);
      ASSERT_NE(routed, nullptr) << path;
      // Comparing pointers is enough, as a descriptor pool holds a single descriptor object per
      // message type.
      EXPECT_EQ(routed->request_type, method->input_type()) << path;
    }
  }
  // The loop proved that each schema path is routed; equal counts then rule out routes beyond the
  // schema. A method added to the schema changes both numbers.
  EXPECT_EQ(schema_paths.size(), 36u);
  EXPECT_EQ(table.methods().size(), 36u);
  // Lookup is by exact path: an empty method name, different case, a trailing slash, another
  // service's method or a missing leading slash finds nothing.
  for (const char* path : {"/api.DropnoteService/", "/api.DropnoteService/getVersion", "/api.DropnoteService/GetVersion/",
                           "/nodestatus.NodeStatusService/Shutdown", "api.DropnoteService/GetVersion"}) {
    EXPECT_EQ(table.find(path), nullptr) << path;
  }
}

TEST(MethodTable, DecodesDiscardsUnknownFieldsAndEncodes) {
  AsyncRunner runner;
  auto [sender, receiver] = runtime::make_channel<BrainAction>(runner.executor(), 16);
  const api_server::MethodTable table({std::make_shared<const DropnoteServiceImpl>(sender),
                                       std::make_shared<const NodeStatusServiceImpl>(sender),
                                       std::make_shared<const DropnoteClientServiceImpl>(sender)});
  const auto* health = table.find("/nodestatus.NodeStatusService/HealthCheck");
  ASSERT_NE(health, nullptr);
  // A tag byte is the field number shifted left by three plus the wire type: 0x08 is field 1 as a
  // varint, here 1, and 0x12 is field 2 with a length, here one byte, "x".
  auto answer = runner.run(health->call("\x08\x01\x12\x01x"));  // unknown fields 1 and 2
  ASSERT_TRUE(answer.has_value());
  nodestatus::HealthCheckResponse response;
  ASSERT_TRUE(response.ParseFromString(*answer));
  EXPECT_TRUE(response.healthy());
  EXPECT_EQ(response.status_message(), "OK");

  // 0x0f is 1 * 8 + 7, so field 1 with wire type 7, which Protobuf does not define. Decoding stops
  // at the tag, and the call answers with an error status instead of a response.
  auto refused = runner.run(health->call(std::string("\x0f", 1)));
  expect_status(status(refused), grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: invalid wire type 7");
}

}  // namespace
}  // namespace dropnote
