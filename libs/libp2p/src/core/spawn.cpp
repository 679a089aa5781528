/*
 * Prints a failed task's exception to stderr by rethrowing it; types outside std::exception get a
 * line without a message.
 */
#include "libp2p/core/spawn.hpp"

#include <iostream>

namespace libp2p {

void report_task_failure(const char* what, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::cerr << "libp2p: " << what << " failed: " << x.what() << "\n";
  } catch (...) {
    std::cerr << "libp2p: " << what << " failed\n";
  }
}

}  // namespace libp2p
