// The 2D engines at the console's resolution: both screens of a busy scene (four text
// backgrounds, 128 sprites, two windows and alpha blending on each engine), on one core and on
// the worker pool; and the stages of the one-core figure apart, for both engines: the background
// rows, the sprite layer, the composition of the rows and their conversion to RGBA8.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <array>
#include <vector>

#include "guest/ram.hpp"
#include "present/ppu.hpp"
// The stages' entry points pass vectors between the library's own kernels only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#include "present/ppu_internal.hpp"
#pragma GCC diagnostic pop
#include "support/busy_2d.hpp"

namespace {

// The bus is built once, on the first call, and then shared by every benchmark in the file, so
// building the busy scene is never timed.
const km::MemoryBus& busy_bus() {
    static const km::MemoryBus bus = km::test::make_busy_2d_bus();
    return bus;
}

// A one-thread arena makes any parallel work inside compose_screen_native run on one core, which
// keeps this figure comparable with the pool figure below.
void BM_BothScreensOneCore(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    tbb::task_arena one(1);
    for (auto _ : state) {
        one.execute([&] {
            benchmark::DoNotOptimize(km::compose_screen_native(bus, 0));
            benchmark::DoNotOptimize(km::compose_screen_native(bus, 1));
        });
    }
    // Each iteration composes two screens, so items count screens rather than iterations.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BothScreensOneCore)->Unit(benchmark::kMicrosecond);

void BM_BothScreensPool(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    for (auto _ : state) benchmark::DoNotOptimize(km::render_native_screens(bus, std::nullopt));
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BothScreensPool)->Unit(benchmark::kMicrosecond);

// Only engine 0 is prepared here; the stage benchmarks below prepare both engines once, outside
// any timing.
void BM_PrepareEngine(benchmark::State& state) {
    const km::MemoryBus& bus = busy_bus();
    for (auto _ : state) benchmark::DoNotOptimize(km::prepare_engine(bus, 0));
}
BENCHMARK(BM_PrepareEngine)->Unit(benchmark::kMicrosecond);

// Holds the inputs and outputs shared by the stage benchmarks. They reach it through stage_inputs,
// so each stage runs on what the constructor produced, and a stage's writes stay visible to the
// next stage.
struct StageInputs {
    static constexpr km::u32 slack = km::ppu_detail::row_slack;
    std::array<km::EngineFrame, 2> frames;
    // The background rows of every DS row, each with its slack, and the composed colours.
    std::vector<km::u16> bg_rows;
    std::vector<km::u16> colours;

    // Each background row has slack halfwords on both sides. Rows are laid out by engine, then DS
    // row, then the four backgrounds. For engine 1, y 0 and n 2, the offset is ((screen_height +
    // 0) * 4 + 2) * stride + slack, which is past the left slack.
    static constexpr km::u32 stride = slack + km::screen_width + slack;
    km::u16* bg_row(km::u32 engine, km::u32 y, km::u32 n) {
        return bg_rows.data() + ((engine * km::screen_height + y) * 4 + n) * stride + slack;
    }

    // Sizes bg_rows for 2 engines × screen_height × 4 rows × stride, and colours for both screens.
    // It then fills every row once, so the composition and conversion stages have real data before
    // any timing starts.
    StageInputs()
        : frames{km::prepare_engine(busy_bus(), 0), km::prepare_engine(busy_bus(), 1)},
          bg_rows(2 * km::screen_height * 4 * stride),
          colours(2 * km::screen_pixels) {
        for (km::u32 e = 0; e < 2; ++e)
            for (km::u32 y = 0; y < km::screen_height; ++y) {
                km::u16* const rows[4] = {bg_row(e, y, 0), bg_row(e, y, 1), bg_row(e, y, 2),
                                          bg_row(e, y, 3)};
                km::ppu_detail::compose_row_colours(
                    frames[e], y, rows,
                    colours.data() + (e * km::screen_height + y) * km::screen_width);
            }
    }
};

// A function-local static, so it is built once per run and shared by the stage benchmarks; the
// changes they make persist.
StageInputs& stage_inputs() {
    static StageInputs inputs;
    return inputs;
}

// Each iteration writes all four background rows of every DS row on both engines.
void BM_StageBackgrounds(benchmark::State& state) {
    StageInputs& in = stage_inputs();
    for (auto _ : state)
        for (km::u32 e = 0; e < 2; ++e)
            for (km::u32 y = 0; y < km::screen_height; ++y)
                for (km::u32 n = 0; n < 4; ++n)
                    km::ppu_detail::bg_colour_row(in.frames[e], n, y, in.bg_row(e, y, n));
    benchmark::DoNotOptimize(in.bg_rows.data());
}
BENCHMARK(BM_StageBackgrounds)->Unit(benchmark::kMicrosecond);

void BM_StageSprites(benchmark::State& state) {
    StageInputs& in = stage_inputs();
    for (auto _ : state)
        for (km::EngineFrame& frame : in.frames) {
            // The plane is reset first, so each iteration fills from a fresh plane instead of the
            // one the previous iteration left in the frame.
            frame.sprite_pixels = km::SpritePlane();
            km::fill_sprite_pixels(frame);
            benchmark::DoNotOptimize(frame.sprite_pixels.metas());
        }
}
BENCHMARK(BM_StageSprites)->Unit(benchmark::kMicrosecond);

// The composition reads the background rows through const pointers and overwrites each engine's
// share of colours.
void BM_StageComposition(benchmark::State& state) {
    StageInputs& in = stage_inputs();
    for (auto _ : state)
        for (km::u32 e = 0; e < 2; ++e)
            for (km::u32 y = 0; y < km::screen_height; ++y) {
                const km::u16* const rows[4] = {in.bg_row(e, y, 0), in.bg_row(e, y, 1),
                                                in.bg_row(e, y, 2), in.bg_row(e, y, 3)};
                km::ppu_detail::compose_bg_colours(
                    in.frames[e], y, rows,
                    in.colours.data() + (e * km::screen_height + y) * km::screen_width);
            }
    benchmark::DoNotOptimize(in.colours.data());
}
BENCHMARK(BM_StageComposition)->Unit(benchmark::kMicrosecond);

void BM_StageConversion(benchmark::State& state) {
    StageInputs& in = stage_inputs();
    // Four bytes per pixel for both screens, allocated outside the loop so the allocation is not
    // timed.
    std::vector<km::u8> rgba(2 * km::screen_pixels * 4);
    // Engine 0 converts with 0x4000000 and engine 1 with 0x4001000. Each engine reads its own half
    // of colours and writes its own half of rgba.
    for (auto _ : state)
        for (km::u32 e = 0; e < 2; ++e)
            km::ppu_detail::convert_colour_rows(busy_bus(), e == 0 ? 0x4000000 : 0x4001000,
                                                in.colours.data() + e * km::screen_pixels,
                                                km::screen_pixels,
                                                rgba.data() + e * km::screen_pixels * 4);
    benchmark::DoNotOptimize(rgba.data());
}
BENCHMARK(BM_StageConversion)->Unit(benchmark::kMicrosecond);

}  // namespace
