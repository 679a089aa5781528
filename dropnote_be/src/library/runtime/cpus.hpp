// How many CPUs the node may use, for sizing its threads and deciding whether they poll.
#pragma once

namespace dropnote::runtime {

// The CPUs the calling thread may run on: its affinity mask, which taskset and cpusets narrow
// and std::thread::hardware_concurrency() does not see. The machine's count when the mask cannot
// be read; never less than 1.
unsigned usable_cpus();

}  // namespace dropnote::runtime
