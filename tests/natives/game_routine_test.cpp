#include <gtest/gtest.h>

#include <vector>

#include "guest/irq.hpp"
#include "guest/runner.hpp"
#include "natives/game_routine.hpp"
#include "natives/lookup.hpp"
#include "support/arm_assemble.hpp"

namespace km {
namespace {

#define REQUIRE_TOOLCHAIN() \
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing"

// A bare machine with the built-in tables and their hooks, and game routines assembled into it.
struct Machine {
    GuestCore m;
    DecliningHost host;
    NativeTables natives;

    Machine() {
        m.bus = new_bare_bus();
        m.natives = &natives;
        install_hooks(m, static_hook_addresses());
    }
    void load(std::string_view source, u32 base) {
        auto bytes = test::assemble_arm(source, base);
        ASSERT_TRUE(bytes) << bytes.error().text;
        bus_write_bytes(m.bus, base, *bytes);
    }
};

// A hooked routine handed to the game's own code runs its instructions, not its native, and is
// hooked again afterwards. 0x02004DCC is hooked, and nothing else is within its three
// instructions.
TEST(RunGameRoutine, RunsAHookedRoutinesOwnCode) {
    REQUIRE_TOOLCHAIN();
    constexpr u32 routine = 0x02004DCC;
    Machine t;
    t.load(R"(
        add r0, r0, r1
        mov r1, #7
        bx lr
    )",
           routine);
    ASSERT_TRUE(is_hooked(t.m.bus, routine));
    ASSERT_FALSE(is_hooked(t.m.bus, routine + 4) || is_hooked(t.m.bus, routine + 8));
    std::vector<GuestArg> args{GuestArg::known(2), GuestArg::known(3)};
    EXPECT_EQ(run_game_routine(t.m, t.host, routine, args), 5u);
    EXPECT_EQ(t.m.r1_result, 7u);
    EXPECT_TRUE(is_hooked(t.m.bus, routine));  // hooked again for the next caller
    EXPECT_TRUE(t.m.faults.empty()) << t.m.faults.front();
    EXPECT_TRUE(t.m.call_stack.empty());
}

TEST(RunGameRoutine, LeavesAnUnhookedRoutineUnhooked) {
    REQUIRE_TOOLCHAIN();
    Machine t;
    constexpr u32 overlay_routine = 0x0217CA80;  // an overlay native, not in the hook list
    t.load("mov r0, #42\n bx lr\n", overlay_routine);
    ASSERT_FALSE(is_hooked(t.m.bus, overlay_routine));
    std::vector<GuestArg> none;
    EXPECT_EQ(run_game_routine(t.m, t.host, overlay_routine, none), 42u);
    EXPECT_FALSE(is_hooked(t.m.bus, overlay_routine));
}

}  // namespace
}  // namespace km
