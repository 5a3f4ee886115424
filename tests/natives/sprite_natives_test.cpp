#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "natives/sprite_natives.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"
#include "support/sprite_fixture.hpp"

namespace km {
namespace {

using test::call_native;
using test::StubCall;

constexpr u32 build_lists = 0x020485D0;
constexpr u32 draw_all = 0x020490E0;
constexpr u32 copy_cell = 0x0204948C;

// The per-sprite routines the drawing loop calls.
constexpr u32 prepare = 0x0204933C;
constexpr u32 draw_first = 0x02048C34;
constexpr u32 between = 0x02049064;
constexpr u32 draw_second = 0x02048CEC;
constexpr u32 finish = 0x02049308;

using test::sprite_at;
constexpr u32 first_set = test::sprite_first_set;
constexpr u32 second_set = test::sprite_second_set;
constexpr u32 first_flag = test::sprite_first_flag;
constexpr u32 second_flag = test::sprite_second_flag;

// A machine with a pool of 256 free sprite records whose list builder and drawing loop find the
// same list sets, and logging stubs standing in for the five per-sprite routines.
struct Sprites {
    test::SyntheticContent content;
    GuestMachine m = test::make_machine(content);

    Sprites() {
        test::put_sprite_lists(m.bus);
        for (const u32 routine : {prepare, draw_first, between, draw_second})
            test::put_logging_stub(m.bus, routine, 0);
        // The finishing routine lies too close to the preparing one for a whole stub.
        test::put_far_logging_stub(m.bus, finish, 0x02300000, 0);
    }

    void add(u32 index, u8 priority, u8 flags) {
        const u32 s = sprite_at(index);
        bus_write_u8(m.bus, s + 25, priority);
        bus_write_u8(m.bus, s + 27, 1);
        bus_write_u8(m.bus, s + 36, flags);
    }

    u32 head(u32 set, u32 priority) const { return bus_read_u32(m.bus, set + 4 * priority); }
    u32 next(u32 sprite) const { return bus_read_u32(m.bus, sprite + 40); }

    // The instructions one call of each stub takes; the log is emptied again.
    std::map<u32, u64> stub_costs() {
        std::map<u32, u64> costs;
        for (const u32 routine : {prepare, draw_first, between, draw_second, finish})
            costs[routine] = call_native(m, routine, {0}).cost;
        bus_write_u32(m.bus, test::fixture_stub_log, 0);
        return costs;
    }
};

// The sprites of the list tests: (index, priority, list flags).
struct SpriteSpec {
    u32 index;
    u8 priority;
    u8 flags;
};
constexpr SpriteSpec mixed_sprites[] = {
    {0, 5, 0},   {1, 70, 0}, {2, 5, 0}, {3, 0, 1}, {4, 63, 1}, {5, 9, 2},  // not listed
    {255, 1, 0},
};

TEST(SpriteBuildPriorityLists, ListsActiveSpritesFrontFirst) {
    Sprites s;
    for (const SpriteSpec& spec : mixed_sprites) s.add(spec.index, spec.priority, spec.flags);
    bus_write_u8(s.m.bus, sprite_at(7) + 25, 10);        // free record: left out
    bus_write_u32(s.m.bus, first_set + 4 * 20, 0xDEAD);  // a stale head
    bus_write_u32(s.m.bus, sprite_at(5) + 40, 0xBEEF);

    const auto call = call_native(s.m, build_lists, {});
    EXPECT_EQ(call.cost, 14u * 6 + 3 * 1 + 2124);

    EXPECT_EQ(s.head(first_set, 63), sprite_at(1));  // priority 70 counts as 63
    EXPECT_EQ(s.next(sprite_at(1)), 0u);
    EXPECT_EQ(s.head(first_set, 5), sprite_at(2));  // pushed in front of sprite 0
    EXPECT_EQ(s.next(sprite_at(2)), sprite_at(0));
    EXPECT_EQ(s.next(sprite_at(0)), 0u);
    EXPECT_EQ(s.head(first_set, 1), sprite_at(255));
    EXPECT_EQ(s.head(second_set, 0), sprite_at(3));
    EXPECT_EQ(s.head(second_set, 63), sprite_at(4));
    EXPECT_EQ(s.head(first_set, 20), 0u);
    EXPECT_EQ(s.head(first_set, 9), 0u);
    EXPECT_EQ(s.head(second_set, 9), 0u);
    EXPECT_EQ(s.head(first_set, 10), 0u);
    EXPECT_EQ(s.next(sprite_at(5)), 0xBEEFu);  // an unlisted sprite keeps its link
    EXPECT_TRUE(s.m.faults.empty()) << s.m.faults.front();
}

TEST(SpriteDrawAll, CallsTheRoutinesInTheGamesOrder) {
    Sprites s;
    for (const SpriteSpec& spec : mixed_sprites) s.add(spec.index, spec.priority, spec.flags);
    bus_write_u32(s.m.bus, first_flag, 7);
    const std::map<u32, u64> stub = s.stub_costs();

    const auto call = call_native(s.m, draw_all, {});
    EXPECT_EQ(call.r0, 0u);

    // (routine, sprite); only the per-sprite routines take an argument.
    std::vector<std::pair<u32, u32>> expected;
    auto sprite_calls = [&](u32 draw, std::initializer_list<u32> indices) {
        for (const u32 i : indices) {
            expected.emplace_back(prepare, sprite_at(i));
            expected.emplace_back(draw, sprite_at(i));
        }
    };
    sprite_calls(draw_first, {1, 2, 0, 255});  // priorities 63, 5 (reverse pool order), 1
    expected.emplace_back(between, 0);
    sprite_calls(draw_second, {4, 3});
    for (const u32 i : {0u, 1u, 2u, 3u, 4u, 5u, 255u}) expected.emplace_back(finish, sprite_at(i));

    const std::vector<StubCall> calls = test::stub_calls(s.m.bus);
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].address, expected[i].first) << i;
        if (expected[i].first != between) {
            EXPECT_EQ(calls[i].r[0], expected[i].second) << i;
        }
    }
    EXPECT_EQ(bus_read_u32(s.m.bus, first_flag), 0u);
    EXPECT_EQ(bus_read_u32(s.m.bus, second_flag), 1u);

    const u64 guest = 4 * (stub.at(prepare) + stub.at(draw_first)) + stub.at(between) +
                      2 * (stub.at(prepare) + stub.at(draw_second)) + 7 * stub.at(finish);
    const u64 lists = 14 * 6 + 3 * 1 + 2124;
    EXPECT_EQ(call.cost, guest + lists + 5 * (4 + 4 + 2 + 2) + 2 * 7 + 2449);
    EXPECT_TRUE(s.m.faults.empty()) << s.m.faults.front();
}

TEST(SpriteDrawAll, AWalkStopsAfterThePoolsSize) {
    Sprites s;
    // The drawing loop reads hand-made lists the builder does not touch: in the first set, a
    // sprite linked to itself at priority 10, and a free sprite leading to an active one at 3.
    constexpr u32 lists = 0x02220000, looped = 0x02230000, free = 0x02230040, after = 0x02230080;
    bus_write_u32(s.m.bus, 0x020491C0, lists);
    bus_write_u32(s.m.bus, 0x020491C8, lists + 0x100);
    bus_write_u32(s.m.bus, lists + 4 * 10, looped);
    bus_write_u8(s.m.bus, looped + 27, 1);
    bus_write_u32(s.m.bus, looped + 40, looped);
    bus_write_u32(s.m.bus, lists + 4 * 3, free);
    bus_write_u32(s.m.bus, free + 40, after);
    bus_write_u8(s.m.bus, after + 27, 1);
    const std::map<u32, u64> stub = s.stub_costs();

    const auto call = call_native(s.m, draw_all, {});

    const std::vector<StubCall> calls = test::stub_calls(s.m.bus);
    ASSERT_EQ(calls.size(), 2u * 256 + 2 + 1);
    for (std::size_t i = 0; i < 2 * 256; ++i) {
        EXPECT_EQ(calls[i].address, i % 2 == 0 ? prepare : draw_first) << i;
        EXPECT_EQ(calls[i].r[0], looped) << i;
    }
    for (std::size_t i = 512; i < 514; ++i) {
        EXPECT_EQ(calls[i].address, i == 512 ? prepare : draw_first);
        EXPECT_EQ(calls[i].r[0], after);
    }
    EXPECT_EQ(calls[514].address, between);

    const u64 guest = 257 * (stub.at(prepare) + stub.at(draw_first)) + stub.at(between);
    EXPECT_EQ(call.cost, guest + 2124 + 5 * (258 + 257) + 2449);
}

// --- Cells ---------------------------------------------------------------------------------

constexpr u32 destination = 0x02240000;
constexpr u32 positions = 0x02241000;
constexpr u32 cell = 0x02242000;
constexpr u32 entries = 0x02242010;
constexpr u32 matrix = 0x02243000;
constexpr u32 offset = 0x02243100;

// The three attribute halfwords of an OAM entry.
struct Entry {
    u16 a0 = 0, a1 = 0, a2 = 0;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// Attribute 0 with y and the shape, attribute 1 with x and the size, as the hardware has them.

constexpr u16 attr0(i32 y, u32 shape = 0, u32 extra = 0) {
    return static_cast<u16>((static_cast<u32>(y) & 0xFF) | (shape << 14) | extra);
}
constexpr u16 attr1(i32 x, u32 size = 1, u32 extra = 0) {
    return static_cast<u16>((static_cast<u32>(x) & 0x1FF) | (size << 14) | extra);
}

// A machine with the cell routine's constants and a destination filled with 0xEEEE.
struct Cells {
    test::SyntheticContent content;
    GuestMachine m = test::make_machine(content);

    Cells() {
        test::put_cell_constants(m.bus);
        for (u32 k = 0; k < 64; ++k) bus_write_u16(m.bus, destination + 2 * k, 0xEEEE);
    }

    void put_cell(const std::vector<Entry>& list) {
        bus_write_u16(m.bus, cell, static_cast<u32>(list.size()));
        bus_write_u32(m.bus, cell + 4, entries);
        for (u32 i = 0; i < list.size(); ++i) {
            bus_write_u16(m.bus, entries + 6 * i, list[i].a0);
            bus_write_u16(m.bus, entries + 6 * i + 2, list[i].a1);
            bus_write_u16(m.bus, entries + 6 * i + 4, list[i].a2);
        }
    }
    void put_offset(i32 ox, i32 oy) {
        bus_write_u32(m.bus, offset, static_cast<u32>(ox));
        bus_write_u32(m.bus, offset + 4, static_cast<u32>(oy));
    }

    test::NativeCall copy(u32 max, u32 with_matrix, u32 with_offset, u32 index, u32 flips) {
        return call_native(
            m, copy_cell,
            {destination, positions, max, cell, with_matrix, with_offset, index, flips});
    }

    Entry written(u32 slot) const {
        const u32 at = destination + 8 * slot;
        return {static_cast<u16>(bus_read_u16(m.bus, at)),
                static_cast<u16>(bus_read_u16(m.bus, at + 2)),
                static_cast<u16>(bus_read_u16(m.bus, at + 4))};
    }
    i32 position(u32 slot, u32 k) const {
        return static_cast<i32>(bus_read_u32(m.bus, positions + 8 * slot + 4 * k));
    }
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << std::hex << e.a0 << ' ' << e.a1 << ' ' << e.a2 << std::dec;
}

constexpr Entry untouched{0xEEEE, 0xEEEE, 0xEEEE};

TEST(SpriteCopyCellOams, NothingToCopy) {
    for (const u32 count : {0u, 3u}) {
        Cells c;
        c.put_cell(std::vector<Entry>(count, Entry{1, 2, 3}));
        const u32 max = count == 0 ? 5 : 0;
        const auto call = c.copy(max, matrix, offset, 0, 3);
        EXPECT_EQ(call.r0, 0u) << count;
        EXPECT_EQ(call.cost, 28u) << count;
        EXPECT_EQ(c.written(0), untouched) << count;
    }
}

TEST(SpriteCopyCellOams, PlainCopyIgnoresTheFlips) {
    const std::vector<Entry> list = {
        {0x0014, 0x400A, 0x0101}, {0x40F0, 0x81FF, 0x0202}, {0x0314, 0x500A, 0x0303}};
    for (const u32 max : {2u, 9u}) {
        Cells c;
        c.put_cell(list);
        const u32 n = std::min<u32>(max, 3);
        const auto call = c.copy(max, 0, 0, 7, 3);
        EXPECT_EQ(call.r0, n);
        EXPECT_EQ(call.cost, 34 * n + 32);
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(c.written(i), i < n ? list[i] : untouched) << max << ' ' << i;
            // Only three halfwords of each 8-byte entry are written.
            EXPECT_EQ(bus_read_u16(c.m.bus, destination + 8 * i + 6), 0xEEEEu) << i;
        }
        EXPECT_EQ(bus_read_u32(c.m.bus, positions), 0u);
    }
}

struct Point {
    i32 x = 0, y = 0;
};
constexpr i32 px = 4096;
constexpr std::optional<Point> dropped;

// One entry through the offset path (no matrix): the position written, where the entry is drawn
// in whole pixels (or that it is dropped), and what clipping costs.
TEST(SpriteCopyCellOams, OffsetFlipsClippingAndRounding) {
    const struct Case {
        const char* name;
        Entry entry;
        u32 flips;
        Point offset;
        Point position;
        std::optional<Point> drawn_at;
        u64 clip_cost;
    } cases[] = {
        {"x 250", {attr0(0), attr1(250)}, 0, {}, {250 * px, 0}, Point{250, 0}, 73},
        {"x 256", {attr0(0), attr1(250)}, 0, {6 * px, 0}, {256 * px, 0}, Point{256, 0}, 73},
        {"x -20", {attr0(0), attr1(-20)}, 0, {}, {-20 * px, 0}, dropped, 48},
        {"x 257", {attr0(0), attr1(250)}, 0, {7 * px, 0}, {257 * px, 0}, dropped, 50},
        {"y -17", {attr0(-17), attr1(5)}, 0, {}, {5 * px, -17 * px}, dropped, 53},
        {"y 192", {attr0(50), attr1(5)}, 0, {0, 142 * px}, {5 * px, 192 * px}, Point{5, 192}, 73},
        {"y 193", {attr0(50), attr1(5)}, 0, {0, 143 * px}, {5 * px, 193 * px}, dropped, 55},
        {"h flip", {attr0(0), attr1(10)}, 1, {100 * px, 0}, {74 * px, 0}, Point{74, 0}, 73},
        {"h flip alone", {attr0(0), attr1(10)}, 1, {}, {-26 * px, 0}, dropped, 48},
        // A 32x16 entry.
        {"v flip",
         {attr0(20, 1), attr1(10, 2)},
         2,
         {0, 40 * px},
         {10 * px, 4 * px},
         Point{10, 4},
         73},
        {"halves",
         {attr0(0), attr1(10)},
         0,
         {-px / 2, px / 2},
         {19 * px / 2, px / 2},
         Point{10, 1},
         73},
        {"negative", {attr0(-3), attr1(-5)}, 0, {}, {-5 * px, -3 * px}, Point{-5, -3}, 73},
    };
    for (const Case& k : cases) {
        Cells c;
        c.put_cell({{k.entry.a0, k.entry.a1, 0x0123}});
        c.put_offset(k.offset.x, k.offset.y);
        const auto call = c.copy(4, 0, offset, 0, k.flips);
        EXPECT_EQ(call.r0, k.drawn_at ? 1u : 0u) << k.name;
        EXPECT_EQ(call.cost, 34u + 32 + 14 + k.clip_cost) << k.name;
        EXPECT_EQ(c.position(0, 0), k.position.x) << k.name;
        EXPECT_EQ(c.position(0, 1), k.position.y) << k.name;
        // A dropped entry stays as copied, for the next one to overwrite.
        Entry expected{k.entry.a0, k.entry.a1, 0x0123};
        if (k.drawn_at) {
            const u16 shape = k.entry.a0 & 0xFF00, size = k.entry.a1 & 0xFE00;
            expected = {static_cast<u16>(attr0(k.drawn_at->y) | shape),
                        static_cast<u16>(attr1(k.drawn_at->x, 0) | size), 0x0123};
        }
        EXPECT_EQ(c.written(0), expected) << k.name;
    }
}

TEST(SpriteCopyCellOams, ADroppedEntryGivesItsPlaceToTheNext) {
    Cells c;
    c.put_cell(
        {{attr0(1), attr1(2), 0x0A}, {attr0(3), attr1(-20), 0x0B}, {attr0(5), attr1(6), 0x0C}});
    c.put_offset(0, 0);
    const auto call = c.copy(3, 0, offset, 0, 0);
    EXPECT_EQ(call.r0, 2u);
    EXPECT_EQ(call.cost, 3 * 34u + 32 + 3 * 14 + 73 + 48 + 73);
    EXPECT_EQ(c.written(0), (Entry{attr0(1), attr1(2), 0x0A}));
    EXPECT_EQ(c.written(1), (Entry{attr0(5), attr1(6), 0x0C}));
    EXPECT_EQ(c.written(2), untouched);
    EXPECT_EQ(c.position(1, 0), 6 * 4096);
    EXPECT_EQ(c.position(1, 1), 5 * 4096);
}

TEST(SpriteCopyCellOams, AffineEntries) {
    Cells c;
    // First a wide 32x16 affine entry at x 200 that the horizontal flip and the offset take
    // off the left (-232 + 100), then a 16x16 double-size entry at (10, 20) with the horizontal
    // flip bit of its own.
    c.put_cell({{attr0(5, 1, 0x100), attr1(200, 2), 0x0111},
                {attr0(20, 0, 0x300), attr1(10, 1, 0x1000), 0x0123}});
    const i32 m[4] = {0x0E00, -0x0400, 0x0300, 0x1200};
    for (u32 k = 0; k < 4; ++k) bus_write_u32(c.m.bus, matrix + 4 * k, static_cast<u32>(m[k]));
    c.put_offset(100 * 4096, 50 * 4096);
    bus_write_u16(c.m.bus, destination + 6, 0x7777);

    const auto call = c.copy(2, matrix, offset, 0x1F, 3);
    EXPECT_EQ(call.r0, 1u);
    EXPECT_EQ(call.cost, 2 * 34u + 32 + (117 + 10 + 14 + 48) + (136 + 10 + 14 + 73));

    // Worked by hand for the second entry: both flips give x = -26, y = -36 pixels; the centre
    // of the 16x16 object is (-18, -28) = (-73728, -114688).
    //   X = ((0xE00 * -73728 + 0x300 * -114688 + 4096) >> 12) - 8 * 4096 + 0xE00 * 8 + 0x300 * 8
    //     = -86015 - 32768 + 28672 + 6144 = -83967, plus 409600 = 325633 (79.5 pixels)
    //   Y = ((-0x400 * -73728 + 0x1200 * -114688 + 4096) >> 12) - 8 * 4096 - 0x400 * 8 + 0x1200 * 8
    //     = -110591 - 32768 - 8192 + 36864 = -114687, plus 204800 = 90113 (22 pixels)
    // Attributes 0x500A0314: kept 0x400A0214, index 0x1F at bit 25 and the affine bit give
    // 0x7E0A0314; the flip bits come from the entry, 0x5E0A0314; X 80 and Y 22 make 0x5E500316.
    EXPECT_EQ(c.position(0, 0), 325633);
    EXPECT_EQ(c.position(0, 1), 90113);
    EXPECT_EQ(c.written(0), (Entry{0x0316, 0x5E50, 0x0123}));
    EXPECT_EQ(bus_read_u16(c.m.bus, destination + 6), 0x7777u);
    EXPECT_EQ(c.written(1), untouched);
    EXPECT_TRUE(c.m.faults.empty()) << c.m.faults.front();
}

}  // namespace
}  // namespace km
