// Top_BootOverlays and Scene_Run on the machine, dispatched as the pass dispatches them, with
// logging stubs standing in for the game's routines.

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "guest/ram.hpp"
#include "natives/flow/dispatch.hpp"
#include "scene_flow_fixture.hpp"
#include "support/machine_fixture.hpp"

namespace km {
namespace {

using namespace test::scene_flow;
using namespace routine_literals;

// Where the machine tests put the game's state stack, the two fade records and the logging stubs
// that stand in for the game's routines.
constexpr u32 depth_word = 0x02200000;
constexpr u32 states = 0x02200010;
constexpr u32 levels = 0x02200100;
constexpr u32 fade_records = 0x02200200;
constexpr u32 stubs = 0x02380000;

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
    for (std::size_t i = 0; i < routines.size(); ++i)
        test::put_far_logging_stub(bus, routines[i], stubs + 0x80 * static_cast<u32>(i), 0);
}

std::vector<u32> called_addresses(const MemoryBus& bus) {
    std::vector<u32> addresses;
    for (const test::StubCall& call : test::stub_calls(bus)) addresses.push_back(call.address);
    return addresses;
}

TEST(SceneFlowOnTheMachine, BootOverlaysRunTheOverlayInTurn) {
    test::SyntheticContent content;
    put_flow_words(content);
    GuestMachine m = test::make_machine(content);
    DecliningHost guest_host;
    MachineFlowHost host(m, guest_host);
    FlowContext ctx{scene_code(), host};

    constexpr u32 start = 0x02161674, step = 0x0216168C, finish = 0x021616A8;
    constexpr u32 load = "Overlay_Load"_at, unload = "Overlay_Unload"_at;
    constexpr u32 callback = "SaveData_InvokeCallbackWithField1ec"_at;
    const u32 routines[] = {start, step, finish, load, unload, callback};
    put_logged_routines(m.bus, routines);
    test::StubbedNatives natives(m, routines);
    // The completion poll calls a logging stub that logs it and answers 0 and 1 in turn, from a
    // word it flips.
    constexpr u32 poll = 0x02161528;
    constexpr u32 poll_logger = 0x02370100;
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
    for (u32 i = 0; i < std::size(poll_code); ++i) bus_write_u32(m.bus, poll + 4 * i, poll_code[i]);

    ASSERT_EQ(find_flow_routine("Top_BootOverlays"_at)->body, &run_boot_overlays);
    std::vector<u32> results;
    while (results.size() < 40 && (results.empty() || results.back() == 0))
        results.push_back(dispatch_flow_call(ctx, "Top_BootOverlays"_at, {}));
    std::vector<u32> expected(15, 0);
    expected.push_back(1);
    EXPECT_EQ(results, expected);

    const u32 p = poll;
    EXPECT_EQ(called_addresses(m.bus),
              (std::vector<u32>{load, start, p, p, step, p, p, step, p, p, step, p, p, finish, p, p,
                                unload, callback}));
    std::vector<u32> steps;
    std::vector<u32> overlays;
    for (const test::StubCall& call : test::stub_calls(m.bus)) {
        if (call.address == step) steps.push_back(call.r[0]);
        if (call.address == load || call.address == unload) overlays.push_back(call.r[0]);
    }
    EXPECT_EQ(steps, (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(overlays, (std::vector<u32>{boot_overlay, boot_overlay}));
    EXPECT_EQ(bus_read_u32(m.bus, counter), 2u);
    EXPECT_EQ(bus_read_u32(m.bus, depth_word), 0u);
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

TEST(SceneFlowOnTheMachine, SceneRunFromStateZero) {
    test::SyntheticContent content;
    put_flow_words(content);
    GuestMachine m = test::make_machine(content);
    DecliningHost guest_host;
    MachineFlowHost host(m, guest_host);
    FlowContext ctx{scene_code(), host};

    const u32 routines[] = {
        "Mod2049a04_EnterSceneSaveClock"_at, "Gfx_SetBgVisibleFlag"_at,
        "MapArc_GetActiveCharIdAndMode"_at,  "GameState_SetPointer"_at,
        "GameFlow_GetStateField4"_at,        "Mod2049a04_IsIdInTables"_at,
        "GameFlags_ConfigureField0x90"_at,   "MapArc_GetCurrentMode"_at,
        "DateUi_SelectNightStyle"_at,        "Bg_DispatchState"_at,
    };
    put_logged_routines(m.bus, routines);
    test::StubbedNatives natives(m, routines);
    for (u32 screen = 0; screen < 2; ++screen)
        bus_write_u8(m.bus, fade_records + 20 * screen + 8, 3);

    EXPECT_EQ(dispatch_flow_call(ctx, "Scene_Run"_at, {}), 0u);
    EXPECT_EQ(bus_read_u32(m.bus, state_word), 20u);
    EXPECT_EQ(bus_read_u32(m.bus, states + 4), 20u);
    EXPECT_EQ(bus_read_u32(m.bus, depth_word), 0u);
    const u32 r[] = {routines[0], routines[1], routines[1], routines[2], routines[3], routines[4],
                     routines[5], routines[6], routines[7], routines[8], routines[9]};
    EXPECT_EQ(called_addresses(m.bus), std::vector<u32>(std::begin(r), std::end(r)));
    // Both screens fade to clear over 10 passes.
    EXPECT_EQ(bus_read_u8(m.bus, fade_records + 8), 2u);
    EXPECT_EQ(bus_read_u8(m.bus, fade_records + 28), 2u);
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

}  // namespace
}  // namespace km
