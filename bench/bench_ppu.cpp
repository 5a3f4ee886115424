// The 2D engines at the console's resolution: both screens of a busy scene (four text
// backgrounds, 128 sprites, two windows and alpha blending on each engine), on one core and on
// the worker pool.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "guest/ram.hpp"
#include "present/ppu.hpp"
#include "support/busy_2d.hpp"

namespace {

const km::MemoryBus& busy_bus() {
    static const km::MemoryBus bus = km::test::make_busy_2d_bus();
    return bus;
}

void BM_BothScreensOneCore(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    tbb::task_arena one(1);
    for (auto _ : state) {
        one.execute([&] {
            benchmark::DoNotOptimize(km::compose_screen_native(bus, 0));
            benchmark::DoNotOptimize(km::compose_screen_native(bus, 1));
        });
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BothScreensOneCore)->Unit(benchmark::kMicrosecond);

void BM_BothScreensPool(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    for (auto _ : state) benchmark::DoNotOptimize(km::render_native_screens(bus, std::nullopt));
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BothScreensPool)->Unit(benchmark::kMicrosecond);

void BM_PrepareEngine(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    for (auto _ : state) benchmark::DoNotOptimize(km::prepare_engine(bus, 0));
}
BENCHMARK(BM_PrepareEngine)->Unit(benchmark::kMicrosecond);

}  // namespace
