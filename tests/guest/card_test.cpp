#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "content/game_fs.hpp"
#include "guest/card.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "support/arm_assemble.hpp"
#include "support/temp_folder.hpp"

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

// A content folder of a 128 KiB cartridge whose space holds a patterned code piece at
// 0x4000-0x13FFF and one named file that ends the cartridge, with a translated copy of that file
// beside the folder (placed at 0x20000).
class CardContent : public ::testing::Test {
  protected:
    static constexpr u32 piece_start = 0x4000;
    static constexpr u32 piece_size = 0x10000;
    static constexpr u32 translated_size = 0x300;

    void SetUp() override {
        if (const char* value = std::getenv("KM_NO_PATCH")) saved_no_patch_ = value;
        ::unsetenv("KM_NO_PATCH");
        const auto fs = dir_ / "content/fs";
        std::string piece(piece_size, '\0');
        for (u32 i = 0; i < piece_size; ++i) piece[i] = static_cast<char>(piece_byte(i));
        test::write_test_file(fs / "arm9.bin", piece);
        // The allocation table: file 0 at 0x1FFF0-0x1FFFF.
        test::write_test_file(fs / "fat.bin", std::string("\xF0\xFF\x01\x00\x00\x00\x02\x00", 8));
        test::write_test_file(fs / "rom.json",
                              R"({"arm9.bin": [16384, 65536], "fat.bin": [126976, 8]})");
        test::write_test_file(fs / "index.json", R"([[0, "a.bin", 131056, 131072]])");
        test::write_test_file(fs / "a.bin", std::string(16, 'o'));
        test::write_test_file(dir_ / "patch/fs/a.bin", std::string(translated_size, 't'));
    }
    void TearDown() override {
        if (saved_no_patch_) {
            ::setenv("KM_NO_PATCH", saved_no_patch_->c_str(), 1);
        } else {
            ::unsetenv("KM_NO_PATCH");
        }
    }

    // The byte at ROM offset 0x4000 + i: different in every 4 KiB page.
    static u8 piece_byte(u32 i) { return static_cast<u8>(i * 7 + (i >> 12) * 0x31); }
    static u8 rom_byte(u32 offset) { return piece_byte(offset - piece_start); }

    MemoryBus bus_with_files() {
        MemoryBus bus = new_bare_bus();
        bus.game_files = std::make_shared<GameFs>(open_game_fs(dir_ / "content"));
        bus.rom_size = 0x20000;
        return bus;
    }

    // The reply of a read-data command at `address`, read through the data port.
    static Bytes read_through_port(MemoryBus& bus, u32 address, u32 size) {
        card_command_start(bus,
                           {0xB7, static_cast<u8>(address >> 24), static_cast<u8>(address >> 16),
                            static_cast<u8>(address >> 8), static_cast<u8>(address), 0, 0, 0},
                           size);
        Bytes reply;
        while ((cpu_read_u32(bus, 0x40001A4) & 0x00800000) != 0) {
            const u32 word = cpu_read_u32(bus, card_data_port);
            for (u32 i = 0; i < 4; ++i) reply.push_back(static_cast<u8>(word >> (8 * i)));
        }
        return reply;
    }

    test::TempFolder dir_;
    std::optional<std::string> saved_no_patch_;
};

TEST_F(CardContent, ReadDataFromTheGameFiles) {
    struct Case {
        u32 address;
        u32 size;
        std::vector<std::pair<u32, u32>> runs;  // (ROM offset, length) of the expected reply
    };
    const Case cases[] = {
        {0x8000, 1, {{0x8000, 0x200}}},
        {0x00000100, 1, {{0x8100, 0x200}}},
        {0x00000F00, 1, {{0x8100, 0x200}}},
        {0x00010F80, 1, {{0x10F80, 0x80}, {0x10000, 0x180}}},  // wraps inside its page
        {0x00011000, 4, {{0x11000, 0x1000}}},
        {0x00012800, 5, {{0x12800, 0x800}, {0x12000, 0x1000}, {0x12000, 0x800}}},
    };
    for (const auto& c : cases) {
        MemoryBus bus = bus_with_files();
        const Bytes reply = read_through_port(bus, c.address, c.size);
        Bytes expected;
        for (const auto& [offset, length] : c.runs)
            for (u32 i = 0; i < length; ++i) expected.push_back(rom_byte(offset + i));
        EXPECT_EQ(reply, expected) << std::hex << c.address;
    }
}

TEST_F(CardContent, TranslatedFilesAreReadWhereTheyArePlaced) {
    MemoryBus bus = bus_with_files();
    ASSERT_EQ(bus.game_files->patched.size(), 1u);
    const u32 placed = bus.game_files->patch_start;
    ASSERT_EQ(placed, 0x20000u);

    Bytes reply = read_through_port(bus, placed + 0x100, 1);
    ASSERT_EQ(reply.size(), 0x200u);
    EXPECT_EQ(std::count(reply.begin(), reply.begin() + 0x200, 't'), 0x200);

    // Without translated files the same address is masked by the cartridge size to 0x100,
    // which lies below 0x8000.
    ::setenv("KM_NO_PATCH", "", 1);
    bus = bus_with_files();
    ASSERT_TRUE(bus.game_files->patched.empty());
    reply = read_through_port(bus, placed + 0x100, 1);
    Bytes expected;
    for (u32 i = 0; i < 0x200; ++i) expected.push_back(rom_byte(0x8100 + i));
    EXPECT_EQ(reply, expected);
}

// A game-like routine: divides, takes a square root, copies by DMA, reads the status of the
// geometry engine and reads the cartridge through the card registers, leaving what it saw at
// 0x2100000 (results), 0x2100100 (the DMA copy) and 0x2100200 (the card data).
constexpr const char* io_program = R"(
    push {r4-r6, lr}
    ldr r6, =0x2100000
    ldr r0, =0x4000280
    mov r1, #0
    strh r1, [r0]           @ DIVCNT: 32 / 32 bits
    mvn r1, #6
    str r1, [r0, #0x10]     @ -7
    mov r1, #2
    str r1, [r0, #0x18]
    ldr r2, [r0, #0x20]
    ldr r3, [r0, #0x24]
    ldr r4, [r0, #0x28]
    ldr r5, [r0, #0x2C]
    stmia r6!, {r2-r5}
    mov r1, #5
    str r1, [r0, #0x10]
    mov r1, #0
    str r1, [r0, #0x18]     @ 5 / 0
    ldr r2, [r0, #0x20]
    ldr r3, [r0, #0x28]
    stmia r6!, {r2, r3}
    mov r1, #1
    strh r1, [r0, #0x30]    @ SQRTCNT: 64 bits
    mvn r1, #0
    str r1, [r0, #0x38]
    str r1, [r0, #0x3C]
    ldr r2, [r0, #0x34]
    str r2, [r6], #4

    ldr r0, =0x40000D4      @ DMA 3
    ldr r1, =table
    str r1, [r0]
    ldr r1, =0x2100100
    str r1, [r0, #4]
    ldr r1, =0x84000004
    str r1, [r0, #8]
    ldr r2, [r0, #8]
    str r2, [r6], #4

    ldr r0, =0x4000600
    ldr r2, [r0]            @ GXSTAT
    str r2, [r6], #4

    ldr r0, =0x40001A4
    ldr r1, =0x0F0100B7     @ B7 00 01 0F 80: read at 0x10F80
    str r1, [r0, #4]
    mov r1, #0x80
    str r1, [r0, #8]
    mov r1, #0x81000000     @ start, 512 bytes
    str r1, [r0]
    ldr r3, =0x4100010
    ldr r4, =0x2100200
    mov r5, #0
1:  ldr r1, [r0]
    tst r1, #0x800000
    beq 2f
    ldr r2, [r3]
    str r2, [r4], #4
    add r5, r5, #1
    b 1b
2:  ldr r2, [r3]            @ past the end of the transfer
    stmia r6!, {r2, r5}
    mov r1, #0xB8
    str r1, [r0, #4]
    mov r1, #0
    str r1, [r0, #8]
    mov r1, #0x87000000     @ start, 4 bytes
    str r1, [r0]
    ldr r2, [r3]
    str r2, [r6], #4
    pop {r4-r6, pc}
    .ltorg
table:
    .word 0x11111111, 0x22222222, 0x33333333, 0x44444444
)";

TEST_F(CardContent, GuestProgramThroughTheRunner) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    const auto program = test::assemble_arm(io_program, 0x2000000);
    ASSERT_TRUE(program) << program.error().text;
    GuestCore m;
    m.bus = bus_with_files();
    m.bus.chip_id = 0xC2;
    bus_write_bytes(m.bus, 0x2000000, *program);
    DecliningHost host;
    run_guest_code(m, host, 0x2000000, {});
    ASSERT_TRUE(m.faults.empty()) << m.faults.front();

    const u32 expected[] = {
        0xFFFFFFFD, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,  // -7 / 2
        0xFFFFFFFF, 5,                                   // 5 / 0
        0xFFFFFFFF,                                      // square root of 2^64 - 1
        0x04000004,                                      // DMA control after the copy
        0x06000002,                                      // GXSTAT
        0xFFFFFFFF, 128,                                 // card: past the end, words read
        0xC2,                                            // chip identifier
    };
    for (u32 i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(bus_read_u32(m.bus, 0x2100000 + 4 * i), expected[i]) << i;
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(bus_read_u32(m.bus, 0x2100100 + 4 * i), 0x11111111u * (i + 1));
    for (u32 i = 0; i < 0x200; ++i) {
        const u32 offset = i < 0x80 ? 0x10F80 + i : 0x10000 + (i - 0x80);
        ASSERT_EQ(bus_read_u8(m.bus, 0x2100200 + i), rom_byte(offset)) << i;
    }
}

}  // namespace
}  // namespace km
