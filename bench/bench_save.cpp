// The save image's LZ77 compressor on blocks of the game-state size (17,660 bytes): random
// bytes (nothing to find, every candidate looked at), all zeros (the longest match at once) and
// a repeating pattern.

#include <benchmark/benchmark.h>

#include <random>

#include "scene/save_image.hpp"

namespace {

constexpr std::size_t block_size = 17660;

km::Bytes random_block() {
    std::mt19937 rng(1);
    km::Bytes bytes(block_size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

km::Bytes pattern_block() {
    km::Bytes bytes(block_size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

void compress(benchmark::State& state, const km::Bytes& input) {
    for (auto _ : state) {
        auto out = km::scene::lz10_compress(input);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void lz10_compress_random(benchmark::State& state) {
    compress(state, random_block());
}
void lz10_compress_zeros(benchmark::State& state) {
    compress(state, km::Bytes(block_size, 0));
}
void lz10_compress_pattern(benchmark::State& state) {
    compress(state, pattern_block());
}
BENCHMARK(lz10_compress_random)->Unit(benchmark::kMillisecond);
BENCHMARK(lz10_compress_zeros)->Unit(benchmark::kMillisecond);
BENCHMARK(lz10_compress_pattern)->Unit(benchmark::kMillisecond);

}  // namespace
