// Voice decoding speed: frames per second at both frame sizes, on a synthetic table set and
// random frames. Real time is 50 frames a second.

#include <benchmark/benchmark.h>

#include <random>

#include "sound/siren.hpp"
#include "support/siren_tables.hpp"

namespace {

void decode_frames(benchmark::State& state, bool wide, km::u16 bits) {
    // The parsed table pack is shared by pointer with the decoder.
    auto parsed = km::parse_table_pack(km::test::build_table_pack(km::test::synthetic_pieces()));
    const auto pack = std::make_shared<const km::TablePack>(std::move(*parsed));
    std::mt19937 rng(1);
    // The 64 random frames of 64 words are used in turn, through i modulo 64.
    std::vector<std::vector<km::u16>> frames(64, std::vector<km::u16>(64));
    for (auto& frame : frames)
        for (auto& word : frame) word = static_cast<km::u16>(rng());
    km::SirenDecoder decoder(pack, wide);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto out = km::decode_siren_frame(decoder, frames[i++ % frames.size()], bits);
        benchmark::DoNotOptimize(out.samples.data());
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Real time plays 50 frames a second, so 5,000 decoded frames a second is 100 x real time.
    state.counters["x real time"] = benchmark::Counter(static_cast<double>(state.iterations()) / 50,
                                                       benchmark::Counter::kIsRate);
}

void siren_320_samples_24kbit(benchmark::State& state) {
    // 480 bits a frame at 50 frames a second gives 24,000 bit/s; the wide case, 960 x 50, gives
    // 48,000.
    decode_frames(state, false, 480);
}
void siren_640_samples_48kbit(benchmark::State& state) {
    decode_frames(state, true, 960);
}
BENCHMARK(siren_320_samples_24kbit);
BENCHMARK(siren_640_samples_48kbit);

}  // namespace
