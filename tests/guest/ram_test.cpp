/*
 * Tests for the guest memory bus. They cover how addresses map onto main RAM, the two tightly
 * coupled memories, and palette and OAM with their mirrors. Any other address lands in io_map,
 * whose entries outside the register page are capped. They also check how each read and write
 * width combines bytes, which interpreter stores are refused, and the block copy, fill and string
 * helpers. Each test builds its own bare bus.
 */
#include <gtest/gtest.h>

#include "guest/ram.hpp"

namespace km {
namespace {

// Writes a byte through one address and reads it back through the other.
struct AliasCase {
    u32 written;
    u32 read;
};

TEST(MemoryMap, RegionsAndMirrors) {
    // Main RAM repeats every 0x400000 bytes, so 0x2010000 and 0x2C10000, three repeats apart,
    // share a byte. Palette pairs lie 0x800 apart and OAM pairs 0xFF800 apart.
    const AliasCase cases[] = {
        {0x27E0010, 0x27E0010},                          // DTCM
        {0x2000010, 0x2400010},                          // main RAM mirror
        {0x2010000, 0x2C10000},                          // main RAM mirror far up
        {0x1FF8123, 0x0000123},                          // ITCM mirror
        {0x0000123, 0x1FF8123}, {0x5000010, 0x5000810},  // palette mirror
        {0x7000010, 0x7FFF810},                          // OAM mirror
        {0x3000000, 0x3000000},                          // unmapped addresses keep their bytes
        {0x4001000, 0x4001000}, {0x8000000, 0x8000000}, {0x6900000, 0x6900000},
    };
    // A fresh bus per case stops one case's byte from satisfying another.
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        bus_write_u8(bus, c.written, 0x5A);
        EXPECT_EQ(bus_read_u8(bus, c.read), 0x5A) << std::hex << c.written << " -> " << c.read;
    }
}

TEST(MemoryMap, DtcmLiesOverTheMainRamMirror) {
    MemoryBus bus = new_bare_bus();
    // A write at 0x27E0000 lands in DTCM and leaves main RAM's byte at 0x3E0000 untouched; 16 KiB
    // on, at 0x27E4000, main RAM shows through again.
    bus_write_u8(bus, 0x27E0000, 0x11);
    EXPECT_EQ(bus.dtcm[0], 0x11);
    EXPECT_EQ(bus.main_ram[0x3E0000], 0);
    bus_write_u8(bus, 0x27E4000, 0x22);
    EXPECT_EQ(bus.main_ram[0x3E4000], 0x22);
    EXPECT_EQ(bus_read_u8(bus, 0x4000123), 0);  // never written
}

TEST(MemoryMap, WidthsAreLittleEndianAndUnaligned) {
    MemoryBus bus = new_bare_bus();
    for (u8 i = 0; i < 6; ++i) bus_write_u8(bus, 0x2000000 + i, static_cast<u8>(0x10 + i));
    // With bytes 0x10 to 0x15 stored, the unaligned word at +1 reads 11 12 13 14 as 0x14131211.
    EXPECT_EQ(bus_read_u32(bus, 0x2000001), 0x14131211u);
    EXPECT_EQ(bus_read_u16(bus, 0x2000003), 0x1413u);
    // Across the end of main RAM into its mirror.
    bus_write_u32(bus, 0x23FFFFE, 0xAABBCCDD);
    EXPECT_EQ(bus.main_ram[0x3FFFFF], 0xCC);
    EXPECT_EQ(bus.main_ram[0], 0xBB);
    EXPECT_EQ(bus_read_u32(bus, 0x23FFFFE), 0xAABBCCDDu);
    bus_write_u32(bus, 0x4000300, 0x01020304);
    EXPECT_EQ(bus_read_u32(bus, 0x4000300), 0x01020304u);
}

TEST(MemoryMap, InterpreterStoresBelowTheTcmWindowAreRefused) {
    MemoryBus bus = new_bare_bus();
    // Interpreter stores to 0x0000100 or 0x0FFFFFF return false and change nothing, while
    // bus_write_u8 at the same address reaches ITCM byte 0x100.
    EXPECT_FALSE(cpu_write_u16(bus, 0x0000100, 0xFFFF));
    EXPECT_FALSE(cpu_write_u8(bus, 0x0FFFFFF, 1));
    EXPECT_FALSE(cpu_write_u32(bus, 0x0000100, 1));
    EXPECT_EQ(bus.itcm[0x100], 0);
    bus_write_u8(bus, 0x0000100, 7);
    EXPECT_EQ(bus.itcm[0x100], 7);
    // Through 0x1FF8100 the store succeeds, and an interpreter read at 0x0000100 sees it, so reads
    // through the low address still work.
    EXPECT_TRUE(cpu_write_u32(bus, 0x1FF8100, 0x12345678));
    EXPECT_EQ(cpu_read_u32(bus, 0x0000100), 0x12345678u);
    native_write_u32(bus, 0x0000100, 0);  // dropped silently
    EXPECT_EQ(cpu_read_u32(bus, 0x1FF8100), 0x12345678u);
}

TEST(MemoryMap, InterpreterFastPathsMatchTheByteDecode) {
    MemoryBus bus = new_bare_bus();
    // The list covers region starts and ends, 0x27E3FFE, whose word straddles the end of DTCM,
    // main RAM's first mirror, palette, the register page and ITCM.
    const u32 addresses[] = {0x2000000, 0x23FFFFC, 0x27E0000, 0x27E3FFC, 0x27E3FFE,
                             0x27E4000, 0x2400000, 0x5000000, 0x4000300, 0x1FF8000};
    u32 value = 0x01020304;
    for (u32 a : addresses) {
        ASSERT_TRUE(cpu_write_u32(bus, a, value));
        EXPECT_EQ(cpu_read_u32(bus, a), value) << std::hex << a;
        EXPECT_EQ(bus_read_u32(bus, a), value) << std::hex << a;
        EXPECT_EQ(cpu_read_u16(bus, a + 2), value >> 16) << std::hex << a;
        EXPECT_EQ(cpu_read_u8(bus, a + 1), (value >> 8) & 0xFF) << std::hex << a;
        ASSERT_TRUE(cpu_write_u16(bus, a, 0xBEEF));
        ASSERT_TRUE(cpu_write_u8(bus, a + 3, 0x77));
        // After a halfword at a and a byte at a + 3, the word holds 0x77, the old third byte and
        // 0xBEEF. Adding 0x11111111 each round stops a previous address's value from passing.
        EXPECT_EQ(bus_read_u32(bus, a), (0x77u << 24) | ((value >> 16) & 0xFF) << 16 | 0xBEEF);
        value += 0x11111111;
    }
}

TEST(MemoryMap, GeometryPortsTakeOnlyWordWrites) {
    MemoryBus bus = new_bare_bus();
    // A halfword written to 0x4000400 is kept in the map, both bytes, and reads back.
    bus_write_u16(bus, 0x4000400, 0x1234);
    EXPECT_TRUE(bus.io_map.contains(0x4000400));
    EXPECT_TRUE(bus.io_map.contains(0x4000401));
    EXPECT_EQ(bus_read_u16(bus, 0x4000400), 0x1234u);
    bus_write_u32(bus, 0x4000440, 0x5555);  // command port: to the engine only
    bus_write_u32(bus, 0x4000404, 0x5555);  // FIFO
    bus_write_u32(bus, 0x40005FC, 0x5555);
    // None of the three word writes inside the port range reaches the map.
    for (u32 a : {0x4000440u, 0x4000404u, 0x40005FCu}) EXPECT_FALSE(bus.io_map.contains(a));
    bus_write_u32(bus, 0x4000600, 0x5555);  // past the ports: stored
    EXPECT_TRUE(bus.io_map.contains(0x4000600));
}

TEST(MemoryMap, BlockOperations) {
    MemoryBus bus = new_bare_bus();
    const Bytes text{'a', 'b', 'c', 0, 'd'};
    // 0x27FFE00 is main RAM offset 0x3FFE00 through the mirror.
    bus_write_bytes(bus, 0x27FFE00, text);  // main RAM mirror, straight copy
    EXPECT_EQ(bus.main_ram[0x3FFE01], 'b');
    // From 0x27E3FFE, a and b fill the last two DTCM bytes, and c goes to main RAM at 0x3E4000.
    bus_write_bytes(bus, 0x27E3FFE, text);  // DTCM, then main RAM beyond it
    EXPECT_EQ(bus.dtcm[0x3FFF], 'b');
    EXPECT_EQ(bus.main_ram[0x3E4000], 'c');
    // From 0x27DFFFE, a and b land in main RAM and c in DTCM byte 0; main RAM at 0x3E0000 stays
    // zero.
    bus_write_bytes(bus, 0x27DFFFE, text);  // main RAM's mirror running into DTCM
    EXPECT_EQ(bus.main_ram[0x3DFFFF], 'b');
    EXPECT_EQ(bus.dtcm[0], 'c');
    EXPECT_EQ(bus.main_ram[0x3E0000], 0);
    // The fill crosses the same boundary: 0x27DFFFF goes to main RAM and 0x27E0000 to DTCM.
    bus_fill(bus, 0x27DFFFF, 'f', 2);
    EXPECT_EQ(bus.dtcm[0], 'f');
    // The string read stops before the NUL, whereas bus_read_bytes below copies it.
    EXPECT_EQ(bus_read_c_string(bus, 0x27FFE00), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(bus_read_bytes(bus, 0x27FFE02, 3), (Bytes{'c', 0, 'd'}));
    bus_fill(bus, 0x2000000, 'x', 5000);
    // With no NUL in 5000 bytes, the string read stops after 4097 bytes.
    EXPECT_EQ(bus_read_c_string(bus, 0x2000000).size(), 4097u);
    bus_fill(bus, 0x4000300, 9, 3);
    // Filling three register bytes leaves the fourth at zero.
    EXPECT_EQ(bus_read_u32(bus, 0x4000300), 0x00090909u);
}

TEST(MemoryMap, WildWritesStopAtTheMapsCap) {
    MemoryBus bus = new_bare_bus();
    // Caps io_map at three addresses outside the memories.
    bus.io_map = IoMap(3);
    // Three new addresses fill the cap.
    for (u32 a : {0x8000000u, 0x8000001u, 0x3000000u}) bus_write_u8(bus, a, 1);
    bus_write_u8(bus, 0x8000002, 2);  // a new address past the cap: dropped
    bus_write_u8(bus, 0x8000001, 3);  // one the map holds: kept
    bus_write_u8(bus, 0x4000300, 4);  // the register page is not part of the cap
    EXPECT_EQ(bus_read_u8(bus, 0x8000002), 0);
    EXPECT_EQ(bus_read_u8(bus, 0x8000001), 3);
    EXPECT_EQ(bus_read_u8(bus, 0x4000300), 4);
    // Only the one new address past the cap was dropped.
    EXPECT_EQ(bus.io_map.dropped(), 1u);
    // The first take reports the cap and uses up the report.
    EXPECT_EQ(take_io_map_fault(bus),
              "the game wrote to more than 3 addresses outside its memories: writes to further "
              "addresses are dropped");
    bus_write_u8(bus, 0x8000003, 5);
    EXPECT_EQ(take_io_map_fault(bus), std::nullopt);  // once for the life of the bus
    // new_bare_bus starts with the default cap.
    EXPECT_EQ(new_bare_bus().io_map.other_cap(), IoMap::default_other_cap);
}

}  // namespace
}  // namespace km
