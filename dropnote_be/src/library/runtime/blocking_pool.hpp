// Two small thread pools beside the threads that run the node's tasks: one for blocking file
// work (reads, writes, fsync), so that a slow disk never holds up those threads, and one for
// heavy computation (sealing and opening file chunks), so that neither a slow disk holds up the
// computation nor the computation the network thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "library/runtime/oneshot.hpp"

namespace dropnote::runtime {

asio::thread_pool& blocking_pool();
asio::thread_pool& compute_pool();

// Runs f() on `pool`; the returned receiver gets its result.
template <class F>
auto run_on(asio::thread_pool& pool, F f) -> OneshotReceiver<decltype(f())> {
  using R = decltype(f());
  auto [tx, rx] = make_oneshot<R>(nullptr);
  asio::post(pool, [f = std::move(f), tx = std::move(tx)]() mutable { tx.send(f()); });
  return std::move(rx);
}

// Runs f() on the blocking pool; the returned receiver gets its result.
template <class F>
auto run_blocking(F f) -> OneshotReceiver<decltype(f())> {
  return run_on(blocking_pool(), std::move(f));
}

// Runs f() on the compute pool; the returned receiver gets its result.
template <class F>
auto run_compute(F f) -> OneshotReceiver<decltype(f())> {
  return run_on(compute_pool(), std::move(f));
}

}  // namespace dropnote::runtime
