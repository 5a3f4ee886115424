/*
 * Checks the screen-flow routines against a recording host. run looks a routine up by name and
 * dispatches it with a FlowContext over the shared flow code. Each test then compares the host's
 * log of entered routines, calls, loads and stores, or values peeked afterwards. The
 * screen-control record's state word at +0 drives Screen_Run; Screen_Request and Screen_Transition
 * fill the kind at +4, the screen at +12 and the results at +20 and +24. Screen_Run stores the
 * screen object at +32.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "natives/flow/dispatch.hpp"
#include "natives/flow/routines.hpp"
#include "natives/flow/screen_flow.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/recording_flow_host.hpp"

namespace km {
namespace {

using Log = std::vector<std::string>;
using test::RecordingFlowHost;

// The screen-control record, the kept DISPCNT bits, the second engine's window-out register and
// the two resource tables, as the flow code of these tests gives them.
constexpr u32 record = 0x02300000;
// The DISPCNT bits kept when a screen's display values are applied, e.g. 0x12341F78 & 0xFF000007
// keeps 0x12000000.
constexpr u32 kept = 0xFF000007;
constexpr u32 sub_window_out = 0x0400104A;
// What the answered allocation call returns; Screen_Run stores it at record + 32 and reads the
// object's fields from there.
constexpr u32 object = 0x02310000;

constexpr u32 dispcnt = 0x04000000;
constexpr u32 sub_dispcnt = 0x04001000;

// Overlay tables of 22 entries: screen i loads 100 + i and unloads 200 + i, except screen 2,
// whose entries did not resolve.
std::vector<JumpEntry> overlay_table(u32 base) {
    std::vector<JumpEntry> table;
    // The first member marks a resolved entry, so screen 2 is the one entry with nothing to load
    // or unload.
    for (u32 i = 0; i < 22; ++i) table.push_back({i == 2 ? 0u : 1u, base + i});
    return table;
}

// Built once on first use and shared by every test, so the literal words and overlay tables are
// the same in each run.
const FlowCode& screen_code() {
    static const FlowCode code = test::make_flow_code({{0x02089E00, record},
                                                       {0x0208A1D4, kept},
                                                       {0x0208A1D0, sub_window_out},
                                                       {0x0208A1D8, 32},
                                                       {0x0208A1DC, 33}},
                                                      overlay_table(100), overlay_table(200));
    return code;
}

// Wraps each word as a known argument; cases with unknown or missing arguments build their vectors
// directly.
std::vector<GuestArg> known(std::initializer_list<u32> words) {
    std::vector<GuestArg> args;
    for (u32 word : words) args.push_back(GuestArg::known(word));
    return args;
}

// Runs the flow routine with the arguments and returns what its caller receives.
u32 run(RecordingFlowHost& host, std::string_view name, std::vector<GuestArg> args = {}) {
    FlowContext ctx{screen_code(), host};
    // A name missing from flow_routines leaves address 0.
    u32 address = 0;
    for (const FlowRoutine& routine : flow_routines())
        if (routine.name == name) address = routine.address;
    return dispatch_flow_call(ctx, address, args);
}

// The record's field as the log writes its address.
std::string field(u32 offset) {
    // Uses the same hex form as the log, e.g. record + 12 becomes "0x230000c".
    return fmt::format("{:#x}", record + offset);
}

// Every case stores the kind at +4 and state 1 at +0 first. Kind 0 then loads the screen's overlay
// and stores the screen at +12. Kinds 1 and 2 store 0xffffffff there instead. Kinds 0 to 2 also
// store 0xffffffff at +16 and the third argument at +28.
TEST(ScreenRequest, WritesTheRecordByKind) {
    const struct {
        std::vector<GuestArg> args;
        Log log;
    } cases[] = {
        // A kind of 3 or more is only recorded.
        {known({3, 5, 9}),
         {"enter Screen_Request(3, 5, 9)", "store u32 " + field(4) + " = 3",
          "store u32 " + field(0) + " = 1", "leave Screen_Request(3, 5, 9) -> none"}},
        // Kinds 1 and 2 close the current screen without touching overlays.
        {known({1, 5, 9}),
         {"enter Screen_Request(1, 5, 9)", "store u32 " + field(4) + " = 1",
          "store u32 " + field(0) + " = 1", "store u32 " + field(12) + " = 0xffffffff",
          "store u32 " + field(16) + " = 0xffffffff", "store u32 " + field(28) + " = 9",
          "leave Screen_Request(1, 5, 9) -> none"}},
        // Without its third argument the parameter has no value.
        {known({2, 5}),
         {"enter Screen_Request(2, 5)", "store u32 " + field(4) + " = 2",
          "store u32 " + field(0) + " = 1", "store u32 " + field(12) + " = 0xffffffff",
          "store u32 " + field(16) + " = 0xffffffff", "store u32 " + field(28) + " = ?",
          "leave Screen_Request(2, 5) -> none"}},
        {known({0, 4, 0xFFFFFFFF}),
         {"enter Screen_Request(0, 4, 0xffffffff)", "store u32 " + field(4) + " = 0",
          "store u32 " + field(0) + " = 1", "enter Screen_LoadOverlay(4)",
          "call Overlay_Load(104) -> 0", "call GameHeap_LoadOverlayInfoAlt(104) -> 0",
          "leave Screen_LoadOverlay(4) -> none", "store u32 " + field(12) + " = 4",
          "store u32 " + field(16) + " = 0xffffffff", "store u32 " + field(28) + " = 0xffffffff",
          "leave Screen_Request(0, 4, 0xffffffff) -> none"}},
        // Missing arguments: kind 0, screen 0, no parameter.
        {{GuestArg::unknown()},
         {"enter Screen_Request(?)", "store u32 " + field(4) + " = 0",
          "store u32 " + field(0) + " = 1", "enter Screen_LoadOverlay(0)",
          "call Overlay_Load(100) -> 0", "call GameHeap_LoadOverlayInfoAlt(100) -> 0",
          "leave Screen_LoadOverlay(0) -> none", "store u32 " + field(12) + " = 0",
          "store u32 " + field(16) + " = 0xffffffff", "store u32 " + field(28) + " = ?",
          "leave Screen_Request(?) -> none"}},
    };
    // A fresh host per case keeps each log to that one call.
    for (const auto& c : cases) {
        RecordingFlowHost host;
        EXPECT_EQ(run(host, "Screen_Request", c.args), 0u);
        EXPECT_EQ(host.log(), c.log);
    }
}

// Loading calls Overlay_Load and GameHeap_LoadOverlayInfoAlt with 100 + screen. Unloading calls
// Overlay_Unload with 0xffffffff and GameHeap_LoadOverlayInfo with 200 + screen. Screens above 20,
// entry 2 and unknown or missing screens call nothing.
TEST(ScreenOverlays, OnlyScreensUpTo20WithAResolvedEntry) {
    const struct {
        std::vector<GuestArg> args;
        Log load;  // the calls of Screen_LoadOverlay
        Log unload;
    } cases[] = {
        {known({20}),
         {"call Overlay_Load(120) -> 0", "call GameHeap_LoadOverlayInfoAlt(120) -> 0"},
         {"call Overlay_Unload(0xffffffff) -> 0", "call GameHeap_LoadOverlayInfo(220) -> 0"}},
        {known({0}),
         {"call Overlay_Load(100) -> 0", "call GameHeap_LoadOverlayInfoAlt(100) -> 0"},
         {"call Overlay_Unload(0xffffffff) -> 0", "call GameHeap_LoadOverlayInfo(200) -> 0"}},
        {known({21}), {}, {}},  // in the table, past the screens that have overlays
        {known({22}), {}, {}},  // past the table
        {known({0xFFFFFFFF}), {}, {}},
        {known({2}), {}, {}},  // an entry that did not resolve
        {{GuestArg::unknown()}, {}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        for (const auto& [name, calls] : {std::pair{"Screen_LoadOverlay", c.load},
                                          std::pair{"Screen_UnloadOverlay", c.unload}}) {
            RecordingFlowHost host;
            EXPECT_EQ(run(host, name, c.args), 0u);
            Log log = host.take_log();
            // Each log is framed by an enter and a leave line, so it has at least two; only the
            // lines between are the routine's calls.
            ASSERT_GE(log.size(), 2u);
            EXPECT_TRUE(log.front().starts_with(std::string("enter ") + name));
            EXPECT_TRUE(log.back().starts_with(std::string("leave ") + name));
            EXPECT_EQ(Log(log.begin() + 1, log.end() - 1), calls) << log.front();
        }
    }

    // The plain forms are the bodies alone.
    RecordingFlowHost host;
    // The plain forms log no enter or leave lines, and screens 21 and 2 add nothing to the log.
    FlowContext ctx{screen_code(), host};
    load_screen_overlay(ctx, 7);
    unload_screen_overlay(ctx, 7);
    load_screen_overlay(ctx, 21);
    unload_screen_overlay(ctx, 2);
    EXPECT_EQ(
        host.log(),
        (Log{"call Overlay_Load(107) -> 0", "call GameHeap_LoadOverlayInfoAlt(107) -> 0",
             "call Overlay_Unload(0xffffffff) -> 0", "call GameHeap_LoadOverlayInfo(207) -> 0"}));
}

// Argument 3 unloads screen 4's overlay, sets state 6 and loads the overlay of the screen
// Screen_GetNext gives. Argument 4 unloads, sets state 7, clears the screen to 0xffffffff and
// keeps Screen_GetResult at +20. Argument 5 keeps Screen_GetAltResult at +24 and sets state 8
// without touching overlays. Any other argument leaves state 5.
TEST(ScreenTransition, NextScreenResultOrAlternativeResult) {
    const struct {
        std::vector<GuestArg> args;
        Log body;
        u32 state;
    } cases[] = {
        {known({3}),
         {"load u32 " + field(12) + " -> 4", "enter Screen_UnloadOverlay(4)",
          "call Overlay_Unload(0xffffffff) -> 0", "call GameHeap_LoadOverlayInfo(204) -> 0",
          "leave Screen_UnloadOverlay(4) -> none", "store u32 " + field(0) + " = 6",
          "call Screen_GetNext() -> 6", "store u32 " + field(12) + " = 6",
          "enter Screen_LoadOverlay(6)", "call Overlay_Load(106) -> 0",
          "call GameHeap_LoadOverlayInfoAlt(106) -> 0", "leave Screen_LoadOverlay(6) -> none"},
         6},
        {known({4}),
         {"load u32 " + field(12) + " -> 4", "enter Screen_UnloadOverlay(4)",
          "call Overlay_Unload(0xffffffff) -> 0", "call GameHeap_LoadOverlayInfo(204) -> 0",
          "leave Screen_UnloadOverlay(4) -> none", "store u32 " + field(0) + " = 7",
          "store u32 " + field(12) + " = 0xffffffff", "call Screen_GetResult() -> 42",
          "store u32 " + field(20) + " = 42"},
         7},
        {known({5}),
         {"call Screen_GetAltResult() -> 43", "store u32 " + field(24) + " = 43",
          "store u32 " + field(0) + " = 8"},
         8},
        {known({0}), {}, 5},
        {known({6}), {}, 5},
        {{}, {}, 5},
    };
    for (const auto& c : cases) {
        RecordingFlowHost host;
        // Each case starts in state 5 on screen 4, with answers 6, 42 and 43 for the three
        // routines.
        host.poke(record, 5);
        host.poke(record + 12, 4);
        host.answer(routine_address("Screen_GetNext"), 6);
        host.answer(routine_address("Screen_GetResult"), 42);
        host.answer(routine_address("Screen_GetAltResult"), 43);
        EXPECT_EQ(run(host, "Screen_Transition", c.args), 0u);
        Log log = host.take_log();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(Log(log.begin() + 1, log.end() - 1), c.body) << log.front();
        EXPECT_EQ(host.peek(record), c.state) << log.front();
    }
}

// Registers as the start of a screen finds them.
void set_start_registers(RecordingFlowHost& host) {
    // Sets both DISPCNT words and sets the four 16-bit registers to 0xFFFF, so each clear done at
    // a screen's start shows in the stored value.
    host.poke(dispcnt, 0x12345678);
    host.poke(sub_dispcnt, 0xABCD);
    for (const u32 reg : {0x0400004Au, sub_window_out, 0x04000048u, sub_window_out - 2})
        host.poke(reg, 0xFFFF, 2);
}

TEST(ScreenRun, StartOfAScreen) {
    RecordingFlowHost host;
    set_start_registers(host);
    host.poke(record, 1);
    host.poke(record + 12, 10);
    // The allocator at 0x0203FDA8 answers object; Screen_Run passes it 668, stores the result at
    // +32, clears it and moves to state 2.
    host.answer(0x0203FDA8, object);
    EXPECT_EQ(run(host, "Screen_Run"), 0xFFFFFFFFu);
    // Every start clears bits 13 to 15 of both DISPCNT (0x5678 to 0x1678, 0xABCD to 0xBCD). It
    // also clears the low six bits of the window-out registers (0xFFFF to 0xFFC0) and bits 8 to 13
    // of the other two (0xFFFF to 0xC0FF). Kind 0 on screen 10 then turns the display on, sets bit
    // 16 of the sub DISPCNT and bits 8 to 12 of both. It ends with (value & kept) | 0x10, giving
    // 0x12000010 and 0x15.
    EXPECT_EQ(host.log(), (Log{
                              "enter Screen_Run()",
                              "load u32 " + field(0) + " -> 1",
                              "call GfxRes_CallHookPtr() -> 0",
                              "load u32 0x4000000 -> 0x12345678",
                              "store u32 0x4000000 = 0x12341678",
                              "load u32 0x4001000 -> 43981",
                              "store u32 0x4001000 = 3021",
                              "load u16 0x400004a -> 65535",
                              "store u16 0x400004a = 65472",
                              "load u16 0x400104a -> 65535",
                              "store u16 0x400104a = 65472",
                              "load u16 0x4000048 -> 65535",
                              "store u16 0x4000048 = 49407",
                              "load u16 0x4001048 -> 65535",
                              "store u16 0x4001048 = 49407",
                              "call G2x_SetBlendAlpha_(0x4000050, 0, 0, 0) -> 0",
                              "call G2x_SetBlendAlpha_(0x4001050, 0, 0, 0) -> 0",
                              "load u32 " + field(4) + " -> 0",
                              "load u32 " + field(12) + " -> 10",
                              "call GX_DispOn() -> 0",
                              "load u32 0x4001000 -> 3021",
                              "store u32 0x4001000 = 0x10bcd",
                              "call Ui_SetFlagsOfs4_0_1() -> 0",
                              "call Gfx_Apply2dOnlyBanksAndInitVramMgrs() -> 0",
                              "load u32 0x4000000 -> 0x12341678",
                              "store u32 0x4000000 = 0x12341f78",
                              "load u32 0x4001000 -> 0x10bcd",
                              "store u32 0x4001000 = 0x11fcd",
                              "call 0x2084ed4() -> 0",
                              "load u32 " + field(12) + " -> 10",
                              "load u32 0x4000000 -> 0x12341f78",
                              "store u32 0x4000000 = 0x12000010",
                              "load u32 0x4001000 -> 0x11fcd",
                              "store u32 0x4001000 = 21",
                              "call 0x203fda8(668) -> 0x2310000",
                              "store u32 " + field(32) + " = 0x2310000",
                              "call Screen_ClearObject(0x2310000) -> 0",
                              "store u32 " + field(0) + " = 2",
                              "leave Screen_Run() -> 0xffffffff",
                          }));
}

// screen_display gives 0x10 on both engines for screen 10, and 0x200010 on the main engine only
// for screen 5. Other screens 1 to 20 get 0x200010 on both, and screens outside 1 to 20 get 0x10
// on both.
TEST(ScreenRun, DisplayOfEachScreenAndKind) {
    EXPECT_EQ(screen_display(10), (ScreenDisplay{0x10, 0x10}));
    EXPECT_EQ(screen_display(5), (ScreenDisplay{0x200010, 0x10}));
    for (const u32 screen : {1u, 4u, 6u, 9u, 11u, 20u})
        EXPECT_EQ(screen_display(screen), (ScreenDisplay{0x200010, 0x200010})) << screen;
    for (const u32 screen : {0u, 21u, 0xFFFFFFFFu})
        EXPECT_EQ(screen_display(screen), (ScreenDisplay{0x10, 0x10})) << screen;

    // For kind 0 the main DISPCNT ends as 0x12000000 | the display's main value, e.g. 0x12200010
    // for screen 5. The sub ends as 0x5 | its sub value, e.g. 0x200015 for screen 1.
    const struct {
        u32 kind;
        u32 screen;
        u32 main;  // DISPCNT afterwards
        u32 sub;
        bool display_on;
    } cases[] = {
        {0, 10, 0x12000010, 0x15, true},
        {0, 5, 0x12200010, 0x15, true},
        {0, 1, 0x12200010, 0x200015, true},
        {0, 21, 0x12000010, 0x15, true},
        // Screen 0 starts without turning the display on.
        {0, 0, 0x12000010, 0x15, false},
        // Kind 1 turns the display on with the default banks and no screen object.
        {1, 0, 0x12341878, 0x10bcd, true},
        // Kind 2 only clears what every start clears.
        {2, 0, 0x12341678, 0xbcd, false},
    };
    for (const auto& c : cases) {
        RecordingFlowHost host;
        set_start_registers(host);
        host.poke(record, 1);
        host.poke(record + 4, c.kind);
        host.poke(record + 12, c.screen);
        host.answer(0x0203FDA8, object);
        EXPECT_EQ(run(host, "Screen_Run"), 0xFFFFFFFFu);
        EXPECT_EQ(host.peek(dispcnt), c.main) << c.kind << " " << c.screen;
        EXPECT_EQ(host.peek(sub_dispcnt), c.sub) << c.kind << " " << c.screen;
        EXPECT_EQ(host.peek(record), 2u);
        const Log& log = host.log();
        // GX_DispOn is called once for kind 0 on a nonzero screen and for kind 1.
        // Gfx_ApplyDefaultBanksAndInitVramMgrs is called for kind 1 alone.
        EXPECT_EQ(std::ranges::count(log, "call GX_DispOn() -> 0"), c.display_on ? 1 : 0);
        EXPECT_EQ(std::ranges::count(log, "call Gfx_ApplyDefaultBanksAndInitVramMgrs() -> 0"),
                  c.kind == 1 ? 1 : 0);
        // Only kind 0 allocates the screen object; the other kinds leave +32 at 0.
        EXPECT_EQ(host.peek(record + 32), c.kind == 0 ? object : 0u);
    }
}

TEST(ScreenRun, LoadBeginAndRunningStates) {
    // object_table is poked at object + 284 (0x11c) and select_bg at object + 664 (0x298).
    struct Setup {
        u32 state;
        u32 kind;
        u32 object_table;  // the screen object's own resource table
        u32 select_bg;
    };
    // In state 2, a zero table at object + 284 makes Screen_Run open table 33; a nonzero one is
    // opened instead. In state 3, a nonzero select_bg calls Bg_SelectState(2, 1), and only a
    // nonzero object table then leads to opening that table, Screen_DrawSprites and reopening
    // table 33. Kind 1 skips the work of both states, and state 4 goes straight to 5.
    const struct {
        Setup setup;
        Log body;  // between the state's load and the result
        u32 next;
    } cases[] = {
        {{2, 0, 0, 0},
         {"load u32 " + field(4) + " -> 0", "call ResTable_Open(1, 32) -> 0",
          "load u32 " + field(12) + " -> 10", "call Screen_ProcedureTable(10) -> 0x2320000",
          "load u32 " + field(32) + " -> 0x2310000",
          "call Screen_LoadLayout(0x2310000, 0x2320000) -> 0",
          "load u32 " + field(32) + " -> 0x2310000", "load u32 0x231011c -> 0",
          "call ResTable_Open(1, 33) -> 0", "call Screen_InitializeBgs() -> 0",
          "call Screen_LoadSprites() -> 0", "call ResTable_Open(1, 33) -> 0",
          "store u32 " + field(0) + " = 3"},
         3},
        {{2, 0, 7, 0},
         {"load u32 " + field(4) + " -> 0", "call ResTable_Open(1, 32) -> 0",
          "load u32 " + field(12) + " -> 10", "call Screen_ProcedureTable(10) -> 0x2320000",
          "load u32 " + field(32) + " -> 0x2310000",
          "call Screen_LoadLayout(0x2310000, 0x2320000) -> 0",
          "load u32 " + field(32) + " -> 0x2310000", "load u32 0x231011c -> 7",
          "call ResTable_Open(1, 7) -> 0", "call Screen_InitializeBgs() -> 0",
          "call Screen_LoadSprites() -> 0", "call ResTable_Open(1, 33) -> 0",
          "store u32 " + field(0) + " = 3"},
         3},
        {{2, 1, 0, 0}, {"load u32 " + field(4) + " -> 1", "store u32 " + field(0) + " = 3"}, 3},
        {{3, 0, 7, 1},
         {"load u32 " + field(4) + " -> 0", "load u32 " + field(12) + " -> 10",
          "call Screen_Begin(10) -> 0", "load u32 " + field(32) + " -> 0x2310000",
          "load u32 0x2310298 -> 1", "call Bg_SelectState(2, 1) -> 0",
          "load u32 " + field(32) + " -> 0x2310000", "load u32 0x231011c -> 7",
          "call ResTable_Open(1, 7) -> 0", "call Screen_DrawSprites() -> 0",
          "call ResTable_Open(1, 33) -> 0", "store u32 " + field(0) + " = 5"},
         5},
        {{3, 0, 0, 1},
         {"load u32 " + field(4) + " -> 0", "load u32 " + field(12) + " -> 10",
          "call Screen_Begin(10) -> 0", "load u32 " + field(32) + " -> 0x2310000",
          "load u32 0x2310298 -> 1", "call Bg_SelectState(2, 1) -> 0",
          "load u32 " + field(32) + " -> 0x2310000", "load u32 0x231011c -> 0",
          "store u32 " + field(0) + " = 5"},
         5},
        {{3, 0, 7, 0},
         {"load u32 " + field(4) + " -> 0", "load u32 " + field(12) + " -> 10",
          "call Screen_Begin(10) -> 0", "load u32 " + field(32) + " -> 0x2310000",
          "load u32 0x2310298 -> 0", "store u32 " + field(0) + " = 5"},
         5},
        {{3, 2, 0, 0},
         {"load u32 " + field(4) + " -> 2", "call Bg_SelectState(2, 0) -> 0",
          "call Gfx_SetBgVisibleFlag(1, 0, 0) -> 0", "store u32 " + field(0) + " = 5"},
         5},
        {{3, 1, 0, 0}, {"load u32 " + field(4) + " -> 1", "store u32 " + field(0) + " = 5"}, 5},
        {{4, 0, 0, 0}, {"store u32 " + field(0) + " = 5"}, 5},
        // The screen asks for its alternative result through its transition.
        {{5, 0, 0, 0},
         {"load u32 " + field(4) + " -> 0", "call Screen_RunCurrent() -> 5",
          "enter Screen_Transition(5)", "call Screen_GetAltResult() -> 43",
          "store u32 " + field(24) + " = 43", "store u32 " + field(0) + " = 8",
          "leave Screen_Transition(5) -> none", "call Bg_DispatchState() -> 0"},
         8},
        {{5, 1, 0, 0}, {"load u32 " + field(4) + " -> 1", "call Bg_DispatchState() -> 0"}, 5},
        // The next screen starts again from 1.
        {{6, 0, 0, 0},
         {"call Screen_RestartSprites() -> 0", "call Bg_AdvanceGfxSequence() -> 0",
          "store u32 " + field(36) + " = 0", "call BgLoad_CallHookPtr() -> 0",
          "store u32 " + field(0) + " = 1"},
         1},
    };
    for (const auto& c : cases) {
        const Setup& setup = c.setup;
        RecordingFlowHost host;
        host.poke(record, setup.state);
        host.poke(record + 4, setup.kind);
        host.poke(record + 12, 10);
        host.poke(record + 32, object);
        host.poke(record + 36, 1);
        host.poke(object + 284, setup.object_table);
        host.poke(object + 664, setup.select_bg);
        host.answer(routine_address("Screen_ProcedureTable"), 0x02320000);
        // Screen_RunCurrent answers 5, which state 5 hands to Screen_Transition. So with kind 0
        // the alternative result is stored and the state becomes 8 before Bg_DispatchState.
        host.answer(routine_address("Screen_RunCurrent"), 5);
        host.answer(routine_address("Screen_GetAltResult"), 43);
        EXPECT_EQ(run(host, "Screen_Run"), 0xFFFFFFFFu);
        // Every expected log is framed by the enter line, the state load and a leave line
        // returning 0xffffffff, with the case's body in between.
        Log expected{"enter Screen_Run()", fmt::format("load u32 {} -> {}", field(0), setup.state)};
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        expected.push_back("leave Screen_Run() -> 0xffffffff");
        EXPECT_EQ(host.log(), expected) << setup.state << " " << setup.kind;
        EXPECT_EQ(host.peek(record), c.next);
    }
}

// State 7 returns the result at +20, cleans up, goes idle at 0 and rewrites DISPCNT to (0x12345678
// & 0xFF000007) | 0x200010 = 0x12200010. State 8 returns +24 and goes back to 5. States 0 and 9
// return 0xFFFFFFFF and log nothing past the state load.
TEST(ScreenRun, ResultsAndIdleStates) {
    const struct {
        u32 state;
        Log body;
        u32 result;
        u32 next;
    } cases[] = {
        // The screen's result, once: the runner is idle afterwards.
        {7,
         {"load u32 " + field(20) + " -> 42", "call Screen_RestartSprites() -> 0",
          "call Bg_AdvanceGfxSequence() -> 0", "store u32 " + field(36) + " = 0",
          "call BgLoad_CallHookPtr() -> 0", "store u32 " + field(0) + " = 0",
          "load u32 0x4000000 -> 0x12345678", "store u32 0x4000000 = 0x12200010"},
         42,
         0},
        // The alternative result, and the screen runs on.
        {8, {"load u32 " + field(24) + " -> 43", "store u32 " + field(0) + " = 5"}, 43, 5},
        {0, {}, 0xFFFFFFFF, 0},
        {9, {}, 0xFFFFFFFF, 9},
    };
    for (const auto& c : cases) {
        RecordingFlowHost host;
        host.poke(record, c.state);
        host.poke(record + 20, 42);
        host.poke(record + 24, 43);
        host.poke(dispcnt, 0x12345678);
        EXPECT_EQ(run(host, "Screen_Run"), c.result);
        Log expected{"enter Screen_Run()", fmt::format("load u32 {} -> {}", field(0), c.state)};
        expected.insert(expected.end(), c.body.begin(), c.body.end());
        // flow_log_number formats the result the way the log writes numbers, so both 42 and
        // 0xffffffff match.
        expected.push_back("leave Screen_Run() -> " + test::flow_log_number(c.result));
        EXPECT_EQ(host.log(), expected) << c.state;
        EXPECT_EQ(host.peek(record), c.next);
    }
}

}  // namespace
}  // namespace km
