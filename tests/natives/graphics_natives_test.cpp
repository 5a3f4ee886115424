/*
 * Tests graphics natives by writing inputs into a bare machine or a LiteralMachine, calling each
 * native at its game address and checking guest memory, r0 and the exact instruction cost. The
 * natives covered are display enable, blend alpha, a bit reader held in guest memory, letter
 * cells, OAM copies, the OAM manager's entry, affine, apply and reset routines, a 4x4 fixed-point
 * product and NODEMIX joint blending. Where a native calls game routines, the expected cost adds
 * that routine's cost, measured by calling it directly, or a stub's fixed instruction count.
 * NODEMIX is checked against double-precision matrices built by hand and the GeometryEngine's
 * stacks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "guest/ram.hpp"
#include "natives/graphics_natives.hpp"
#include "support/literal_machine.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;
using test::StubCall;

constexpr u32 disp_on = 0x0201A73C;
constexpr u32 set_blend_alpha = 0x0201A950;
constexpr u32 bit_reader_read = 0x020135D0;
constexpr u32 letter_char = 0x02012694;
constexpr u32 load_oam_main = 0x0201107C;
constexpr u32 load_oam_sub = 0x02011068;
constexpr u32 entry_oam = 0x020112CC;
constexpr u32 entry_affine = 0x02011398;
constexpr u32 apply = 0x02011454;
constexpr u32 reset = 0x02011650;
constexpr u32 concat44 = 0x02019A10;
constexpr u32 nodemix = 0x02004DCC;

// These routines are called directly in the tests to measure their cost, which is then added to
// the expected totals.
constexpr u32 cpu_copy16 = 0x0201E88C;
constexpr u32 dc_flush_range = 0x020211E8;
constexpr u32 dc_invalidate_range = 0x020211B0;
constexpr u64 logging_stub_instructions = 14;

// --- Display, blending and the bit reader ------------------------------------------------------

TEST(DisplayOn, SetsTheStoredModeOrJustTheDisplay) {
    // Both are halfwords that the native reaches through literals at 0x0201A778 and 0x0201A77C.
    constexpr u32 mode = 0x02200000, flag = 0x02200004;
    test::LiteralMachine game({{0x0201A778, mode}, {0x0201A77C, flag}});
    // Stored mode 0 only sets bit 16. Modes 2 and 3 replace bits 16 and 17 with the mode; for
    // example, 0xFFFF0003 with mode 2 gives 0xFFFE0003.
    const struct {
        u32 stored_mode, before, after;
    } cases[] = {
        {0, 0x00020003, 0x00030003},  // only bit 16 joins
        {2, 0xFFFF0003, 0xFFFE0003},  // bits 16 and 17 replaced
        {3, 0x00010100, 0x00030100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored_mode);
        bus_write_u16(game.m.bus, mode, c.stored_mode);
        bus_write_u16(game.m.bus, flag, 0);
        game.set(0x04000000, c.before);
        EXPECT_EQ(call_native(game.m, disp_on, {}).cost, 0u);
        EXPECT_EQ(game.word(0x04000000), c.after);
        // The native also sets the flag halfword to 1.
        EXPECT_EQ(bus_read_u16(game.m.bus, flag), 1u);
    }
}

TEST(BlendAlpha, OneWordOfPlanesAndCoefficients) {
    GuestMachine m = new_bare_guest_machine();
    constexpr u32 bldcnt = 0x04001050;
    // The expected word is plane1 | 0x40 | plane2 << 8 | coef1 << 16 | coef2 << 24: 0x01 | 0x40 =
    // 0x41, then 0x3E, 10 = 0x0A and 6 give 0x060A3E41.
    EXPECT_EQ(call_native(m, set_blend_alpha, {bldcnt, 0x01, 0x3E, 10, 6}).cost, 0u);
    EXPECT_EQ(bus_read_u32(m.bus, bldcnt), 0x060A3E41u);
    // The second coefficient comes from the stack; without it and the first plane, both are 0.
    call_native(m, set_blend_alpha, {bldcnt, 0, 0x02, 16});
    EXPECT_EQ(bus_read_u32(m.bus, bldcnt), 0x00100240u);
}

TEST(BitReaderNative, KeepsTheReaderInGuestMemory) {
    GuestMachine m = new_bare_guest_machine();
    constexpr u32 reader = 0x02200000, next = 0x02200100;
    bus_write_bytes(m.bus, next, Bytes{0xC0, 0x5A});
    // Reader layout in guest memory: the next address at +0, bits left as a byte at +4, the
    // current byte at +5. A read that fetches a byte costs 37 and advances the address by one;
    // otherwise it costs 13.
    const struct {
        const char* name;
        u8 left, byte;
        u32 n, value, cost;
        u8 left_after;
        u32 address_after;
    } cases[] = {
        {"5 bits with 3 available", 3, 0xB6, 5, ((0xB6 << 2) | (0xC0 >> 6)) & 0x1F, 37, 6,
         next + 1},
        {"within the byte", 8, 0xB6, 3, 0b101, 13, 5, next},
        {"a whole new byte", 0, 0xB6, 8, 0xC0, 37, 0, next + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus_write_u32(m.bus, reader, next);
        bus_write_u8(m.bus, reader + 4, c.left);
        bus_write_u8(m.bus, reader + 5, c.byte);
        const auto call = call_native(m, bit_reader_read, {reader, c.n});
        EXPECT_EQ(call.r0, c.value);
        EXPECT_EQ(call.cost, c.cost);
        EXPECT_EQ(bus_read_u32(m.bus, reader), c.address_after);
        EXPECT_EQ(bus_read_u8(m.bus, reader + 4), c.left_after);
        // When a byte was fetched, +5 holds the newly read 0xC0.
        EXPECT_EQ(bus_read_u8(m.bus, reader + 5), c.address_after == next ? c.byte : 0xC0);
    }
}

// --- Letter cells -------------------------------------------------------------------------------

TEST(LetterCell, DrawsTheGlyphPartInsideTheCell) {
    GuestMachine m = new_bare_guest_machine();
    constexpr u32 q = 0x02200000, cell = 0x02200100, glyph = 0x02200200;
    struct Case {
        const char* name;
        bool four_bit;
        i32 x0, y0, w, h;
        u32 row_bits, source_bpp, colour;
        std::vector<u8> glyph;
        u32 row;                     // the cell row that changes
        std::array<u32, 2> written;  // its words afterwards
        u64 cost;
    };
    // Each nonzero source pixel writes colour + pixel into its cell column. In the first case 1 +
    // 1 = 2 appears wherever a bit is set, giving 0x89222D22; in the third, 0 + 3 gives 3.
    const Case cases[] = {
        // Two source pixels of the row are skipped and cell column 0 takes the third; zero pixels
        // keep the cell. 25 R + 11 P + 55, the skip read fetching a byte (37) and six reads (78).
        {"x0 = -2, 4-bit cell",
         true,
         -2,
         0,
         8,
         1,
         8,
         1,
         1,
         {0b10110111},
         0,
         {0x89222D22, 0},
         25 + 66 + 55 + 37 + 78},
        // Glyph row 1 goes to cell row 0 (a skip read of no bits, 13), columns 4 and 5 land in the
        // second word, and 0xF8 + 0xF runs into the next pixel's field before that one is
        // written. 23 R + 8 P + 10 N + 51, reads 13 + 37 + 13.
        {"y0 = -1, 8-bit cell",
         false,
         4,
         -1,
         2,
         2,
         8,
         4,
         0xF8,
         {0x00, 0xF1},
         0,
         {0x44332211, 0x8877F907},
         23 + 16 + 20 + 51 + 63},
        // Rows 6 and 7 only, one 2-bit pixel each: 3 in row 6, and row 7's zero pixel keeps the
        // cell. Row 7 starts its reader two bits in, fetching the same byte again.
        {"rows cut at the bottom",
         true,
         0,
         6,
         1,
         4,
         2,
         2,
         0,
         {0b11000000},
         6,
         {0x89ABCDE3, 0},
         25 * 2 + 11 * 2 + 55 + (13 + 37) + (37 + 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a known pattern so that only the changed row differs. 8-bit rows are two
        // words; the 4-bit case then rewrites the first 32 bytes densely.
        for (u32 r = 0; r < 8; ++r) {
            bus_write_u32(m.bus, cell + 8 * r, c.four_bit ? 0x89ABCDEF : 0x44332211);
            bus_write_u32(m.bus, cell + 8 * r + 4, 0x88776655);
        }
        // 4-bit cells have 4-byte rows: lay the same rows out densely.
        if (c.four_bit)
            for (u32 r = 0; r < 8; ++r) bus_write_u32(m.bus, cell + 4 * r, 0x89ABCDEF);
        bus_write_bytes(m.bus, glyph, Bytes(c.glyph.begin(), c.glyph.end()));
        // The native reads a 10-word block at q: cell, glyph, x0, y0, w, h, bits per glyph row,
        // source bits per pixel, cell bits per pixel (4 or 8) and colour.
        const u32 params[10] = {cell,
                                glyph,
                                static_cast<u32>(c.x0),
                                static_cast<u32>(c.y0),
                                static_cast<u32>(c.w),
                                static_cast<u32>(c.h),
                                c.row_bits,
                                c.source_bpp,
                                c.four_bit ? 4u : 8u,
                                c.colour};
        for (u32 k = 0; k < 10; ++k) bus_write_u32(m.bus, q + 4 * k, params[k]);

        EXPECT_EQ(call_native(m, letter_char, {q}).cost, c.cost);
        for (u32 r = 0; r < 8; ++r) {
            SCOPED_TRACE(fmt::format("row {}", r));
            if (c.four_bit) {
                EXPECT_EQ(bus_read_u32(m.bus, cell + 4 * r),
                          r == c.row ? c.written[0] : 0x89ABCDEF);
            } else {
                EXPECT_EQ(bus_read_u32(m.bus, cell + 8 * r),
                          r == c.row ? c.written[0] : 0x44332211);
                EXPECT_EQ(bus_read_u32(m.bus, cell + 8 * r + 4),
                          r == c.row ? c.written[1] : 0x88776655);
            }
        }
    }
}

TEST(LetterCell, CostWithoutRowsOrColumns) {
    GuestMachine m = new_bare_guest_machine();
    constexpr u32 q = 0x02200000, cell = 0x02200100;
    // With no rows the cost is 55 for 4-bit cells and 51 for 8-bit cells. Each row adds 25 or 23,
    // plus a 13-instruction skip read even when x0 = 8 leaves no columns.
    const struct {
        u32 cell_bpp;
        i32 x0, y0;
        u64 cost;
    } cases[] = {
        {4, 0, 8, 55},            // no rows
        {8, 0, -5, 51},           // no rows: the glyph ends above the cell
        {4, 8, 0, 25 + 55 + 13},  // one row without columns: still its skip read
        {8, 8, 0, 23 + 51 + 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}-bit, x0 {}, y0 {}", c.cell_bpp, c.x0, c.y0));
        const u32 params[10] = {
            cell,       0x02200200, static_cast<u32>(c.x0), static_cast<u32>(c.y0), 4, 1, 8, 1,
            c.cell_bpp, 0};
        for (u32 k = 0; k < 10; ++k) bus_write_u32(m.bus, q + 4 * k, params[k]);
        EXPECT_EQ(call_native(m, letter_char, {q}).cost, c.cost);
    }
}

// --- OAM copies and the OAM manager ------------------------------------------------------------

constexpr u32 oam_base = 0x02210000;  // B of every manager routine
// entry_affine returns this word's low half, 0xFFFE, when no affine group is free.
constexpr u32 no_index_word = 0x1234FFFE;
// apply reads the load routine's address from this word: a native (load_oam_main) or a stub.
constexpr u32 load_routines = 0x02220000;
// reset uses a DMA fill for values below 4 and a CPU fill otherwise.
constexpr u32 dma_channel = 0x02220010;
constexpr u32 manager = 0x02230000;
constexpr u32 source = 0x02240000;

// Each manager type has a 1344-byte block whose 8-byte entries start at offset 256. For example,
// shadow(1, 3) = oam_base + 1344 + 256 + 24.
u32 shadow(u32 type, u32 entry) {
    return oam_base + 1344 * type + 256 + 8 * entry;
}

struct OamFixture {
    test::LiteralMachine game{{{0x02011394, oam_base},
                               {0x02011450, oam_base},
                               {0x02011648, oam_base},
                               {0x02011788, oam_base},
                               {0x0201144C, no_index_word},
                               {0x0201164C, load_routines},
                               {0x0201178C, dma_channel}}};
    MemoryBus& bus = game.m.bus;

    // Manager layout: the type word at +0; first, last and next halfwords at +4, +6 and +8; the
    // affine first, last and next at +10, +12 and +14; the block flag word at +20. So field(8) is
    // next and field(14) is the affine next.
    void set_manager(u32 type, u32 first, u32 last, u32 next, u32 a_first, u32 a_last, u32 a_next,
                     bool block) {
        game.set(manager, type);
        const u32 fields[] = {first, last, next, a_first, a_last, a_next};
        for (u32 k = 0; k < 6; ++k) bus_write_u16(bus, manager + 4 + 2 * k, fields[k]);
        game.set(manager + 20, block ? 1 : 0);
    }
    u32 field(u32 offset) const { return bus_read_u16(bus, manager + offset); }
    u64 cost_of(u32 routine, const std::vector<u32>& words) {
        return call_native(game.m, routine, words).cost;
    }
};

TEST(OamCopy, IntoEachEnginesOam) {
    OamFixture f;
    bus_write_bytes(f.bus, source, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    // Measures the plain copy once; each engine's routine should cost that plus 3 (main) or 4
    // (sub) instructions of its own.
    const u64 copy_cost = f.cost_of(cpu_copy16, {source, 0x02250000, 8});
    for (const auto& [routine, oam, own] :
         {std::tuple{load_oam_main, 0x07000000u, 3u}, std::tuple{load_oam_sub, 0x07000400u, 4u}}) {
        EXPECT_EQ(f.cost_of(routine, {source, 0x10, 8}), copy_cost + own);
        EXPECT_EQ(bus_read_bytes(f.bus, oam + 0x10, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

TEST(OamManager, EntriesFitExactlyOrNotAtAll) {
    OamFixture f;
    for (u32 k = 0; k < 4; ++k)
        for (u32 a = 0; a < 4; ++a) bus_write_u16(f.bus, source + 8 * k + 2 * a, 0x100 * k + a);
    bus_write_u16(f.bus, shadow(1, 3) + 6, 0xAAAA);  // attribute 3 is the affine routine's

    // Entries 2 to 5 managed, 3 next: room for exactly 3.
    f.set_manager(1, 2, 5, 3, 0, 0, 0, false);
    // Four entries don't fit the three free slots, so the call fails with 0 at cost 23 and writes
    // nothing.
    const auto more = call_native(f.game.m, entry_oam, {manager, source, 4});
    EXPECT_EQ(more.r0, 0u);
    EXPECT_EQ(more.cost, 23u);
    EXPECT_EQ(f.field(8), 3u);
    EXPECT_EQ(bus_read_u16(f.bus, shadow(1, 3)), 0u);

    // Only attributes 0 to 2 are copied, which is why the 0xAAAA in attribute 3 survives.
    const auto exact = call_native(f.game.m, entry_oam, {manager, source, 3});
    EXPECT_EQ(exact.r0, 1u);
    EXPECT_EQ(exact.cost, 33u + 15 * 3);
    EXPECT_EQ(f.field(8), 6u);
    for (u32 k = 0; k < 3; ++k)
        for (u32 a = 0; a < 3; ++a)
            EXPECT_EQ(bus_read_u16(f.bus, shadow(1, 3 + k) + 2 * a), 0x100 * k + a);
    EXPECT_EQ(bus_read_u16(f.bus, shadow(1, 3) + 6), 0xAAAAu);

    // No room at all when the range is reversed or next is past it.
    for (const auto& [first, last, next] : {std::tuple{5u, 2u, 0u}, std::tuple{2u, 5u, 7u}}) {
        f.set_manager(0, first, last, next, 0, 0, 0, false);
        EXPECT_EQ(call_native(f.game.m, entry_oam, {manager, source, 1}).r0, 0u);
    }
}

TEST(OamManager, AffineGroupsOrTheNoIndexValue) {
    OamFixture f;
    const u32 matrix = 0x02250000;
    const u32 m[4] = {0x00001000, 0xFFFFF800, 0x00123450, 0x80000010};
    for (u32 k = 0; k < 4; ++k) f.game.set(matrix + 4 * k, m[k]);

    // Affine groups 4 to 6 with 5 next: the call should use group 5 and move next to 6.
    f.set_manager(0, 0, 127, 0, 4, 6, 5, false);
    const auto added = call_native(f.game.m, entry_affine, {manager, matrix});
    EXPECT_EQ(added.r0, 5u);
    EXPECT_EQ(added.cost, 45u);
    EXPECT_EQ(f.field(14), 6u);
    // Each 20.12 word is shifted right by 4 and cut to 16 bits: 0x00123450 gives 0x2345, and
    // 0x80000010 gives 0x0001. Group 5 writes attribute 3 of entries 20 to 23.
    const u32 expected[4] = {0x0100, 0xFF80, 0x2345, 0x0001};
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(bus_read_u16(f.bus, shadow(0, 20 + k) + 6), expected[k]);

    const struct {
        const char* name;
        u32 first, last, next;
        u64 cost;
    } full[] = {
        {"next past the last group", 4, 6, 7, 19},
        {"no groups", 4, 3, 4, 22},
        {"reversed", 4, 2, 0, 19},
    };
    for (const auto& c : full) {
        SCOPED_TRACE(c.name);
        f.set_manager(0, 0, 127, 0, c.first, c.last, c.next, false);
        const auto call = call_native(f.game.m, entry_affine, {manager, matrix});
        EXPECT_EQ(call.r0, no_index_word & 0xFFFF);
        EXPECT_EQ(call.cost, c.cost);
        // A failed call leaves the affine next as it was.
        EXPECT_EQ(f.field(14), c.next);
    }
}

TEST(OamManager, ApplyEntryByEntryNativelyOrThroughTheGamesRoutine) {
    OamFixture f;
    constexpr u32 stub = 0x02260000;
    test::put_logging_stub(f.bus, stub, 0);
    for (u32 k = 0; k < 16; ++k)
        for (u32 a = 0; a < 4; ++a) bus_write_u16(f.bus, shadow(0, k) + 2 * a, 0x1000 * a + k);
    // Entries 1 to 2 and affine group 1 (entries 4 to 7).
    f.set_manager(0, 1, 2, 0, 1, 1, 0, false);

    f.game.set(load_routines, load_oam_main);
    const u64 copy6 = f.cost_of(cpu_copy16, {source, 0x02250000, 6});
    const u64 copy2 = f.cost_of(cpu_copy16, {source, 0x02250000, 2});
    // Each of the two entries copies 6 bytes, and each of the four group entries copies attribute
    // 3's 2 bytes, through load_oam_main at 3 instructions plus the copy.
    EXPECT_EQ(f.cost_of(apply, {manager}),
              32 + 13 * 2 + 25 + 23 + 2 * (copy6 + 3) + 4 * (copy2 + 3));
    for (u32 k = 1; k <= 2; ++k)
        for (u32 a = 0; a < 3; ++a)
            EXPECT_EQ(bus_read_u16(f.bus, 0x07000000 + 8 * k + 2 * a), 0x1000 * a + k);
    for (u32 k = 4; k < 8; ++k) EXPECT_EQ(bus_read_u16(f.bus, 0x07000000 + 8 * k + 6), 0x3000 + k);
    EXPECT_EQ(bus_read_u16(f.bus, 0x07000000), 0u);  // entry 0 is not managed

    f.game.set(load_routines, stub);
    EXPECT_EQ(f.cost_of(apply, {manager}), 32 + 13 * 2 + 25 + 23 + 6 * logging_stub_instructions);
    const std::vector<StubCall> calls = test::stub_calls(f.bus);
    // Arguments are source, OAM offset and size. Entry 1 goes to offset 8, and group entry 4's
    // attribute 3 goes to 4 × 8 + 6 = 38.
    const std::vector<StubCall> expected{
        {stub, {shadow(0, 1), 8, 6, 0}},      {stub, {shadow(0, 2), 16, 6, 0}},
        {stub, {shadow(0, 4) + 6, 38, 2, 0}}, {stub, {shadow(0, 5) + 6, 46, 2, 0}},
        {stub, {shadow(0, 6) + 6, 54, 2, 0}}, {stub, {shadow(0, 7) + 6, 62, 2, 0}},
    };
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].address, expected[i].address);
        EXPECT_EQ(calls[i].r[0], expected[i].r[0]) << i;
        EXPECT_EQ(calls[i].r[1], expected[i].r[1]) << i;
        EXPECT_EQ(calls[i].r[2], expected[i].r[2]) << i;
    }
}

TEST(OamManager, ApplyCostsOfEmptyRanges) {
    OamFixture f;
    f.game.set(load_routines, 0x02260000);
    test::put_logging_stub(f.bus, 0x02260000, 0);
    const struct {
        const char* name;
        u32 first, last, a_first, a_last, a_next;
        u64 cost;
    } cases[] = {
        {"no entries, no groups", 3, 2, 2, 1, 0, 32 - 1 + 3},
        {"no groups, next past them", 0, 0, 2, 1, 5, 32 + 13 + logging_stub_instructions},
        {"reversed groups", 0, 0, 3, 1, 0, 32 + 13 + logging_stub_instructions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.set_manager(0, c.first, c.last, 0, c.a_first, c.a_last, c.a_next, false);
        EXPECT_EQ(f.cost_of(apply, {manager}), c.cost);
    }
}

// A load routine of the game's own at an odd address is Thumb code, and runs as Thumb: this one
// keeps the OAM offset it was given at a fixed word (as ARM code it would do nothing of the
// kind).
TEST(OamManager, ApplyCallsAThumbLoadRoutineAsThumb) {
    OamFixture f;
    constexpr u32 routine = 0x02270000, kept = 0x02280000;
    bus_write_u16(f.bus, routine, 0x4B01);      // ldr r3, [pc, #4]
    bus_write_u16(f.bus, routine + 2, 0x6019);  // str r1, [r3]
    bus_write_u16(f.bus, routine + 4, 0x4770);  // bx lr
    bus_write_u16(f.bus, routine + 6, 0x46C0);  // nop
    // The Thumb ldr reads from (routine + 4, aligned) + 4 = routine + 8.
    f.game.set(routine + 8, kept);
    f.game.set(load_routines, routine + 1);
    // The second call passes entry 2's offset 16, which the routine stores last.
    f.set_manager(0, 1, 2, 0, 1, 0, 0, false);  // entries 1 and 2, no affine group
    call_native(f.game.m, apply, {manager});
    EXPECT_TRUE(f.game.m.faults.empty()) << f.game.m.faults.front();
    EXPECT_EQ(f.game.word(kept), 16u);
}

TEST(OamManager, ApplyAsOneBlock) {
    OamFixture f;
    constexpr u32 main_block = 0x0201B63C, sub_block = 0x0201B6A0;
    test::put_logging_stub(f.bus, main_block, 0);
    test::put_logging_stub(f.bus, sub_block, 0);
    for (const auto& [type, routine, own] :
         {std::tuple{0u, main_block, 29u}, std::tuple{1u, sub_block, 31u},
          std::tuple{2u, 0u, 31u}}) {
        SCOPED_TRACE(type);
        f.game.set(test::fixture_stub_log, 0);
        // Entries 0x2001 to 0x2003 make three entries, so the block is 24 bytes.
        f.set_manager(type, 0x2001, 0x2003, 0, 0, 0, 0, true);
        const u32 from = shadow(type, 0x2001);
        const u64 flush = f.cost_of(dc_flush_range, {from, 24});
        // The log is cleared again so that only apply's calls are compared.
        f.game.set(test::fixture_stub_log, 0);
        EXPECT_EQ(f.cost_of(apply, {manager}),
                  own + flush + (routine != 0 ? logging_stub_instructions : 0));
        const auto calls = test::stub_calls(f.bus);
        if (routine == 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], (StubCall{routine, {from, 8, 24, 0}}));
        }
    }
}

TEST(OamManager, ResetEntryByEntry) {
    OamFixture f;
    for (u32 k = 0; k < 8; ++k) bus_write_u16(f.bus, shadow(1, k), 0x55);
    f.set_manager(1, 2, 4, 4, 1, 9, 6, false);
    // Three entries at 6 each, plus 1, on top of 26. Their attribute 0 becomes 192 (0xC0), next
    // returns to first (2) and the affine next returns to its first (1).
    EXPECT_EQ(f.cost_of(reset, {manager}), 26u + 6 * 3 + 1);
    for (u32 k = 0; k < 8; ++k)
        EXPECT_EQ(bus_read_u16(f.bus, shadow(1, k)), k >= 2 && k <= 4 ? 192u : 0x55u) << k;
    EXPECT_EQ(f.field(8), 2u);
    EXPECT_EQ(f.field(14), 1u);

    f.set_manager(1, 3, 2, 3, 0, 0, 0, false);
    // A reversed range costs only the 26 base instructions.
    EXPECT_EQ(f.cost_of(reset, {manager}), 26u);
}

TEST(OamManager, ResetAsOneBlockByDmaOrCpu) {
    OamFixture f;
    constexpr u32 dma_fill = 0x0201DFD0, cpu_fill = 0x0201E8A8;
    test::put_logging_stub(f.bus, dma_fill, 0);
    test::put_far_logging_stub(f.bus, cpu_fill, 0x02270000, 0);
    const struct {
        const char* name;
        u32 channel, first, last, next;
        u32 size;
        u64 own;
    } cases[] = {
        {"DMA channel 3", 3, 4, 7, 5, 32, 52},
        {"no DMA channel", 4, 4, 7, 5, 32, 52},
        {"next past the range", 3, 4, 7, 9, 0, 44},
        {"reversed range", 3, 4, 2, 1, 0, 47},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.game.set(dma_channel, c.channel);
        // The expected size is 32 (entries 4 to 7, 8 bytes each) when next lies within the range,
        // and 0 otherwise; the fill is still called once with that size.
        f.set_manager(0, c.first, c.last, c.next, 2, 3, 3, true);
        const u32 entries = shadow(0, c.first);
        const u64 invalidate = f.cost_of(dc_invalidate_range, {entries, c.size});
        f.game.set(test::fixture_stub_log, 0);
        // The far stub's branch is one instruction more.
        const u64 fill = logging_stub_instructions + (c.channel < 4 ? 0 : 1);
        EXPECT_EQ(f.cost_of(reset, {manager}), c.own + invalidate + fill);
        const auto calls = test::stub_calls(f.bus);
        ASSERT_EQ(calls.size(), 1u);
        if (c.channel < 4)
            EXPECT_EQ(calls[0], (StubCall{dma_fill, {c.channel, entries, 0xC0, c.size}}));
        else
            EXPECT_EQ(calls[0], (StubCall{cpu_fill, {0xC0, entries, c.size, calls[0].r[3]}}));
        // After the reset, next equals first and the affine next equals its first (2).
        EXPECT_EQ(f.field(8), c.first);
        EXPECT_EQ(f.field(14), 2u);
    }
}

// --- Matrices --------------------------------------------------------------------------------

using Matrix44 = std::array<u32, 16>;

// Reference 20.12 product: 64-bit sums of signed products, shifted right by 12 once at the end.
// For example, 0x1000 × 0x1000 = 2^24 gives 0x1000.
Matrix44 plain_product(const Matrix44& a, const Matrix44& b) {
    Matrix44 out{};
    for (u32 i = 0; i < 4; ++i)
        for (u32 j = 0; j < 4; ++j) {
            i64 sum = 0;
            for (u32 k = 0; k < 4; ++k)
                sum += i64{static_cast<i32>(a[4 * i + k])} * static_cast<i32>(b[4 * k + j]);
            out[4 * i + j] = static_cast<u32>(sum >> 12);
        }
    return out;
}

void put_matrix(MemoryBus& bus, u32 at, const Matrix44& m) {
    for (u32 k = 0; k < 16; ++k) bus_write_u32(bus, at + 4 * k, m[k]);
}
Matrix44 get_matrix(const MemoryBus& bus, u32 at) {
    Matrix44 m{};
    for (u32 k = 0; k < 16; ++k) m[k] = bus_read_u32(bus, at + 4 * k);
    return m;
}

TEST(MatrixProduct, SeparateIntoAOrIntoB) {
    GuestMachine m = new_bare_guest_machine();
    constexpr u32 a = 0x02200000, b = 0x02200040, ab = 0x02200080;
    Matrix44 ma{}, mb{};
    for (u32 k = 0; k < 16; ++k) {
        // Every third entry is pushed far negative so the signed 64-bit sums are exercised.
        ma[k] = static_cast<u32>((static_cast<i32>(k) - 7) * 0x1357 + (k % 3 == 0 ? -0x7FFFF : 0));
        mb[k] = static_cast<u32>((static_cast<i32>(k * k) - 50) * 0x2468);
    }
    const Matrix44 expected = plain_product(ma, mb);
    const struct {
        const char* name;
        u32 into;
        u64 cost;
    } cases[] = {{"separate", ab, 216}, {"into a", a, 216}, {"into b", b, 239}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_matrix(m.bus, a, ma);
        put_matrix(m.bus, b, mb);
        EXPECT_EQ(call_native(m, concat44, {a, b, c.into}).cost, c.cost);
        EXPECT_EQ(get_matrix(m.bus, c.into), expected);
    }
}

// --- NODEMIX -----------------------------------------------------------------------------------

constexpr u32 render_state = 0x02200000;
// render_state's first word points at the command; after the call it should point 3 + 3 per
// triplet further on.
constexpr u32 command = 0x02201000;
constexpr u32 model_holder = 0x02202000;
constexpr u32 model = 0x02203000;
constexpr u32 envelopes = 0x02204000;
// The prologue is a return stub; its measured cost is part of NODEMIX's expected total.
constexpr u32 prologue = 0x02005D6C;

// Row-major 4x4 of doubles, vectors as rows: a command's matrix multiplies from the left.
using Real44 = std::array<double, 16>;
Real44 times(const Real44& a, const Real44& b) {
    Real44 out{};
    for (u32 i = 0; i < 4; ++i)
        for (u32 j = 0; j < 4; ++j)
            for (u32 k = 0; k < 4; ++k) out[4 * i + j] += a[4 * i + k] * b[4 * k + j];
    return out;
}

// Rows of the inverse bind matrices as the envelopes hold them, before conversion to 20.12.
struct Joint {
    std::array<double, 12> inverse_position;  // 4x3
    std::array<double, 9> inverse_direction;  // 3x3
};

struct Skinning {
    GuestMachine m = new_bare_guest_machine();
    std::vector<Joint> joints;

    // Each joint's envelope takes 84 bytes: 12 position words at +0 and 9 direction words at +48,
    // each rounded to 20.12.
    Skinning() {
        test::put_return_stub(m.bus, prologue, 0);
        bus_write_u32(m.bus, render_state, command);
        bus_write_u32(m.bus, render_state + 4, model_holder);
        bus_write_u32(m.bus, model_holder + 4, model);
        bus_write_u32(m.bus, model + 16, envelopes - model);
        for (u32 j = 0; j < 4; ++j) {
            Joint joint{};
            for (u32 k = 0; k < 12; ++k)
                joint.inverse_position[k] =
                    (k % 4 == 0 ? 1.0 : 0.0) + 0.125 * (j + 1) * (k % 5) - (k >= 9 ? 2.5 * j : 0);
            for (u32 k = 0; k < 9; ++k)
                joint.inverse_direction[k] = (k % 4 == 0 ? 1.0 : 0.0) - 0.0625 * j * (k % 3);
            for (u32 k = 0; k < 12; ++k)
                bus_write_u32(m.bus, envelopes + 84 * j + 4 * k,
                              static_cast<u32>(std::lround(joint.inverse_position[k] * 4096)));
            for (u32 k = 0; k < 9; ++k)
                bus_write_u32(m.bus, envelopes + 84 * j + 48 + 4 * k,
                              static_cast<u32>(std::lround(joint.inverse_direction[k] * 4096)));
            joints.push_back(joint);
        }
    }

    // Command layout: opcode byte 0x0B, destination stack slot, triplet count, then per triplet:
    // stack slot, joint, weight out of 256.
    void put_command(u32 destination, const std::vector<std::array<u8, 3>>& triplets) {
        bus_write_u8(m.bus, command, 0x0B);
        bus_write_u8(m.bus, command + 1, static_cast<u8>(destination));
        bus_write_u8(m.bus, command + 2, static_cast<u8>(triplets.size()));
        for (std::size_t t = 0; t < triplets.size(); ++t)
            for (u32 k = 0; k < 3; ++k)
                bus_write_u8(m.bus, command + 3 + 3 * static_cast<u32>(t) + k, triplets[t][k]);
    }

    // The position and direction matrices of a joint on matrix stack slot `x`, by hand.
    std::pair<Real44, Real44> joint_matrices(u32 j, u32 x) const {
        Real44 inverse{}, inverse_direction{};
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 3; ++c) inverse[4 * r + c] = joints[j].inverse_position[3 * r + c];
        inverse[15] = 1;
        for (u32 r = 0; r < 3; ++r)
            for (u32 c = 0; c < 3; ++c)
                inverse_direction[4 * r + c] = joints[j].inverse_direction[3 * r + c];
        inverse_direction[15] = 1;
        Real44 stack_position{}, stack_vector{};
        std::copy(m.bus.gx.position_stack[x].begin(), m.bus.gx.position_stack[x].end(),
                  stack_position.begin());
        std::copy(m.bus.gx.vector_stack[x].begin(), m.bus.gx.vector_stack[x].end(),
                  stack_vector.begin());
        return {times(inverse, stack_position), times(inverse_direction, stack_vector)};
    }
};

// Rounds to 20.12; for example, 0.75 gives 3072.
i64 fx(double value) {
    return std::llround(value * 4096);
}

TEST(Nodemix, BlendsJointMatricesThroughTheGeometryEngine) {
    Skinning s;
    GeometryEngine& gx = s.m.bus.gx;
    // Stack slots 3 and 5 hold a scale with a translation and a swap of axes.
    gx.position_stack[3] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, -3, 0.5, 1};
    gx.vector_stack[3] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    gx.position_stack[5] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 4, 0, 0, 1};
    gx.vector_stack[5] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    gx.projection = {0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1};
    gx.clip_valid = false;
    const GxMatrix projection = gx.projection;

    // Joint 1 on slot 3 with weight 0.75, joint 2 on slot 5 with 0.25; joint 2 is already in
    // the cache from an earlier command this frame.
    s.put_command(9, {{3, 1, 192}, {5, 2, 64}});
    const auto [p1, d1] = s.joint_matrices(1, 3);
    const auto [p2, d2] = s.joint_matrices(2, 5);
    // A cache slot holds 16 position words, then 9 direction words at +64; the direction is stored
    // 3x3, picked from the 4x4 by k / 3 * 4 + k % 3.
    const u32 slot2 = joint_matrix_cache + joint_matrix_size * 2;
    for (u32 k = 0; k < 16; ++k) bus_write_u32(s.m.bus, slot2 + 4 * k, static_cast<u32>(fx(p2[k])));
    for (u32 k = 0; k < 9; ++k)
        bus_write_u32(s.m.bus, slot2 + 64 + 4 * k, static_cast<u32>(fx(d2[k / 3 * 4 + k % 3])));
    // Bit j of this word marks joint j as cached; only joint 2 is set before the call.
    bus_write_u32(s.m.bus, render_state + 204, 1u << 2);

    const u64 stub = call_native(s.m, prologue, {0}).cost;
    // Only joint 1 is computed here, and the total equals that of AJointTwiceIsComputedOnce, where
    // joint 3 is computed once.
    EXPECT_EQ(call_native(s.m, nodemix, {render_state}).cost, 30 + stub + 42 + 256 * 2 + 93);
    EXPECT_EQ(bus_read_u32(s.m.bus, render_state), command + 3 + 6);
    EXPECT_EQ(bus_read_u32(s.m.bus, render_state + 204), (1u << 1) | (1u << 2));
    // Joint 1's cache slot holds its matrices now.
    const u32 slot1 = joint_matrix_cache + joint_matrix_size;
    for (u32 k = 0; k < 16; ++k)
        EXPECT_EQ(static_cast<i32>(bus_read_u32(s.m.bus, slot1 + 4 * k)), fx(p1[k])) << k;

    // The blended 4x3 parts, each term cut to 20.12 as the sums are.
    const auto term = [](double v, i64 weight) { return (fx(v) * weight) >> 12; };
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 3; ++c) {
            const i64 expected = term(p1[4 * r + c], 192 * 16) + term(p2[4 * r + c], 64 * 16);
            EXPECT_EQ(fx(gx.position_stack[9][4 * r + c]), expected) << r << c;
        }
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 3; ++c) {
            const i64 expected = term(d1[4 * r + c], 192 * 16) + term(d2[4 * r + c], 64 * 16);
            EXPECT_EQ(fx(gx.vector_stack[9][4 * r + c]), expected) << r << c;
        }
    // The direction matrix has no translation row.
    EXPECT_EQ(gx.vector_stack[9][12], 0.0);
    EXPECT_EQ(gx.projection, projection);  // restored
    // NODEMIX leaves the matrix mode at 2.
    EXPECT_EQ(gx.matrix_mode, 2u);
    EXPECT_TRUE(s.m.faults.empty()) << s.m.faults.front();
}

TEST(Nodemix, AJointTwiceIsComputedOnce) {
    Skinning s;
    // Joint 3 appears in both triplets with weight 128, on slots 0 and 1.
    s.put_command(4, {{0, 3, 128}, {1, 3, 128}});
    const u64 stub = call_native(s.m, prologue, {0}).cost;
    EXPECT_EQ(call_native(s.m, nodemix, {render_state}).cost, 30 + stub + 42 + 256 * 2 + 93);
    // Both halves come from slot 0's matrices, so the blend is joint 3 on slot 0 again.
    const auto [p, d] = s.joint_matrices(3, 0);
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 3; ++c)
            EXPECT_EQ(fx(s.m.bus.gx.position_stack[4][4 * r + c]),
                      2 * ((fx(p[4 * r + c]) * 2048) >> 12));
    // With no joint cached before, only joint 3's bit is set afterwards.
    EXPECT_EQ(bus_read_u32(s.m.bus, render_state + 204), 1u << 3);
}

}  // namespace
}  // namespace km
