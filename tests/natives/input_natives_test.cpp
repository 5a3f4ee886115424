/*
 * Exercises the input, clock, firmware-settings and power natives of a synthetic guest machine by
 * setting machine inputs, calling each native at its routine address through call_native, and
 * reading results back over the bus. The fixture builds a fresh GuestMachine per test and installs
 * a logging stub at callback, so tests that pass callback can count and inspect the calls a native
 * makes through test::stub_calls. Tests that feed several inputs reuse one machine and reset the
 * state they check (output memory, the stub log, last_touch) before each case. Tests for pure
 * helpers use no machine.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "guest/ram.hpp"
#include "natives/input_natives.hpp"
#include "natives/machine.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;
using test::StubCall;

constexpr u32 callback = 0x02100000;
constexpr u32 out = 0x02200000;  // where the natives' results go

struct InputNatives : ::testing::Test {
    test::SyntheticContent content;
    GuestMachine m = test::make_machine(content);

    // The stub must be in place before any native is handed callback, or the calls it should log
    // would run into empty memory.
    void SetUp() override { test::put_logging_stub(m.bus, callback, 0x55); }
    // Reads count consecutive little words starting at address, so multi-word results compare as
    // one vector.
    std::vector<u32> words(u32 address, u32 count) const {
        std::vector<u32> w;
        for (u32 i = 0; i < count; ++i) w.push_back(bus_read_u32(m.bus, address + 4 * i));
        return w;
    }
};

TEST_F(InputNatives, KeyRegisters) {
    struct Case {
        u16 keys;
        u32 keyinput;
        u32 arm7_word;
    };
    // The expected values show the inversion: no keys held gives 0x03FF, and 0x03FF held gives 0.
    // X and Y (0x0400, 0x0800) only clear low bits of the second word, the lid bit 0x8000 sets its
    // top bit, and 0x7000 changes neither register.
    const Case cases[] = {
        {0x0000, 0x03FF, 0x007F}, {0x8C01, 0x03FE, 0x807C},  // lid closed, X, Y and A
        {0x03FF, 0x0000, 0x007F}, {0x0400, 0x03FF, 0x007E},  // X alone
        {0x7000, 0x03FF, 0x007F},                            // bits the console has no button for
    };
    for (const Case& c : cases) {
        m.keys_in = c.keys;
        write_key_registers(m);
        EXPECT_EQ(bus_read_u16(m.bus, 0x04000130), c.keyinput) << std::hex << c.keys;
        EXPECT_EQ(bus_read_u16(m.bus, 0x027FFFA8), c.arm7_word) << std::hex << c.keys;
    }
}

TEST(Crc16Modbus, PublishedCheckValue) {
    constexpr std::string_view text = "123456789";
    // An empty span returns the register's starting value 0xFFFF untouched.
    EXPECT_EQ(crc16_modbus({reinterpret_cast<const u8*>(text.data()), text.size()}), 0x4B37);
    EXPECT_EQ(crc16_modbus({}), 0xFFFF);
}

TEST_F(InputNatives, FirmwareUserSettings) {
    const auto block = firmware_user_settings();
    auto u16_at = [&](std::size_t at) { return block[at] | block[at + 1] << 8; };
    EXPECT_EQ(u16_at(0x00), 5);
    EXPECT_EQ(u16_at(0x58), 0x0200);
    EXPECT_EQ(u16_at(0x5E), 0x0E00);
    EXPECT_EQ(block[0x62], 0xE1);
    EXPECT_EQ(u16_at(0x64), 0xF800);
    EXPECT_EQ(u16_at(0x70), 1);
    // The checksum at 0x72 covers exactly the first 0x70 bytes, so any change there must move the
    // stored value with it.
    EXPECT_EQ(u16_at(0x72), crc16_modbus(std::span(block).first(0x70)));
    const Bytes tail(block.begin() + 0x74, block.begin() + 0x7C);
    EXPECT_EQ(tail, (Bytes{0x00, 0x09, 0xBF, 0x4C, 0x50, 0x01, 0xFE, 0x3F}));
    // Every byte from 0x7C to the end of the 256-byte block is zero.
    EXPECT_EQ(std::count(block.begin() + 0x7C, block.end(), 0), 256 - 0x7C);

    write_firmware_user_settings(m);
    const Bytes written = bus_read_bytes(m.bus, 0x027FFC80, 256);
    EXPECT_EQ(written, Bytes(block.begin(), block.end()));
    // A second machine built from the same content gets byte-identical settings, so the block
    // depends on nothing left over in the machine.
    GuestMachine again = test::make_machine(content);
    write_firmware_user_settings(again);
    EXPECT_EQ(bus_read_bytes(again.bus, 0x027FFC80, 256), written);

    // A main RAM too small for the block: written through the bus, which has nowhere to keep it.
    m.bus.main_ram.resize(0x1000);
    write_firmware_user_settings(m);
    // The write must neither grow main RAM to fit the block nor fail the test.
    EXPECT_EQ(m.bus.main_ram.size(), 0x1000u);
}

TEST_F(InputNatives, TouchReportsTheLastPressedPoint) {
    struct Step {
        std::optional<TouchPoint> stylus;
        u32 pointer;
        std::vector<u32> result;  // x | y << 16, touch | valid << 16
    };
    // Values trace as x | y << 16: {10, 20} gives 0x0014000A. Releasing the stylus keeps the point
    // and clears only the pressed word, and a null pointer still updates the remembered point
    // without writing.
    const Step steps[] = {
        {std::nullopt, out, {0x00000000, 0x00000000}},
        {TouchPoint{10, 20}, out, {0x0014000A, 0x00000001}},
        {std::nullopt, out, {0x0014000A, 0x00000000}},
        {TouchPoint{255, 191}, 0, {0x0014000A, 0x00000000}},  // no pointer, yet remembered
        {std::nullopt, out, {0x00BF00FF, 0x00000000}},
    };
    // Both routines must give the same results, so last_touch is cleared between them to keep one
    // routine's point from leaking into the other.
    for (const u32 routine : {0x020253E0u, 0x0202542Cu}) {
        m.last_touch = {};
        for (const Step& step : steps) {
            m.touch_in = step.stylus;
            EXPECT_EQ(call_native(m, routine, {step.pointer}).r0, 0u);
            EXPECT_EQ(words(out, 2), step.result) << std::hex << routine;
        }
    }
}

TEST_F(InputNatives, CalibratedPointCopiesTheRawPoint) {
    const Bytes raw{1, 2, 3, 4, 5, 6, 7, 8};
    bus_write_bytes(m.bus, 0x02300000, raw);
    // Arguments are destination then source, and exactly 8 bytes are copied.
    call_native(m, 0x02025634, {out, 0x02300000});
    EXPECT_EQ(bus_read_bytes(m.bus, out, 8), raw);
    call_native(m, 0x02025634, {0x027E0100, 0x02300000});  // DTCM
    EXPECT_EQ(bus_read_bytes(m.bus, 0x027E0100, 8), raw);

    // Either pointer 0: nothing.
    call_native(m, 0x02025634, {0x02300100, 0});
    // Address 0 is checked afterwards to confirm a null destination was not written through.
    call_native(m, 0x02025634, {0, 0x02300000});
    EXPECT_EQ(bus_read_bytes(m.bus, 0x02300100, 8), Bytes(8, 0));
    EXPECT_EQ(bus_read_bytes(m.bus, 0, 8), Bytes(8, 0));
}

TEST_F(InputNatives, ClockGivesRtcNow) {
    // Date fields occupy four words at out and time fields three words at out + 0x40, so each case
    // can check both regions independently.
    m.rtc_now = {26, 3, 14, 6, 23, 58, 7};
    const std::vector<u32> date{26, 3, 14, 6}, time{23, 58, 7};
    struct Case {
        u32 routine;
        std::vector<u32> args;
        bool date, time, calls_back;
    };
    const Case cases[] = {
        {0x02022E10, {out}, true, false, false},
        {0x02022EB8, {out + 0x40}, false, true, false},
        {0x02022F6C, {out, out + 0x40}, true, true, false},
        {0x02022DA0, {out, callback | 1, 0xA1}, true, false, true},
        {0x02022E48, {out + 0x40, callback | 1, 0xA1}, false, true, true},
        {0x02022EF0, {out, out + 0x40, callback | 1, 0xA1}, true, true, true},
    };
    for (const Case& c : cases) {
        bus_fill(m.bus, out, 0, 0x80);
        // Zeroing the log word empties the stub's call record so each case counts only its own
        // calls.
        bus_write_u32(m.bus, test::fixture_stub_log, 0);
        EXPECT_EQ(call_native(m, c.routine, c.args).r0, 0u);
        EXPECT_EQ(words(out, 4), c.date ? date : std::vector<u32>(4, 0)) << std::hex << c.routine;
        EXPECT_EQ(words(out + 0x40, 3), c.time ? time : std::vector<u32>(3, 0));
        const std::vector<StubCall> calls = test::stub_calls(m.bus);
        if (c.calls_back) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].r[0], 0u);
            EXPECT_EQ(calls[0].r[1], 0xA1u);
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }

    // Null pointers and no callback: nothing written, nothing called.
    bus_write_u32(m.bus, test::fixture_stub_log, 0);
    for (const u32 routine : {0x02022E10u, 0x02022EB8u, 0x02022F6Cu, 0x02022EF0u})
        call_native(m, routine, {0, 0, 0, 0});
    EXPECT_EQ(bus_read_bytes(m.bus, 0, 0x20), Bytes(0x20, 0));
    EXPECT_TRUE(test::stub_calls(m.bus).empty());
    EXPECT_TRUE(m.faults.empty());
}

TEST_F(InputNatives, PowerManagement) {
    // Replies and callbacks.
    bus_write_u32(m.bus, out, 0xFFFFFFFF);
    EXPECT_EQ(call_native(m, 0x0202614C, {1, 2, out, callback | 1, 0xB1}).r0, 0u);
    // Only the low half is written, so the upper 0xFFFF of the prefilled word survives.
    EXPECT_EQ(bus_read_u32(m.bus, out), 0xFFFF0000u);  // a u16 reply
    bus_write_u32(m.bus, out, 0xFFFFFFFF);
    call_native(m, 0x02026194, {1, 2, out});
    EXPECT_EQ(bus_read_u32(m.bus, out), 0xFFFF0000u);
    call_native(m, 0x020261CC, {1, callback, 0xB2});
    call_native(m, 0x02026258, {1, 2, callback, 0xB3});
    // With a null reply and null callback this call leaves the log alone, so exactly three calls
    // follow, carrying 0xB1, 0xB2 and 0xB3 in call order.
    call_native(m, 0x0202614C, {1, 2, 0, 0, 0xB4});  // no reply, no callback
    const std::vector<StubCall> calls = test::stub_calls(m.bus);
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].r[0], 0u);
        EXPECT_EQ(calls[i].r[1], 0xB1u + i);
    }

    // Battery and back lights.
    bus_fill(m.bus, out, 0xEE, 12);
    call_native(m, 0x02026420, {out});
    call_native(m, 0x02026460, {out + 4, out + 8});
    EXPECT_EQ(words(out, 3), (std::vector<u32>{0, 1, 1}));
    // A null first pointer is skipped while the second is still written.
    call_native(m, 0x02026460, {0, out + 12});
    EXPECT_EQ(bus_read_u32(m.bus, out + 12), 1u);

    // The screens' power bit, the other bits kept.
    bus_write_u16(m.bus, 0x04000304, 0x820E);
    // A nonzero argument sets bit 0 and zero clears it, with the other bits and the return value 1
    // unchanged.
    EXPECT_EQ(call_native(m, 0x02026A6C, {7}).r0, 1u);
    EXPECT_EQ(bus_read_u16(m.bus, 0x04000304), 0x820Fu);
    EXPECT_EQ(call_native(m, 0x02026A6C, {0}).r0, 1u);
    EXPECT_EQ(bus_read_u16(m.bus, 0x04000304), 0x820Eu);

    // Sleep and power-off are left for the front end.
    call_native(m, 0x02026580, {});
    EXPECT_TRUE(m.asleep);
    call_native(m, 0x02026380, {});
    EXPECT_EQ(m.messages,
              std::vector<std::string>{"PM_ForceToPowerOff: the game switched the console off"});
    EXPECT_TRUE(m.faults.empty());
}

TEST_F(InputNatives, RoutinesWithNothingToDo) {
    struct Case {
        u32 routine;
        u32 result;
    };
    const Case cases[] = {
        {0x02025D68, 0}, {0x02026230, 0}, {0x020262E0, 0}, {0x020263BC, 0}, {0x020263D4, 0},
        {0x02026404, 0}, {0x02022D34, 0}, {0x0202514C, 0}, {0x020251C0, 1}, {0x02025254, 0},
        {0x02025344, 0}, {0x02025448, 0}, {0x02025750, 0},
    };
    const Bytes ram = m.bus.main_ram;
    for (const Case& c : cases) {
        // Every case gets the same valid pointers, so writing through any of them would show up in
        // the RAM comparison below.
        const auto call = call_native(m, c.routine, {out, out, out, out});
        EXPECT_EQ(call.r0, c.result) << std::hex << c.routine;
        // None of these routines may charge any cost.
        EXPECT_EQ(call.cost, 0u);
    }
    EXPECT_TRUE(m.bus.main_ram == ram);
}

}  // namespace
}  // namespace km
