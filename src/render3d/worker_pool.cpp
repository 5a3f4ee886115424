#include "render3d/worker_pool.hpp"

#include <algorithm>
#include <thread>

#include <tbb/task_arena.h>

namespace km {

std::size_t worker_pool_size() {
    const std::size_t cores = std::thread::hardware_concurrency();
    if (cores == 0) return 2;  // the system cannot tell
    return cores > 3 ? cores - 2 : 1;
}

void run_on_worker_pool(const std::function<void()>& work) {
    static tbb::task_arena pool(static_cast<int>(worker_pool_size()));
    pool.execute(work);
}

}  // namespace km
