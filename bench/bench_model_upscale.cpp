// Model texture resampling: a 256 x 256 texture enlarged four times with Lanczos-3, and the mip
// chain of a 1024 x 1024 one, each on one core and on the worker pool. Textures are mostly
// opaque with transparent holes, some texels half transparent, as decoded model textures are;
// a mip chain of texels all of different alphas shows the worst case.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <random>

#include "model/upscale.hpp"
#include "render3d/worker_pool.hpp"

namespace {

km::RgbaImage texture(std::uint32_t size) {
    std::mt19937 rng(7);
    km::RgbaImage image{size, size, {}};
    image.pixels.reserve(std::size_t{size} * size * 4);
    for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x) {
            const bool hole = ((x / 16) + (y / 16)) % 7 == 0;
            const bool half = ((x / 8) + (y / 8)) % 11 == 0;
            const auto channel = [&](std::uint32_t base) {
                return static_cast<std::uint8_t>(base + rng() % 32);
            };
            image.pixels.insert(image.pixels.end(),
                                {channel(x % 224), channel(y % 224), channel((x ^ y) % 224),
                                 static_cast<std::uint8_t>(hole   ? 0
                                                           : half ? 128
                                                                  : 255)});
        }
    return image;
}

template <class Work>
void on(bool one_core, Work&& work) {
    if (one_core) {
        static tbb::task_arena single(1);
        single.execute(work);
    } else {
        km::run_on_worker_pool(work);
    }
}

void resample_256x256_by_4(benchmark::State& state) {
    const km::RgbaImage image = texture(256);
    for (auto _ : state) {
        on(state.range(0) == 1, [&] {
            auto out = km::model::resample_by_factor(image, 4, false);
            benchmark::DoNotOptimize(out->pixels.data());
        });
    }
}
BENCHMARK(resample_256x256_by_4)
    ->ArgName("one_core")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void mip_chain_1024x1024(benchmark::State& state) {
    const km::RgbaImage image = texture(1024);
    for (auto _ : state) {
        on(state.range(0) == 1, [&] {
            auto levels = km::model::mip_chain(image);
            benchmark::DoNotOptimize(levels.back().pixels.data());
        });
    }
}
BENCHMARK(mip_chain_1024x1024)
    ->ArgName("one_core")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The worst case: every texel of its own alpha, so no 2 x 2 block takes a shortcut.
void mip_chain_1024x1024_every_alpha(benchmark::State& state) {
    std::mt19937 rng(11);
    km::RgbaImage image{1024, 1024, km::Bytes(std::size_t{1024} * 1024 * 4)};
    for (std::uint8_t& byte : image.pixels) byte = static_cast<std::uint8_t>(rng());
    for (auto _ : state) {
        on(true, [&] {
            auto levels = km::model::mip_chain(image);
            benchmark::DoNotOptimize(levels.back().pixels.data());
        });
    }
}
BENCHMARK(mip_chain_1024x1024_every_alpha)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
