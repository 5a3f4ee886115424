#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sound/seq.hpp"
#include "support/seq_source.hpp"
#include "support/sound_build.hpp"

namespace km {
namespace {

using test::Data;

u32 lcg(u32 x) {
    return x * 1664525u + 1013904223u;
}

// A sequencer over the test source with `commands` started on player 0.
struct Rig {
    std::shared_ptr<test::MapSoundSource> source = test::seq_test_source();
    Sequencer seq;

    explicit Rig(const Data& commands, u32 rate = 32768) : seq(new_sequencer(source, rate)) {
        EXPECT_TRUE(start_sequence(seq, 0, std::make_shared<const Bytes>(commands), 0, 0, false));
    }
    SeqPlayer& player() { return *seq.players[0]; }
    SeqTrack& track(u32 t = 0) { return *player().tracks[t]; }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) sequencer_tick(seq);
    }
    std::vector<float> mix(std::size_t frames) {
        std::vector<float> out(2 * frames);
        mix_sequencer(seq, out);
        return out;
    }
};

// A voice sounding on its own, without a track: full level, panned hard left.
SeqVoice bare_voice(u8 kind) {
    SeqVoice voice;
    voice.active = true;
    voice.kind = kind;
    voice.base_rate = 8006;
    voice.level = 1.0f;
    voice.final_pan = 0;
    voice.phase = seq_sustain;
    voice.envelope = 0;
    return voice;
}

TEST(SeqStart, MultiTrackHeaderAndOpenTrack) {
    // FE 06 00 allocates tracks 1 and 2; track 0 opens track 1 at 15, then track 3.
    Rig rig({0xFE, 0x06, 0x00, 0x93, 0x01, 0x0F, 0x00, 0x00, 0x93, 0x03, 0x0F, 0x00, 0x00, 0x80,
             0x7F, 0x80, 0x10});
    EXPECT_TRUE(rig.track(0).running);
    EXPECT_EQ(rig.track(0).position, 3u);
    ASSERT_TRUE(rig.player().tracks[1] && rig.player().tracks[2]);
    EXPECT_FALSE(rig.track(1).running);
    EXPECT_FALSE(rig.player().tracks[3]);
    EXPECT_EQ(rig.player().start_serial, 1u);
    EXPECT_EQ(rig.seq.start_serial, 1u);

    rig.ticks(1);
    EXPECT_TRUE(rig.track(1).running);
    EXPECT_EQ(rig.track(1).position, 17u);  // it ran its first step in the same tick
    EXPECT_EQ(rig.track(1).wait, 0x10);
    EXPECT_FALSE(rig.track(2).running);
    EXPECT_FALSE(rig.player().tracks[3]);

    // Mask bytes past the end read 0xFF.
    Rig cut({0xFE, 0x02});
    for (u32 t = 1; t < 16; ++t)
        EXPECT_EQ(cut.player().tracks[t].has_value(), t == 1 || t >= 8) << t;
    EXPECT_EQ(cut.track(0).position, 3u);
}

TEST(SeqStart, FailedStartsLeaveTheSlotEmpty) {
    Rig rig({0xC7, 0x00, 0x3C, 0x7F, 0x00, 0x80, 0x7F});
    rig.ticks(1);
    ASSERT_TRUE(rig.seq.voices[4].active);
    const auto bytes = std::make_shared<const Bytes>(Data{0xFF});
    EXPECT_FALSE(start_sequence(rig.seq, 16, bytes, 0, 0, false));
    EXPECT_TRUE(rig.seq.players[0]);
    // A missing bank still stops the old player, with release.
    EXPECT_FALSE(start_sequence(rig.seq, 0, bytes, 0, 5, false));
    EXPECT_FALSE(rig.seq.players[0]);
    EXPECT_EQ(rig.seq.voices[4].phase, seq_release);
    EXPECT_FALSE(rig.seq.voices[4].owner);
    EXPECT_EQ(rig.seq.start_serial, 1u);
}

TEST(SeqTempo, StepsPerTick) {
    struct Case {
        u16 tempo, ratio;
        std::vector<u64> tick_counts;  // after each tick
    };
    const Case cases[] = {
        {120, 256, {1, 1, 2, 2, 3, 3}},
        {240, 256, {1, 2, 3, 4, 5, 6}},
        {480, 256, {1, 3, 5, 7, 9, 11}},
        {60, 512, {1, 1, 2, 2, 3, 3}},
        // The product takes 32 bits; the counter wraps at 16: 0xFE00 after the first tick.
        {0xFFFF, 0xFFFF, {1, 271}},
    };
    for (const Case& c : cases) {
        Rig rig({0x80, 0x7F, 0x94, 0x00, 0x00, 0x00});
        rig.player().tempo = c.tempo;
        rig.player().tempo_ratio = c.ratio;
        for (std::size_t i = 0; i < c.tick_counts.size(); ++i) {
            rig.ticks(1);
            EXPECT_EQ(rig.player().tick_count, c.tick_counts[i]) << c.tempo << " tick " << i;
        }
    }
    // A prepared player neither steps nor counts.
    Rig prepared({0x80, 0x7F});
    prepared.player().prepared = true;
    prepared.ticks(3);
    EXPECT_EQ(prepared.player().tick_count, 0u);
    EXPECT_EQ(prepared.player().tempo_counter, 240);
}

TEST(SeqCommands, LoopsCallsAndTheStack) {
    // D4 n | var0 += 1 | wait 1 | FC | wait
    const auto loop = [](u8 count) {
        Rig rig({0xD4, count, 0xB1, 0x00, 0x01, 0x00, 0x80, 0x01, 0xFC, 0x80, 0x7F});
        rig.player().tempo = 240;
        rig.ticks(10);
        return rig.player().local_vars[0];
    };
    EXPECT_EQ(loop(3), 2);  // three times from -1
    EXPECT_EQ(loop(0), 9);  // endless: once a step

    // A call returns behind its offset.
    Rig call({0x95, 0x06, 0x00, 0x00, 0x80, 0x7F, 0xB0, 0x00, 0x07, 0x00, 0xFD});
    call.ticks(1);
    EXPECT_EQ(call.player().local_vars[0], 7);
    EXPECT_EQ(call.track().depth, 0u);
    EXPECT_EQ(call.track().position, 6u);

    // With three levels in use a call reads its offset and does nothing else.
    Rig full({0xD4, 0x01, 0xD4, 0x01, 0xD4, 0x01, 0x95, 0x20, 0x00, 0x00, 0x80, 0x7F});
    full.ticks(1);
    EXPECT_EQ(full.track().depth, 3u);
    EXPECT_EQ(full.track().position, 12u);
    EXPECT_EQ(full.track().wait, 0x7F);
}

// A track runs at most 256 commands and starts at most 8 notes a tick; one that runs its 256
// without waiting or starting a note loops without end and is stopped. Track 0 opens track 1
// and waits, so that the player stays when track 1 stops; track 1 first makes its notes not
// wait (one of its 256 commands).
TEST(SeqCommands, WhatATrackMayDoInATick) {
    constexpr u8 start = 12;  // track 1's code behind that switch
    const Data back = {0x94, start, 0x00, 0x00};
    const auto repeated = [](int times, Data tail) {
        Data code;
        for (int i = 0; i < times; ++i) code.insert(code.end(), {0xB1, 0x00, 0x01, 0x00});
        code.insert(code.end(), tail.begin(), tail.end());
        return code;
    };
    struct Case {
        const char* what;
        Data code;
        bool running;
        i16 var0;  // after the first tick
    };
    const Case cases[] = {
        {"a jump to itself", back, false, -1},
        {"additions without end", repeated(1, back), false, 127},
        {"254 additions, then a wait", repeated(254, {0x80, 0x01}), true, 253},
        {"255 additions before the wait", repeated(255, {0x80, 0x01}), false, 254},
        // An addition and a note that does not wait, again: the eighth note ends the tick.
        {"notes without end", repeated(1, {0x3C, 0x7F, 0x01, 0x94, start, 0x00, 0x00}), true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Data sequence = {0xFE, 0x02, 0x00, 0x93, 0x01, start - 2,
                         0x00, 0x00, 0x80, 0x7F, 0xC7, 0x00};
        sequence.insert(sequence.end(), c.code.begin(), c.code.end());
        Rig rig(sequence);
        rig.ticks(1);
        EXPECT_EQ(rig.player().local_vars[0], c.var0);
        EXPECT_EQ(rig.track(1).running, c.running);
        EXPECT_TRUE(rig.track(0).running);
    }
}

TEST(SeqCommands, ConditionsAndPrefixes) {
    Rig rig({
        0xB8, 0x00, 0x05, 0x00,        // condition = (var0 == 5): false
        0xA2, 0x95, 0x20, 0x00, 0x00,  // no call, offset consumed
        0xA2, 0xC1, 0x11,              // no volume change
        0xB9, 0x00, 0xFF, 0xFF,        // condition = (var0 >= -1): true
        0xA2, 0xC1, 0x22,              // volume 0x22
        0xB0, 0x15, 0x05, 0x00,        // global 5 = 5
        0xA1, 0xC5, 0x15,              // bend range = global 5
        0x80, 0x7F,
    });
    rig.ticks(1);
    EXPECT_EQ(rig.track().depth, 0u);
    EXPECT_EQ(rig.track().volume, 0x22);
    EXPECT_EQ(rig.seq.global_vars[5], 5);
    EXPECT_EQ(rig.track().bend_range, 5);
    EXPECT_EQ(rig.track().position, 28u);
    EXPECT_EQ(rig.player().local_vars[1], -1);
    EXPECT_EQ(rig.seq.global_vars[0], -1);

    // A random argument of one value draws once; the tick draws once more.
    Rig random({0xA0, 0xC1, 0x0A, 0x00, 0x0A, 0x00, 0x80, 0x7F});
    random.ticks(1);
    EXPECT_EQ(random.track().volume, 10);
    EXPECT_EQ(random.seq.random, lcg(lcg(0x12345678)));

    // The full i16 range: (65,536 * r) needs more than 32 bits.
    Rig wide({0xA0, 0xB0, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0x80, 0x7F});
    wide.seq.random = lcg(0x12345678);
    const i32 r = static_cast<i32>(lcg(wide.seq.random) >> 16);
    ASSERT_GE(r, 32768);
    wide.ticks(1);
    EXPECT_EQ(wide.player().local_vars[0], static_cast<i16>(-32768 + r));
}

TEST(SeqCommands, VariableOperations) {
    struct Case {
        u8 op;
        i16 cur, x;
        i16 result;
        bool condition;
    };
    const Case cases[] = {
        {0xB0, 1, -3, -3, true},
        {0xB1, 100, 5, 105, true},
        {0xB2, 100, 5, 95, true},
        {0xB3, 300, 300, 24464, true},  // 90,000 in 16 bits
        {0xB4, 100, 0, 100, true},
        {0xB4, -7, 2, -3, true},
        {0xB4, -32768, -1, -32768, true},
        {0xB5, -5, -40, -1, true},
        {0xB5, 12345, -40, 0, true},
        {0xB5, 3, 2, 12, true},
        {0xB5, 3, 40, 0, true},
        {0xB7, 9, 4, 9, true},
        {0xB8, 5, 5, 5, true},
        {0xB9, 5, 5, 5, true},
        {0xBA, 5, 5, 5, false},
        {0xBB, 5, 5, 5, true},
        {0xBC, 5, 5, 5, false},
        {0xBD, 5, 5, 5, false},
        {0xBA, -1, 1, -1, false},
        {0xBC, -1, 1, -1, true},
    };
    for (const Case& c : cases) {
        const auto cur = static_cast<u16>(c.cur);
        const auto x = static_cast<u16>(c.x);
        Rig rig({0xB0, 0x00, static_cast<u8>(cur), static_cast<u8>(cur >> 8), c.op, 0x00,
                 static_cast<u8>(x), static_cast<u8>(x >> 8), 0x80, 0x7F});
        rig.ticks(1);
        EXPECT_EQ(rig.player().local_vars[0], c.result) << std::hex << int{c.op} << " " << c.cur;
        EXPECT_EQ(rig.track().condition, c.condition) << std::hex << int{c.op} << " " << c.cur;
    }

    // Random into a variable, x = -32,768: the product needs more than 32 bits.
    Rig rig({0xB6, 0x00, 0x00, 0x80, 0x80, 0x7F});
    const i64 r = lcg(0x12345678) >> 16;
    rig.ticks(1);
    EXPECT_EQ(rig.player().local_vars[0], static_cast<i16>(-((32769 * r) >> 16)));
}

TEST(SeqCommands, ArgumentKinds) {
    struct Case {
        Data bytes;
        u8 kind;
        i32 value;
        u64 position;
    };
    const Case cases[] = {
        {{0x12}, 0, 0x12, 1},
        {{}, 0, 0xFF, 1},  // past the end
        {{0x34, 0x12}, 1, 0x1234, 2},
        {{0x34}, 1, 0xFF34, 2},
        {{0x7F}, 2, 127, 1},
        {{0x81, 0x00, 0x55}, 2, 128, 2},
        {{0x81, 0x82}, 2, 130, 2},  // ends at the end of the data
        {{}, 2, 0, 0},
        {{0x03}, 4, -1, 1},  // local 3
        {{0x14}, 4, 9, 1},   // global 4
        {{}, 4, 77, 1},      // global 15
        {{0xF6, 0xFF, 0x0A, 0x00},
         3,
         -10 + ((21 * static_cast<i32>(lcg(0x12345678) >> 16)) >> 16),
         4},
    };
    for (const Case& c : cases) {
        Rig rig(c.bytes);
        rig.seq.global_vars[4] = 9;
        rig.seq.global_vars[15] = 77;
        EXPECT_EQ(read_track_arg(rig.seq, 0, 0, c.kind), c.value) << int{c.kind};
        EXPECT_EQ(rig.track().position, c.position) << int{c.kind};
    }
    Rig rig(Data{0x12});
    EXPECT_EQ(read_track_arg(rig.seq, 0, 1, 0), 0);  // no such track
    EXPECT_EQ(read_track_arg(rig.seq, 3, 0, 0), 0);
}

TEST(SeqVoices, AllocationOrderAndVoiceSets) {
    // Five PCM notes without note wait.
    Rig rig({0xC7, 0x00, 0x3C, 0x7F, 0x01, 0x3C, 0x7F, 0x01, 0x3C, 0x7F, 0x01, 0x3C, 0x7F, 0x01,
             0x3C, 0x7F, 0x01, 0x80, 0x7F});
    rig.ticks(1);
    EXPECT_EQ(std::vector<u8>(rig.track().voices.begin(), rig.track().voices.end()),
              (std::vector<u8>{2, 7, 6, 5, 4}));
    for (const u8 v : {4, 5, 6, 7, 2}) {
        EXPECT_TRUE(rig.seq.voices[v].active);
        EXPECT_EQ(rig.seq.voices[v].priority, 128);
        EXPECT_EQ(rig.seq.voices[v].owner, (SeqOwner{0, 0}));
    }

    // PSG takes voices 8-13, noise 14 and 15; locked, they do not sound.
    const Data psg_and_noise = {0xC7, 0x00, 0x81, 0x01, 0x3C, 0x7F, 0x01,
                                0x81, 0x02, 0x3C, 0x7F, 0x01, 0x80, 0x7F};
    Rig free(psg_and_noise);
    free.ticks(1);
    EXPECT_EQ(std::vector<u8>(free.track().voices.begin(), free.track().voices.end()),
              (std::vector<u8>{14, 8}));
    EXPECT_EQ(free.seq.voices[8].kind, seq_psg);
    EXPECT_EQ(free.seq.voices[8].duty, 3);
    EXPECT_EQ(free.seq.voices[14].kind, seq_noise);
    Rig locked(psg_and_noise);
    locked.seq.locked_channels = 0xFF00;
    locked.ticks(1);
    EXPECT_TRUE(locked.track().voices.empty());
    for (const SeqVoice& voice : locked.seq.voices) EXPECT_FALSE(voice.active);
}

TEST(SeqVoices, PriorityAndLoudnessChooseTheVoice) {
    Rig rig({0x80, 0x7F});
    rig.player().priority = 0;
    rig.track().priority = 60;
    for (u8 v = 8; v < 14; ++v) {
        rig.seq.voices[v] = bare_voice(seq_psg);
        rig.seq.voices[v].priority = 64;
    }
    EXPECT_EQ(start_note(rig.seq, 0, 0, 1, 60, 127, 10), std::nullopt);
    EXPECT_EQ(rig.seq.voices[8].priority, 64);

    rig.seq.voices[11].priority = 1;  // releasing
    rig.seq.voices[11].phase = seq_release;
    EXPECT_EQ(start_note(rig.seq, 0, 0, 1, 60, 127, 10), std::optional<u8>(11));
    EXPECT_EQ(rig.seq.voices[11].priority, 60);
    EXPECT_EQ(rig.seq.voices[11].phase, seq_attack);

    // Equal priorities: the quieter voice, the earlier one in the walk on a tie.
    const auto levels = [&](float l8, float l11, float l12, float l13) {
        for (u8 v = 8; v < 14; ++v) {
            rig.seq.voices[v].priority = 60;
            rig.seq.voices[v].level = 1.0f;
        }
        rig.seq.voices[8].level = l8;
        rig.seq.voices[11].level = l11;
        rig.seq.voices[12].level = l12;
        rig.seq.voices[13].level = l13;
    };
    levels(1, 1, 0.25f, 0.25f);
    EXPECT_EQ(start_note(rig.seq, 0, 0, 1, 60, 127, 10), std::optional<u8>(12));
    levels(1, 1, 1, 0.5f);
    EXPECT_EQ(start_note(rig.seq, 0, 0, 1, 60, 127, 10), std::optional<u8>(13));
    // A stolen voice leaves its old track's list before it joins the new one.
    levels(1, 0, 1, 1);
    EXPECT_EQ(start_note(rig.seq, 0, 0, 1, 60, 127, 10), std::optional<u8>(11));
    EXPECT_EQ(std::vector<u8>(rig.track().voices.begin(), rig.track().voices.end()),
              (std::vector<u8>{11, 13, 12}));

    // A key outside the instrument or a missing wave plays nothing.
    EXPECT_EQ(start_note(rig.seq, 0, 0, 9, 60, 127, 10), std::nullopt);
    rig.source->waves.clear();
    EXPECT_EQ(start_note(rig.seq, 0, 0, 0, 60, 127, 10), std::nullopt);
    EXPECT_FALSE(rig.seq.voices[4].active);
}

TEST(SeqVoices, RateConversions) {
    const std::pair<u8, u8> attacks[] = {{0, 255}, {108, 147}, {109, 143}, {126, 1},
                                         {127, 0}, {128, 0},   {200, 0}};
    for (const auto& [value, rate] : attacks) EXPECT_EQ(attack_rate_of(value), rate) << int{value};
    const std::pair<u8, u16> falls[] = {{0, 1},       {49, 99},     {50, 101},   {125, 7680},
                                        {126, 15360}, {127, 65535}, {200, 65535}};
    for (const auto& [value, rate] : falls) EXPECT_EQ(fall_rate_of(value), rate) << int{value};

    // Overrides replace the region's values; an attack override above 127 counts as 127.
    Rig rig({0xD0, 0xC8, 0xD1, 0x7E, 0xD2, 0x40, 0xD3, 0x31, 0x3C, 0x7F, 0x05, 0x80, 0x7F});
    rig.ticks(1);
    const SeqVoice& voice = rig.seq.voices[4];
    EXPECT_EQ(voice.attack_rate, 0);
    EXPECT_EQ(voice.decay_rate, 15360);
    EXPECT_EQ(voice.sustain, 0x40);
    EXPECT_EQ(voice.release_rate, 99);
    EXPECT_EQ(voice.length, 5);

    // A region release byte of 255 makes the note endless, with no release rate.
    Rig endless({0x3C, 0x7F, 0x05, 0x80, 0x7F});
    Region region = test::seq_region(1, 0);
    region.release = 255;
    auto bank = std::make_shared<Bank>();
    bank->instruments = {SingleInstrument{region}};
    endless.player().bank = bank;
    endless.ticks(1);
    EXPECT_EQ(endless.seq.voices[4].length, -1);
    EXPECT_EQ(endless.seq.voices[4].release_rate, 0);
}

TEST(SeqVoices, EnvelopePhases) {
    struct Case {
        u8 phase;
        u8 attack_rate;
        u16 fall;
        u8 sustain;
        i32 envelope;
        i32 expected;
        u8 phase_after;
    };
    const Case cases[] = {
        {seq_attack, attack_rate_of(127), 0, 127, -92544, 0, seq_decay},
        {seq_attack, attack_rate_of(0), 0, 127, -92544, -92182, seq_attack},
        {seq_decay, 0, fall_rate_of(126), 0, 0, -15360, seq_decay},
        {seq_decay, 0, fall_rate_of(127), 0, 0, -65535, seq_decay},
        {seq_decay, 0, 1000, 100, -5000, decibel(100) * 128, seq_sustain},
        {seq_release, 0, fall_rate_of(49), 127, 0, -99, seq_release},
        {seq_sustain, 0, 1000, 0, -300, -300, seq_sustain},
    };
    for (const Case& c : cases) {
        Sequencer seq = new_sequencer(test::seq_test_source(), 32768);
        SeqVoice& voice = seq.voices[0];
        voice = bare_voice(seq_psg);
        voice.phase = c.phase;
        voice.attack_rate = c.attack_rate;
        voice.decay_rate = c.fall;
        voice.release_rate = c.fall;
        voice.sustain = c.sustain;
        voice.envelope = c.envelope;
        sequencer_tick(seq);
        EXPECT_EQ(voice.envelope, c.expected) << int{c.phase} << " " << c.fall;
        EXPECT_EQ(voice.phase, c.phase_after) << int{c.phase} << " " << c.fall;
        EXPECT_TRUE(voice.active);
    }

    // Below -722 in release the voice ends.
    Sequencer seq = new_sequencer(test::seq_test_source(), 32768);
    seq.voices[3] = bare_voice(seq_psg);
    seq.voices[3].phase = seq_release;
    seq.voices[3].priority = 1;
    seq.voices[3].envelope = -92000;
    seq.voices[3].release_rate = 600;
    sequencer_tick(seq);
    EXPECT_FALSE(seq.voices[3].active);
    EXPECT_EQ(seq.voices[3].priority, 0);
}

TEST(SeqVoices, TrackSettingsReachTheVoices) {
    Rig rig({0xC7, 0x00, 0xC2, 0x64, 0xC1, 0x5A, 0xD5, 0x50, 0xC4, 0x0A, 0xC5, 0x03, 0xC0,
             0x30, 0xE0, 0x05, 0x00, 0xCA, 0x20, 0x81, 0x01, 0x3C, 0x7F, 0x00, 0x80, 0x7F});
    rig.track().extra_volume = -10;
    rig.track().extra_pitch = 4;
    rig.track().extra_pan = 3;
    rig.player().fader = -7;
    rig.player().fade_level = 0.5f;
    rig.ticks(1);
    const SeqVoice& voice = rig.seq.voices[8];
    EXPECT_EQ(voice.track_volume, decibel(100) + decibel(90) + decibel(80) - 10);
    EXPECT_EQ(voice.track_pitch, 4 + ((10 * 3) >> 1));
    EXPECT_EQ(voice.track_pan, 0x30 - 64 + 3);
    EXPECT_EQ(voice.fader, -7);
    EXPECT_EQ(voice.fade_gain, 0.5f);
    EXPECT_EQ(voice.mod_delay, 5);
    EXPECT_EQ(voice.mod_depth, 0x20);
    EXPECT_EQ(voice.length, -1);  // length 0
    EXPECT_EQ(voice.final_pan, 0x30 + 3);
    // Pitch 19/64 semitone above the base key.
    EXPECT_NEAR(voice.step, 16756991.0 / 8006 * std::exp2(19.0 / 768), 1e-9);

    // Paused, the player runs no commands but its voices follow the track.
    rig.player().paused = true;
    rig.track().volume = 50;
    rig.ticks(4);
    EXPECT_EQ(rig.player().tick_count, 1u);
    EXPECT_EQ(voice.track_volume, decibel(100) + decibel(50) + decibel(80) - 10);
}

TEST(SeqVoices, Modulation) {
    struct Case {
        u8 type, depth;
        double semitones;  // of pitch the modulation adds
        i32 final_pan;
    };
    // Phase step 16: sine value 90; depth 127, range 1: 11,430.
    const Case cases[] = {
        {0, 127, 44.0 / 64, 64},  // (11,430 * 64) >> 14
        {1, 127, 0, 64},          // volume, see the level below
        {2, 127, 0, 64 + 44},     // pan
        {0, 0, 0, 64},            // no depth: nothing
    };
    for (const Case& c : cases) {
        Sequencer seq = new_sequencer(test::seq_test_source(), 32768);
        SeqVoice& voice = seq.voices[0];
        voice = bare_voice(seq_psg);
        voice.track_volume = -100;
        voice.mod_type = c.type;
        voice.mod_depth = c.depth;
        voice.mod_range = 1;
        voice.mod_speed = 16;
        voice.mod_phase = 16 << 8;
        sequencer_tick(seq);
        EXPECT_NEAR(voice.step, 16756991.0 / 8006 * std::exp2(c.semitones / 12), 1e-9);
        EXPECT_EQ(voice.final_pan, c.final_pan);
        const i32 volume = c.type == 1 && c.depth ? -100 + ((11430 * 60) >> 14) : -100;
        EXPECT_FLOAT_EQ(voice.level,
                        static_cast<float>(std::pow(10.0, volume / 200.0) * 127 / 128));
        EXPECT_EQ(voice.mod_phase, (16 << 8) + 16 * 64);  // advances with or without depth
    }

    // The delay holds the phase back.
    Sequencer seq = new_sequencer(test::seq_test_source(), 32768);
    SeqVoice& voice = seq.voices[0];
    voice = bare_voice(seq_psg);
    voice.mod_delay = 2;
    for (int tick = 0; tick < 4; ++tick) sequencer_tick(seq);
    EXPECT_EQ(voice.mod_counter, 2);
    EXPECT_EQ(voice.mod_phase, 2 * 16 * 64);
}

TEST(SeqVoices, TieReKeysTheNewestVoice) {
    Rig rig({0xC7, 0x00, 0xC8, 0x01, 0x3C, 0x7F, 0x05, 0x40, 0x50, 0x05, 0x80, 0x7F});
    rig.ticks(1);
    EXPECT_EQ(std::vector<u8>(rig.track().voices.begin(), rig.track().voices.end()),
              (std::vector<u8>{4}));
    EXPECT_EQ(rig.seq.voices[4].key, 0x40);
    EXPECT_EQ(rig.seq.voices[4].velocity, 0x50);
    EXPECT_FALSE(rig.seq.voices[5].active);
    EXPECT_EQ(rig.track().portamento_key, 0x40);
}

TEST(SeqVoices, StopPlayerWithAndWithoutRelease) {
    for (const bool release : {false, true}) {
        Rig rig({0x81, 0x01, 0x3C, 0x7F, 0x00, 0x80, 0x7F});
        rig.ticks(4);
        SeqVoice& voice = rig.seq.voices[8];
        ASSERT_TRUE(voice.active);
        const i32 envelope = voice.envelope;
        const float level = voice.level;
        stop_player(rig.seq, 0, release);
        EXPECT_FALSE(rig.seq.players[0]);
        EXPECT_FALSE(voice.owner);
        rig.ticks(1);
        if (release) {
            EXPECT_EQ(voice.phase, seq_release);
            EXPECT_EQ(voice.priority, 1);
            EXPECT_EQ(voice.envelope, envelope - 65535);
            EXPECT_TRUE(voice.active);
            rig.ticks(1);
            EXPECT_FALSE(voice.active);
        } else {
            EXPECT_TRUE(voice.active);
            EXPECT_EQ(voice.envelope, envelope);
            EXPECT_EQ(voice.level, level);
        }
    }
}

TEST(SeqVoices, EndOfAllTracksStopsThePlayer) {
    Rig rig({0xC7, 0x00, 0x81, 0x01, 0x3C, 0x7F, 0x00, 0x80, 0x01, 0xFF});
    rig.ticks(2);
    EXPECT_TRUE(rig.seq.players[0]);
    rig.ticks(1);
    EXPECT_FALSE(rig.seq.players[0]);
    EXPECT_TRUE(rig.seq.voices[8].active);
    EXPECT_EQ(rig.seq.voices[8].phase, seq_release);  // released by the track's end
    EXPECT_FALSE(rig.seq.voices[8].owner);
}

TEST(SeqVoices, NoteOfLengthZeroWaitsUntilItsVoiceHasEnded) {
    // Program 3 is a one-shot wave of 8 ms.
    Rig rig({0x81, 0x03, 0x3C, 0x7F, 0x00, 0xB0, 0x00, 0x01, 0x00, 0x80, 0x7F});
    rig.mix(100);
    EXPECT_TRUE(rig.track().wait_for_voices);
    EXPECT_EQ(rig.player().local_vars[0], -1);
    rig.mix(32768 / 20);
    EXPECT_FALSE(rig.seq.voices[4].active);
    EXPECT_FALSE(rig.seq.voices[4].owner);
    EXPECT_EQ(rig.player().local_vars[0], 1);
}

TEST(SeqMix, PsgDutyNoiseAndPan) {
    for (const u8 duty : {3, 7}) {
        Sequencer seq = new_sequencer(test::seq_test_source(), 8000);
        seq.tick_countdown = 1.0;  // no tick in the frames below
        seq.voices[9] = bare_voice(seq_psg);
        seq.voices[9].duty = duty;
        seq.voices[9].step = 8000;  // one step a frame
        std::vector<float> out(2 * 16);
        mix_sequencer(seq, out);
        for (std::size_t k = 0; k < 16; ++k) {
            const float expected = duty == 7 ? 0.0f : k % 8 < 4 ? 0.5f : -0.5f;
            EXPECT_EQ(out[2 * k], expected) << int{duty} << " frame " << k;
            EXPECT_EQ(out[2 * k + 1], 0.0f);
        }
    }

    // Pan 64 sends 63/127 to the left and 64/127 to the right.
    Sequencer seq = new_sequencer(test::seq_test_source(), 8000);
    seq.tick_countdown = 1.0;
    seq.voices[9] = bare_voice(seq_psg);
    seq.voices[9].final_pan = 64;
    seq.gain = 0.5f;
    std::vector<float> out(2, 0.25f);
    mix_sequencer(seq, out);
    EXPECT_FLOAT_EQ(out[0], 0.25f + 0.5f * 0.5f * 63 / 127);
    EXPECT_FLOAT_EQ(out[1], 0.25f + 0.5f * 0.5f * 64 / 127);

    // The noise register repeats every 32,767 shifts, so a step of 32,767 shifts a frame keeps
    // its state, and a huge step ends in the state its remainder gives.
    Sequencer noise = new_sequencer(test::seq_test_source(), 1);
    noise.tick_countdown = 1e9;
    noise.voices[14] = bare_voice(seq_noise);
    noise.voices[14].step = 1;
    std::vector<u16> states;
    std::vector<float> one(2);
    for (int i = 0; i < 32767; ++i) {
        mix_sequencer(noise, one);
        EXPECT_EQ(one[0], noise.voices[14].noise_state & 1 ? -0.5f : 0.5f);
        states.push_back(noise.voices[14].noise_state);
        one.assign(2, 0.0f);
    }
    EXPECT_EQ(states.back(), 0x7FFF);
    EXPECT_NE(states[100], 0x7FFF);
    noise.voices[14].step = 32767.0 * 1000 + 101;
    mix_sequencer(noise, one);
    EXPECT_EQ(noise.voices[14].noise_state, states[100]);
}

TEST(SeqMix, PcmLoopAndEnd) {
    Wave wave;
    wave.looped = true;
    wave.loop_start = 100;
    wave.loop_end = 200;
    wave.rate = 8000;
    for (i32 i = 0; i < 200; ++i) wave.samples.push_back(static_cast<i16>(i * 100));
    Sequencer seq = new_sequencer(test::seq_test_source(), 8000);
    seq.tick_countdown = 1.0;
    SeqVoice& voice = seq.voices[0];
    voice = bare_voice(seq_pcm);
    voice.wave = std::make_shared<const Wave>(wave);
    voice.position = 199.5;
    voice.step = 2000;  // a quarter sample a frame
    std::vector<float> out(2 * 3);
    mix_sequencer(seq, out);
    // The partner of sample 199 is sample 100.
    EXPECT_FLOAT_EQ(out[0], (19900 + (10000 - 19900) * 0.5f) / 32768);
    EXPECT_FLOAT_EQ(out[2], (19900 + (10000 - 19900) * 0.75f) / 32768);
    EXPECT_FLOAT_EQ(out[4], 10000.0f / 32768);
    EXPECT_DOUBLE_EQ(voice.position, 100.25);

    // Without the loop the last sample is its own partner and the voice ends past it.
    wave.looped = false;
    voice.wave = std::make_shared<const Wave>(wave);
    voice.position = 199.5;
    out.assign(2 * 3, 0.0f);
    mix_sequencer(seq, out);
    EXPECT_FLOAT_EQ(out[0], 19900.0f / 32768);
    EXPECT_FLOAT_EQ(out[2], 19900.0f / 32768);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_FALSE(voice.active);
}

TEST(SeqMix, TicksFallDueInsideTheMix) {
    Rig rig({0x80, 0x7F, 0x94, 0x00, 0x00, 0x00}, 32768);
    rig.player().tempo = 240;  // one step a tick
    // 1 s: ticks at frames 0, 171 or 170 apart, ... (192 of them, the 192nd at frame 32,596).
    rig.mix(32768);
    EXPECT_EQ(rig.player().tick_count, 192u);
    // Split into uneven pieces, the same second runs the same ticks.
    Rig pieces({0x80, 0x7F, 0x94, 0x00, 0x00, 0x00}, 32768);
    pieces.player().tempo = 240;
    for (const std::size_t frames : {1, 170, 171, 5000, 27426}) pieces.mix(frames);
    EXPECT_EQ(pieces.player().tick_count, 192u);
    EXPECT_DOUBLE_EQ(pieces.seq.tick_countdown, rig.seq.tick_countdown);
}

TEST(SeqMix, PsgNoteAtItsBaseKeyHasPeriodEightSteps) {
    Rig rig({0x81, 0x01, 0x3C, 0x7F, 0x00, 0x80, 0x7F}, 48000);
    const auto out = rig.mix(48000);
    // Rising edges of the left channel over the last 0.9 s.
    int edges = 0;
    for (std::size_t k = 4801; k < 48000; ++k) edges += out[2 * (k - 1)] < 0 && out[2 * k] > 0;
    EXPECT_NEAR(edges / 0.9, 2093.05 / 8, 2.0);
}

TEST(SeqDecibel, MatchesValuesComputedApart) {
    const std::pair<u8, i32> values[] = {{0, -32768}, {1, -722}, {53, -152},
                                         {105, -33},  {125, -3}, {126, -1},
                                         {127, 0},    {255, 0},  {128, -32768}};
    for (const auto& [volume, attenuation] : values)
        EXPECT_EQ(decibel(volume), attenuation) << int{volume};
}

}  // namespace
}  // namespace km
