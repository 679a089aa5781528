// Entry of dropnote_be: command line, logging, runtime, then the asynchronous start-up whose
// steps run in a fixed order (later steps rely on the tasks started by earlier ones).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sys/resource.h>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "core/api_server/api_server.hpp"
#include "core/brain/brain.hpp"
#include "library/logging/log.hpp"
#include "library/runtime/channel.hpp"
#include "library/runtime/cpus.hpp"
#include "library/runtime/spawn.hpp"
#include "library/runtime/spinning_run.hpp"
#include "library/debug_format/debug_format.hpp"
#include "library/p2p_node/event_loop/event_loop.hpp"
#include "library/p2p_node/node_client.hpp"
#include "library/sqlite/open_database.hpp"
#include "library/uuid/uuid.hpp"
#include "main/args.hpp"
#include "main/services.hpp"

namespace dropnote {
namespace {

constexpr std::size_t kActionChannelCapacity = 16;
constexpr const char* kTarget = "dropnote_be";
// The network threads and the brain's thread block as soon as they have nothing to do. Polling
// for a while first (run_spinning) saved a wake-up per exchange, but only on a machine with idle
// cores: small files went 15 % faster there at two to three times the CPU per file, and three
// times slower wherever other work held the cores (two nodes on two or eight loaded cores),
// since the polling threads took the cores from the threads they waited for.
// DROPNOTE_BENCH_POLL_US, for benchmarks only, sets a polling window in microseconds, so that
// runs with and without polling can be compared on the same build.
std::chrono::microseconds poll_window() {
  if (const char* bench = std::getenv("DROPNOTE_BENCH_POLL_US")) return std::chrono::microseconds(std::strtol(bench, nullptr, 10));
  return std::chrono::microseconds(0);
}

// A start-up failure: its message goes to standard error and the program exits with status 1.
struct StartupFailure {
  std::string message;
};

std::expected<void, StartupFailure> write_args_file(const Args& args, const std::optional<std::string>& db_path,
                                                    const std::string& output_dir) {
  const std::string path = output_dir + "/args.txt";
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return std::unexpected(StartupFailure{fmt::format("Failed to create args file: {}", std::strerror(errno))});
  static char buffer[8192];
  std::setvbuf(file, buffer, _IOFBF, sizeof buffer);
  const auto text = args_file_text(db_path, args.address, args.port, output_dir);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return std::unexpected(StartupFailure{std::strerror(written ? errno : write_errno)});
  return {};
}

// Both listen addresses must work: a failed listen stops start-up with the node's error.
constexpr const char* kTcpListenAddress = "/ip4/0.0.0.0/tcp/24256";
constexpr const char* kQuicListenAddress = "/ip4/0.0.0.0/udp/24256/quic-v1";

asio::awaitable<void> hold_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// co_spawn wants a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> in_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

asio::awaitable<std::expected<void, StartupFailure>> start(Args args, log::Span root, asio::any_io_executor p2p_executor,
                                                           std::vector<asio::any_io_executor> connection_executors,
                                                           asio::any_io_executor brain_executor) {
  const log::Logger log(kTarget, root);
  auto executor = co_await asio::this_coro::executor;

  std::optional<std::string> db_path;
  if (args.db_path) {
    auto expanded = expand_path(*args.db_path);
    if (!expanded) co_return std::unexpected(StartupFailure{"Failed to expand output directory: " + expanded.error()});
    db_path = *expanded;
  }
  auto output_dir = expand_path(args.output_dir);
  if (!output_dir) co_return std::unexpected(StartupFailure{"Failed to expand output directory: " + output_dir.error()});
  log.info("Output directory: {}", *output_dir);

  std::error_code ec;
  std::filesystem::create_directories(*output_dir, ec);
  if (ec) co_return std::unexpected(StartupFailure{"Failed to create output directory: " + ec.message()});
  if (db_path) {
    const auto parent = std::filesystem::path(*db_path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) co_return std::unexpected(StartupFailure{"Failed to create database directory: " + ec.message()});
  }

  auto [action_sender, action_receiver] = runtime::make_channel<BrainAction>(brain_executor, kActionChannelCapacity);

  log.info("Starting API server on {}:{}", args.address, args.port);
  const auto socket_address = parse_socket_address(fmt::format("{}:{}", args.address, args.port));
  if (!socket_address) co_return std::unexpected(StartupFailure{"Cannot parse address: invalid socket address syntax"});
  log.info("Server listening on {}", socket_address->text());
  auto server_task = runtime::spawn_joinable(
      executor, serve_api(socket_address->text(), ApiServices{action_sender, action_sender, action_sender},
                          log.with_target("dropnote_be::core::api_server")));

  auto [command_sender, command_receiver] = runtime::make_channel<NodeCommand>(executor, kNodeCommandChannelCapacity);
  NodeClient start_up_node(command_sender, root);

  std::shared_ptr<Storage> storage =
      std::make_shared<SqliteStorage>(open_database(db_path.value_or("dropnote.db"), brain_executor, root));
  std::shared_ptr<NodeHandle> node = std::make_shared<NodeClient>(start_up_node);

  auto state = std::make_shared<BrainState>(brain_executor);
  log.info("Spawning the brain");
  auto brain_task = runtime::spawn_joinable(
      brain_executor, brain_loop(action_sender, std::move(action_receiver), BrainContext{storage, node, state}, root));

  if (auto written = write_args_file(args, db_path, *output_dir); !written) co_return written;

  if (std::getenv("DROPNOTE_TEST_HOLD_P2P_SETUP") != nullptr) {
    // For black-box tests of a node that is not ready: the P2P side is never set up.
    log.warn("DROPNOTE_TEST_HOLD_P2P_SETUP is set: the P2P node is not started");
    auto hold = hold_forever();
    co_await std::move(hold);
  }
  // The P2P node runs on a thread of its own; further connections on threads of theirs.
  auto strand = asio::make_strand(p2p_executor);
  auto setup = event_loop_setup(EventLoopSettings{*output_dir, args.network_mode, db_path.value_or("dropnote.db"),
                                                std::move(connection_executors), root},
                                std::move(command_receiver),
                                action_sender, strand);
  auto setup_on_strand = asio::co_spawn(strand, in_optional(std::move(setup)), asio::use_awaitable);
  auto event_loop = *co_await std::move(setup_on_strand);
  if (!event_loop) {
    co_return std::unexpected(StartupFailure{"Event loop creation to succeed: " + debug_string(event_loop.error())});
  }
  auto node_task = runtime::spawn_joinable(strand, event_loop_run(std::move(*event_loop)));

  auto listen_tcp = start_up_node.start_listening(kTcpListenAddress);
  auto tcp_listened = co_await std::move(listen_tcp);
  if (!tcp_listened) co_return std::unexpected(StartupFailure{tcp_listened.error()});
  auto listen_quic = start_up_node.start_listening(kQuicListenAddress);
  auto quic_listened = co_await std::move(listen_quic);
  if (!quic_listened) co_return std::unexpected(StartupFailure{quic_listened.error()});

  // The three long-running tasks end only with the process; a task that ends normally (the API
  // server after a failed bind) does not end the wait.
  std::vector<ServiceTask> services;
  services.push_back(std::move(server_task));
  services.push_back(std::move(brain_task));
  services.push_back(std::move(node_task));
  auto wait = wait_for_services(std::move(services));
  if (auto failed = co_await std::move(wait)) co_return std::unexpected(StartupFailure{std::move(*failed)});
  co_return std::expected<void, StartupFailure>{};
}

// Every connection costs a descriptor. The soft limit is often far below what the node's bounds
// on connections and transfers need, and raising it up to the hard limit needs no privilege.
void raise_descriptor_limit(const log::Logger& log) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const auto soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.warn("Could not raise the open-file limit from {}", soft);
    return;
  }
  log.debug("Open-file limit raised from {} to {}", soft, limit.rlim_cur);
}

}  // namespace
}  // namespace dropnote

int main(int argc, char** argv) {
  using namespace dropnote;
  auto parsed = parse_args(argc, argv);
  if (!parsed.args) return parsed.exit_code;
  Args args = std::move(*parsed.args);

  // File chunks pass through buffers of about 1 MB. By default glibc maps and unmaps each one
  // (and hands freed heap back at once), so every chunk would fault its pages in again; keeping
  // such buffers in the heap makes their reuse free.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Those buffers are freed on other threads than the ones that made them; with an arena per
  // thread the kept heap spreads over many arenas and grows with every batch of files. Two
  // arenas keep it flat, at no measurable cost to transfers.
  mallopt(M_ARENA_MAX, 2);

  log::init_from_env();
  const auto root = log::make_span(log::Level::Info, kTarget, "root", nullptr);
  const log::Logger log(kTarget, root);
  log.info("dropnote v0.2.0 starting with instance id {}", new_uuid_v4());
  raise_descriptor_limit(log);

  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception& e) {
    std::cerr << "Failed to create async runtime: " << e.what() << "\n";
    return 1;
  }
  auto work = asio::make_work_guard(*io);
  std::vector<std::thread> workers;
  const unsigned cpus = runtime::usable_cpus();
  const unsigned threads = std::max(2u, cpus);
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&io] { io->run(); });
  // One thread for the P2P node: its event loop, the swarm and a first connection. A
  // connection's reader, writer and stream tasks and the event loop hand work to each other many
  // times per file chunk, and on one thread those hand-offs cost no wake-ups. Further connections
  // that are live at the same time go to threads of their own (TCP connections one by one, QUIC
  // through an endpoint per thread on the same port), so that several senders' data is decrypted
  // side by side. Heavy work (file I/O) goes to the blocking pool.
  const unsigned connection_threads = std::clamp(cpus / 2, 1u, 4u);
  const auto spin = poll_window();
  std::vector<std::unique_ptr<asio::io_context>> connection_ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connection_work;
  std::vector<std::thread> connection_workers;
  std::vector<asio::any_io_executor> connection_executors;
  for (unsigned i = 0; i < connection_threads; ++i) {
    auto& ctx = *connection_ios.emplace_back(std::make_unique<asio::io_context>(1));
    connection_work.push_back(asio::make_work_guard(ctx));
    connection_executors.push_back(ctx.get_executor());
    connection_workers.emplace_back([&ctx, spin] { runtime::run_spinning(ctx, spin); });
  }
  // Declared after the connections' contexts, so destroyed before them: the swarm it holds
  // owns sockets and timers of theirs.
  asio::io_context p2p_io(1);
  auto p2p_work = asio::make_work_guard(p2p_io);
  std::thread p2p_thread([&p2p_io, spin] { runtime::run_spinning(p2p_io, spin); });

  // The brain, and the database's answers to it, on a thread of their own, so that its short
  // work (lookups answered from memory, waits for the database, the node and the disk) never
  // queues behind the shared pool's; with DROPNOTE_BENCH_POLL_US it polls like the network
  // threads.
  asio::io_context brain_io(1);
  auto brain_work = asio::make_work_guard(brain_io);
  std::thread brain_thread([&brain_io, spin] { runtime::run_spinning(brain_io, spin); });

  std::promise<std::expected<void, StartupFailure>> done;
  asio::co_spawn(*io, start(std::move(args), root, p2p_io.get_executor(), std::move(connection_executors), brain_io.get_executor()),
                 [&done](std::exception_ptr e, std::expected<void, StartupFailure> result) {
                   if (e) runtime::abort_with("start-up failed: " + runtime::describe_exception(e));
                   done.set_value(std::move(result));
                 });
  auto result = done.get_future().get();
  if (!result) {
    {
      std::lock_guard lock(log::stdout_lock());
      std::fflush(stdout);
      std::cerr << result.error().message << std::endl;
    }
    std::_Exit(1);  // worker threads are still running; nothing is cleaned up
  }
  work.reset();
  io->stop();
  for (auto& w : workers) w.join();
  brain_work.reset();
  brain_io.stop();
  brain_thread.join();
  p2p_work.reset();
  p2p_io.stop();
  p2p_thread.join();
  connection_work.clear();
  for (auto& ctx : connection_ios) ctx->stop();
  for (auto& w : connection_workers) w.join();
  return 0;
}
