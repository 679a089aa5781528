#include "library/runtime/spinning_run.hpp"

#include <thread>

namespace dropnote::runtime {

void run_spinning(asio::io_context& io, std::chrono::microseconds window, std::chrono::microseconds burst_gap) {
  if (window.count() <= 0) {
    io.run();
    return;
  }
  using clock = std::chrono::steady_clock;
  auto busy = clock::now();
  bool in_burst = false;
  while (!io.stopped()) {
    // poll() also asks the reactor, without waiting, for sockets and timers that are ready.
    if (io.poll() > 0) {
      busy = clock::now();
      continue;
    }
    if (in_burst && clock::now() - busy < window) {
      // Lets any other thread that is ready run here first, should the cores be taken.
      std::this_thread::yield();
      continue;
    }
    const auto asleep = clock::now();
    if (io.run_one() == 0) break;
    busy = clock::now();
    // A wake-up long after the last work (a periodic timer, the first message in a while) is
    // not followed by polling; one soon after it is traffic that goes on.
    in_burst = busy - asleep < burst_gap;
  }
}

}  // namespace dropnote::runtime
