/*
 * Tests the main-state natives by running the game's routines at their own addresses against a
 * state stack placed where the test chooses, then reading guest memory back. state_stack_machine
 * writes the routines' literal words so they point at the depth word, the state array and the
 * level records. StateStack then wraps the machine with helpers for the depth word and for
 * state_at(d), the word at states + 4d. The cases cover the depth moving up and down, getting,
 * setting and advancing the state, set_main_state clearing deeper levels, run_main_state_zero and
 * run_state_frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/flow/state_frame.hpp"
#include "natives/main_state.hpp"
#include "natives/screen_fade.hpp"
#include "support/flow_code_fixture.hpp"
#include "support/machine_fixture.hpp"

namespace km {
namespace {

using test::StubCall;

// Where the test puts the game's state stack: the depth word, the state array and the level
// records (a state word at +4 + 4k and a callback word at +0x40 + 4k for level k).
constexpr u32 depth_word = 0x02200000;
// One word per depth. The current state is the word indexed by the depth word's value.
constexpr u32 states = 0x02200010;
constexpr u32 levels = 0x02200100;
// A logging stub is placed here. set_main_state is expected to call it once for each cleared level
// whose callback word is nonzero, with that word in r0.
constexpr u32 release_callback = 0x0203FD58;

// Level 14's state word is at 0x02200100 + 4 + 56 = 0x0220013C, just below level 0's callback word
// at +0x40, so the two arrays never overlap for k up to 14.
u32 level_state(u32 k) {
    return levels + 4 + 4 * k;
}
u32 level_callback(u32 k) {
    return levels + 0x40 + 4 * k;
}

// A machine whose code image holds the literal words of the state-stack routines, and any
// further words a test gives.
GuestMachine state_stack_machine(test::SyntheticContent& content,
                                 const std::vector<std::pair<u32, u32>>& words) {
    // Each of these literal words is loaded with the depth word's address.
    for (u32 word : {0x0203DBB8u, 0x0203DBD0u, 0x0203DBE8u, 0x0203DC4Cu})
        content.put_word(word, depth_word);
    content.put_word(0x0203DBEC, states).put_word(0x0203DC50, states);
    content.put_word(0x0203DC54, levels);
    // RunMainStateZero expects this value in r0 of the first routine it calls.
    content.put_word(0x0203FB04, 0x2A);  // main state 0's overlay word
    // The test's own words are written after the defaults above.
    for (const auto& [address, value] : words) content.put_word(address, value);
    GuestMachine m = test::make_machine(content);
    test::put_logging_stub(m.bus, release_callback, 0);
    return m;
}

// content is declared before m because m's initialiser passes content by reference, so content
// must be built first.
struct StateStack {
    test::SyntheticContent content;
    GuestMachine m;
    DecliningHost host;

    explicit StateStack(const std::vector<std::pair<u32, u32>>& words = {})
        : m(state_stack_machine(content, words)) {}

    void set_depth(u32 depth) { bus_write_u32(m.bus, depth_word, depth); }
    u32 depth() const { return bus_read_u32(m.bus, depth_word); }
    u32 state_at(u32 depth) const { return bus_read_u32(m.bus, states + 4 * depth); }
    u32 call(u32 address, std::vector<GuestArg> args = {}) {
        return call_guest(m, host, address, args);
    }
};

// Depth 2 is incremented to 3, and depth 3's state is read, advanced, set and read back.
TEST(MainState, DepthAndStateThroughTheNativeTables) {
    StateStack stack;
    stack.set_depth(2);
    // states + 12 is depth 3's word, which becomes current after the increment below.
    bus_write_u32(stack.m.bus, states + 12, 40);
    EXPECT_EQ(stack.call(0x0203DBA4), 0u);  // Main_IncStateDepth
    EXPECT_EQ(stack.depth(), 3u);
    EXPECT_EQ(stack.call(0x0203DBD4), 40u);  // Main_GetStateAtDepth
    EXPECT_EQ(current_main_state(stack.m), 40u);
    EXPECT_EQ(stack.call(0x0203DC58), 0u);  // Main_AdvanceStateSequence
    EXPECT_EQ(stack.state_at(3), 41u);
    EXPECT_EQ(stack.call(0x0203DBF0, {GuestArg::known(90)}), 0u);  // Main_SetState
    EXPECT_EQ(stack.state_at(3), 90u);
    EXPECT_EQ(stack.call(0x0203DBBC), 0u);  // Main_DecStateDepth
    EXPECT_EQ(stack.depth(), 2u);
    // These decrements take the depth from 2 to 1, then 0, then 0xFFFFFFFF, with no clamp at zero.
    EXPECT_EQ(stack.call(0x0203DBBC), 0u);
    EXPECT_EQ(stack.call(0x0203DBBC), 0u);
    EXPECT_EQ(stack.call(0x0203DBBC), 0u);
    EXPECT_EQ(stack.depth(), 0xFFFFFFFFu);  // the depth wraps as the game's word does
    // The streamed message is evaluated only when the check fails, so front() is called only on a
    // non-empty list.
    EXPECT_TRUE(stack.m.faults.empty()) << stack.m.faults.front();
}

TEST(MainState, SetStateWithoutAValueSetsZero) {
    for (const std::vector<GuestArg>& args :
         {std::vector<GuestArg>{}, std::vector<GuestArg>{GuestArg::unknown()}}) {
        StateStack stack;
        stack.set_depth(14);
        // Depth 14's word (states + 56) is preset to 77 so a write of zero can be seen.
        bus_write_u32(stack.m.bus, states + 56, 77);
        EXPECT_EQ(stack.call(0x0203DBF0, args), 0u);
        EXPECT_EQ(stack.state_at(14), 0u);
    }
}

// Each level from depth + 1 up to 14 is cleared. A depth of 0xFFFFFFFF wraps depth + 1 to 0 and
// clears every level.
TEST(MainState, SetStateClearsTheDeeperLevels) {
    const struct {
        u32 depth;
        std::vector<u32> cleared;  // levels whose state word is cleared
    } cases[] = {{14, {}},
                 {13, {14}},
                 {10, {11, 12, 13, 14}},
                 {0xFFFFFFFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}};
    for (const auto& c : cases) {
        StateStack stack;
        stack.set_depth(c.depth);
        for (u32 k = 0; k <= 14; ++k) {
            bus_write_u32(stack.m.bus, level_state(k), 100 + k);
            // Odd levels hold a callback word, even ones none.
            bus_write_u32(stack.m.bus, level_callback(k), k % 2 ? 0x0230000 + k : 0);
        }
        set_main_state(stack.m, stack.host, 7);
        // For depth 0xFFFFFFFF, 4 * depth wraps to 0xFFFFFFFC, so this reads states - 4 =
        // 0x0220000C.
        EXPECT_EQ(bus_read_u32(stack.m.bus, states + 4 * c.depth), 7u) << c.depth;

        // The calls are listed in ascending level order, so the comparison also checks that
        // releases happen lowest level first.
        std::vector<StubCall> expected_calls;
        for (u32 k = 0; k <= 14; ++k) {
            const bool cleared = std::ranges::find(c.cleared, k) != c.cleared.end();
            const u32 callback = k % 2 ? 0x0230000 + k : 0;
            EXPECT_EQ(bus_read_u32(stack.m.bus, level_state(k)), cleared ? 0 : 100 + k) << k;
            EXPECT_EQ(bus_read_u32(stack.m.bus, level_callback(k)), cleared ? 0 : callback) << k;
            if (cleared && callback)
                expected_calls.push_back({release_callback, {callback, 0, 0, 0}});
        }
        EXPECT_EQ(test::stub_calls(stack.m.bus), expected_calls) << c.depth;
        EXPECT_TRUE(stack.m.faults.empty()) << stack.m.faults.front();
    }
}

TEST(MainState, RunMainStateZero) {
    constexpr u32 fades = 0x02200400;
    StateStack stack({{0x02045298, fades + 8}, {0x0204529C, fades}, {0x020452A0, fades + 4}});
    GuestMachine& m = stack.m;
    // Six routines, whose stubs are called in this order.
    const u32 routines[] = {0x0203FF24, 0x02093B48, 0x020634E4, 0x02093B74, 0x02093BA0, 0x02062E10};
    // The routines lie closer together than a logging stub is long: each jumps to its stub.
    for (std::size_t i = 0; i < std::size(routines); ++i) {
        const u32 stub = 0x02300000 + 0x100 * static_cast<u32>(i);
        test::put_logging_stub(m.bus, stub, 1);
        // In ARM mode, pc reads as this instruction + 8, so [pc, #-4] is the next word: the stub
        // address written below.
        bus_write_u32(m.bus, routines[i], 0xE51FF004);  // ldr pc, [pc, #-4]
        bus_write_u32(m.bus, routines[i] + 4, stub);
    }
    bus_write_u32(m.bus, fades, static_cast<u32>(-0x8000));  // screen 1 half black
    bus_write_u8(m.bus, fades + 28, 3);

    // The routine returns 5. The stubs it reaches are checked below.
    EXPECT_EQ(run_main_state_zero(m, stack.host), 5u);
    // Only the first routine gets an argument, 0x2A, the overlay word from state_stack_machine.
    std::vector<StubCall> expected{{0x02300000, {0x2A, 0, 0, 0}}};
    for (u32 i = 1; i < std::size(routines); ++i) expected.push_back({0x02300000 + 0x100 * i, {}});
    EXPECT_EQ(test::stub_calls(m.bus), expected);
    // Both screens fade to white in one pass.
    EXPECT_EQ(bus_read_u8(m.bus, fades + 8), 1u);
    EXPECT_EQ(bus_read_u32(m.bus, fades + 4), 0x18000u);
    EXPECT_EQ(bus_read_u8(m.bus, fades + 28), 1u);
    EXPECT_EQ(bus_read_u32(m.bus, fades + 24), 0x10000u);
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

// run_state_frame gives the callback the state at the current depth, stores StateStep's first
// field at the next depth and returns its second field.
TEST(MainState, TheFlowFrameOnTheLiveMachine) {
    StateStack stack;
    stack.set_depth(4);
    // states + 20 is depth 4's word.
    bus_write_u32(stack.m.bus, states + 20, 30);
    const FlowCode code = test::make_flow_code();
    MachineFlowHost host(stack.m, stack.host);
    FlowContext ctx{code, host};
    u32 seen = 0;
    const u32 result = run_state_frame(ctx, [&](u32 state) {
        seen = state;
        return StateStep{31, 9};
    });
    EXPECT_EQ(seen, 30u);
    EXPECT_EQ(result, 9u);
    EXPECT_EQ(stack.state_at(5), 31u);
    // After the frame, the depth reads 4 again.
    EXPECT_EQ(stack.depth(), 4u);
    EXPECT_TRUE(stack.m.faults.empty()) << stack.m.faults.front();
}

}  // namespace
}  // namespace km
