// The GPU 2D compositor on the busy 2D scene: both engines' records built at once on the worker
// pool (the CPU side of a frame, the same at every scale), with engine A's BG1 held as a plane
// in the pool and its sprites replaced; then both screens displayed at s = 2 on the machine's
// Vulkan driver (on the test machines the software one, for reference only).
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <thread>

#include <tbb/parallel_invoke.h>

#include "present/gpu2d.hpp"
#include "render3d/worker_pool.hpp"
#include "support/busy_2d.hpp"

namespace {

struct Frames {
    km::Gpu2dFrame a, b;
};

const km::MemoryBus& busy_bus() {
    static const km::MemoryBus bus = km::snapshot_bus(km::test::make_busy_2d_bus());
    return bus;
}

Frames build_both(const km::MemoryBus& bus, bool enhanced) {
    std::array<km::PlaneUse, 4> planes{};
    std::vector<std::uint8_t> replaced;
    if (enhanced) {
        planes[1] = {1, km::first_plane_slot + 1};
        replaced.assign(128, 1);
    }
    Frames f;
    tbb::parallel_invoke(
        [&] { f.a = km::build_gpu2d_records(bus, 0, {}, false, planes, replaced); },
        [&] { f.b = km::build_gpu2d_records(bus, 1, {}, false, {}, {}); });
    return f;
}

void BM_RecordsBothEngines(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    const bool enhanced = state.range(0) != 0;
    for (auto _ : state) {
        km::run_on_worker_pool([&] {
            Frames f = build_both(bus, enhanced);
            benchmark::DoNotOptimize(f.a.records.data());
            benchmark::DoNotOptimize(f.b.records.data());
        });
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["pool"] = static_cast<double>(km::worker_pool_size());
}
BENCHMARK(BM_RecordsBothEngines)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DisplayScale2(benchmark::State& state) {
    auto made = km::new_gpu_renderer();
    if (!made) {
        state.SkipWithError(made.error().text.c_str());
        return;
    }
    km::GpuRenderer& renderer = **made;
    const km::MemoryBus& bus = busy_bus();
    Frames f;
    km::run_on_worker_pool([&] { f = build_both(bus, false); });
    for (auto _ : state) {
        auto screens = km::gpu2d_display(renderer, 2, f.a, f.b, false, 0, {});
        if (!screens) {
            state.SkipWithError(screens.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(screens->first.data());
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_DisplayScale2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
