/*
 * Tests the screen natives by building a guest machine in which each literal word points at its
 * own record, then calling a native at its guest address and checking the words it stores, the
 * value it returns in r0 and the logging stubs it reaches. Screens puts the literals and any extra
 * words into the content first, builds the machine from it, and only then installs stubs at the
 * guest routines, each returning 0x55. Most tests build a fresh Screens so that no record starts
 * with a value left by an earlier call. Stub calls are read back in order, so a test can check
 * both which routines ran and the registers they got.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "natives/screen_natives.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"

namespace km {
namespace {

using test::call_native;
using test::StubCall;

// Each literal word the natives read points at a record of its own, 0x100 bytes apart.
constexpr u32 records = 0x02300000;
constexpr u32 literal_words[] = {
    0x020886C0, 0x020886D0, 0x020886F4, 0x0208A20C, 0x020885F0, 0x02088620,
    0x0208A1FC, 0x020430D8, 0x020430DC, 0x020414E0, 0x020410FC, 0x02041100,
    0x0205274C, 0x020882C4, 0x02089D3C, 0x02089D40, 0x0208A280, 0x0208A284,
};

// Finds the literal's index by a linear search and places its record 0x100 bytes per index from
// `records`, so 0x020886D0, the second entry, maps to 0x02300100. A word not in the table maps to
// 0.
constexpr u32 record_of(u32 literal) {
    for (u32 k = 0; k < std::size(literal_words); ++k)
        if (literal_words[k] == literal) return records + 0x100 * k;
    return 0;
}

// Where the test keeps the procedure keys and table, a stand-in for a routine a literal names,
// and the guest routines the natives call by address.
constexpr u32 procedure_keys = 0x02310000;
constexpr u32 procedure_table = 0x02310200;
constexpr u32 hooked_routine = 0x02320000;
constexpr u32 sprite_system_init = 0x0208827C;
constexpr u32 bg_clear_state = 0x02084E78;
constexpr u32 dispatch_draw_state = 0x020887B4;

// `content` is declared before `m` because members are built in declaration order and the
// initialiser of `m` reads the content.
struct Screens {
    test::SyntheticContent content;
    GuestMachine m;

    // The caller's words are put after the defaults, so one that names the same address as a
    // literal replaces it, as SmallRecordWrites does.
    static GuestMachine build(test::SyntheticContent& content,
                              const std::vector<std::pair<u32, u32>>& words) {
        for (const u32 literal : literal_words) content.put_word(literal, record_of(literal));
        content.put_word(0x02087564, procedure_keys).put_word(0x02087568, procedure_table);
        content.put_word(0x0208758C, hooked_routine);
        content.put_word(0x0208A238, 0x0215A000).put_word(0x0208A290, 0x1C40);
        for (const auto& [address, value] : words) content.put_word(address, value);
        GuestMachine m = test::make_machine(content);
        // The stubs go onto the bus of the built machine, so they must follow make_machine; tests
        // compare returned values against their 0x55.
        for (const u32 routine : {hooked_routine, bg_clear_state, dispatch_draw_state})
            test::put_logging_stub(m.bus, routine, 0x55);
        // A labelled routine follows this one closely.
        test::put_far_logging_stub(m.bus, sprite_system_init, hooked_routine + 0x100, 0x55);
        return m;
    }

    explicit Screens(const std::vector<std::pair<u32, u32>>& words = {})
        : m(build(content, words)) {}

    u32 word(u32 address) const { return bus_read_u32(m.bus, address); }
    std::vector<StubCall> calls() const { return test::stub_calls(m.bus); }
};

// Each value carries its field offset, so a native that used the wrong offset fails with a value
// that points to the mistake.
TEST(ScreenNatives, FieldsOfTheRecordsTheLiteralsName) {
    const struct {
        u32 routine;
        u32 literal;
        u32 field;
        bool setter;
    } cases[] = {
        {0x020886B4, 0x020886C0, 8, true},    // Sprite_SetField8
        {0x020886C4, 0x020886D0, 12, true},   // Sprite_SetFieldc
        {0x020886E8, 0x020886F4, 32, true},   // Sprite_SetField20
        {0x0208A200, 0x0208A20C, 28, true},   // Screen_SetEntryArg
        {0x020885E4, 0x020885F0, 4, false},   // Screen_GetNext
        {0x02088614, 0x02088620, 20, false},  // Screen_GetResult
        {0x0208A1F0, 0x0208A1FC, 28, false},  // Screen_GetEntryArg
    };
    Screens s;
    for (const auto& c : cases) {
        const u32 field = record_of(c.literal) + c.field;
        if (c.setter) {
            call_native(s.m, c.routine, {0xA5A50000 + c.field});
            EXPECT_EQ(s.word(field), 0xA5A50000 + c.field) << std::hex << c.routine;
            // The neighbouring words staying zero shows that a setter stores exactly one word at
            // its field.
            EXPECT_EQ(s.word(field - 4), 0u) << std::hex << c.routine;
            EXPECT_EQ(s.word(field + 4), 0u) << std::hex << c.routine;
        } else {
            bus_write_u32(s.m.bus, field, 0x5A5A0000 + c.field);
            EXPECT_EQ(call_native(s.m, c.routine, {}).r0, 0x5A5A0000 + c.field)
                << std::hex << c.routine;
        }
    }
    // Both getters return the words that build put at 0x0208A238 and 0x0208A290, not a record
    // field.
    EXPECT_EQ(call_native(s.m, 0x0208A230, {}).r0, 0x0215A000u);  // Screen_GetSaved
    EXPECT_EQ(call_native(s.m, 0x0208A288, {}).r0, 0x1C40u);      // Screen_GetSavedSize
    // None of these natives call into guest code.
    EXPECT_TRUE(s.calls().empty());
}

// Keys and procedures sit at a stride of 8 in two tables of 21 entries, and a lookup scans the
// keys in ascending order. Key 500 sits at entries 3 and 7, so it yields 0x1003, and key 120 is
// entry 20, which yields 0x1014.
TEST(ScreenNatives, ProcedureTableTakesTheFirstMatchingKey) {
    Screens s;
    for (u32 k = 0; k < 21; ++k) {
        bus_write_u32(s.m.bus, procedure_keys + 8 * k, 100 + k);
        bus_write_u32(s.m.bus, procedure_table + 8 * k, 0x1000 + k);
    }
    bus_write_u32(s.m.bus, procedure_keys + 8 * 3, 500);
    bus_write_u32(s.m.bus, procedure_keys + 8 * 7, 500);
    // A key that no entry holds, here 999 and 0, yields the word at table + 168 (21 * 8), the slot
    // just past the last procedure.
    bus_write_u32(s.m.bus, procedure_keys + 8 * 21, 999);  // past the keys: never matched
    bus_write_u32(s.m.bus, procedure_table + 168, 0xDEF);
    const std::pair<u32, u32> cases[] = {
        {100, 0x1000}, {120, 0x1014}, {500, 0x1003}, {999, 0xDEF}, {0, 0xDEF},
    };
    for (const auto& [key, procedure] : cases)
        EXPECT_EQ(call_native(s.m, 0x02087538, {key}).r0, procedure) << key;
}

// The native reads the routine's code to find which record to use, and falls back to a fixed
// address when it finds no literal load.
TEST(ScreenNatives, RecordFoundThroughTheRoutinesFirstLiteral) {
    constexpr u32 record = 0x02330000;
    constexpr u32 nop = 0xE1A00000;  // mov r0, r0
    const struct {
        u32 routine;
        u32 field;
        u32 fallback;  // read when the routine loads no literal
    } routines[] = {
        {0x020885F4, 16, 0x0214FDF0},  // Screen_GetField10
        {0x02088634, 28, 0x0214FDFC},  // Screen_GetAltResult
    };
    for (const auto& r : routines) {
        // ldr r0, [pc, #4] in the routine's second word.
        Screens with({{r.routine, nop}, {r.routine + 4, 0xE59F0004}, {r.routine + 16, record}});
        bus_write_u32(with.m.bus, record + r.field, 0x600D);
        bus_write_u32(with.m.bus, r.fallback, 0xBAD);
        EXPECT_EQ(call_native(with.m, r.routine, {}).r0, 0x600Du) << std::hex << r.routine;

        // With no load at the routine, the field read comes from the fallback address.
        Screens without;
        bus_write_u32(without.m.bus, r.fallback, 0xF00D);
        EXPECT_EQ(call_native(without.m, r.routine, {}).r0, 0xF00Du) << std::hex << r.routine;
    }
}

// A valid pair lands at first + 0x100 * screen + 4 * (background + 1), so screen 1, background 2
// gives 0x100 + 12. Screen 1's record is the next literal's, 0x100 further on, and the 0x200 scan
// covers both records. Screen 2, background 4 and background 0xFFFFFFFF write nothing.
TEST(ScreenNatives, BackgroundVisibleFlagOfTwoScreensAndFourBackgrounds) {
    const struct {
        u32 screen;
        u32 background;
        std::optional<u32> field;  // from the first screen's record
    } cases[] = {
        {0, 0, 4},
        {0, 3, 16},
        {1, 2, 0x100 + 12},
        {2, 0, std::nullopt},
        {0, 4, std::nullopt},
        {1, 0xFFFFFFFF, std::nullopt},
    };
    const u32 first = record_of(0x020430D8);
    for (const auto& c : cases) {
        Screens s;
        call_native(s.m, 0x02043084, {0x77, c.screen, c.background});
        for (u32 at = 0; at < 0x200; at += 4) {
            const u32 expected = c.field == at ? 0x77 : 0;
            EXPECT_EQ(s.word(first + at), expected) << c.screen << ' ' << c.background << ' ' << at;
        }
    }
}

// Only a known value of 1 sets bit 15 of the low halfword, e.g. 0x1234 becomes 0x9234. A known 0
// or 2, an unknown value and a missing argument all clear it. The upper halfword 0xABCD stays as
// it was throughout.
TEST(ScreenNatives, LcdSwapBitFollowsTheKnownValueOne) {
    const u32 half = record_of(0x020414E0);
    const struct {
        std::vector<GuestArg> args;
        u32 before;
        u32 after;
    } cases[] = {
        {{GuestArg::known(1)}, 0x1234, 0x9234},
        {{GuestArg::known(0)}, 0x9234, 0x1234},
        {{GuestArg::known(2)}, 0x8001, 0x0001},
        {{GuestArg::unknown()}, 0xFFFF, 0x7FFF},
        {{}, 0x8000, 0x0000},
    };
    for (auto c : cases) {
        Screens s;
        bus_write_u32(s.m.bus, half, 0xABCD0000 | c.before);
        DecliningHost host;
        // call_guest is used here because it takes GuestArg, which can mark an argument as unknown
        // or leave it out.
        call_guest(s.m, host, 0x020414BC, c.args);
        EXPECT_EQ(s.word(half), 0xABCD0000 | c.after) << std::hex << c.before;
    }
}

TEST(ScreenNatives, SmallRecordWrites) {
    // Both flag literals naming the same record: the second write wins.
    Screens s({{0x02041100, record_of(0x020410FC)}});
    const u32 flags = record_of(0x020410FC);
    bus_write_u32(s.m.bus, flags + 4, 5);
    call_native(s.m, 0x020410E0, {});  // Ui_SetFlagsOfs4_0_1
    EXPECT_EQ(s.word(flags + 4), 1u);

    const u32 projection = record_of(0x0205274C);
    bus_write_u32(s.m.bus, projection + 52, 0xFFFFFFFF);
    call_native(s.m, 0x02052738, {0x1234});  // Projection_SetCallback
    // Only the argument's low byte lands at +52; byte +53 keeps 0xFF and the upper halfword
    // becomes zero.
    EXPECT_EQ(s.word(projection + 52), 0x0000FF34u);
}

// Each native zeroes a block of `size` bytes and then sets the fields of a record that lies inside
// it. Sprite_ClearAnimation also calls the two routines in the listed order, while
// Sprite_ClearContext calls none.
TEST(ScreenNatives, ClearingTheSpriteRecords) {
    const struct {
        u32 routine;
        u32 block_literal;
        u32 record_literal;
        u32 size;
        std::vector<std::pair<u32, u32>> words;  // (field, value) set after the clearing
        std::vector<u32> calls;
    } cases[] = {
        {0x02089CE0,  // Sprite_ClearAnimation
         0x02089D3C,
         0x02089D40,
         5652,
         {{0, 1}, {4, 0}, {12, 0xFFFFFFFF}, {16, 0xFFFFFFFF}, {20, 0xFFFFFFFF}, {24, 0}},
         {sprite_system_init, bg_clear_state}},
        {0x0208A23C,  // Sprite_ClearContext
         0x0208A280,
         0x0208A284,
         5600,
         {{36, 0}, {40, 0}, {44, 0}, {48, 0}, {52, 0}},
         {}},
    };
    constexpr u32 block = 0x02340000;
    for (const auto& c : cases) {
        // The record lies inside the cleared block: its words are set after the clearing.
        constexpr u32 record = block + 0x100;
        Screens s({{c.block_literal, block}, {c.record_literal, record}});
        // The fill starts 4 bytes early and runs 8 bytes past the size, which leaves a guard word
        // of 0xAA on each side of the block.
        bus_fill(s.m.bus, block - 4, 0xAA, c.size + 8);
        call_native(s.m, c.routine, {});
        EXPECT_EQ(s.word(block - 4), 0xAAAAAAAA) << std::hex << c.routine;
        EXPECT_EQ(s.word(block + c.size), 0xAAAAAAAA) << std::hex << c.routine;
        for (u32 at = 0; at < c.size; ++at) {
            // The subtraction is unsigned, so it is below 64 only for offsets 0x100 to 0x13F, the
            // record's first 64 bytes, whose values are checked below.
            if (at - 0x100 < 64) continue;
            ASSERT_EQ(bus_read_u8(s.m.bus, block + at), 0u) << std::hex << c.routine << ' ' << at;
        }
        for (const auto& [field, value] : c.words)
            EXPECT_EQ(s.word(record + field), value) << std::hex << c.routine << ' ' << field;
        std::vector<u32> called;
        for (const StubCall& call : s.calls()) called.push_back(call.address);
        EXPECT_EQ(called, c.calls) << std::hex << c.routine;
    }
}

// An argument of 0xFFFFFFFF neither calls the game nor stores anything.
TEST(ScreenNatives, ScreenBeginAndClearObjectCallTheGame) {
    Screens s;
    const u32 current = record_of(0x020882C4);
    bus_write_u32(s.m.bus, current + 4, 0x44);
    call_native(s.m, 0x02088298, {0xFFFFFFFF});
    EXPECT_TRUE(s.calls().empty());
    EXPECT_EQ(s.word(current), 0u);

    // With 7 the native stores it at +0, keeps the 0x44 at +4, sets +8 and +12 to 1 and passes 7
    // in r0 to dispatch_draw_state.
    call_native(s.m, 0x02088298, {7});
    ASSERT_EQ(s.calls().size(), 1u);
    EXPECT_EQ(s.calls()[0].address, dispatch_draw_state);
    EXPECT_EQ(s.calls()[0].r[0], 7u);
    for (const auto& [field, value] : {std::pair{0u, 7u}, {4u, 0x44u}, {8u, 1u}, {12u, 1u}})
        EXPECT_EQ(s.word(current + field), value) << field;

    // The native calls through the routine pointer put at 0x0208758C, passing its first argument
    // with r1 = 0 and r2 = 0x29C, and returns the stub's r0. r3 is not checked, so it is copied
    // from the call itself.
    EXPECT_EQ(call_native(s.m, 0x0208757C, {0x02350000, 9, 9}).r0, 0x55u);
    ASSERT_EQ(s.calls().size(), 2u);
    EXPECT_EQ(s.calls()[1], (StubCall{hooked_routine, {0x02350000, 0, 0x29C, s.calls()[1].r[3]}}));
}

// With a literal of 0 or 1 the native returns 0 and calls nothing. With any other value it calls
// the routine the literal names and returns its r0.
TEST(ScreenNatives, HookNativesPassTheirFirstFourArguments) {
    const struct {
        u32 routine;
        u32 literal;
    } natives[] = {
        {0x02047D40, 0x02047D48},  // GfxRes_CallHookPtr
        {0x02047D4C, 0x02047D54},  // BgLoad_CallHookPtr
    };
    DecliningHost host;
    for (const auto& n : natives) {
        for (const u32 installed : {0u, 1u}) {
            Screens s({{n.literal, installed}});
            EXPECT_EQ(call_native(s.m, n.routine, {1, 2}).r0, 0u) << installed;
            EXPECT_TRUE(s.calls().empty()) << installed;
        }

        // Bit 0 of the literal is not taken as Thumb.
        Screens s({{n.literal, hooked_routine | 1}});
        EXPECT_EQ(call_native(s.m, n.routine, {1, 2, 3, 4, 5, 6}).r0, 0x55u);
        // The unknown second argument reaches the routine as 0 in r1.
        std::vector<GuestArg> two = {GuestArg::known(9), GuestArg::unknown()};
        call_guest(s.m, host, n.routine, two);
        const std::vector<StubCall> calls = s.calls();
        ASSERT_EQ(calls.size(), 2u) << std::hex << n.routine;
        EXPECT_EQ(calls[0], (StubCall{hooked_routine, {1, 2, 3, 4}}));
        EXPECT_EQ(calls[1].r[0], 9u);
        EXPECT_EQ(calls[1].r[1], 0u);
        EXPECT_TRUE(s.m.faults.empty()) << s.m.faults.front();
    }
}

}  // namespace
}  // namespace km
