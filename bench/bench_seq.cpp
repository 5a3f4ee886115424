// Sequencer mixing speed: all sixteen voices sounding (eight PCM, six PSG, two noise) at
// 48,000 frames a second, ticks included. Real time is 48,000 frames a second.

#include <benchmark/benchmark.h>

#include <vector>

#include "sound/seq.hpp"
#include "support/seq_source.hpp"

namespace {

// Sixteen tracks, each playing one endless note: tracks 0-5 PSG, 6-7 noise, 8-15 PCM. Track 0
// opens the others, then plays its own note; their code follows.
km::Bytes sixteen_notes() {
    const auto note = [](km::u8 program, km::u8 key) {
        return km::Bytes{0x81, program, key, 0x7F, 0xFF, 0xFF, 0x7F, 0xFF};
    };
    km::Bytes seq = {0xFE, 0xFF, 0xFF};
    const km::u32 first_code = 3 + 15 * 5 + 8;
    for (km::u8 t = 1; t < 16; ++t) {
        const km::u32 at = first_code + 8u * (t - 1);
        seq.insert(seq.end(), {0x93, t, static_cast<km::u8>(at), static_cast<km::u8>(at >> 8), 0});
    }
    for (km::u8 t = 0; t < 16; ++t) {
        const km::u8 program = t < 6 ? 1 : t < 8 ? 2 : 0;
        const auto code = note(program, static_cast<km::u8>(45 + 3 * t));
        seq.insert(seq.end(), code.begin(), code.end());
    }
    return seq;
}

void mix_sixteen_voices(benchmark::State& state) {
    constexpr std::size_t frames = 4800;
    km::Sequencer sequencer = km::new_sequencer(km::test::seq_test_source(), 48000);
    km::start_sequence(sequencer, 0, std::make_shared<const km::Bytes>(sixteen_notes()), 0, 0,
                       false);
    std::vector<float> buffer(2 * frames);
    km::mix_sequencer(sequencer, buffer);
    for (const km::SeqVoice& voice : sequencer.voices) {
        if (!voice.active) {
            state.SkipWithError("not every voice sounds");
            return;
        }
    }
    for (auto _ : state) {
        km::mix_sequencer(sequencer, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    const double seconds = static_cast<double>(state.iterations()) * frames / 48000.0;
    state.counters["x real time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(mix_sixteen_voices);

}  // namespace
