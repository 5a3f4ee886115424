// Scene_Run's set-up: the scene record, the map selection, the music and a second set-up.

#include <gtest/gtest.h>

#include <optional>

#include "scene_flow_fixture.hpp"

namespace km {
namespace {

using test::CallAnswer;
using namespace test::scene_flow;
using namespace routine_literals;

// State 0 first calls the save-clock routine and advances the state sequence twice, then runs the
// set-up. The full recorded log here includes the depth calls and the tail, which reads the state
// back as 20, stores it at 0x2320000 and ends with the background dispatch.
TEST(SceneRun, StateZeroSetsUpAndEndsInTwenty) {
    Flow flow;
    EXPECT_EQ(flow.scene_pass(0), 0u);
    EXPECT_EQ(flow.host.rec.log(),
              (Log{
                  "call Main_IncStateDepth() -> 0",
                  "call Main_GetStateAtDepth() -> 0",
                  "call Mod2049a04_EnterSceneSaveClock() -> 0",
                  "call Main_AdvanceStateSequence() -> 0",
                  "call Main_AdvanceStateSequence() -> 0",
                  "call Gfx_SetBgVisibleFlag(1, 0, 1) -> 0",
                  "call Gfx_SetBgVisibleFlag(1, 0, 0) -> 0",
                  "call MapArc_GetActiveCharIdAndMode(0, [0], [0xffffffff]) -> 0, read back [0] "
                  "[0xffffffff]",
                  "call GameState_SetPointer(0) -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call ScreenFade_ToClear(1, 10, 0) -> 0",
                  "call ScreenFade_ToClear(2, 10, 0) -> 0",
                  "call Mod2049a04_IsIdInTables(0) -> 0",
                  "call Main_SetState(20) -> 0",
                  "call GameFlags_ConfigureField0x90() -> 0",
                  "call Main_GetStateAtDepth() -> 20",
                  "store u32 0x2320000 = 20",
                  "call MapArc_GetCurrentMode() -> 0",
                  "call DateUi_SelectNightStyle() -> 0",
                  "call Bg_DispatchState() -> 0",
                  "call Main_DecStateDepth() -> 0",
              }));

    // State 1 advances once before the same set-up.
    flow.scene_pass(1);
    // Only the second pass is counted: the first pass's two advances and its save-clock call are
    // not seen here.
    EXPECT_EQ(flow.calls_of("Main_AdvanceStateSequence").size(), 1u);
    EXPECT_FALSE(flow.called("Mod2049a04_EnterSceneSaveClock"));
    // state_word holds 20 again because the tail stores the state the pass ended in.
    EXPECT_EQ(flow.host.rec.peek(state_word), 20u);
}

TEST(SceneRun, SetUpAScene) {
    Flow flow;
    // The lookup returns scene 9 and reads back 14 and 5 into its two out-words. 5 goes to
    // GameState_SetPointer, and 14 goes to the day event, the scene audio, the UI mode and the
    // state logic.
    flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{14}, {5}}});
    flow.answer("MapArc_GetCurrentMode"_at, 3);
    // With flag 1 clear, the mode 3 and the scene 9 go to the event load. Its answer reaches
    // Mod2049a04_ApplyMapSelection unchanged, with no lookup before it, because mode 3 with music
    // 14 keeps the event.
    flow.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    flow.answer("GameFlags_GetField0x0"_at, 4);
    flow.answer("GameClock_GetHour"_at, 13);
    // TimePeriod_FromHour is given the hour 13. Its answer 2 follows the year, month and day as
    // the state logic's fourth argument, ahead of music 14 and scene 9.
    flow.answer("TimePeriod_FromHour"_at, 2);
    flow.answer("GameClock_GetYear"_at, 2008);
    flow.answer("GameClock_GetMonth"_at, 4);
    flow.answer("GameClock_GetDay"_at, 1);
    // Answer 1 adds Transform_SetContextEnabled(1) just before the move to state 20. With the
    // default 0 in the state-0 test, no such call appears.
    flow.answer("Mod2049a04_IsIdInTables"_at, 1);
    flow.scene_pass(2);
    EXPECT_EQ(flow.actions(),
              (Log{
                  "call Gfx_SetBgVisibleFlag(1, 0, 1) -> 0",
                  "call Gfx_SetBgVisibleFlag(1, 0, 0) -> 0",
                  "call MapArc_GetActiveCharIdAndMode(0, [0], [0xffffffff]) -> 9, read back [14] "
                  "[5]",
                  "call GameState_SetPointer(5) -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call MapArc_GetCurrentMode() -> 3",
                  "call GameFlags_Test(1, 0) -> 0",
                  "call Schedule_DispatchEventLoad(3, 9) -> 0xab0123",
                  "call Mod2049a04_ApplyMapSelection([0xab0123], 0) -> 0, read back [0xab0123]",
                  "call GameFlags_GetField0x0() -> 4",
                  "call GameFlags_PushField0x4(4) -> 0",
                  "call GameFlags_SetField0x0(0xffffffff) -> 0",
                  "call DayEvent_GetResultIdForSlotEvent(14, 4) -> 0",
                  "call GameSnd_PlaySceneAudio(14, 0, 105) -> 0",
                  "call GameFlags_Test(1, 0) -> 0",
                  "call Schedule_IncrementPrimaryNormalCounters(4) -> 0",
                  "call ColorMath_ComputeRampWrapper() -> 0",
                  "call FlowState_SetFlag0x20AndNotify() -> 0",
                  "call UiMain_UpdateMode(14, 0) -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call GameClock_GetHour() -> 13",
                  "call TimePeriod_FromHour(13) -> 2",
                  "call GameClock_GetYear() -> 2008",
                  "call GameClock_GetMonth() -> 4",
                  "call GameClock_GetDay() -> 1",
                  "call StateLogic_UpdateDataTau_dc9f8(2008, 4, 1, 2, 14, 9) -> 0",
                  "call EventLogic_SetRecordFlagPrimary(1024, 1) -> 0",
                  "call SaveSlot_ClearWord_Ofs0x50() -> 0",
                  "call Mod2049a04_IsIdInTables(9) -> 1",
                  "call Transform_SetContextEnabled(1) -> 0",
                  "call Main_SetState(20) -> 0",
              }));
}

TEST(SceneRun, SetUpWithTheRandomSelectionAndMusic16) {
    // Flag 1 makes the mode 1 and, with state field 9, the random selection the scene's event;
    // music 16 clears the state logic's data and may lock the scene's audio.
    Flow flow;
    // Setting flag 1 makes GameFlags_Test(1, 0) answer 1, so the event load gets mode 1 instead of
    // the map's mode 0.
    flow.host.flags = {{1, 0}};
    // A read-back pointer word of 0xFFFFFFFF reaches GameState_SetPointer as 0 in the set-up.
    flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{16}, {0xFFFFFFFF}}});
    flow.answer("GameFlow_GetStateField4"_at, 9);
    flow.answer("TextRes_GetRandomSelection"_at, 33);
    flow.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    // The lookup gets music 16 and 0xffffffab, which is the byte 0xAB from bits 16-23 of the event
    // word 0x00AB0123, sign-extended. Answering key leaves the event word as it was.
    flow.answer("StateLogic_CalculateData_dd2e8"_at, key);
    flow.answer("GameFlags_GetField0x0"_at, 4);
    // Answer 1 adds the audio lock and a second scene-audio call with 0xffffffff after the
    // counters.
    flow.answer("StateLogic_ClearDataPi_dd750"_at, 1);
    flow.scene_pass(2);
    const Log actions = flow.actions();
    const Log expected_start{
        "call Gfx_SetBgVisibleFlag(1, 0, 1) -> 0",
        "call Gfx_SetBgVisibleFlag(1, 0, 0) -> 0",
        "call MapArc_GetActiveCharIdAndMode(0, [0], [0xffffffff]) -> 9, read back [16] "
        "[0xffffffff]",
        "call GameState_SetPointer(0) -> 0",
        "call GameFlow_GetStateField4() -> 9",
        "call GameFlags_GetField0x0() -> 4",
        "call TextRes_UpdateRandomSelection() -> 0",
        "call MapArc_GetCurrentMode() -> 0",
        "call GameFlags_Test(1, 0) -> 1",
        "call GameFlow_GetStateField4() -> 9",
        "call TextRes_GetRandomSelection() -> 33",
        "call Schedule_DispatchEventLoad(1, 33) -> 0xab0123",
        "call StateLogic_CalculateData_dd2e8(16, 0xffffffab) -> 85",
        "call Mod2049a04_ApplyMapSelection([0xab0123], 0) -> 0, read back [0xab0123]",
        "call GameFlags_GetField0x0() -> 4",
        "call GameFlags_PushField0x4(4) -> 0",
        "call GameFlags_SetField0x0(0xffffffff) -> 0",
        "call DayEvent_GetResultIdForSlotEvent(16, 4) -> 0",
        "call GameSnd_PlaySceneAudio(16, 0, 105) -> 0",
        "call GameFlags_Test(1, 0) -> 1",
        "call GameFlow_GetStateField4() -> 9",
        "call Schedule_IncrementPrimaryCounters(4) -> 0",
        "call StateLogic_ClearDataPi_dd750(9, 0) -> 1",
        "call GameSnd_SetSceneAudioLock(3) -> 0",
        "call GameSnd_PlaySceneAudio(0xffffffff, 0, 105) -> 0",
        "call ColorMath_ComputeRampWrapper() -> 0",
        "call UiMain_UpdateMode(16, 0) -> 0",
        "call GameFlow_GetStateField4() -> 9",
    };
    // Asserted first so that the prefix copy below never runs past the end of the actions.
    ASSERT_GE(actions.size(), expected_start.size());
    // Only the start is compared; the later calls are checked one routine at a time below.
    EXPECT_EQ(Log(actions.begin(), actions.begin() + expected_start.size()), expected_start);
    // The event's own scene, not the random selection, goes to the state logic.
    EXPECT_EQ(flow.calls_of("StateLogic_UpdateDataTau_dc9f8"),
              (Log{"call StateLogic_UpdateDataTau_dc9f8(0, 0, 0, 0, 16, 9) -> 0"}));
    // Answer 0 here, so no Transform_SetContextEnabled call follows.
    EXPECT_EQ(flow.calls_of("Mod2049a04_IsIdInTables"),
              (Log{"call Mod2049a04_IsIdInTables(9) -> 0"}));
}

TEST(SceneRun, SetUpWithoutTheMusicWord) {
    // An absent word goes to the game as an unknown argument and matches no tested value.
    Flow flow;
    // Absent read-backs show as ? in every call that takes them.
    flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{std::nullopt}, {std::nullopt}}});
    flow.answer("MapArc_GetCurrentMode"_at, 20);
    flow.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    flow.scene_pass(2);
    Log unknown;
    // Collects every action line that has an unknown argument, in order.
    for (const std::string& line : flow.actions())
        if (line.find('?') != std::string::npos) unknown.push_back(line);
    EXPECT_EQ(unknown, (Log{
                           "call MapArc_GetActiveCharIdAndMode(0, [0], [0xffffffff]) -> 9, read "
                           "back [?] [?]",
                           "call GameState_SetPointer(?) -> 0",
                           "call DayEvent_GetResultIdForSlotEvent(?, 0) -> 0",
                           "call GameSnd_PlaySceneAudio(?, 0, 105) -> 0",
                           "call UiMain_UpdateMode(?, 0) -> 0",
                           "call StateLogic_UpdateDataTau_dc9f8(0, 0, 0, 0, ?, 9) -> 0",
                       }));
    // Mode 20 with an unknown music word replaces the event's low 16 bits with 0x008e, so
    // 0x00AB0123 becomes 0xab008e. Mode 20 with music 3 does the same in MapSelection.
    EXPECT_EQ(flow.calls_of("Mod2049a04_ApplyMapSelection"),
              (Log{"call Mod2049a04_ApplyMapSelection([0xab008e], 0) -> 0, read back [0xab008e]"}));
    // With an unknown music word, none of these routines is called.
    for (const std::string_view routine :
         {"StateLogic_CalculateData_dd2e8", "Schedule_IncrementPrimaryNormalCounters",
          "StateLogic_ClearDataPi_dd750", "FlowState_SetFlag0x20AndNotify",
          "ItemDb_StoreQueuedValue", "EventLogic_SetRecordFlagPrimary"})
        EXPECT_FALSE(flow.called(routine)) << routine;
}

// Mod2049a04_ApplyMapSelection gets the event word with its low 16 bits either kept or replaced.
// In these cases its second argument is 1 only for mode 11 with music 16 or 17 in set-up, or with
// music 17 in re-setup. Music 16 outside mode 11 asks the lookup first. Answer key keeps the
// event, while answers 1 and 2 lead to a second lookup without arguments, whose low half replaces
// the event's: 0x44449999 gives 0x12fe9999.
TEST(SceneRun, MapSelection) {
    const u32 event = 0x12FE3456;  // bits 16-23 are -2
    const struct {
        u32 state;  // 2: set-up, 10: re-setup
        u32 mode;
        bool flag1;
        std::optional<u32> music;
        std::vector<CallAnswer> lookups;  // StateLogic_CalculateData_dd2e8
        Log calls;                        // of the lookup and of Mod2049a04_ApplyMapSelection
    } cases[] = {
        {2,
         11,
         false,
         16,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe012c], 1) -> 0, read back [0x12fe012c]"}},
        {2,
         11,
         false,
         17,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe012c], 1) -> 0, read back [0x12fe012c]"}},
        // Flag 1 makes the mode 1: no longer 11.
        {2,
         11,
         true,
         3,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe3456], 0) -> 0, read back [0x12fe3456]"}},
        {2,
         3,
         false,
         16,
         {{key, {}}},
         {"call StateLogic_CalculateData_dd2e8(16, 0xfffffffe) -> 85",
          "call Mod2049a04_ApplyMapSelection([0x12fe3456], 0) -> 0, read back [0x12fe3456]"}},
        {2,
         20,
         false,
         16,
         {{1, {}}, {0x44449999, {}}},
         {"call StateLogic_CalculateData_dd2e8(16, 0xfffffffe) -> 1",
          "call StateLogic_CalculateData_dd2e8() -> 0x44449999",
          "call Mod2049a04_ApplyMapSelection([0x12fe9999], 0) -> 0, read back [0x12fe9999]"}},
        {2,
         20,
         false,
         17,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe00d5], 0) -> 0, read back [0x12fe00d5]"}},
        {2,
         20,
         false,
         3,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe008e], 0) -> 0, read back [0x12fe008e]"}},
        {2,
         3,
         false,
         3,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe3456], 0) -> 0, read back [0x12fe3456]"}},
        {10,
         11,
         false,
         17,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe012c], 1) -> 0, read back [0x12fe012c]"}},
        {10,
         20,
         false,
         17,
         {},
         {"call Mod2049a04_ApplyMapSelection([0x12fe3456], 0) -> 0, read back [0x12fe3456]"}},
        {10,
         3,
         false,
         16,
         {{2, {}}, {0x0102, {}}},
         {"call StateLogic_CalculateData_dd2e8(16, 0xfffffffe) -> 2",
          "call StateLogic_CalculateData_dd2e8() -> 258",
          "call Mod2049a04_ApplyMapSelection([0x12fe0102], 0) -> 0, read back [0x12fe0102]"}},
    };
    // Set-up with mode 20 also replaces the low half for music 17 and 3, whereas re-setup with
    // mode 20 and music 17 keeps the event.
    for (const auto& c : cases) {
        Flow flow;
        if (c.flag1) flow.host.flags = {{1, 0}};
        // Scene 9 with pointer word 0; only the music word varies from case to case.
        flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{c.music}, {0}}});
        flow.answer("MapArc_GetCurrentMode"_at, c.mode);
        flow.answer("Schedule_DispatchEventLoad"_at, event);
        // Without listed lookups, the routine keeps its default answer.
        if (!c.lookups.empty()) flow.answer_in_turn("StateLogic_CalculateData_dd2e8"_at, c.lookups);
        flow.scene_pass(c.state);
        // Lookup lines come first, then the map-selection line, matching the order in which each
        // case lists its calls.
        Log calls = flow.calls_of("StateLogic_CalculateData_dd2e8");
        for (const std::string& line : flow.calls_of("Mod2049a04_ApplyMapSelection"))
            calls.push_back(line);
        // value_or(99) only labels the message; every case has a music word.
        EXPECT_EQ(calls, c.calls) << c.state << " " << c.mode << " " << c.music.value_or(99);
    }
}

// Set-up turns a pointer word of 0xFFFFFFFF into 0, while re-setup passes it on as read. 5 and an
// absent word pass unchanged in both, and scene 0 or 9 makes no difference.
TEST(SceneRun, PointerWordOfTheMapLookup) {
    const struct {
        std::optional<u32> read_back;
        std::string set_up;
        std::string re_set_up;
    } cases[] = {{0xFFFFFFFF, "0", "0xffffffff"}, {5, "5", "5"}, {std::nullopt, "?", "?"}};
    for (const auto& c : cases) {
        for (const u32 state : {2u, 10u}) {
            for (const u32 scene : {0u, 9u}) {
                Flow flow;
                flow.answer("MapArc_GetActiveCharIdAndMode"_at, {scene, {{16}, {c.read_back}}});
                flow.scene_pass(state);
                const std::string& argument = state == 2 ? c.set_up : c.re_set_up;
                EXPECT_EQ(flow.calls_of("GameState_SetPointer"),
                          (Log{"call GameState_SetPointer(" + argument + ") -> 0"}));
                // The set-up passes the same word on for music 16.
                Log passed_on;
                // Only set-up with scene 9 calls ClearDataPi here, with the word
                // GameState_SetPointer received as its second argument.
                if (state == 2 && scene == 9)
                    passed_on.push_back("call StateLogic_ClearDataPi_dd750(9, " + argument +
                                        ") -> 0");
                EXPECT_EQ(flow.calls_of("StateLogic_ClearDataPi_dd750"), passed_on);
            }
        }
    }
}

// Re-setup with scene 0 resets the scene systems, passes the pointer word 0xFFFFFFFF unchanged,
// fades both screens to clear and moves to state 20, with no map selection in between.
TEST(SceneRun, ReSetUp) {
    Flow flow;
    flow.answer("MapArc_GetActiveCharIdAndMode"_at, {0, {{14}, {0xFFFFFFFF}}});
    flow.scene_pass(10);
    EXPECT_EQ(flow.actions(),
              (Log{
                  "call Mod2049a04_ResetSceneSystems() -> 0",
                  "call MapArc_GetActiveCharIdAndMode(0, [0], [0xffffffff]) -> 0, read back [14] "
                  "[0xffffffff]",
                  "call GameState_SetPointer(0xffffffff) -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call ScreenFade_ToClear(1, 10, 0) -> 0",
                  "call ScreenFade_ToClear(2, 10, 0) -> 0",
                  "call Main_SetState(20) -> 0",
              }));

    // With a scene: flag 1 makes the mode 1 and, with state field 9, replaces the scene itself.
    Flow scene;
    scene.host.flags = {{1, 0}};
    scene.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{14}, {5}}});
    scene.answer("MapArc_GetCurrentMode"_at, 3);
    // The three reads of state field 4 answer 0, 9 and 0 in turn. Only the second, right after the
    // flag test, sees 9, which makes the random selection 33 the scene given to the event load.
    scene.answer_in_turn("GameFlow_GetStateField4"_at, {{0, {}}, {9, {}}, {0, {}}});
    scene.answer("TextRes_GetRandomSelection"_at, 33);
    scene.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    scene.answer("GameFlags_GetField0x0"_at, 4);
    // Re-setup makes no clock or state-logic update and no IsIdInTables call, and it sets field
    // 0x0 only after the counters.
    scene.scene_pass(10);
    EXPECT_EQ(scene.actions(),
              (Log{
                  "call Mod2049a04_ResetSceneSystems() -> 0",
                  "call MapArc_GetActiveCharIdAndMode(0, [0], [0xffffffff]) -> 9, read back [14] "
                  "[5]",
                  "call GameState_SetPointer(5) -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call MapArc_GetCurrentMode() -> 3",
                  "call GameFlags_Test(1, 0) -> 1",
                  "call GameFlow_GetStateField4() -> 9",
                  "call TextRes_GetRandomSelection() -> 33",
                  "call Schedule_DispatchEventLoad(1, 33) -> 0xab0123",
                  "call Mod2049a04_ApplyMapSelection([0xab0123], 0) -> 0, read back [0xab0123]",
                  "call GameFlags_GetField0x0() -> 4",
                  "call GameFlags_PushField0x4(4) -> 0",
                  "call DayEvent_GetResultIdForSlotEvent(1, 4) -> 0",
                  "call GameFlags_Test(1, 0) -> 1",
                  "call GameFlow_GetStateField4() -> 0",
                  "call Schedule_IncrementPrimaryNormalCounters(4) -> 0",
                  "call GameFlags_SetField0x0(0xffffffff) -> 0",
                  "call GameSnd_PlaySceneAudio(14, 0, 105) -> 0",
                  "call ColorMath_ComputeRampWrapper() -> 0",
                  "call UiMain_UpdateMode(14, 0) -> 0",
                  "call Main_SetState(20) -> 0",
              }));

    // Without a slot the day's event is not counted.
    Flow no_slot;
    no_slot.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{14}, {5}}});
    no_slot.answer("GameFlags_GetField0x0"_at, 0xFFFFFFFF);
    no_slot.scene_pass(10);
    for (const std::string_view routine :
         {"GameFlags_PushField0x4", "DayEvent_GetResultIdForSlotEvent",
          "Schedule_IncrementPrimaryNormalCounters"})
        EXPECT_FALSE(no_slot.called(routine)) << routine;
    // Setting field 0x0 does not depend on the slot answer.
    EXPECT_TRUE(no_slot.called("GameFlags_SetField0x0"));
}

}  // namespace
}  // namespace km
