#pragma once
// The calling thread's CPU time, for benchmarks that measure one thread's work while other
// threads (a GPU driver's, say) run beside it.

#include <ctime>

namespace km::test {

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace km::test
