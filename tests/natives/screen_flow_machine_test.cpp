// The screen flow and the save-select flow on a whole machine: the flow bodies through the live
// flow host, the state stack and the fades through their natives, the game's routines as logging
// stubs.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "natives/flow/dispatch.hpp"
#include "natives/flow/flow_host.hpp"
#include "natives/flow/routines.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/machine_fixture.hpp"

namespace km {
namespace {

using test::StubCall;

// Where the test puts the game's variables: the state stack (depth word, state array, level
// records), the two fade records, the screen-control record and the screen object.
constexpr u32 depth_word = 0x02200000;
constexpr u32 states = 0x02200010;
constexpr u32 levels = 0x02200100;
constexpr u32 fades = 0x02200400;
constexpr u32 record = 0x02210000;
constexpr u32 object = 0x02220000;
constexpr u32 procedures = 0x02230000;
constexpr u32 stubs = 0x02300000;

constexpr u32 kept = 0xFFFF1F00;            // DISPCNT bits kept when a screen starts
constexpr u32 sub_window_out = 0x0400104A;  // the second engine's window-out register
constexpr u32 first_table = 32;             // resource tables
constexpr u32 second_table = 33;
constexpr u32 dispcnt = 0x04000000;
constexpr u32 sub_dispcnt = 0x04001000;
constexpr u32 screen_overlay = 7;  // what screens 1 to 20 load and unload

constexpr u32 screen_request = routine_address("Screen_Request");
constexpr u32 screen_run = routine_address("Screen_Run");
constexpr u32 allocate_object = 0x0203FDA8;
constexpr u32 enable_bg_layers = 0x02084ED4;

// The game's routines the flows below reach, with what their stubs return.
const std::pair<u32, u32> stubbed_routines[] = {
    {routine_address("GfxRes_CallHookPtr"), 0},
    {routine_address("G2x_SetBlendAlpha_"), 0},
    {routine_address("GX_DispOn"), 0},
    {routine_address("Ui_SetFlagsOfs4_0_1"), 0},
    {routine_address("Gfx_Apply2dOnlyBanksAndInitVramMgrs"), 0},
    {enable_bg_layers, 0},
    {allocate_object, object},
    {routine_address("Screen_ClearObject"), 0},
    {routine_address("ResTable_Open"), 0},
    {routine_address("Screen_ProcedureTable"), procedures},
    {routine_address("Screen_LoadLayout"), 0},
    {routine_address("Screen_InitializeBgs"), 0},
    {routine_address("Screen_LoadSprites"), 0},
    {routine_address("Screen_Begin"), 0},
    {routine_address("Screen_RunCurrent"), 4},  // the screen asks to end
    {routine_address("Screen_GetResult"), 0x33},
    {routine_address("Bg_DispatchState"), 0},
    {routine_address("Screen_RestartSprites"), 0},
    {routine_address("Bg_AdvanceGfxSequence"), 0},
    {routine_address("BgLoad_CallHookPtr"), 0},
    {routine_address("Overlay_Load"), 0},
    {routine_address("Overlay_Unload"), 0},
    {routine_address("GameHeap_LoadOverlayInfo"), 0},
    {routine_address("GameHeap_LoadOverlayInfoAlt"), 0},
    {routine_address("SaveSelect_Shutdown"), 0},
    {routine_address("Display_ResetBgAndVram"), 0},
};

// Overlay tables whose entries resolve for screens 1 to 20 only.
std::vector<JumpEntry> overlay_table() {
    std::vector<JumpEntry> table(22, JumpEntry{0, 0});
    for (u32 i = 1; i <= 20; ++i) table[i] = {1, screen_overlay};
    return table;
}

std::vector<u32> stubbed_addresses() {
    std::vector<u32> addresses;
    for (const auto& routine : stubbed_routines) addresses.push_back(routine.first);
    return addresses;
}

struct FlowMachine {
    test::SyntheticContent content;
    GuestMachine m;
    test::StubbedNatives natives{m, stubbed_addresses()};
    DecliningHost guest_host;
    MachineFlowHost host;
    FlowCode code;
    FlowContext ctx;

    static GuestMachine build(test::SyntheticContent& content) {
        // The literal words of the state-stack and fade natives.
        for (u32 word : {0x0203DBB8u, 0x0203DBD0u, 0x0203DBE8u, 0x0203DC4Cu})
            content.put_word(word, depth_word);
        content.put_word(0x0203DBEC, states).put_word(0x0203DC50, states);
        content.put_word(0x0203DC54, levels);
        content.put_word(0x02045344, fades + 8);
        GuestMachine m = test::make_machine(content);
        for (std::size_t i = 0; i < std::size(stubbed_routines); ++i) {
            const auto& [address, value] = stubbed_routines[i];
            test::put_far_logging_stub(m.bus, address, stubs + 0x100 * static_cast<u32>(i), value);
        }
        bus_write_u8(m.bus, fades + 8, 3);  // both fades idle
        bus_write_u8(m.bus, fades + 28, 3);
        return m;
    }

    FlowMachine()
        : m(build(content)),
          host(m, guest_host),
          code(test::make_flow_code({{0x02089E00, record},
                                     {0x0208A1D4, kept},
                                     {0x0208A1D0, sub_window_out},
                                     {0x0208A1D8, first_table},
                                     {0x0208A1DC, second_table},
                                     {0x020755CC, 281},
                                     {0x020755DC, 521}},
                                    overlay_table(), overlay_table())),
          ctx{code, host} {}

    u32 call(u32 address, std::vector<GuestArg> args = {}) {
        return dispatch_flow_call(ctx, address, args);
    }
    u32 read(u32 address) const { return bus_read_u32(m.bus, address); }
    // Takes the calls the stubs have logged so far.
    std::vector<StubCall> take_calls() {
        std::vector<StubCall> calls = test::stub_calls(m.bus);
        bus_write_u32(m.bus, test::fixture_stub_log, 0);
        return calls;
    }
};

TEST(FlowOnTheMachine, ScreenRunnerWalksThroughAScreen) {
    const struct {
        u32 screen;
        u32 main;  // the low bits of both DISPCNT once the screen has started
        u32 sub;
    } cases[] = {{5, 0x200010, 0x10}, {10, 0x10, 0x10}, {20, 0x200010, 0x200010}};
    for (const auto& c : cases) {
        FlowMachine fm;
        bus_write_u32(fm.m.bus, dispcnt, 0x12345678);
        bus_write_u32(fm.m.bus, sub_dispcnt, 0x0000E007);
        EXPECT_EQ(fm.call(screen_request, {GuestArg::known(0), GuestArg::known(c.screen),
                                           GuestArg::known(0xFFFFFFFF)}),
                  0u);
        EXPECT_EQ(fm.read(record), 1u);
        EXPECT_EQ(fm.read(record + 12), c.screen);
        EXPECT_EQ(fm.read(record + 28), 0xFFFFFFFFu);
        EXPECT_EQ(fm.take_calls(),
                  (std::vector<StubCall>{
                      {routine_address("Overlay_Load"), {screen_overlay}},
                      {routine_address("GameHeap_LoadOverlayInfoAlt"), {screen_overlay}},
                  }));

        // Start: bits 13-15 cleared, the layers on, then the screen's display values.
        EXPECT_EQ(fm.call(screen_run), 0xFFFFFFFFu);
        EXPECT_EQ(fm.read(record), 2u) << c.screen;
        EXPECT_EQ(fm.read(dispcnt), c.main | 0x12341F00) << c.screen;
        EXPECT_EQ(fm.read(sub_dispcnt), c.sub | 0x00011F00) << c.screen;
        EXPECT_EQ(fm.read(record + 32), object);
        EXPECT_EQ(fm.take_calls(),
                  (std::vector<StubCall>{
                      {routine_address("GfxRes_CallHookPtr"), {}},
                      {routine_address("G2x_SetBlendAlpha_"), {0x04000050}},
                      {routine_address("G2x_SetBlendAlpha_"), {sub_window_out + 6}},
                      {routine_address("GX_DispOn"), {}},
                      {routine_address("Ui_SetFlagsOfs4_0_1"), {}},
                      {routine_address("Gfx_Apply2dOnlyBanksAndInitVramMgrs"), {}},
                      {enable_bg_layers, {}},
                      {allocate_object, {668}},
                      {routine_address("Screen_ClearObject"), {object}},
                  }));

        EXPECT_EQ(fm.call(screen_run), 0xFFFFFFFFu);
        EXPECT_EQ(fm.read(record), 3u);
        EXPECT_EQ(fm.take_calls(), (std::vector<StubCall>{
                                       {routine_address("ResTable_Open"), {1, first_table}},
                                       {routine_address("Screen_ProcedureTable"), {c.screen}},
                                       {routine_address("Screen_LoadLayout"), {object, procedures}},
                                       {routine_address("ResTable_Open"), {1, second_table}},
                                       {routine_address("Screen_InitializeBgs"), {}},
                                       {routine_address("Screen_LoadSprites"), {}},
                                       {routine_address("ResTable_Open"), {1, second_table}},
                                   }));

        EXPECT_EQ(fm.call(screen_run), 0xFFFFFFFFu);
        EXPECT_EQ(fm.read(record), 5u);
        EXPECT_EQ(fm.take_calls(),
                  (std::vector<StubCall>{{routine_address("Screen_Begin"), {c.screen}}}));

        // The screen asks to end: its result is kept and handed out in the next pass.
        EXPECT_EQ(fm.call(screen_run), 0xFFFFFFFFu);
        EXPECT_EQ(fm.read(record), 7u);
        EXPECT_EQ(fm.read(record + 12), 0xFFFFFFFFu);
        EXPECT_EQ(fm.read(record + 20), 0x33u);
        EXPECT_EQ(fm.call(screen_run), 0x33u);
        EXPECT_EQ(fm.read(record), 0u);
        EXPECT_EQ(fm.read(dispcnt), 0x12341F00u | 0x200010) << c.screen;
        EXPECT_TRUE(fm.m.faults.empty()) << fm.m.faults.front();
    }
}

TEST(FlowOnTheMachine, WirelessNoticeFromTheSaveSelect) {
    FlowMachine fm;
    bus_write_u32(fm.m.bus, depth_word, 2);
    bus_write_u32(fm.m.bus, states + 12, 100);
    const u32 save_select = routine_address("SaveSelect_Run");

    // While screen 1 still fades nothing happens.
    bus_write_u8(fm.m.bus, fades + 8, 1);
    EXPECT_EQ(fm.call(save_select), 0u);
    EXPECT_TRUE(fm.m.messages.empty());
    EXPECT_EQ(fm.read(states + 12), 100u);
    EXPECT_TRUE(fm.take_calls().empty());

    bus_write_u8(fm.m.bus, fades + 8, 3);
    EXPECT_EQ(fm.call(save_select), 0u);
    EXPECT_EQ(fm.m.messages,
              std::vector<std::string>{"SaveSelect state 0x64 (a wireless feature)"});
    // Back to the menu with code 6: the menu screen (0, without an overlay) is requested.
    EXPECT_EQ(fm.take_calls(), (std::vector<StubCall>{
                                   {routine_address("SaveSelect_Shutdown"), {}},
                                   {routine_address("Display_ResetBgAndVram"), {}},
                               }));
    EXPECT_EQ(fm.read(record), 1u);
    EXPECT_EQ(fm.read(record + 4), 0u);
    EXPECT_EQ(fm.read(record + 12), 0u);
    EXPECT_EQ(fm.read(record + 28), 6u);
    EXPECT_EQ(fm.read(states + 12), 0u);
    EXPECT_EQ(fm.read(depth_word), 2u);
    EXPECT_TRUE(fm.m.faults.empty()) << fm.m.faults.front();
}

}  // namespace
}  // namespace km
