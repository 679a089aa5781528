// A small thread pool for blocking file work (reads, writes, fsync), so that a slow disk never
// holds up the threads that run the node's tasks.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "library/runtime/oneshot.hpp"

namespace dropnote::runtime {

asio::thread_pool& blocking_pool();

// Runs f() on the blocking pool; the returned receiver gets its result.
template <class F>
auto run_blocking(F f) -> OneshotReceiver<decltype(f())> {
  using R = decltype(f());
  auto [tx, rx] = make_oneshot<R>(nullptr);
  asio::post(blocking_pool(), [f = std::move(f), tx = std::move(tx)]() mutable { tx.send(f()); });
  return std::move(rx);
}

}  // namespace dropnote::runtime
