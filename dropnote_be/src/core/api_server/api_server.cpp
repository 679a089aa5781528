#include "core/api_server/api_server.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_posix.h>

#include "core/api_server/api_listener.hpp"
#include "core/api_server/grpc_message_flags.hpp"
#include "core/api_server/method_table.hpp"
#include "library/runtime/oneshot.hpp"
#include "library/runtime/spawn.hpp"

namespace dropnote {
namespace {

using api_server::ApiConnections;
using api_server::ApiResult;
using api_server::Method;
using api_server::MethodTable;

// Memory grpc may hold for the API's connections and calls in flight; beyond it grpc cancels
// calls rather than buffer more. It fits a few requests of the 4 MiB limit at once.
constexpr std::size_t kApiMemoryQuota = 16u << 20;
// HTTP/2 streams (calls) at once on one connection. Clients of one process share a connection,
// and up to 25 of their calls may be waiting for readiness at once.
constexpr int kMaxStreamsPerConnection = 64;

// The node logs through its own logger; grpc's diagnostics on standard error are not wanted.
void drop_grpc_log(gpr_log_func_args*) {}

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

// grpc names a connection that it was handed as a descriptor "fd:<descriptor>".
std::optional<int> connection_fd(std::string_view peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (!peer.starts_with(kPrefix)) return std::nullopt;
  int fd = 0;
  auto digits = peer.substr(kPrefix.size());
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return fd;
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// One unary call. It lives from the arrival of the call until grpc reports it done; the method
// body's coroutine holds only the shared Task, never the reactor, until it finishes the call.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* context, const MethodTable& table,
              const ApiConnections& connections, const asio::any_io_executor& executor)
      : task_(std::make_shared<Task>(executor)) {
    // Keys and local files are reachable through the API: only the node's own user is served.
    const auto fd = connection_fd(context->peer());
    if (!fd || !connections.own_user(*fd)) {
      Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "This node serves only the user it runs as"));
      return;
    }
    method_ = table.find(without_query(context->method()));
    if (!method_) {
      // The unknown-method answer: status alone, without reading the request.
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    call_ = context->c_call();
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (request_.Length() > api_server::kMaxRequestBytes) {
      Finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          fmt::format("Request message of {} bytes exceeds the limit of {} bytes", request_.Length(),
                                      api_server::kMaxRequestBytes)));
      return;
    }
    if (api_server::last_message_flagged_compressed(call_)) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Request message is flagged as compressed; only uncompressed messages are accepted"));
      return;
    }
    auto bytes = flatten(request_);
    request_.Clear();
    std::lock_guard lock(task_->mutex);
    if (task_->cancelled) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    task_->started = true;
    asio::co_spawn(task_->strand, method_->call(std::move(bytes)),
                   asio::bind_cancellation_slot(task_->signal.slot(),
                                                [this](std::exception_ptr e, ApiResult<std::string> result) {
                                                  complete(e, std::move(result));
                                                }));
  }

  // The client reset the stream, closed the connection or let its deadline pass: the method body
  // stops at its current wait.
  void OnCancel() override {
    std::lock_guard lock(task_->mutex);
    task_->cancelled = true;
    if (task_->started) {
      asio::post(task_->strand, [task = task_] { task->signal.emit(asio::cancellation_type::terminal); });
    }
  }

  void OnDone() override { delete this; }

 private:
  struct Task {
    explicit Task(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    std::mutex mutex;
    bool cancelled = false;
    bool started = false;
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // used only on the strand
  };

  // Runs on the strand once the method body has ended; the reactor may be gone right after Finish.
  void complete(const std::exception_ptr& error, ApiResult<std::string> result) {
    bool cancelled;
    {
      std::lock_guard lock(task_->mutex);
      cancelled = task_->cancelled;
    }
    if (error) {
      if (cancelled) {
        Finish(grpc::Status::CANCELLED);
        return;
      }
      runtime::abort_with("API method " + method_->path + " failed: " + runtime::describe_exception(error));
    }
    if (!result) {
      Finish(grpc::Status(result.error().code, result.error().message));
      return;
    }
    grpc::Slice slice(*result);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  grpc_call* call_ = nullptr;
  std::shared_ptr<Task> task_;
  const Method* method_ = nullptr;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class GenericService final : public grpc::CallbackGenericService {
 public:
  GenericService(std::shared_ptr<const MethodTable> table, const ApiConnections& connections,
                 asio::any_io_executor executor)
      : table_(std::move(table)), connections_(connections), executor_(std::move(executor)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new CallReactor(context, *table_, connections_, executor_);
  }

 private:
  std::shared_ptr<const MethodTable> table_;
  const ApiConnections& connections_;
  asio::any_io_executor executor_;
};

// The server has no listening port of its own: accept_api_connections hands it each connection.
std::unique_ptr<grpc::Server> build_server(grpc::CallbackGenericService& service) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  // Only uncompressed requests are accepted and responses are never compressed.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  // The request limit is checked per call so that an oversized message gets OUT_OF_RANGE.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  grpc::ResourceQuota quota("dropnote-api");
  quota.Resize(kApiMemoryQuota);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  // No keep-alive pings from the server, and pings from clients are never held against them.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  return builder.BuildAndStart();
}

}  // namespace

asio::awaitable<void> serve_api(std::string listen_address, ApiServices services, log::Logger log) {
  gpr_set_log_function(drop_grpc_log);
  auto executor = co_await asio::this_coro::executor;
  auto table = std::make_shared<const MethodTable>(api_server::Services{
      std::make_shared<const DropnoteServiceImpl>(std::move(services.dropnote_service)),
      std::make_shared<const NodeStatusServiceImpl>(std::move(services.node_status_service)),
      std::make_shared<const DropnoteClientServiceImpl>(std::move(services.client_service)),
  });

  // grpc's blocking calls and the accept loop run on a thread of their own, for the life of the
  // process: it reports the start (or why the socket could not be bound), then accepts.
  auto [started_tx, started_rx] = runtime::make_oneshot<std::string>(executor);
  auto [stopped_tx, stopped_rx] = runtime::make_oneshot<bool>(executor);
  std::thread([listen_address, table, executor, log, started = std::move(started_tx),
               stopped = std::move(stopped_tx)]() mutable {
    auto listener = api_server::listen_api(listen_address);
    if (!listener) {
      started.send(listener.error());
      return;
    }
    ApiConnections connections;
    GenericService service(table, connections, executor);
    auto server = build_server(service);
    if (!server) {
      close(*listener);
      started.send("the gRPC server could not be started");
      return;
    }
    started.send(std::string());
    api_server::accept_api_connections(*listener, connections,
                                       [&server](int fd) { grpc::AddInsecureChannelFromFd(server.get(), fd); }, log);
  }).detach();

  auto started = co_await started_rx.receive();
  if (!started || !started->empty()) {
    log.error("Failed to serve the API on {}: {}", listen_address, started ? *started : std::string("no answer"));
    co_return;
  }
  // The thread holds `stopped` and never ends: this task lasts as long as the process.
  co_await stopped_rx.receive();
}

}  // namespace dropnote
