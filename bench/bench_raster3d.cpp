// The software rasteriser on the seeded test scenes: the character at scale 1 on one thread and
// at scale 8 (resolution 4 with 2 x 2 anti-aliasing) on 1, 2, 4 threads and the worker pool; the
// fill-heavy and the 2,048-polygon scenes likewise. Each run's label is a hash of its BGR555
// output, which must be the same for every thread count.
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <thread>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "render3d/raster3d.hpp"
#include "render3d/texture_key.hpp"
#include "render3d/worker_pool.hpp"
#include "support/scene3d_gen.hpp"

namespace {

struct Prepared {
    km::test::Scene3d scene;
    km::RasterInputs inputs;
};

Prepared prepare(km::test::Scene3d scene) {
    Prepared p{std::move(scene), {}};
    p.inputs.registers = {p.scene.disp3dcnt, p.scene.clear_color, p.scene.alpha_test_ref,
                          p.scene.edge_color, p.scene.toon_table};
    p.inputs.texture = {p.scene.tex_image, p.scene.tex_palette};
    return p;
}

const Prepared& scene(int which) {
    static const Prepared character = prepare(km::test::make_character_scene(1));
    static const Prepared fill = prepare(km::test::make_fill_scene(1));
    static const Prepared limit = prepare(km::test::make_limit_scene(1));
    return which == 0 ? character : which == 1 ? fill : limit;
}

// args: scene, scale of the framebuffer (256s x 192s), threads (0 = the worker pool).
// Scales above 1 are reduced 2 x 2 as anti-aliasing, drawn and reduced in one pass as the
// program does.
void BM_Raster3d(benchmark::State& state) {
    const Prepared& p = scene(static_cast<int>(state.range(0)));
    const auto scale = static_cast<std::uint64_t>(state.range(1));
    const auto threads = static_cast<int>(state.range(2));
    km::RenderOptions options;
    options.outline_width = scale > 1 ? 2 : 1;
    km::Framebuffer fb = km::new_framebuffer(256 * scale, 0, 192 * scale, options);
    km::DownsampledImage reduced;
    std::vector<std::uint16_t> native;
    const std::vector<std::uint16_t>& out = scale > 1 ? reduced.pixels : native;
    const auto frame = [&] {
        if (scale > 1) {
            km::rasterise_polygons_reduced(fb.width, fb.height, 2, options, p.inputs, p.scene.list,
                                           reduced);
        } else {
            km::rasterise_polygons(fb, p.inputs, p.scene.list);
            native = km::framebuffer_to_bgr555(fb);
        }
    };
    tbb::task_arena arena(threads > 0 ? threads : static_cast<int>(km::worker_pool_size()));
    for (auto _ : state) {
        if (threads > 0) {
            arena.execute(frame);
        } else {
            km::run_on_worker_pool(frame);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(fmt::format(
        "hash {:016x}",
        km::fnv1a64({reinterpret_cast<const std::uint8_t*>(out.data()), out.size() * 2})));
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["pool"] = static_cast<double>(km::worker_pool_size());
}

void arguments(benchmark::internal::Benchmark* b) {
    for (int which : {0, 1, 2}) {
        b->Args({which, 1, 1});
        for (int threads : {1, 2, 4, 0}) b->Args({which, 8, threads});
    }
    b->ArgNames({"scene", "scale", "threads"});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}

BENCHMARK(BM_Raster3d)->Apply(arguments);

}  // namespace
