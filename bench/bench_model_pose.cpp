// Posing the large synthetic heroine (4,096 triangles over her nine parts) for one frame on one
// core: two motion layers blended, the face cells switched and the variant textures found in the
// cache, as the scene player does for every drawn frame.

#include <benchmark/benchmark.h>

#include "model/heroine_pose.hpp"
#include "support/face_tables_fixture.hpp"
#include "support/heroine_fixture.hpp"
#include "support/temp_folder.hpp"

namespace {

void pose_large_heroine(benchmark::State& state) {
    const km::test::TempFolder folder;
    km::test::make_heroine_fixture(folder.path(), "a", true);
    const km::model::HeroineModel heroine =
        km::model::load_heroine(folder.path() / "assets" / "arc", "a");
    const auto tables =
        km::model::load_face_tables(km::parse_json(km::test::face_tables_fixture_text()).value());
    km::model::PoseRequest request;
    request.layers = {{"walk", 3, 0.75}, {"walk", 9, 0.25}};
    request.outfit_block = 1;
    request.mouth = 5;
    std::size_t triangles = 0;
    for (auto _ : state) {
        auto posed = km::model::pose_heroine(heroine, request, *tables);
        if (!posed) {
            state.SkipWithError(posed.error().text.c_str());
            break;
        }
        triangles = posed->triangles.size();
        benchmark::DoNotOptimize(posed);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(pose_large_heroine)->Unit(benchmark::kMillisecond);

}  // namespace
