/*
 * Tests for the engine's audio: loading the content files, choosing and fading music, sound
 * effects, ambient loops and voice clips, rendering driven by output frames, the output callback,
 * and a live stream checked against an offline render. Each test builds a fresh content folder
 * through `Player` and then works the free functions on one `EngineAudio`. Music and ambient are
 * `SoundSlot`s that point at a sequencer player by index and serial, and `owner` resolves that
 * pair back to the player only while it still plays. Updates happen either through direct
 * `update_engine_audio` calls or as rendered output frames cross update boundaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/files.hpp"
#include "sound/audio.hpp"
#include "support/disk_audio.hpp"
#include "support/engine_content.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// The gain of a full fade at the default level of 15 (a mixer level of 105).
const double full = std::pow(105.0 / 127.0, 2);

// A fixture that owns a temporary folder holding the test content, plus the audio loaded from that
// folder, so that each test starts with no sound playing.
struct Player {
    test::TempFolder folder;
    EngineAudio audio;

    // When loading fails, the failure is recorded and `audio` keeps its default value, so the test
    // goes on with an empty engine.
    explicit Player(u32 rate = 48000) {
        test::write_engine_content(folder.path());
        auto loaded = load_engine_audio(folder.path(), rate);
        EXPECT_TRUE(loaded) << loaded.error().text;
        if (loaded) audio = std::move(*loaded);
    }
    // The serial check keeps a slot from claiming a sequencer player that has since been freed and
    // reused for another sound; an empty slot gives null without looking at the sequencer.
    SeqPlayer* owner(const SoundSlot& slot) {
        if (slot.state == slot_empty || !is_playing(audio.sequencer, slot.player, slot.serial))
            return nullptr;
        return &*audio.sequencer.players[slot.player];
    }
    // Advances the engine's fades and slot states without producing any samples.
    void updates(int n) {
        for (int i = 0; i < n; ++i) update_engine_audio(audio);
    }
    // Renders `n` stereo frames (2 × n floats) into a throwaway buffer; time only moves this way,
    // so fades and voice clips advance by the frames rendered.
    void frames(std::size_t n) {
        std::vector<float> out(2 * n);
        render_engine_audio(audio, out);
    }
};

// Each listed file is removed in turn, and the error must be its path relative to the content
// folder followed by the system's message.
TEST(EngineAudioLoad, ReadFailuresNameTheFile) {
    const char* files[] = {"assets/sys/sound_data.sdat", "engine/g7221.pack",
                           "engine/bgm_tables.json", "assets/sys/Siren14Voice.vtb",
                           "assets/sys/Siren14Voice.spp"};
    for (const char* file : files) {
        test::TempFolder folder;
        test::write_engine_content(folder.path());
        fs::remove(folder / file);
        const auto loaded = load_engine_audio(folder.path(), 48000);
        ASSERT_FALSE(loaded) << file;
        EXPECT_EQ(loaded.error().text, fmt::format("{}: No such file or directory", file));
    }
    // The files are read in order: the pack is named before the tables.
    test::TempFolder folder;
    // With two files missing, only the pack is reported, which shows that loading stops at the
    // first failure.
    test::write_engine_content(folder.path());
    fs::remove(folder / "engine/g7221.pack");
    fs::remove(folder / "engine/bgm_tables.json");
    EXPECT_EQ(load_engine_audio(folder.path(), 48000).error().text,
              "engine/g7221.pack: No such file or directory");
    // Writing the content again restores both removed files before the next case.
    test::write_engine_content(folder.path());
    fs::remove(folder / "assets/sys/Siren14Voice.vtb");
    // A directory in place of a file fails at the read with the system's text, not as a parse
    // error.
    fs::create_directory(folder / "assets/sys/Siren14Voice.vtb");
    EXPECT_EQ(load_engine_audio(folder.path(), 48000).error().text,
              "assets/sys/Siren14Voice.vtb: Is a directory");
}

// The reader's text, after the name of the file that failed to read (several are read).
TEST(EngineAudioLoad, ParseFailuresNameTheFileAndKeepTheReadersText) {
    struct Case {
        const char* file;
        std::string bytes;
        std::string error;
    };
    // Each case overwrites one file with a truncated prefix; for the JSON only the start of the
    // reader's message is compared, because the message goes on after the position.
    const Case cases[] = {
        {"assets/sys/sound_data.sdat", "SDA", "not an SDAT"},
        {"engine/g7221.pack", "KMT", "not a KMTB table pack"},
        {"engine/bgm_tables.json", "{\"by_slot\": [1,", "line 1, column 16: "},
    };
    for (const Case& c : cases) {
        test::TempFolder folder;
        test::write_engine_content(folder.path());
        test::write_test_file(folder / c.file, c.bytes);
        const auto loaded = load_engine_audio(folder.path(), 48000);
        ASSERT_FALSE(loaded) << c.file;
        EXPECT_TRUE(loaded.error().text.starts_with(std::string(c.file) + ": " + c.error))
            << loaded.error().text;
    }
}

// The rate given at load time becomes both the output rate and the sequencer rate; all three
// levels start at 15.
TEST(EngineAudioLoad, MusicTablesAndInitialState) {
    Player player(44100);
    const EngineAudio& audio = player.audio;
    EXPECT_EQ(audio.by_slot, (std::vector<u8>{1, 1, 1, 2}));
    EXPECT_EQ(audio.by_mode, (std::vector<u8>{1, 2, 1, 0}));
    EXPECT_EQ(audio.stage, std::vector<u8>{3});
    EXPECT_EQ(audio.music.state, slot_empty);
    EXPECT_EQ(audio.ambient.state, slot_empty);
    EXPECT_EQ(audio.ambient.music_id, -1);
    EXPECT_FALSE(audio.voice_active);
    EXPECT_EQ(audio.countdown, 0.0);
    EXPECT_EQ(audio.output_rate, 44100u);
    EXPECT_EQ(audio.sequencer.rate, 44100.0);
    EXPECT_EQ(audio.music_level, 15);
    EXPECT_EQ(audio.effect_level, 15);
    EXPECT_EQ(audio.voice_level, 15);
    EXPECT_EQ(audio.clip_table.size(), 24u);

    // Entries of `by_slot` convert by case: 300 keeps its low 8 bits (300 − 256 = 44), while
    // negatives, fractions, strings, null and booleans give 0. A `by_slot` that is not an array,
    // or a top level that is not an object, gives an empty table, and the absent `by_mode` and
    // `stage` stay empty.
    const std::pair<std::string, std::vector<u8>> tables[] = {
        {R"({"by_slot": [1, -1, 2.5, "x", 300, null, true, 255]})", {1, 0, 0, 0, 44, 0, 0, 255}},
        {R"({"by_slot": 5})", {}},
        {R"([1, 2])", {}},
    };
    for (const auto& [text, by_slot] : tables) {
        test::write_test_file(player.folder / "engine/bgm_tables.json", text);
        const auto loaded = load_engine_audio(player.folder.path(), 48000);
        ASSERT_TRUE(loaded) << text;
        EXPECT_EQ(loaded->by_slot, by_slot) << text;
        EXPECT_TRUE(loaded->by_mode.empty() && loaded->stage.empty()) << text;
    }
}

TEST(EngineAudioMusic, IdResolution) {
    struct Case {
        u32 id, slot, mode;
        i32 plays;  // -1: nothing
    };
    // Id 1000 takes its sequence from `by_slot` by slot, and id 1001 from `by_mode` by slot and
    // mode; an entry of 0 or an index past the table plays nothing for 1001. Other ids play their
    // own number if that sequence exists (7 does not), and slot 9 does not matter for id 1.
    const Case cases[] = {
        {1, 9, 0, 1},       {1000, 3, 0, 2},   // by_slot[3]
        {1000, 4, 0, 1000},                    // beyond by_slot: sequence 1000
        {1001, 1, 0, 1},                       // by_mode[2], the low 8 bits of 257
        {1001, 0, 1, 2},    {1001, 1, 1, -1},  // by_mode[3] = 0: no such sequence
        {1001, 2, 0, -1},                      // beyond by_mode: no sequence 1001
        {7, 0, 0, -1},
    };
    for (const Case& c : cases) {
        Player player;
        play_bgm(player.audio, c.id, false, 0, c.slot, c.mode);
        const SoundSlot& music = player.audio.music;
        if (c.plays < 0) {
            EXPECT_EQ(music.state, slot_empty) << c.id << " " << c.slot;
            EXPECT_EQ(players_in_use(player.audio.sequencer), 0u);
            continue;
        }
        EXPECT_EQ(music.state, slot_playing) << c.id << " " << c.slot;
        EXPECT_EQ(music.music_id, c.plays) << c.id << " " << c.slot;
        const SeqPlayer* started = player.owner(music);
        ASSERT_TRUE(started);
        // Music always takes player number 1; the effect tests below see 0 for effects and 2 for
        // ambient.
        EXPECT_EQ(started->player_number, 1u);
    }
}

TEST(EngineAudioMusic, RepeatLeavesItRestartAfterFadeOut) {
    Player player;
    play_bgm(player.audio, 1, false, 0, 0, 0);
    const SoundSlot first = player.audio.music;
    player.frames(4800);
    const u64 ticks = tick_count_of(player.audio.sequencer, first.player);
    EXPECT_GT(ticks, 0u);
    // Asking for the piece already playing, with repeat set, neither restarts it (same serial,
    // same tick count) nor takes the requested fade length of 30.
    play_bgm(player.audio, 1, true, 30, 0, 0);
    EXPECT_EQ(player.audio.music.serial, first.serial);
    EXPECT_EQ(tick_count_of(player.audio.sequencer, first.player), ticks);
    EXPECT_EQ(player.audio.music.fade_length, 1u);

    stop_bgm(player.audio, 30);
    EXPECT_EQ(player.audio.music.state, slot_fading_out);
    // A piece that is fading out counts as not playing: the same id starts again with a new
    // serial, and the fading player is freed, so one player remains.
    play_bgm(player.audio, 1, false, 0, 0, 0);
    EXPECT_EQ(player.audio.music.state, slot_playing);
    EXPECT_NE(player.audio.music.serial, first.serial);
    EXPECT_EQ(players_in_use(player.audio.sequencer), 1u);

    // Another piece replaces the music; the old voices are released.
    player.frames(4800);
    // After 4,800 frames the first track has a sounding voice; replacing the piece must move that
    // voice into release.
    const u8 voice = player.owner(player.audio.music)->tracks[0]->voices.front();
    play_bgm(player.audio, 2, false, 0, 0, 0);
    EXPECT_EQ(player.audio.music.music_id, 2);
    EXPECT_EQ(player.audio.sequencer.voices[voice].phase, seq_release);
    EXPECT_EQ(players_in_use(player.audio.sequencer), 1u);
}

TEST(EngineAudioMusic, FadeInAndLevels) {
    struct Case {
        bool fade;
        u32 length;
        u8 level;
        std::vector<double> targets;  // after each update
    };
    // The expected targets are (7 × level / 127)² capped at 1, eased in over the fade as (k /
    // length)². With length 4 the targets are 1/16, 4/16, 9/16 and then all of `full`. Level 18
    // gives 126/127, and 19 or more gives 1.
    const double quarter = 1.0 / 16 * full;
    const Case cases[] = {
        {false, 30, 15, {full, full}},  // the length counts only with the flag
        {true, 0, 15, {full, full}},    // one update
        {true, 4, 15, {quarter, 4 * quarter, 9 * quarter, full, full}},
        {false, 0, 0, {0}},
        {false, 0, 18, {std::pow(126.0 / 127.0, 2)}},
        {false, 0, 19, {1}},
        {false, 0, 255, {1}},
    };
    for (const Case& c : cases) {
        Player player;
        player.audio.music_level = c.level;
        play_bgm(player.audio, 1, c.fade, c.length, 0, 0);
        SeqPlayer* started = player.owner(player.audio.music);
        ASSERT_TRUE(started);
        // Silent until the first update.
        EXPECT_EQ(started->fade_target, 0.0f);
        // Before the first update, target 0 with step 1 keeps the new piece silent.
        EXPECT_EQ(started->fade_step, 1.0f);
        for (std::size_t i = 0; i < c.targets.size(); ++i) {
            player.updates(1);
            EXPECT_FLOAT_EQ(started->fade_target, static_cast<float>(c.targets[i]))
                << c.length << " level " << int{c.level} << " update " << i;
            // After each update, the step equals the distance left between the current level and
            // the target.
            EXPECT_FLOAT_EQ(started->fade_step,
                            std::fabs(started->fade_target - started->fade_level));
        }
    }
}

TEST(EngineAudioMusic, Stops) {
    Player player;
    stop_bgm(player.audio, 60);  // an empty slot: nothing
    EXPECT_EQ(player.audio.music.state, slot_empty);

    // A stop with length 0 is immediate: the slot empties, its player is freed and its voices
    // enter release.
    play_bgm(player.audio, 1, false, 0, 0, 0);
    player.frames(4800);
    const u32 slot = player.audio.music.player;
    const u8 voice = player.owner(player.audio.music)->tracks[0]->voices.front();
    stop_bgm(player.audio, 0);
    EXPECT_EQ(player.audio.music.state, slot_empty);
    EXPECT_FALSE(player_in_use(player.audio.sequencer, slot));
    EXPECT_EQ(player.audio.sequencer.voices[voice].phase, seq_release);

    play_bgm(player.audio, 1, false, 0, 0, 0);
    // One update first, so that the piece stands at its full target before the fade-out starts.
    player.updates(1);
    SeqPlayer* started = player.owner(player.audio.music);
    stop_bgm(player.audio, 60);
    // Over a 60-update fade the target at update k is (1 − k/60)² × full; the player stays owned
    // until the 60th update frees it.
    for (int k = 1; k < 60; ++k) {
        player.updates(1);
        ASSERT_EQ(player.owner(player.audio.music), started) << k;
        const double value = 1.0 - k / 60.0;
        EXPECT_FLOAT_EQ(started->fade_target, static_cast<float>(value * value * full)) << k;
    }
    player.updates(1);
    EXPECT_EQ(player.audio.music.state, slot_empty);
    EXPECT_EQ(players_in_use(player.audio.sequencer), 0u);

    // A fade-out in the middle of a fade-in starts where the fade-in stands.
    play_bgm(player.audio, 1, true, 10, 0, 0);
    player.updates(4);
    stop_bgm(player.audio, 20);
    // Four of ten fade-in updates stand at 0.4 of the mixer's top level of 127, i.e. 50.8, and the
    // fade-out starts from there with its elapsed count reset.
    EXPECT_DOUBLE_EQ(player.audio.music.fade_start, 127 * 0.4);
    EXPECT_EQ(player.audio.music.fade_length, 20u);
    EXPECT_EQ(player.audio.music.elapsed, 0u);
}

TEST(EngineAudioEffects, SoundEffectsAndAmbient) {
    Player player;
    // A sound effect runs on player number 0 at the full default gain and leaves the music slot
    // alone.
    play_se(player.audio, 0, 0);
    ASSERT_EQ(players_in_use(player.audio.sequencer), 1u);
    const SeqPlayer& effect = *player.audio.sequencer.players[0];
    EXPECT_EQ(effect.player_number, 0u);
    EXPECT_FLOAT_EQ(effect.fade_target, static_cast<float>(full));
    EXPECT_EQ(player.audio.music.state, slot_empty);
    // Neither of these starts a player, so the count stays at the one effect.
    play_se(player.audio, 0, 9);
    play_se(player.audio, 3, 0);
    EXPECT_EQ(players_in_use(player.audio.sequencer), 1u);

    player.audio.effect_level = 7;
    // The ambient gain follows the effect level: 7 gives (49/127)², one update after the start.
    play_ambient(player.audio, 0, 1, 0);
    const SoundSlot& ambient = player.audio.ambient;
    EXPECT_EQ(ambient.state, slot_playing);
    EXPECT_EQ(ambient.music_id, -1);
    SeqPlayer* loop = player.owner(ambient);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->player_number, 2u);
    player.updates(1);
    EXPECT_FLOAT_EQ(loop->fade_target, static_cast<float>(std::pow(49.0 / 127.0, 2)));
    stop_ambient(player.audio, 0);
    EXPECT_EQ(ambient.state, slot_empty);
    EXPECT_FALSE(player.owner(ambient));

    // A start that finds nothing still stops the slot's player.
    play_ambient(player.audio, 0, 1, 0);
    // The second start finds no sound for its arguments yet still stops the loop the first start
    // left in the slot.
    play_ambient(player.audio, 0, 5, 0);
    EXPECT_EQ(ambient.state, slot_empty);
    EXPECT_EQ(players_in_use(player.audio.sequencer), 1u);  // the sound effect
}

TEST(EngineAudioEffects, ApplySoundEffect) {
    Player player;
    // Through the slot argument 3, id 1000 resolves to by_slot[3] = 2, and the event's fade length
    // of 5 is carried over.
    apply_sound_effect(player.audio, MusicEvent{1000, true, 5}, 3);
    EXPECT_EQ(player.audio.music.music_id, 2);
    EXPECT_EQ(player.audio.music.fade_length, 5u);
    apply_sound_effect(player.audio, AmbientEvent{0, 1, 7}, 3);
    EXPECT_EQ(player.audio.ambient.fade_length, 7u);
    apply_sound_effect(player.audio, SoundEffectEvent{0, 0}, 3);
    // Music, ambient and the effect now each hold a player.
    EXPECT_EQ(players_in_use(player.audio.sequencer), 3u);
    apply_sound_effect(player.audio, VoiceClipEvent{0}, 3);  // not a sound effect
    EXPECT_FALSE(player.audio.voice_active);
    // A stop event with a length fades the music out, while the ambient stop of 0 empties its slot
    // at once.
    apply_sound_effect(player.audio, StopSequenceEvent{10}, 3);
    EXPECT_EQ(player.audio.music.state, slot_fading_out);
    apply_sound_effect(player.audio, StopAmbientEvent{0}, 3);
    EXPECT_EQ(player.audio.ambient.state, slot_empty);
}

TEST(EngineAudioVoice, LevelsGiveTheGains) {
    struct Case {
        u8 level;
        double gain;
    };
    // Level 0 is silent and 15 or more is unity; the left gain is the right times 63/64, and the
    // clip plays at 32 kHz whatever the output rate.
    const Case cases[] = {
        {0, 0}, {1, std::pow(10.0, -1.495)}, {10, std::pow(10.0, -107 / 200.0)}, {15, 1}, {200, 1}};
    for (const Case& c : cases) {
        Player player;
        player.audio.voice_level = c.level;
        ASSERT_TRUE(play_voice(player.audio, 0));
        ASSERT_EQ(player.audio.sequencer.stream_voices.size(), 1u);
        const StreamVoice& voice = player.audio.sequencer.stream_voices[0];
        EXPECT_EQ(voice.right_gain, static_cast<float>(c.gain)) << int{c.level};
        EXPECT_EQ(voice.left_gain, static_cast<float>(c.gain * 0.984375)) << int{c.level};
        EXPECT_EQ(voice.rate, 32000.0);
    }
}

TEST(EngineAudioVoice, ClipsReplaceEachOther) {
    Player player;
    const auto first = play_voice(player.audio, 0);
    ASSERT_TRUE(first);
    // Clips are decoded in frames of 640 samples: three for clip 0 and two for clip 1.
    EXPECT_EQ(first->samples.size(), 3 * 640u);
    const u64 first_id = player.audio.voice_id;
    EXPECT_TRUE(voice_playing(player.audio));

    const auto second = play_voice(player.audio, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->samples.size(), 2 * 640u);
    // A new clip removes the previous stream voice, so at most one plays.
    EXPECT_FALSE(has_stream_voice(player.audio.sequencer, first_id));
    EXPECT_EQ(player.audio.sequencer.stream_voices.size(), 1u);
    // The same decoded clip comes back on a repeat, compared equal to the first result.
    EXPECT_EQ(play_voice(player.audio, 0), first);  // from the cache

    // A clip past the end of the data, or past the table, is nothing; the old clip stops anyway.
    EXPECT_FALSE(play_voice(player.audio, 2));
    EXPECT_FALSE(player.audio.voice_active);
    EXPECT_FALSE(voice_playing(player.audio));
    EXPECT_TRUE(player.audio.sequencer.stream_voices.empty());
    EXPECT_FALSE(play_voice(player.audio, 3));
    EXPECT_FALSE(play_voice(player.audio, 0xFFFFFFFF));
    EXPECT_EQ(player.audio.clips.size(), 2u);

    // Two frames last 40 ms.
    play_voice(player.audio, 1);
    // 1,280 samples at 32 kHz last 40 ms, or 1,920 output frames at 48 kHz: still playing at 1,900
    // and over by 1,920.
    player.frames(1900);
    EXPECT_TRUE(voice_playing(player.audio));
    player.frames(20);
    EXPECT_FALSE(voice_playing(player.audio));
}

TEST(EngineAudioRender, UpdatesFollowTheOutputFrames) {
    Player player;
    play_bgm(player.audio, 1, true, 1000, 0, 0);
    std::vector<float> one(1, 0.5f);
    // A single float is not a whole stereo frame, so it is left untouched and no time passes.
    render_engine_audio(player.audio, one);
    EXPECT_EQ(one[0], 0.5f);
    EXPECT_EQ(player.audio.music.elapsed, 0u);
    EXPECT_EQ(player.audio.countdown, 0.0);

    // One second at 48 kHz holds 59.8 updates: update k comes at frame ceil(k * 802.3255), the
    // 60th at frame 47,338.
    std::size_t done = 0;
    // The uneven chunks check that the countdown carries over between calls, so update times
    // depend only on the total frames rendered.
    for (const std::size_t chunk : {1000u, 7u, 1u, 33333u}) {
        player.frames(chunk);
        done += chunk;
    }
    player.frames(47338 - done);
    EXPECT_EQ(player.audio.music.elapsed, 59u);
    player.frames(1);
    EXPECT_EQ(player.audio.music.elapsed, 60u);
    // Up to frame 48,000, no further update falls after the 60th.
    player.frames(48000 - 47339);
    EXPECT_EQ(player.audio.music.elapsed, 60u);
}

TEST(EngineAudioRender, EventList) {
    Player player;
    // The voice clip comes at the third update after the first; the music stops at once at 10.
    const TimedSoundEvent events[] = {
        {0, MusicEvent{1, false, 0}}, {5, VoiceClipEvent{0}}, {12, StopSequenceEvent{0}}};
    player.audio.music_level = 0;  // only the voice is heard
    // After rendering, the samples are checked to stay silent until the voice starts and to sound
    // within 2,880 frames of that point. The last two frames must be silent, and by the end the
    // music has stopped and its player has been freed.
    const std::vector<float> out = render_event_list(player.audio, events, 2, 120, 0);
    ASSERT_EQ(out.size(), 96281u * 2);
    const double per_update = 48000 / 59.8261;
    const auto voice_at = static_cast<std::size_t>(std::floor(3 * per_update));
    for (std::size_t i = 0; i < 2 * voice_at; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    float loudest = 0;
    for (std::size_t i = 2 * voice_at; i < 2 * voice_at + 2 * 2880; ++i)
        loudest = std::max(loudest, std::fabs(out[i]));
    EXPECT_GT(loudest, 0.0f);
    for (std::size_t i = out.size() - 4; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0f);
    EXPECT_EQ(player.audio.music.state, slot_empty);
    EXPECT_EQ(players_in_use(player.audio.sequencer), 0u);

    // An empty list over zero updates still gives two stereo frames.
    EXPECT_EQ(render_event_list(player.audio, {}, 0, 0, 0).size(), 4u);
}

// A shared player whose only sound is a stream voice of a constant 0.5 at the given gains.
std::shared_ptr<SharedEngineAudio> constant_player(float left, float right) {
    // The sequencer has no sound data at all; its one stream voice holds a second of 16384, which
    // is 0.5 of the 16-bit range.
    auto shared = std::make_shared<SharedEngineAudio>();
    shared->audio.sequencer = new_sequencer(nullptr, 48000);
    shared->audio.output_rate = 48000;
    add_stream_voice(shared->audio.sequencer,
                     std::make_shared<const std::vector<i16>>(std::vector<i16>(48000, 16384)),
                     48000, left, right);
    return shared;
}

TEST(EngineAudioOutput, DataCallbackFrames) {
    const float unset = -7.0f;
    struct Case {
        const char* name;
        float left_gain, right_gain;
        u32 channels;
        std::size_t values;
        bool locked;
        std::vector<float> expected;
    };
    // Each output value is 0.5 × gain: 0.125 on the left and 0.375 on the right. Mono keeps only
    // the left, channels past two get zeros, a trailing partial frame keeps its value, and results
    // are clamped to ±1. When the lock is already held, the callback writes zeros instead of
    // waiting, which here on one thread would never end.
    const Case cases[] = {
        {"stereo", 0.25f, 0.75f, 2, 4, false, {0.125f, 0.375f, 0.125f, 0.375f}},
        {"mono: the left channel", 0.25f, 0.75f, 1, 3, false, {0.125f, 0.125f, 0.125f}},
        {"four channels", 0.25f, 0.75f, 4, 8, false, {0.125f, 0.375f, 0, 0, 0.125f, 0.375f, 0, 0}},
        {"a partial frame is left alone",
         0.25f,
         0.75f,
         2,
         5,
         false,
         {0.125f, 0.375f, 0.125f, 0.375f, unset}},
        {"clamped", 4.0f, -4.0f, 2, 2, false, {1.0f, -1.0f}},
        {"the owner holds the lock", 0.25f, 0.75f, 2, 4, true, {0, 0, 0, 0}},
        {"one value of two channels", 0.25f, 0.75f, 2, 1, false, {unset}},
    };
    for (const Case& c : cases) {
        const auto shared = constant_player(c.left_gain, c.right_gain);
        std::vector<float> work;
        std::vector<float> output(c.values, unset);
        if (c.locked) {
            const std::lock_guard lock(shared->lock);
            fill_engine_output(*shared, work, output, c.channels);
        } else {
            fill_engine_output(*shared, work, output, c.channels);
        }
        EXPECT_EQ(output, c.expected) << c.name;
    }
    // A silent buffer leaves the player where it was.
    const auto shared = constant_player(1, 1);
    std::vector<float> work;
    std::vector<float> output(64);
    {
        const std::lock_guard lock(shared->lock);
        fill_engine_output(*shared, work, output, 2);
    }
    // The silent buffer neither moved the stream voice nor ran down the update countdown.
    EXPECT_EQ(shared->audio.sequencer.stream_voices[0].position, 0.0);
    EXPECT_EQ(shared->audio.countdown, 0.0);
}

// The disk device records whatever the stream would have played, so the test can check output
// without sound hardware.
TEST(EngineAudioLive, MissingPackGivesNoStream) {
    test::DiskAudio disk;
    test::TempFolder content;
    test::write_engine_content(content.path());
    fs::remove(content / "engine/g7221.pack");
    const auto stream = start_engine_audio(content.path());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text, "engine/g7221.pack: No such file or directory");
    // The device may have opened, paused, before the files were read: nothing but silence.
    if (fs::exists(disk.file())) {
        for (const float v : disk.samples()) ASSERT_EQ(v, 0.0f);
    }
}

TEST(EngineAudioLive, PlaysWhatTheOfflineRenderGives) {
    test::DiskAudio disk;
    test::TempFolder content;
    test::write_engine_content(content.path());
    u32 buffer_frames = 0;
    {
        auto stream = start_engine_audio(content.path());
        ASSERT_TRUE(stream) << stream.error().text;
        ASSERT_EQ(stream->rate, 48000u);
        ASSERT_EQ(stream->output.config().channels, 2u);
        buffer_frames = stream->output.config().buffer_frames;
        ASSERT_GT(buffer_frames, 0u);
        {
            const std::lock_guard lock(stream->shared->lock);
            stream->shared->audio.music_level = 30;
            play_bgm(stream->shared->audio, 1, false, 0, 0, 0);
        }
        // Sleeping six buffers lets the device render several buffers after the command.
        const double buffer_seconds = buffer_frames / 48000.0;
        std::this_thread::sleep_for(std::chrono::duration<double>(6 * buffer_seconds));
    }
    const std::vector<float> live = disk.samples();
    const std::size_t buffer = 2 * std::size_t{buffer_frames};
    // The device writes whole buffers only, so the recording splits cleanly into buffers.
    ASSERT_EQ(live.size() % buffer, 0u);
    const auto first_sound =
        std::find_if(live.begin(), live.end(), [](float v) { return v != 0; }) - live.begin();
    const std::size_t silent_buffers = static_cast<std::size_t>(first_sound) / buffer;
    const std::size_t rendered_buffers = live.size() / buffer - silent_buffers;
    ASSERT_GE(rendered_buffers, 2u) << "the stream played too little";

    // Before the command the stream rendered some of its silent buffers from an idle player
    // (the others fell while the test held the lock); one of the counts matches exactly.
    bool matched = false;
    // Tries each possible count of idle buffers rendered before the command. For each it renders
    // that many buffers offline, starts the same piece, and then compares each clamped buffer with
    // the live ones that follow the silent run.
    for (std::size_t idle = 0; idle <= silent_buffers && !matched; ++idle) {
        auto offline = load_engine_audio(content.path(), 48000);
        ASSERT_TRUE(offline);
        std::vector<float> out(buffer);
        for (std::size_t i = 0; i < idle; ++i) render_engine_audio(*offline, out);
        offline->music_level = 30;
        play_bgm(*offline, 1, false, 0, 0, 0);
        matched = true;
        for (std::size_t b = 0; b < rendered_buffers && matched; ++b) {
            std::fill(out.begin(), out.end(), 0.0f);
            render_engine_audio(*offline, out);
            for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
            matched = std::equal(
                out.begin(), out.end(),
                live.begin() + static_cast<std::ptrdiff_t>((silent_buffers + b) * buffer));
        }
    }
    EXPECT_TRUE(matched);
}

}  // namespace
}  // namespace km
