/*
 * Adds the outcome of a DCUtR event to per-peer counters in the shared state, and after a success
 * sends files to that peer. The counters also feed a text summary for the debug log.
 */
#include "library/p2p_node/event_loop/hole_punch.hpp"

#include <sstream>

#include "library/logging/log.hpp"
#include "library/p2p_node/event_loop/file_sending.hpp"

namespace dropnote {
namespace {
constexpr std::string_view kTarget = "dropnote_be::library::p2p_node::event_loop::handle_behavior_event";
constexpr std::string_view kIndent = "\n                \t";
}  // namespace

std::string dcutr_stats_block(const std::map<PeerId, DcutrPeerStats>& stats) {
  std::uint64_t successes = 0, failures = 0;
  std::size_t successful = 0, failed = 0, both = 0;
  for (const auto& [peer, s] : stats) {
    successes += s.successes;
    failures += s.failures;
    // The comparison adds 1 or 0: a peer with 3 successes and 1 failure adds 3 and 1 to the
    // totals, but one to each of the three peer counts.
    successful += s.successes > 0;
    failed += s.failures > 0;
    both += s.successes > 0 && s.failures > 0;
  }
  std::ostringstream os;
  os << "DCUTR stats:" << kIndent << "Total successful: " << successes << kIndent << "Successful peers " << successful
     << kIndent << "Total failed: " << failures << kIndent << "Failed peers " << failed << kIndent
     << "Peers with successes and failures: " << both;
  return os.str();
}

asio::awaitable<void> handle_dcutr_event(SharedState shared, libp2p::dcutr::Event event, PendingFilesSender send) {
  const log::Logger log(kTarget);
  // Guards only the formatting of the event and the summary; the counters change at any log level.
  const bool debug = log::enabled(log::Level::Debug, kTarget);
  if (debug) {
    std::ostringstream os;
    os << event;
    log.debug("DCUTR event: {}", os.str());
  }
  const bool punched = event.result.has_value();
  auto locking = shared->dcutr_stats.lock();
  auto stats = co_await std::move(locking);
  auto& entry = (*stats)[event.remote_peer_id];
  if (punched) ++entry.successes;
  else ++entry.failures;
  if (debug) log.debug("{}", dcutr_stats_block(*stats));
  if (punched) {
    // An empty send selects send_pending_files; a failed punch starts neither.
    auto sending = send ? send(shared, event.remote_peer_id) : send_pending_files(shared, event.remote_peer_id);
    co_await std::move(sending);
  }
}

}  // namespace dropnote
