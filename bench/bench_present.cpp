// Frame rendering and preparation on the busy 2D scene with the toon-shaded character (about
// 1,800 textured triangles, edge marking) as engine A's BG0: the plain path on the worker pool
// and on one core (the label is a hash of both screens, the same for every thread count); the
// enhanced CPU path at resolution 4 with anti-aliasing, with the 3D layer cached and drawn anew;
// and the preparation of an enhanced capture of engine A's screen with interpolation. The
// enhanced runs also count the CPU time of every thread of the process per iteration
// (`all_threads_ms`), which a loaded machine inflates far less than the real time.
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <thread>

#include <sys/resource.h>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "present/prepare.hpp"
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

// Resolution 4 with anti-aliasing, on the CPU.
km::RendererState enhanced_state() {
    km::RendererState state = km::new_renderer_state(4, true);
    km::apply_view_options(state, 4, km::RenderOptions{}, true);
    return state;
}

// User and system time of every thread of the process so far.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void set_pool_counters(benchmark::State& state) {
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["pool"] = static_cast<double>(km::worker_pool_size());
}

// arg: 1 = every frame shows a new list (rasterised at 2048 x 1536 and reduced), 0 = the same
// list as the frame before (the cached 3D layer).
void BM_RenderEnhancedCpu(benchmark::State& state) {
    km::MemoryBus snapshot = busy_frame();
    km::RendererState renderer = enhanced_state();
    const bool new_list = state.range(0) != 0;
    km::ScreenImages screens;
    km::run_on_worker_pool([&] { screens = km::render_frame(renderer, snapshot); });
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) {
        if (new_list) ++snapshot.gx.list_identity;
        km::run_on_worker_pool([&] { screens = km::render_frame(renderer, snapshot); });
        benchmark::DoNotOptimize(screens.top.data());
    }
    state.counters["all_threads_ms"] =
        (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
    set_pool_counters(state);
}
BENCHMARK(BM_RenderEnhancedCpu)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("new_list")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A capture of engine A's screen (the 3D layer as BG0) of 256 x 192 into bank D, the same
// structure as the capture before, so that it is interpolated: two compositions of the capture
// at resolution 4 with anti-aliasing, each with its 3D layer, and the interpolated capture at the
// console's resolution.
void BM_PrepareEnhancedCapture(benchmark::State& state) {
    const km::MemoryBus snapshot = busy_frame();
    km::RendererState renderer = enhanced_state();
    constexpr std::uint32_t control = 0x80330000;
    // The first capture is only stored; the second is the first with interpolation. Both leave
    // the scratch framebuffers allocated, as a running game's earlier captures do.
    for (int i = 0; i < 2; ++i)
        km::run_on_worker_pool([&] { km::prepare_frame(renderer, snapshot, 1, control); });
    const double cpu_before = process_cpu_ms();
    for (auto _ : state) {
        km::run_on_worker_pool([&] { km::prepare_frame(renderer, snapshot, 1, control); });
        if (!renderer.interpolated_capture) state.SkipWithError("not interpolated");
    }
    state.counters["all_threads_ms"] =
        (process_cpu_ms() - cpu_before) / static_cast<double>(state.iterations());
    set_pool_counters(state);
}
BENCHMARK(BM_PrepareEnhancedCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
