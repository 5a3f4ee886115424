/*
 * Exercises the sequencer's control calls: SDAT starts under per-number player limits,
 * volume-to-fader scaling and fade-in, fade-outs, the players and tracks queries, the track
 * setters and the stream voices. Each test builds its own Rig, so no sequencer state passes
 * between tests. A start via the Rig runs through start_sequence_from_sdat with a record that
 * sequence() assembles around the given commands.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sound/seq.hpp"
#include "support/seq_source.hpp"
#include "support/sound_build.hpp"

namespace km {
namespace {

using test::Data;

// Waits forever without a note.
const Data idle = {0x80, 0x7F, 0x94, 0x00, 0x00, 0x00};
// Plays an endless note of program 0 on track 0, then waits forever.
const Data note = {0xC7, 0x00, 0x3C, 0x7F, 0x00, 0x80, 0x7F, 0x94, 0x05, 0x00, 0x00};

// Pairs the shared test sound source with a sequencer at 32768 frames a second. The source's
// limits map sets PlayerLimits by player number before a start.
struct Rig {
    std::shared_ptr<test::MapSoundSource> source = test::seq_test_source();
    Sequencer seq = new_sequencer(source, 32768);

    SdatSequence sequence(const Data& commands, u8 volume = 127, u16 bank = 0) const {
        // The 64 and 40 are the channel and player priorities. PlayerValues sees the 40 come back
        // as SeqPlayer::priority.
        return SdatSequence{std::make_shared<const Bytes>(commands), 0, bank, volume, 64, 40, 0};
    }
    // Defaults to the idle commands with no fade-in, under the given player number.
    std::optional<SeqStart> start(u32 player_number, const Data& commands = idle, u32 fade_in = 0) {
        return start_sequence_from_sdat(seq, sequence(commands), player_number, fade_in);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) sequencer_tick(seq);
    }
};

// Starts of player number 5 take free slots in turn. Once they reach the number's limit, the
// oldest is stopped and its slot reused. With limit 2 and three starts the slots are 1, 2 and then
// 1 again, and only the first start dies.
TEST(SeqControlStart, PlayerLimitsStopTheOldestStart) {
    struct Case {
        const char* name;
        std::optional<PlayerLimits> limits;
        std::vector<u32> slots;   // taken by successive starts
        std::vector<bool> alive;  // which starts still play at the end
    };
    const Case cases[] = {
        {"limit 1", PlayerLimits{1, 0xFFFF}, {1, 1}, {false, true}},
        {"limit 2, three starts", PlayerLimits{2, 0xFFFF}, {1, 2, 1}, {false, true, true}},
        {"limit 0 counts as 1", PlayerLimits{0, 0xFFFF}, {1, 1}, {false, true}},
        {"no limits: at most 1", std::nullopt, {1, 1}, {false, true}},
        {"limit 3", PlayerLimits{3, 0xFFFF}, {1, 2, 3}, {true, true, true}},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.limits) rig.source->limits[5] = *c.limits;
        // Slot 0 plays under player number 0, which the limit of number 5 leaves alone.
        ASSERT_TRUE(start_sequence(rig.seq, 0, std::make_shared<const Bytes>(idle), 0, 0, false));
        std::vector<SeqStart> starts;
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            // The first start sounds a note, so that its stop shows the release.
            const auto started = rig.start(5, i == 0 ? note : idle);
            ASSERT_TRUE(started) << c.name;
            EXPECT_EQ(started->slot, c.slots[i]) << c.name << " start " << i;
            // Slot 0's direct start took serial 1, so the i-th start here gets serial i + 2.
            EXPECT_EQ(started->serial, i + 2) << c.name;
            starts.push_back(*started);
            if (i == 0) {
                rig.ticks(1);
                // The note of the first start sounds on voice 4.
                ASSERT_TRUE(rig.seq.voices[4].active) << c.name;
            }
        }
        for (std::size_t i = 0; i < starts.size(); ++i)
            EXPECT_EQ(is_playing(rig.seq, starts[i].slot, starts[i].serial), c.alive[i])
                << c.name << " start " << i;
        EXPECT_TRUE(player_in_use(rig.seq, 0)) << c.name;
        if (!c.alive[0]) {
            // The stopped start's note is released and its voice loses its owner, while the voice
            // itself keeps sounding.
            EXPECT_EQ(rig.seq.voices[4].phase, seq_release) << c.name;
            EXPECT_FALSE(rig.seq.voices[4].owner) << c.name;
        }
    }
}

TEST(SeqControlStart, PlayerValues) {
    Rig rig;
    rig.source->limits[3] = {4, 0x0F0F};
    struct Case {
        u8 volume;
        i32 fader;
    };
    // 127 and 64 scale to volumes 105 and 53; from 154 up the fader is 0.
    const Case cases[] = {
        {127, decibel(105)}, {64, decibel(53)}, {153, decibel(126)}, {154, 0}, {0, decibel(0)}};
    // Each start is stopped before the next, so the limit of 4 on number 3 is never reached and a
    // slot is always free.
    for (const Case& c : cases) {
        const auto started = start_sequence_from_sdat(rig.seq, rig.sequence(idle, c.volume), 3, 0);
        ASSERT_TRUE(started);
        const SeqPlayer& player = *rig.seq.players[started->slot];
        EXPECT_EQ(player.fader, c.fader) << int{c.volume};
        stop_sequence(rig.seq, started->slot);
    }

    // With start 1, byte 0 is skipped and FE 02 00 is read as the header. Track 0 then sits at 4,
    // and track 1 exists but is not running.
    SdatSequence sequence = rig.sequence({0x00, 0xFE, 0x02, 0x00, 0x80, 0x7F});
    sequence.start = 1;
    const auto started = start_sequence_from_sdat(rig.seq, sequence, 3, 100);
    ASSERT_TRUE(started);
    const SeqPlayer& player = *rig.seq.players[started->slot];
    EXPECT_EQ(player.player_number, 3u);
    // A start records the sequencer's newest serial in its player.
    EXPECT_EQ(player.start_serial, rig.seq.start_serial);
    // The channel mask comes from limits[3], not from the SDAT record.
    EXPECT_EQ(player.channel_mask, 0x0F0F);
    EXPECT_EQ(player.priority, 40);
    EXPECT_EQ(player.tracks[0]->position, 4u);
    EXPECT_TRUE(player.tracks[1] && !player.tracks[1]->running);
    EXPECT_EQ(player.fade_level, 0.0f);
    EXPECT_EQ(player.fade_target, 1.0f);
    // A fade-in of 100 ticks rises by 0.01 a tick.
    rig.ticks(1);
    EXPECT_FLOAT_EQ(player.fade_level, 0.01f);
    rig.ticks(49);
    EXPECT_NEAR(player.fade_level, 0.5f, 1e-5);
    // After 110 ticks the fade has reached 1 and holds there. The 55 steps counted are one for
    // every two ticks.
    rig.ticks(60);
    EXPECT_NEAR(player.fade_level, 1.0f, 1e-5);
    EXPECT_EQ(player.tick_count, 55u);
}

TEST(SeqControlStart, NoBankOrNoSlotGivesNothing) {
    Rig rig;
    ASSERT_TRUE(rig.start(0));
    // A missing bank stops nothing.
    EXPECT_FALSE(start_sequence_from_sdat(rig.seq, rig.sequence(idle, 127, 9), 0, 0));
    EXPECT_TRUE(player_in_use(rig.seq, 0));
    EXPECT_EQ(rig.seq.start_serial, 1u);

    // Slots 1 to 15 are filled directly, one player number each.
    for (u32 p = 1; p < 16; ++p)
        ASSERT_TRUE(start_sequence(rig.seq, p, std::make_shared<const Bytes>(idle), 0, 0, false));
    // Number 20 has no older start to stop and no slot is free, so the start fails.
    EXPECT_FALSE(rig.start(20));
    EXPECT_EQ(players_in_use(rig.seq), 16u);
}

TEST(SeqControlFade, FadeOutPlayer) {
    Rig rig;
    const auto started = rig.start(0, note);
    ASSERT_TRUE(started);
    rig.ticks(1);
    // A stale serial does nothing.
    fade_out_player(rig.seq, started->slot, started->serial + 1, 0);
    fade_out_player(rig.seq, started->slot, started->serial + 1, 60);
    fade_out_player(rig.seq, 16, started->serial, 0);
    ASSERT_TRUE(is_playing(rig.seq, started->slot, started->serial));
    // A rejected fade leaves stop_after_fade unset.
    EXPECT_FALSE(rig.seq.players[0]->stop_after_fade);
    // 0 frames stops at once, with release.
    fade_out_player(rig.seq, started->slot, started->serial, 0);
    EXPECT_FALSE(player_in_use(rig.seq, started->slot));
    EXPECT_EQ(rig.seq.voices[4].phase, seq_release);
}

TEST(SeqControlFade, FadeOutAllTakesASecondOfTicks) {
    Rig rig;
    rig.source->limits[1] = {2, 0xFFFF};
    ASSERT_TRUE(rig.start(1, note));
    ASSERT_TRUE(rig.start(1));
    rig.seq.players[1]->fade_level = 0.5f;  // a quieter player takes as long
    // A fade of 60 frames lasts one second at 60 frames a second, which the 192 ticks below span.
    // Both players get the same length even though player 1 starts at half level.
    fade_out_all(rig.seq, 60);
    EXPECT_TRUE(rig.seq.players[0]->stop_after_fade);
    EXPECT_EQ(rig.seq.players[0]->fade_target, 0.0f);
    // After 191 ticks both players remain with some level left; tick 192 ends both and releases
    // voice 4.
    rig.ticks(191);
    EXPECT_EQ(players_in_use(rig.seq), 2u);
    EXPECT_GT(rig.seq.players[0]->fade_level, 0.0f);
    rig.ticks(1);
    EXPECT_EQ(players_in_use(rig.seq), 0u);
    EXPECT_EQ(rig.seq.voices[4].phase, seq_release);

    // A fade shorter than a tick takes one tick.
    Rig short_fade;
    ASSERT_TRUE(short_fade.start(0));
    // A fade of zero frames stops the player at once.
    fade_out_all(short_fade.seq, 0);
    EXPECT_EQ(players_in_use(short_fade.seq), 0u);
    ASSERT_TRUE(short_fade.start(0));
    short_fade.seq.players[0]->fade_level = 0.0005f;
    fade_out_all(short_fade.seq, 1);
    // With level 0.0005 and a one-frame fade, the expected step is 0.001 spread over the ticks
    // that fit in one sixtieth of a second.
    EXPECT_FLOAT_EQ(short_fade.seq.players[0]->fade_step,
                    0.001f / static_cast<float>(1 / 60.0 / seq_tick_seconds));
}

TEST(SeqControlQuery, PlayersAndTracks) {
    Rig rig;
    const auto started = rig.start(0, note);
    ASSERT_TRUE(started);
    rig.ticks(3);
    EXPECT_TRUE(player_in_use(rig.seq, 0));
    EXPECT_FALSE(player_in_use(rig.seq, 1));
    EXPECT_FALSE(player_in_use(rig.seq, 16));
    // Three ticks counted two steps. An empty slot and an out-of-range one both report 0.
    EXPECT_EQ(tick_count_of(rig.seq, 0), 2u);
    EXPECT_EQ(tick_count_of(rig.seq, 1), 0u);
    EXPECT_EQ(tick_count_of(rig.seq, 99), 0u);
    // tick_count_if answers only when both the slot and its serial match.
    EXPECT_EQ(tick_count_if(rig.seq, 0, started->serial), 2u);
    EXPECT_FALSE(tick_count_if(rig.seq, 0, started->serial + 1));
    EXPECT_FALSE(tick_count_if(rig.seq, 16, started->serial));
    EXPECT_FALSE(is_playing(rig.seq, 16, started->serial));
    EXPECT_EQ(players_in_use(rig.seq), 1u);

    SeqTrack& track = *rig.seq.players[0]->tracks[0];
    // Values set on the track directly show up unchanged in the snapshot. The volume, expression
    // and bend range stay at their start values of 127, 127 and 2.
    track.program = 300;
    track.transpose = -5;
    const auto snapshot = track_snapshot(rig.seq, 0, 0);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->program, 300);
    EXPECT_EQ(snapshot->volume, 127);
    EXPECT_EQ(snapshot->expression, 127);
    EXPECT_EQ(snapshot->bend_range, 2);
    EXPECT_EQ(snapshot->transpose, -5);
    ASSERT_EQ(snapshot->voices.size(), 1u);
    EXPECT_EQ(snapshot->voices.front(), 4);
    EXPECT_FALSE(track_snapshot(rig.seq, 0, 1));  // no such track
    EXPECT_FALSE(track_snapshot(rig.seq, 0, 16));
    EXPECT_FALSE(track_snapshot(rig.seq, 1, 0));
    EXPECT_FALSE(track_snapshot(rig.seq, 16, 0));

    // Voice 4 is bit 0x0010. Marking voice 15 active adds 0x8000 and brings the count to 2.
    EXPECT_EQ(active_voice_mask(rig.seq), 0x0010);
    rig.seq.voices[15].active = true;
    EXPECT_EQ(active_voice_mask(rig.seq), 0x8010);
    EXPECT_EQ(active_voice_count(rig.seq), 2u);
}

TEST(SeqControlTracks, Setters) {
    Rig rig;
    // Tracks 0, 1 and 3.
    ASSERT_TRUE(rig.start(0, {0xFE, 0x0A, 0x00, 0x80, 0x7F}));
    SeqPlayer& player = *rig.seq.players[0];
    const auto track = [&](u32 t) -> SeqTrack& { return *player.tracks[t]; };

    mute_tracks(rig.seq, 0, 0xFFFF'FFFF, true);  // names tracks that do not exist too
    EXPECT_TRUE(track(0).mute && track(1).mute && track(3).mute);
    EXPECT_FALSE(player.tracks[2]);
    // Mask 0x0002 unmutes only track 1.
    mute_tracks(rig.seq, 0, 0x0002, false);
    EXPECT_TRUE(track(0).mute && !track(1).mute);
    // Mask 0x0009 selects tracks 0 and 3, which get channel mask 0x00F0. Track 1 keeps 0xFFFF.
    set_allocatable_channels(rig.seq, 0, 0x0009, 0x00F0);
    EXPECT_EQ(track(0).channel_mask, 0x00F0);
    EXPECT_EQ(track(1).channel_mask, 0xFFFF);
    EXPECT_EQ(track(3).channel_mask, 0x00F0);

    // Offset 4 sets the volume from the low eight bits, so 0x1FF is stored as 0xFF.
    set_track_param(rig.seq, 0, 0x0001, 4, 0x1FF);
    EXPECT_EQ(track(0).volume, 0xFF);
    set_track_param(rig.seq, 0, 0x0001, 5, 90);
    EXPECT_EQ(track(0).expression, 90);
    set_track_param(rig.seq, 0, 0x0001, 6, -3);
    EXPECT_EQ(track(0).pitch_bend, -3);
    set_track_param(rig.seq, 0, 0x0001, 7, 12);
    EXPECT_EQ(track(0).bend_range, 12);
    set_track_param(rig.seq, 0, 0x0001, 8, 0x1C0);  // low 8 bits: -64
    EXPECT_EQ(track(0).pan, -64);
    set_track_param(rig.seq, 0, 0x0001, 9, 20);
    EXPECT_EQ(track(0).extra_pan, 20);
    set_track_param(rig.seq, 0, 0x0001, 10, -1000);
    EXPECT_EQ(track(0).extra_volume, -1000);
    set_track_param(rig.seq, 0, 0x0001, 12, 700);
    EXPECT_EQ(track(0).extra_pitch, 700);
    EXPECT_EQ(track(1).volume, 127);  // outside the mask

    const SeqTrack before = track(0);
    // None of these offsets changes any field checked below.
    for (const u32 offset : {0u, 3u, 11u, 13u, 200u}) set_track_param(rig.seq, 0, 1, offset, 5);
    EXPECT_EQ(track(0).volume, before.volume);
    EXPECT_EQ(track(0).extra_volume, before.extra_volume);
    EXPECT_EQ(track(0).extra_pitch, before.extra_pitch);
    EXPECT_EQ(track(0).program, before.program);

    // Empty and out-of-range slots are left alone.
    for (const u32 slot : {1u, 16u}) {
        mute_tracks(rig.seq, slot, 0xFFFF, true);
        set_allocatable_channels(rig.seq, slot, 0xFFFF, 0);
        set_track_param(rig.seq, slot, 0xFFFF, 4, 0);
        stop_sequence(rig.seq, slot);
    }
    EXPECT_TRUE(player_in_use(rig.seq, 0));
}

// Stream voice ids count up from 1 and are not reused after a removal: the add after removing id 3
// returns 4.
TEST(SeqControlStream, IdsMixAndRemoval) {
    Rig rig;
    const auto clip = std::make_shared<const std::vector<i16>>(std::vector<i16>(1000, 16384));
    const auto empty = std::make_shared<const std::vector<i16>>();
    EXPECT_EQ(add_stream_voice(rig.seq, clip, 32000, 0.5f, 1.0f), 1u);
    EXPECT_EQ(add_stream_voice(rig.seq, empty, 32000, 1.0f, 1.0f), 2u);
    EXPECT_EQ(add_stream_voice(rig.seq, clip, 32000, 1.0f, 1.0f), 3u);
    ASSERT_EQ(rig.seq.stream_voices.size(), 3u);
    EXPECT_EQ(rig.seq.stream_voices[0].position, 0.0);
    EXPECT_EQ(rig.seq.stream_voices[0].rate, 32000.0);
    EXPECT_TRUE(has_stream_voice(rig.seq, 2));

    remove_stream_voice(rig.seq, 3);
    // An unknown id is ignored.
    remove_stream_voice(rig.seq, 42);
    EXPECT_FALSE(has_stream_voice(rig.seq, 3));
    std::vector<float> out(2 * 8);
    mix_sequencer(rig.seq, out);
    EXPECT_FALSE(has_stream_voice(rig.seq, 2));  // the empty clip is gone after one mix
    EXPECT_TRUE(has_stream_voice(rig.seq, 1));
    // Clip samples of 16384 are half of full scale. The first voice's scales of 0.5 and 1.0 give
    // 0.25 on the left and 0.5 on the right, with voice 3 removed and the empty clip silent.
    EXPECT_FLOAT_EQ(out[0], 0.25f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);
    EXPECT_EQ(add_stream_voice(rig.seq, clip, 32000, 1.0f, 1.0f), 4u);
}

}  // namespace
}  // namespace km
