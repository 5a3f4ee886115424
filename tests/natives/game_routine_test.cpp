#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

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

// A hooked routine whose native is not written yet: its entry stands in with the game's own
// routine, which here leaves a sum in r0 and a marker in r1. Nothing else is hooked in its
// three instructions.
std::optional<u32> placeholder_routine() {
    const auto hooks = static_hook_addresses();
    for (const u32 address : natives_running_game_code()) {
        if (address < main_ram_start || address > static_hook_limit) continue;
        const bool alone = std::none_of(hooks.begin(), hooks.end(), [address](u32 other) {
            return other > address && other < address + 12;
        });
        if (alone) return address;
    }
    return std::nullopt;
}

#define REQUIRE_PLACEHOLDER(name)                          \
    const std::optional<u32> name = placeholder_routine(); \
    if (!name) GTEST_SKIP() << "every hooked routine has its native"

constexpr const char* routine_source = R"(
    add r0, r0, r1
    mov r1, #7
    bx lr
)";

TEST(GameRoutineStandIn, RunsTheGameRoutineForTheHost) {
    REQUIRE_TOOLCHAIN();
    REQUIRE_PLACEHOLDER(placeholder);
    const u32 routine = *placeholder;
    Machine t;
    t.load(routine_source, routine);
    ASSERT_TRUE(is_hooked(t.m.bus, routine));
    std::vector<GuestArg> args{GuestArg::known(2), GuestArg::known(3)};
    const GuestResult result = call_guest_full(t.m, t.host, routine, args);
    EXPECT_EQ(result.r0, 5u);
    EXPECT_EQ(result.r1, 7u);
    EXPECT_TRUE(is_hooked(t.m.bus, routine));  // hooked again for the next caller
    EXPECT_TRUE(t.m.faults.empty()) << t.m.faults.front();
    EXPECT_TRUE(t.m.call_stack.empty());
}

TEST(GameRoutineStandIn, ReturnsBothWordsToGameCodeThroughTheHook) {
    REQUIRE_TOOLCHAIN();
    REQUIRE_PLACEHOLDER(placeholder);
    const u32 routine = *placeholder;
    Machine t;
    t.load(routine_source, routine);
    constexpr u32 caller = 0x02100000, seen = 0x02100800;
    t.load(fmt::format(R"(
        push {{r4, lr}}
        mov r0, #20
        mov r1, #22
        ldr r12, ={:#x}
        blx r12
        ldr r4, =0x02100800
        str r0, [r4]
        str r1, [r4, #4]
        pop {{r4, pc}}
    )",
                       routine),
           caller);
    std::vector<GuestArg> none;
    call_guest(t.m, t.host, caller, none);
    EXPECT_TRUE(t.m.faults.empty()) << t.m.faults.front();
    EXPECT_EQ(bus_read_u32(t.m.bus, seen), 42u);
    EXPECT_EQ(bus_read_u32(t.m.bus, seen + 4), 7u);
    EXPECT_TRUE(is_hooked(t.m.bus, routine));
    EXPECT_FALSE(t.m.r1_result.has_value());  // taken by the hooked call
}

TEST(GameRoutineStandIn, LeavesAnUnhookedRoutineUnhooked) {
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
