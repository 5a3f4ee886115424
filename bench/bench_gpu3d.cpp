// The GPU 3D renderer on the 2,048-polygon test scene: the CPU side of one frame (polygon
// preparation, uniforms, the texture memory copies and uploads, vertices and draw steps,
// encoding and submission) as the calling thread's CPU time, the GPU's work being waited for
// outside the measurement, and its parts alone; then whole frames with read-back on the
// machine's Vulkan driver (on the test machines the software one, for reference only).
//
// The software driver runs a submission's commands (vertex shading and binning included) on
// the submitting thread unless MESA_VK_ENABLE_SUBMIT_THREAD is set, which this program sets,
// as a hardware driver hands them to the GPU; run with MESA_VK_ENABLE_SUBMIT_THREAD=0 to count
// them in.
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "render3d/gpu3d.hpp"
#include "render3d/texture.hpp"
#include "support/scene3d_gen.hpp"
#include "support/thread_time.hpp"

namespace {

struct Fixture {
    km::test::Scene3d scene = km::test::make_limit_scene(1);
    km::MemoryBus bus = km::test::scene3d_bus(scene);
    std::unique_ptr<km::GpuRenderer> renderer;
    std::string error;

    Fixture() {
        setenv("MESA_VK_ENABLE_SUBMIT_THREAD", "1", 0);
        auto made = km::new_gpu_renderer();
        if (made) {
            renderer = std::move(*made);
        } else {
            error = made.error().text;
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void counters(benchmark::State& state) {
    state.counters["cores"] = std::thread::hardware_concurrency();
}

// args: resolution, k.
void BM_Gpu3dCpuSide(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.renderer) return state.SkipWithError(f.error.c_str());
    const auto resolution = static_cast<std::uint64_t>(state.range(0));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    km::RenderOptions options;
    if (!km::render_gpu3d(*f.renderer, f.bus, f.scene.list, resolution, k, options, 0) ||
        !f.renderer->device.poll(true))
        return state.SkipWithError("the first frame failed");
    for (auto _ : state) {
        const double start = km::test::thread_cpu_seconds();
        const km::Status drawn =
            km::render_gpu3d(*f.renderer, f.bus, f.scene.list, resolution, k, options, 0);
        const double end = km::test::thread_cpu_seconds();
        if (!drawn || !f.renderer->device.poll(true)) return state.SkipWithError("a frame failed");
        state.SetIterationTime(end - start);
    }
    counters(state);
}

// The parts of the CPU side alone. args: 0 polygon preparation, 1 vertices and draw steps,
// 2 texture memory copies.
void BM_Gpu3dCpuPart(benchmark::State& state) {
    Fixture& f = fixture();
    const auto draw_list = km::prepare_polygons(f.scene.list, 1.0f);
    km::DrawBatch batch;
    km::TextureVram vram;
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:
                benchmark::DoNotOptimize(km::prepare_polygons(f.scene.list, 1.0f));
                break;
            case 1:
                km::build_draw_batch(draw_list, f.scene.disp3dcnt, km::AtlasFrameMap{}, batch);
                benchmark::DoNotOptimize(batch.vertices.data());
                break;
            default:
                km::copy_texture_vram(f.bus.vram, vram);
                benchmark::DoNotOptimize(vram.image.data());
                break;
        }
    }
    state.SetLabel(state.range(0) == 0   ? "preparation"
                   : state.range(0) == 1 ? "vertices and draw steps"
                                         : "texture memory copies");
    counters(state);
}

// A whole frame read back, waiting for the GPU, after one frame unmeasured. args: resolution, k.
void BM_Gpu3dFrame(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.renderer) return state.SkipWithError(f.error.c_str());
    const auto resolution = static_cast<std::uint64_t>(state.range(0));
    const auto k = static_cast<std::uint64_t>(state.range(1));
    // The driver builds its shader code on the first draws: a frame outside the measurement.
    if (!km::render_gpu3d_readback(*f.renderer, f.bus, f.scene.list, resolution, k,
                                   km::RenderOptions{}))
        return state.SkipWithError("the first frame failed");
    std::size_t drawn = 0;
    for (auto _ : state) {
        auto layer = km::render_gpu3d_readback(*f.renderer, f.bus, f.scene.list, resolution, k,
                                               km::RenderOptions{});
        if (!layer) return state.SkipWithError(layer.error().text.c_str());
        drawn = 0;
        for (const std::uint16_t p : layer->pixels) drawn += (p & 0x8000) != 0;
    }
    state.SetLabel(fmt::format("{}; {} pixels drawn", f.renderer->adapter_name, drawn));
    counters(state);
}

// Each iteration also waits for the GPU, which the software driver takes far longer over than
// the CPU side: a fixed number of them.
BENCHMARK(BM_Gpu3dCpuSide)
    ->Args({1, 1})
    ->Args({2, 2})
    ->ArgNames({"resolution", "k"})
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gpu3dCpuPart)->DenseRange(0, 2)->ArgNames({"part"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gpu3dFrame)
    ->Args({1, 1})
    ->Args({2, 2})
    ->ArgNames({"resolution", "k"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
