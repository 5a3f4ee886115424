// Frame rendering on the plain path: the busy 2D scene with the toon-shaded character (about
// 1,800 textured triangles, edge marking) as engine A's BG0, on the worker pool and on one core.
// The label is a hash of both screens, the same for every thread count.
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <thread>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "present/present.hpp"
#include "render3d/texture_key.hpp"
#include "render3d/worker_pool.hpp"
#include "support/busy_2d.hpp"
#include "support/scene3d_gen.hpp"

namespace {

km::MemoryBus busy_frame() {
    km::MemoryBus bus = km::test::make_busy_2d_bus();
    km::test::place_scene3d(bus, km::test::make_character_scene(1));
    km::bus_write(bus, 0x4000000, km::bus_read(bus, 0x4000000, 4) | 1u << 3, 4);  // BG0 is 3D
    return km::snapshot_bus(bus);
}

// arg: threads (0 = the worker pool).
void BM_RenderFrame(benchmark::State& state) {
    km::MemoryBus snapshot = busy_frame();
    km::RendererState renderer = km::new_renderer_state(1, false);
    const auto threads = static_cast<int>(state.range(0));
    km::ScreenImages screens;
    const auto frame = [&] { screens = km::render_frame(renderer, snapshot); };
    tbb::task_arena arena(threads > 0 ? threads : static_cast<int>(km::worker_pool_size()));
    for (auto _ : state) {
        if (threads > 0) {
            arena.execute(frame);
        } else {
            km::run_on_worker_pool(frame);
        }
        benchmark::DoNotOptimize(screens.top.data());
    }
    std::vector<std::uint8_t> both = screens.top;
    both.insert(both.end(), screens.bottom.begin(), screens.bottom.end());
    state.SetLabel(fmt::format("hash {:016x}", km::fnv1a64(both)));
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["pool"] = static_cast<double>(km::worker_pool_size());
}
BENCHMARK(BM_RenderFrame)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
