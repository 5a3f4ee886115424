#pragma once
// The worker pool that rows, bands and texture jobs run on: max(cores - 2, 1) threads. Parallel
// loops always run on the pool of the calling thread; a program's entry runs its work inside
// this one.

#include <cstddef>
#include <functional>

namespace km {

// max(cores - 2, 1), and 2 when the number of cores is unknown.
std::size_t worker_pool_size();

// Runs `work` inside the shared pool of worker_pool_size() threads and waits for it.
void run_on_worker_pool(const std::function<void()>& work);

}  // namespace km
