/*
 * Checks the native bodies of Top_BootOverlays, Scene_Run and finish_scene, mostly one pass at a
 * time against a recording host that logs each call, load and store as a text line, and then end
 * to end on the guest machine with logging stubs. Flow ties a StackFlowHost to a FlowContext built
 * from scene_code(), whose words send the game's literal-pool addresses to the tests' own counter,
 * record and state words. A pass sets the state one level below the starting depth, clears the
 * log, runs the body once and leaves the log for actions(), calls_of() and called() to slice.
 * Answers installed on the host before a pass decide which branch each body takes, and unanswered
 * calls log 0. The machine tests place the state stack, the fade records and the stubs at fixed
 * guest addresses and compare the stubs' call records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "natives/flow/dispatch.hpp"
#include "natives/flow/routines.hpp"
#include "natives/flow/scene_flow.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/machine_fixture.hpp"
#include "support/recording_flow_host.hpp"
#include "support/stack_flow_host.hpp"

namespace km {
namespace {

using Log = std::vector<std::string>;
using Words = std::vector<std::optional<u32>>;
using test::CallAnswer;
using test::RecordingFlowHost;

using namespace routine_literals;

// The game's words as the tests place them: the boot counter (K) and overlay (O), the scene
// record (R), the key of the music-16 selection (M), the palette colour (C, the low half of its
// word), the overlay state 90 unloads (V) and the word that gets the scene's state (T).
constexpr u32 counter = 0x02300000;
// Overlay the boot body loads in state 1 and unloads in state 6; the logs show it as
// Overlay_Load(7) and Overlay_Unload(7).
constexpr u32 boot_overlay = 7;
// Base of the scene record: state 22 stores the scene at +8, the music at +12 and 0 at +20, state
// 30 reads +8, +16 and +32, state 41 reads +28, and states 80 and 90 read +0.
constexpr u32 record = 0x02310000;
// The lookup answer that leaves the map selection as it is; 0x55 shows in the logs as 85.
constexpr u32 key = 0x55;
// State 90 asks Overlay_IsLoaded(12) and, on 1, unloads it and calls GameHeap_LoadOverlayInfo(12).
constexpr u32 sub_overlay = 12;
// The tail stores the state it reads at the end of each pass here, so peeking it gives the state a
// pass left behind.
constexpr u32 state_word = 0x02320000;

// Built once as a function-local static and shared by every FlowContext, recording and machine
// alike; each pair sends the address of a word the code loads to the value the tests want there.
// The palette word 0xABCD7C1F keeps only its low half as the colour: 0x7C1F is the 31775 that
// GXS_LoadBGPltt logs.
const FlowCode& scene_code() {
    static const FlowCode code = test::make_flow_code({{0x0204B0B8, counter},
                                                       {0x0204B0BC, boot_overlay},
                                                       {0x0204AEF4, record},
                                                       {0x0204AEF8, key},
                                                       {0x0204AEFC, 0xABCD7C1F},
                                                       {0x0204AF00, sub_overlay},
                                                       {0x0204AF04, state_word}});
    return code;
}

// Harness for one body: its member functions install answers, run a single pass from a chosen
// state and slice the resulting log.
struct Flow {
    test::StackFlowHost host;  // the bodies run one level below its starting depth
    // Declared after host so that host is already constructed when ctx is built from it; members
    // initialise in declaration order.
    FlowContext ctx{scene_code(), host};

    // A fixed result for every call to the routine at this address, for the whole life of the
    // Flow.
    void answer(u32 address, u32 result) { host.rec.answer(address, result); }
    void answer(u32 address, CallAnswer answer) { host.rec.answer(address, std::move(answer)); }
    // Results handed out one per call in the given order, for routines a pass calls more than once
    // with different outcomes, such as GameFlow_GetStateField4 in the re-setup.
    void answer_in_turn(u32 address, std::vector<CallAnswer> answers) {
        host.rec.answer_in_turn(address, std::move(answers));
    }

    // One pass of a body from `state`, with a fresh log; the body's result.
    u32 boot_pass(u32 state) {
        // states[1] is the slot the bodies read as the current state, so writing it picks which
        // case runs; a pass that changes state leaves the new value there, which is how the
        // multi-pass loops resume.
        host.states[1] = state;
        // Drops the previous pass's lines so actions() and calls_of() see this pass alone; answers
        // installed earlier stay in place, as the boot loop relies on.
        host.rec.take_log();
        // Calls the body directly rather than through dispatch, so no enter or leave lines appear;
        // the dereference expects the body to give a result for every state it is run from.
        return *run_boot_overlays(ctx, {});
    }
    u32 scene_pass(u32 state) {
        host.states[1] = state;
        host.rec.take_log();
        return *run_scene(ctx, {});
    }

    // The pass's actions: what the log holds between the frame's state read and the tail (for
    // Scene_Run) or the frame's close (for Top_BootOverlays), the closing Main_SetState included.
    Log actions() const {
        // The first two lines are the frame's own, the depth increment and the state read, and are
        // never part of the actions.
        const Log& log = host.rec.log();
        const auto tail = std::ranges::find_if(log, [](const std::string& line) {
            return line.starts_with("call GameFlags_ConfigureField0x90()") ||
                   line.starts_with("call Main_DecStateDepth()");
        });
        // A tail at index 0 or 1, or a log shorter than two lines with no tail, gives an empty
        // list instead of a reversed range; a missing tail takes everything to the end. Boot state
        // 7 logs nothing between the state read and Main_DecStateDepth, so its slice is empty.
        return tail - log.begin() < 2 ? Log{} : Log(log.begin() + 2, tail);
    }
    // The lines of the log that call the routine.
    Log calls_of(std::string_view routine) const {
        // Matching the name followed by '(' keeps a query from catching longer names:
        // calls_of("GameFlags_Set") would not pick up GameFlags_SetField0x0 lines. The whole log
        // is scanned, frame lines included.
        Log lines;
        const std::string prefix = "call " + std::string(routine) + "(";
        for (const std::string& line : host.rec.log())
            if (line.starts_with(prefix)) lines.push_back(line);
        return lines;
    }
    // True when the pass logged at least one call to the routine, whatever its arguments or
    // result.
    bool called(std::string_view routine) const { return !calls_of(routine).empty(); }
};

// ---- Top_BootOverlays

TEST(BootOverlays, EachStateAgainstItsTraffic) {
    // Each row runs one pass of the boot body from state, with the completion poll at 0x02161528
    // answering poll and K preset to passes. Read together: 0 zeroes K, 1 loads the overlay and
    // starts it, 2 waits on the poll, 3 runs the step with K, 4 waits and then either raises K
    // from 1 to 2 and goes back to 3 or advances once K is 2, 5 finishes, 6 waits and then unloads
    // and returns 1, and 7 does nothing.
    const struct {
        u32 state;
        // Answer of the completion poll for every call within the pass.
        u32 poll;
        u32 passes;  // the counter at K
        Log actions;
        // What the body returns: 1 only on the pass of state 6 that unloads the overlay.
        u32 result;
        // K after the pass; it changes only in state 0, which zeroes it (from 9 in that row), and
        // in state 4.
        u32 passes_after;
    } cases[] = {
        {0, 0, 9, {"store u32 0x2300000 = 0", "call Main_AdvanceStateSequence() -> 0"}, 0, 0},
        {1,
         0,
         0,
         {"call Overlay_Load(7) -> 0", "call 0x2161674() -> 0",
          "call Main_AdvanceStateSequence() -> 0"},
         0,
         0},
        {2, 0, 0, {"call 0x2161528() -> 0"}, 0, 0},
        {2, 1, 0, {"call 0x2161528() -> 1", "call Main_AdvanceStateSequence() -> 0"}, 0, 0},
        {3,
         0,
         1,
         {"load u32 0x2300000 -> 1", "call 0x216168c(1) -> 0",
          "call Main_AdvanceStateSequence() -> 0"},
         0,
         1},
        {4, 0, 1, {"call 0x2161528() -> 0"}, 0, 1},
        {4,
         1,
         1,
         {"call 0x2161528() -> 1", "load u32 0x2300000 -> 1", "store u32 0x2300000 = 2",
          "call Main_SetState(3) -> 0"},
         0,
         2},
        {4,
         1,
         2,
         {"call 0x2161528() -> 1", "load u32 0x2300000 -> 2",
          "call Main_AdvanceStateSequence() -> 0"},
         0,
         2},
        {5, 0, 2, {"call 0x21616a8() -> 0", "call Main_AdvanceStateSequence() -> 0"}, 0, 2},
        // Not done yet: nothing is unloaded.
        {6, 0, 2, {"call 0x2161528() -> 0"}, 0, 2},
        {6,
         1,
         2,
         {"call 0x2161528() -> 1", "call Overlay_Unload(7) -> 0",
          "call SaveData_InvokeCallbackWithField1ec() -> 0"},
         1,
         2},
        {7, 1, 2, {}, 0, 2},
    };
    for (const auto& c : cases) {
        Flow flow;
        // States that do not poll ignore this answer, so every row can set it.
        flow.answer(0x02161528, c.poll);
        flow.host.rec.poke(counter, c.passes);
        // The state is streamed into the failure message, since several rows share a state.
        EXPECT_EQ(flow.boot_pass(c.state), c.result) << c.state;
        EXPECT_EQ(flow.actions(), c.actions) << c.state << " " << c.poll << " " << c.passes;
        EXPECT_EQ(flow.host.rec.peek(counter), c.passes_after) << c.state;
        const Log& log = flow.host.rec.log();
        // Whatever the state, each pass is framed by one depth increment and one decrement; the
        // size check keeps front() and back() on a log long enough to hold both.
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log.front(), "call Main_IncStateDepth() -> 0");
        EXPECT_EQ(log.back(), "call Main_DecStateDepth() -> 0");
    }
}

TEST(BootOverlays, FromStateZeroUntilDone) {
    Flow flow;
    flow.answer(0x02161528, 1);
    // 0xDEAD shows that state 0 resets K rather than counting on from whatever was there.
    flow.host.rec.poke(counter, 0xDEAD);
    std::vector<u32> results;
    Log steps;
    // With the poll always 1 the cycle takes eleven passes, states 0, 1, 2, 3, 4, 3, 4, 3, 4, 5,
    // 6, so ten results of 0 come before the 1; the cap of 20 ends the loop if no pass ever
    // returns nonzero.
    while (results.size() < 20 && (results.empty() || results.back() == 0)) {
        // Each pass resumes from the state the previous one left in states[1].
        results.push_back(flow.boot_pass(flow.host.states[1]));
        // The step calls of this pass only, since boot_pass cleared the log; gathered across
        // passes they show K as 0, 1 and 2.
        for (const std::string& line : flow.calls_of("0x216168c")) steps.push_back(line);
    }
    EXPECT_EQ(results, (std::vector<u32>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(steps,
              (Log{"call 0x216168c(0) -> 0", "call 0x216168c(1) -> 0", "call 0x216168c(2) -> 0"}));
    // K ends at 2: state 4 raised it twice, and the third arrival at state 4 found it already at 2
    // and advanced.
    EXPECT_EQ(flow.host.rec.peek(counter), 2u);
    // State 6 returns 1 without a state change, so the slot still holds 6.
    EXPECT_EQ(flow.host.states[1], 6u);
}

// ---- Scene_Run: set-up

TEST(SceneRun, StateZeroSetsUpAndEndsInTwenty) {
    // State 0 falls through: after Mod2049a04_EnterSceneSaveClock it advances to 1, which advances
    // to 2, and the set-up of state 2 runs in the same pass. With no answers the lookup returns
    // scene 0, which takes the short set-up: both screens fade to clear over 10 and the state
    // becomes 20.
    Flow flow;
    EXPECT_EQ(flow.scene_pass(0), 0u);
    // The whole log, frame included: after Main_SetState(20) the tail reads the state back, stores
    // it at T and calls the mode, night-style and background routines before the depth decrement.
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
    // The second pass reuses the same host after take_log, so only state 1's single advance is
    // counted.
    EXPECT_EQ(flow.calls_of("Main_AdvanceStateSequence").size(), 1u);
    EXPECT_FALSE(flow.called("Mod2049a04_EnterSceneSaveClock"));
    // T again holds 20, as state 1 ends where state 0 did.
    EXPECT_EQ(flow.host.rec.peek(state_word), 20u);
}

// A set-up with scene 9 takes the long path. The answers trace through: mode 3 and scene 9 give
// Schedule_DispatchEventLoad(3, 9); music 14 and the slot 4 from GameFlags_GetField0x0 go to
// DayEvent_GetResultIdForSlotEvent(14, 4); hour 13 becomes period 2; and the answered year, month
// and day with period 2, music 14 and scene 9 make up the arguments of
// StateLogic_UpdateDataTau_dc9f8.
TEST(SceneRun, SetUpAScene) {
    Flow flow;
    // A CallAnswer is the result followed by the words read back through the pointer arguments:
    // here 9, with 14 as the music word and 5 as the pointer word, which GameState_SetPointer then
    // receives.
    flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{14}, {5}}});
    flow.answer("MapArc_GetCurrentMode"_at, 3);
    // Mode 3 with music 14 leaves this event untouched on its way to Mod2049a04_ApplyMapSelection.
    flow.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    flow.answer("GameFlags_GetField0x0"_at, 4);
    flow.answer("GameClock_GetHour"_at, 13);
    flow.answer("TimePeriod_FromHour"_at, 2);
    flow.answer("GameClock_GetYear"_at, 2008);
    flow.answer("GameClock_GetMonth"_at, 4);
    flow.answer("GameClock_GetDay"_at, 1);
    // Without this answer of 1 the Transform_SetContextEnabled(1) line would be missing, as it is
    // in the state-0 log.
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
    // A flags entry makes GameFlags_Test answer 1 for that argument pair, here Test(1, 0); every
    // other pair answers 0.
    flow.host.flags = {{1, 0}};
    // Music 16 with pointer word 0xFFFFFFFF; the set-up passes 0 to GameState_SetPointer for that
    // word.
    flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{16}, {0xFFFFFFFF}}});
    // Field 9 on every read, so the random selection replaces the scene in the event load and the
    // non-Normal primary counters are picked.
    flow.answer("GameFlow_GetStateField4"_at, 9);
    flow.answer("TextRes_GetRandomSelection"_at, 33);
    // Bits 16-23 of 0xAB0123 are 0xAB; sign-extended they give the 0xffffffab that the music-16
    // lookup receives.
    flow.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    // Answering the key leaves the selection at 0xab0123.
    flow.answer("StateLogic_CalculateData_dd2e8"_at, key);
    flow.answer("GameFlags_GetField0x0"_at, 4);
    // A nonzero answer here adds GameSnd_SetSceneAudioLock(3) and a second scene-audio call with
    // 0xffffffff.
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
    // Checked first so the prefix slice below never runs past the end of the actions.
    ASSERT_GE(actions.size(), expected_start.size());
    EXPECT_EQ(Log(actions.begin(), actions.begin() + expected_start.size()), expected_start);
    // The event's own scene, not the random selection, goes to the state logic.
    EXPECT_EQ(flow.calls_of("StateLogic_UpdateDataTau_dc9f8"),
              (Log{"call StateLogic_UpdateDataTau_dc9f8(0, 0, 0, 0, 16, 9) -> 0"}));
    // Scene 9 is not in the tables here, so no Transform_SetContextEnabled call follows.
    EXPECT_EQ(flow.calls_of("Mod2049a04_IsIdInTables"),
              (Log{"call Mod2049a04_IsIdInTables(9) -> 0"}));
}

TEST(SceneRun, SetUpWithoutTheMusicWord) {
    // An absent word goes to the game as an unknown argument and matches no tested value.
    Flow flow;
    // Both read-back words stay unknown; the log prints each as '?', and the unknown travels on
    // into every call that receives it.
    flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{std::nullopt}, {std::nullopt}}});
    // Mode 20 with a music word that matches no tested value takes the same branch as music 3: the
    // selection's low half becomes 0x008e.
    flow.answer("MapArc_GetCurrentMode"_at, 20);
    flow.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    flow.scene_pass(2);
    Log unknown;
    // Only lines carrying an unknown, so the comparison ignores the known calls around them.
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
    EXPECT_EQ(flow.calls_of("Mod2049a04_ApplyMapSelection"),
              (Log{"call Mod2049a04_ApplyMapSelection([0xab008e], 0) -> 0, read back [0xab008e]"}));
    // With the music word unknown none of these routines is reached.
    for (const std::string_view routine :
         {"StateLogic_CalculateData_dd2e8", "Schedule_IncrementPrimaryNormalCounters",
          "StateLogic_ClearDataPi_dd750", "FlowState_SetFlag0x20AndNotify",
          "ItemDb_StoreQueuedValue", "EventLogic_SetRecordFlagPrimary"})
        EXPECT_FALSE(flow.called(routine)) << routine;
}

TEST(SceneRun, MapSelection) {
    const u32 event = 0x12FE3456;  // bits 16-23 are -2
    // Each row is one pass from state 2 or 10 with the event 0x12FE3456; the upper byte 0x12 and
    // the 0xfe of bits 16-23 survive in every selection, and only the low half is replaced or
    // kept. The lookup's second argument 0xfffffffe is the sign extension of 0xfe.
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
    // Read together: mode 11 with music 16 or 17 sets the low half to 0x012c and passes 1, unless
    // flag 1 turns the mode into 1, which keeps the event. Mode 3 with music 16, or mode 20 with
    // 16 in the set-up, asks the lookup, and a first answer other than the key brings a second
    // lookup whose low half is used, 0x44449999 giving 0x12fe9999. In the set-up mode 20 sets
    // 0x00d5 for 17 and 0x008e otherwise; the re-setup keeps the event for mode 20 with 17.
    for (const auto& c : cases) {
        Flow flow;
        if (c.flag1) flow.host.flags = {{1, 0}};
        // Pointer word 0; only the music word varies between rows.
        flow.answer("MapArc_GetActiveCharIdAndMode"_at, {9, {{c.music}, {0}}});
        flow.answer("MapArc_GetCurrentMode"_at, c.mode);
        flow.answer("Schedule_DispatchEventLoad"_at, event);
        // Rows without lookups leave the routine unanswered, so any lookup would log 0 and show up
        // as an unexpected line.
        if (!c.lookups.empty()) flow.answer_in_turn("StateLogic_CalculateData_dd2e8"_at, c.lookups);
        flow.scene_pass(c.state);
        // The lookups come before the selection in the log, so appending keeps the order the rows
        // list.
        Log calls = flow.calls_of("StateLogic_CalculateData_dd2e8");
        for (const std::string& line : flow.calls_of("Mod2049a04_ApplyMapSelection"))
            calls.push_back(line);
        // An absent music word prints as 99 in the failure message.
        EXPECT_EQ(calls, c.calls) << c.state << " " << c.mode << " " << c.music.value_or(99);
    }
}

// Runs each read-back pointer word through the set-up (2) and the re-setup (10), with scene 0 and
// scene 9: the set-up turns 0xFFFFFFFF into 0, the re-setup passes it on, and 5 or an unknown goes
// through unchanged in both.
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
                // Music 16 so that the scene-9 set-up reaches StateLogic_ClearDataPi_dd750.
                flow.answer("MapArc_GetActiveCharIdAndMode"_at, {scene, {{16}, {c.read_back}}});
                flow.scene_pass(state);
                const std::string& argument = state == 2 ? c.set_up : c.re_set_up;
                EXPECT_EQ(flow.calls_of("GameState_SetPointer"),
                          (Log{"call GameState_SetPointer(" + argument + ") -> 0"}));
                // The set-up passes the same word on for music 16.
                Log passed_on;
                // Only the set-up with a scene calls StateLogic_ClearDataPi_dd750; the re-setup
                // and scene 0 leave the expected list empty.
                if (state == 2 && scene == 9)
                    passed_on.push_back("call StateLogic_ClearDataPi_dd750(9, " + argument +
                                        ") -> 0");
                EXPECT_EQ(flow.calls_of("StateLogic_ClearDataPi_dd750"), passed_on);
            }
        }
    }
}

TEST(SceneRun, ReSetUp) {
    // State 10 starts with Mod2049a04_ResetSceneSystems and runs the same lookup as the set-up,
    // but keeps the pointer word 0xFFFFFFFF, skips Gfx_SetBgVisibleFlag and does not advance; with
    // scene 0 it fades both screens to clear and sets 20.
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
    // Three reads of field 4: the first comes right after GameState_SetPointer as in the set-up, 9
    // on the second with flag 1 swaps in the random selection 33, and the final 0 goes with the
    // Normal primary counters.
    scene.answer_in_turn("GameFlow_GetStateField4"_at, {{0, {}}, {9, {}}, {0, {}}});
    scene.answer("TextRes_GetRandomSelection"_at, 33);
    scene.answer("Schedule_DispatchEventLoad"_at, 0x00AB0123);
    scene.answer("GameFlags_GetField0x0"_at, 4);
    scene.scene_pass(10);
    // Unlike the set-up, the re-setup asks for the day event before the counters and sets the slot
    // word only after them, and the music word 14 still reaches the audio and UI calls though the
    // event came from the selection.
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
    // An answer of 0xFFFFFFFF stands for no slot: the push, the day event and the counters are
    // skipped, yet the slot word is still set.
    no_slot.answer("GameFlags_GetField0x0"_at, 0xFFFFFFFF);
    no_slot.scene_pass(10);
    for (const std::string_view routine :
         {"GameFlags_PushField0x4", "DayEvent_GetResultIdForSlotEvent",
          "Schedule_IncrementPrimaryNormalCounters"})
        EXPECT_FALSE(no_slot.called(routine)) << routine;
    EXPECT_TRUE(no_slot.called("GameFlags_SetField0x0"));
}

// ---- Scene_Run: the scene's states

TEST(SceneRun, FirstFadeWait) {
    // Each row is a pass from state 22, the wait on the first fade. While screen 1 is fading the
    // pass only polls. Once idle it repeats the lookup with unknown words: a scene (9) saves scene
    // and music in the record, clears +20 and sets 30, while no scene asks
    // FadeState_InvokeCallbackA and sets 50 when it answers 1.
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
        // R + 12 starts at 0x77, so a row that stores nothing there, or stores only an unknown,
        // still reads 0x77 afterwards.
        flow.host.rec.poke(record + 12, 0x77);
        flow.scene_pass(22);
        EXPECT_EQ(flow.actions(), c.actions);
        EXPECT_EQ(flow.host.rec.peek(record + 12), c.bgm_word);
    }

    // No scene and no fade-out: the wait goes on.
    Flow waiting;
    // Every routine at its default answer of 0: screen 1 idle, no scene, and the fade callback
    // answering 0.
    waiting.scene_pass(22);
    EXPECT_EQ(waiting.actions().back(), "call FadeState_InvokeCallbackA() -> 0");
    // Neither a scene nor an answer from the fade callback leaves the state at 22 for the next
    // pass.
    EXPECT_EQ(waiting.host.states[1], 22u);
}

TEST(SceneRun, SceneLoopWithTheManualTimeClearAndAPollFiring) {
    // State 30 with three manual-time words set in the record: each is cleared in turn and, with
    // all answering 0, +8 and +16 are zeroed (+32 is not) and the state advances. The fourth poll
    // then fires, sets the flag word, resets the UI selection, calls its follow-ups and sets 80,
    // which the tail stores at T.
    Flow flow;
    flow.host.rec.poke(record + 8, 1);
    flow.host.rec.poke(record + 16, 2);
    flow.host.rec.poke(record + 32, 3);
    // 0x02159A6C is the fourth poll; the three before it answer 0 by default.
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
    EXPECT_EQ(flow.host.rec.peek(state_word), 80u);
}

TEST(SceneRun, SceneLoopPaths) {
    // The polls in their order: each answers 0 up to the one that fires, which answers 1 and is
    // followed by its own calls.
    const u32 polls[] = {"ClockWidget_UpdateStateB"_at, 0x021582F4, 0x0215836C, 0x02159A6C,
                         0x02159A88};
    // An index past the last poll, meaning none fires: the expected list then holds all five polls
    // answering 0.
    constexpr std::size_t none = std::size(polls);
    // Every manual-time clear answered 0: +8 and +16 are zeroed and the state advances, ending at
    // 31 if no poll fires.
    const Log advanced{"store u32 0x2310008 = 0", "store u32 0x2310010 = 0",
                       "call Main_AdvanceStateSequence() -> 0"};
    // A clear answered 1 with flag 0x80000000 set ends the scene with state 50.
    const Log ended{"call GameFlags_Test(0x80000000, 0) -> 1",
                    "call Mod2049a04_ResetClockScriptSoundFade() -> 0",
                    "call Main_SetState(50) -> 0"};
    // A clear answered 1 without that flag leaves the state at 30 unless a poll fires.
    const Log kept{"call GameFlags_Test(0x80000000, 0) -> 0"};
    // Shared lead-in of the third and fifth polls before their own calls; the palette is the 31775
    // from scene_code().
    const Log palette{"call UiLists_ClearSub() -> 0", "call TransitionBg_ClearVramBanks() -> 0",
                      "call GXS_LoadBGPltt([31775], 0, 2) -> 0, read back [31775]",
                      "call Gfx_GetBgScreenSize(2, 1) -> 0"};
    // Appends tail to a copy of head.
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
    // Rows with two or three manual-time answers let the earlier clears succeed, so the one
    // answering 1 is the second or third word; a poll that fires after the scene ended overrides
    // state 50, as the 70 row shows.
    for (const auto& c : cases) {
        Flow flow;
        flow.answer_in_turn("GameClock_ClearManualTime"_at, c.manual_time);
        if (c.flag_set) flow.host.flags = {{0x80000000, 0}};
        // Only the firing poll is answered; the earlier ones keep the default 0 and later ones are
        // never reached.
        if (c.fired != none) flow.answer(polls[c.fired], 1);
        flow.scene_pass(30);

        Log expected_polls;
        // Builds the polls' lines up to and including the firing one; with none all five answer 0.
        for (std::size_t i = 0; i < none && i <= c.fired; ++i)
            expected_polls.push_back("call " + test::flow_log_routine(polls[i]) + "() -> " +
                                     (i == c.fired ? "1" : "0"));
        expected_polls.insert(expected_polls.end(), c.after.begin(), c.after.end());

        const Log actions = flow.actions();
        // Everything before the first poll line, minus the loads and the clears themselves, is
        // what the manual-time words led to.
        const auto first_poll = std::ranges::find(actions, expected_polls.front());
        Log manual;
        for (auto it = actions.begin(); it != first_poll; ++it)
            if (!it->starts_with("load ") && !it->starts_with("call GameClock_ClearManualTime("))
                manual.push_back(*it);
        EXPECT_EQ(manual, c.manual) << c.state_after;
        // From the first poll on, the log holds the polls and the firing one's calls and nothing
        // else.
        EXPECT_EQ(Log(first_poll, actions.end()), expected_polls) << c.state_after;
        EXPECT_EQ(flow.host.states[1], c.state_after);
    }
}

TEST(SceneRun, SubScreensAndWaits) {
    using Setup = std::function<void(Flow&)>;
    // Each row is one pass from a state outside the set-up, with setup installing answers or
    // record words; the actions and the state T holds afterwards are compared. States 20 and 21
    // advance to 22, 31 goes to 50, state 40 leaves on a clock answer of 5 and stays on 3 or 6,
    // and 25 and 0xFFFFFFFF do nothing and keep their value.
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
             // Mode 11 makes state 60 wait on screen 2 as well, polled only after screen 1 reads
             // idle.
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
             // The record word at +0 goes to the call at 0x02159C84; its answer of 30 lets the
             // pass go on to set 30, while 5 keeps the state at 80.
             f.host.rec.poke(record, 3);
             f.answer(0x02159C84, 30);
             // A 1 here adds the camera and auxiliary-background calls before the UI lists are
             // cleared.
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
             // With the overlay loaded the pass unloads overlay 12 and loads its info before
             // setting 30; an answer of 0 goes straight to 30.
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
        // Rows with no setup leave every routine at its default answer.
        if (c.setup) c.setup(flow);
        // Every state in the table returns 0; the only nonzero result shown comes from state 51
        // when both fades are idle.
        EXPECT_EQ(flow.scene_pass(c.state), 0u);
        EXPECT_EQ(flow.actions(), c.actions) << c.state;
        // The tail stores the state after the pass's own changes.
        EXPECT_EQ(flow.host.rec.peek(state_word), c.state_after) << c.state;
    }
}

TEST(SceneRun, TailOnEveryPath) {
    // State 21 advances to 22 and then runs the tail, whose night-style call is skipped in mode
    // 11, so the tail is six lines there and seven otherwise.
    for (const u32 mode : {3u, 11u}) {
        Flow flow;
        flow.answer("MapArc_GetCurrentMode"_at, mode);
        flow.scene_pass(21);
        const Log& log = flow.host.rec.log();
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

TEST(SceneRun, FadeOutChoice) {
    using Setup = std::function<void(Flow&)>;
    // Both screens fade to black over 10 and the state advances from 50 to 51.
    const Log both_to_black{"call ScreenFade_ToBlack(1, 10) -> 0",
                            "call ScreenFade_ToBlack(2, 10) -> 0",
                            "call Main_AdvanceStateSequence() -> 0"};
    // Unlike the helper in the loop test, this one also puts Projection_SetCallback(0) first, the
    // opening call of every state-50 pass.
    const auto with = [](Log head, const Log& tail) {
        head.insert(head.begin(), "call Projection_SetCallback(0) -> 0");
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Read together: with flag 1, field 4 of 18 fades both screens, 12 does too after a second
    // read, and 5 fades only screen 1 and sets 60. Without flag 1, a GameFlags_SetBitRange of 1
    // asks StateLogic_UpdateData_dd4dc, whose 1 fades screen 1 alone; a SetBitRange of 0 asks the
    // current char id, and a nonzero id fades screen 1, adds screen 2 in mode 11 and sets 60,
    // while an id of 0 fades both.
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
        // 60 comes from an explicit Main_SetState, 51 from the single advance out of 50.
        EXPECT_EQ(flow.host.states[1], c.state_after);
    }
}

TEST(SceneRun, StateFiftyOneFinishesOnceBothFadesAreIdle) {
    // Rows of ScreenFade_IsActive answers, screen 1 first: any active screen ends the pass with 0,
    // while both idle lets the pass run finish_scene and return its code, 2 with no flags set.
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
        // Mod2049a04_TeardownSceneSystems is part of finish_scene, so it marks the rows that got
        // there.
        EXPECT_EQ(flow.called("Mod2049a04_TeardownSceneSystems"), c.result != 0);
        // Polling stops at the first active screen, so the number of polls equals the answers
        // given.
        EXPECT_EQ(flow.calls_of("ScreenFade_IsActive").size(), c.fades.size());
        // State 51 is left in place even when the scene finishes; the result, not the state,
        // carries the end.
        EXPECT_EQ(flow.host.states[1], 51u);
    }

    // The code reaches Top_Run through the flow routine's leave.
    Flow flow;
    // Set directly because this pass goes through dispatch_flow_call rather than scene_pass.
    flow.host.states[1] = 51;
    // Through dispatch the pass is wrapped in enter and leave lines and the finish code 2 comes
    // back as the routine's result.
    EXPECT_EQ(dispatch_flow_call(flow.ctx, routine_address("Scene_Run"), {}), 2u);
    EXPECT_EQ(flow.host.rec.log().front(), "enter Scene_Run()");
    EXPECT_EQ(flow.host.rec.log().back(), "leave Scene_Run() -> 2");
}

// ---- finish_scene

TEST(FinishScene, StateField12SkipsTheBookkeeping) {
    Flow flow;
    // Flags 4 and 0x100000 are set yet never tested, as the log shows: field 4 of 12 cuts the
    // bookkeeping short after the teardown, and finish_scene returns 1.
    flow.host.flags = {{4, 0}, {0x100000, 0}};
    flow.answer("GameFlow_GetStateField4"_at, 12);
    EXPECT_EQ(finish_scene(flow.ctx), 1u);
    // Flag 0x80000000 unset skips the event-asset block; the last three calls also close the
    // full-day path.
    EXPECT_EQ(flow.host.rec.log(), (Log{
                                       "call GameFlags_Test(0x80000000, 0) -> 0",
                                       "call MapArc_GetCurrentMode() -> 0",
                                       "call Mod2049a04_TeardownSceneSystems() -> 0",
                                       "call GameFlow_GetStateField4() -> 12",
                                       "call MapArc_SetCurrentMode(0) -> 0",
                                       "call GameFlags_Assign(0x80000000, 0, 0) -> 0",
                                       "call UiSelection_SetValue(1) -> 0",
                                   }));
}

TEST(FinishScene, Codes) {
    using Setup = std::function<void(Flow&)>;
    // Each row sets flags and answers and expects a finish code with the marking calls of its
    // path. Read together: no flags give 2; 0x100000 with the (0, 0x100) flag gives 4; (0, 0x100)
    // alone gives 8; 0x100000 with 0x80000 gives 3; 0x80000 in mode 11 gives 5; and a hook answer
    // of 1 with period 2 gives 6, turned into 2 by the flag (0, 1).
    const struct {
        Setup setup;
        u32 code;
        Log marks;  // calls that belong to the path
    } cases[] = {
        {[](Flow&) {}, 2, {"call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             // Each pair is a GameFlags_Test argument pair answered 1; (0, 0x100) logs as Test(0,
             // 256).
             f.host.flags = {{0x100000, 0}, {0, 0x100}};
         },
         4,
         {"call StateLogic_CalculateDataMu_dd5d8() -> 0"}},
        {[](Flow& f) {
             f.host.flags = {{0, 0x100}};
         },
         8,
         {"call Callback_InvokeWith0100() -> 0"}},
        {[](Flow& f) {
             f.host.flags = {{0x100000, 0}, {0x80000, 0}};
         },
         3,
         {"call StateLogic_CalculateDataMu_dd5d8() -> 0",
          "call GameFlags_Assign(0x80000, 0, 0) -> 0", "call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             f.host.flags = {{0x80000, 0}};
             f.answer("MapArc_GetCurrentMode"_at, 11);
         },
         5,
         {"call GameFlags_Assign(0x80000, 0, 0) -> 0", "call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 2);
         },
         6,
         {"call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             f.host.flags = {{0, 1}};
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 2);
         },
         2,
         {"call GameFlags_Assign(0, 1, 0) -> 0", "call GameState_ResetToTitleAudio() -> 0"}},
        // The hook turns mode 11's 5 into 2 at night and in the morning.
        {[](Flow& f) {
             f.answer("MapArc_GetCurrentMode"_at, 11);
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             // The two reads of the time period answer 3 and then 0.
             f.answer_in_turn("GameClock_GetTimePeriod"_at, {{3, {}}, {0, {}}});
         },
         2,
         {"call GameState_ResetToTitleAudio() -> 0"}},
        {[](Flow& f) {
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 5);
         },
         2,
         {"call GameState_ResetToTitleAudio() -> 0"}},
        // The hook is not asked for 3, 4 or 8.
        {[](Flow& f) {
             f.host.flags = {{0, 0x100}};
             f.answer("GameFlags_CallHookWithConst"_at, 1);
             f.answer("GameClock_GetTimePeriod"_at, 2);
         },
         8,
         {"call Callback_InvokeWith0100() -> 0"}},
    };
    // Routines whose calls tell the paths apart; all other calls are ignored by the comparison.
    const std::set<std::string_view> marks{"StateLogic_CalculateDataMu_dd5d8",
                                           "Callback_InvokeWith0100", "GameFlags_Assign",
                                           "GameState_ResetToTitleAudio"};
    for (const auto& c : cases) {
        Flow flow;
        c.setup(flow);
        EXPECT_EQ(finish_scene(flow.ctx), c.code);
        Log seen;
        for (const std::string& line : flow.host.rec.log()) {
            // Strips the five characters of "call " and the argument list; lines without '(', such
            // as loads and stores, give a name that no mark matches.
            const std::string name = line.substr(5, line.find('(') - 5);
            // The closing GameFlags_Assign(0x80000000, 0, 0) is left out, since it ends every path
            // and would mark none.
            if (marks.contains(name) && line != "call GameFlags_Assign(0x80000000, 0, 0) -> 0")
                seen.push_back(line);
        }
        EXPECT_EQ(seen, c.marks) << c.code;
        // The hook is asked on every path except those ending in 3, 4 or 8.
        EXPECT_EQ(flow.called("GameFlags_CallHookWithConst"),
                  c.code != 3 && c.code != 4 && c.code != 8);
    }
}

TEST(FinishScene, BookkeepingOfAFullDay) {
    // All three flags set and mode 28 take every bookkeeping step this log shows; the full
    // comparison fixes their order.
    Flow flow;
    flow.host.flags = {{0x80000000, 0}, {2, 0}, {4, 0}};
    flow.answer("MapArc_GetCurrentMode"_at, 28);
    // The date comes back as 2008, 4, an unknown third word and 2, and
    // Schedule_TestSecondaryDateAndFlag receives it as it was read, with period 4.
    flow.answer("GameClock_GetDate"_at, {0, {{2008, 4, std::nullopt, 2}}});
    flow.answer("GameClock_GetHour"_at, 21);
    flow.answer("TimePeriod_FromHour"_at, 4);
    // An answer of 1 adds the secondary counter calls, the trigger 93 and the record state 13.
    flow.answer("Schedule_TestSecondaryDateAndFlag"_at, 1);
    // A 1 here leads to RandEvent_UpdateData_d9ce8(49, 1, 0, 0xffffffff).
    flow.answer("GameState_GetField0x78"_at, 1);
    flow.answer("MapArc_GetBgmId"_at, 24);
    // The clock hooks' answers reach the schedule twice: weekday, hour, minute and second form the
    // four words of Schedule_GetDateEntry, and its 17 goes with all seven values to
    // Schedule_GetFilteredCount.
    const std::pair<u32, u32> clock[] = {
        {"GameClock_CallHookGetWeekday"_at, 2}, {"GameClock_CallHookGetHour"_at, 21},
        {"GameClock_CallHookGetMinute"_at, 30}, {"GameClock_CallHookGetSecond"_at, 5},
        {"GameClock_CallHookGetYear"_at, 2008}, {"GameClock_CallHookGetMonth"_at, 4},
        {"GameClock_CallHookGetDay"_at, 1},     {"Schedule_GetDateEntry"_at, 17}};
    for (const auto& [address, value] : clock) flow.answer(address, value);
    // Finish code 2: none of 0x100000, (0, 256) or 0x80000 is set and the hook answers 0.
    EXPECT_EQ(finish_scene(flow.ctx), 2u);
    // SaveData_IsRecord0Used answering 0 leads to the three SaveData_EncodeRecord calls near the
    // end.
    EXPECT_EQ(flow.host.rec.log(),
              (Log{
                  "call GameFlags_Test(0x80000000, 0) -> 1",
                  "call GameFlags_Test(2, 0) -> 1",
                  "call EventAssets_CheckLoaded() -> 0",
                  "call EventAssets_SetPrimary() -> 0",
                  "call BgLoad_CallHookPtr() -> 0",
                  "call Transform_UpdateInputContext() -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call GameClock_GetDate([?, ?, ?, ?]) -> 0, read back [2008, 4, ?, 2]",
                  "call GameClock_GetHour() -> 21",
                  "call TimePeriod_FromHour(21) -> 4",
                  "call Schedule_TestSecondaryDateAndFlag([2008, 4, ?, 2], 4) -> 1, read back "
                  "[2008, 4, ?, 2]",
                  "call Schedule_IncrementSecondaryCounters() -> 0",
                  "call Schedule_SubtractSecondaryField0x04By16() -> 0",
                  "call EventLogic_DispatchTrigger(93, 0xffffffff) -> 0",
                  "call SaveSlot_UpdateRecordState(13, 0xffffffff) -> 0",
                  "call Mod2049a04_TeardownSceneSystems() -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call GameFlags_UpdateField0xa4() -> 0",
                  "call GameFlags_Test(4, 0) -> 1",
                  "call SaveCheck_UpdateStateTimerExtended() -> 0",
                  "call GameState_GetField0x78() -> 1",
                  "call GameFlags_GetField0xe0() -> 0",
                  "call RandEvent_UpdateData_d9ce8(49, 1, 0, 0xffffffff) -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call GameFlags_Test(0x100000, 0) -> 0",
                  "call GameFlags_Test(0, 256) -> 0",
                  "call GameFlags_Test(0x80000, 0) -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call GameFlags_CallHookWithConst() -> 0",
                  "call MapArc_GetCurrentMode() -> 28",
                  "call Transform_SetContextEnabled(0) -> 0",
                  "call GameFlow_GetStateField4() -> 0",
                  "call GameState_ResetToTitleAudio() -> 0",
                  "call StateLogic_UpdateData_dd028() -> 0",
                  "call MapArc_GetBgmId() -> 24",
                  "call GameClock_CallHookGetWeekday() -> 2",
                  "call GameClock_CallHookGetHour() -> 21",
                  "call GameClock_CallHookGetMinute() -> 30",
                  "call GameClock_CallHookGetSecond() -> 5",
                  "call GameClock_CallHookGetYear() -> 2008",
                  "call GameClock_CallHookGetMonth() -> 4",
                  "call GameClock_CallHookGetDay() -> 1",
                  "call Schedule_GetDateEntry([2, 21, 30, 5], 0) -> 17, read back [2, 21, 30, 5]",
                  "call Schedule_GetFilteredCount(17, [2008, 4, 1, 2, 21, 30, 5], 0) -> 0, read "
                  "back [2008, 4, 1, 2, 21, 30, 5]",
                  "call ItemDb_IncrementQueueIndex() -> 0",
                  "call SaveSlot_UpdateRecordState(14, 0xffffffff) -> 0",
                  "call GameFlags_Assign(0, 128, 0) -> 0",
                  "call SaveSlot_CloseStorage() -> 0",
                  "call SaveData_IsRecord0Used() -> 0",
                  "call SaveData_EncodeRecord(0) -> 0",
                  "call SaveData_EncodeRecord(1) -> 0",
                  "call SaveData_EncodeRecord(2) -> 0",
                  "call MapArc_SetCurrentMode(0) -> 0",
                  "call GameFlags_Assign(0x80000000, 0, 0) -> 0",
                  "call UiSelection_SetValue(1) -> 0",
              }));
}

TEST(FinishScene, BookkeepingByMode) {
    // Each row picks a mode and a music id and lists the calls that depend on them; every row
    // answers time period 3, stats 129, record 7 and record 0 in use.
    const struct {
        u32 mode;
        u32 bgm;
        Log calls;  // of the routines that depend on the mode and the music
    } cases[] = {
        {14,
         1,
         {"call SaveCheck_ResetCounter() -> 0", "call FlowState_ClearFlag0x20() -> 0",
          "call SaveSlot_ProcessStateRecord(0xffffffff) -> 7",
          "call StateLogic_GetDataChi_cc3bc(7) -> 0"}},
        {6,
         14,
         {"call Schedule_GetDataPsi_d85cc(0, 0xffffffff, 3) -> 0",
          "call SaveSlot_ProcessStateRecord(0xffffffff) -> 7",
          "call StateLogic_GetDataChi_cc3bc(7) -> 0"}},
        {13,
         0,
         {"call Stats_GetBase_Ofs0x2b5() -> 129",
          "call EventLogic_SetRecordFlagPrimary(32, 1) -> 0",
          "call EventLogic_SetRecordFlagPrimary(64, 0) -> 0"}},
        {27,
         0,
         {"call SaveSlot_UpdateRecordState(12, 0xffffffff) -> 0",
          "call GameState_SetBitFlag(55, 1) -> 0"}},
        {8,
         23,
         {"call EventQueue_BuildOutput() -> 0", "call ItemDb_IncrementQueueIndex() -> 0",
          "call SaveSlot_UpdateRecordState(14, 0xffffffff) -> 0"}},
        {24, 0, {"call EventQueue_BuildOutput() -> 0"}},
    };
    // Routines whose calls vary with mode and music; the closing flag assignment is filtered out
    // below.
    const std::set<std::string_view> routines{"SaveCheck_ResetCounter",
                                              "FlowState_ClearFlag0x20",
                                              "Schedule_GetDataPsi_d85cc",
                                              "Stats_GetBase_Ofs0x2b5",
                                              "EventLogic_SetRecordFlagPrimary",
                                              "SaveSlot_UpdateRecordState",
                                              "GameState_SetBitFlag",
                                              "EventQueue_BuildOutput",
                                              "ItemDb_IncrementQueueIndex",
                                              "SaveSlot_ProcessStateRecord",
                                              "StateLogic_GetDataChi_cc3bc",
                                              "GameFlags_Assign"};
    for (const auto& c : cases) {
        Flow flow;
        flow.answer("MapArc_GetCurrentMode"_at, c.mode);
        flow.answer("MapArc_GetBgmId"_at, c.bgm);
        flow.answer("GameClock_GetTimePeriod"_at, 3);
        // 129 takes the mode-13 row to SetRecordFlagPrimary(32, 1) and (64, 0).
        flow.answer("Stats_GetBase_Ofs0x2b5"_at, 129);
        // Its 7 is what StateLogic_GetDataChi_cc3bc receives in modes 14 and 6.
        flow.answer("SaveSlot_ProcessStateRecord"_at, 7);
        // Record 0 is reported in use, so no row encodes the save records.
        flow.answer("SaveData_IsRecord0Used"_at, 1);
        finish_scene(flow.ctx);
        Log seen;
        for (const std::string& line : flow.host.rec.log()) {
            const std::string name = line.substr(5, line.find('(') - 5);
            if (routines.contains(name) && line != "call GameFlags_Assign(0x80000000, 0, 0) -> 0")
                seen.push_back(line);
        }
        EXPECT_EQ(seen, c.calls) << c.mode;
        EXPECT_FALSE(flow.called("SaveData_EncodeRecord"));
    }
}

// ---- On the machine

// Where the machine tests put the game's state stack, the two fade records and the logging stubs
// that stand in for the game's routines.
constexpr u32 depth_word = 0x02200000;
// States by depth, one word each; a scene pass leaves its state at states + 4, the slot of depth
// 1.
constexpr u32 states = 0x02200010;
// Given to the word at 0x0203DC54 by put_flow_words; no check reads it.
constexpr u32 levels = 0x02200100;
// Two fade records 20 bytes apart; each holds its mode byte at +8, so screen 2's is at +28.
constexpr u32 fade_records = 0x02200200;
// Each stub gets 0x80 bytes from here, the i-th at stubs + 0x80 * i.
constexpr u32 stubs = 0x02380000;

// Fills the literal words that the native state and fade routines load on the machine: four point
// at the depth word, two at the state array, one at levels and five at the fields of screen 1's
// fade record.
void put_flow_words(test::SyntheticContent& content) {
    for (u32 word : {0x0203DBB8u, 0x0203DBD0u, 0x0203DBE8u, 0x0203DC4Cu})
        content.put_word(word, depth_word);
    content.put_word(0x0203DBEC, states).put_word(0x0203DC50, states);
    content.put_word(0x0203DC54, levels);
    // ScreenFade_ToClear's fields of screen 1's record: mode, level, step, timer and duration.
    content.put_word(0x02045304, fade_records + 8).put_word(0x02045308, fade_records);
    content.put_word(0x0204530C, fade_records + 4).put_word(0x02045310, fade_records + 12);
    content.put_word(0x02045314, fade_records + 16);
}

// Stands in for the game's routines: each address jumps to a logging stub of its own that logs
// the call under the routine's address and returns 0 (the routines lie too close together for
// the stubs themselves).
void put_logged_routines(MemoryBus& bus, std::span<const u32> routines) {
    // Each routine gets its own stub slot, so calls are told apart by the address each stub logs.
    for (std::size_t i = 0; i < routines.size(); ++i)
        test::put_far_logging_stub(bus, routines[i], stubs + 0x80 * static_cast<u32>(i), 0);
}

// The stub log in call order as plain addresses, the logged registers dropped.
std::vector<u32> called_addresses(const MemoryBus& bus) {
    std::vector<u32> addresses;
    for (const test::StubCall& call : test::stub_calls(bus)) addresses.push_back(call.address);
    return addresses;
}

TEST(SceneFlowOnTheMachine, BootOverlaysRunTheOverlayInTurn) {
    test::SyntheticContent content;
    put_flow_words(content);
    // Builds the guest machine over the synthetic content, so the words above are in place before
    // any code runs.
    GuestMachine m = test::make_machine(content);
    DecliningHost guest_host;
    MachineFlowHost host(m, guest_host);
    FlowContext ctx{scene_code(), host};

    // The three overlay entry points the boot body calls: start in state 1, step in state 3,
    // finish in state 5.
    constexpr u32 start = 0x02161674, step = 0x0216168C, finish = 0x021616A8;
    constexpr u32 load = "Overlay_Load"_at, unload = "Overlay_Unload"_at;
    constexpr u32 callback = "SaveData_InvokeCallbackWithField1ec"_at;
    const u32 routines[] = {start, step, finish, load, unload, callback};
    put_logged_routines(m.bus, routines);
    test::StubbedNatives natives(m, routines);
    // The completion poll calls a logging stub that logs it and answers 0 and 1 in turn, from a
    // word it flips.
    constexpr u32 poll = 0x02161528;
    // Holds the stub that records each poll under the poll's own address.
    constexpr u32 poll_logger = 0x02370100;
    // Holds the word the poll reads and inverts; it must read 0 at first for the expected results.
    constexpr u32 flip = 0x02370000;
    bus_write_bytes(m.bus, poll_logger, test::arm_logging_stub(poll, test::fixture_stub_log, 0));
    const u32 poll_code[] = {
        0xE92D4010,  // push {r4, lr}
        0xE59FC014,  // ldr r12, =poll_logger
        0xE12FFF3C,  // blx r12
        0xE59F4010,  // ldr r4, =flip
        0xE5940000,  // ldr r0, [r4]
        0xE2201001,  // eor r1, r0, #1
        0xE5841000,  // str r1, [r4]
        0xE8BD8010,  // pop {r4, pc}
        poll_logger, flip,
    };
    // Writes the poll's eight instructions and, right after them, the two literal words the ldr
    // instructions load, at consecutive words from the poll's address.
    for (u32 i = 0; i < std::size(poll_code); ++i) bus_write_u32(m.bus, poll + 4 * i, poll_code[i]);

    // Confirms that dispatch sends Top_BootOverlays to the same body the recording tests call
    // directly.
    ASSERT_EQ(find_flow_routine("Top_BootOverlays"_at)->body, &run_boot_overlays);
    std::vector<u32> results;
    // Each pass dispatches once; the cap of 40 ends the loop if no pass ever returns nonzero.
    while (results.size() < 40 && (results.empty() || results.back() == 0))
        results.push_back(dispatch_flow_call(ctx, "Top_BootOverlays"_at, {}));
    // Every poll state takes two passes here, the first reading 0, so the cycle is 0, 1, 2, 2, 3,
    // 4, 4, 3, 4, 4, 3, 4, 4, 5, 6, 6: sixteen passes, the last returning 1.
    std::vector<u32> expected(15, 0);
    expected.push_back(1);
    EXPECT_EQ(results, expected);

    const u32 p = poll;
    // Two polls come before each step, finish and unload, matching the two passes per poll state.
    EXPECT_EQ(called_addresses(m.bus),
              (std::vector<u32>{load, start, p, p, step, p, p, step, p, p, step, p, p, finish, p, p,
                                unload, callback}));
    std::vector<u32> steps;
    std::vector<u32> overlays;
    for (const test::StubCall& call : test::stub_calls(m.bus)) {
        // r[0] is the first argument register, so the step calls show K as 0, 1 and 2 and both
        // overlay calls show 7.
        if (call.address == step) steps.push_back(call.r[0]);
        if (call.address == load || call.address == unload) overlays.push_back(call.r[0]);
    }
    EXPECT_EQ(steps, (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(overlays, (std::vector<u32>{boot_overlay, boot_overlay}));
    // K lives in guest memory here and ends at 2, as in the recording run.
    EXPECT_EQ(bus_read_u32(m.bus, counter), 2u);
    // Each pass's depth increment is matched by its decrement, bringing the word back to 0.
    EXPECT_EQ(bus_read_u32(m.bus, depth_word), 0u);
    // The message reads front() only when the check fails, that is, when a fault was recorded.
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

TEST(SceneFlowOnTheMachine, SceneRunFromStateZero) {
    test::SyntheticContent content;
    put_flow_words(content);
    GuestMachine m = test::make_machine(content);
    DecliningHost guest_host;
    MachineFlowHost host(m, guest_host);
    FlowContext ctx{scene_code(), host};

    // Only these ten routines get stubs; the Main_ state calls and ScreenFade_ToClear are not on
    // the list, so their effects are checked in guest memory instead, in the state words and the
    // fade records.
    const u32 routines[] = {
        "Mod2049a04_EnterSceneSaveClock"_at, "Gfx_SetBgVisibleFlag"_at,
        "MapArc_GetActiveCharIdAndMode"_at,  "GameState_SetPointer"_at,
        "GameFlow_GetStateField4"_at,        "Mod2049a04_IsIdInTables"_at,
        "GameFlags_ConfigureField0x90"_at,   "MapArc_GetCurrentMode"_at,
        "DateUi_SelectNightStyle"_at,        "Bg_DispatchState"_at,
    };
    put_logged_routines(m.bus, routines);
    test::StubbedNatives natives(m, routines);
    // Sets each screen's mode byte to 3, so that the change ToClear makes to it can be seen.
    for (u32 screen = 0; screen < 2; ++screen)
        bus_write_u8(m.bus, fade_records + 20 * screen + 8, 3);

    // State 0 from a fresh machine: the whole set-up runs in one pass, which returns 0.
    EXPECT_EQ(dispatch_flow_call(ctx, "Scene_Run"_at, {}), 0u);
    // The tail's store at T holds 20 after the set-up's Main_SetState(20).
    EXPECT_EQ(bus_read_u32(m.bus, state_word), 20u);
    // The state at depth 1 sits at states + 4, one word past depth 0's.
    EXPECT_EQ(bus_read_u32(m.bus, states + 4), 20u);
    EXPECT_EQ(bus_read_u32(m.bus, depth_word), 0u);
    // Gfx_SetBgVisibleFlag appears twice, as in the recording run's state-0 log.
    const u32 r[] = {routines[0], routines[1], routines[1], routines[2], routines[3], routines[4],
                     routines[5], routines[6], routines[7], routines[8], routines[9]};
    EXPECT_EQ(called_addresses(m.bus), std::vector<u32>(std::begin(r), std::end(r)));
    // Both screens fade to clear over 10 passes.
    EXPECT_EQ(bus_read_u8(m.bus, fade_records + 8), 2u);
    // Screen 2's record starts 20 bytes after screen 1's, which puts its mode byte at +28.
    EXPECT_EQ(bus_read_u8(m.bus, fade_records + 28), 2u);
    // The message reads front() only when the check fails, that is, when a fault was recorded.
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

}  // namespace
}  // namespace km
