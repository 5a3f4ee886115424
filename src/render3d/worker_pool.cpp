#include "render3d/worker_pool.hpp"

#include <tbb/info.h>
#include <tbb/task_arena.h>

namespace km {

std::size_t worker_pool_size() {
    // The cores this process may run on (its affinity mask and CPU quota), not every core the
    // machine has: an arena wider than that gets no more threads, and the library says so on
    // the error console.
    const int cores = tbb::info::default_concurrency();
    if (cores <= 0) return 2;  // the system cannot tell
    return cores > 3 ? static_cast<std::size_t>(cores) - 2 : 1;
}

void run_on_worker_pool(const std::function<void()>& work) {
    static tbb::task_arena pool(static_cast<int>(worker_pool_size()));
    pool.execute(work);
}

}  // namespace km
