// The P2P node's event loop: its set-up (keys from the brain, the swarm, `Ready`, the shared
// state) and its run loop over three sources: swarm events, node commands and inner events.
// Only the run loop touches the swarm; everything else reaches it through posted jobs.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "core/brain/actions.hpp"
#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/event_loop_shared.hpp"
#include "library/p2p_node/event_loop/inner_event.hpp"
#include "library/p2p_node/network_mode.hpp"
#include "library/p2p_node/node_command.hpp"

namespace dropnote {

class NodeSwarm;

// The set-up's error; it has only a printed form, which the start-up shows when it stops.
struct EventLoopError {
  enum class Kind { Generic, CommunicationError, RecvError, Dropnote, Validation };
  Kind kind;
  std::string msg;     // Generic, Validation: the message; CommunicationError: its text
  std::string source;  // the cause's printed form
};
void debug_write(std::string& out, const EventLoopError& e);

struct EventLoop {
  EventLoop(std::unique_ptr<NodeSwarm> swarm, NodeCommandReceiver commands, InnerEventReceiver inner_events,
            SharedState shared);
  EventLoop(EventLoop&&) noexcept;
  ~EventLoop();

  std::unique_ptr<NodeSwarm> swarm;
  NodeCommandReceiver commands;
  InnerEventReceiver inner_events;
  SharedState shared;
};

struct EventLoopSettings {
  std::string output_dir;
  NetworkMode network_mode = NetworkMode::local_network;
  std::string db_path;  // the database, whose files no received file may replace
  // Threads besides the event loop's for connections' own work (encryption, framing, stream
  // I/O): a connection goes where the fewest live ones are, the event loop's on a tie; empty:
  // every connection on the event loop's strand.
  std::vector<asio::any_io_executor> connection_executors;
  log::Span span;  // of the set-up's own lines: start-up's
};

// Asks the brain for the node's keys (every 100 ms until an answer arrives), builds the swarm on
// `strand`, reports `Ready` and creates the shared state.
asio::awaitable<std::expected<EventLoop, EventLoopError>> event_loop_setup(EventLoopSettings settings,
                                                                           NodeCommandReceiver commands,
                                                                           ActionSender brain_sender,
                                                                           asio::strand<asio::any_io_executor> strand);

// Runs on the swarm's strand until the node command channel closes.
asio::awaitable<void> event_loop_run(EventLoop loop);

// Dispatches one node command; the work runs in tasks or posted jobs.
void handle_command(EventLoop& loop, NodeCommand command);
// Handles one inner event on the loop.
void handle_inner_event(EventLoop& loop, InnerEvent event);

// Milliseconds since the Unix epoch: whole seconds × 1000 plus the sub-second part's milliseconds.
unsigned __int128 unix_millis_now();

}  // namespace dropnote
