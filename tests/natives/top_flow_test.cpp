/*
 * Drives the top-level flow, run_top_flow, one pass at a time against a recording stack host, and
 * checks the traffic the pass logs: calls with their answers, flow routines entered and left, and
 * the state left at depth 2. Each test builds a Flow, scripts answers for chosen routine
 * addresses, runs pass, then reads the log through actions, after, calls or called. A pass first
 * reads the state at depth 1 and enters Top_Run only when that is zero. Top_Run then reads its own
 * state at depth 2, runs the matching row, and ends with the six per-pass routines before both
 * depths unwind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "natives/flow/dispatch.hpp"
#include "natives/flow/routines.hpp"
#include "natives/flow/top_flow.hpp"
#include "natives/native_table.hpp"
#include "natives/symbol_names.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/recording_flow_host.hpp"
#include "support/stack_flow_host.hpp"
#include "support/top_run_routines.hpp"

namespace km {
namespace {

using Log = std::vector<std::string>;
using Words = std::vector<std::optional<u32>>;
using test::CallAnswer;
using test::RecordingFlowHost;

using namespace routine_literals;

// The game's words as the tests place them: the literal states (date screens D, date scene S,
// calendar C), the overlays, the two scoped flag bits and the screen-control record.
constexpr u32 date = 400;
constexpr u32 date_scene = 500;
constexpr u32 calendar = 600;
constexpr u32 title_overlay = 13;
// 0x123 is 291, the number the event screen's expected GameFlags_TestScopedBit(291) call shows.
constexpr u32 event_bit = 0x123;
// 0x200 is 512; the clock screen sets the scoped bit 26 or 25 below it, 486 or 487, depending on
// the slot field.
constexpr u32 slot_bit = 0x200;
// The fixture writes the screen runner's state word at the record's start (0 on construction, 8 to
// report) and the reported result 24 bytes further on.
constexpr u32 screen_record = 0x02210000;
// The address Screen_GetSaved is scripted to return; tests write into it, 77 at offset 0 and 5 at
// offset 4732.
constexpr u32 saved_screen = 0x02220000;

// Guest word addresses and the values make_flow_code gives the flow code. The first, fourth and
// seventh words hold the date, date-scene and calendar base states that Top_Run matches literally,
// and 0x02089E00 holds the screen-control record's address.
// LiteralStatesAboveTwoSixtyMatchInTheGamesOrder overrides single entries to shift those bases.
std::map<u32, u32> top_words() {
    return {{0x0204C078, date},      {0x0204C07C, title_overlay},
            {0x0204C080, 20},        {0x0204C084, date_scene},
            {0x0204C088, 43},        {0x0204C08C, 30},
            {0x0204C090, calendar},  {0x0204C094, 31},
            {0x0204C098, event_bit}, {0x0204C09C, 32},
            {0x0204C0A0, 33},        {0x0204C0A4, slot_bit},
            {0x0204C0A8, 34},        {0x02089E00, screen_record}};
}

// The calls Top_Run logs after its row's step in every shown pass, in this order; actions and
// after stop at the first of them, and frame_only expects all six answering 0.
constexpr std::string_view per_pass[] = {
    "call GameClock_LoadState() -> 0",         "call SceneRoute_ProcessClockTransition() -> 0",
    "call Transform_UpdateFrame() -> 0",       "call GameFlags_AdvanceCalendarEvents() -> 0",
    "call MapCtl_UpdateTouchSelection() -> 0", "call SprFx_SelectDataMu_d2c38() -> 0",
};

// A single fixture for one or more passes; host.rec records traffic and lets a test script results
// (answer), write guest memory (poke) and read or clear the log (log, take_log).
struct Flow {
    FlowCode code;
    test::StackFlowHost host;  // Top_Run runs two levels below its starting depth

    // Taking the words as a parameter lets a test move the literal states. Because the screen
    // record's first word starts at 0, a screen runner run without screen_reports reports nothing,
    // which is why date + 1 stays put.
    explicit Flow(std::map<u32, u32> words = top_words()) : code(test::make_flow_code(words)) {
        host.rec.poke(screen_record, 0);
    }

    // Both overloads forward to the recording host. A plain number is the routine's return value,
    // while a CallAnswer pairs the return value with word vectors, which the date tests use for
    // GameClock_GetDate and the stored date.
    void answer(u32 address, u32 result) { host.rec.answer(address, result); }
    void answer(u32 address, CallAnswer answer) { host.rec.answer(address, std::move(answer)); }

    // The screen runner, when next run, reports `result` (its alternative-result state).
    void screen_reports(u32 result) {
        // The state word goes first and the result 24 bytes on, the layout the hub's screen runner
        // reads.
        host.rec.poke(screen_record, 8);
        host.rec.poke(screen_record + 24, result);
    }

    // One pass of the top flow with Top_Run in `state` (and the flow routine it calls in
    // `below`), with a fresh log; run_top_flow's result.
    u32 pass(u32 state, u32 below = 0) {
        // Each pass starts at depth 0; run_top_flow climbs to 1 for the check of the state above
        // and to 2 for Top_Run, and tests assert it is back at 0 afterwards.
        host.depth = 0;
        // Depth 1 is left out, so the state above reads 0 and Top_Run runs. Depth 3 is the state
        // of whatever flow routine Top_Run's row enters, such as SaveSelect_Run or Scene_Run.
        host.states = {{2, state}, {3, below}};
        // Drops the log of construction and of earlier passes, so the log holds only this pass.
        host.rec.take_log();
        // The result is 0 for most rows and 2 for state 260 or for title results 0xFFFFFFFF and
        // 0x80000000.
        return run_top_flow(code, host);
    }
    // Rows change this through Main_SetState or Main_AdvanceStateSequence; the latter adds one, as
    // state 0's two calls move it to 2.
    u32 top_state() { return host.states[2]; }

    // Top_Run's actions in the pass: the log between its state read and the per-pass routines,
    // the step's state change included.
    Log actions() const {
        const Log& log = host.rec.log();
        // The three lines skipped are enter Top_Run, its Main_IncStateDepth and its
        // Main_GetStateAtDepth read. A log without Top_Run, or with the per-pass routines fewer
        // than three lines after it, yields an empty list.
        const auto top = std::ranges::find(log, "enter Top_Run()");
        const auto tail = std::ranges::find(log, per_pass[0]);
        if (top == log.end() || tail - top < 3) return {};
        return Log(top + 3, tail);
    }
    // The calls and flow routines Top_Run makes after the flow routine `routine` has left.
    Log after(std::string_view routine) const {
        const Log& log = host.rec.log();
        // Log lines read leave X() -> value, so matching on the prefix ignores the return value.
        const std::string left = "leave " + std::string(routine) + "()";
        const auto from = std::ranges::find_if(
            log, [&](const std::string& line) { return line.starts_with(left); });
        const auto tail = std::ranges::find(log, per_pass[0]);
        Log lines;
        // Empty when the routine never left, or left only after the per-pass routines had started.
        if (from == log.end() || tail < from) return lines;
        // Only call and enter lines are kept, so leave lines and branch notes drop out.
        for (auto it = from + 1; it != tail; ++it)
            if (it->starts_with("call ") || it->starts_with("enter ")) lines.push_back(*it);
        return lines;
    }
    // Only the calls among them.
    Log calls() const {
        Log lines;
        // Built on actions, so the state read, enter lines and the per-pass routines are excluded.
        for (const std::string& line : actions())
            if (line.starts_with("call ")) lines.push_back(line);
        return lines;
    }
    bool called(std::string_view routine) const {
        // Unlike calls, this searches the whole log, outer frame and per-pass routines included.
        const std::string prefix = "call " + std::string(routine) + "(";
        return std::ranges::any_of(
            host.rec.log(), [&](const std::string& line) { return line.starts_with(prefix); });
    }
};

// The whole traffic of a pass whose state has no row.
Log frame_only(u32 state) {
    // The outer frame reads depth 1 (0, so Top_Run runs); Top_Run reads depth 2, finds no row, and
    // goes straight to the per-pass routines. Each depth increment is matched by a decrement on
    // the way out.
    Log log{"call Main_IncStateDepth() -> 0", "call Main_GetStateAtDepth() -> 0", "enter Top_Run()",
            "call Main_IncStateDepth() -> 0",
            "call Main_GetStateAtDepth() -> " + test::flow_log_number(state)};
    log.insert(log.end(), std::begin(per_pass), std::end(per_pass));
    log.insert(log.end(), {"call Main_DecStateDepth() -> 0", "leave Top_Run() -> 0",
                           "call Main_DecStateDepth() -> 0"});
    return log;
}

TEST(TopFlow, StatesWithoutARowRunOnlyTheFrame) {
    // 4, 33, 261 and 299 sit between numbered rows, and 402 and 603 sit past the date and calendar
    // bases' rows; all leave the state and the result unchanged.
    for (const u32 state : {4u, 33u, 261u, 299u, date + 2, calendar + 3}) {
        Flow flow;
        EXPECT_EQ(flow.pass(state), 0u);
        EXPECT_EQ(flow.host.rec.log(), frame_only(state)) << state;
        EXPECT_EQ(flow.top_state(), state);
        EXPECT_EQ(flow.host.depth, 0u);
    }
}

TEST(TopFlow, RunsTopRunOnlyWhenTheStateAboveIsZero) {
    Flow flow;
    // Depth 1 holds 3, so the pass only reads it and unwinds; Top_Run never runs and depth 2 keeps
    // 0.
    flow.host.states = {{1, 3}, {2, 0}};
    flow.host.rec.take_log();
    EXPECT_EQ(run_top_flow(flow.code, flow.host), 0u);
    EXPECT_EQ(flow.host.rec.log(),
              (Log{"call Main_IncStateDepth() -> 0", "call Main_GetStateAtDepth() -> 3",
                   "call Main_DecStateDepth() -> 0"}));
    EXPECT_EQ(flow.host.states[2], 0u);
}

TEST(TopFlow, StateZeroMovesOnByTwo) {
    Flow flow;
    // State 0 sets up graphics and game systems, advancing once after each, so 0 becomes 2.
    EXPECT_EQ(flow.pass(0), 0u);
    EXPECT_EQ(flow.actions(), (Log{"call Gfx_ApplyDefaultBanksAndInitVramMgrs() -> 0",
                                   "call Main_AdvanceStateSequence() -> 0",
                                   "call Mod204af08_InitGameSystems() -> 0",
                                   "call Main_AdvanceStateSequence() -> 0"}));
    EXPECT_EQ(flow.top_state(), 2u);
}

TEST(TopFlow, TitleResultDecidesTheMainState) {
    const struct {
        u32 title;
        u32 flow_result;  // of run_top_flow
        u32 state_after;
        bool released;
    } cases[] = {
        {0xFFFFFFFF, 2, 11, false},
        {0x80000000, 2, 11, false},
        {0, 0, 11, false},
        {3, 0, 30, true},
    };
    // Title results 0xFFFFFFFF and 0x80000000 make run_top_flow return 2, while 0 and 3 give 0.
    // Only 3 moves to 30 and unloads the overlay, and in every case Top_Run itself leaves with the
    // title value.
    for (const auto& c : cases) {
        Flow flow;
        flow.answer(0x0216A9A8, c.title);
        EXPECT_EQ(flow.pass(11), c.flow_result) << c.title;
        EXPECT_EQ(flow.top_state(), c.state_after) << c.title;
        EXPECT_EQ(flow.called("Overlay_Unload"), c.released) << c.title;
        const Log& log = flow.host.rec.log();
        EXPECT_NE(std::ranges::find(log, "leave Top_Run() -> " + test::flow_log_number(c.title)),
                  log.end())
            << c.title;
    }
}

TEST(TopFlow, FailingStateSendsTheMainStateToTwo) {
    Flow flow;
    // 260 shuts the game systems down and makes the pass return 2, yet the state stays 260.
    EXPECT_EQ(flow.pass(260), 2u);
    EXPECT_EQ(flow.actions(), (Log{"call Mod204af08_ShutdownGameSystems() -> 0"}));
    EXPECT_EQ(flow.top_state(), 260u);
    // The per-pass routines run whatever the step.
    const Log& log = flow.host.rec.log();
    EXPECT_TRUE(std::ranges::search(log, Log(std::begin(per_pass), std::end(per_pass))).begin() !=
                log.end());
}

TEST(TopFlow, HubFollowsTheScreenResult) {
    const struct {
        u32 result;
        u32 next;
        Log calls;  // besides the screen runner's own and the state change
    } cases[] = {
        {0, 50, {"call UiScreen_InitializeDateFields(0, 0xffffffff) -> 0"}},
        {1, 90, {}},
        {4,
         31,
         {"call Display_ResetBgAndVram() -> 0", "call SaveData_InitializeClockFields() -> 0"}},
        {5,
         100,
         {"call Overlay_Load(30) -> 0", "call GameHeap_LoadOverlayInfoAlt(30) -> 0",
          "call Transform_SetContextEnabled(0) -> 0", "call MapArc_GetCurrentCharId() -> 7",
          "call 0x216f5e0(7, 0) -> 0"}},
        {10,
         160,
         {"call Screen_GetSaved() -> 0x2220000", "call UiScreen_InitializeDateFields(1, 6) -> 0"}},
        {12,
         210,
         {"call GfxRes_CallHookPtr() -> 0", "call TaskList_InitGlobalWithFnPtr() -> 0",
          "call MapArc_GetCurrentMode() -> 0", "call MapArc_GetCurrentCharId() -> 7",
          "call GameClock_SaveState(7, 0) -> 0", "call GameClock_ClearUpdateCallback() -> 0"}},
        {14, 250, {}},
        {15, calendar, {}},
        {16, 40, {}},
        {0xFFFFFFFF, 40, {}},
    };
    // Every case scripts the same answers so each result's own calls show: character 7 appears in
    // results 5 and 12, and the saved-screen address appears in result 10. The 5 written at offset
    // 4732 of the saved screen is in place for result 10, which expects
    // UiScreen_InitializeDateFields(1, 6).
    for (const auto& c : cases) {
        Flow flow;
        flow.screen_reports(c.result);
        flow.answer("MapArc_GetCurrentCharId"_at, 7);
        flow.answer("Screen_GetSaved"_at, saved_screen);
        flow.host.rec.poke(saved_screen + 4732, 5);
        flow.pass(40);
        EXPECT_EQ(flow.top_state(), c.next) << c.result;
        Log calls = flow.calls();
        const auto set = std::ranges::find_if(
            calls, [](const std::string& line) { return line.starts_with("call Main_SetState("); });
        // Main_SetState appears exactly when the state changes, so results 16 and 0xFFFFFFFF,
        // which keep the hub at 40, must not call it. It is then removed so the rest compares
        // against the row's own calls.
        EXPECT_EQ(set != calls.end(), c.next != 40) << c.result;
        if (set != calls.end()) calls.erase(set);
        EXPECT_EQ(calls, c.calls) << c.result;
    }
}

TEST(TopFlow, StateTransitions) {
    const struct {
        u32 state;
        // Pairs of a routine address, given as a number or as a name turned into its address by
        // _at, and that routine's return value.
        std::vector<std::pair<u32, u32>> answers;
        u32 next;
        u32 below = 0;  // the state of the flow routine the state runs
    } cases[] = {
        {1, {}, 2},
        {2, {}, 2},
        {2, {{0x02161528, 1}}, 3, 6},  // the boot overlays report done
        {3, {}, 3},
        {3, {{"Transform_GetInputContextStatus"_at, 1}}, 10},
        {10, {}, 11},
        {30, {}, 31},
        {32, {}, 32},
        {32, {{"UiChoice_DispatchInput"_at, 1}, {0x0216AC5C, 1}}, date_scene},
        {32, {{"UiChoice_DispatchInput"_at, 1}}, 280},
        {32, {{"UiChoice_DispatchInput"_at, 1}, {"GameState_GetField0x78"_at, 1}}, date},
        {50, {{"UiScreen_RunStateMachine"_at, 2}}, 40},
        {50, {{"UiScreen_RunStateMachine"_at, 3}}, 50},
        {60, {}, 40},
        {60, {{"DebugMenu_Main"_at, 1}}, 50},
        {60, {{"DebugMenu_Main"_at, 2}}, 60},
        {80, {}, 81},
        {81, {}, 40},
        {81, {{0x0216F110, 1}}, 81},
        {100, {}, 100},
        {100, {{0x0216F858, 1}}, 40},
        {130, {{"Menu_RunOptionScreenState"_at, 1}}, 40},
        {140, {}, 140},
        {140, {{"Settings_RunScreenState"_at, 1}}, 40},
        {150, {}, 151},
        {151, {}, 151},
        {151, {{0x021709F8, 1}}, 40},
        {151, {{0x021709F8, 2}}, 300},
        {151, {{0x021709F8, 3}}, 151},
        {160, {{"UiScreen_RunStateMachine"_at, 1}}, 40},
        {160, {{"UiScreen_RunStateMachine"_at, 0}}, 160},
        {190, {}, 191},
        {191, {}, 191},
        {191, {{0x0216A920, 1}}, 30},
        {211, {}, 90},
        {211, {{"ScreenFade_IsActive"_at, 1}}, 211},
        {220, {}, 220},
        {220, {{"Overlay_UpdateInitState"_at, 1}}, 31},
        {230, {{"UiScreen_RunStateMachine"_at, 1}}, 90},
        {230, {{"UiScreen_RunStateMachine"_at, 4}}, 230},
        {280, {}, 91},
        {280, {{"GameState_GetField0x7a"_at, 1}}, 281},
        {292, {}, 292},
        {292, {{0x0216A938, 1}}, date},
        {300, {}, 150},
        {300, {{"Schedule_ProcessStorage"_at, 1}}, 300},
        {date, {}, date + 1},
        {date + 1, {}, date + 1},  // the screen runner is busy
        {date + 11, {}, 40},
        {date + 11, {{"GameFlags_RunClockSynchronization"_at, 1}}, 91},
        {date + 21, {}, date + 21},
        {date + 21, {{"DateScene_Update"_at, 1}}, 292},
        {date_scene, {}, date},
        {date_scene, {{"DateScene_Initialize"_at, 1}}, date + 21},
        {calendar, {}, calendar + 1},
        {calendar + 1, {}, calendar + 1},
        {calendar + 1, {{0x0216ACBC, 5}}, calendar + 2},
        {calendar + 2, {}, 40},
    };
    // Unscripted routines answer 0, so a state's first case shows its default move and later cases
    // show what non-zero answers change. For example, 32 goes to date_scene only when
    // UiChoice_DispatchInput and 0x0216AC5C both answer 1.
    for (const auto& c : cases) {
        Flow flow;
        for (const auto& [address, result] : c.answers) flow.answer(address, result);
        EXPECT_EQ(flow.pass(c.state, c.below), 0u) << c.state;
        EXPECT_EQ(flow.top_state(), c.next) << c.state;
        EXPECT_EQ(flow.host.depth, 0u);
    }
}

TEST(TopFlow, TextEntryEndsWithTheScheduleLoadedOnTwo) {
    Flow flow;
    // As in the transition table, 0x021709F8 answering 2 sends state 151 to 300. The last nine
    // calls show the schedule storage loaded with 1, the 0x98 field's 7 and the slot hook's 9
    // before the state is set.
    flow.answer(0x021709F8, 2);
    flow.answer("GameState_GetField0x98"_at, 7);
    flow.answer("SaveSlot_CallStateHook"_at, 9);
    flow.pass(151);
    const Log calls = flow.calls();
    ASSERT_GE(calls.size(), 9u);
    EXPECT_EQ(Log(calls.end() - 9, calls.end()),
              (Log{"call Transform_SetContextEnabled(0) -> 0",
                   "call ScreenFade_ToClear(1, 1, 0) -> 0", "call ScreenFade_ToClear(2, 1, 0) -> 0",
                   "call Schedule_AllocateStorage() -> 0", "call GameState_GetField0x98() -> 7",
                   "call GameState_GetField0x98() -> 7", "call SaveSlot_CallStateHook() -> 9",
                   "call Schedule_LoadStorage(1, 7, 9) -> 0", "call Main_SetState(300) -> 0"}));
}

TEST(TopFlow, SaveSelectResultPicksTheNextState) {
    const struct {
        u32 save_select;  // its state: 320 gives 1, 260 (fades idle) gives -1
        bool flag;        // GameFlags_Test(0x20000000, 0)
        u32 next;
        Log after;
    } cases[] = {
        {320,
         false,
         32,
         {"call FlowState_InitSingleton() -> 0", "call GameFlags_Test(0x20000000, 0) -> 0",
          "call UiChoice_ResetPrimary() -> 0", "call Main_AdvanceStateSequence() -> 0"}},
        {320,
         true,
         280,
         {"call FlowState_InitSingleton() -> 0", "call GameFlags_Test(0x20000000, 0) -> 1",
          "call GameFlags_Assign(0x20000000, 0, 0) -> 0", "call Main_SetState(280) -> 0"}},
        {260, false, 10, {"call Main_SetState(10) -> 0"}},
        {999, false, 31, {}},
    };
    for (const auto& c : cases) {
        Flow flow;
        // host.flags lists the (bit, scope) pairs that GameFlags_Test reports set, so this pair
        // makes the test answer 1.
        if (c.flag) flow.host.flags = {{0x20000000, 0}};
        // Depth 3 is SaveSelect_Run's own state: 320 and 260 produce the results in the comment
        // above. 999 is followed by no call at all, and the state stays at 31.
        flow.pass(31, c.save_select);
        EXPECT_EQ(flow.top_state(), c.next) << c.save_select;
        EXPECT_EQ(flow.after("SaveSelect_Run"), c.after) << c.save_select;
    }
}

TEST(TopFlow, SceneEndCodes) {
    using Flags = std::set<std::pair<u32, u32>>;
    // Screen_GetSaved returns saved_screen, whose first word is set to 77, so the resume path's
    // Screen_Request takes 77 as its third argument.
    const Log resume{"call Screen_GetSaved() -> 0x2220000", "enter Screen_Request(0, 17, 77)"};
    const auto then = [](Log head, const Log& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct {
        std::string_view name;
        Flags flags;
        std::vector<std::pair<u32, u32>> answers;
        u32 next;
        // Each case's flags and answers are what lead the scene to end with the code in its name.
        Log after;  // up to the first flow routine Top_Run enters, or to the step
    } cases[] = {
        {"code 1",
         {},
         {{"GameFlow_GetStateField4"_at, 12}},
         230,
         {"call Transform_SetContextEnabled(0) -> 0",
          "call UiScreen_InitializeDateFields(4, 0xffffffff) -> 0",
          "call Main_SetState(230) -> 0"}},
        {"code 2", {}, {}, 40, then({"call Transform_SetContextEnabled(0) -> 0"}, resume)},
        {"code 3",
         {{0x80000, 0}},
         {},
         40,
         then({"call Transform_SetContextEnabled(0) -> 0", "call GameFlags_Test(0, 16) -> 0"},
              resume)},
        {"code 3 with the flag",
         {{0x80000, 0}, {0, 16}},
         {},
         40,
         {"call Transform_SetContextEnabled(0) -> 0", "call GameFlags_Test(0, 16) -> 1",
          "call GameFlags_SetByte0x104(0) -> 0", "call GameFlags_SetByte0x105(0) -> 0",
          "call GameFlags_Assign(0, 16, 0) -> 0", "enter Screen_Request(0, 4, 2)"}},
        {"code 4",
         {{0x100000, 0}},
         {},
         40,
         then({"call Transform_SetContextEnabled(0) -> 0", "call GameFlags_Test(0, 16) -> 0"},
              resume)},
        {"code 8",
         {{0, 0x100}},
         {},
         40,
         then({"call Transform_SetContextEnabled(0) -> 0", "call GameFlags_Test(0, 16) -> 0"},
              resume)},
        {"code 6",
         {},
         {{"GameFlags_CallHookWithConst"_at, 1}, {"GameClock_GetTimePeriod"_at, 2}},
         150,
         {"call Main_SetState(150) -> 0", "call GameState_GetField0x78() -> 0",
          "call GameFlags_CallHookWithConst() -> 1", "call GameFlags_Assign(0, 0x20000, 1) -> 0"}},
    };
    for (const auto& c : cases) {
        Flow flow;
        flow.host.flags = c.flags;
        for (const auto& [address, result] : c.answers) flow.answer(address, result);
        flow.answer("Screen_GetSaved"_at, saved_screen);
        flow.host.rec.poke(saved_screen, 77);
        flow.pass(90, 51);  // the scene fading out, both fades idle
        EXPECT_EQ(flow.top_state(), c.next) << c.name;
        Log after = flow.after("Scene_Run");
        const auto entered = std::ranges::find_if(
            after, [](const std::string& line) { return line.starts_with("enter "); });
        // after is cut just past the first entered routine, since what that routine does is logged
        // as its own traffic.
        if (entered != after.end()) after.erase(entered + 1, after.end());
        EXPECT_EQ(after, c.after) << c.name;
    }
}

TEST(TopFlow, SlotClockFromTheHubAsksTheSlotTable) {
    Flow flow;
    // With the current mode 20, result 12 takes the character for GameClock_SaveState from the
    // slot table (9) instead of MapArc_GetCurrentCharId, which HubFollowsTheScreenResult's case
    // for 12 calls with mode 0.
    flow.screen_reports(12);
    flow.answer("MapArc_GetCurrentMode"_at, 20);
    flow.answer("GameState_GetSlotTableValue_0210e1ac"_at, 9);
    flow.pass(40);
    EXPECT_TRUE(flow.called("GameState_GetSlotTableValue_0210e1ac"));
    EXPECT_FALSE(flow.called("MapArc_GetCurrentCharId"));
    const Log calls = flow.calls();
    EXPECT_NE(std::ranges::find(calls, "call GameClock_SaveState(9, 0) -> 0"), calls.end());
}

TEST(TopFlow, StatesThatMoveWithoutCalls) {
    Flow flow;
    // 91 makes no call besides setting the state to 90.
    flow.pass(91);
    EXPECT_EQ(flow.actions(), (Log{"call Main_SetState(90) -> 0"}));
}

TEST(TopFlow, SameDayComparesTheStoredDateWithToday) {
    const struct {
        Words stored;
        Words today;
        std::string branch;
        std::string_view schedule;
        std::string compute;
    } cases[] = {
        {{2008, 4, 1, 9},
         {2008, 4, 1, 2},
         "branch true [1: Schedule_UpdateDataUpsilon_d83e0, 0: Schedule_UpdateTimeDataRho_d7f70] "
         "-> true",
         "Schedule_UpdateDataUpsilon_d83e0",
         "call GameFlags_ComputeField0x104(2008, 4, 1, 2, 0) -> 0"},
        {{2008, 4, 2, 2},
         {2008, 4, 1, 2},
         "branch false [1: Schedule_UpdateDataUpsilon_d83e0, 0: Schedule_UpdateTimeDataRho_d7f70] "
         "-> false",
         "Schedule_UpdateTimeDataRho_d7f70",
         "call GameFlags_ComputeField0x104(2008, 4, 1, 2, 0) -> 0"},
        {{std::nullopt, 4, 1, 2},
         {2008, std::nullopt, 1, std::nullopt},
         "branch undecided [1: Schedule_UpdateDataUpsilon_d83e0, 0: "
         "Schedule_UpdateTimeDataRho_d7f70] -> false",
         "Schedule_UpdateTimeDataRho_d7f70",
         "call GameFlags_ComputeField0x104(2008, ?, 1, ?, 0) -> 0"},
    };
    // Only the first three words decide the branch. Case one differs just in the fourth (9 against
    // 2) and still counts as the same day; case two differs in the third. An unknown word on
    // either side, logged as ?, makes the branch undecided, which takes the false side.
    for (const auto& c : cases) {
        Flow flow;
        flow.answer("GameFlags_CopyVec4_Ofs0xb8_0xc8"_at, CallAnswer{0, {c.stored}});
        flow.answer("GameClock_GetDate"_at, CallAnswer{0, {c.today}});
        flow.answer("Screen_GetSaved"_at, saved_screen);
        flow.answer("Screen_GetSavedSize"_at, 0x2000);
        flow.pass(250);
        const Log calls = flow.calls();
        ASSERT_GE(calls.size(), 5u);
        // The pass first clears the saved screen: Screen_GetSavedSize's 0x2000 becomes memset's
        // 8192 bytes at 0x2220000.
        EXPECT_EQ(Log(calls.begin(), calls.begin() + 4),
                  (Log{"call GameFlags_HandleTimeModeChange(0, 0) -> 0",
                       "call Screen_GetSaved() -> 0x2220000", "call Screen_GetSavedSize() -> 8192",
                       "call memset(0x2220000, 0, 8192) -> 0"}));
        EXPECT_TRUE(flow.called("GameFlags_CopyVec4_Ofs0xb8_0xc8"));
        const Log& actions = flow.actions();
        EXPECT_NE(std::ranges::find(actions, c.branch), actions.end()) << c.branch;
        EXPECT_NE(std::ranges::find(actions, "call " + std::string(c.schedule) + "(0) -> 0"),
                  actions.end());
        // GameFlags_ComputeField0x104 gets today's four words and 0;
        // NewDayPassesTheDateOnAndSetsTheDayFlag shows 1 in that place.
        EXPECT_NE(std::ranges::find(actions, c.compute), actions.end()) << c.compute;
        EXPECT_EQ(flow.top_state(), 40u);
    }
}

TEST(TopFlow, NewDayPassesTheDateOnAndSetsTheDayFlag) {
    Flow flow;
    // The unknown second word is logged as ?. After Schedule_UpdateDataPhi_d84c8 the date goes to
    // GameFlags_ComputeField0x104 with final 1, and the day flag 4096 is assigned just before the
    // return to the hub at 40.
    flow.answer("GameClock_GetDate"_at, CallAnswer{0, {{2008, std::nullopt, 30, 1}}});
    flow.pass(240);
    const Log calls = flow.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "call Schedule_UpdateDataPhi_d84c8() -> 0");
    EXPECT_NE(std::ranges::find(calls, "call GameFlags_ComputeField0x104(2008, ?, 30, 1, 1) -> 0"),
              calls.end());
    EXPECT_EQ(calls[calls.size() - 2], "call GameFlags_Assign(0, 4096, 1) -> 0");
    EXPECT_EQ(calls.back(), "call Main_SetState(40) -> 0");
}

TEST(TopFlow, LiteralStatesAboveTwoSixtyMatchInTheGamesOrder) {
    const struct {
        std::map<u32, u32> words;  // changed from top_words()
        u32 state;
        std::string first_call;  // the row's first
    } cases[] = {
        // The date screens' second state equal to 280: its row, not 280's.
        {{{0x0204C078, 279}}, 280, "enter Screen_Run()"},
        // 280 before the date screens' eleventh.
        {{{0x0204C078, 269}}, 280, "call GameState_GetField0x7a() -> 0"},
        // The date scene's state equal to 292 wins over 292.
        {{{0x0204C084, 292}}, 292, "call Overlay_Load(43) -> 0"},
        // 300 before the calendar's first.
        {{{0x0204C090, 300}}, 300, "call Schedule_ProcessStorage() -> 0"},
        {{}, calendar + 2, "call Overlay_Unload(0xffffffff) -> 0"},
        {{}, date + 11, "call GameFlags_Assign(0x40000000, 0, 1) -> 0"},
        {{}, date + 21, "call DateScene_Update() -> 0"},
        // A literal state of 260 or less is never reached: the numbered row runs.
        {{{0x0204C090, 91}}, 91, "call Main_SetState(90) -> 0"},
    };
    // Each case changes one literal word and runs a state that a literal and a numbered row could
    // both claim; the first action shows which row won. With the date base at 279, date + 1 = 280
    // takes the date row, while with 269 the value date + 11 = 280 loses to 280's own row.
    for (const auto& c : cases) {
        std::map<u32, u32> words = top_words();
        for (const auto& [address, value] : c.words) words[address] = value;
        Flow flow(words);
        flow.pass(c.state);
        const Log actions = flow.actions();
        ASSERT_FALSE(actions.empty()) << c.state;
        EXPECT_EQ(actions.front(), c.first_call) << c.state;
    }
}

TEST(TopFlow, EventScreenByContextField) {
    using Flags = std::set<std::pair<u32, u32>>;
    const Log to_hub{"call Sprite_SetField8(4) -> 0", "call Sprite_SetFieldc(2) -> 0",
                     "call GameState_GetField0x78() -> 0", "call Main_SetState(40) -> 0"};
    // With flag 256 set, the scene path makes StateSegment's 3 the current character in mode 14.
    // It then copies the save slot's field 6 into two flag fields, sets that slot field to
    // 0xffffffff and moves to 90.
    const Log scene{"call 0x216e790() -> 0",
                    "call Sprite_ProcessAnimationFrame() -> 0",
                    "call StateSegment_UpdateStateDataPhi_dbf4c() -> 3",
                    "call MapArc_SetCurrentCharId(3) -> 0",
                    "call MapArc_SetCurrentMode(14) -> 0",
                    "call SaveSlot_GetField1c() -> 6",
                    "call GameFlags_SetField0xc(6) -> 0",
                    "call GameFlags_SetField0x0(6) -> 0",
                    "call SaveSlot_SetField1c(0xffffffff) -> 0",
                    "call Main_SetState(90) -> 0"};
    const auto then = [](Log head, const Log& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct {
        u32 k;
        Flags flags;
        Log after_field;  // the calls after EventLogic_GetContextField
    } cases[] = {
        {0, {{256, 0}}, then({"call GameFlags_Test(256, 0) -> 1"}, scene)},
        {0, {}, then({"call GameFlags_Test(256, 0) -> 0"}, to_hub)},
        {2,
         {{256, 0}},
         then({"call GameFlags_Test(0x2000000, 0) -> 0", "call GameFlags_Test(256, 0) -> 1"},
              scene)},
        {2, {{256, 0}, {0x2000000, 0}}, then({"call GameFlags_Test(0x2000000, 0) -> 1"}, to_hub)},
        {5,
         {{256, 0}},
         then({"call GameFlags_Test(256, 0) -> 1", "call SaveSlot_GetLowNibble_Ofs0x67() -> 511",
               "call SaveSlot_SetLowNibble_Ofs0x67(0) -> 0"},
              to_hub)},
        {5, {}, then({"call GameFlags_Test(256, 0) -> 0"}, to_hub)},
        {6,
         {{256, 0}},
         then({"call GameFlags_Test(256, 0) -> 1", "call SaveSlot_GetHighNibble_Ofs0x67() -> 4",
               "call SaveSlot_SetHighNibble_Ofs0x67(5) -> 0"},
              to_hub)},
        {4, {{256, 0}}, to_hub},
        {9, {{256, 0}}, to_hub},
    };
    // The event machine finishing (1) makes the row branch on context field k. Fields 0 and 2 test
    // flag 256, with 2 first testing 0x2000000 and going to the hub when it is set. Fields 5 and 6
    // set a save-slot nibble (511 read, 0 written; 4 read, 5 written), and 4 and 9 go straight to
    // the hub.
    for (const auto& c : cases) {
        Flow flow;
        flow.host.flags = c.flags;
        flow.answer("EventLogic_RunEventStateMachine"_at, 1);
        flow.answer("EventLogic_GetContextField"_at, c.k);
        flow.answer("StateSegment_UpdateStateDataPhi_dbf4c"_at, 3);
        flow.answer("SaveSlot_GetField1c"_at, 6);
        flow.answer("SaveSlot_GetLowNibble_Ofs0x67"_at, 0x1FF);
        flow.answer("SaveSlot_GetHighNibble_Ofs0x67"_at, 4);
        flow.pass(110);
        EXPECT_EQ(flow.calls(),
                  then({"call EventLogic_RunEventStateMachine() -> 1",
                        "call Transform_UpdateInputContext() -> 0",
                        "call EventLogic_GetContextField() -> " + test::flow_log_number(c.k)},
                       c.after_field))
            << c.k;
    }

    // With the event machine still running (0), nothing else is called and the state stays 110.
    Flow idle;
    idle.pass(110);
    EXPECT_EQ(idle.calls(), (Log{"call EventLogic_RunEventStateMachine() -> 0"}));
    EXPECT_EQ(idle.top_state(), 110u);
}

TEST(TopFlow, EventScreenOpensASlotsClockScreen) {
    const struct {
        u32 combined;
        u32 scoped;
        u32 character;
        u32 next;
    } cases[] = {{1, 0, 8, 210}, {1, 0, 0, 40}, {0, 0, 8, 40}, {1, 1, 8, 40}};
    // Context field 3 opens the slot's clock screen, 210, only in the case with the combined flag
    // 1, the scoped bit clear and a non-zero character from the slot table. Each other case
    // returns to the hub.
    for (const auto& c : cases) {
        Flow flow;
        flow.host.flags = {{256, 0}};
        flow.answer("EventLogic_RunEventStateMachine"_at, 1);
        flow.answer("EventLogic_GetContextField"_at, 3);
        flow.answer("SaveSlot_GetCombinedFlag_Ofs0x39ff_3a00_3a02"_at, c.combined);
        flow.answer("GameFlags_TestScopedBit"_at, c.scoped);
        flow.answer("GameState_GetSlotTableValue_0210e1a0"_at, c.character);
        flow.pass(110);
        EXPECT_EQ(flow.top_state(), c.next);
        if (c.next == 210) {
            const Log calls = flow.calls();
            EXPECT_EQ(
                Log(calls.end() - 9, calls.end()),
                (Log{"call MapArc_SetCurrentCharId(8) -> 0", "call MapArc_SetCurrentMode(20) -> 0",
                     "call GameFlags_SetField0x102(1) -> 0", "call GfxRes_CallHookPtr() -> 0",
                     "call TaskList_InitGlobalWithFnPtr() -> 0",
                     "call GameState_GetSlotTableValue_0210e1a0() -> 8",
                     "call GameClock_SaveState(8, 0) -> 0",
                     "call GameClock_ClearUpdateCallback() -> 0", "call Main_SetState(210) -> 0"}));
            EXPECT_TRUE(flow.called("GameFlags_TestScopedBit"));
            EXPECT_NE(std::ranges::find(calls, "call GameFlags_TestScopedBit(291) -> 0"),
                      calls.end());
        }
    }
}

TEST(TopFlow, ClockScreenTransitionBySlotFlag) {
    const Log tail{"call GameState_GetField0x78() -> 0", "call BgLoad_CallHookPtr() -> 0",
                   "call Transform_SetContextEnabled(0) -> 0"};
    // With the context query answering 1, field 0x102 picks the transition routine, whose result
    // (21 or 22) becomes the character. The row fades both screens to white, clears field 0x102
    // and advances the state itself, to 211.
    for (const u32 field : {0u, 1u}) {
        Flow flow;
        flow.answer("MapArc_GetCurrentMode"_at, 20);
        flow.answer("Transform_GetContextStatePlusOne"_at, 1);
        flow.answer("GameFlags_GetField0x102"_at, field);
        flow.answer("GameState_RequestFlaggedSlotTransition"_at, 21);
        flow.answer("GameState_RequestSlotTransitionIfCond"_at, 22);
        flow.pass(210);
        const std::string transition = field == 0
                                           ? "call GameState_RequestFlaggedSlotTransition() -> 21"
                                           : "call GameState_RequestSlotTransitionIfCond() -> 22";
        const std::string character = field == 0 ? "21" : "22";
        Log expected{"call GameClock_ClearRtcCache() -> 0",
                     "call TaskList_ClearGlobalPtr() -> 0",
                     "call Transform_UpdateInputContext() -> 0",
                     "call MapArc_GetCurrentMode() -> 20",
                     "call Transform_GetContextStatePlusOne() -> 1",
                     "call GameFlags_GetField0x102() -> " + std::to_string(field),
                     transition,
                     "call MapArc_SetCurrentCharId(" + character + ") -> 0",
                     "call MapArc_SetCurrentMode(20) -> 0",
                     "call ScreenFade_ToWhite(1, 10) -> 0",
                     "call ScreenFade_ToWhite(2, 10) -> 0",
                     "call UiFlow_ThunkTertiary(30) -> 0",
                     "call Main_AdvanceStateSequence() -> 0",
                     "call Gfx_GetBgScreenSize(1, 3) -> 0",
                     "call GameFlags_SetField0x102(0) -> 0"};
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(flow.calls(), expected) << field;
        EXPECT_EQ(flow.top_state(), 211u);  // moved by its own call, not by the step
    }

    // The context query not 1: the scoped bit below the slot bit by the field.
    for (const auto& [field, bit] : {std::pair{0u, slot_bit - 26}, std::pair{1u, slot_bit - 25}}) {
        Flow flow;
        flow.answer("MapArc_GetCurrentMode"_at, 20);
        flow.answer("GameFlags_GetField0x102"_at, field);
        flow.pass(210);
        const Log calls = flow.calls();
        EXPECT_NE(std::ranges::find(calls, "call GameFlags_SetScopedBit(" +
                                               test::flow_log_number(bit) + ", 1) -> 0"),
                  calls.end());
        EXPECT_EQ(flow.top_state(), 40u);
    }

    Flow busy;
    // GameClock_ClearRtcCache answering 1 stops the row before any other call.
    busy.answer("GameClock_ClearRtcCache"_at, 1);
    busy.pass(210);
    EXPECT_EQ(busy.calls(), (Log{"call GameClock_ClearRtcCache() -> 1"}));
}

TEST(TopFlow, ScopedFadeCheckWrapsTopRun) {
    Flow flow;
    // Main_ScopedFadeCheck, reached through the dispatcher, raises the depth itself. With the
    // title at state 11 answering 0xFFFFFFFF, Top_Run leaves with that value and the check returns
    // 2.
    flow.answer(0x0216A9A8, 0xFFFFFFFF);
    flow.host.states = {{2, 11}};
    std::vector<GuestArg> args;
    FlowContext ctx{flow.code, flow.host};
    EXPECT_EQ(dispatch_flow_call(ctx, "Main_ScopedFadeCheck"_at, args), 2u);
    const Log& log = flow.host.rec.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "enter Main_ScopedFadeCheck()");
    EXPECT_EQ(log[1], "call Main_IncStateDepth() -> 0");
    EXPECT_EQ(log.back(), "leave Main_ScopedFadeCheck() -> 2");
    EXPECT_NE(std::ranges::find(log, "leave Top_Run() -> 0xffffffff"), log.end());
}

// Each name of Top_Run's routines gives its address, and the address carries that name in the
// symbol table and in any handler row for it.
consteval bool names_give_their_addresses() {
    // The static_assert below evaluates this at compile time, so a name whose address differs
    // stops the build.
    for (const test::NamedRoutine& routine : test::top_run_routine_table)
        if (routine_address(routine.name) != routine.address) return false;
    return true;
}
static_assert(names_give_their_addresses());

TEST(TopFlow, RoutineNamesAgreeWithTheGamesTables) {
    using namespace native_tables;
    // flow_routine_name must match exactly. The symbol table is checked only where it has a name
    // for the address, and any row in the game or SDK handler table at that address must carry the
    // same name.
    for (const test::NamedRoutine& routine : test::top_run_routine_table) {
        EXPECT_EQ(flow_routine_name(routine.address), routine.name);
        if (const auto symbol = guest_symbol_name(routine.address)) {
            EXPECT_EQ(*symbol, routine.name);
        }
        for (const auto& table : {std::span<const HandlerRow>(game_handler_table),
                                  std::span<const HandlerRow>(sdk_table)})
            for (const HandlerRow& row : table) {
                if (row.address == routine.address) {
                    EXPECT_EQ(row.name, routine.name);
                }
            }
    }
}

}  // namespace
}  // namespace km
