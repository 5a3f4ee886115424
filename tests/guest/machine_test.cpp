/*
 * Unit tests for the guest core's timekeeping and its default state. They also cover hex parsing
 * of diagnostic switches, word reads from the static image, and the interrupt-request check on a
 * bare memory bus.
 */
#include <gtest/gtest.h>

#include "guest/machine.hpp"

namespace km {
namespace {

// 85 instructions make one tick: a charge of 84 leaves a remainder of 84, and one more turns it
// into tick 1 with remainder 0.
TEST(GuestTime, ChargeInstructions) {
    GuestCore m;
    charge_instructions(m, 84);
    EXPECT_EQ(m.ticks, 0u);
    EXPECT_EQ(m.tick_remainder, 84u);
    charge_instructions(m, 1);
    EXPECT_EQ(m.ticks, 1u);
    EXPECT_EQ(m.tick_remainder, 0u);
    // Crossing the VBlank moves it on once, however far past it the charge goes.
    charge_instructions(m, 85 * 20000);
    EXPECT_EQ(m.ticks, 20001u);
    EXPECT_EQ(m.next_vblank, 2 * 8753u);
    // Inside an interrupt the VBlank stays.
    m.in_irq = 1;
    charge_instructions(m, 85 * 20000);
    EXPECT_EQ(m.next_vblank, 2 * 8753u);
}

TEST(GuestTime, FreshCore) {
    const GuestCore m;
    EXPECT_EQ(m.next_vblank, 8753u);
    EXPECT_EQ(m.native_sp, 0x027E3778u);
    EXPECT_EQ(m.instruction_limit, 4'000'000'000u);
    EXPECT_FALSE(m.shadow_table.has_value());
}

TEST(DiagnosticSwitches, HexValues) {
    // Accepted: an optional 0x, even repeated, an optional + after it, digits in either case, and
    // leading zeros while the value fits 32 bits. Rejected: empty text or a bare prefix, a leading
    // -, an uppercase 0X, a leading space, non-hex digits, and 100000000, which needs 33 bits.
    const std::pair<const char*, std::optional<u32>> cases[] = {
        {"0x2001A58", 0x02001A58}, {"2001a58", 0x02001A58}, {"0x0x2001a58", 0x02001A58},
        {"+2001a58", 0x02001A58},  {"0x+ff", 0xFF},         {"00000000ffffffff", 0xFFFFFFFF},
        {"0x", std::nullopt},      {"-1", std::nullopt},    {"100000000", std::nullopt},
        {"", std::nullopt},        {"12g", std::nullopt},   {"0X12", std::nullopt},
        {" 12", std::nullopt},     {"+", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hex_switch(text), expected) << text;
}

// Without static_words nothing reads. With eight bytes at 0x2000000, the word at offset 4 is bytes
// 05 06 07 08 read little-endian. Neither 0x2000005 nor an address below the base gives a value.
TEST(StaticWords, InsideAndOutsideTheImage) {
    GuestCore m;
    EXPECT_FALSE(read_static_word(m, 0x2000000));
    m.static_words = {std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), 0x2000000};
    EXPECT_EQ(read_static_word(m, 0x2000004), 0x08070605u);
    EXPECT_FALSE(read_static_word(m, 0x2000005));
    EXPECT_FALSE(read_static_word(m, 0x1FFFFFC));
}

// A FIFO interrupt needs bit 21 set at 0x4000210 and 1 written to 0x4000208; any bit in
// irq_pending alone is enough.
TEST(InterruptRequests, FifoConditionNeedsImeAndIe) {
    MemoryBus bus = new_bare_bus();
    EXPECT_FALSE(interrupt_requested(bus));
    bus.gx_fifo_irq = true;
    EXPECT_FALSE(interrupt_requested(bus));
    bus_write_u32(bus, 0x4000210, 1u << 21);
    EXPECT_FALSE(interrupt_requested(bus));  // IME off
    bus_write_u32(bus, 0x4000208, 1);
    EXPECT_TRUE(interrupt_requested(bus));
    bus.gx_fifo_irq = false;
    bus.irq_pending = 0x100;  // machine requests stop the interpreter whatever IME says
    bus_write_u32(bus, 0x4000208, 0);
    EXPECT_TRUE(interrupt_requested(bus));
}

}  // namespace
}  // namespace km
