/*
 * Emulates the microphone channel. mic_command decodes the game's command words, and
 * step_microphone writes due samples into the guest buffer as guest time advances. mic_sample
 * resamples the host queue to the guest rate. MicState ties them together: the start command sets
 * the buffer, size, period and flags and resets offset, carry and last_time, and step_microphone
 * writes only while `active` is set. Every non-empty command gets a reply on the microphone's PXI
 * tag. A full buffer without loop sends its own reply and stops sampling.
 */
#include "natives/mic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "natives/pxi.hpp"
#include "platform/numbers.hpp"

namespace km {
namespace {

constexpr double bus_clock_hz = 33513982.0;
constexpr u64 max_samples_per_step = 0x10000;

// Microphone commands (bits 8-14 of a command's first word).
constexpr u32 one_shot_command = 0x40;
constexpr u32 start_command = 0x41;
constexpr u32 stop_command = 0x42;
constexpr u32 period_command = 0x43;

// The reply that tells the game a buffer without loop is full.
constexpr u32 buffer_full_reply = 0xD100;

// Flags of the start command.
constexpr u32 wide_flag = 0x01;
constexpr u32 loop_flag = 0x10;

// A mean of host samples as a signed 16-bit sample, truncated toward zero.
i32 to_sample(double mean) {
    // NaN becomes silence; the clamp keeps the product within the signed 16-bit range.
    if (std::isnan(mean)) return 0;
    return static_cast<i32>(std::clamp(mean, -1.0, 1.0) * 32767.0);
}

// A value made of 16-bit halves: the first word's low half on top.
u32 halves(u32 high, u32 low) {
    // halves(0x0234, 0x5678) gives 0x02345678; the high word's upper 16 bits shift out.
    return high << 16 | (low & 0xFFFF);
}

}  // namespace

u16 mic_sample(MicState& mic, double rate) {
    i32 sample = 0;
    if (mic.mic_buffer) {
        sample = mic.mic_buffer->with_values([&](std::deque<float>& queue) -> i32 {
            // Half a second of host samples, at least one, is kept, so the backlog cannot grow
            // without end.
            const std::size_t keep = std::max<u32>(mic.host_rate / 2, 1);
            if (queue.size() > keep)
                queue.erase(queue.begin(), queue.end() - static_cast<long>(keep));
            // The number of host samples one guest sample spans, plus the owed fraction: a 48000
            // Hz host and an 8000 Hz guest give 6.
            const double f = mic.host_rate / rate + mic.host_carry;
            const u64 n = saturating_cast<u64>(f);
            // With too few queued samples, silence is returned and host_carry is left untouched
            // for the next try.
            if (queue.size() < n) return 0;
            // A host slower than the guest repeats its front sample until the carry reaches one.
            mic.host_carry = f - static_cast<double>(n);
            if (queue.empty()) return 0;
            // When n is 0, the front sample is averaged but not erased.
            const auto take = static_cast<long>(std::min<u64>(std::max<u64>(n, 1), queue.size()));
            double sum = 0;
            for (auto it = queue.begin(); it != queue.begin() + take; ++it) sum += *it;
            queue.erase(queue.begin(), queue.begin() + static_cast<long>(n));
            return to_sample(sum / static_cast<double>(take));
        });
    }
    mic.last_sample = static_cast<u16>(sample);
    mic.mic_log.push_back(mic.last_sample);
    return mic.last_sample;
}

u16 convert_mic_sample(u16 sample, u32 type) {
    switch (type & 3) {
        case 0:
            // Type 0 takes the signed high byte and adds a 0x80 bias: 0x8000 gives -128 + 128 = 0.
            return static_cast<u16>((static_cast<i16>(sample) >> 8) + 0x80);
        case 1:
            // Type 1 keeps the top 12 bits and flips the sign bit to make them unsigned.
            return (sample & 0xFFF0) ^ 0x8000;
        case 2:
            return (sample >> 8) & 0xFF;
        default:
            return sample & 0xFFF0;
    }
}

void step_microphone(GuestMachine& m, GuestHost& host) {
    MicState& mic = m.mic;
    if (!mic.active) {
        mic.last_time.reset();
        return;
    }
    // With no earlier time, or a clock that has not moved forward, nothing is elapsed.
    const u64 elapsed = mic.last_time && m.ticks > *mic.last_time ? m.ticks - *mic.last_time : 0;
    mic.last_time = m.ticks;

    const double period = std::max<u32>(mic.period, 1);
    // Ticks times 64 over the period in bus cycles: 1000 ticks at period 2048 give 31.25, so 31
    // samples are written and 0.25 is carried.
    const double due = mic.carry + static_cast<double>(elapsed) * 64 / period;
    const u64 n = saturating_cast<u64>(due);
    // Samples past the step's limit are dropped, not owed.
    const double carry = due - static_cast<double>(n);
    const double rate = bus_clock_hz / period;
    const bool wide = (mic.flags & wide_flag) != 0;
    const bool loop = (mic.flags & loop_flag) != 0;
    const u32 step = wide ? 2 : 1;
    for (u64 k = 0, count = std::min(n, max_samples_per_step); k < count; ++k) {
        const u16 sample = convert_mic_sample(mic_sample(mic, rate), mic.flags);
        const u32 at = mic.buffer + mic.offset;
        if (wide)
            bus_write_u16(m.bus, at, sample);
        else
            bus_write_u8(m.bus, at, static_cast<u8>(sample));
        bus_write_u32(m.bus, mic_last_sample_address, at);
        if (loop) {
            mic.offset += step;
            // A looping buffer wraps to 0 when the next sample would pass the end.
            if (u64{mic.offset} + step > mic.size) mic.offset = 0;
        } else if (u64{mic.offset} + 2 * step > mic.size) {
            mic.active = false;
            send_pxi_reply(m, host, pxi_mic_tag, buffer_full_reply);
            return;
        } else {
            mic.offset += step;
        }
    }
    mic.carry = carry;
}

void mic_command(GuestMachine& m, GuestHost& host, std::span<const u32> words) {
    if (words.empty()) return;
    MicState& mic = m.mic;
    const u32 first = words[0];
    switch ((first >> 8) & 0x7F) {
        case one_shot_command: {
            mic.mic_wanted = 1;
            // While auto-sampling runs, the one-shot reuses the last sample instead of draining
            // the queue; otherwise it samples at 8000 Hz.
            const u16 sample = mic.active ? mic.last_sample : mic_sample(mic, 8000);
            bus_write_u16(m.bus, mic_one_shot_address, convert_mic_sample(sample, first));
            break;
        }
        case start_command:
            if (words.size() < 7) break;
            mic.buffer = halves(words[1], words[2]);
            mic.size = halves(words[3], words[4]);
            // The clamp to at least 1 keeps step_microphone from dividing by zero.
            mic.period = std::max<u32>((words[5] << 16) + (words[6] & 0xFFFF), 1);
            // The low byte holds the sample type and the loop flag.
            mic.flags = first & 0xFF;
            mic.active = true;
            mic.carry = 0;
            mic.offset = 0;
            mic.last_time = m.ticks;
            mic.mic_wanted = 1;
            bus_write_u32(m.bus, mic_last_sample_address, mic.buffer);
            break;
        case stop_command:
            mic.active = false;
            break;
        case period_command:
            // A period change is ignored unless sampling is active.
            if (words.size() < 3 || !mic.active) break;
            mic.period = std::max<u32>(halves(words[1], words[2]), 1);
            break;
        default:
            break;
    }
    // The reply is the command's bits with bit 15 set, sent for every command, including unknown
    // commands and those with too few words.
    send_pxi_reply(m, host, pxi_mic_tag, (first & 0x7F00) | 0x8000);
}

}  // namespace km
