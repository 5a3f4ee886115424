#include <gtest/gtest.h>

#include "guest/card.hpp"
#include "guest/ram.hpp"

namespace km {
namespace {

// Writes the 8 command bytes and starts the command with block-size field `size`, as the game
// does: the command as two words, then the top byte of ROMCTRL in a word store.
void card_command_start(MemoryBus& bus, const std::array<u8, 8>& command, u32 size) {
    u32 low = 0, high = 0;
    for (u32 i = 0; i < 4; ++i) {
        low |= u32{command[i]} << (8 * i);
        high |= u32{command[4 + i]} << (8 * i);
    }
    cpu_write_u32(bus, 0x40001A8, low);
    cpu_write_u32(bus, 0x40001AC, high);
    cpu_write_u32(bus, 0x40001A4, 0x80000000 | size << 24 | 0x00416657);
}

TEST(CardPort, BlockSizes) {
    const u32 expected[] = {0, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 4};
    for (u32 field = 0; field < 8; ++field) EXPECT_EQ(card_block_size(field), expected[field]);
}

struct PieceCase {
    u32 address;
    u32 block;
    u32 rom_size;
    std::optional<u32> patch_area;
    std::vector<CardPiece> pieces;
};

TEST(CardPort, ReadPiecesMaskRedirectAndPageWrap) {
    const PieceCase cases[] = {
        {0x8000, 0x200, 0x4000000, {}, {{0x8000, 0x200}}},
        {0x100, 0x200, 0x4000000, {}, {{0x8100, 0x200}}},  // below 0x8000
        {0xF00, 0x200, 0x4000000, {}, {{0x8100, 0x200}}},
        {0x7FFF, 4, 0x4000000, {}, {{0x81FF, 4}}},
        {0x10F80, 0x200, 0x4000000, {}, {{0x10F80, 0x80}, {0x10000, 0x180}}},
        {0x10FFE, 4, 0x4000000, {}, {{0x10FFE, 2}, {0x10000, 2}}},
        {0x10800,
         0x4000,
         0x4000000,
         {},
         {{0x10800, 0x800},
          {0x10000, 0x1000},
          {0x10000, 0x1000},
          {0x10000, 0x1000},
          {0x10000, 0x800}}},
        // Past the cartridge's end the address is masked, then redirected.
        {0x4000200, 0x200, 0x4000000, {}, {{0x8000, 0x200}}},
        {0x4010000, 0x200, 0x4000000, {}, {{0x10000, 0x200}}},
        {0x3FFFE00, 0x200, 0x4000000, {}, {{0x3FFFE00, 0x200}}},
        // The translated-file area lies past the end and is read where it is.
        {0x4000200, 0x200, 0x4000000, 0x4000000, {{0x4000200, 0x200}}},
        {0x4000200, 0x200, 0x4000000, 0x5000000, {{0x8000, 0x200}}},
        // A size of 0 masks nothing.
        {0xF0010000, 0x200, 0, {}, {{0xF0010000, 0x200}}},
        {0x8000, 0, 0x4000000, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(card_read_pieces(c.address, c.block, c.rom_size, c.patch_area), c.pieces)
            << std::hex << c.address << " " << c.block;
    }
}

TEST(CardPort, ReadDataPollsUntilTheReplyIsRead) {
    MemoryBus bus = new_bare_bus();
    bus.rom_size = 0x4000000;
    card_command_start(bus, {0xB7, 0, 0, 0x80, 0, 0, 0, 0}, 1);
    ASSERT_EQ(bus.card_data.size(), 0x200u);
    EXPECT_EQ(cpu_read_u32(bus, 0x40001A4), 0x81C16657u);  // busy and data ready
    EXPECT_EQ(cpu_read_u16(bus, 0x40001A6), 0x81C1u);
    EXPECT_EQ(bus_read(bus, 0x40001A7, 1), 0x81u);
    EXPECT_EQ(bus_read(bus, 0x40001A6, 4), 0x81C1u);  // only ROMCTRL's own bytes
    EXPECT_EQ(bus_read_u8(bus, 0x40001A6), 0x41);     // stored bytes
    EXPECT_EQ(bus_read_u16(bus, 0x40001A5), 0x4166u);

    // Byte and halfword loads, and bus reads, of the data port leave the reply alone.
    cpu_read_u8(bus, card_data_port);
    cpu_read_u16(bus, card_data_port);
    bus_read_u32(bus, card_data_port);
    EXPECT_EQ(bus.card_pos, 0u);

    for (u32 n = 0; n < 128; ++n) {
        ASSERT_EQ(cpu_read_u32(bus, 0x40001A4) >> 31, 1u) << n;
        cpu_read_u32(bus, card_data_port);
    }
    EXPECT_EQ(cpu_read_u32(bus, 0x40001A4), 0x01416657u);
    EXPECT_EQ(cpu_read_u32(bus, card_data_port), 0xFFFFFFFFu);  // the 129th word
    EXPECT_EQ(cpu_read_u32(bus, card_data_port), 0xFFFFFFFFu);
}

struct ReplyCase {
    u8 command;
    u32 size;
    std::vector<u8> start;  // the first bytes of the reply
    std::size_t length;
};

TEST(CardPort, ChipIdentifierAndOtherCommands) {
    const ReplyCase cases[] = {
        {0xB8, 7, {0xC2, 0x3F, 0x00, 0x00}, 4},
        {0xB8, 1, {0xC2, 0x3F, 0x00, 0x00, 0xC2, 0x3F}, 0x200},
        {0x9F, 2, {0xFF, 0xFF, 0xFF}, 0x400},
        {0x00, 7, {0xFF, 0xFF, 0xFF, 0xFF}, 4},
        {0xB8, 0, {}, 0},
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        bus.chip_id = 0x3FC2;
        card_command_start(bus, {c.command, 0, 0, 0, 0, 0, 0, 0}, c.size);
        ASSERT_EQ(bus.card_data.size(), c.length) << std::hex << int{c.command};
        EXPECT_TRUE(std::equal(c.start.begin(), c.start.end(), bus.card_data.begin()));
        if (c.command == 0xB8 && c.length > 0) {
            EXPECT_EQ(bus.card_data[c.length - 4], 0xC2);
        }
        EXPECT_EQ(cpu_read_u32(bus, 0x40001A4) >> 31, c.length > 0 ? 1u : 0u);
    }
}

TEST(CardPort, OnlyAStartBitWrittenToTheTopByteStarts) {
    MemoryBus bus = new_bare_bus();
    bus_write_u32(bus, 0x40001A8, 0xB8);
    cpu_write_u8(bus, 0x40001A7, 0x87);  // the interpreter's byte stores only store
    EXPECT_TRUE(bus.card_data.empty());
    cpu_write_u16(bus, 0x40001A4, 0);  // does not reach the top byte
    EXPECT_TRUE(bus.card_data.empty());
    cpu_write_u32(bus, 0x40001A4, 0x07000000);  // no start bit
    EXPECT_TRUE(bus.card_data.empty());
    cpu_write_u16(bus, 0x40001A6, 0x8700);
    EXPECT_EQ(bus.card_data.size(), 4u);

    // A new command replaces the reply and starts reading over.
    cpu_read_u32(bus, card_data_port);
    bus_write_u32(bus, 0x40001A8, 0x9F);
    cpu_write_u16(bus, 0x40001A6, 0x8100);
    EXPECT_EQ(bus.card_data.size(), 0x200u);
    EXPECT_EQ(bus.card_pos, 0u);
}

}  // namespace
}  // namespace km
