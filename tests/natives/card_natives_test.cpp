#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "content/game_fs.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/card_natives.hpp"
#include "natives/machine.hpp"
#include "support/arm_assemble.hpp"
#include "support/machine_fixture.hpp"
#include "support/native_call.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::call_native;

constexpr u32 read_rom = 0x02014B40;
constexpr u32 read_rom_with_cpu = 0x020147D8;
constexpr u32 request = 0x02013DE8;

constexpr u32 rom_base_variable = 0x020F0000;  // where the game keeps its ROM base
constexpr u32 rom_start = 0x8000;              // the one stored piece of the cartridge
constexpr u32 rom_size = 0xA0000;
constexpr u32 callback = 0x02100000;

u8 rom_byte(u64 offset) {
    return static_cast<u8>(offset * 7 + (offset >> 9));
}

// A content folder whose cartridge holds `rom_size` patterned bytes from `rom_start`, and whose
// CARDi_ReadRom literal points at the ROM base variable.
struct CardContent {
    test::SyntheticContent content;
    CardContent() {
        content.put_word(0x02014CB0, rom_base_variable);
        std::string rom(rom_size, '\0');
        for (u32 i = 0; i < rom_size; ++i) rom[i] = static_cast<char>(rom_byte(rom_start + i));
        test::write_test_file(content.path() / "fs/rom.bin", rom);
        test::write_test_file(content.path() / "fs/rom.json",
                              fmt::format(R"({{"rom.bin": [{}, {}]}})", rom_start, rom_size));
    }
};

Bytes rom_bytes(u64 offset, u64 length) {
    Bytes bytes(length);
    for (u64 i = 0; i < length; ++i) {
        const u64 at = offset + i;
        bytes[i] = at >= rom_start && at < rom_start + rom_size ? rom_byte(at) : 0;
    }
    return bytes;
}

struct CardNatives : ::testing::Test {
    CardContent card;
    GuestMachine m = test::make_machine(card.content);

    void SetUp() override { test::put_logging_stub(m.bus, callback, 0); }
};

TEST_F(CardNatives, ReadRomAddsTheBaseAndCallsBack) {
    bus_write_u32(m.bus, rom_base_variable, 0x100);
    const auto call = call_native(m, read_rom, {3, 0x7F00, 0x02200000, 0x40, callback | 1, 0xCAFE});
    EXPECT_EQ(call.r0, 1u);
    EXPECT_EQ(bus_read_bytes(m.bus, 0x02200000, 0x40), rom_bytes(0x8000, 0x40));
    const auto calls = test::stub_calls(m.bus);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].r[0], 0xCAFEu);

    // The sum wraps in 32 bits; no callback, no call.
    bus_write_u32(m.bus, rom_base_variable, 0xFFFFFF00);
    EXPECT_EQ(call_native(m, read_rom, {0, rom_start + 0x200, 0x02200000, 0x10, 0, 0}).cost, 0u);
    EXPECT_EQ(bus_read_bytes(m.bus, 0x02200000, 0x10), rom_bytes(rom_start + 0x100, 0x10));
    EXPECT_EQ(test::stub_calls(m.bus).size(), 1u);
}

TEST_F(CardNatives, ReadRomDestinations) {
    struct Case {
        const char* what;
        u32 destination;
        u32 length;
        u32 main_index;  // where main RAM holds the bytes (dtcm_start: in DTCM)
    };
    const Case cases[] = {
        {"main RAM", 0x02200010, 0x80, 0x200010},
        {"first mirror", 0x02400000, 0x80, 0},
        {"mirror end, wrapping", 0x02BFFFC0, 0x80, 0},  // through the bus: 0x3FFFC0 then 0
        {"DTCM", 0x027E0100, 0x80, dtcm_start},
    };
    for (const Case& c : cases) {
        bus_fill(m.bus, main_ram_start, 0, main_ram_size);
        call_native(m, read_rom_with_cpu, {0, c.destination, rom_start, c.length});
        const Bytes expected = rom_bytes(rom_start, c.length);
        if (c.main_index == dtcm_start) {
            EXPECT_EQ(Bytes(m.bus.dtcm.begin() + 0x100, m.bus.dtcm.begin() + 0x180), expected);
            EXPECT_EQ(std::count(m.bus.main_ram.begin(), m.bus.main_ram.end(), 0),
                      static_cast<std::ptrdiff_t>(main_ram_size))
                << c.what;
        } else {
            EXPECT_EQ(bus_read_bytes(m.bus, c.destination, c.length), expected) << c.what;
        }
        if (c.destination == 0x02400000) {
            EXPECT_EQ(Bytes(m.bus.main_ram.begin(), m.bus.main_ram.begin() + c.length), expected);
        }
    }

    // A range that runs from main RAM's mirror into DTCM: the DTCM part lands in DTCM.
    call_native(m, read_rom_with_cpu, {0, dtcm_start - 8, rom_start, 16});
    EXPECT_EQ(Bytes(m.bus.main_ram.begin() + 0x3DFFF8, m.bus.main_ram.begin() + 0x3E0000),
              rom_bytes(rom_start, 8));
    EXPECT_EQ(Bytes(m.bus.dtcm.begin(), m.bus.dtcm.begin() + 8), rom_bytes(rom_start + 8, 8));
}

TEST_F(CardNatives, LongReadsInPieces) {
    // Longer than two pieces, not a multiple of one, and running past the stored bytes.
    const u32 length = static_cast<u32>(2 * rom_read_chunk + 0x1235);
    const u32 offset = rom_start + rom_size - static_cast<u32>(2 * rom_read_chunk) - 0x2000;
    const auto call = call_native(m, read_rom_with_cpu, {0, 0x02100100, offset, length});
    EXPECT_EQ(call.r0, length);
    GameFs game_fs = open_game_fs(card.content.path());
    const Bytes whole = read_rom_bytes(game_fs, offset, length);
    EXPECT_EQ(whole, rom_bytes(offset, length));
    EXPECT_TRUE(bus_read_bytes(m.bus, 0x02100100, length) == whole);
}

TEST_F(CardNatives, ChipIdStatusAndRefresh) {
    m.boot_chip_id = 0x00000FC2;
    EXPECT_EQ(call_native(m, 0x0201466C, {}).r0, 0xFC2u);
    EXPECT_EQ(m.bus.chip_id, 0xFC2u);
    EXPECT_EQ(call_native(m, 0x020146C4, {}).r0, 0x20u);
    EXPECT_EQ(call_native(m, 0x0201478C, {}).r0, 0u);
}

// A backup request: the common block, the request record and the guest buffer.
constexpr u32 common = 0x02300000;
constexpr u32 record = 0x02300100;
constexpr u32 buffer = 0x02310000;

struct Backup {
    u32 id;
    u32 source;
    u32 destination;
    u32 length;
};

u32 run_request(GuestMachine& m, const Backup& r) {
    bus_write_u32(m.bus, common, record);
    bus_write_u32(m.bus, record + 12, r.source);
    bus_write_u32(m.bus, record + 16, r.destination);
    bus_write_u32(m.bus, record + 20, r.length);
    return call_native(m, request, {common, r.id}).r0;
}

TEST_F(CardNatives, BackupRequests) {
    for (std::size_t i = 0; i < m.save_data.size(); ++i) m.save_data[i] = static_cast<u8>(i * 3);
    const Bytes original = m.save_data;

    // Read, wrapping at the end of the save.
    EXPECT_EQ(run_request(m, {6, 0x7FFFF, buffer, 2}), 1u);
    EXPECT_EQ(bus_read_bytes(m.bus, buffer, 2), (Bytes{original[0x7FFFF], original[0]}));
    EXPECT_EQ(bus_read_u32(m.bus, record), 0u);
    EXPECT_FALSE(m.save_dirty);

    // Verify, equal and different.
    bus_write_bytes(m.bus, buffer, Bytes(original.begin() + 0x100, original.begin() + 0x110));
    bus_write_u32(m.bus, record, 0xEEEE);
    EXPECT_EQ(run_request(m, {9, buffer, 0x100, 0x10}), 1u);
    EXPECT_EQ(bus_read_u32(m.bus, record), 0u);
    bus_write_u8(m.bus, buffer + 0xF, 0x5A);
    EXPECT_EQ(run_request(m, {9, buffer, 0x100, 0x10}), 0u);
    EXPECT_EQ(bus_read_u32(m.bus, record), 1u);
    EXPECT_FALSE(m.save_dirty);

    // Write (and program), with the destination offset wrapping in 32 bits.
    bus_write_bytes(m.bus, buffer, Bytes{0xA1, 0xA2, 0xA3});
    EXPECT_EQ(run_request(m, {7, buffer, 0xFFFFFFFF, 3}), 1u);
    EXPECT_EQ(m.save_data[0x7FFFF], 0xA1);
    EXPECT_EQ(m.save_data[0], 0xA2);
    EXPECT_EQ(m.save_data[1], 0xA3);
    EXPECT_TRUE(m.save_dirty);
    m.save_dirty = false;
    run_request(m, {8, buffer, 0x200, 1});
    EXPECT_EQ(m.save_data[0x200], 0xA1);
    EXPECT_TRUE(m.save_dirty);

    // Erase a range; with length 0 nothing changes, yet the save counts as written.
    m.save_dirty = false;
    const Bytes before = m.save_data;
    run_request(m, {10, 0, 0x300, 0});
    EXPECT_TRUE(m.save_data == before);
    EXPECT_TRUE(m.save_dirty);
    for (const u32 id : {10u, 11u, 15u}) {
        m.save_data[0x400] = m.save_data[0x40F] = m.save_data[0x410] = 0;
        run_request(m, {id, 0, 0x400, 0x10});
        EXPECT_EQ(m.save_data[0x400], 0xFF) << id;
        EXPECT_EQ(m.save_data[0x40F], 0xFF) << id;
        EXPECT_EQ(m.save_data[0x410], 0) << id;
    }

    // Status: a zero byte to the destination, when there is one; writing it does nothing.
    bus_write_u32(m.bus, buffer, 0xFFFFFFFF);
    run_request(m, {13, 0, buffer, 0});
    EXPECT_EQ(bus_read_u32(m.bus, buffer), 0xFFFFFF00u);
    run_request(m, {13, 0, 0, 0});
    run_request(m, {14, buffer, 0x500, 4});
    EXPECT_EQ(bus_read_u8(m.bus, 0), 0u);

    // Erase the whole chip.
    m.save_dirty = false;
    run_request(m, {12, 0, 0, 0});
    EXPECT_TRUE(std::ranges::all_of(m.save_data, [](u8 b) { return b == 0xFF; }));
    EXPECT_TRUE(m.save_dirty);
    EXPECT_TRUE(m.faults.empty());
}

TEST_F(CardNatives, RequestsOutsideTheRangeOnlyMarkTheStatus) {
    const Bytes original = m.save_data;
    for (const u32 id : {0u, 5u, 16u, 0xFFFFFFFFu}) {
        bus_write_u32(m.bus, common + 4, 0xFFFFFFFF);
        bus_write_u32(m.bus, record, 0xEEEE);
        EXPECT_EQ(run_request(m, {id, buffer, 0, 0x10}), 1u) << id;
        EXPECT_EQ(bus_read_u32(m.bus, common + 4), 0xFFFFFFDFu) << id;
        EXPECT_EQ(bus_read_u32(m.bus, record), 0u) << id;
    }
    bus_write_u32(m.bus, common + 4, 0);
    run_request(m, {6, 0, buffer, 0});
    EXPECT_EQ(bus_read_u32(m.bus, common + 4), 2u);
    EXPECT_TRUE(m.save_data == original);
    EXPECT_FALSE(m.save_dirty);
}

// A length past the whole save ends at its end, at once: a corrupt record must not keep the
// game thread going round the save for 4 GiB.
TEST_F(CardNatives, LengthsPastTheSaveEndAtItsEnd) {
    for (std::size_t i = 0; i < m.save_data.size(); ++i) m.save_data[i] = static_cast<u8>(i * 7);
    const Bytes original = m.save_data;
    const u32 large = 0x02100000;  // room for the whole save
    bus_write_u32(m.bus, large + 0x80000 - 0x10, 0xABCDABCD);
    EXPECT_EQ(run_request(m, {6, 0x10, large, 0xFFFFFFF0}), 1u);
    EXPECT_EQ(bus_read_bytes(m.bus, large, 0x80000 - 0x10),
              Bytes(original.begin() + 0x10, original.end()));
    EXPECT_EQ(bus_read_u32(m.bus, large + 0x80000 - 0x10), 0xABCDABCDu);  // not past the end

    // Writes, verifies and erases likewise.
    bus_write_bytes(m.bus, large, Bytes(0x80000, 0x5A));
    EXPECT_EQ(run_request(m, {7, large, 0x7FFF0, 0xFFFFFFFF}), 1u);
    EXPECT_EQ(Bytes(m.save_data.end() - 0x10, m.save_data.end()), Bytes(0x10, 0x5A));
    EXPECT_TRUE(std::equal(original.begin(), original.end() - 0x10, m.save_data.begin()));
    EXPECT_EQ(run_request(m, {9, large, 0x7FFF0, 0xFFFFFFFF}), 1u);
    run_request(m, {10, 0, 0x7FFF8, 0x90000});
    EXPECT_EQ(Bytes(m.save_data.end() - 8, m.save_data.end()), Bytes(8, 0xFF));
    EXPECT_EQ(m.save_data[0], original[0]);
}

TEST_F(CardNatives, AnEmptySaveReadsErasedAndDropsWrites) {
    m.save_data.clear();
    EXPECT_EQ(run_request(m, {6, 0x1234, buffer, 4}), 1u);
    EXPECT_EQ(bus_read_u32(m.bus, buffer), 0xFFFFFFFFu);
    EXPECT_EQ(run_request(m, {7, buffer, 0, 4}), 1u);
    EXPECT_TRUE(m.save_dirty);
    EXPECT_EQ(run_request(m, {9, buffer, 0, 4}), 1u);  // still reads as erased
    bus_write_u8(m.bus, buffer, 0);
    EXPECT_EQ(run_request(m, {9, buffer, 0, 4}), 0u);
    run_request(m, {10, 0, 0, 8});
    run_request(m, {12, 0, 0, 0});
    EXPECT_TRUE(m.save_data.empty());
}

// Game code calls CARDi_ReadRom with its arguments in registers and on the stack, as the game
// does; the bytes it gets are those the developer tool reads from the same content folder.
TEST_F(CardNatives, GameCodeReadsWhatTheToolReads) {
    if (!test::arm_toolchain_available()) GTEST_SKIP() << "arm-none-eabi toolchain missing";
    constexpr u32 program = 0x02120000, destination = 0x02180000, marker = 0x021F0000;
    constexpr u32 offset = rom_start + 0x1234, length = 0x5678;
    bus_write_u32(m.bus, rom_base_variable, 0);
    auto code = test::assemble_arm(fmt::format(R"(
        push {{r4, lr}}
        sub sp, sp, #8
        adr r0, done
        str r0, [sp]
        ldr r0, =0xC0DE
        str r0, [sp, #4]
        mov r0, #1
        ldr r1, ={:#x}
        ldr r2, ={:#x}
        ldr r3, ={:#x}
        ldr r12, =0x02014B40
        blx r12
        add sp, sp, #8
        pop {{r4, pc}}
    done:
        ldr r1, ={:#x}
        str r0, [r1]
        bx lr
        .pool
    )",
                                               offset, destination, length, marker),
                                   program);
    ASSERT_TRUE(code) << code.error().text;
    bus_write_bytes(m.bus, program, *code);
    DecliningHost host;
    std::vector<GuestArg> none;
    EXPECT_EQ(call_guest(m, host, program, none), 1u);
    EXPECT_TRUE(m.faults.empty()) << m.faults.front();
    EXPECT_EQ(bus_read_u32(m.bus, marker), 0xC0DEu);

    const auto run = test::run_program(
        KMDEV_PATH,
        {"rom-read", card.content.path().string(), std::to_string(offset), std::to_string(length)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Bytes read = bus_read_bytes(m.bus, destination, length);
    EXPECT_EQ(std::string(read.begin(), read.end()), run.out);
}

}  // namespace
}  // namespace km
