#pragma once
// The microphone service of the second processor: one-shot samples and auto-sampling into a
// guest buffer at the rate the game asks for, fed from the host microphone through a queue the
// front end's input callback fills.
//
// Everything here runs on the game thread; only the queue is shared, and only `mic_sample`
// takes its lock, once per sample, holding no other lock meanwhile.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "content/bytes.hpp"
#include "sound/snd7.hpp"

namespace km {

struct GuestMachine;  // natives/machine.hpp
class GuestHost;      // guest/native_entry.hpp

// The guest addresses the service writes: the address of the last auto-sample (the buffer start
// when sampling starts), and the one-shot sample.
inline constexpr u32 mic_last_sample_address = 0x027FFF90;
inline constexpr u32 mic_one_shot_address = 0x027FFF94;

// The host microphone's mono samples in -1..1 come to the machine in an AudioQueue (the one
// locked queue of samples), oldest first, from the front end's input callback.

// The most samples the queue keeps at a device rate: one second.
constexpr std::size_t mic_buffer_cap(u32 rate) {
    return rate;
}

struct MicState {
    bool active = false;           // auto-sampling is running
    double carry = 0;              // the fraction of a guest sample owed from earlier steps
    u32 buffer = 0;                // guest address of the sampling buffer
    u32 size = 0;                  // its size in bytes
    u32 period = 0;                // bus cycles (33,513,982 Hz) per sample
    u32 flags = 0;                 // bits 0-1 sample type (bit 0: 16-bit samples), bit 4 loop
    u32 offset = 0;                // byte offset of the next sample
    std::optional<u64> last_time;  // `ticks` when sampling was last advanced
    std::vector<u16> mic_log;      // every sample fetched in the current pass
    std::shared_ptr<AudioQueue> mic_buffer;  // absent without a host microphone
    double host_carry = 0;                   // the fraction of a host sample owed
    u32 host_rate = 0;                       // Hz of the host microphone
    u16 last_sample = 0;                     // the last sample fetched
    u8 mic_wanted = 0;  // the game has asked for samples: open the host microphone
};

// The next sample (a signed 16-bit value) at guest rate `rate` Hz: the mean of the host samples
// one guest sample spans, which it removes, or 0 while the queue holds too few. The queue is
// first trimmed to its newest half second. Kept as `last_sample` and appended to `mic_log`.
u16 mic_sample(MicState& mic, double rate);

// A 16-bit sample as sample type 0-3: unsigned 8-bit, unsigned 12-bit in 16 bits, signed 8-bit,
// signed 12-bit in 16 bits.
u16 convert_mic_sample(u16 sample, u32 type);

// Advances auto-sampling to the machine's current time: the samples due (at most 65,536 in one
// step) into the guest buffer. A buffer without loop that fills stops sampling and tells the game.
void step_microphone(GuestMachine& m, GuestHost& host);

// A complete command of the microphone's channel (its first word has the command in bits 8-14
// and the parameter in the low byte), echoed to the game's receive callback with result 0.
void mic_command(GuestMachine& m, GuestHost& host, std::span<const u32> words);

}  // namespace km
