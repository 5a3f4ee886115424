/*
 * Calls the natives of the system library's routines directly on guest machines and checks r0 and
 * r1, the instruction cost charged, and the memory and registers they leave behind. The division,
 * cache, mask-register and tick tests need only a bare machine. The interrupt-table and FIFO tests
 * use machine_with_library_words, whose code image holds the literal words through which the
 * natives find handler_table, callback_table and fifo_state. Several tests make calls in sequence
 * on one machine, so later checks see what earlier calls wrote.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "natives/machine.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;
using test::make_machine;
using test::SyntheticContent;

constexpr u32 s32_div = 0x020333C8;
constexpr u32 ll_sdiv = 0x02033180;
constexpr u32 dc_flush_range = 0x020211E8;
constexpr u32 dc_invalidate_range = 0x020211B0;
constexpr u32 enable_irq_mask = 0x0201FCE4;
constexpr u32 reset_request_irq_mask = 0x0201FD44;
constexpr u32 get_irq_function = 0x0201FBA0;
constexpr u32 set_irq_function = 0x0201FB18;
constexpr u32 enter_dma_callback = 0x0201FC2C;
constexpr u32 dma_copy32_async = 0x0201E2A8;
constexpr u32 dma_fill32_async = 0x0201E1A0;
constexpr u32 fifo_callback = 0x0201E678;
constexpr u32 get_tick = 0x02021D60;
constexpr u32 wait_vcount0 = 0x02021240;

constexpr u32 ie = 0x04000210;
constexpr u32 if_ = 0x04000214;

// The interrupt tables of the system library, where the literal words of its routines say.
constexpr u32 handler_table = 0x02300000;   // a word per interrupt bit
// Entry e starts at callback_table + 12 * e; the tests below tie entries 0-3 to bits 8-11 and
// entries 4-7 to bits 3-6.
constexpr u32 callback_table = 0x02300100;  // {function, saved enable, argument}: DMA 0-3, timers
// The FIFO native reads the channel at +4, the next source address at +8 and the bytes left at
// +12.
constexpr u32 fifo_state = 0x02300200;
constexpr u32 fifo_done = 0x02012345;

// A machine whose code image holds those literal words. It reads no cartridge, so the content
// folder may go.
GuestMachine machine_with_library_words() {
    SyntheticContent content;
    // The same pair of words at two code places, each with the callback table's address 4 bytes
    // after the handler table's.
    for (const u32 at : {0x0201FB98u, 0x0201FC24u}) {
        content.put_word(at, handler_table);
        content.put_word(at + 4, callback_table);
    }
    content.put_word(0x0201FC68, callback_table);      // function of DMA 0's entry
    content.put_word(0x0201FC6C, callback_table + 8);  // its argument
    content.put_word(0x0201FC70, callback_table + 4);  // its saved enable
    content.put_word(0x0201E71C, fifo_state);
    content.put_word(0x0201E720, fifo_done);
    content.put_word(0x0201E724, 0x04000400);  // the geometry command FIFO
    content.put_word(0x0201E728, 0xBC400000);  // enabled, 32-bit, fixed destination, FIFO timing
    return make_machine(content);
}

// A zero or missing divisor returns the dividend unchanged: in r0 with 0 in r1 for s32_div, and in
// r0 and r1 for ll_sdiv. Each routine charges a fixed cost whatever its operands.
TEST(SdkDivision, QuotientAndSecondWord) {
    struct Case {
        u32 routine;
        std::vector<u32> args;
        u32 r0;
        u32 r1;
        u64 cost;
    };
    // For ll_sdiv, r0 and r1 are the low and high words of the quotient: 2^40 / 3 is
    // 0x55_55555555. For s32_div, r1 is the remainder, so 7 / -2 gives -3 and 1.
    const Case cases[] = {
        {s32_div, {0xFFFFFFF9, 2}, 0xFFFFFFFD, 0xFFFFFFFF, 40},  // -7 / 2 = -3 remainder -1
        {s32_div, {7, 0xFFFFFFFE}, 0xFFFFFFFD, 1, 40},
        {s32_div, {5, 0}, 5, 0, 40},
        {s32_div, {5}, 5, 0, 40},
        {s32_div, {0x80000000, 0xFFFFFFFF}, 0x80000000, 0, 40},
        {ll_sdiv, {0, 0x100, 3, 0}, 0x55555555, 0x55, 320},  // 2^40 / 3
        {ll_sdiv, {0xFFFFFFF9, 0xFFFFFFFF, 2, 0}, 0xFFFFFFFD, 0xFFFFFFFF, 320},
        {ll_sdiv, {0x12345678, 0x9ABCDEF0, 0, 0}, 0x12345678, 0x9ABCDEF0, 320},
        {ll_sdiv, {0, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF}, 0, 0x80000000, 320},
    };
    GuestMachine m = new_bare_guest_machine();
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{:#x} {}", c.routine, fmt::join(c.args, ", ")));
        const auto call = call_native(m, c.routine, c.args);
        EXPECT_EQ(call.r0, c.r0);
        EXPECT_EQ(call.r1, c.r1);
        EXPECT_EQ(call.cost, c.cost);
    }
}

// The cost is a base plus a charge per 32-byte line touched. A flush costs 4 + 5 per line:
// 0x0200001F with 1 byte is one line (9), and with 2 bytes it crosses into the next (14). An
// invalidate costs 3 + 4 per line: 0x21 with 0x40 bytes touches three lines (15).
TEST(SdkCache, ChargesByLines) {
    struct Case {
        u32 routine;
        u32 address;
        u32 size;
        u64 cost;
    };
    // A size of 0xFFFFFFFF is charged as 0x8000000 lines, the whole 32-bit space, rather than
    // wrapping to a small count.
    const Case cases[] = {
        {dc_flush_range, 0x0200001F, 1, 9},
        {dc_flush_range, 0x0200001F, 2, 14},
        {dc_flush_range, 0x02000000, 0, 4},
        {dc_invalidate_range, 0x02000020, 0x40, 11},
        {dc_invalidate_range, 0x02000021, 0x40, 15},
        {dc_invalidate_range, 0x02000000, 0xFFFFFFFF, 4 * u64{0x8000000} + 3},
    };
    GuestMachine m = new_bare_guest_machine();
    for (const Case& c : cases) {
        const auto call = call_native(m, c.routine, {c.address, c.size});
        EXPECT_EQ(call.r0, 0u);
        EXPECT_EQ(call.cost, c.cost)
            << fmt::format("{:#x} {:#x} {:#x}", c.routine, c.address, c.size);
    }
}

// enable_irq_mask returns the old value and ORs the mask in, so 0x1 with 0x100 becomes 0x101.
TEST(SdkInterrupts, MaskRegisters) {
    GuestMachine m = new_bare_guest_machine();
    bus_write_u32(m.bus, ie, 0x1);
    auto call = call_native(m, enable_irq_mask, {0x100});
    EXPECT_EQ(call.r0, 0x1u);
    EXPECT_EQ(call.cost, 11u);
    EXPECT_EQ(bus_read_u32(m.bus, ie), 0x101u);

    bus_write_u32(m.bus, if_, 0x5);
    call = call_native(m, reset_request_irq_mask, {0x4});
    EXPECT_EQ(call.r0, 0x5u);
    EXPECT_EQ(call.cost, 10u);
    EXPECT_EQ(bus_read_u32(m.bus, if_), 0x4u);  // a plain register: the mask is stored
}

// Results show which table was read: bits 3-6 and 8-11 come from callback entries, and the other
// bits below 22 from their handler words.
TEST(SdkInterrupts, GetFunctionFindsTheEntryOfTheLowestBit) {
    GuestMachine m = machine_with_library_words();
    for (u32 k = 0; k < 22; ++k) bus_write_u32(m.bus, handler_table + 4 * k, 0x100 + k);
    for (u32 e = 0; e < 8; ++e) bus_write_u32(m.bus, callback_table + 12 * e, 0x200 + e);
    struct Case {
        u32 mask;
        u32 r0;
        u64 cost;
    };
    // Cost grows by 7 for each lower bit passed over, so bit 9 costs 63 + 12 + 2 = 77. A mask with
    // no bit below 22 costs 158 and returns 0, and bit 30 beside bit 21 is ignored.
    const Case cases[] = {
        {0, 0, 158},
        {1u << 22, 0, 158},
        {0xFFFFFFFFu << 22, 0, 158},
        {0x1, 0x100, 10},
        {0x6, 0x101, 7 + 8 + 2},
        {0x18, 0x204, 21 + 14 + 2},  // timer 0: callback entry 4
        {1u << 6, 0x207, 42 + 14 + 2},
        {1u << 7, 0x107, 49 + 10 + 2},
        {1u << 9, 0x201, 63 + 12 + 2},  // DMA 1
        {1u << 12, 0x10C, 84 + 12 + 2},
        {1u << 21 | 1u << 30, 0x115, 147 + 12 + 2},
    };
    for (const Case& c : cases) {
        const auto call = call_native(m, get_irq_function, {c.mask});
        EXPECT_EQ(call.r0, c.r0) << fmt::format("{:#x}", c.mask);
        EXPECT_EQ(call.cost, c.cost) << fmt::format("{:#x}", c.mask);
    }
}

// Bits 0 and 21 go to handler words, bit 4 to callback entry 5 and bit 9 to entry 1, whose handler
// words stay 0.
TEST(SdkInterrupts, SetFunctionFillsTheTablesBitByBit) {
    GuestMachine m = machine_with_library_words();
    constexpr u32 function = 0x02050001;
    // Bit 0, timer 1, DMA 1 and bit 21.
    auto call =
        call_native(m, set_irq_function, {1u << 0 | 1u << 4 | 1u << 9 | 1u << 21, function});
    EXPECT_EQ(call.r0, 0u);
    EXPECT_EQ(call.cost, 16 + 8 + 6 * 2 + (17 + 6 * 3) + 6 + (15 + 6 * 3) + (22 + 6 * 9));
    EXPECT_EQ(bus_read_u32(m.bus, handler_table), function);
    EXPECT_EQ(bus_read_u32(m.bus, handler_table + 4 * 21), function);
    EXPECT_EQ(bus_read_u32(m.bus, handler_table + 4 * 4), 0u);
    EXPECT_EQ(bus_read_u32(m.bus, handler_table + 4 * 9), 0u);
    for (const u32 entry : {5u, 1u}) {
        const u32 at = callback_table + 12 * entry;
        EXPECT_EQ(bus_read_u32(m.bus, at), function) << entry;
        EXPECT_EQ(bus_read_u32(m.bus, at + 4), 1u) << entry;
        EXPECT_EQ(bus_read_u32(m.bus, at + 8), 0u) << entry;
    }
    EXPECT_EQ(call_native(m, get_irq_function, {1u << 4}).r0, function);

    // Every bit set.
    call = call_native(m, set_irq_function, {0x3FFFFF, function});
    EXPECT_EQ(call.cost, 16 + 8 + 14 * 2 + 17 * 4 + 18 + 15 * 4 + 22 * 10);
    call = call_native(m, set_irq_function, {0, function});
    EXPECT_EQ(call.cost, 16 + 8 + 6 * 21);
}

// Channel 2 uses callback entry 2 and enable bit 1 << 10. The native stores the function and
// argument, saves whether that bit was already set, then sets it, so the second call saves 1 << 10
// where the first saved 0.
TEST(SdkInterrupts, EnterDmaCallbackSavesTheEnableBit) {
    GuestMachine m = machine_with_library_words();
    const u32 entry = callback_table + 12 * 2;
    auto call = call_native(m, enter_dma_callback, {2, 0x02040000, 0x77});
    EXPECT_EQ(call.cost, 26u);
    EXPECT_EQ(bus_read_u32(m.bus, entry), 0x02040000u);
    EXPECT_EQ(bus_read_u32(m.bus, entry + 8), 0x77u);
    EXPECT_EQ(bus_read_u32(m.bus, entry + 4), 0u);  // not enabled before
    EXPECT_EQ(bus_read_u32(m.bus, ie), 1u << 10);
    call_native(m, enter_dma_callback, {2, 0x02040000, 0x77});
    EXPECT_EQ(bus_read_u32(m.bus, entry + 4), 1u << 10);
}

TEST(SdkDma, TransferAtOnceThenTheCallback) {
    GuestMachine m = new_bare_guest_machine();
    constexpr u32 src = 0x02100000, dst = 0x02100100, stub = 0x02320000;
    test::put_logging_stub(m.bus, stub, 0);
    for (u32 i = 0; i < 4; ++i) bus_write_u32(m.bus, src + 4 * i, 0x01010101 * (i + 1));

    // The 10 bytes are rounded up to three words, and the callback, passed with its low bit set,
    // is called once with 0x55.
    auto call = call_native(m, dma_copy32_async, {3, src, dst, 10, stub | 1, 0x55});
    EXPECT_EQ(call.r0, 0u);
    EXPECT_EQ(bus_read_u32(m.bus, dst + 8), 0x03030303u);  // three words for 10 bytes
    EXPECT_EQ(bus_read_u32(m.bus, dst + 12), 0u);
    auto calls = test::stub_calls(m.bus);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, stub);
    EXPECT_EQ(calls[0].r[0], 0x55u);

    call = call_native(m, dma_fill32_async, {3, dst, 0xDEADBEEF, 8, 0, 0x55});
    EXPECT_EQ(call.cost, 0u);  // only a callback takes time
    EXPECT_EQ(bus_read_u32(m.bus, dst + 4), 0xDEADBEEFu);
    EXPECT_EQ(bus_read_u32(m.bus, dst + 8), 0x03030303u);
    EXPECT_EQ(test::stub_calls(m.bus).size(), 1u);  // no callback

    // A size the caller does not know: the game's own routine.
    test::put_return_stub(m.bus, dma_copy32_async, 0x99);
    test::put_return_stub(m.bus, dma_fill32_async, 0x98);
    EXPECT_EQ(call_native(m, dma_copy32_async, {3, src, dst}).r0, 0x99u);
    std::vector<GuestArg> args{GuestArg::known(3), GuestArg::known(dst), GuestArg::known(1),
                               GuestArg::unknown()};
    DecliningHost host;
    EXPECT_EQ(call_guest(m, host, dma_fill32_async, args), 0x98u);
    EXPECT_EQ(bus_read_u32(m.bus, dst), 0xDEADBEEFu);
}

// Each call sends at most 472 bytes from the state's source to the channel's registers, then
// advances the source and lowers the count. The 1000 bytes go as 472, 472 and 56, with 118, 118
// and 14 words in the control word.
TEST(SdkDma, FifoCallbackSendsChunksAndInstallsTheCallbackLast) {
    GuestMachine m = machine_with_library_words();
    constexpr u32 channel = 1, src = 0x02310000;
    constexpr u32 registers = 0x040000B0 + 12 * channel;
    bus_write_u32(m.bus, fifo_state + 4, channel);
    bus_write_u32(m.bus, fifo_state + 8, src);
    bus_write_u32(m.bus, fifo_state + 12, 1000);
    const u32 entry = callback_table + 12 * channel;

    struct Step {
        u32 sent;
        u32 control_after;  // the transfer ran: the enable bit is clear again
        u64 cost;
        bool callback;
    };
    const Step steps[] = {
        {472, 0x3C400000 | 118, 81, false},
        {472, 0x3C400000 | 118, 81, false},
        {56, 0x44400000 | 14, 111, true},
    };
    u32 sent = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(fmt::format("after {} bytes", sent));
        // Clearing the flags first means the 0x00200000 read afterwards was written by this call.
        bus_write_u32(m.bus, if_, 0);
        const auto call = call_native(m, fifo_callback, {});
        EXPECT_EQ(call.cost, step.cost);
        EXPECT_EQ(bus_read_u32(m.bus, registers), src + sent);
        EXPECT_EQ(bus_read_u32(m.bus, registers + 4), 0x04000400u);
        EXPECT_EQ(bus_read_u32(m.bus, registers + 8), step.control_after);
        sent += step.sent;
        EXPECT_EQ(bus_read_u32(m.bus, fifo_state + 8), src + sent);
        EXPECT_EQ(bus_read_u32(m.bus, fifo_state + 12), 1000 - sent);
        EXPECT_EQ(bus_read_u32(m.bus, if_), 0x00200000u);
        EXPECT_EQ(bus_read_u32(m.bus, entry), step.callback ? fifo_done : 0);
        EXPECT_EQ((bus_read_u32(m.bus, ie) >> (8 + channel) & 1) != 0, step.callback);
    }
    EXPECT_NE(m.bus.irq_pending & 1u << (8 + channel), 0u);  // the last transfer's interrupt
    EXPECT_EQ(call_native(m, fifo_callback, {}).cost, 5u);   // nothing left
}

// The result is ticks - tick_base as 64 bits across r0 and r1: 0x100000105 - 0x64 = 0x1_000000A1.
// A base of 0 gives 0, and so does a base above ticks rather than a wrapped difference.
TEST(SdkTime, TickSinceTheTimerStarted) {
    GuestMachine m = new_bare_guest_machine();
    m.ticks = 0x100000105;
    auto call = call_native(m, get_tick, {});
    EXPECT_EQ(call.r0, 0u);
    EXPECT_EQ(call.r1, 0u);
    m.tick_base = 0x64;
    call = call_native(m, get_tick, {});
    EXPECT_EQ(call.r0, 0xA1u);
    EXPECT_EQ(call.r1, 1u);
    EXPECT_EQ(call.cost, 0u);
    m.tick_base = m.ticks + 1;
    EXPECT_EQ(call_native(m, get_tick, {}).r0, 0u);

    // wait_vcount0 returns 0 at once and charges nothing.
    call = call_native(m, wait_vcount0, {1, 2});
    EXPECT_EQ(call.r0, 0u);
    EXPECT_EQ(call.cost, 0u);
}

}  // namespace
}  // namespace km
