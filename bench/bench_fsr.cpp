// FSR upscaling on the worker pool: a 256 x 256 texture enlarged four times and a 256 x 192
// background plane at resolution 4, counted in megapixels of output a second.

#include <benchmark/benchmark.h>

#include <random>

#include "render3d/upscale.hpp"
#include "render3d/worker_pool.hpp"

namespace {

// Records pixels_per_call times the iteration count, in millions; as a rate the counter is divided
// by the run's time, giving megapixels a second, e.g. 1,048,576 pixels a call for the 1024 x 1024
// texture output.
void count_output(benchmark::State& state, double pixels_per_call) {
    state.counters["Mpix/s"] =
        benchmark::Counter(pixels_per_call * 1e-6 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

km::FloatImage texture_256() {
    std::mt19937 rng(7);
    km::FloatImage image{{}, 256, 256};
    // Pixels are appended row by row, so pixel (x, y) lands at index y * 256 + x.
    for (std::uint64_t y = 0; y < 256; ++y)
        for (std::uint64_t x = 0; x < 256; ++x) {
            // Smooth gradients, hard edges, noise, and transparent holes.
            const float noise = static_cast<float>(rng() % 64) / 640.0f;
            // Whole 16 x 16 blocks are transparent where block column plus block row is a multiple
            // of 7, e.g. blocks (0, 0) and (3, 4); green flips between 0.8 and 0.2 in 32-pixel
            // squares by bit 5 of x ^ y.
            const bool hole = ((x / 16) + (y / 16)) % 7 == 0;
            image.pixels.push_back(
                {x / 255.0f, ((x ^ y) & 32) ? 0.8f : 0.2f, y / 255.0f + noise, hole ? 0.0f : 1.0f});
        }
    return image;
}

void fsr_texture_256x256_x4(benchmark::State& state) {
    const km::FloatImage image = texture_256();
    const std::uint32_t param = 1u << 16 | 1u << 17;
    for (auto _ : state) {
        km::run_on_worker_pool([&] {
            auto out = km::fsr_upscale_rgba(image, param, 1.0f, 0.5f);
            benchmark::DoNotOptimize(out.pixels.data());
        });
    }
    count_output(state, 1024.0 * 1024.0);
}
BENCHMARK(fsr_texture_256x256_x4)->Unit(benchmark::kMillisecond)->UseRealTime();

void fsr_plane_256x192_res4(benchmark::State& state) {
    std::mt19937 rng(3);
    std::vector<std::uint16_t> plane(256 * 192);
    for (std::size_t i = 0; i < plane.size(); ++i) {
        const std::uint32_t x = i % 256, y = i / 256;
        // Bits 0-4 hold x / 8 and bits 5-9 y / 6, each 0 to 31, bits 10-11 are random, and bit 15
        // is clear only where x + y is a multiple of 50.
        plane[i] = static_cast<std::uint16_t>((x / 8) | ((y / 6) << 5) | ((rng() % 4) << 10) |
                                              ((x + y) % 50 ? 0x8000 : 0));
    }
    for (auto _ : state) {
        km::run_on_worker_pool([&] {
            auto out = km::fsr_upscale_bgr555(256, 192, plane, 4, 1.0f, 0.5f);
            benchmark::DoNotOptimize(out.data());
        });
    }
    count_output(state, 1024.0 * 768.0);
}
BENCHMARK(fsr_plane_256x192_res4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
