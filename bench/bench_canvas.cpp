// The window's canvas: both screens turned a quarter turn, on one core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/canvas.hpp"

namespace {

void BM_ComposeCanvas(benchmark::State& state) {
    const auto r = static_cast<std::uint32_t>(state.range(0));
    // Each screen is 256 r by 192 r pixels of 4 bytes; for r = 2 that is 512 x 384 x 4 = 786,432
    // bytes. The i * 7 and i * 13 patterns wrap modulo 256, so the two screens hold differing,
    // non-constant bytes.
    std::vector<std::uint8_t> top(std::size_t{256 * r} * 192 * r * 4);
    std::vector<std::uint8_t> bottom(top.size());
    for (std::size_t i = 0; i < top.size(); ++i) {
        top[i] = static_cast<std::uint8_t>(i * 7);
        bottom[i] = static_cast<std::uint8_t>(i * 13);
    }
    for (auto _ : state) {
        auto canvas = km::app::compose_canvas(top, bottom, r);
        benchmark::DoNotOptimize(canvas.data());
    }
    // Both input screens count as processed bytes, so each call counts twice one screen's size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(top.size() * 2));
}
BENCHMARK(BM_ComposeCanvas)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// Into the same buffer every time, as the window's redraw does.
void BM_ComposeCanvasInto(benchmark::State& state) {
    const auto r = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> top(std::size_t{256 * r} * 192 * r * 4, 0x5A);
    std::vector<std::uint8_t> bottom(top.size(), 0xA5);
    // The output is allocated once, as large as both screens together, and reused;
    // BM_ComposeCanvas gets a new canvas back from every call instead.
    std::vector<std::uint8_t> canvas(top.size() * 2);
    for (auto _ : state) {
        km::app::compose_canvas_into(canvas, top, bottom, r);
        benchmark::DoNotOptimize(canvas.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(top.size() * 2));
}
BENCHMARK(BM_ComposeCanvasInto)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
