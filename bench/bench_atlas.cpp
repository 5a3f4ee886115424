// The enhanced-texture atlas of the GPU 3D renderer: the frame step when every texture is
// already placed (texture list, keys and frame map of 300 polygons over 60 textures) on one
// thread, and the first sight of 64 textures of 64 x 64 (keyed, decoded, upscaled 4 x 4 and
// uploaded) on the worker pool.
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include <tbb/task_arena.h>

#include "render3d/atlas.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/polygons.hpp"
#include "render3d/texture.hpp"
#include "render3d/worker_pool.hpp"
#include "support/scene3d_gen.hpp"

namespace {

// `textures` textures drawn by `polygons` small quads: 32 x 32 and 64 x 64, 16- and 256-colour
// alternately (or all 64 x 64 16-colour with `uniform`), 2 KiB apart in random texture memory
// (overlapping, but each starting elsewhere, so each its own key).
km::test::Scene3d atlas_scene(std::uint32_t polygons, std::uint32_t textures, bool uniform) {
    km::test::Scene3d scene;
    km::test::fill_random_texture_memory(scene, 5);
    for (std::uint32_t i = 0; i < polygons; ++i) {
        const std::uint32_t t = i % textures;
        const std::uint32_t size = uniform || t % 2 ? 3 : 2;
        const std::uint32_t format = uniform || t % 4 < 2 ? 3 : 4;
        const std::uint32_t param = (t * 0x800) / 8 | size << 20 | size << 23 | format << 26;
        const double x = (i % 32) * 8.0, y = (i / 32) * 8.0;
        scene.list.polygons.push_back(km::test::polygon(
            km::test::attr(0, 31, 0),
            {km::test::at(x, y, 0.5), km::test::at(x + 6, y, 0.5, 31, 31, 31, 8, 0),
             km::test::at(x + 6, y + 6, 0.5, 31, 31, 31, 8, 8),
             km::test::at(x, y + 6, 0.5, 31, 31, 31, 0, 8)},
            param, t * 2));
    }
    return scene;
}

struct Frame {
    km::test::Scene3d scene;
    km::MemoryBus bus;
    std::vector<km::PreparedPolygon> draw_list;
    km::TextureVram vram;

    Frame(std::uint32_t polygons, std::uint32_t textures, bool uniform)
        : scene(atlas_scene(polygons, textures, uniform)),
          bus(km::test::scene3d_bus(scene)),
          draw_list(km::prepare_polygons(scene.list, 1.0f)),
          vram(km::copy_texture_vram(bus.vram)) {}
};

std::unique_ptr<km::GpuRenderer> renderer(benchmark::State& state) {
    auto made = km::new_gpu_renderer();
    if (!made) {
        state.SkipWithError(made.error().text.c_str());
        return nullptr;
    }
    return std::move(*made);
}

void BM_AtlasSteadyFrame(benchmark::State& state) {
    auto r = renderer(state);
    if (!r) return;
    const Frame frame(300, 60, false);
    tbb::task_arena one(1);
    bool ok = true;
    one.execute([&] {
        ok = km::update_texture_atlas(*r, frame.bus, frame.draw_list, frame.vram).has_value();
        for (auto _ : state) {
            auto map = km::update_texture_atlas(*r, frame.bus, frame.draw_list, frame.vram);
            benchmark::DoNotOptimize(map);
        }
    });
    if (!ok) return state.SkipWithError("the first frame failed");
    state.counters["textures"] = static_cast<double>(r->texture_map.size());
    state.counters["cores"] = std::thread::hardware_concurrency();
}

void BM_AtlasFirstSight(benchmark::State& state) {
    auto r = renderer(state);
    if (!r) return;
    const Frame frame(64, 64, true);
    for (auto _ : state) {
        km::reset_atlas(*r);
        km::run_on_worker_pool([&] {
            auto map = km::update_texture_atlas(*r, frame.bus, frame.draw_list, frame.vram);
            benchmark::DoNotOptimize(map);
        });
    }
    (void)r->device.poll(true);
    state.counters["placed"] = static_cast<double>(r->texture_map.size());
    state.counters["workers"] = static_cast<double>(km::worker_pool_size());
    state.counters["cores"] = std::thread::hardware_concurrency();
}

BENCHMARK(BM_AtlasSteadyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AtlasFirstSight)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
