/*
 * Drives SaveSelect_Run through dispatch_flow_call on a RecordingFlowHost and compares each pass's
 * result and the host's log of calls, loads and stores with logs built from small helpers. A pass
 * reads its state from Main_GetStateAtDepth, acts for that state and moves on through
 * Main_SetState, an advance or a return to the menu; frame wraps every expected body in the depth
 * calls and the routine's entry and exit. Flow-code words place the screen record, the
 * display-switch masks, the S1 and S2 states and the overlay numbers.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "natives/flow/dispatch.hpp"
#include "natives/flow/routines.hpp"
#include "natives/flow/save_select.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/recording_flow_host.hpp"
#include "support/screen_flow_log.hpp"

namespace km {
namespace {

using Log = std::vector<std::string>;
using test::RecordingFlowHost;

constexpr u32 record = 0x02300000;          // the screen-control record
constexpr u32 second_display = 0x04001000;  // the second display-control word
constexpr u32 palette = 0x02360000;
// The screen answer that stands for no choice yet: state 40 then only reads it and stays, and
// save_select_next_state gives no state for it.
constexpr u32 busy = 0xFFFFFFFF;

// The save-select words of the flow code: the display switch sets 0x1000 and keeps the rest but
// bits 8-12; S1 is 281 and S2 521; overlays by the state that loads them.
std::map<u32, u32> save_select_words() {
    // Keys are the flow code's word addresses and values what the tests place there; 0x020755DC is
    // the word the wireless test changes to move S2.
    return {
        {0x02089E00, record},     {0x020755C4, 0x1000}, {0x020755C8, 0xFFFFE0FF},
        {0x020755CC, 281},        {0x020755DC, 521},    {0x020755E0, second_display},
        {0x02076670, 7},          {0x02076674, 8},      {0x02076664, 9},
        {0x02076C60, 10},         {0x02076C64, 11},     {0x02076C6C, 12},
        {0x02076C54, 14},         {0x02076C5C, 15},     {0x02076C70, palette},
        {0x02076C74, 0x02370000},
    };
}

const FlowCode& save_select_code() {
    // Built once and shared by every pass that does not bring its own code.
    static const FlowCode code = test::make_flow_code(save_select_words());
    return code;
}

// One pass of SaveSelect_Run.
struct Pass {
    std::vector<u32> states;                   // Main_GetStateAtDepth's answers in turn
    std::vector<std::pair<u32, u32>> answers;  // other routines' answers
    u32 screen = busy;                         // what Screen_Run answers
};

struct Outcome {
    u32 result = 0;
    Log log;
};

// Queues the states for successive Main_GetStateAtDepth reads, so a second entry answers a nested
// scene loop's own state read, sets the other routines' answers by address, and puts the screen's
// answer in the record before dispatching SaveSelect_Run with no arguments; routines given no
// answer show a result of 0 in the expected logs.
Outcome run_pass(const Pass& pass, const FlowCode& code = save_select_code()) {
    RecordingFlowHost host;
    FlowContext ctx{code, host};
    std::vector<test::CallAnswer> states;
    for (const u32 state : pass.states) states.push_back({state, {}});
    host.answer_in_turn(routine_address("Main_GetStateAtDepth"), states);
    for (const auto& [routine, answer] : pass.answers) host.answer(routine, answer);
    // The screen's answer lives in the record, so the busy default leaves screen states waiting.
    test::set_screen_answer(host, record, pass.screen);
    std::vector<GuestArg> args;
    const u32 result = dispatch_flow_call(ctx, routine_address("SaveSelect_Run"), args);
    return {result, host.take_log()};
}

Log lines(std::initializer_list<Log> parts) {
    Log log;
    for (const Log& part : parts) log.insert(log.end(), part.begin(), part.end());
    return log;
}

// Every pass opens with entry, a depth increase and the state read, and closes with a depth
// decrease and the leave line carrying the result; body is what the state did in between.
Log frame(u32 state, const Log& body, u32 result) {
    return lines({{"enter SaveSelect_Run()", "call Main_IncStateDepth() -> 0",
                   fmt::format("call Main_GetStateAtDepth() -> {}", state)},
                  body,
                  {"call Main_DecStateDepth() -> 0",
                   "leave SaveSelect_Run() -> " + test::flow_log_number(result)}});
}

// Results go through flow_log_number, the same as the frame's leave line, so expected lines match
// how the host prints numbers.
std::string call(std::string_view routine_call, u32 result = 0) {
    return fmt::format("call {} -> {}", routine_call, test::flow_log_number(result));
}

std::string set_state(u32 state) {
    return call(fmt::format("Main_SetState({})", state));
}

const std::string advance = call("Main_AdvanceStateSequence()");
const std::string shut_down = call("SaveSelect_Shutdown()");
// The fade checks when neither screen is fading; fading shows that the second screen is not asked
// once the first answers 1.
const Log idle_fades{call("ScreenFade_IsActive(1)"), call("ScreenFade_IsActive(2)")};
const Log fading{call("ScreenFade_IsActive(1)", 1)};
const Log white_fades{call("ScreenFade_ToWhite(1, 30)"), call("ScreenFade_ToWhite(2, 30)")};

// Goes back to the menu: resets the backgrounds and VRAM, requests the screen with the given code
// and sets state 0.
Log back_to_menu(u32 code) {
    return lines({{call("Display_ResetBgAndVram()")},
                  test::screen_request_lines(record, 0, code),
                  {set_state(0)}});
}

// The full display switch after the shutdown and the swap: both display-control words are read and
// rewritten with bits 8 to 12 cleared and 0x1000 set, so a zero word becomes 4096.
Log switch_displays_lines() {
    return {shut_down,
            call("Display_SetLcdScreenSwap(2)"),
            "load u32 0x4000000 -> 0",
            "store u32 0x4000000 = 4096",
            "load u32 0x4001000 -> 0",
            "store u32 0x4001000 = 4096"};
}

// The same switch on the second display's word alone.
Log second_display_lines() {
    return {shut_down, call("Display_SetLcdScreenSwap(2)"), "load u32 0x4001000 -> 0",
            "store u32 0x4001000 = 4096"};
}

// Loading pairs Overlay_Load with the heap's alternate info call for the same number; unloading
// passes 0xffffffff to Overlay_Unload and then loads the heap info for the number.
Log load_overlay(u32 overlay) {
    return {call(fmt::format("Overlay_Load({})", overlay)),
            call(fmt::format("GameHeap_LoadOverlayInfoAlt({})", overlay))};
}

Log unload_overlay(u32 overlay) {
    return {call("Overlay_Unload(0xffffffff)"),
            call(fmt::format("GameHeap_LoadOverlayInfo({})", overlay))};
}

// Schedule state is allocated aux first and freed in the reverse order, followed by the background
// hook.
const Log allocate_schedule{call("Schedule_AllocateAuxState()"),
                            call("Schedule_AllocateEventState()")};
const Log free_schedule{call("Schedule_FreeEventState()"), call("Schedule_FreeAuxState()"),
                        call("BgLoad_CallHookPtr()")};
// Text resource 6 is processed as an overlay state starts and freed when its overlay finishes.
const std::string load_text = call("TextRes_ProcessInputText(6)");
const std::string free_text = call("TextRes_FreeBuffer(6)");

// A scene loop's runner inside a save-select state.
Log loop_lines(std::string_view loop, u32 state, const Log& body, u32 result) {
    // The loop runner frames itself like SaveSelect_Run with its own depth calls and state read,
    // which run_pass answers from the second queued state; its result is printed as plain decimal.
    return lines({{fmt::format("enter SceneLoop{}_Run()", loop), "call Main_IncStateDepth() -> 0",
                   fmt::format("call Main_GetStateAtDepth() -> {}", state)},
                  body,
                  {"call Main_DecStateDepth() -> 0",
                   fmt::format("leave SceneLoop{}_Run() -> {}", loop, result)}});
}

struct Row {
    std::string_view what;
    Pass pass;
    Log body;
    u32 result = 0;
};

// Runs each row on a fresh host; the frame comes from the row's first state, so every row needs at
// least one.
void expect_rows(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        const Outcome outcome = run_pass(row.pass);
        EXPECT_EQ(outcome.result, row.result) << row.what;
        EXPECT_EQ(outcome.log, frame(row.pass.states.front(), row.body, row.result)) << row.what;
    }
}

// Maps a menu answer to the state after it; 0, 9, 23 and busy get none, since state 40 handles 0
// and 9 on its own and leaves 23 and busy alone, and both 2 and 17 lead to 100.
TEST(SaveSelect, AnswerTable) {
    constexpr std::optional<u32> none;
    const std::pair<u32, std::optional<u32>> cases[] = {
        {0, none}, {1, 80},   {2, 100},   {3, 120},     {4, 140},  {5, 160},  {6, 180},
        {7, 200},  {8, 220},  {9, none},  {10, 280},    {11, 300}, {12, 440}, {13, 460},
        {14, 480}, {15, 380}, {16, 400},  {17, 100},    {18, 500}, {19, 560}, {20, 520},
        {21, 420}, {22, 540}, {23, none}, {busy, none},
    };
    for (const auto& [answer, state] : cases)
        EXPECT_EQ(save_select_next_state(answer), state) << answer;
}

// State 0 tests a game flag and skips the set-up to 61 when it is set; otherwise SaveSelect_Init
// chooses 40, refreshing the newest slot, or 340, the message screen. State 40 reads the menu
// answer: 6 and 7 move on without white fades, while 0, 1, 9, 12 and 22 fade both screens to white
// over 30 first.
TEST(SaveSelect, StartAndMenu) {
    const u32 flags_test = routine_address("GameFlags_Test");
    const u32 init = routine_address("SaveSelect_Init");
    // Answers that take their state from the table end with this call; 0 leads to 60 without it.
    const Log menu_answer = {call("UiFlow_ThunkTertiary(0)")};
    expect_rows({
        {"the flag skips the set-up",
         {{0}, {{flags_test, 1}}},
         {call("GameFlags_Test(0x1000000, 0)", 1), set_state(61)}},
        {"the set-up fails",
         {{0}},
         {call("GameFlags_Test(0x1000000, 0)"), call("SaveSelect_Init()"), set_state(340)}},
        {"the set-up succeeds",
         {{0}, {{init, 1}}},
         {call("GameFlags_Test(0x1000000, 0)"), call("SaveSelect_Init()", 1), set_state(40),
          call("SaveSelect_RefreshNewestSlotDisplay()")}},
        {"20", {{20}}, {set_state(40)}},
        {"answer 0",
         {{40}, {}, 0},
         lines({test::screen_answer_lines(record, 0), white_fades, {set_state(60)}})},
        {"answer 9",
         {{40}, {}, 9},
         lines({test::screen_answer_lines(record, 9),
                white_fades,
                {set_state(260), call("UiFlow_ThunkTertiary(0)"),
                 call("SaveSelect_TickWaitCounter()")}})},
        {"answer 6, without white fades",
         {{40}, {}, 6},
         lines({test::screen_answer_lines(record, 6), {set_state(180)}, menu_answer})},
        {"answer 7, without white fades",
         {{40}, {}, 7},
         lines({test::screen_answer_lines(record, 7), {set_state(200)}, menu_answer})},
        {"answer 1",
         {{40}, {}, 1},
         lines({test::screen_answer_lines(record, 1), white_fades, {set_state(80)}, menu_answer})},
        {"answer 12",
         {{40}, {}, 12},
         lines(
             {test::screen_answer_lines(record, 12), white_fades, {set_state(440)}, menu_answer})},
        {"answer 22",
         {{40}, {}, 22},
         lines(
             {test::screen_answer_lines(record, 22), white_fades, {set_state(540)}, menu_answer})},
        {"answer 23", {{40}, {}, 23}, test::screen_answer_lines(record, 23)},
        {"the menu busy", {{40}, {}, busy}, test::screen_answer_lines(record, busy)},
    });
}

// 60, 140 and 160 advance once both fades are idle; 61 and 221 run scene loops A and B, whose
// result 1 returns to the menu, 2 from loop A goes to 320 and 0 keeps running. 141 and 161 wait
// for their update routine to answer 1. 180, 200 and 300 switch the second display and request
// screens 16, 15 and 13, and the state after each returns to the menu once the screen answers
// anything but busy.
TEST(SaveSelect, ScreensAndSceneLoops) {
    expect_rows({
        {"60 with the fades idle", {{60}}, lines({idle_fades, {shut_down, advance}})},
        {"140 with the fades idle", {{140}}, lines({idle_fades, {shut_down, advance}})},
        {"160 with the fades idle", {{160}}, lines({idle_fades, {shut_down, advance}})},
        {"220 with a fade running", {{220}, {{routine_address("ScreenFade_IsActive"), 1}}}, fading},
        {"61, loop A ends with 1",
         {{61, 50}},
         lines({loop_lines("A", 50, {call("SceneLoop_NopCallbackA()"), set_state(0)}, 1),
                back_to_menu(0)})},
        {"61, loop A ends with 2",
         {{61, 60}},
         lines({loop_lines("A", 60, {call("SceneLoop_NopCallbackA()"), set_state(0)}, 2),
                {set_state(320)}})},
        {"61, loop A running",
         {{61, 20}},
         loop_lines("A", 20, test::screen_answer_lines(record, busy), 0)},
        {"141 done",
         {{141}, {{routine_address("SelectScreen_Update"), 1}}},
         lines({{call("SelectScreen_Update()", 1)}, back_to_menu(3)})},
        {"141 with 2",
         {{141}, {{routine_address("SelectScreen_Update"), 2}}},
         {call("SelectScreen_Update()", 2)}},
        {"161 done",
         {{161}, {{routine_address("MainScene_RunStateMachine"), 1}}},
         lines({{call("MainScene_RunStateMachine()", 1)}, back_to_menu(3)})},
        {"180",
         {{180}},
         lines({second_display_lines(), test::screen_request_lines(record, 16, busy), {advance}})},
        {"200",
         {{200}},
         lines({second_display_lines(), test::screen_request_lines(record, 15, busy), {advance}})},
        {"300",
         {{300}},
         lines({second_display_lines(), test::screen_request_lines(record, 13, busy), {advance}})},
        {"181 answered",
         {{181}, {}, 0},
         lines({test::screen_answer_lines(record, 0), back_to_menu(1)})},
        {"201 answered",
         {{201}, {}, 4},
         lines({test::screen_answer_lines(record, 4), back_to_menu(1)})},
        {"201 busy", {{201}, {}, busy}, test::screen_answer_lines(record, busy)},
        {"S1 + 20 answered",
         {{301}, {}, 2},
         lines({test::screen_answer_lines(record, 2), back_to_menu(3)})},
        {"221, loop B ends",
         {{221, 50}},
         lines({loop_lines("B", 50, {call("SceneLoop_NopCallbackB()"), set_state(0)}, 1),
                back_to_menu(1)})},
        {"221, loop B on a screen answer of 2",
         {{221, 20}, {}, 2},
         loop_lines("B", 20, test::screen_answer_lines(record, 2), 0)},
    });
}

// 240 and 260 wait for both fades; 260 then shuts down, sets state 0 and returns busy, while 320
// sets state 0 and returns 1. 360 and states with no handling do nothing and return 0.
TEST(SaveSelect, LeavingTheSaveSelect) {
    const u32 is_active = routine_address("ScreenFade_IsActive");
    expect_rows({
        {"240", {{240}}, lines({idle_fades, {set_state(320)}})},
        {"240 with a fade running", {{240}, {{is_active, 1}}}, fading},
        {"260", {{260}}, lines({idle_fades, {shut_down, set_state(0)}}), busy},
        {"260 with a fade running", {{260}, {{is_active, 1}}}, fading},
        {"320", {{320}}, {set_state(0)}, 1},
        {"360", {{360}}, {}},
        {"a state without a row", {{600}}, {}},
    });
}

// Each overlay state loads the overlay its flow-code word names, calls into it by raw address and
// advances; the next state polls an entry of that overlay and, once it answers nonzero, unloads it
// and advances or returns to the menu. 561 finishes instead when its poll answers 0. The order of
// the advance, text, schedule and overlay calls differs between states, and each expected log pins
// it.
TEST(SaveSelect, Overlays) {
    expect_rows({
        {"80", {{80}}, lines({{shut_down}, load_overlay(7), {call("0x21708ac(0)"), advance}})},
        {"280", {{280}}, lines({switch_displays_lines(), {advance}, load_overlay(8)})},
        {"S1 done",
         {{281}, {{0x0216B3F8, 1}}},
         lines({{call("0x216b3f8()", 1)}, unload_overlay(8), back_to_menu(3)})},
        {"S1 running", {{281}}, {call("0x216b3f8()")}},
        {"440",
         {{440}},
         lines({second_display_lines(),
                {call("GfxRes_CallHookPtr()")},
                load_overlay(12),
                {call("0x216cfc4()"), advance}})},
        {"441 done",
         {{441}, {{0x0216CFDC, 5}}},
         lines({{call("0x216cfdc()", 5), call("0x216cff0(5)")},
                unload_overlay(12),
                {call("BgLoad_CallHookPtr()"), advance}})},
        {"441 running", {{441}}, {call("0x216cfdc()")}},
        {"442", {{442}}, back_to_menu(1)},
        {"480",
         {{480}},
         lines({switch_displays_lines(),
                {advance, call("GfxRes_CallHookPtr()")},
                allocate_schedule,
                {load_text},
                load_overlay(11)})},
        {"481 done",
         {{481}, {{0x02173844, 1}}},
         lines({{call("0x2173844()", 1)}, unload_overlay(11), {free_text, advance}})},
        {"482", {{482}}, lines({free_schedule, back_to_menu(2)})},
        {"520", {{520}}, lines({idle_fades, {shut_down, set_state(521)}})},
        {"S2 done", {{521}, {{0x020F444C, 1}}}, lines({{call("0x20f444c()", 1)}, back_to_menu(3)})},
        {"S2 with 2", {{521}, {{0x020F444C, 2}}}, {call("0x20f444c()", 2)}},
        {"540",
         {{540}},
         lines({switch_displays_lines(),
                {advance, call("GfxRes_CallHookPtr()"), load_text},
                allocate_schedule,
                load_overlay(14)})},
        {"541 done",
         {{541}, {{0x02178804, 3}}},
         lines({{call("0x2178804()", 3)}, unload_overlay(14), {free_text, advance}})},
        {"542", {{542}}, lines({free_schedule, back_to_menu(4)})},
        {"560",
         {{560}},
         lines({switch_displays_lines(), load_overlay(9), {call("0x2170890()"), advance}})},
        {"561 done when its poll is 0",
         {{561}},
         lines({{call("0x2171910()"), call("0x21709d4()")}, unload_overlay(9), back_to_menu(6)})},
        {"561 goes on while its poll is nonzero",
         {{561}, {{0x02171910, 1}}},
         {call("0x2171910()", 1)}},
    });
}

// 460 checks the event pair: with it, the pass sets event bits, loads overlay 15 directly and
// jumps three states to 463 after reading its state again; without it, it sets up like 480 but
// with overlay 10. 463 unloads 15 and rebuilds the background before advancing to 464, which on a
// selection goes back to 461 and repeats 460's set-up in the same pass.
TEST(SaveSelect, EventOverlays) {
    const u32 pair_test = routine_address("GameState_HasAsymmetricEventPair");
    expect_rows({
        {"460 with the event pair: three states on",
         {{460}, {{pair_test, 1}}},
         lines({switch_displays_lines(),
                {call("GameState_HasAsymmetricEventPair()", 1), call("GfxRes_CallHookPtr()"),
                 call("GameState_SetSecondEventBits()"), call("Overlay_Load(15)"),
                 call("0x2161624()"), call("Main_GetStateAtDepth()", 460), set_state(463)}})},
        {"460 without it",
         {{460}},
         lines({switch_displays_lines(),
                {call("GameState_HasAsymmetricEventPair()"), advance, call("GfxRes_CallHookPtr()")},
                allocate_schedule,
                {load_text},
                load_overlay(10)})},
        {"461 done",
         {{461}, {{0x0218C048, 1}}},
         lines({{call("0x218c048()", 1)}, unload_overlay(10), {free_text, advance}})},
        {"461 running", {{461}}, {call("0x218c048()")}},
        {"462", {{462}}, lines({free_schedule, back_to_menu(2)})},
        {"463 done",
         {{463}, {{0x021613E8, 1}}},
         {call("0x21613e8()", 1), call("Overlay_Unload(15)"),
          call("Bg_Initialize(213, 0xffffffff, 0xffffffff, 0)"), call("Bg_SelectState(1, 1)"),
          call("ScreenFade_ToClear(1, 0, 0)"),
          call("RandEvent_UpdateData_d9ce8(10, 2, 0, 0xffffffff)"), advance}},
        {"463 running", {{463}}, {call("0x21613e8()")}},
        {"464 after a selection: three states back, and on in the same pass",
         {{464}, {{routine_address("RandEvent_SelectDataUpsilon_d9c7c"), 1}}},
         lines({{call("RandEvent_SelectDataUpsilon_d9c7c()", 1),
                 call("RandEvent_UpdateData_d9d94(10, 2)"), call("ScreenFade_ToWhite(1, 0)"),
                 call("Main_GetStateAtDepth()", 464), set_state(461)},
                allocate_schedule,
                {load_text},
                load_overlay(10),
                {call("Bg_ClearState()")}})},
        {"464 without a selection", {{464}}, {call("RandEvent_SelectDataUpsilon_d9c7c()")}},
    });
}

TEST(SaveSelect, MessageScreenWhenTheSetUpFails) {
    RecordingFlowHost host;
    FlowContext ctx{save_select_code(), host};
    host.answer(routine_address("Main_GetStateAtDepth"), 340);
    // Seeds colours 0x100 to 0x10f as 16-bit values, two bytes apart, so the log shows each
    // palette read.
    for (u32 i = 0; i < 16; ++i) host.poke(palette + 2 * i, 0x100 + i, 2);
    host.poke(0x04000000, 0x12345F78);
    host.poke(second_display, 0x0001FF07);
    std::vector<GuestArg> args;
    EXPECT_EQ(dispatch_flow_call(ctx, routine_address("SaveSelect_Run"), args), 0u);

    Log colours;
    for (u32 i = 0; i < 16; ++i)
        colours.push_back(fmt::format("load u16 {:#x} -> {}", palette + 2 * i, 0x100 + i));
    // The sixteen colours packed two to a 32-bit word, lower index in the low half: 0x100 and
    // 0x101 become 0x1010100.
    const std::string words =
        "[0x1010100, 0x1030102, 0x1050104, 0x1070106, 0x1090108, 0x10b010a, 0x10d010c, "
        "0x10f010e]";
    // The message screen rewrites the seeded words unlike the display switch, 0x12345F78 to
    // 0x12345478 and 0x0001FF07 to 0x0001F007, then opens the box with the word at 0x02076C74,
    // prints five lines and fades both screens in over 20 while moving to 360.
    const Log body = lines({
        {shut_down, call("Gfx_Apply2dOnlyBanksAndInitVramMgrs()")},
        colours,
        {
            "call GX_LoadBGPltt(" + words + ", 0, 2) -> 0, read back " + words,
            "call GXS_LoadBGPltt(" + words + ", 0, 2) -> 0, read back " + words,
            "load u32 0x4000000 -> 0x12345f78",
            "store u32 0x4000000 = 0x12345478",
            "load u32 0x4001000 -> 0x1ff07",
            "store u32 0x4001000 = 0x1f007",
            call("MsgBox_Open(0x2370000, 2, 0, 15)"),
            call("MsgBox_DrawAdvanceMarker(0)"),
            call("MsgBox_PrintLine(0, 7, 1)"),
            call("MsgBox_PrintLine(1, 6, 1)"),
            call("MsgBox_PrintLine(2, 5, 1)"),
            call("MsgBox_PrintLine(3, 4, 1)"),
            call("MsgBox_PrintLine(4, 3, 1)"),
            set_state(360),
            call("ScreenFade_ToClear(1, 20, 0)"),
            call("ScreenFade_ToClear(2, 20, 0)"),
        },
    });
    EXPECT_EQ(host.log(), frame(340, body, 0));
}

// States outside the flow code's own, tested at the edges of their ranges with the code they
// return to the menu with, wait for both fades, log a notice and go back to the menu.
TEST(SaveSelect, WirelessNoticeOnceTheFadesAreIdle) {
    const struct {
        u32 state;
        u32 code;
    } cases[] = {
        {81, 2},  {100, 6}, {105, 6}, {106, 2}, {120, 2}, {135, 2},
        {380, 2}, {400, 2}, {420, 4}, {439, 4}, {500, 6}, {519, 6},
    };
    for (const auto& c : cases) {
        const Outcome idle = run_pass({{c.state}});
        EXPECT_EQ(
            idle.log,
            frame(
                c.state,
                lines({idle_fades,
                       {fmt::format("notice SaveSelect state {:#x} (a wireless feature)", c.state),
                        shut_down},
                       back_to_menu(c.code)}),
                0))
            << c.state;
        const Outcome waiting =
            run_pass({{c.state}, {{routine_address("ScreenFade_IsActive"), 1}}});
        EXPECT_EQ(waiting.log, frame(c.state, fading, 0)) << c.state;
    }
    // Three frame lines and two fade checks come first, so index 5 is the notice, with the state
    // in hex: 100 is 0x64.
    EXPECT_EQ(run_pass({{100}}).log.at(5), "notice SaveSelect state 0x64 (a wireless feature)");

    // Next to the ranges nothing happens.
    for (const u32 state : {79u, 136u, 379u, 599u})
        EXPECT_EQ(run_pass({{state}}).log, frame(state, {}, 0)) << state;

    // The states of the flow code come before the ranges.
    std::map<u32, u32> words = save_select_words();
    // Moving S2 to 510, inside the 500 to 519 range, shows the flow code's state winning over the
    // notice.
    words[0x020755DC] = 510;
    const FlowCode code = test::make_flow_code(words);
    EXPECT_EQ(run_pass({{510}}, code).log, frame(510, {call("0x20f444c()")}, 0));
}

TEST(SaveSelect, SwitchDisplays) {
    RecordingFlowHost host;
    FlowContext ctx{save_select_code(), host};
    host.poke(0x04000000, 0x12345F78);
    host.poke(second_display, 0x0001FF07);
    switch_displays(ctx);
    // Clearing bits 8 to 12 of 0x12345F78 leaves 0x12344078 and setting 0x1000 gives 0x12345078;
    // 0x0001FF07 likewise gives 0x0001F007.
    EXPECT_EQ(host.peek(0x04000000), 0x12345078u);
    EXPECT_EQ(host.peek(second_display), 0x0001F007u);
    EXPECT_EQ(host.log().front(), shut_down);
    EXPECT_EQ(host.log()[1], call("Display_SetLcdScreenSwap(2)"));
}

}  // namespace
}  // namespace km
