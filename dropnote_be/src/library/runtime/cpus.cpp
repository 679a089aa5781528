#include "library/runtime/cpus.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace dropnote::runtime {

unsigned usable_cpus() {
  // A mask too small for the kernel's CPU count fails with EINVAL: retry with a larger one.
  constexpr int kMaxCpus = 1 << 16;
  for (int cpus = 1024; cpus <= kMaxCpus; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return static_cast<unsigned>(count);
    if (rc != 0 && error != EINVAL) break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

}  // namespace dropnote::runtime
