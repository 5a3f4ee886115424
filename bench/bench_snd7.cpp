// Hardware channel rendering: guest time into 48 kHz output, rendered a VBlank at a time as the
// game's passes do. Real time is 523,655.96875 ticks a second.
//
// - sixteen_channels: eight looping IMA-ADPCM channels at 22,050 Hz and eight looping PCM16
//   channels at 32,728 Hz, all sounding.
// - one_shot_adpcm/N: one IMA-ADPCM stream of N seconds at 22,050 Hz played to its end; the time
//   per second of sound must not grow with N.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "guest/machine.hpp"
#include "sound/snd7.hpp"

namespace {

constexpr km::u32 output_rate = 48000;
constexpr km::u16 adpcm_timer = 760;  // 22,049 Hz
constexpr km::u16 pcm_timer = 512;    // 32,728 Hz

struct Rig {
    km::GuestCore core;
    km::Snd7State snd = km::new_snd7_state();
    km::u64 now = 0;

    Rig() {
        core.bus = km::new_bare_bus();
        snd.output_rate = output_rate;
        snd.audio_queue = std::make_shared<km::AudioQueue>();
        km::render_sound_until(core, snd, 0);
    }

    // Random sample data (an IMA-ADPCM header first) of `words` words at `address`.
    void fill(km::u32 address, km::u32 words, unsigned seed) {
        std::mt19937 rng(seed);
        km::Bytes bytes(4 * std::size_t{words});
        for (km::u8& b : bytes) b = static_cast<km::u8>(rng());
        bytes[2] = 20;  // step index
        bytes[3] = 0;
        km::bus_write_bytes(core.bus, address, bytes);
    }

    km::HwChannel& start(km::u32 index, km::u32 address, km::u8 format, km::u8 repeat,
                         km::u32 loop_start, km::u32 loop_length, km::u16 timer) {
        km::HwChannel& c = snd.channels[index];
        km::set_up_channel(c, {.source = address,
                               .format = format,
                               .repeat = repeat,
                               .volume = 127,
                               .pan = static_cast<km::u8>(index * 8),
                               .loop_start = loop_start,
                               .loop_length = loop_length,
                               .timer = timer});
        km::restart_channel(c, core.bus, 0.0);
        return c;
    }

    void render_vblank() {
        now += km::ticks_per_vblank;
        km::render_sound_until(core, snd, now);
    }
};

void sixteen_channels(benchmark::State& state) {
    Rig rig;
    for (km::u32 i = 0; i < 16; ++i) {
        const km::u32 address = 0x2100000 + 0x10000 * i;
        rig.fill(address, 0x1000, i);
        if (i < 8)
            rig.start(i, address, 2, 1, 1, 0xFFF, adpcm_timer);
        else
            rig.start(i, address, 1, 1, 0, 0x1000, pcm_timer);
    }
    for (auto _ : state) rig.render_vblank();
    for (const km::HwChannel& c : rig.snd.channels) {
        if (!c.active) state.SkipWithError("a channel stopped");
    }
    const double seconds =
        static_cast<double>(state.iterations()) * km::ticks_per_vblank / km::ticks_per_second;
    state.counters["x real time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(sixteen_channels);

void one_shot_adpcm(benchmark::State& state) {
    const auto seconds = static_cast<km::u32>(state.range(0));
    const km::u32 words = 22050 * seconds / 8 + 1;
    Rig rig;
    rig.fill(0x2100000, words, 1);
    km::u64 vblanks = 0;
    for (auto _ : state) {
        km::HwChannel& c = rig.start(0, 0x2100000, 2, 2, 1, words - 1, adpcm_timer);
        while (c.active) {
            rig.render_vblank();
            ++vblanks;
        }
    }
    const double played =
        static_cast<double>(vblanks) * km::ticks_per_vblank / km::ticks_per_second;
    state.counters["x real time"] = benchmark::Counter(played, benchmark::Counter::kIsRate);
}
BENCHMARK(one_shot_adpcm)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
