/*
 * Turns a captured exception into text, and ends the process with a message on standard error, by
 * abort or with exit status 1.
 */
#include "library/runtime/spawn.hpp"

#include "library/logging/log.hpp"

namespace dropnote::runtime {

// Needs a non-null e: rethrowing a null exception_ptr is undefined.
std::string describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void abort_with(const std::string& message) {
  {
    std::lock_guard lock(log::stdout_lock());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
  std::abort();
}

void exit_failure(const std::string& message) {
  {
    std::lock_guard lock(log::stdout_lock());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
  // _Exit runs no static destructors or atexit handlers and need not flush stdio, hence the
  // explicit flushes above.
  std::_Exit(1);
}

}  // namespace dropnote::runtime
