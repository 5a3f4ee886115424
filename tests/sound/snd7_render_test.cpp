// Guest time into output frames, and the hardware channels' samples.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "guest/machine.hpp"
#include "sound/seq.hpp"
#include "sound/snd7.hpp"

namespace km {
namespace {

constexpr u32 data_at = 0x2100000;
// With timer 311 at 53,881 Hz a channel plays exactly one sample a frame.
constexpr u16 one_a_frame_timer = 311;
constexpr u32 one_a_frame_rate = 53881;

struct Rig {
    GuestCore core;
    Snd7State snd = new_snd7_state();
    std::shared_ptr<AudioQueue> queue = std::make_shared<AudioQueue>();

    explicit Rig(u32 rate = 32768) {
        core.bus = new_bare_bus();
        snd.output_rate = rate;
        snd.audio_queue = queue;
    }

    void put(const Bytes& bytes, u32 at = data_at) { bus_write_bytes(core.bus, at, bytes); }

    // Channel `index` playing from `data_at` at full volume on the left, started at position 0.
    HwChannel& start(u32 index, u8 format, u8 repeat, u32 loop_start, u32 loop_length,
                     u16 timer = one_a_frame_timer) {
        HwChannel& c = snd.channels[index];
        set_up_channel(c, {.source = data_at,
                           .format = format,
                           .repeat = repeat,
                           .volume = 127,
                           .loop_start = loop_start,
                           .loop_length = loop_length,
                           .timer = timer});
        restart_channel(c, core.bus, 0.0);
        return c;
    }

    // The left values of `frames` frames of channel `index` alone, times 32,768.
    std::vector<i32> play(u32 index, std::size_t frames) {
        std::vector<float> buffer(2 * frames);
        mix_channel(snd.channels[index], core.bus, buffer, snd.output_rate);
        std::vector<i32> left;
        for (std::size_t j = 0; j < frames; ++j)
            left.push_back(static_cast<i32>(std::lround(buffer[2 * j] * 32768.0f)));
        return left;
    }

    std::vector<float> drain() {
        return queue->with_values([](std::deque<float>& values) {
            std::vector<float> out(values.begin(), values.end());
            values.clear();
            return out;
        });
    }
};

Bytes pcm16(const std::vector<i16>& samples) {
    Bytes out;
    for (const i16 s : samples) {
        out.push_back(static_cast<u8>(s));
        out.push_back(static_cast<u8>(static_cast<u16>(s) >> 8));
    }
    return out;
}

// An IMA-ADPCM block: the header (predictor, step index), then the nibble bytes.
Bytes adpcm(i16 predictor, u16 step_index, const Bytes& nibbles) {
    Bytes out{static_cast<u8>(predictor), static_cast<u8>(static_cast<u16>(predictor) >> 8),
              static_cast<u8>(step_index), static_cast<u8>(step_index >> 8)};
    out.insert(out.end(), nibbles.begin(), nibbles.end());
    return out;
}

TEST(RenderSound, TheFirstCallFixesTheOriginAndFramesFollowTheTime) {
    Rig rig;
    // A manual channel at timer 0 counts the frames in its position.
    rig.put(Bytes(4, 0));
    HwChannel& c = rig.start(0, 0, 0, 0, 1, 0);
    const double step = 16756991.0 / 32768;

    render_sound_until(rig.core, rig.snd, 1000);
    EXPECT_TRUE(rig.snd.started);
    EXPECT_EQ(rig.snd.last_render_time, 1000u);
    EXPECT_EQ(rig.queue->size(), 0u);
    EXPECT_EQ(c.position, 0.0);

    render_sound_until(rig.core, rig.snd, 1000 + 523656);
    // 32,768 frames of 16,756,991 / rate samples each (summed one frame at a time).
    EXPECT_NEAR(c.position, 32768 * step, 0.01);
    EXPECT_NEAR(rig.snd.frame_fraction, 32768.0 * 523656 / 523655.96875 - 32768, 1e-9);
    EXPECT_NEAR(rig.snd.frame_fraction, 0.002, 0.0001);
    EXPECT_EQ(rig.queue->size(), audio_queue_cap(32768));  // only the newest 250 ms are kept

    // A time not after the last one changes nothing.
    rig.drain();
    for (const u64 time : {u64{1000 + 523656}, u64{5}}) {
        render_sound_until(rig.core, rig.snd, time);
        EXPECT_EQ(rig.snd.last_render_time, 1000u + 523656);
        EXPECT_EQ(rig.queue->size(), 0u);
        EXPECT_NEAR(c.position, 32768 * step, 0.01);
    }
}

TEST(RenderSound, PiecesGiveTheSameFramesAsOneCall) {
    // A looping PCM16 ramp on the left and an ADPCM loop on the right, the whole at half gain.
    std::vector<i16> ramp;
    for (int i = 0; i < 64; ++i) ramp.push_back(static_cast<i16>(i * 500 - 16000));
    Bytes nibbles;
    for (int i = 0; i < 32; ++i) nibbles.push_back(static_cast<u8>(i * 37 + 11));
    const auto render = [&](const std::vector<u64>& times) {
        Rig rig(48000);
        rig.snd.master_gain = 0.5f;
        rig.put(pcm16(ramp));
        rig.put(adpcm(100, 20, nibbles), data_at + 0x1000);
        rig.start(0, 1, 1, 4, 28, 500);
        HwChannel& right = rig.start(1, 2, 1, 2, 7, 700);
        right.source = data_at + 0x1000;
        restart_channel(right, rig.core.bus, 0.0);
        right.pan = 127;
        render_sound_until(rig.core, rig.snd, 0);
        std::vector<float> out;
        for (const u64 time : times) {
            render_sound_until(rig.core, rig.snd, time);
            const auto piece = rig.drain();
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return std::pair(out, rig.snd.frame_fraction);
    };
    const auto [whole, fraction] = render({40000});
    const double frames = 48000.0 * 40000 / 523655.96875;  // 3,666.5...
    ASSERT_EQ(whole.size(), 2 * 3666u);
    EXPECT_NEAR(fraction, frames - 3666, 1e-9);
    for (const auto& times : {std::vector<u64>{20000, 40000},
                              std::vector<u64>{1, 2, 3, 9999, 10000, 10011, 39999, 40000}}) {
        const auto [pieces, pieces_fraction] = render(times);
        EXPECT_EQ(pieces, whole) << times.size();
        EXPECT_NEAR(pieces_fraction, fraction, 1e-9) << times.size();
    }

    // One call over 1.5 s keeps the newest 250 ms, rendered in pieces and equal to the end of
    // many short calls.
    std::vector<u64> short_calls;
    for (u64 t = 8753; t < 785484; t += 8753) short_calls.push_back(t);
    short_calls.push_back(785484);
    const auto [long_gap, long_fraction] = render({785484});
    const auto [many, many_fraction] = render(short_calls);
    ASSERT_EQ(long_gap.size(), audio_queue_cap(48000));
    ASSERT_GT(many.size(), long_gap.size());
    EXPECT_TRUE(std::equal(long_gap.begin(), long_gap.end(), many.end() - long_gap.size()));
    EXPECT_NEAR(long_fraction, many_fraction, 1e-9);
}

TEST(RenderSound, QueueHoldsAtMostAQuarterSecond) {
    Rig rig(48000);
    render_sound_until(rig.core, rig.snd, 0);
    for (const u64 time : {u64{100000}, u64{200000}, u64{900000}, u64{905000}}) {
        render_sound_until(rig.core, rig.snd, time);
        EXPECT_LE(rig.queue->size(), 24000u) << time;
    }
    EXPECT_EQ(rig.queue->size(), 24000u);
    // Without a queue the frames are rendered and dropped.
    rig.snd.audio_queue.reset();
    render_sound_until(rig.core, rig.snd, 1000000);
    EXPECT_EQ(rig.snd.last_render_time, 1000000u);
    ASSERT_TRUE(rig.snd.sequencer);
}

TEST(HwChannelMix, SamplesOfEachFormat) {
    struct Case {
        const char* name;
        u8 format;
        Bytes data;
        std::vector<i32> expected;
    };
    const Case cases[] = {
        {"PCM8 extremes", 0, {0x80, 0x7F, 0x00, 0xFF}, {-32768, 32512, 0, -256}},
        {"PCM16", 1, pcm16({-32768, 32767, 1, -1}), {-32768, 32767, 1, -1}},
        // Nibbles 7, 7, 8, 0 from predictor 0, step index 0.
        {"IMA-ADPCM", 2, adpcm(0, 0, {0x77, 0x08, 0, 0}), {11, 41, 37, 40}},
        // The header's step index counts as 88 at most.
        {"IMA-ADPCM step index 300", 2, adpcm(0, 300, {0, 0, 0, 0}), {4095, 7819, 11204, 14281}},
    };
    for (const Case& c : cases) {
        Rig rig(one_a_frame_rate);
        rig.put(c.data);
        rig.start(0, c.format, 0, 0, 1);
        EXPECT_EQ(rig.play(0, c.expected.size()), c.expected) << c.name;
    }
}

TEST(HwChannelMix, RepeatModesAtTheEnd) {
    // Sixteen PCM8 samples 1, 2, ..., 16 (times 256 when played).
    Bytes data;
    for (u8 i = 1; i <= 16; ++i) data.push_back(i);
    struct Case {
        const char* name;
        u8 repeat;
        u32 loop_start, loop_length;
        std::vector<i32> expected;  // divided by 256
        bool active_after;
    };
    const Case cases[] = {
        {"one-shot", 2, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}, false},
        {"loop", 1, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}, true},
        {"loop of length 0 stops", 1, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}, false},
        {"manual plays on", 0, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
        {"repeat 3 stops", 3, 0, 2, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        Rig rig(one_a_frame_rate);
        rig.put(data);
        const HwChannel& channel = rig.start(0, 0, c.repeat, c.loop_start, c.loop_length);
        auto left = rig.play(0, c.expected.size());
        for (i32& v : left) v /= 256;
        EXPECT_EQ(left, c.expected) << c.name;
        EXPECT_EQ(channel.active, c.active_after) << c.name;
    }

    // A one-shot PCM16 channel with loop start 2 words and length 3 stops at sample 10.
    std::vector<i16> samples;
    for (i16 i = 1; i <= 16; ++i) samples.push_back(i);
    Rig rig(one_a_frame_rate);
    rig.put(pcm16(samples));
    const HwChannel& channel = rig.start(0, 1, 2, 2, 3);
    EXPECT_EQ(rig.play(0, 12), (std::vector<i32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
    EXPECT_FALSE(channel.active);
    EXPECT_EQ(rig.play(0, 2), (std::vector<i32>{0, 0}));  // and adds nothing later
}

TEST(HwChannelMix, AdpcmLoopsBackWithTheSavedState) {
    // Three words of nibbles after the header; the loop starts at word 1 (nibble 0 for format
    // 2, which counts its header word) and spans 3 words.
    Bytes nibbles;
    for (int i = 0; i < 12; ++i) nibbles.push_back(static_cast<u8>(0x19 + 0x35 * i));
    Rig rig(one_a_frame_rate);
    rig.put(adpcm(-1200, 30, nibbles));
    rig.start(0, 2, 1, 1, 3);
    std::vector<i32> expected;
    for (const i16 v : decode_adpcm_wave(adpcm(-1200, 30, nibbles))) expected.push_back(v);
    const std::vector<i32> twice = rig.play(0, 48);
    EXPECT_EQ(std::vector<i32>(twice.begin(), twice.begin() + 24), expected);
    EXPECT_EQ(std::vector<i32>(twice.begin() + 24, twice.end()), expected);
    const HwChannel& c = rig.snd.channels[0];
    EXPECT_TRUE(c.loop_saved);
    EXPECT_EQ(c.saved_predictor, -1200);
    EXPECT_EQ(c.saved_step_index, 30);
    EXPECT_EQ(c.adpcm_next, 24u);

    // Format 3 counts no header word: its loop starts at nibble 8, with the state there.
    Rig three(one_a_frame_rate);
    three.put(adpcm(-1200, 30, nibbles));
    three.start(0, 3, 1, 1, 2);
    const std::vector<i32> looped = three.play(0, 40);
    EXPECT_EQ(std::vector<i32>(looped.begin(), looped.begin() + 24), expected);
    EXPECT_EQ(std::vector<i32>(looped.begin() + 24, looped.end()),
              std::vector<i32>(expected.begin() + 8, expected.end()));
}

TEST(HwChannelMix, AdpcmSlowerThanTheOutputRepeatsSamples) {
    Bytes nibbles;
    for (int i = 0; i < 8; ++i) nibbles.push_back(static_cast<u8>(0x5A ^ (i * 29)));
    const Bytes data = adpcm(300, 12, nibbles);
    std::vector<i32> decoded;
    for (const i16 v : decode_adpcm_wave(data)) decoded.push_back(v);
    // Timer 622 plays half a sample a frame: every sample twice, however the frames are split.
    Rig rig(one_a_frame_rate);
    rig.put(data);
    rig.start(0, 2, 1, 1, 2, 622);
    std::vector<i32> left = rig.play(0, 7);
    for (const i32 v : rig.play(0, 25)) left.push_back(v);
    for (std::size_t j = 0; j < left.size(); ++j) EXPECT_EQ(left[j], decoded[j / 2]) << j;
}

TEST(HwChannelMix, AdpcmClampsAtMinus32767) {
    // Nibble 0xF falls by 1.875 steps: from -32,000 at step index 60 the first reaches the floor.
    Rig rig(one_a_frame_rate);
    rig.put(adpcm(-32000, 60, Bytes(4, 0xFF)));
    rig.start(0, 2, 2, 0, 1);
    EXPECT_EQ(rig.play(0, 4), (std::vector<i32>{-32767, -32767, -32767, -32767}));
    // The wave decoder clamps at -32,768.
    EXPECT_EQ(decode_adpcm_wave(adpcm(-32000, 60, Bytes(2, 0xFF)))[0], -32768);
}

TEST(HwChannelMix, VolumeShiftAndPan) {
    struct Case {
        u8 volume, shift, pan;
        float left, right;  // of a full-scale sample
    };
    const Case cases[] = {
        {127, 0, 0, 1.0f, 0.0f},       {127, 0, 127, 0.0f, 1.0f},
        {127, 3, 0, 1.0f / 16, 0.0f},  {127, 1, 0, 0.5f, 0.0f},
        {127, 2, 127, 0.0f, 0.25f},    {127, 0, 64, 63.0f / 127, 64.0f / 127},
        {64, 0, 0, 64.0f / 127, 0.0f}, {0, 0, 0, 0.0f, 0.0f},
        {127, 7, 0, 1.0f / 16, 0.0f},  // only the shift's low two bits count
    };
    for (const Case& c : cases) {
        Rig rig(one_a_frame_rate);
        rig.put(pcm16({-32768}));
        HwChannel& channel = rig.start(0, 1, 0, 0, 1);
        channel.volume = c.volume;
        channel.shift = c.shift;
        channel.pan = c.pan;
        std::vector<float> buffer(2);
        mix_channel(channel, rig.core.bus, buffer, rig.snd.output_rate);
        EXPECT_FLOAT_EQ(buffer[0], -c.left)
            << int{c.volume} << " " << int{c.shift} << " " << int{c.pan};
        EXPECT_FLOAT_EQ(buffer[1], -c.right)
            << int{c.volume} << " " << int{c.shift} << " " << int{c.pan};
    }
}

TEST(HwChannelMix, StepFollowsTimerAndRate) {
    for (const u16 timer : {u16{0}, u16{1}, u16{311}, u16{1000}, u16{65535}}) {
        Rig rig(48000);
        rig.put(Bytes(4, 0));
        const HwChannel& c = rig.start(0, 0, 0, 0, 1, timer);
        rig.play(0, 10);
        const double step = 16756991.0 / std::max<u16>(timer, 1) / 48000;
        EXPECT_NEAR(c.position, 10 * step, 1e-9 * step) << timer;
    }
    // An inactive channel adds nothing and does not move.
    Rig rig(one_a_frame_rate);
    rig.put(pcm16({1000}));
    HwChannel& c = rig.start(0, 1, 0, 0, 1);
    c.active = false;
    EXPECT_EQ(rig.play(0, 3), (std::vector<i32>{0, 0, 0}));
    EXPECT_EQ(c.position, 0.0);
}

TEST(RenderSound, ChannelsAddToTheSequencerTimesTheMasterGain) {
    Rig rig(one_a_frame_rate);
    rig.put(pcm16({8192, 8192, 8192, 8192}));
    rig.put(pcm16({4096, 4096, 4096, 4096}), data_at + 0x100);
    rig.start(0, 1, 0, 0, 2);
    HwChannel& second = rig.start(1, 1, 0, 0, 2);
    second.source = data_at + 0x100;
    rig.snd.channels[2] = rig.snd.channels[1];
    rig.snd.channels[2].active = false;  // set up but never started
    rig.snd.master_gain = 0.5f;
    render_sound_until(rig.core, rig.snd, 0);
    render_sound_until(rig.core, rig.snd, 30);  // 3 frames
    const auto out = rig.drain();
    ASSERT_EQ(out.size(), 6u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(out[2 * j], (0.25f + 0.125f) * 0.5f);
        EXPECT_EQ(out[2 * j + 1], 0.0f);
    }
}

}  // namespace
}  // namespace km
