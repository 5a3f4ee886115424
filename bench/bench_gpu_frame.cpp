// Enhanced frames on the GPU on the busy 2D scene: the plane engine's steady state (eight
// backgrounds extracted and keyed, nothing to upload) and one FSR 1 miss at resolution 4; the
// CPU side of a GPU frame (keys and lookups of every sprite of both engines, both engines'
// records); and whole GPU frames at resolution 2 on the machine's Vulkan driver (on the test
// machines the software one, for reference only).
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <map>
#include <set>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "present/gpu2d.hpp"
#include "present/gpu_frame.hpp"
#include "present/layers.hpp"
#include "present/plane_engine.hpp"
#include "present/ppu_scene.hpp"
#include "present/present.hpp"
#include "present/settings.hpp"
#include "render3d/upscale.hpp"
#include "render3d/worker_pool.hpp"
#include "support/busy_2d.hpp"

namespace {

const km::MemoryBus& busy_bus() {
    static const km::MemoryBus bus = km::snapshot_bus(km::test::make_busy_2d_bus());
    return bus;
}

// A state at the resolution with enhanced textures and a GPU renderer, or none when there is
// no GPU.
std::optional<km::RendererState> gpu_state(std::uint64_t resolution) {
    km::RendererState state = km::new_renderer_state(resolution, false);
    km::RenderOptions options;
    options.enhanced_textures = 1;
    km::apply_view_options(state, resolution, options, false);
    if (!km::set_gpu_3d(state, true)) return std::nullopt;
    return state;
}

void BM_PlaneEngineSteady(benchmark::State& state) {
    auto s = gpu_state(2);
    if (!s) {
        state.SkipWithError("no GPU renderer");
        return;
    }
    const km::MemoryBus& bus = busy_bus();
    const auto run = [&] {
        km::run_on_worker_pool([&] {
            const km::GpuLock::Guard gpu = s->gpu->lock();
            auto uses = km::run_plane_engine(*s, bus, *gpu, true);
            benchmark::DoNotOptimize(uses);
        });
    };
    run();
    run();  // every plane still now, and uploaded
    for (auto _ : state) run();
    std::uint32_t used = 0;
    for (const auto& key : s->enhanced_plane_keys) used += key.has_value();
    state.counters["planes_held"] = used;
}
BENCHMARK(BM_PlaneEngineSteady)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlaneFsrMissScale4(benchmark::State& state) {
    std::optional<km::PlaneBitmap> plane;
    km::run_on_worker_pool([&] { plane = km::extract_bg_plane(busy_bus(), 0, 1); });
    for (auto _ : state) {
        km::run_on_worker_pool([&] {
            auto words =
                km::fsr_upscale_bgr555(plane->width, plane->height, plane->pixels, 4, 1.0f, 0.5f);
            benchmark::DoNotOptimize(words.data());
        });
    }
    state.counters["pixels"] = static_cast<double>(plane->width * plane->height);
}
BENCHMARK(BM_PlaneFsrMissScale4)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the GPU path does on the CPU for the sprites and the records, with every sprite seen
// and looked up before: collecting and keying both engines' sprites, their two map lookups,
// and both engines' records.
void BM_GpuFrameCpuSide(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    std::set<std::uint64_t> seen;
    std::map<std::uint64_t, std::shared_ptr<const km::Rgba8Image>> mods;
    const auto sprites_of = [&](std::uint32_t engine, std::vector<std::uint8_t>& flags) {
        const std::vector<km::SpriteImage> sprites = km::collect_sprites(bus, engine);
        std::vector<std::uint64_t> keys(sprites.size());
        tbb::parallel_for(std::size_t{0}, sprites.size(),
                          [&](std::size_t i) { keys[i] = km::sprite_key(sprites[i]); });
        for (std::size_t i = 0; i < sprites.size(); ++i) {
            seen.insert(keys[i]);
            auto found = mods.find(keys[i]);
            if (found == mods.end()) found = mods.emplace(keys[i], nullptr).first;
            if (found->second) flags[sprites[i].oam_index] = 1;
        }
        return sprites.size();
    };
    std::size_t count = 0;
    for (auto _ : state) {
        km::run_on_worker_pool([&] {
            std::vector<std::uint8_t> flags_a(128), flags_b(128);
            std::size_t a_count = 0, b_count = 0;
            tbb::parallel_invoke([&] { a_count = sprites_of(0, flags_a); },
                                 [&] { b_count = sprites_of(1, flags_b); });
            count = a_count + b_count;
            km::Gpu2dFrame a, b;
            const std::array<km::PlaneUse, 4> planes{};
            tbb::parallel_invoke(
                [&] { a = km::build_gpu2d_records(bus, 0, {}, false, planes, flags_a); },
                [&] { b = km::build_gpu2d_records(bus, 1, {}, false, planes, flags_b); });
            benchmark::DoNotOptimize(a.records.data());
            benchmark::DoNotOptimize(b.records.data());
        });
    }
    state.counters["sprites"] = static_cast<double>(count);
}
BENCHMARK(BM_GpuFrameCpuSide)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GpuFrameScale2(benchmark::State& state) {
    auto s = gpu_state(2);
    if (!s) {
        state.SkipWithError("no GPU renderer");
        return;
    }
    km::MemoryBus bus = busy_bus();
    const auto run = [&] {
        km::run_on_worker_pool([&] {
            km::ScreenImages screens = km::render_frame(*s, bus);
            benchmark::DoNotOptimize(screens.top.data());
        });
    };
    run();
    run();
    for (auto _ : state) run();
}
BENCHMARK(BM_GpuFrameScale2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
