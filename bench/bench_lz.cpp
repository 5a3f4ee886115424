// LZ77 decoding throughput on a 16 MiB stream of literals, short and long overlapping copies.

#include <benchmark/benchmark.h>

#include <random>

#include "content/lz.hpp"
#include "support/lz_encode.hpp"

namespace {

// Builds the same input on every run (seed 1): 16 MiB - 1 bytes mixing literals, runs and
// back-references.
km::test::Data mixed_16mib() {
    std::mt19937 rng(1);
    km::test::Data data;
    const std::size_t size = 16u << 20;
    // The last chunk can pass size by at most 41 bytes (a 42-byte copy from size - 1), so the
    // extra 64 keep the vector from reallocating.
    data.reserve(size + 64);
    while (data.size() < size) {
        // Value 0 adds six random bytes, 1 a run of 3 to 32 equal bytes, and 2 or 3 a copy from
        // earlier data.
        switch (rng() % 4) {
            case 0:
                for (int i = 0; i < 6; ++i) data.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 1:
                data.insert(data.end(), 3 + rng() % 30, static_cast<std::uint8_t>(rng()));
                break;
            default: {
                const std::size_t length = 3 + rng() % 40;
                // The distance runs from 1 to 4000; one shorter than the length overlaps, so back
                // 2 with length 7 repeats the last two bytes in turn, and a distance past the
                // start adds zeros.
                const std::size_t back = 1 + rng() % std::min<std::size_t>(4000, data.size() + 1);
                for (std::size_t i = 0; i < length; ++i)
                    data.push_back(back > data.size() ? 0 : data[data.size() - back]);
            }
        }
    }
    data.resize(size - 1);  // the 24-bit size field holds at most 16 MiB - 1
    return data;
}

void lz10_decode(benchmark::State& state) {
    // The stream is encoded once, outside the timed loop, so only decoding is measured.
    const auto stream = km::test::lz10_encode(mixed_16mib());
    for (auto _ : state) {
        auto out = km::lz10_decompress(stream);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(lz10_decode)->Unit(benchmark::kMillisecond);

void lz11_decode(benchmark::State& state) {
    const auto stream = km::test::lz11_encode(mixed_16mib());
    for (auto _ : state) {
        auto out = km::lz_decompress(stream);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(lz11_decode)->Unit(benchmark::kMillisecond);

}  // namespace
