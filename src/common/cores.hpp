// How many cores the calling thread may run on: the threads it starts inherit
// that set, so a second thread on a single core only takes turns with it.
#pragma once

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace qdl {

inline unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return unsigned(CPU_COUNT(&cores));
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace qdl
