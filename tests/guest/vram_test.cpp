/*
 * Tests the bus's VRAM banks: how each bank's control byte decodes to an owner, and how CPU reads
 * and writes resolve through the banks mapped at an address. It also covers the kind-and-slot
 * views and vram_cpu_range. Most tests start from marked_bus, so a read shows which bank it came
 * from and banks mapped together show as an OR of their markers.
 */
#include <gtest/gtest.h>

#include "guest/ram.hpp"

namespace km {
namespace {

constexpr u32 vramcnt_a = 0x4000240;

// Fills each bank with its own marker byte at offset 0 and 0x4000 (bank b holds 0xB0 + b).
MemoryBus marked_bus() {
    // Bank b holds 0xB0 + b at offset 0 and 0xC0 + b at offset 0x3FFF.
    MemoryBus bus = new_bare_bus();
    for (int b = 0; b < vram_bank_count; ++b) {
        bus.vram.banks[b][0] = static_cast<u8>(0xB0 + b);
        bus.vram.banks[b][0x3FFF] = static_cast<u8>(0xC0 + b);
    }
    return bus;
}

// Goes through the bus, so the write remaps the bank just as a guest store would.
void set_vramcnt(MemoryBus& bus, int bank, u8 value) {
    bus_write_u8(bus, vramcnt_addresses[bank], value);
}

struct OwnerCase {
    int bank;
    u8 value;
    BankOwner owner;
};

// Decoding depends on the bank: bank A with use 4 or 6 is Off, while bank C with 0x84 is Cpu at
// 0x6200000. Clearing the top bit (0x01) turns a bank off. Slot numbers, as in TexImage 2 or
// BgExtA 2, are kept in the owner's value field.
TEST(VramOwners, DecodeTable) {
    const OwnerCase cases[] = {
        {0, 0x80, {BankKind::Cpu, 0x6800000}}, {0, 0x01, {BankKind::Off, 0}},  // enable clear
        {0, 0x84, {BankKind::Off, 0}},                                         // A has no MST 4 use
        {0, 0x86, {BankKind::Off, 0}},         {1, 0x99, {BankKind::Cpu, 0x6060000}},
        {1, 0x9A, {BankKind::Cpu, 0x6420000}}, {0, 0x93, {BankKind::TexImage, 2}},
        {2, 0x82, {BankKind::Arm7, 0}},        {2, 0x84, {BankKind::Cpu, 0x6200000}},
        {3, 0x84, {BankKind::Cpu, 0x6600000}}, {3, 0x80, {BankKind::Cpu, 0x6860000}},
        {4, 0x83, {BankKind::TexPalette, 0}},  {4, 0x84, {BankKind::BgExtA, 0}},
        {4, 0x85, {BankKind::Off, 0}},         {5, 0x99, {BankKind::Cpu, 0x6014000}},
        {6, 0x9A, {BankKind::Cpu, 0x6414000}}, {6, 0x9B, {BankKind::TexPalette, 5}},
        {5, 0x9C, {BankKind::BgExtA, 2}},      {5, 0x85, {BankKind::ObjExtA, 0}},
        {7, 0x81, {BankKind::Cpu, 0x6200000}}, {7, 0x82, {BankKind::BgExtB, 0}},
        {7, 0x83, {BankKind::Off, 0}},         {8, 0x81, {BankKind::Cpu, 0x6208000}},
        {8, 0x82, {BankKind::Cpu, 0x6600000}}, {8, 0x83, {BankKind::ObjExtB, 0}},
        {8, 0x80, {BankKind::Cpu, 0x68A0000}},
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        set_vramcnt(bus, c.bank, c.value);
        EXPECT_EQ(bus.vram.owners[c.bank], c.owner)
            << "bank " << c.bank << " value " << std::hex << int{c.value} << ": "
            << bank_owner_text(bus.vram.owners[c.bank]);
    }
}

TEST(VramOwners, Text) {
    // Cpu owners print their base in decimal and slotted kinds print their slot. ObjExtB prints no
    // number, and a default owner prints Off.
    EXPECT_EQ(bank_owner_text({BankKind::Cpu, 0x6000000}), "Cpu(100663296)");
    EXPECT_EQ(bank_owner_text({BankKind::TexPalette, 5}), "TexPalette(5)");
    EXPECT_EQ(bank_owner_text({BankKind::ObjExtB, 7}), "ObjExtB");
    EXPECT_EQ(bank_owner_text({}), "Off");
}

TEST(VramOwners, RegisterBetweenBanksIsPlainStorage) {
    MemoryBus bus = new_bare_bus();
    // 0x4000247 is stored and read back, and it maps no bank.
    bus_write_u8(bus, 0x4000247, 0x81);
    for (int b = 0; b < vram_bank_count; ++b) EXPECT_EQ(bus.vram.owners[b].kind, BankKind::Off);
    EXPECT_EQ(bus_read_u8(bus, 0x4000247), 0x81);
    // A halfword write remaps both banks it covers.
    bus_write_u16(bus, 0x4000248, 0x8181);
    EXPECT_EQ(bus.vram.owners[7], (BankOwner{BankKind::Cpu, 0x6200000}));
    EXPECT_EQ(bus.vram.owners[8], (BankOwner{BankKind::Cpu, 0x6208000}));
}

struct ReadCase {
    const char* what;
    std::vector<std::pair<int, u8>> vramcnt;
    u32 address;
    u8 expected;
};

// Reads past a bank's size repeat it within its window: bank A at 0x6800000 shows its offset 0
// again at 0x68A4000. A gap, an ARM7-owned bank, an off bank and an address past the range all
// read 0.
TEST(VramCpu, ResolutionTable) {
    const ReadCase cases[] = {
        {"LCDC", {{0, 0x80}}, 0x6800000, 0xB0},
        {"LCDC period", {{0, 0x80}}, 0x68A4000, 0xB0},
        {"LCDC bank I", {{8, 0x80}}, 0x68A3FFF, 0xC8},
        {"two banks OR", {{0, 0x81}, {1, 0x81}}, 0x6000000, 0xB0 | 0xB1},
        {"BG A period", {{2, 0x81}}, 0x6080000, 0xB2},
        {"BG A gap", {{2, 0x81}}, 0x6020000, 0},
        {"BG B period", {{7, 0x81}}, 0x6220000, 0xB7},
        {"OBJ A period", {{1, 0x82}}, 0x6440000, 0xB1},
        {"OBJ B", {{8, 0x82}}, 0x6600000, 0xB8},
        {"ARM7 invisible", {{2, 0x82}}, 0x6840000, 0},
        {"off keeps nothing mapped", {{0, 0x01}}, 0x6800000, 0},
        {"past the VRAM range", {{0, 0x80}}, 0x6900000, 0},
    };
    for (const auto& c : cases) {
        MemoryBus bus = marked_bus();
        for (auto [bank, value] : c.vramcnt) set_vramcnt(bus, bank, value);
        EXPECT_EQ(bus_read_u8(bus, c.address), c.expected) << c.what;
    }
}

TEST(VramCpu, WritesReachEveryBankMappedThere) {
    MemoryBus bus = new_bare_bus();
    set_vramcnt(bus, 0, 0x81);
    set_vramcnt(bus, 1, 0x81);
    // A halfword write reaches every bank mapped there: the low byte 2 lands in bank 0 and the
    // high byte 1 in bank 1. Reads then OR the banks, so 0x40 | 0x02 gives 0x42.
    bus_write_u16(bus, 0x6000010, 0x0102);
    EXPECT_EQ(bus.vram.banks[0][0x10], 2);
    EXPECT_EQ(bus.vram.banks[1][0x11], 1);
    bus.vram.banks[1][0x10] = 0x40;
    EXPECT_EQ(bus_read_u8(bus, 0x6000010), 0x42);
    // Returns true because the address is mapped.
    EXPECT_TRUE(cpu_write_u32(bus, 0x6000020, 0xAABBCCDD));
    EXPECT_EQ(cpu_read_u32(bus, 0x6000020), 0xAABBCCDDu);
    // Unmapped writes are dropped.
    bus_write_u8(bus, 0x6800000, 9);
    EXPECT_EQ(bus_read_u8(bus, 0x6800000), 0);
}

TEST(VramCpu, ContentsSurviveAChangeOfOwner) {
    MemoryBus bus = new_bare_bus();
    set_vramcnt(bus, 0, 0x80);
    bus_write_u8(bus, 0x6800005, 0x66);
    // Turning the bank off hides the byte but keeps it: remapped with 0x89 at 0x6020000, offset 5
    // still holds 0x66.
    set_vramcnt(bus, 0, 0x00);
    EXPECT_EQ(bus_read_u8(bus, 0x6800005), 0);
    set_vramcnt(bus, 0, 0x89);  // now at 0x6020000
    EXPECT_EQ(bus_read_u8(bus, 0x6020005), 0x66);
}

TEST(VramViews, SlotsAndKinds) {
    struct ViewCase {
        const char* what;
        std::vector<std::pair<int, u8>> vramcnt;
        u32 view;
        u32 base;
        u64 offset;
        u8 expected;
    };
    // View 1 is the CPU view and needs a base; views 2..7 take a kind and an offset. Offsets show
    // the slot sizes: BgExtA slot 2 starts at 0x4000, TexPalette slot 5 at 0x14000, TexImage slot
    // 1 at 0x20000.
    const ViewCase cases[] = {
        {"BgExtA slot 2", {{5, 0x9C}}, 4, 0, 0x4000, 0xB5},
        {"BgExtA slot 1 empty", {{5, 0x9C}}, 4, 0, 0x2000, 0},
        {"BgExtA E covers slot 0", {{4, 0x84}}, 4, 0, 0x3FFF, 0xC4},
        {"TexPalette slot 5", {{6, 0x9B}}, 3, 0, 0x14000, 0xB6},
        {"TexPalette below slot", {{6, 0x9B}}, 3, 0, 0x0, 0},
        {"TexImage slot 1", {{1, 0x8B}}, 2, 0, 0x20000, 0xB1},
        {"TexImage OR", {{0, 0x83}, {1, 0x83}}, 2, 0, 0, 0xB0 | 0xB1},
        {"BgExtB", {{7, 0x82}}, 5, 0, 0, 0xB7},
        {"ObjExtA", {{5, 0x85}}, 6, 0, 0x3FFF, 0xC5},
        {"ObjExtB", {{8, 0x83}}, 7, 0, 0, 0xB8},
        {"Cpu with base", {{0, 0x81}}, 1, 0x6000000, 0, 0xB0},
        {"Cpu other base", {{0, 0x81}}, 1, 0x6400000, 0, 0},
        {"Arm7 in no view", {{2, 0x82}}, 2, 0, 0, 0},
    };
    for (const auto& c : cases) {
        MemoryBus bus = marked_bus();
        for (auto [bank, value] : c.vramcnt) set_vramcnt(bus, bank, value);
        EXPECT_EQ(vram_view_read(bus, c.view, c.base, c.offset), c.expected) << c.what;
    }
}

TEST(VramViews, CpuRange) {
    MemoryBus bus = marked_bus();
    set_vramcnt(bus, 0, 0x81);  // 0x6000000
    set_vramcnt(bus, 5, 0x89);  // F at 0x6004000
    // The block has one byte per address in the range, with every bank mapped inside it ORed in
    // place.
    const Bytes block = vram_cpu_range(bus, 0x6000000, 0x8000);
    ASSERT_EQ(block.size(), 0x8000u);
    EXPECT_EQ(block[0], 0xB0);
    EXPECT_EQ(block[0x4000], 0xB5);  // F ORed over A's zero
    EXPECT_EQ(block[0x3FFF], 0xC0);
    // A bank whose base lies before the start is not included.
    EXPECT_EQ(vram_cpu_range(bus, 0x6000001, 4), Bytes(4, 0));
}

}  // namespace
}  // namespace km
