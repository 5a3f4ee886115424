// Sequencer mixing speed: all sixteen voices sounding (eight PCM, six PSG, two noise) at
// 48,000 frames a second, ticks included. Real time is 48,000 frames a second.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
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

namespace {

// Sixteen tracks running the same code at tempo 65,296 (272 steps a tick, the most there can be),
// each its own copy: `code(at)` is the code of a track that starts at `at` and may jump back there.
km::Bytes sixteen_tracks(const std::function<km::Bytes(km::u32 at)>& code) {
    constexpr km::u32 header = 3 + 15 * 5 + 3;  // allocation, 15 opens, track 0's tempo
    const km::u32 size = static_cast<km::u32>(code(0).size());
    km::Bytes seq = {0xFE, 0xFF, 0xFF};
    for (km::u8 t = 1; t < 16; ++t) {
        const km::u32 at = header + size * t;
        seq.insert(seq.end(), {0x93, t, static_cast<km::u8>(at), static_cast<km::u8>(at >> 8),
                               static_cast<km::u8>(at >> 16)});
    }
    seq.insert(seq.end(), {0xE1, 0x10, 0xFF});
    for (km::u32 t = 0; t < 16; ++t) {
        const km::Bytes own = code(header + size * t);
        seq.insert(seq.end(), own.begin(), own.end());
    }
    return seq;
}

km::Bytes jump(km::u32 at) {
    return {0x94, static_cast<km::u8>(at), static_cast<km::u8>(at >> 8),
            static_cast<km::u8>(at >> 16)};
}

// Loops without waiting: each track ends up stopped.
km::Bytes endless_loops() {
    return sixteen_tracks([](km::u32 at) { return jump(at); });
}

// 250 variable additions between waits of one step: the most commands a track that waits can
// run in a tick.
km::Bytes long_steps() {
    return sixteen_tracks([](km::u32 at) {
        km::Bytes code;
        for (int i = 0; i < 250; ++i) code.insert(code.end(), {0xB1, 0x00, 0x01, 0x00});
        code.insert(code.end(), {0x80, 0x01});
        const km::Bytes back = jump(at);
        code.insert(code.end(), back.begin(), back.end());
        return code;
    });
}

// Notes that do not wait for their length, started without end.
km::Bytes endless_notes() {
    return sixteen_tracks([](km::u32 at) {
        km::Bytes code = {0xC7, 0x00};  // notes do not wait
        const km::u32 loop = at + 2;
        code.insert(code.end(), {0x3C, 0x7F, 0x01});
        const km::Bytes back = jump(loop);
        code.insert(code.end(), back.begin(), back.end());
        return code;
    });
}

// One second of a hostile sequence; the figure is seconds of sound per second of work (100
// and more is the aim).
void mix_hostile(benchmark::State& state, km::Bytes (*make)()) {
    constexpr km::u32 rate = 32768;
    const auto sequence = std::make_shared<const km::Bytes>(make());
    std::vector<float> buffer(2 * rate);
    for (auto _ : state) {
        km::Sequencer sequencer = km::new_sequencer(km::test::seq_test_source(), rate);
        km::start_sequence(sequencer, 0, sequence, 0, 0, false);
        km::mix_sequencer(sequencer, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["x real time"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(mix_hostile, endless_loops, endless_loops)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mix_hostile, long_steps, long_steps)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mix_hostile, endless_notes, endless_notes)->Unit(benchmark::kMillisecond);

}  // namespace
