// Running a network thread's io_context so that a burst of traffic does not put it to sleep
// between its messages.
#pragma once

#include <chrono>

#include <asio/io_context.hpp>

namespace dropnote::runtime {

// Runs `io` like io_context::run(), except that while traffic goes on, once it has run out of
// ready work it keeps polling for up to `window` before it blocks. Waking a thread that sleeps
// in the kernel costs tens to hundreds of microseconds on virtual machines, as much as a whole
// exchange of a small message on a local network; an exchange answered within the window finds
// the thread awake. Traffic goes on when the thread was woken less than `burst_gap` after it
// went to sleep: after a longer sleep it blocks again at once, so that an idle node's timers
// cost no polling. A `window` of zero is io_context::run().
void run_spinning(asio::io_context& io, std::chrono::microseconds window,
                  std::chrono::microseconds burst_gap = std::chrono::milliseconds(2));

}  // namespace dropnote::runtime
