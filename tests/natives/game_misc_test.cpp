/*
 * Tests natives that stand in for small game routines by calling each one at its guest address and
 * checking r0, the guest instruction cost, guest memory and the log of stub calls. The hook tests
 * use LiteralMachine to plant the literal words a native reads, pointing them at logging stubs so
 * each forwarded call's registers can be read back. The DMA tests start from a bare machine
 * holding a result pointer and a resting control word, then compare the channel's three registers,
 * its fill word, r0 and cost. The backward LZ tests decode hand-built spans and encoder output and
 * compare them with blz_decompress. The bit reader test steps read_bits over a two-byte buffer.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "content/lz.hpp"
#include "guest/ram.hpp"
#include "natives/game_misc.hpp"
#include "support/literal_machine.hpp"
#include "support/lz_encode.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;
using test::StubCall;

// --- Calls of the routines literal words name -------------------------------------------------

constexpr u32 stubs = 0x02380000;  // one logging stub every 0x100 bytes
// A literal word points here, and its second word holds `record`, whose field at 492 (0x1EC) holds
// field_1ec; SaveData_InvokeCallbackWithField1ec must follow this chain.
constexpr u32 record_variable = 0x02280000;
// GameState_SetPointer's literal points here, and the check after the loop expects its argument at
// offset 4.
constexpr u32 pointer_variable = 0x02280010;
constexpr u32 record = 0x02290000;
constexpr u32 hook_constant = 0x5151;
constexpr u32 field_1ec = 0x1EC1EC;
// Cost of one run of a logging stub; the hook natives add no counted instructions of their own, so
// a call that reaches a stub costs exactly this much.
constexpr u64 logging_stub_instructions = 14;

// Each case gives a native's address, the address of the literal word it loads its routine from,
// the arguments to pass and the registers the routine should receive. Every case runs twice: once
// with the literal pointing at its own stub and once with it holding 0 or 1.
TEST(GameHooks, CallTheRoutineTheirLiteralNames) {
    struct Case {
        const char* name;
        u32 address;
        u32 literal;
        std::vector<u32> args;
        // Only these words are compared, so SceneLoop_NopCallbackA's fifth argument goes
        // unchecked.
        std::vector<u32> passed;  // the words the routine receives
        // When true, the native returns the routine's r0; otherwise it returns 0 even when a
        // routine ran.
        bool gives_its_result;
    };
    const Case cases[] = {
        {"GameFlags_SetBitRange", 0x020536C0, 0x020536D0, {}, {0x100000, 0x100}, true},
        {"GameFlags_CallHookWithConst", 0x02057A24, 0x02057A34, {}, {hook_constant}, true},
        {"GameClock_CallHookWith1", 0x0205F0CC, 0x0205F0D8, {}, {1}, false},
        {"GameClock_CallHookWith0", 0x0205F0DC, 0x0205F0E8, {}, {0}, false},
        {"GameState_SetPointer", 0x02063514, 0x02063528, {0x02345678}, {0x02345678}, false},
        {"FadeState_InvokeCallbackA", 0x0209176C, 0x02091778, {}, {32}, true},
        {"SaveData_InvokeCallbackWithField1ec", 0x02094348, 0x02094360, {}, {field_1ec}, false},
        {"SceneLoop_NopCallbackA", 0x0209F500, 0x0209F508, {1, 2, 3, 4, 5}, {1, 2, 3, 4}, false},
        {"SceneLoop_NopCallbackB", 0x0209F64C, 0x0209F654, {5, 6, 7, 8}, {5, 6, 7, 8}, false},
        {"UiFlow_ThunkTertiary", 0x020B7A68, 0x020B7A70, {9, 10, 11}, {9, 10, 11}, false},
        {"RandEvent_InvokeCallbackData_d9fc8", 0x020D9FC8, 0x020D9FD0, {12}, {12}, false},
    };
    // Stub i sits at stubs + 0x100 * i; for example case 3's stub is at 0x02380300.
    const auto stub = [](u32 i) { return stubs + 0x100 * i; };
    // `named` true: every literal names its stub (GameState_SetPointer's with bit 0 set, which
    // the call clears); false: the literals hold 0 and 1, which name no routine.
    for (const bool named : {true, false}) {
        // These three literals are data, not routine addresses, and stay the same in both passes.
        std::vector<std::pair<u32, u32>> literals{{0x02057A30, hook_constant},
                                                  {0x0209435C, record_variable},
                                                  {0x02063524, pointer_variable}};
        for (u32 i = 0; i < std::size(cases); ++i) {
            // Only GameState_SetPointer's literal gets bit 0 set, which the native has to clear
            // before it calls the stub.
            const bool thumb_bit = cases[i].address == 0x02063514;
            // Without a routine, i % 2 alternates between 0 and 1, so both non-routine values are
            // covered.
            literals.emplace_back(cases[i].literal, named ? stub(i) | thumb_bit : i % 2);
        }
        test::LiteralMachine game(literals);
        game.set(record_variable + 4, record);
        game.set(record + 492, field_1ec);
        for (u32 i = 0; i < std::size(cases); ++i)
            test::put_logging_stub(game.m.bus, stub(i), 0xC0DE0000 + i);

        for (u32 i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(fmt::format("{}{}", c.name, named ? "" : " without a routine"));
            // The log is cleared before each call so that stub_calls shows only this call.
            game.set(test::fixture_stub_log, 0);
            const auto call = call_native(game.m, c.address, c.args);
            EXPECT_EQ(call.r0, named && c.gives_its_result ? 0xC0DE0000 + i : 0);
            // Only the routine's own instructions.
            EXPECT_EQ(call.cost, named ? logging_stub_instructions : 0);
            const std::vector<StubCall> calls = test::stub_calls(game.m.bus);
            if (!named) {
                EXPECT_TRUE(calls.empty());
                continue;
            }
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].address, stub(i));
            // Compares register k of the single stub call; the `<< k` names the register that
            // failed.
            for (u32 k = 0; k < c.passed.size(); ++k) EXPECT_EQ(calls[0].r[k], c.passed[k]) << k;
        }
        // GameState_SetPointer keeps its record first.
        EXPECT_EQ(game.word(pointer_variable + 4), 0x02345678u);
        EXPECT_TRUE(game.m.faults.empty()) << game.m.faults.front();
    }
}

// The native reads `state` through the pointer stored at state_variable. The checks then expect
// mode 10 at mode_record + 32, exactly one call to the stubbed routine with 0x80000000 in r0, and
// byte 122 of `state` set to 1.
TEST(GameHooks, UiInputResetGoesThroughTheGuestCallEntry) {
    constexpr u32 mode_record = 0x022C0000;
    constexpr u32 state_variable = 0x022C0100;
    constexpr u32 state = 0x022C0200;
    constexpr u32 set_current_char_id = 0x02070228;
    test::LiteralMachine game({{0x0207028C, mode_record}, {0x02063A7C, state_variable}});
    // The game routine is replaced by a logging stub, so the native's guest call lands in code
    // that records its registers.
    test::put_logging_stub(game.m.bus, set_current_char_id, 0);
    game.set(state_variable, state);
    // The mode goes to MapArc_SetCurrentMode's native; the id to the game's own routine.
    EXPECT_EQ(call_native(game.m, 0x020B85E0, {}).r0, 0u);
    EXPECT_EQ(game.word(mode_record + 32), 10u);
    const std::vector<StubCall> calls = test::stub_calls(game.m.bus);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, set_current_char_id);
    EXPECT_EQ(calls[0].r[0], 0x80000000u);
    EXPECT_EQ(bus_read_u8(game.m.bus, state + 122), 1u);
}

TEST(GameHooks, TickWaitCounterWrapsPast99) {
    constexpr u32 counter_record = 0x022C0000;
    test::LiteralMachine game({{0x02077390, counter_record}});
    // The cases fit an increment followed by a signed comparison with 99. For example, 99 becomes
    // 100 and so 2, and 0xFFFFFFFF becomes 0. 0x7FFFFFFF becomes 0x80000000, which is negative
    // when read as signed, so it stays.
    const struct {
        u32 before, after;
    } cases[] = {
        {0, 1}, {98, 99}, {99, 2}, {150, 2}, {0xFFFFFFFF, 0}, {0x7FFFFFFF, 0x80000000},
    };
    for (const auto& c : cases) {
        game.set(counter_record + 12, c.before);
        EXPECT_EQ(call_native(game.m, 0x02077370, {}).r0, 0u);
        EXPECT_EQ(game.word(counter_record + 12), c.after) << c.before;
    }
}

// --- DMA parameters ---------------------------------------------------------------------------

constexpr u32 dma_set_parameters = 0x01FF8000;
// Channel 1's source register: 0x040000B0 + 12 × 1.
constexpr u32 dma1_source = 0x040000BC;
// Channel 1's fill word: 0x040000E0 + 4 × 1. The fill cases expect the source register to point
// here.
constexpr u32 dma1_fill = 0x040000E4;
// The cases that return 0xCAFEF00D get the word found at the address stored here.
constexpr u32 result_pointer = 0x01FF80C8;  // ITCM
// In "channel 0 waits" the control register ends holding this word's 0x1234, with source and
// destination zeroed.
constexpr u32 resting_control = 0x01FF80CC;

struct DmaSetup {
    GuestMachine m = new_bare_guest_machine();

    DmaSetup() {
        bus_write_u32(m.bus, result_pointer, 0x02200000);
        bus_write_u32(m.bus, 0x02200000, 0xCAFEF00D);
        bus_write_u32(m.bus, resting_control, 0x00001234);
    }
    // k selects source (0), destination (1) or control (2). For example, reg(1, 2) reads
    // 0x040000B0 + 12 + 8 = 0x040000C4.
    u32 reg(u32 channel, u32 k) const {
        return bus_read_u32(m.bus, 0x040000B0 + 12 * channel + 4 * k);
    }
};

TEST(DmaSetParameters, RegistersResultAndCost) {
    struct Case {
        const char* name;
        std::vector<u32> args;
        std::array<u32, 3> registers;  // the channel's source, destination and control after
        u32 r0;
        u64 cost;
    };
    const Case cases[] = {
        {"four arguments",
         {1, 0x02100000, 0x02110000, 0x04000010},
         {0x02100000, 0x02110000, 0x04000010},
         0x80,
         45},
        {"channel result",
         {1, 0x02100000, 0x02110000, 0x04000010, 0x01},
         {0x02100000, 0x02110000, 0x04000010},
         1,
         32},
        {"fill word",
         {1, 0x11223344, 0x02110000, 0x04000010, 0x13},
         {dma1_fill, 0x02110000, 0x04000010},
         0xCAFEF00D,
         42},
        {"fill halfword",
         {1, 0x11223344, 0x02110000, 0x04000010, 0x20},
         {dma1_fill, 0x02110000, 0x04000010},
         0x80,
         45},
        {"channel 0 waits",
         {0, 0x02100000, 0x02110000, 0x04000010, 0x02},
         {0, 0, 0x00001234},
         0xCAFEF00D,
         55},
        {"channel 0 waits, kept",
         {0, 0x02100000, 0x02110000, 0x04000010, 0x06},
         {0x02100000, 0x02110000, 0x04000010},
         0xCAFEF00D,
         55},
        {"channel 2 waits",
         {2, 0x02100000, 0x02110000, 0x04000010, 0x03},
         {0x02100000, 0x02110000, 0x04000010},
         0xCAFEF00D,
         42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DmaSetup dma;
        const u32 channel = c.args[0];
        // Prefilling with 0xAAAAAAAA makes a halfword fill visible: 0x11223344 leaves 0xAAAA3344.
        bus_write_u32(dma.m.bus, 0x040000E0 + 4 * channel, 0xAAAAAAAA);
        const auto call = call_native(dma.m, dma_set_parameters, c.args);
        EXPECT_EQ(call.r0, c.r0);
        EXPECT_EQ(call.cost, c.cost);
        EXPECT_EQ(
            (std::array<u32, 3>{dma.reg(channel, 0), dma.reg(channel, 1), dma.reg(channel, 2)}),
            c.registers);
        const u32 fill = bus_read_u32(dma.m.bus, 0x040000E0 + 4 * channel);
        // The expected fill word depends on bits 0x10 (word) and 0x20 (halfword) of a fifth
        // argument; calls with four arguments leave it as it was.
        if (c.args.size() == 5 && (c.args[4] & 0x10) != 0) {
            EXPECT_EQ(fill, 0x11223344u);
        } else if (c.args.size() == 5 && (c.args[4] & 0x20) != 0) {
            EXPECT_EQ(fill, 0xAAAA3344u);
        } else {
            EXPECT_EQ(fill, 0xAAAAAAAAu);
        }
    }
}

TEST(DmaSetParameters, AnEnabledTransferRuns) {
    DmaSetup dma;
    constexpr u32 destination = 0x02120000;
    // Four words of the fill word to main RAM: 32-bit units, fixed source, enabled.
    const auto call =
        call_native(dma.m, dma_set_parameters, {1, 0x5A5A1234, destination, 0x85000004, 0x10});
    EXPECT_EQ(call.r0, 0x80u);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(bus_read_u32(dma.m.bus, destination + 4 * i), 0x5A5A1234u) << i;
    // The fifth word stays 0, so exactly four units were written.
    EXPECT_EQ(bus_read_u32(dma.m.bus, destination + 16), 0u);
    EXPECT_EQ(dma.reg(1, 2) >> 31, 0u);  // the transfer has ended
    // The source register ends up pointing at the fill word, as in the fill cases of the test
    // above.
    EXPECT_EQ(bus_read_u32(dma.m.bus, dma1_source), dma1_fill);
}

// --- Backward LZ ------------------------------------------------------------------------------

constexpr u32 uncompress_backward = 0x02000950;
constexpr u32 span_at = 0x02200000;  // 32-byte aligned

// call_guest is used instead of call_native so that an unknown argument can be passed; the cost is
// the difference in instructions_run.
TEST(UncompressBackward, NoSpanCostsThree) {
    GuestMachine m = new_bare_guest_machine();
    for (const std::vector<GuestArg>& given :
         {std::vector<GuestArg>{}, {GuestArg::known(0)}, {GuestArg::unknown()}}) {
        std::vector<GuestArg> args = given;
        DecliningHost host;
        const u64 before = instructions_run(m);
        EXPECT_EQ(call_guest(m, host, uncompress_backward, args), 0u);
        EXPECT_EQ(instructions_run(m) - before, 3u);
    }
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
}

// An 8-byte footer: a 24-bit compressed length, a header-length byte, then a 32-bit growth, all
// little-endian. For example, footer(14, 8, 7) gives 0E 00 00 08 07 00 00 00.
Bytes footer(u32 compressed, u32 header, u32 growth) {
    return {static_cast<u8>(compressed),       static_cast<u8>(compressed >> 8),
            static_cast<u8>(compressed >> 16), static_cast<u8>(header),
            static_cast<u8>(growth),           static_cast<u8>(growth >> 8),
            static_cast<u8>(growth >> 16),     static_cast<u8>(growth >> 24)};
}

TEST(UncompressBackward, HandMadeSpansAndTheirCost) {
    struct Case {
        const char* name;
        Bytes span;    // placed at span_at; ends at the footer
        u32 growth;    // as in the footer
        Bytes output;  // from span_at on, afterwards
        u64 cost;
    };
    const Bytes nothing_to_decode = footer(8, 8, 100);
    // Three literals, then an 18-byte copy 3 bytes back.
    Bytes copy{0x00, 0xF0, 'c', 'b', 'a', 0x10};
    // The decoded size is the span's 14 bytes plus a growth of 7, which gives copy_output's 21
    // bytes.
    const Bytes copy_footer = footer(14, 8, 7);
    copy.insert(copy.end(), copy_footer.begin(), copy_footer.end());
    Bytes copy_output;  // 21 bytes down from the end: a, b, c, a, b, c, ...
    for (u32 i = 0; i < 21; ++i) copy_output.push_back(static_cast<u8>("cba"[i % 3]));
    // Nine literals: a second flag byte.
    Bytes nine{'i', 0x00, 'h', 'g', 'f', 'e', 'd', 'c', 'b', 'a', 0x00};
    const Bytes nine_footer = footer(19, 8, 0);
    nine.insert(nine.end(), nine_footer.begin(), nine_footer.end());
    // With growth 0 the output stays 19 bytes long. The nine decoded bytes fill its top, so the
    // span's first 10 bytes come through unchanged.
    Bytes nine_output(nine.begin(), nine.begin() + 10);
    for (const char ch : std::string_view("ihgfedcba")) nine_output.push_back(ch);

    const Case cases[] = {
        // Header length = compressed length: only the flush, over four lines.
        {"nothing to decode", nothing_to_decode, 100, nothing_to_decode, 11 + 4 + 4 * 6},
        // 9 + flag 4 + three literals 3 × 10 + the copy 2 + 4 × 18 + 8 + 3, flush 4 + 6.
        {"copy", copy, 7, copy_output, 9 + 4 + 30 + 85 + 10},
        // 9 + flag 4 + 8 × 10 + next flag 2 + 4 + 10, flush 4 + 6.
        {"nine literals", nine, 0, nine_output, 9 + 4 + 80 + 2 + 4 + 10 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestMachine m = new_bare_guest_machine();
        bus_write_bytes(m.bus, span_at, c.span);
        // The native takes the address just past the footer.
        const u32 end = span_at + static_cast<u32>(c.span.size());
        const auto call = call_native(m, uncompress_backward, {end});
        EXPECT_EQ(call.r0, 0u);
        EXPECT_EQ(call.cost, c.cost);
        EXPECT_EQ(bus_read_bytes(m.bus, span_at, c.output.size()), c.output);
        // The four bytes past the output must still be zero, so nothing is written beyond the
        // decoded end.
        EXPECT_EQ(bus_read_bytes(m.bus, span_at + static_cast<u32>(c.output.size()), 4),
                  Bytes(4, 0));
    }
}

TEST(UncompressBackward, DecodesWhatTheEncoderMakes) {
    struct Case {
        std::size_t size;
        unsigned seed;
        // An offset of 3 tests an unaligned span.
        u32 at;
    };
    const Case cases[] = {
        {200, 1, span_at},
        {20000, 2, span_at + 3},
        {70000, 3, span_at},
        {3000, 4, span_at + main_ram_size},  // main RAM's mirror: through the bus
        {3000, 5, dtcm_start + 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes at {:#x}", c.size, c.at));
        GuestMachine m = new_bare_guest_machine();
        const test::Data plain = test::mixed_plain_data(c.size, c.seed, 18);
        const test::Data span = test::blz_encode(plain);
        // Decoding on the host first gives a reference, and the next line checks that reference
        // against the plain data, so a mismatch later points at the native.
        const auto expected = blz_decompress(span, span.size());
        ASSERT_TRUE(expected) << expected.error().text;
        ASSERT_EQ(*expected, Bytes(plain.begin(), plain.end()));
        bus_write_bytes(m.bus, c.at, span);
        call_native(m, uncompress_backward, {c.at + static_cast<u32>(span.size())});
        EXPECT_EQ(bus_read_bytes(m.bus, c.at, expected->size()), *expected);
        EXPECT_TRUE(m.faults.empty()) << m.faults.front();
    }
}

// --- Bit reader and brightness ------------------------------------------------------------------

TEST(BitReader, ReadsAcrossBytesMostSignificantFirst) {
    GuestMachine m = new_bare_guest_machine();
    constexpr u32 next = 0x02200000;
    bus_write_bytes(m.bus, next, Bytes{0xC0, 0x5A});
    struct Case {
        const char* name;
        BitReader before;
        u32 n;
        u32 value;
        BitReader after;
    };
    // BitReader fields in order: cost, address, bits_left, byte. Reading 3 of 0xB6's 8 bits gives
    // 101 and costs 13. Three bits (110) plus two from the fetched 0xC0 (11) give 11011, and the
    // fetch makes that read cost 37.
    const Case cases[] = {
        {"within the byte", {0, next, 8, 0xB6}, 3, 0b101, {13, next, 5, 0xB6}},
        {"the last bits", {0, next, 3, 0xB6}, 3, 0b110, {13, next, 0, 0xB6}},
        {"across bytes", {0, next, 3, 0xB6}, 5, 0b11011, {37, next + 1, 6, 0xC0}},
        {"a whole new byte", {0, next, 0, 0xB6}, 8, 0xC0, {37, next + 1, 0, 0xC0}},
        {"one bit after a byte", {100, next + 1, 0, 0xC0}, 1, 0, {137, next + 2, 7, 0x5A}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitReader reader = c.before;
        EXPECT_EQ(read_bits(m, reader, c.n), c.value);
        // Each field is checked separately so that a failure names the field that differs.
        EXPECT_EQ(reader.cost, c.after.cost);
        EXPECT_EQ(reader.address, c.after.address);
        EXPECT_EQ(reader.bits_left, c.after.bits_left);
        EXPECT_EQ(reader.byte, c.after.byte);
    }
}

}  // namespace
}  // namespace km
