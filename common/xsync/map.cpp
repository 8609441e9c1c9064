/*
 * Takes the smaller of hardware concurrency and the calling thread's CPU affinity, so 8 hardware
 * threads with 4 allowed CPUs give 3 helpers.
 */
#include "common/xsync/map.h"

#include <sched.h>

#include <thread>

namespace common::xsync {

int MaxResizeHelpers() {
  static const int helpers = [] {
    int parallelism = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      int available = CPU_COUNT(&set);
      if (parallelism <= 0 || available < parallelism) parallelism = available;
    }
    return std::clamp(parallelism - 1, 1, 31);
  }();
  return helpers;
}

}  // namespace common::xsync
