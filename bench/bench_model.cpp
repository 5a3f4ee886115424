// The model renderer's per-frame CPU work.
//
// The draw list: a posed model of 4,096 triangles (boxes in eight materials over the sample
// textures, each box turned and placed on its own, like a heroine's parts) made into the draw
// list at tessellation level 4, with the texture cache already warm, on 1, 2 and 8 worker
// threads. The output (196,608 vertices, 8.7 MB) is allocated once a frame.
//
// The frame: the large fixture heroine (4,096 triangles), posed by pose_heroine in outfit 1 at
// frame 3 of "walk" and made into her level-4 draw list (8.7 MB of vertices) outside the
// measurement, drawn by render_model and composite_frame at 1920 x 1080 in the look "soft-s" after
// a first frame: the calling thread's CPU time, the GPU's work being waited for outside the
// measurement; then the same frames waited for, on the machine's Vulkan driver (on the test
// machines the software one, for reference only). As in bench_gpu3d, MESA_VK_ENABLE_SUBMIT_THREAD
// is set so that the software driver runs a submission's commands on a thread of its own, as a
// hardware driver hands them to the GPU; run with MESA_VK_ENABLE_SUBMIT_THREAD=0 to count them in.
//
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "model/draw_list.hpp"
#include "model/heroine_pose.hpp"
#include "model/model_frame.hpp"
#include "nitro/nns3d_texture.hpp"
#include "support/heroine_fixture.hpp"
#include "support/nitro_writer.hpp"
#include "support/temp_folder.hpp"
#include "support/thread_time.hpp"

namespace {

constexpr std::size_t kTriangles = 4096;
constexpr std::size_t kMaterials = 8;

// The 12 triangles of a unit box turned by `angle` about y and placed at `at`, normals per face.
void add_box(std::vector<km::ModelTriangle>& triangles, double angle, std::array<double, 3> at,
             km::u64 material) {
    const double c = std::cos(angle), s = std::sin(angle);
    const auto turn = [&](std::array<double, 3> v) {
        return std::array<double, 3>{c * v[0] + s * v[2], v[1], -s * v[0] + c * v[2]};
    };
    for (int axis = 0; axis < 3; ++axis)
        for (double side : {-1.0, 1.0}) {
            std::array<double, 3> normal{};
            normal[axis] = side;
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            std::array<std::array<double, 3>, 4> corners{};
            for (int k = 0; k < 4; ++k) {
                corners[k][axis] = 0.5 * side;
                corners[k][u] = (k == 1 || k == 2) ? 0.5 : -0.5;
                corners[k][v] = (k >= 2) ? 0.5 : -0.5;
            }
            for (const auto& face : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
                km::ModelTriangle t;
                t.material = material;
                for (int k = 0; k < 3; ++k) {
                    const auto p = turn(corners[face[k]]);
                    const auto n = turn(normal);
                    km::ModelVertex& vertex = t.vertices[k];
                    vertex.x = p[0] + at[0], vertex.y = p[1] + at[1], vertex.z = p[2] + at[2];
                    vertex.nx = n[0], vertex.ny = n[1], vertex.nz = n[2];
                    vertex.s = 8 * (corners[face[k]][u] + 0.5);
                    vertex.t = 8 * (corners[face[k]][v] + 0.5);
                    vertex.r = vertex.g = vertex.b = 1;
                }
                triangles.push_back(t);
            }
        }
}

struct PosedModel {
    std::vector<km::ModelTriangle> triangles;
    std::vector<km::NitroMaterial> materials;
    km::NitroTextureLibrary textures;

    PosedModel() {
        for (std::size_t box = 0; triangles.size() < kTriangles; ++box)
            add_box(triangles, 0.1 * static_cast<double>(box),
                    {static_cast<double>(box % 8), static_cast<double>(box / 8 % 8),
                     static_cast<double>(box / 64)},
                    box % kMaterials);
        triangles.resize(kTriangles);
        const km::test::Data file =
            km::test::nitro3d_file("BTX0", {km::test::tex0_block(km::test::sample_textures())});
        km::load_texture_file(textures, km::Bytes(file.begin(), file.end()));
        const char* names[] = {"a3i5", "pal4", "pal16", "pal256", "cmp4x4", "a5i3", "direct"};
        for (std::size_t m = 0; m < kMaterials; ++m) {
            km::NitroMaterial material;
            material.polygon_attributes = 31u << 16;
            material.alpha = 31;
            if (m < 7) material.texture_name = names[m];
            material.palette_name = m % 2 ? "pal_a" : "pal_b";
            materials.push_back(material);
        }
    }
};

void BM_DrawListLevel4(benchmark::State& state) {
    const PosedModel model;
    km::model::TextureCache cache;
    const km::model::TessellationOptions options{4, 1.0, 50.0};
    tbb::task_arena arena(static_cast<int>(state.range(0)));
    std::size_t vertices = 0;
    arena.execute([&] {
        for (auto _ : state) {
            const km::model::DrawList list = km::model::build_draw_list(
                model.triangles, model.materials, {}, {}, model.textures, cache, options);
            vertices = list.vertices.size();
            benchmark::DoNotOptimize(list.vertices.data());
        }
    });
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["misses"] = static_cast<double>(cache.misses);
    state.counters["cores"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_DrawListLevel4)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The large fixture heroine's level-4 draw list and a renderer of 1920 x 1080 for it, with
// the target the composite draws into.
struct HeroineFrame {
    static constexpr std::uint32_t kWidth = 1920;
    static constexpr std::uint32_t kHeight = 1080;

    km::model::DrawList list;
    km::model::ModelView view;
    std::optional<km::model::RenderDevice> device;
    km::model::ModelRenderer renderer;
    km::gpu::TextureView target;
    std::string error;

    HeroineFrame() {
        setenv("MESA_VK_ENABLE_SUBMIT_THREAD", "1", 0);
        using namespace km::model;
        const km::test::TempFolder folder;
        km::test::make_heroine_fixture(folder.path(), "a", true);
        const HeroineModel heroine = load_heroine(folder / "assets" / "arc", "a");
        PoseRequest request;
        request.layers = {{"walk", 3, 1.0}};
        request.outfit_block = 1;
        const auto posed = pose_heroine(heroine, request, {});
        if (!posed) {
            error = posed.error().text;
            return;
        }
        const RenderLook look = *parse_look("soft-s");
        TextureCache cache;
        list = build_draw_list(posed->triangles, posed->materials, posed->toon, posed->outline,
                               heroine.textures, cache,
                               TessellationOptions{look.tessellation_level, 1.0, 50.0});
        view = fit_view(posed->triangles, std::numbers::pi, 0, {});

        device = create_render_device();
        if (!device) {
            error = "no GPU device";
            return;
        }
        auto made = new_model_renderer(device->device, device->queue, kWidth, kHeight,
                                       km::gpu::TextureFormat::Rgba8Unorm);
        if (!made) {
            error = made.error().text;
            return;
        }
        renderer = std::move(*made);
        set_render_look(renderer, look);
        auto texture =
            device->device.create_texture({.label = "bench frame",
                                           .size = {kWidth, kHeight, 1},
                                           .format = km::gpu::TextureFormat::Rgba8Unorm,
                                           .usage = km::gpu::TextureUsage::RenderAttachment});
        if (!texture || !(target = texture->create_view().value_or(km::gpu::TextureView{})))
            error = "no target texture";
    }

    // The backdrop, the overlay and a fade, or none of them.
    void set_layers(bool layers) {
        using namespace km::model;
        if (!layers) {
            clear_backdrop_image(renderer);
            clear_overlay_image(renderer);
            set_fade(renderer, 0);
            return;
        }
        const km::RgbaImage backdrop{256, 192, km::Bytes(256 * 192 * 4, 200)};
        const km::RgbaImage overlay{256, 192, km::Bytes(256 * 192 * 4, 90)};
        if (!set_backdrop_image(renderer, backdrop) || !set_overlay_image(renderer, overlay))
            error = "the backdrop or the overlay failed";
        set_fade(renderer, 0.25f);
    }

    km::Status frame() {
        KM_CHECK(km::model::render_model(renderer, list, view));
        return km::model::composite_frame(renderer, target);
    }
};

HeroineFrame& heroine_frame() {
    static HeroineFrame f;
    return f;
}

// The frame after a first one, which uploads the textures and builds the driver's shader code,
// with or without the layers; null, the benchmark skipped, when that fails.
HeroineFrame* first_frame(benchmark::State& state, bool layers) {
    HeroineFrame& f = heroine_frame();
    if (!f.error.empty()) {
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    f.set_layers(layers);
    if (!f.frame() || !f.device->device.poll(true)) {
        state.SkipWithError("the first frame failed");
        return nullptr;
    }
    return &f;
}

std::string frame_label(const HeroineFrame& f, bool layers) {
    return fmt::format(
        "{}; {} vertices, {:.1f} MB; {}", f.device->device.adapter_info().name,
        f.list.vertices.size(),
        static_cast<double>(f.list.vertices.size() * sizeof(km::model::RenderVertex)) / 1e6,
        layers ? "backdrop, overlay and fade" : "model alone");
}

// arg: 1 with backdrop, overlay and fade.
void BM_ModelFrameCpuSide(benchmark::State& state) {
    HeroineFrame* frame = first_frame(state, state.range(0) != 0);
    if (!frame) return;
    HeroineFrame& f = *frame;
    for (auto _ : state) {
        const double start = km::test::thread_cpu_seconds();
        const km::Status drawn = f.frame();
        const double end = km::test::thread_cpu_seconds();
        if (!drawn || !f.device->device.poll(true)) return state.SkipWithError("a frame failed");
        state.SetIterationTime(end - start);
    }
    state.SetLabel(frame_label(f, state.range(0) != 0));
    state.counters["cores"] = std::thread::hardware_concurrency();
}

// The one copy of the frame's vertices into the GPU layer's staging memory (what render_model's
// vertex write costs), alone: the floor of the CPU side. Between frames the software driver's
// rendering on the CPU evicts the vertices and the staging memory from the caches, which a
// hardware GPU would not; this copy, between copies only, keeps them warm.
void BM_ModelVertexWrite(benchmark::State& state) {
    HeroineFrame* frame = first_frame(state, false);
    if (!frame) return;
    HeroineFrame& f = *frame;
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(f.list.vertices.data()),
        f.list.vertices.size() * sizeof(km::model::RenderVertex));
    for (auto _ : state) {
        const double start = km::test::thread_cpu_seconds();
        const km::Status written =
            f.renderer.queue.write_buffer(f.renderer.vertex_buffer, 0, bytes);
        const double end = km::test::thread_cpu_seconds();
        if (!written || !f.device->device.poll(true)) return state.SkipWithError("a write failed");
        state.SetIterationTime(end - start);
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
}

// Whole frames, waiting for the GPU. arg: 1 with backdrop, overlay and fade.
void BM_ModelFrame(benchmark::State& state) {
    HeroineFrame* frame = first_frame(state, state.range(0) != 0);
    if (!frame) return;
    HeroineFrame& f = *frame;
    for (auto _ : state) {
        if (!f.frame() || !f.device->device.poll(true))
            return state.SkipWithError("a frame failed");
    }
    state.SetLabel(frame_label(f, state.range(0) != 0));
    state.counters["cores"] = std::thread::hardware_concurrency();
}

// Each iteration also waits for the GPU, which the software driver takes far longer over than
// the CPU side: a fixed number of them.
BENCHMARK(BM_ModelFrameCpuSide)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"layers"})
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelVertexWrite)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelFrame)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"layers"})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
