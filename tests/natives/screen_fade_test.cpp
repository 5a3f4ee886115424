/*
 * Checks the fade natives on a guest machine. Most tests start a screen's fade through one of the
 * guest routines, then call step_screen_fade once per pass. They then check the fade record's
 * level, step and mode byte, and the two master-brightness registers. The Fades fixture writes the
 * literal words the routines read to find the records, marks both screens idle with mode 3, and
 * reads and writes the 20-byte records: level at +0, step at +4 and mode at +8. Each case builds
 * its own Fades, so nothing carries over between cases.
 */
#include <gtest/gtest.h>

#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/screen_fade.hpp"
#include "support/machine_fixture.hpp"

namespace km {
namespace {

// Where the test puts the two fade records, and the two master-brightness registers.
constexpr u32 records = 0x02200000;
constexpr u32 screen1_brightness = 0x0400006C;
constexpr u32 screen2_brightness = 0x0400106C;

constexpr u32 to_black = 0x020451F8;
constexpr u32 to_white = 0x02045250;
constexpr u32 to_clear = 0x020452A4;
constexpr u32 is_active = 0x02045318;

// A machine whose code image holds the literal words of the fade routines, each the address of
// its field in screen 1's record.
struct Fades {
    test::SyntheticContent content;
    GuestMachine m;
    DecliningHost host;

    // The literal words go into the content before make_machine builds the machine from it.
    // Setting both mode bytes to 3 afterwards makes a pass change nothing until a routine starts a
    // fade.
    static GuestMachine build(test::SyntheticContent& content) {
        const std::pair<u32, u32> words[] = {
            {0x02045244, records + 8},        {0x02045248, records},      {0x0204524C, records + 4},
            {0x02045298, records + 8},        {0x0204529C, records},      {0x020452A0, records + 4},
            {0x02045304, records + 8},        {0x02045308, records},      {0x0204530C, records + 4},
            {0x02045310, records + 12},       {0x02045314, records + 16}, {0x02045344, records + 8},
            {0x02045500, screen2_brightness}, {0x02045504, records},
        };
        for (const auto& [address, value] : words) content.put_word(address, value);
        GuestMachine m = test::make_machine(content);
        for (u32 screen = 0; screen < 2; ++screen) bus_write_u8(m.bus, mode_field(screen), 3);
        return m;
    }

    // content is declared before m, so it is constructed first and build can fill it.
    Fades() : m(build(content)) {}

    // Screen 0's record starts at records and screen 1's at records + 20, which is why only screen
    // 0's fields appear among the literal words.
    static u32 level_field(u32 screen) { return records + 20 * screen; }
    static u32 step_field(u32 screen) { return records + 20 * screen + 4; }
    static u32 mode_field(u32 screen) { return records + 20 * screen + 8; }

    i32 level(u32 screen) const {
        return static_cast<i32>(bus_read_u32(m.bus, level_field(screen)));
    }
    i32 step(u32 screen) const { return static_cast<i32>(bus_read_u32(m.bus, step_field(screen))); }
    u32 mode(u32 screen) const { return bus_read_u8(m.bus, mode_field(screen)); }
    u32 brightness(u32 screen) const {
        return bus_read_u16(m.bus, screen == 0 ? screen1_brightness : screen2_brightness);
    }
    void set_level(u32 screen, i32 level) {
        bus_write_u32(m.bus, level_field(screen), static_cast<u32>(level));
    }
    void set_brightness(u32 value) {
        bus_write_u16(m.bus, screen1_brightness, value);
        bus_write_u16(m.bus, screen2_brightness, value);
    }
    u32 call(u32 address, std::vector<GuestArg> args) { return call_guest(m, host, address, args); }
};

TEST(ScreenFade, ToBlackOverSixteenPasses) {
    Fades fades;
    fades.call(to_black, {GuestArg::known(1), GuestArg::known(16)});
    // Sixteen passes from level 0 to -0x10000 give a step of -0x10000 / 16 = -4096. Only screen
    // 0's mode leaves 3.
    EXPECT_EQ(fades.step(0), -4096);
    EXPECT_EQ(fades.mode(0), 0u);
    EXPECT_EQ(fades.mode(1), 3u);
    step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(0), -4096);
    // The register holds 0x8000 for a fade to black plus the level's size in units of 4096: -4096
    // gives 0x8001 and -0x10000 gives 0x8010.
    EXPECT_EQ(fades.brightness(0), 0x8001u);
    for (int pass = 2; pass <= 16; ++pass) step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(0), -0x10000);
    EXPECT_EQ(fades.mode(0), 3u);
    EXPECT_EQ(fades.brightness(0), 0x8010u);
    EXPECT_EQ(fades.brightness(1), 0u);
    // gtest evaluates the streamed message only when the check fails, so front is read only when
    // faults is not empty.
    EXPECT_TRUE(fades.m.faults.empty()) << fades.m.faults.front();
}

TEST(ScreenFade, ToWhiteOvershootEndsInTheSamePass) {
    Fades fades;
    fades.call(to_white, {GuestArg::known(2), GuestArg::known(3)});
    // 0x10000 / 3 truncates to 21845, so three passes reach only 65535: the mode stays 1 and the
    // brightness is 0x4000 | 15.
    EXPECT_EQ(fades.step(1), 21845);
    for (int pass = 1; pass <= 3; ++pass) step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(1), 65535);
    EXPECT_EQ(fades.mode(1), 1u);
    EXPECT_EQ(fades.brightness(1), 0x400Fu);
    step_screen_fade(fades.m);
    // A fourth full step would give 87380; the level is clamped to 0x10000 and the fade ends in
    // that same pass.
    EXPECT_EQ(fades.level(1), 0x10000);
    EXPECT_EQ(fades.mode(1), 3u);
    EXPECT_EQ(fades.brightness(1), 0x4010u);
}

TEST(ScreenFade, ToClearWaitsForItsDelay) {
    Fades fades;
    fades.set_level(0, -0x10000);
    fades.set_brightness(0x1234);
    fades.call(to_clear, {GuestArg::known(1), GuestArg::known(2), GuestArg::known(3)});
    // The step is the distance back to 0 over the passes: -(-0x10000) / 2 = 0x8000. The pass
    // counter at +12 starts at 0, and the delay of 3 is stored at +16.
    EXPECT_EQ(fades.step(0), 0x8000);
    EXPECT_EQ(bus_read_u32(fades.m.bus, records + 12), 0u);
    EXPECT_EQ(bus_read_u32(fades.m.bus, records + 16), 3u);
    // With a delay of 3, the first two passes leave both the level and the register untouched.
    for (int pass = 1; pass <= 2; ++pass) {
        step_screen_fade(fades.m);
        EXPECT_EQ(fades.level(0), -0x10000) << pass;
        EXPECT_EQ(fades.brightness(0), 0x1234u) << pass;
    }
    // The third pass adds one step, -0x10000 + 0x8000 = -0x8000, which shows as brightness 0x8008.
    step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(0), -0x8000);
    EXPECT_EQ(fades.brightness(0), 0x8008u);
    step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(0), 0);
    EXPECT_EQ(fades.mode(0), 3u);
    EXPECT_EQ(fades.brightness(0), 0u);
    // By now the counter has counted all four passes.
    EXPECT_EQ(bus_read_u32(fades.m.bus, records + 12), 4u);

    // From white the step is negative and the fade ends at 0 or below.
    fades.set_level(1, 0x9000);
    fades.call(to_clear, {GuestArg::known(2), GuestArg::known(2)});
    // -0x9000 / 2 = -0x4800. Without a delay argument both passes move the level, 0x9000 - 2 *
    // 0x4800 = 0, with mode 2 while it runs.
    EXPECT_EQ(fades.step(1), -0x4800);
    step_screen_fade(fades.m);
    EXPECT_EQ(fades.mode(1), 2u);
    step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(1), 0);
    EXPECT_EQ(fades.mode(1), 3u);
}

// The first argument picks the screen: only 1 selects screen 0, and 0, 2, 5, unknown or missing
// select screen 1. The second is the pass count: 4 gives -0x10000 / 4, while 0, 1, 0xFFFFFFF0,
// unknown or missing give the whole -0x10000 as one step.
TEST(ScreenFade, ScreenAndPassesOfTheArguments) {
    const struct {
        std::vector<GuestArg> args;
        u32 screen;
        i32 step;
    } cases[] = {
        {{GuestArg::known(1), GuestArg::known(4)}, 0, -0x4000},
        {{GuestArg::known(2), GuestArg::known(4)}, 1, -0x4000},
        {{GuestArg::known(0), GuestArg::known(4)}, 1, -0x4000},
        {{GuestArg::known(5), GuestArg::known(4)}, 1, -0x4000},
        {{GuestArg::unknown(), GuestArg::known(4)}, 1, -0x4000},
        {{}, 1, -0x10000},
        {{GuestArg::known(1), GuestArg::known(0)}, 0, -0x10000},
        {{GuestArg::known(1), GuestArg::known(1)}, 0, -0x10000},
        {{GuestArg::known(1), GuestArg::known(0xFFFFFFF0)}, 0, -0x10000},
        {{GuestArg::known(1), GuestArg::unknown()}, 0, -0x10000},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Fades fades;
        fades.call(to_black, cases[i].args);
        EXPECT_EQ(fades.mode(cases[i].screen), 0u) << i;
        EXPECT_EQ(fades.mode(1 - cases[i].screen), 3u) << i;
        EXPECT_EQ(fades.step(cases[i].screen), cases[i].step) << i;
    }

    // A one-pass fade completes in one step.
    Fades fades;
    fades.call(to_black, {GuestArg::known(1)});
    step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(0), -0x10000);
    EXPECT_EQ(fades.mode(0), 3u);
}

TEST(ScreenFade, IsActive) {
    Fades fades;
    // Only screen 2 fades. is_active picks its screen as the fade routines do, so every argument
    // except 1 reports screen 2's fade.
    fades.call(to_white, {GuestArg::known(2), GuestArg::known(8)});
    const struct {
        std::vector<GuestArg> args;
        u32 active;
    } cases[] = {
        {{GuestArg::known(1)}, 0},
        {{GuestArg::known(2)}, 1},
        {{GuestArg::known(0)}, 1},
        {{GuestArg::known(5)}, 1},
        {{}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(fades.call(is_active, c.args), c.active);
}

// Screen 1 is idle and screen 2 holds mode 7, which no routine here sets. Both get a nonzero step,
// so a pass that applied it would show in the level.
TEST(ScreenFade, IdleAndUnknownModesWriteNothing) {
    Fades fades;
    fades.set_level(0, -0x6000);
    bus_write_u8(fades.m.bus, Fades::mode_field(1), 7);
    bus_write_u32(fades.m.bus, Fades::step_field(0), 0x1000);
    bus_write_u32(fades.m.bus, Fades::step_field(1), 0x1000);
    fades.set_brightness(0x1234);
    step_screen_fade(fades.m);
    EXPECT_EQ(fades.level(0), -0x6000);
    EXPECT_EQ(fades.level(1), 0);
    EXPECT_EQ(fades.brightness(0), 0x1234u);
    EXPECT_EQ(fades.brightness(1), 0x1234u);
}

}  // namespace
}  // namespace km
