#include "library/runtime/blocking_pool.hpp"

namespace dropnote::runtime {

asio::thread_pool& blocking_pool() {
  // Never destroyed: tasks may still hand it work while the process exits.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace dropnote::runtime
