// The model renderer's per-frame CPU work: a posed model of 4,096 triangles (boxes in eight
// materials over the sample textures, each box turned and placed on its own, like a heroine's
// parts) made into the draw list at tessellation level 4, with the texture cache already warm,
// on 1, 2 and 8 worker threads. The output (196,608 vertices, 8.7 MB) is allocated once a frame.
//
// Medians: --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>

#include <tbb/task_arena.h>

#include "model/draw_list.hpp"
#include "nitro/nns3d_texture.hpp"
#include "support/nitro_writer.hpp"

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

}  // namespace
