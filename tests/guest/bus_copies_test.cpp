/*
 * Checks the three ways of copying a memory bus and its hook tables. snapshot_bus gives a detached
 * copy that keeps palette, OAM, VRAM, I/O and the timer flag, but not main RAM, the TCMs, pending
 * interrupts, the geometry FIFO flag or hooks. clone_bus and restore_bus save and bring back a
 * whole bus, and diff_bus reports, per region, what changed since a clone, skipping a given
 * address window. Each test builds its own bus with new_bare_bus, so no state carries between
 * tests.
 */
#include <gtest/gtest.h>

#include "guest/ram.hpp"

namespace km {
namespace {

TEST(BusSnapshot, CarriesWhatTheScreensAreMadeOf) {
    MemoryBus bus = new_bare_bus();
    bus_write_u8(bus, 0x4000240, 0x80);
    bus_write_u32(bus, 0x2000000, 0x11223344);
    bus_write_u32(bus, 0x27E0000, 1);
    bus_write_u16(bus, 0x5000002, 0x7FFF);
    bus_write_u16(bus, 0x7000004, 0x1234);
    bus_write_u8(bus, 0x6800010, 0x99);
    bus_write_u32(bus, 0x4000000, 0x10000);
    bus.irq_pending = 1;
    bus.gx_fifo_irq = true;
    bus.timer_started = true;
    rehook(bus, 0x2000100);

    // Every region and flag was written before the copy, so each read below shows whether
    // snapshot_bus carried that region or left it empty.
    const MemoryBus copy = snapshot_bus(bus);
    EXPECT_EQ(bus_read_u32(copy, 0x2000000), 0u);
    EXPECT_EQ(bus_read_u32(copy, 0x27E0000), 0u);
    EXPECT_EQ(bus_read_u16(copy, 0x5000002), 0x7FFFu);
    EXPECT_EQ(bus_read_u16(copy, 0x7000004), 0x1234u);
    EXPECT_EQ(bus_read_u8(copy, 0x6800010), 0x99);
    // The 0x80 written to 0x4000240 placed a VRAM bank at 0x6800000, so view 1 at offset 0x10 sees
    // the same byte as the CPU address 0x6800010.
    EXPECT_EQ(vram_view_read(copy, 1, 0x6800000, 0x10), 0x99);
    EXPECT_EQ(bus_read_u32(copy, 0x4000000), 0x10000u);
    EXPECT_EQ(copy.irq_pending, 0u);
    EXPECT_FALSE(copy.gx_fifo_irq);
    EXPECT_TRUE(copy.timer_started);
    EXPECT_FALSE(is_hooked(copy, 0x2000100));
    EXPECT_TRUE(copy.main_ram.empty() && copy.itcm.empty() && copy.dtcm.empty());
    // Later changes of the live bus do not reach the copy.
    bus_write_u8(bus, 0x6800010, 0x11);
    EXPECT_EQ(bus_read_u8(copy, 0x6800010), 0x99);
}

TEST(BusClone, RestoreGivesBackTheSavedBus) {
    MemoryBus bus = new_bare_bus();
    bus_write_u8(bus, 0x4000240, 0x80);
    bus_write_u32(bus, 0x2000000, 0x11223344);
    bus.irq_pending = 0x100;
    // The clone is taken after bank A is mapped and main RAM is written; the restores below must
    // bring back both the memory and the mapping.
    const BusClone saved = clone_bus(bus);

    bus_write_u32(bus, 0x2000000, 0);
    bus_write_u32(bus, 0x27E0010, 5);
    bus_write_u8(bus, 0x1FF8000, 5);
    bus_write_u8(bus, 0x5000000, 5);
    bus_write_u8(bus, 0x7000000, 5);
    bus_write_u8(bus, 0x6800000, 5);
    bus_write_u8(bus, 0x4000240, 0x81);  // remaps A
    bus_write_u8(bus, 0x4000500 - 0x100, 5);
    bus.irq_pending = 1;
    // Seven entries, one per changed region: main, DTCM, ITCM, palette, OAM, VRAM and I/O, with
    // both I/O writes in one entry. The irq_pending change adds none, yet restore still puts it
    // back.
    EXPECT_EQ(diff_bus(bus, saved, 0, 0).size(), 7u);

    restore_bus(bus, saved);
    EXPECT_TRUE(diff_bus(bus, saved, 0, 0).empty());
    EXPECT_EQ(bus_read_u32(bus, 0x2000000), 0x11223344u);
    EXPECT_EQ(bus.vram.owners[0], (BankOwner{BankKind::Cpu, 0x6800000}));
    EXPECT_EQ(bus_read_u8(bus, 0x6000000), 0);  // the page table follows the restored owners
    EXPECT_EQ(bus.irq_pending, 0x100u);
    // The saved state serves a second restore.
    bus_write_u8(bus, 0x2000000, 0);
    restore_bus(bus, saved);
    EXPECT_EQ(bus_read_u32(bus, 0x2000000), 0x11223344u);
}

// Each BusDiff holds a region name, its first differing address (for VRAM, the bank number) and
// the count of differing bytes. Example: main RAM changed at 0x2000010 and 0x2000020, giving
// {"main", 0x2000010, 2}.
TEST(BusClone, DiffListsExactlyTheChangedRanges) {
    MemoryBus bus = new_bare_bus();
    bus_write_u8(bus, 0x4000300, 1);
    bus_write_u8(bus, 0x4100000, 1);
    const BusClone saved = clone_bus(bus);
    bus_write_u8(bus, 0x2000010, 1);
    bus_write_u8(bus, 0x2000020, 1);
    bus_write_u8(bus, 0x27E3F00, 1);  // inside the window
    bus_write_u8(bus, 0x27E0004, 1);
    bus_write_u8(bus, 0x1FF8004, 1);
    bus_write_u8(bus, 0x5000400, 1);
    bus_write_u8(bus, 0x7000006, 1);
    bus.vram.banks[2][0] = 1;
    bus.vram.banks[2][0x1FFFF] = 1;
    bus_write_u8(bus, 0x4000300, 2);  // differs
    bus_write_u8(bus, 0x4000008, 0);  // only in the live map, same value as unwritten
    bus_write_u8(bus, 0x4100000, 1);  // same

    // Neither write to 0x4100000 appears, since both store the value already saved. The I/O entry
    // counts 0x4000008 and 0x4000300, and starts at the lower address.
    const std::vector<BusDiff> expected = {
        {"main", 0x2000010, 2}, {"dtcm", 0x27E0004, 1}, {"itcm", 0x1FF8004, 1},
        {"pal", 0x5000400, 1},  {"oam", 0x7000006, 1},  {"vram", 2, 2},
        {"io", 0x4000008, 2},
    };
    // The window 0x27E2000 to 0x27E4000 hides the DTCM write at 0x27E3F00 but not the one at
    // 0x27E0004.
    EXPECT_EQ(diff_bus(bus, saved, 0x27E2000, 0x27E4000), expected);
}

TEST(BusClone, DiffWithOnlyStackChangesInTheWindowIsEmpty) {
    MemoryBus bus = new_bare_bus();
    const BusClone saved = clone_bus(bus);
    for (u32 a = 0x27E3000; a < 0x27E3100; a += 4) bus_write_u32(bus, a, a);
    // The window spans 0x27E1100 to 0x27E3100 and covers all 64 words written, so nothing is
    // reported.
    EXPECT_TRUE(diff_bus(bus, saved, 0x27E3100 - 8192, 0x27E3100).empty());
}

// hooked is passed to rehook, cleared_by to unhook, and probe to is_hooked.
struct HookCase {
    u32 hooked;
    u32 cleared_by;
    u32 probe;
};

// In main RAM (0x2000000 to 0x23FFFFF) a hook is one bitmap bit per halfword, so both bytes of a
// halfword share it. Elsewhere the set stores the address with bit 0 cleared.
TEST(HookTables, HookUnhookRehook) {
    const HookCase cases[] = {
        {0x2001234, 0x2001235, 0x2001234},  // odd address clears its halfword's bit
        {0x2001235, 0x2001234, 0x2001234},
        {0x1FF8000, 0x1FF8001, 0x1FF8000},  // outside main RAM: the set, bit 0 cleared
        {0x1FF8001, 0x1FF8000, 0x1FF8001},
        {0x23FFFFE, 0x23FFFFE, 0x23FFFFF},
        {0x2400000, 0x2400000, 0x2400000},  // a mirror is not main RAM for the tables
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        EXPECT_FALSE(is_hooked(bus, c.probe));
        rehook(bus, c.hooked);
        EXPECT_TRUE(is_hooked(bus, c.probe)) << std::hex << c.hooked;
        // probe + 2 is the next halfword, so a hook never spreads past its own halfword.
        EXPECT_FALSE(is_hooked(bus, c.probe + 2)) << std::hex << c.hooked;
        unhook(bus, c.cleared_by);
        EXPECT_FALSE(is_hooked(bus, c.probe)) << std::hex << c.hooked;
        rehook(bus, c.hooked);
        clear_hooks(bus);
        EXPECT_FALSE(is_hooked(bus, c.probe));
    }
    MemoryBus bus = new_bare_bus();
    rehook(bus, 0x1FF8001);
    EXPECT_EQ(bus.hook_set, (std::set<u32>{0x1FF8000}));
    rehook(bus, 0x2000002);
    // 0x2000002 is halfword 1 of main RAM, so bit 1 of the bitmap's first word is set.
    EXPECT_EQ(bus.hook_bitmap[0], u64{1} << 1);
}

}  // namespace
}  // namespace km
