#include "library/runtime/spinning_run.hpp"

#include <thread>

namespace dropnote::runtime {

void run_spinning(asio::io_context& io, std::chrono::microseconds window) {
  if (window.count() <= 0) {
    io.run();
    return;
  }
  using clock = std::chrono::steady_clock;
  auto busy = clock::now();
  while (!io.stopped()) {
    // poll() also asks the reactor, without waiting, for sockets and timers that are ready.
    if (io.poll() > 0) {
      busy = clock::now();
      continue;
    }
    if (io.stopped()) break;
    if (clock::now() - busy < window) {
      // Lets any other thread that is ready run here first, should the cores be taken.
      std::this_thread::yield();
      continue;
    }
    if (io.run_one() == 0) break;
    busy = clock::now();
  }
}

}  // namespace dropnote::runtime
