#include <gtest/gtest.h>

#include <functional>

#include "scene/scene_inputs.hpp"
#include "support/event_scripts.hpp"
#include "support/scene_content_test.hpp"
#include "support/scene_resource_fixture.hpp"
#include "synthetic_scripts.hpp"

namespace km::scene {
namespace {

using namespace test::sbin;
using test::SbinWriter;

class SceneInputsTest : public test::SceneContentTest {
  protected:
    // The fixture's scene of the first heroine.
    SceneState scene(u64 script_start_update = 0) const {
        SceneSetup setup{.image = std::make_shared<const StaticImage>(image),
                         .machine = machine,
                         .content = content,
                         .script_start_update = script_start_update,
                         .event = test::heroine_scene_event};
        setup.config.model_prefixes = {"a", "b", "c"};
        auto loaded = load_scene_state(std::move(setup));
        EXPECT_TRUE(loaded) << loaded.error().text;
        return std::move(*loaded);
    }

    // The fixture's scene running the script's entry 0 instead of its own event.
    SceneState scene_running(const SbinWriter& script, u64 script_start_update = 0) const {
        SceneState s = scene(script_start_update);
        auto run = start_event(synthetic({script}, {{1, 0, 0}}), 1);
        EXPECT_TRUE(run) << run.error().text;
        s.scheduler.run = std::move(*run);
        return s;
    }

    // The inputs of the updates among the next `frames` frames.
    static std::vector<SceneInputs> step(SceneState& s, u64 frames) {
        std::vector<SceneInputs> updates;
        for (u64 n = 0; n < frames; ++n)
            if (auto inputs = scene_inputs_step(s, 0)) updates.push_back(std::move(*inputs));
        return updates;
    }
};

// A script of the commands, then the end.
SbinWriter commands(const std::vector<std::pair<u32, std::vector<i32>>>& list) {
    SbinWriter writer;
    writer.label("main");
    for (const auto& [id, args] : list) writer.host_command(id, args);
    writer.op(zero).op(ret).entry("main");
    return writer;
}

u64 scheduler_items(const std::vector<SceneEvent>& events) {
    return static_cast<u64>(std::ranges::count_if(
        events, [](const SceneEvent& e) { return e.number() == scheduler_item_event; }));
}

TEST_F(SceneInputsTest, UpdatesOnPhaseZeroFramesAndTextEveryFrame) {
    SbinWriter text;
    text.label("main").show_text("Mio", "A long line of text.").op(zero).op(ret).entry("main");
    SceneState s = scene_running(text);
    const auto updates = step(s, 20);
    std::vector<std::pair<i64, u64>> seen;
    for (const SceneInputs& in : updates) seen.emplace_back(in.frame, in.update);
    EXPECT_EQ(seen, (std::vector<std::pair<i64, u64>>{{0, 0}, {4, 1}, {8, 2}, {12, 3}, {16, 4}}));
    EXPECT_EQ(s.frame, 20);
    EXPECT_EQ(s.update, 5u);
    EXPECT_EQ(s.phase_runs, 4);
    EXPECT_EQ(s.previous, updates.back());
    // Asked for at update 0, shown at update 1, revealed from two frames after update 3: one
    // character on each of frames 14 to 19, updates or not.
    ASSERT_TRUE(s.scheduler.text_display);
    EXPECT_EQ(s.scheduler.text_display->revealed, 6u);
}

TEST_F(SceneInputsTest, BeforeTheScriptStartsTheRestStillSteps) {
    // Two scenes alike but for the script: one whose script starts at update 2, one whose script
    // ends at once. Both fade, speak, blink and move alike in updates 0 and 1.
    const auto prepare = [](SceneState& s) {
        s.fade.level = 0;
        start_fade_out(s.fade, 10);
        s.voice_schedule[0] = 0;
        start_motion(s.motion, s.motion_tables, 0, 0);
    };
    SceneState waiting = scene(2);
    SceneState ended = scene_running(commands({}));
    prepare(waiting);
    prepare(ended);
    for (int update = 0; update < 2; ++update) {
        const auto a = step(waiting, 4);
        const auto b = step(ended, 4);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(a[0], b[0]) << update;
    }
    EXPECT_EQ(scheduler_items(waiting.events), 0u);
    EXPECT_EQ(scheduler_items(ended.events), 1u);  // its end
    EXPECT_EQ(waiting.events.size(), 1u);          // the voice start
    EXPECT_EQ(waiting.previous->fade, -6 * 6553);
    EXPECT_FALSE(waiting.previous->channels.empty());

    step(waiting, 4);
    EXPECT_GT(scheduler_items(waiting.events), 0u);
}

TEST_F(SceneInputsTest, FadeSubSteps) {
    // Fading in from black over 10: five sub-steps only count up to the delay of 6, then the
    // level rises by 6553 until the sub-step that makes it non-negative ends it at 0, idle.
    FadeState in;
    start_fade_in(in, 10, 6);
    // Ten rises leave it at -6: the eleventh ends it.
    for (int n = 1; n <= 16; ++n) {
        step_fade(in, 1);
        const i32 expected = n < 6 ? -65536 : n < 16 ? -65536 + (n - 5) * 6553 : 0;
        EXPECT_EQ(in.level, expected) << n;
        EXPECT_EQ(in.mode, n < 16 ? fade_mode_in : fade_mode_idle) << n;
    }
    // Fading out over 1 from clear is black on the first sub-step.
    FadeState out{.level = 0};
    start_fade_out(out, 1);
    step_fade(out, 3);
    EXPECT_EQ(out, (FadeState{.level = -65536, .step = -65536, .mode = fade_mode_idle}));
    FadeState idle{.level = -100};
    step_fade(idle, 3);
    EXPECT_EQ(idle, FadeState{.level = -100});
}

TEST_F(SceneInputsTest, FadeCommands) {
    struct Case {
        std::vector<std::pair<u32, std::vector<i32>>> script;
        i32 start_level;
        std::vector<std::pair<i32, i32>> expected;  // (fade, fade ahead) of updates 0 to 2
    };
    const Case cases[] = {
        // No fade command: black throughout.
        {{}, -65536, {{-65536, -65536}, {-65536, -65536}, {-65536, -65536}}},
        // fade_out 1 from clear: the next sub-step is black.
        {{{13, {1}}}, 0, {{0, -65536}, {-65536, -65536}, {-65536, -65536}}},
        // A negative count is one sub-step here (the effect reads it as 10).
        {{{13, {-5}}}, 0, {{0, -65536}, {-65536, -65536}, {-65536, -65536}}},
        // Without an argument, 10: three sub-steps an update.
        {{{13, {}}}, 0, {{0, -13106}, {-19659, -32765}, {-39318, -52424}}},
        // fade_in 10: two counting sub-steps ahead, then the counting goes on.
        {{{14, {10}}}, -65536, {{-65536, -65536}, {-65536, -65536}, {-58983, -45877}}},
    };
    for (const Case& c : cases) {
        SceneState s = scene_running(commands(c.script));
        s.fade.level = c.start_level;
        std::vector<std::pair<i32, i32>> seen;
        for (const SceneInputs& in : step(s, 12)) seen.emplace_back(in.fade, in.fade_ahead);
        EXPECT_EQ(seen, c.expected) << (c.script.empty() ? 0 : c.script[0].first);
    }
}

TEST_F(SceneInputsTest, CommandsChangeTheScene) {
    struct Case {
        const char* name;
        std::vector<std::pair<u32, std::vector<i32>>> script;
        std::function<void(SceneState&)> before;
        std::function<void(const SceneState&, const SceneInputs&)> check;
    };
    const auto nothing = [](SceneState&) {};
    const auto preset = [](i32 p) { return [p](SceneState& s) { s.camera_preset = p; }; };
    // Standing (motion 1, whose block entry brings mood 6), not yet at its end: no follow-up
    // takes the queued motion or the moods.
    const auto standing = [](SceneState& s) {
        start_motion(s.motion, s.motion_tables, 1, 0);
        motion_update(s.motion, s.motion_tables);
    };
    const Case cases[] = {
        {"voice -1",
         {{92, {-1}}},
         nothing,
         [](const SceneState& s, const SceneInputs&) { EXPECT_TRUE(s.voice_schedule.empty()); }},
        {"two voices",
         {{92, {3}}, {92, {1}}},
         nothing,
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.voice_schedule, (std::map<u64, i32>{{4, 1}}));
         }},
        {"set_actor at 2009",
         {{2, {}}},
         preset(2009),
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.motion.requested_motion, 654);
         }},
        {"set_actor at 2011",
         {{2, {}}},
         preset(2011),
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.motion.requested_motion, 535);
         }},
        // The camera preset changes after the actor's motion was chosen.
        {"set_actor, then camera 2009",
         {{2, {}}, {6, {2009}}},
         preset(7),
         [](const SceneState& s, const SceneInputs& in) {
             EXPECT_EQ(s.motion.requested_motion, 535);
             EXPECT_EQ(in.camera_preset, 2009);
         }},
        {"camera without argument",
         {{6, {}}},
         preset(7),
         [](const SceneState&, const SceneInputs& in) { EXPECT_EQ(in.camera_preset, 7); }},
        {"435 [1]",
         {{435, {1}}},
         nothing,
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.lipsync.hold, 0);
             EXPECT_EQ(s.lipsync.threshold, 1000);
         }},
        {"435 [7, 1]",
         {{435, {7, 1}}},
         nothing,
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.lipsync.hold, 7);
             EXPECT_EQ(s.lipsync.threshold, 1000);
         }},
        {"435 [7, 0]",
         {{435, {7, 0}}},
         nothing,
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.lipsync.threshold, 7);
             EXPECT_EQ(s.lipsync.hold, 60);
         }},
        {"435 []",
         {{435, {}}},
         nothing,
         [](const SceneState& s, const SceneInputs&) { EXPECT_EQ(s.lipsync.threshold, 0); }},
        {"435 [7, 2]",
         {{435, {7, 2}}},
         nothing,
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.lipsync.threshold, 1000);
             EXPECT_EQ(s.lipsync.hold, 60);
         }},
        // Outfit label 2: bundle 5 of the outfit archive, and the label's second value 9.
        {"outfit 2",
         {{302, {4, 2}}, {302, {10, 33}}},
         nothing,
         [](const SceneState& s, const SceneInputs& in) {
             EXPECT_EQ(in.block, test::fixture_base_block(5, false));
             EXPECT_EQ(s.motion.label, 9u);
             EXPECT_EQ(in.dispatch, 33u);
         }},
        // Label 4's file holds its first value only: the block changes, the label does not.
        {"outfit 4",
         {{302, {4, 4}}},
         [](SceneState& s) { s.motion.label = 1; },
         [](const SceneState& s, const SceneInputs& in) {
             EXPECT_EQ(in.block, test::fixture_base_block(3, false));
             EXPECT_EQ(s.motion.label, 1u);
         }},
        // Label 7 has no file: the block is cleared, the label stays.
        {"outfit 7",
         {{302, {4, 7}}},
         [](SceneState& s) {
             s.block = 3;
             s.motion.label = 1;
         },
         [](const SceneState& s, const SceneInputs& in) {
             EXPECT_EQ(in.block, std::nullopt);
             EXPECT_EQ(s.motion.label, 1u);
             EXPECT_EQ(in.dispatch, std::nullopt);
         }},
        {"face now",
         {{52, {4}}},
         nothing,
         [](const SceneState& s, const SceneInputs& in) {
             EXPECT_EQ(in.mood, 4);
             // The mood change restarts the eyes' transition (one step in without it).
             EXPECT_EQ(s.eyes.transition_step, 0u);
             EXPECT_EQ(s.eyes.target_eye, s.eyes.eye);
         }},
        {"face later",
         {{52, {4, 2}}},
         standing,
         [](const SceneState& s, const SceneInputs& in) {
             EXPECT_EQ(in.mood, 6);
             EXPECT_EQ(s.motion.pending_mood, 4);
             EXPECT_EQ(s.motion.pending_delay, 1);  // counted once by this update's motion step
         }},
        {"face while a motion waits",
         {{15, {0, 0, 3}}, {52, {4}}},
         nothing,
         [](const SceneState& s, const SceneInputs& in) {
             EXPECT_EQ(in.mood, 0);
             EXPECT_EQ(s.motion.pending_mood, 4);
             EXPECT_EQ(s.motion.hold, 2);
             EXPECT_EQ(s.motion.timeout, 8);
         }},
        {"queue and after transition",
         {{93, {8}}, {310, {}}},
         standing,
         [](const SceneState& s, const SceneInputs&) {
             EXPECT_EQ(s.motion.queued_motion, 8);
             EXPECT_EQ(s.motion.queued_blend, 15);
             EXPECT_EQ(s.motion.timeout, 8);
             EXPECT_TRUE(s.motion.queued);
             EXPECT_EQ(s.motion.after_transition_mood, 0);
         }},
        // The walk shows hand shape 2 on the left hand and none on the right.
        {"walk",
         {{15, {0, 0}}},
         nothing,
         [](const SceneState&, const SceneInputs& in) {
             EXPECT_EQ(in.channels, (std::vector<MotionChannel>{{"walk", 0, 1, 4096}}));
             EXPECT_EQ(in.lhand, 2u);
             EXPECT_EQ(in.rhand, std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneState s = scene_running(commands(c.script));
        c.before(s);
        const auto updates = step(s, 1);
        ASSERT_EQ(updates.size(), 1u);
        c.check(s, updates[0]);
    }
}

TEST_F(SceneInputsTest, QueuedEvents) {
    // Every scheduler item, then the sound effects of each command after its own action.
    SceneState s = scene_running(commands({{104, {5, 30}}, {52, {1}}, {108, {4}}}));
    step(s, 1);
    std::vector<u32> kinds;
    for (const SceneEvent& event : s.events) kinds.push_back(event.number());
    EXPECT_EQ(kinds, (std::vector<u32>{30, 30, 30, 30, 14, 17}));
}

TEST_F(SceneInputsTest, VoiceStarts) {
    // A voice asked for at update 0 starts at update 4: clip 0 holds three 20 ms frames.
    SceneState s = scene_running(commands({{92, {0}}}));
    step(s, 17);
    const auto voice = std::ranges::find_if(
        s.events, [](const SceneEvent& e) { return e.number() == voice_start_event; });
    ASSERT_NE(voice, s.events.end());
    const auto& start = std::get<SceneEvent::VoiceStart>(voice->kind);
    EXPECT_EQ(start.frame, 16);
    EXPECT_EQ(start.clip, 0u);
    ASSERT_TRUE(s.voices.peaks.contains(0));
    EXPECT_EQ(s.voices.peaks.at(0)->size(), 3u);
    EXPECT_EQ(s.lipsync.start_frame, 15);
    EXPECT_EQ(s.lipsync.peaks, *s.voices.peaks.at(0));
    EXPECT_TRUE(s.voice_schedule.empty());

    // Clip 2 reaches past the clip data and clip 9 past the clip table: no peaks, and lip sync
    // ends on its first update with the resting mouth.
    for (const u32 clip : {2u, 9u}) {
        SceneState quiet = scene_running(commands({}));
        quiet.voice_schedule[0] = static_cast<i32>(clip);
        quiet.mouth = 1;
        const auto updates = step(quiet, 1);
        ASSERT_EQ(updates.size(), 1u);
        ASSERT_TRUE(quiet.voices.peaks.contains(clip));
        EXPECT_TRUE(quiet.voices.peaks.at(clip)->empty()) << clip;
        EXPECT_FALSE(quiet.lipsync.active) << clip;
        EXPECT_EQ(updates[0].mouth, 5) << clip;
    }
}

TEST_F(SceneInputsTest, PressesReachTheText) {
    SbinWriter text;
    text.label("main").show_text("Mio", "Hi.").op(zero).op(ret).entry("main");
    SceneState s = scene_running(text);
    step(s, 5);  // shown at update 1, frame 4
    ASSERT_TRUE(s.scheduler.text_display);
    scene_inputs_step(s, 1);  // frame 5: the press completes the text
    EXPECT_TRUE(s.scheduler.text_display->completed_by_press);
    scene_inputs_step(s, 1);  // frame 6: the next one releases it at phase run 1 + 5
    EXPECT_EQ(s.scheduler.text_display->release, 6u);
}

}  // namespace
}  // namespace km::scene
