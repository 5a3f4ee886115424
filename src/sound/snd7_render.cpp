// Guest time into output frames: the sequencer's voices and the sixteen hardware channels, whose
// samples (PCM8, PCM16, IMA-ADPCM) are read from guest memory as they play.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "guest/machine.hpp"
#include "platform/numbers.hpp"
#include "sound/seq.hpp"
#include "sound/snd7.hpp"

namespace km {
namespace {

struct ChannelLayout {
    u64 loop_start = 0;    // in samples
    u64 loop_samples = 0;  // the loop's length in samples
    u64 end = 0;           // loop start plus loop length
};

ChannelLayout layout_of(const HwChannel& c) {
    const u64 per_word = c.format == 0 ? 4 : c.format == 1 ? 2 : 8;
    ChannelLayout layout;
    // The first word of format 2's data is its IMA-ADPCM header, which the loop start counts.
    if (c.format == 2)
        layout.loop_start = c.loop_start == 0 ? 0 : u64{c.loop_start} * 8 - 8;
    else
        layout.loop_start = u64{c.loop_start} * per_word;
    layout.loop_samples = u64{c.loop_length} * per_word;
    layout.end = layout.loop_start + layout.loop_samples;
    return layout;
}

// Runs the channel over the frames with `sample(i)` giving sample i; stops the channel when a
// non-looping one reaches its end.
template <class SampleAt>
void play_frames(HwChannel& c, const ChannelLayout& layout, float* out, std::size_t frames,
                 double step, float left, float right, SampleAt&& sample) {
    double position = c.position;
    const bool loops = c.repeat == 1 && c.loop_length != 0;
    const bool stops = !loops && c.repeat != 0;
    for (std::size_t j = 0; j < frames; ++j) {
        u64 i = saturating_cast<u64>(position);
        if (i >= layout.end) {
            if (loops) {
                position -= static_cast<double>(layout.loop_samples);
                i = saturating_cast<u64>(position);
            } else if (stops) {
                c.active = false;
                break;
            }
        }
        const float v = static_cast<float>(sample(i)) * (1.0f / 32768.0f);
        out[2 * j] += v * left;
        out[2 * j + 1] += v * right;
        position += step;
    }
    c.position = position;
}

// The channel's own IMA-ADPCM decoder: nibble k at source + 4 + k / 2, low nibble first. It
// decodes each nibble once, remembering the state at the loop start so that a jump back over
// the loop starts from there. It works on a copy of the channel's decoder state, which `store`
// writes back.
struct AdpcmReader {
    const MemoryBus& bus;
    u32 nibbles;      // the address of nibble 0
    u64 loop_nibble;  // the nibble at the loop start
    u64 next;
    i32 predictor, step_index;
    i32 saved_predictor, saved_step_index;
    bool loop_saved;
    i16 last_sample;

    AdpcmReader(const HwChannel& c, const MemoryBus& bus_, u64 loop_start)
        : bus(bus_),
          nibbles(c.source + 4),
          loop_nibble(loop_start),
          next(c.adpcm_next),
          predictor(c.predictor),
          step_index(c.step_index),
          saved_predictor(c.saved_predictor),
          saved_step_index(c.saved_step_index),
          loop_saved(c.loop_saved),
          last_sample(c.last_sample) {}

    i32 operator()(u64 i) {
        // A real jump back; the same sample read again (a channel slower than the output) is
        // the last one decoded.
        if (i + 1 < next && loop_saved) {
            next = loop_nibble;
            predictor = saved_predictor;
            step_index = saved_step_index;
        }
        if (i < next) return last_sample;
        for (; next <= i; ++next) {
            if (next == loop_nibble && !loop_saved) {
                saved_predictor = predictor;
                saved_step_index = step_index;
                loop_saved = true;
            }
            const u32 byte = cpu_read_u8(bus, nibbles + static_cast<u32>(next >> 1));
            ima_adpcm_step(predictor, step_index, (next & 1) != 0 ? byte >> 4 : byte & 0xF, -32767);
        }
        last_sample = static_cast<i16>(predictor);
        return predictor;
    }

    void store(HwChannel& c) const {
        c.adpcm_next = next;
        c.predictor = predictor;
        c.step_index = step_index;
        c.saved_predictor = saved_predictor;
        c.saved_step_index = saved_step_index;
        c.loop_saved = loop_saved;
        c.last_sample = last_sample;
    }
};

}  // namespace

void set_up_channel(HwChannel& c, const ChannelSetup& setup) {
    c.adpcm_next = 0;
    c.predictor = 0;
    c.step_index = 0;
    c.position = 0;
    c.loop_saved = false;
    c.last_sample = 0;
    c.source = setup.source;
    c.loop_start = setup.loop_start;
    c.loop_length = setup.loop_length;
    c.timer = setup.timer;
    c.format = setup.format;
    c.repeat = setup.repeat;
    c.volume = setup.volume;
    c.shift = setup.shift;
    c.pan = setup.pan;
    c.set_up = true;
    c.active = false;
}

void restart_channel(HwChannel& c, const MemoryBus& bus, double position) {
    c.adpcm_next = 0;
    c.loop_saved = false;
    c.predictor = static_cast<i16>(cpu_read_u16(bus, c.source));
    c.step_index = static_cast<i32>(std::min<u32>(cpu_read_u16(bus, c.source + 2), 88));
    c.last_sample = static_cast<i16>(c.predictor);
    c.position = position;
    c.active = true;
}

void mix_channel(HwChannel& c, const MemoryBus& bus, std::span<float> buffer, u32 output_rate) {
    if (!c.active) return;
    static constexpr float dividers[4] = {1.0f, 0.5f, 0.25f, 0.0625f};
    const float g = dividers[c.shift & 3] * static_cast<float>(c.volume) / 127.0f;
    const float left = g * static_cast<float>(127 - i32{c.pan}) / 127.0f;
    const float right = g * static_cast<float>(c.pan) / 127.0f;
    const ChannelLayout layout = layout_of(c);
    const double step = channel_clock_hz / std::max<u32>(c.timer, 1) / output_rate;
    const std::size_t frames = buffer.size() / 2;
    float* out = buffer.data();
    switch (c.format) {
        case 0:
            play_frames(c, layout, out, frames, step, left, right, [&](u64 i) {
                return static_cast<i32>(
                           static_cast<i8>(cpu_read_u8(bus, c.source + static_cast<u32>(i)))) *
                       256;
            });
            break;
        case 1:
            play_frames(c, layout, out, frames, step, left, right, [&](u64 i) {
                return static_cast<i32>(
                    static_cast<i16>(cpu_read_u16(bus, c.source + static_cast<u32>(2 * i))));
            });
            break;
        default: {
            // Format 3 decodes as IMA-ADPCM too, its loop start without the header's word.
            AdpcmReader reader(c, bus, layout.loop_start);
            play_frames(c, layout, out, frames, step, left, right, reader);
            reader.store(c);
            break;
        }
    }
}

void render_sound_until(const GuestCore& core, Snd7State& state, u64 time) {
    if (!state.started) {
        state.started = true;
        state.last_render_time = time;
        return;
    }
    if (time <= state.last_render_time) return;
    const double d = static_cast<double>(state.output_rate) *
                         static_cast<double>(time - state.last_render_time) / ticks_per_second +
                     state.frame_fraction;
    const double whole = std::floor(d);
    const u64 n = saturating_cast<u64>(whole);
    state.frame_fraction = d - whole;
    state.last_render_time = time;
    if (n == 0) return;

    // Pieces of at most 250 ms, each appended and trimmed, so that a long gap costs no more
    // memory than the queue keeps.
    const std::size_t cap = audio_queue_cap(state.output_rate);
    const u64 piece = std::max<u64>(state.output_rate / 4, 1);
    std::vector<float> buffer(2 * static_cast<std::size_t>(std::min(n, piece)));
    Sequencer& sequencer = sequencer_of(state);
    for (u64 done = 0; done < n;) {
        const u64 frames = std::min(n - done, piece);
        const std::span<float> out(buffer.data(), 2 * static_cast<std::size_t>(frames));
        std::fill(out.begin(), out.end(), 0.0f);
        mix_sequencer(sequencer, out);
        for (HwChannel& channel : state.channels)
            mix_channel(channel, core.bus, out, state.output_rate);
        for (float& value : out) value *= state.master_gain;
        if (state.audio_queue) state.audio_queue->append(out, cap);
        done += frames;
    }
}

}  // namespace km
