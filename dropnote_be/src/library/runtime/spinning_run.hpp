// Running a network thread's io_context so that a burst of traffic does not put it to sleep
// between its messages.
#pragma once

#include <chrono>

#include <asio/io_context.hpp>

namespace dropnote::runtime {

// Runs `io` like io_context::run(), except that once it has run out of ready work it keeps
// polling for up to `window` before it blocks. Waking a thread that sleeps in the kernel costs
// tens to hundreds of microseconds on virtual machines, as much as a whole exchange of a small
// message on a local network; an exchange answered within the window finds the thread awake.
// An idle thread blocks after one window, so it costs nothing while nothing happens.
void run_spinning(asio::io_context& io, std::chrono::microseconds window);

}  // namespace dropnote::runtime
