// A posed model's shapes into world-space triangles on one core: a generated model of 60 nodes,
// 30 shapes and 10,000 triangles in strips, with and without the skinning sources.

#include <benchmark/benchmark.h>

#include "nitro/nns3d_mesh.hpp"
#include "support/nitro_writer.hpp"

namespace {

km::NitroModel generated() {
    const km::test::Data file = km::test::nitro3d_file(
        "BMD0", {km::test::mdl0_block({km::test::generated_model(60, 30, 10000)})});
    auto parsed = km::parse_mdl0(std::make_shared<const km::Bytes>(file.begin(), file.end()));
    return parsed ? parsed->models.at(0) : km::NitroModel{};
}

void run(benchmark::State& state, bool with_sources) {
    const km::NitroModel model = generated();
    std::size_t triangles = 0;
    for (auto _ : state) {
        auto mesh = km::run_display_list(model, std::nullopt, with_sources);
        if (!mesh) {
            state.SkipWithError(mesh.error().text.c_str());
            break;
        }
        triangles = mesh->size();
        benchmark::DoNotOptimize(mesh);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(triangles));
}

void mesh_without_sources(benchmark::State& state) {
    run(state, false);
}
void mesh_with_sources(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(mesh_without_sources)->Unit(benchmark::kMillisecond);
BENCHMARK(mesh_with_sources)->Unit(benchmark::kMillisecond);

}  // namespace
