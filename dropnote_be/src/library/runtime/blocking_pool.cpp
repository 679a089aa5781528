#include "library/runtime/blocking_pool.hpp"

#include <algorithm>

#include "library/runtime/cpus.hpp"

namespace dropnote::runtime {

// Never destroyed: tasks may still hand them work while the process exits.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

asio::thread_pool& compute_pool() {
  // Half the usable cores, at least two and at most four: enough to open several peers' chunks
  // at once, while the network thread and the other tasks keep cores of their own.
  static auto* pool = new asio::thread_pool(std::clamp(usable_cpus() / 2, 2u, 4u));
  return *pool;
}

}  // namespace dropnote::runtime
