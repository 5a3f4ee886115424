// Scene_Run's states once the scene is set up: the first fade, the scene loop and its polls,
// the sub-screens and waits, the tail on every path and the choice of the fade out.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "natives/flow/dispatch.hpp"
#include "scene_flow_fixture.hpp"

namespace km {
namespace {

using test::CallAnswer;
using namespace test::scene_flow;
using namespace routine_literals;

// State 22 waits for screen 1's fade, then looks the scene up without first setting the out-words,
// which are logged as [?] [?]. Both paths clear the current char id and set field 34 and the BGM
// id. A non-zero scene is stored at 0x2310008, the music word at 0x231000c and zero at 0x2310014
// before the move to 30. Scene 0 instead asks FadeState_InvokeCallbackA and moves to 50 on answer
// 1.
TEST(SceneRun, FirstFadeWait) {
    const struct {
        u32 fading;
        CallAnswer lookup;
        u32 fade_state;
        Log actions;
        u32 bgm_word;  // at R + 12 afterwards
    } cases[] = {
        {1, {}, 0, {"call ScreenFade_IsActive(1) -> 1"}, 0x77},
        {0,
         {9, {}},  // both words stay absent
         0,
         {"call ScreenFade_IsActive(1) -> 0",
          "call MapArc_GetActiveCharIdAndMode(0, [?], [?]) -> 9, read back [?] [?]",
          "call GameState_SetPointer(?) -> 0", "call GameFlags_SetField0x98(0xffffffff) -> 0",
          "call MapArc_ClearCurrentCharId() -> 0", "call MapArc_SetField34(9) -> 0",
          "call MapArc_SetBgmId(?) -> 0", "store u32 0x2310008 = 9", "store u32 0x231000c = ?",
          "call GameClock_SaveState(9, 0, ?) -> 0", "store u32 0x2310014 = 0",
          "call Main_SetState(30) -> 0"},
         0x77},
        {0,
         {9, {{23}, {4}}},
         0,
         {"call ScreenFade_IsActive(1) -> 0",
          "call MapArc_GetActiveCharIdAndMode(0, [?], [?]) -> 9, read back [23] [4]",
          "call GameState_SetPointer(4) -> 0", "call GameFlags_SetField0x98(0xffffffff) -> 0",
          "call MapArc_ClearCurrentCharId() -> 0", "call MapArc_SetField34(9) -> 0",
          "call MapArc_SetBgmId(23) -> 0", "store u32 0x2310008 = 9", "store u32 0x231000c = 23",
          "call GameClock_SaveState(9, 0, 23) -> 0", "store u32 0x2310014 = 0",
          "call Main_SetState(30) -> 0"},
         23},
        {0,
         {0, {{23}, {4}}},
         1,
         {"call ScreenFade_IsActive(1) -> 0",
          "call MapArc_GetActiveCharIdAndMode(0, [?], [?]) -> 0, read back [23] [4]",
          "call GameState_SetPointer(4) -> 0", "call GameFlags_SetField0x98(0xffffffff) -> 0",
          "call MapArc_ClearCurrentCharId() -> 0", "call MapArc_SetField34(0) -> 0",
          "call MapArc_SetBgmId(23) -> 0", "call FadeState_InvokeCallbackA() -> 1",
          "call Main_SetState(50) -> 0"},
         0x77},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.answer("ScreenFade_IsActive"_at, c.fading);
        flow.answer("MapArc_GetActiveCharIdAndMode"_at, c.lookup);
        flow.answer("FadeState_InvokeCallbackA"_at, c.fade_state);
        // 0x77 marks the word at record + 12, so each case shows whether the pass overwrote it.
        // Only the known music 23 replaces it; an unknown word is logged as stored but leaves
        // 0x77.
        flow.host.rec.poke(record + 12, 0x77);
        flow.scene_pass(22);
        EXPECT_EQ(flow.actions(), c.actions);
        EXPECT_EQ(flow.host.rec.peek(record + 12), c.bgm_word);
    }

    // No scene and no fade-out: the wait goes on.
    Flow waiting;
    // With the default answers there is no fade, the scene is 0 and the callback answers 0. The
    // callback is therefore the last action, and without a Main_SetState the state stays 22.
    waiting.scene_pass(22);
    EXPECT_EQ(waiting.actions().back(), "call FadeState_InvokeCallbackA() -> 0");
    EXPECT_EQ(waiting.host.states[1], 22u);
}

// State 30 passes each manual-time word, at record + 8, + 16 and + 32, to
// GameClock_ClearManualTime. With every answer 0, the first two words are zeroed and the sequence
// is advanced before the polls run.
TEST(SceneRun, SceneLoopWithTheManualTimeClearAndAPollFiring) {
    Flow flow;
    flow.host.rec.poke(record + 8, 1);
    flow.host.rec.poke(record + 16, 2);
    flow.host.rec.poke(record + 32, 3);
    // 0x02159A6C is the fourth poll; answering 1 makes it fire, and its own calls end the pass in
    // state 80.
    flow.answer(0x02159A6C, 1);
    flow.scene_pass(30);
    EXPECT_EQ(flow.actions(), (Log{
                                  "load u32 0x2310008 -> 1",
                                  "call GameClock_ClearManualTime(1) -> 0",
                                  "load u32 0x2310010 -> 2",
                                  "call GameClock_ClearManualTime(2) -> 0",
                                  "load u32 0x2310020 -> 3",
                                  "call GameClock_ClearManualTime(3) -> 0",
                                  "store u32 0x2310008 = 0",
                                  "store u32 0x2310010 = 0",
                                  "call Main_AdvanceStateSequence() -> 0",
                                  "call ClockWidget_UpdateStateB() -> 0",
                                  "call 0x21582f4() -> 0",
                                  "call 0x215836c() -> 0",
                                  "call 0x2159a6c() -> 1",
                                  "call GameFlags_Assign(0x80000000, 0, 0) -> 0",
                                  "call UiSelection_SetValue(0) -> 0",
                                  "call 0x2159888(0xffffffff) -> 0",
                                  "call 0x2159a98(1) -> 0",
                                  "call Main_SetState(80) -> 0",
                              }));
    // The tail stored 80 at state_word.
    EXPECT_EQ(flow.host.rec.peek(state_word), 80u);
}

TEST(SceneRun, SceneLoopPaths) {
    // The polls in their order: each answers 0 up to the one that fires, which answers 1 and is
    // followed by its own calls.
    const u32 polls[] = {"ClockWidget_UpdateStateB"_at, 0x021582F4, 0x0215836C, 0x02159A6C,
                         0x02159A88};
    // An index past the last poll means that no poll fires and all five are logged with answer 0.
    constexpr std::size_t none = std::size(polls);
    // Every ClearManualTime answer is 0: the words at 0x2310008 and 0x2310010 are zeroed and the
    // sequence is advanced, which takes state 30 to 31 when no poll fires.
    const Log advanced{"store u32 0x2310008 = 0", "store u32 0x2310010 = 0",
                       "call Main_AdvanceStateSequence() -> 0"};
    // A non-zero answer with flag 0x80000000 set resets the clock-script sound fade and sets state
    // 50. A poll that fires afterwards still sets its own state, so 70 replaces 50.
    const Log ended{"call GameFlags_Test(0x80000000, 0) -> 1",
                    "call Mod2049a04_ResetClockScriptSoundFade() -> 0",
                    "call Main_SetState(50) -> 0"};
    // A non-zero answer with the flag clear adds nothing before the polls, and state 30 stays when
    // none of them fires.
    const Log kept{"call GameFlags_Test(0x80000000, 0) -> 0"};
    // The polls at index 2 and 4 both run these four calls before their own.
    const Log palette{"call UiLists_ClearSub() -> 0", "call TransitionBg_ClearVramBanks() -> 0",
                      "call GXS_LoadBGPltt([31775], 0, 2) -> 0, read back [31775]",
                      "call Gfx_GetBgScreenSize(2, 1) -> 0"};
    const auto with = [](Log head, const Log& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct {
        std::vector<CallAnswer> manual_time;  // GameClock_ClearManualTime, in turn
        bool flag_set;                        // GameFlags_Test(0x80000000, 0)
        Log manual;                           // what the manual-time words lead to
        std::size_t fired;                    // the poll that fires
        Log after;                            // its calls
        u32 state_after;
    } cases[] = {
        {{{0, {}}}, false, advanced, none, {}, 31},
        {{{0, {}}}, false, advanced, 0, {"call Main_SetState(40) -> 0"}, 40},
        // A manual time that stays: the flag ends the scene unless a poll fires.
        {{{1, {}}}, true, ended, none, {}, 50},
        {{{0, {}}, {1, {}}},
         true,
         ended,
         1,
         {"call 0x21583e4(1) -> 0", "call Main_SetState(70) -> 0"},
         70},
        {{{0, {}}, {0, {}}, {1, {}}}, false, kept, none, {}, 30},
        {{{0, {}}, {0, {}}, {1, {}}},
         false,
         kept,
         2,
         with(palette, {"call 0x21583e4(0) -> 0", "call Main_SetState(100) -> 0"}),
         100},
        {{{1, {}}},
         false,
         kept,
         4,
         with(palette, {"call 0x2159a98(0) -> 0", "call Main_SetState(90) -> 0"}),
         90},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.answer_in_turn("GameClock_ClearManualTime"_at, c.manual_time);
        if (c.flag_set) flow.host.flags = {{0x80000000, 0}};
        // Only the firing poll is answered; the others return the default 0.
        if (c.fired != none) flow.answer(polls[c.fired], 1);
        flow.scene_pass(30);

        Log expected_polls;
        // Lists the polls up to and including the fired one, or all five when none fires.
        for (std::size_t i = 0; i < none && i <= c.fired; ++i)
            expected_polls.push_back("call " + test::flow_log_routine(polls[i]) + "() -> " +
                                     (i == c.fired ? "1" : "0"));
        expected_polls.insert(expected_polls.end(), c.after.begin(), c.after.end());

        const Log actions = flow.actions();
        // The first poll line splits the actions: what comes before it is the manual-time part.
        const auto first_poll = std::ranges::find(actions, expected_polls.front());
        Log manual;
        // Loads and ClearManualTime calls are dropped because their count differs per case; only
        // what they lead to is compared.
        for (auto it = actions.begin(); it != first_poll; ++it)
            if (!it->starts_with("load ") && !it->starts_with("call GameClock_ClearManualTime("))
                manual.push_back(*it);
        EXPECT_EQ(manual, c.manual) << c.state_after;
        EXPECT_EQ(Log(first_poll, actions.end()), expected_polls) << c.state_after;
        // states[1] is compared with the last state each case sets, or with 30 when the case sets
        // none.
        EXPECT_EQ(flow.host.states[1], c.state_after);
    }
}

// Each case runs one state and lists every action and the state_word value the tail stores. States
// 20 and 21 advance to 22, 31 goes to 50 and 40 returns to 30 only when the clock widget answers
// 5. State 41 clears the word at record + 28 unless ClearManualTime answers non-zero. States 70
// and 100 return to 30 on answer 5, and 80 and 90 on answer 30. States 25 and 0xFFFFFFFF do
// nothing.
TEST(SceneRun, SubScreensAndWaits) {
    using Setup = std::function<void(Flow&)>;
    const struct {
        u32 state;
        Setup setup;
        Log actions;
        u32 state_after;
    } cases[] = {
        {20,
         {},
         {"call Main_AdvanceStateSequence() -> 0", "call Main_AdvanceStateSequence() -> 0"},
         22},
        {21, {}, {"call Main_AdvanceStateSequence() -> 0"}, 22},
        {31, {}, {"call Main_SetState(50) -> 0"}, 50},
        {40,
         [](Flow& f) { f.answer("ClockWidget_RunStateMachine"_at, 3); },
         {"call ClockWidget_RunStateMachine() -> 3", "call GameFlow_InvokeCallbackMode8(0) -> 0"},
         40},
        {40,
         [](Flow& f) { f.answer("ClockWidget_RunStateMachine"_at, 5); },
         {"call ClockWidget_RunStateMachine() -> 5", "call GameFlow_InvokeCallbackMode8(0) -> 0",
          "call Main_SetState(30) -> 0"},
         30},
        {40,
         [](Flow& f) { f.answer("ClockWidget_RunStateMachine"_at, 6); },
         {"call ClockWidget_RunStateMachine() -> 6"},
         40},
        {41,
         [](Flow& f) { f.host.rec.poke(record + 28, 6); },
         {"load u32 0x231001c -> 6", "call GameClock_ClearManualTime(6) -> 0",
          "store u32 0x231001c = 0", "call Main_SetState(30) -> 0"},
         30},
        {41,
         [](Flow& f) { f.answer("GameClock_ClearManualTime"_at, 1); },
         {"load u32 0x231001c -> 0", "call GameClock_ClearManualTime(0) -> 1"},
         41},
        {60,
         [](Flow& f) { f.answer("ScreenFade_IsActive"_at, 1); },
         {"call ScreenFade_IsActive(1) -> 1"},
         60},
        {60,
         [](Flow& f) {
             // Mode 11 makes state 60 check screen 2 as well, and screen 2 still fading keeps the
             // state at 60. With mode 3, screen 2 is not asked and the scene is torn down into
             // state 10.
             f.answer("MapArc_GetCurrentMode"_at, 11);
             f.answer_in_turn("ScreenFade_IsActive"_at, {{0, {}}, {1, {}}});
         },
         {"call ScreenFade_IsActive(1) -> 0", "call MapArc_GetCurrentMode() -> 11",
          "call ScreenFade_IsActive(2) -> 1"},
         60},
        {60,
         [](Flow& f) { f.answer("MapArc_GetCurrentMode"_at, 3); },
         {"call ScreenFade_IsActive(1) -> 0", "call MapArc_GetCurrentMode() -> 3",
          "call Mod2049a04_TeardownSceneIfMapState0xb_0x14() -> 0", "call Main_SetState(10) -> 0"},
         10},
        {70,
         [](Flow& f) { f.answer(0x0215847C, 5); },
         {"call 0x215847c() -> 5", "call 0x2158298() -> 0", "call Main_SetState(30) -> 0"},
         30},
        {70, [](Flow& f) { f.answer(0x0215847C, 30); }, {"call 0x215847c() -> 30"}, 70},
        {100,
         [](Flow& f) { f.answer(0x02158584, 5); },
         {"call 0x2158584() -> 5", "call 0x2158298() -> 0", "call Main_SetState(30) -> 0"},
         30},
        {80,
         [](Flow& f) {
             // The record's first word, 3, is passed to 0x2159c84. Its answer 30 goes on to
             // 0x21598d4, and Bg_ComputeTimedValuePrimary answering 1 adds the camera and
             // auxiliary reset calls.
             f.host.rec.poke(record, 3);
             f.answer(0x02159C84, 30);
             f.answer("Bg_ComputeTimedValuePrimary"_at, 1);
         },
         {"load u32 0x2310000 -> 3", "call 0x2159c84(3) -> 30", "call 0x21598d4(30) -> 0",
          "call Bg_ComputeTimedValuePrimary() -> 1", "call Camera_GetAreaForCurrentPreset() -> 0",
          "call Bg_ResetAuxiliary(1) -> 0", "call UiLists_ClearBoth() -> 0",
          "call GameFlags_Assign(0x800000, 0, 0) -> 0", "call GameFlags_SetField0x110(0) -> 0",
          "call Main_SetState(30) -> 0"},
         30},
        {80,
         [](Flow& f) { f.answer(0x02159C84, 30); },
         {"load u32 0x2310000 -> 0", "call 0x2159c84(0) -> 30", "call 0x21598d4(30) -> 0",
          "call Bg_ComputeTimedValuePrimary() -> 0", "call UiLists_ClearBoth() -> 0",
          "call GameFlags_Assign(0x800000, 0, 0) -> 0", "call GameFlags_SetField0x110(0) -> 0",
          "call Main_SetState(30) -> 0"},
         30},
        {80,
         [](Flow& f) { f.answer(0x02159C84, 5); },
         {"load u32 0x2310000 -> 0", "call 0x2159c84(0) -> 5"},
         80},
        {90,
         [](Flow& f) {
             // 0x215a148 gets the record's first word. Overlay 12 is unloaded, and
             // GameHeap_LoadOverlayInfo(12) is called, only when Overlay_IsLoaded answers 1.
             f.answer(0x0215A148, 30);
             f.answer("Overlay_IsLoaded"_at, 1);
         },
         {"load u32 0x2310000 -> 0", "call 0x215a148(0) -> 30", "call 0x21598d4(30) -> 0",
          "call Overlay_IsLoaded(12) -> 1", "call Overlay_Unload(12) -> 0",
          "call GameHeap_LoadOverlayInfo(12) -> 0", "call Main_SetState(30) -> 0"},
         30},
        {90,
         [](Flow& f) { f.answer(0x0215A148, 30); },
         {"load u32 0x2310000 -> 0", "call 0x215a148(0) -> 30", "call 0x21598d4(30) -> 0",
          "call Overlay_IsLoaded(12) -> 0", "call Main_SetState(30) -> 0"},
         30},
        {25, {}, {}, 25},
        {0xFFFFFFFF, {}, {}, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        Flow flow;
        // An empty std::function is skipped, so cases with {} use the default answers.
        if (c.setup) c.setup(flow);
        // Every state in this table returns 0.
        EXPECT_EQ(flow.scene_pass(c.state), 0u);
        EXPECT_EQ(flow.actions(), c.actions) << c.state;
        // The tail stores the state after the pass's own changes.
        EXPECT_EQ(flow.host.rec.peek(state_word), c.state_after) << c.state;
    }
}

TEST(SceneRun, TailOnEveryPath) {
    for (const u32 mode : {3u, 11u}) {
        Flow flow;
        flow.answer("MapArc_GetCurrentMode"_at, mode);
        // State 21 advances to 22 before the tail. The tail reads 22 back and stores it at
        // 0x2320000, and with mode 11 it skips DateUi_SelectNightStyle.
        flow.scene_pass(21);
        const Log& log = flow.host.rec.log();
        // The full log ends with the depth decrement, so its last 6 lines for mode 11, or 7
        // otherwise, are exactly the tail.
        const Log tail(log.end() - (mode == 11 ? 6 : 7), log.end());
        Log expected{"call GameFlags_ConfigureField0x90() -> 0",
                     "call Main_GetStateAtDepth() -> 22", "store u32 0x2320000 = 22",
                     "call MapArc_GetCurrentMode() -> " + std::to_string(mode)};
        if (mode != 11) expected.push_back("call DateUi_SelectNightStyle() -> 0");
        expected.push_back("call Bg_DispatchState() -> 0");
        expected.push_back("call Main_DecStateDepth() -> 0");
        EXPECT_EQ(tail, expected) << mode;
    }
}

// State 50 starts with Projection_SetCallback(0). It then either fades only screen 1 to black and
// moves to 60, or fades both screens and advances to 51. With flag 1 set, state field 4 decides: 5
// fades one screen, while 18 and 12 fade both. With the flag clear, GameFlags_SetBitRange and then
// StateLogic_UpdateData_dd4dc decide, or else the current char id: a char id of 4 fades screen 1,
// and also screen 2 when the mode is 11.
TEST(SceneRun, FadeOutChoice) {
    using Setup = std::function<void(Flow&)>;
    const Log both_to_black{"call ScreenFade_ToBlack(1, 10) -> 0",
                            "call ScreenFade_ToBlack(2, 10) -> 0",
                            "call Main_AdvanceStateSequence() -> 0"};
    // Puts the callback reset first and the given tail last, so the cases that fade both screens
    // share the same three closing lines.
    const auto with = [](Log head, const Log& tail) {
        head.insert(head.begin(), "call Projection_SetCallback(0) -> 0");
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct {
        Setup setup;
        Log actions;
        u32 state_after;
    } cases[] = {
        {[](Flow& f) {
             f.host.flags = {{1, 0}};
             f.answer("GameFlow_GetStateField4"_at, 5);
         },
         with({"call GameFlags_Test(1, 0) -> 1", "call GameFlow_GetStateField4() -> 5",
               "call GameFlow_GetStateField4() -> 5", "call ScreenFade_ToBlack(1, 10) -> 0",
               "call Main_SetState(60) -> 0"},
              {}),
         60},
        {[](Flow& f) {
             f.host.flags = {{1, 0}};
             // Field 18 is read only once, while 5 and 12 are read a second time before the fade.
             f.answer("GameFlow_GetStateField4"_at, 18);
         },
         with({"call GameFlags_Test(1, 0) -> 1", "call GameFlow_GetStateField4() -> 18"},
              both_to_black),
         51},
        {[](Flow& f) {
             f.host.flags = {{1, 0}};
             f.answer("GameFlow_GetStateField4"_at, 12);
         },
         with({"call GameFlags_Test(1, 0) -> 1", "call GameFlow_GetStateField4() -> 12",
               "call GameFlow_GetStateField4() -> 12"},
              both_to_black),
         51},
        {[](Flow& f) {
             f.answer("GameFlags_SetBitRange"_at, 1);
             f.answer("StateLogic_UpdateData_dd4dc"_at, 1);
         },
         with({"call GameFlags_Test(1, 0) -> 0", "call GameFlags_SetBitRange() -> 1",
               "call StateLogic_UpdateData_dd4dc() -> 1", "call ScreenFade_ToBlack(1, 10) -> 0",
               "call Main_SetState(60) -> 0"},
              {}),
         60},
        {[](Flow& f) { f.answer("GameFlags_SetBitRange"_at, 1); },
         with({"call GameFlags_Test(1, 0) -> 0", "call GameFlags_SetBitRange() -> 1",
               "call StateLogic_UpdateData_dd4dc() -> 0"},
              both_to_black),
         51},
        {[](Flow& f) {
             f.answer("MapArc_GetCurrentCharId"_at, 4);
             f.answer("MapArc_GetCurrentMode"_at, 11);
         },
         with({"call GameFlags_Test(1, 0) -> 0", "call GameFlags_SetBitRange() -> 0",
               "call MapArc_GetCurrentCharId() -> 4", "call ScreenFade_ToBlack(1, 10) -> 0",
               "call MapArc_GetCurrentMode() -> 11", "call ScreenFade_ToBlack(2, 10) -> 0",
               "call Main_SetState(60) -> 0"},
              {}),
         60},
        {[](Flow& f) { f.answer("MapArc_GetCurrentCharId"_at, 4); },
         with({"call GameFlags_Test(1, 0) -> 0", "call GameFlags_SetBitRange() -> 0",
               "call MapArc_GetCurrentCharId() -> 4", "call ScreenFade_ToBlack(1, 10) -> 0",
               "call MapArc_GetCurrentMode() -> 0", "call Main_SetState(60) -> 0"},
              {}),
         60},
        {[](Flow&) {},
         with({"call GameFlags_Test(1, 0) -> 0", "call GameFlags_SetBitRange() -> 0",
               "call MapArc_GetCurrentCharId() -> 0"},
              both_to_black),
         51},
    };
    for (const auto& c : cases) {
        Flow flow;
        c.setup(flow);
        flow.scene_pass(50);
        EXPECT_EQ(flow.actions(), c.actions);
        EXPECT_EQ(flow.host.states[1], c.state_after);
    }
}

// State 51 checks screen 1 and then screen 2, stopping at the first active fade. Only when both
// are idle does it tear the scene systems down and return 2; the state stays 51 in every case.
TEST(SceneRun, StateFiftyOneFinishesOnceBothFadesAreIdle) {
    const struct {
        std::vector<CallAnswer> fades;
        u32 result;
    } cases[] = {
        {{{1, {}}}, 0},
        {{{0, {}}, {1, {}}}, 0},
        {{{0, {}}, {0, {}}}, 2},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.answer_in_turn("ScreenFade_IsActive"_at, c.fades);
        EXPECT_EQ(flow.scene_pass(51), c.result);
        EXPECT_EQ(flow.called("Mod2049a04_TeardownSceneSystems"), c.result != 0);
        // One fade check per listed answer shows that the checks stop at the first active screen.
        EXPECT_EQ(flow.calls_of("ScreenFade_IsActive").size(), c.fades.size());
        EXPECT_EQ(flow.host.states[1], 51u);
    }

    // The code reaches Top_Run through the flow routine's leave.
    Flow flow;
    // Setting states[1] to 51 and dispatching Scene_Run directly shows the routine's own enter and
    // leave lines around the pass, with its result 2 reaching the caller.
    flow.host.states[1] = 51;
    EXPECT_EQ(dispatch_flow_call(flow.ctx, routine_address("Scene_Run"), {}), 2u);
    EXPECT_EQ(flow.host.rec.log().front(), "enter Scene_Run()");
    EXPECT_EQ(flow.host.rec.log().back(), "leave Scene_Run() -> 2");
}

}  // namespace
}  // namespace km
