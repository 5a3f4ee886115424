// Auto-sampling at its limit: one step of 65,536 samples into a looped 16-bit buffer, starting
// from a full host queue at 48,000 Hz, at a guest rate of 8,000 Hz (six host samples a sample)
// and of 48,000 Hz (one). Each sample takes the queue's lock once.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "natives/mic.hpp"

namespace {

using km::u32;

constexpr u32 host_rate = 48000;
constexpr u32 buffer = 0x02200000;
constexpr double bus_clock_hz = 33513982.0;

void step_microphone_at_the_cap(benchmark::State& state) {
    const auto guest_rate = static_cast<u32>(state.range(0));
    km::GuestMachine m = km::new_bare_guest_machine();
    km::MicState& mic = m.mic;
    mic.mic_buffer = std::make_shared<km::AudioQueue>();
    mic.host_rate = host_rate;
    mic.active = true;
    mic.buffer = buffer;
    mic.size = 0x20000;
    mic.flags = 0x11;  // unsigned 12-bit in 16 bits, looped
    mic.period = static_cast<u32>(std::lround(bus_clock_hz / guest_rate));
    mic.last_time = 0;

    std::vector<float> second(host_rate);
    for (u32 i = 0; i < host_rate; ++i) second[i] = std::sin(static_cast<float>(i) * 0.01f);
    // Ticks enough for well over 65,536 samples.
    const km::u64 ticks_per_step = 2 * 65536ull * mic.period / 64;

    km::DecliningHost host;
    for (auto _ : state) {
        state.PauseTiming();
        mic.mic_buffer->append(second, km::mic_buffer_cap(host_rate));
        mic.mic_log.clear();
        m.ticks += ticks_per_step;
        state.ResumeTiming();
        km::step_microphone(m, host);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(step_microphone_at_the_cap)->Arg(8000)->Arg(48000)->Unit(benchmark::kMillisecond);

}  // namespace
