#include <gtest/gtest.h>

#include "guest/ram.hpp"

namespace km {
namespace {

void put_u64(MemoryBus& bus, u32 address, u64 value) {
    bus_write_u32(bus, address, static_cast<u32>(value));
    bus_write_u32(bus, address + 4, static_cast<u32>(value >> 32));
}

u64 get_u64(const MemoryBus& bus, u32 address) {
    return u64{bus_read_u32(bus, address)} | u64{bus_read_u32(bus, address + 4)} << 32;
}

// --- Division and square root ----------------------------------------------------------------

struct DivCase {
    u32 mode;
    u64 numer;
    u64 denom;
    u64 quotient;
    u64 remainder;
};

TEST(Divider, ModesZeroDivisorsAndOverflow) {
    constexpr u64 min64 = u64{1} << 63;
    const DivCase cases[] = {
        // Mode 0: the low words, results sign-extended.
        {0, static_cast<u64>(-7), 2, 0xFFFFFFFFFFFFFFFD, 0xFFFFFFFFFFFFFFFF},
        {0, 5, 0, 0xFFFFFFFFFFFFFFFF, 5},
        {0, static_cast<u64>(-5), 0, 1, 0xFFFFFFFFFFFFFFFB},
        {0, 0, 0, 0xFFFFFFFFFFFFFFFF, 0},
        {0, 0x80000000, 0xFFFFFFFF, 0x80000000, 0},                    // overflow, not extended
        {0, 0x1'0000'0010, 0x7'0000'0004, 4, 0},                       // high words ignored
        {0, 0x0'FFFF'FFF9, 0x0'0000'0002, 0xFFFFFFFFFFFFFFFD, ~0ull},  // low word is -7
        // Mode 1 (and 3): 64-bit numerator, the low word of the denominator sign-extended.
        {1, 100, 0x0'FFFF'FFFF, static_cast<u64>(-100), 0},
        {3, 100, 0x0'FFFF'FFFF, static_cast<u64>(-100), 0},
        {1, 0x10'0000'0000, 0x5'0000'0000, 0xFFFFFFFFFFFFFFFF, 0x10'0000'0000},  // low word 0
        {1, min64, 0xFFFFFFFF, min64, 0},
        {1, static_cast<u64>(-1000000000000), 7, static_cast<u64>(-142857142857),
         static_cast<u64>(-1)},
        // Mode 2: both 64-bit.
        {2, 100, 0x0'FFFF'FFFF, 0, 100},
        {2, 0x10'0000'0000, 0x1'0000'0000, 0x10, 0},
        {2, static_cast<u64>(-5), 0, 1, static_cast<u64>(-5)},
        {2, min64, ~0ull, min64, 0},
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        bus_write_u16(bus, 0x4000280, c.mode);
        put_u64(bus, 0x4000290, c.numer);
        put_u64(bus, 0x4000298, c.denom);
        EXPECT_EQ(get_u64(bus, 0x40002A0), c.quotient)
            << "mode " << c.mode << " " << std::hex << c.numer << " / " << c.denom;
        EXPECT_EQ(get_u64(bus, 0x40002A8), c.remainder)
            << "mode " << c.mode << " " << std::hex << c.numer << " / " << c.denom;
    }
}

struct SqrtCase {
    u32 control;
    u64 param;
    u32 root;
};

TEST(SquareRoot, ThirtyTwoAndSixtyFourBitParameters) {
    const SqrtCase cases[] = {
        {1, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
        {0, 0x10000, 0x100},
        {0, 0xFFFFFFFF'00010000, 0x100},  // the 32-bit mode ignores the high word
        {0, 0, 0},
        {0, 0xFFFFFFFF, 0xFFFF},
        {1, 0xFFFFFFFE'00000001, 0xFFFFFFFF},  // (2^32 - 1)^2
        {1, 0xFFFFFFFE'00000000, 0xFFFFFFFE},  // one below it
        {1, 0x40000000'00000000, 0x80000000},
        {1, 0x3FFFFFFF'FFFFFFFF, 0x7FFFFFFF},
        {1, 1'000'000'000'000'000'000, 1'000'000'000},
        {1, 999'999'999'999'999'999, 999'999'999},
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        bus_write_u16(bus, 0x40002B0, c.control);
        put_u64(bus, 0x40002B8, c.param);
        EXPECT_EQ(bus_read_u32(bus, 0x40002B4), c.root) << std::hex << c.param;
    }
}

TEST(Divider, ReadWidthsControlBitsAndWrap) {
    MemoryBus bus = new_bare_bus();
    bus_write_u16(bus, 0x4000280, 0x8081);  // mode 1, busy bit written
    bus_write_u16(bus, 0x40002B0, 0x8081);
    put_u64(bus, 0x4000290, 0x1234);
    put_u64(bus, 0x4000298, 0x10);
    EXPECT_EQ(bus_read_u16(bus, 0x4000280), 0x8001u);  // bit 7 reads 0, the rest as written
    EXPECT_EQ(bus_read(bus, 0x40002B0, 1), 0x01u);
    EXPECT_EQ(bus_read(bus, 0x40002A0, 1), 0x23u);  // quotient 0x123
    EXPECT_EQ(bus_read_u16(bus, 0x40002A1), 0x01u);
    EXPECT_EQ(bus_read_u32(bus, 0x40002A8), 0x4u);
    // Byte reads of the bus see the stored bytes only.
    EXPECT_EQ(bus_read_u8(bus, 0x40002A0), 0);
    EXPECT_EQ(bus_read_u8(bus, 0x4000280), 0x81);
    EXPECT_EQ(cpu_read_u8(bus, 0x40002A0), 0u);
    EXPECT_EQ(cpu_read_u16(bus, 0x40002A0), 0x123u);
    // A read that runs past the block wraps to its start.
    bus_write_u8(bus, 0x40002BF, 0xAB);
    EXPECT_EQ(bus_read_u16(bus, 0x40002BF), 0x01ABu);
    // Writes to the results are stored and overridden.
    bus_write_u32(bus, 0x40002A0, 0xDEADBEEF);
    EXPECT_EQ(bus_read_u32(bus, 0x40002A0), 0x123u);
    EXPECT_EQ(bus_read_u8(bus, 0x40002A0), 0xEF);
}

// --- DMA -------------------------------------------------------------------------------------

void fill_ram(MemoryBus& bus, u32 address, u32 count) {
    for (u32 i = 0; i < count; ++i) bus_write_u8(bus, address + i, static_cast<u8>(0x10 + i));
}

void set_channel(MemoryBus& bus, u32 channel, u32 source, u32 destination) {
    bus_write_u32(bus, 0x40000B0 + 12 * channel, source);
    bus_write_u32(bus, 0x40000B4 + 12 * channel, destination);
}

TEST(Dma, WordControlCopiesAtOnce) {
    for (u32 channel = 0; channel < 4; ++channel) {
        MemoryBus bus = new_bare_bus();
        fill_ram(bus, 0x2000000, 20);
        set_channel(bus, channel, 0x2000000, 0x2100000);
        bus_write_u32(bus, 0x40000B8 + 12 * channel, 0x84000004);
        for (u32 i = 0; i < 16; ++i) EXPECT_EQ(bus.main_ram[0x100000 + i], 0x10 + i);
        EXPECT_EQ(bus.main_ram[0x100010], 0);
        EXPECT_EQ(bus_read_u32(bus, 0x40000B8 + 12 * channel), 0x04000004u);
        EXPECT_EQ(bus_read_u32(bus, 0x40000B0 + 12 * channel), 0x2000000u);  // not advanced
        EXPECT_EQ(bus.irq_pending, 0u);

        set_channel(bus, channel, 0x2000000, 0x2200000);
        bus_write_u32(bus, 0x40000B8 + 12 * channel, 0xC4000004);
        EXPECT_EQ(bus.irq_pending, 1u << (8 + channel));
        EXPECT_EQ(bus.main_ram[0x20000F], 0x1F);
    }
}

TEST(Dma, OnlyWritesThatReachTheControlWordStart) {
    struct Case {
        const char* what;
        bool started;
        void (*write)(MemoryBus&);
    };
    const Case cases[] = {
        {"interpreter byte store at 0x40000BB", false,
         [](MemoryBus& b) { cpu_write_u8(b, 0x40000BB, 0x80); }},
        {"interpreter halfword store at 0x40000BA", true,
         [](MemoryBus& b) { cpu_write_u16(b, 0x40000BA, 0x8000); }},
        {"bus byte write at 0x40000BB", true,
         [](MemoryBus& b) { bus_write(b, 0x40000BB, 0x80, 1); }},
        {"SAD of channel 1", false, [](MemoryBus& b) { bus_write_u32(b, 0x40000BC, 0x2000000); }},
        {"high half of channel 1's CNT", true,
         [](MemoryBus& b) { bus_write_u16(b, 0x40000C6, 0x8000); }},
        {"native word store of channel 1's CNT", true,
         [](MemoryBus& b) { native_write_u32(b, 0x40000C4, 0x80000008); }},
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        fill_ram(bus, 0x2000000, 16);
        for (u32 channel = 0; channel < 2; ++channel) {
            set_channel(bus, channel, 0x2000000, 0x2100000);
            // Eight halfword units, the enable bit left for the case to write.
            bus_write_u8(bus, 0x40000B8 + 12 * channel, 8);
        }
        c.write(bus);
        EXPECT_EQ(bus.main_ram[0x100000] == 0x10, c.started) << c.what;
        EXPECT_EQ(bus.main_ram[0x10000F] == 0x1F, c.started) << c.what;
        if (c.started) {  // the enable bit is cleared at the end
            EXPECT_EQ(bus.io_map.get(0x40000BB) & 0x80, 0) << c.what;
            EXPECT_EQ(bus.io_map.get(0x40000C7) & 0x80, 0) << c.what;
        }
    }
}

TEST(Dma, AddressControlAndUnits) {
    struct Case {
        u32 control;  // without the enable bit
        u32 source;   // offsets in main RAM
        u32 destination;
        std::vector<u8> expected;  // destination bytes from offset 0x100 on
    };
    // Source bytes at 0x00-0x0F are 0x10-0x1F.
    const Case cases[] = {
        {0x00000002, 0x0, 0x100, {0x10, 0x11, 0x12, 0x13, 0, 0}},        // halfwords up
        {0x00800002, 0x2, 0x100, {0x12, 0x13, 0x10, 0x11, 0, 0}},        // source down
        {0x01000003, 0x4, 0x100, {0x14, 0x15, 0x14, 0x15, 0x14, 0x15}},  // source fixed
        {0x01800003, 0x4, 0x100, {0x14, 0x15, 0x14, 0x15, 0x14, 0x15}},  // 3 as fixed
        {0x00400003, 0x0, 0x100, {0x14, 0x15, 0, 0, 0, 0}},              // destination fixed
        {0x00600002, 0x0, 0x100, {0x10, 0x11, 0x12, 0x13, 0, 0}},        // 3 counts up
        {0x00200002, 0x0, 0x104, {0, 0, 0x12, 0x13, 0x10, 0x11}},        // destination down
        {0x04000001, 0x1, 0x100, {0x11, 0x12, 0x13, 0x14, 0, 0}},        // unaligned word
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        fill_ram(bus, 0x2000000, 16);
        set_channel(bus, 2, 0x2000000 + c.source, 0x2000000 + c.destination);
        bus_write_u32(bus, 0x40000D0, 0x80000000 | c.control);
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(bus.main_ram[0x100 + i], c.expected[i]) << std::hex << c.control << " " << i;
    }
}

TEST(Dma, GeometryTiming) {
    // MTX_MODE 1 packed in the FIFO form: command word, then its parameter.
    MemoryBus bus = new_bare_bus();
    bus_write_u32(bus, 0x2000000, 0x10);
    bus_write_u32(bus, 0x2000004, 1);
    set_channel(bus, 0, 0x2000000, 0x2100000);  // RAM: ignored for timing 7
    bus_write_u32(bus, 0x40000B8, 0xBC000002);
    EXPECT_EQ(bus.gx.matrix_mode, 1u);
    EXPECT_EQ(bus.main_ram[0x100000], 0);

    // Other timings reach the FIFO and ports through the destination with word units.
    bus_write_u32(bus, 0x2000008, 2);
    set_channel(bus, 1, 0x2000008, 0x4000440);  // MTX_MODE port
    bus_write_u32(bus, 0x40000C4, 0x84400001);
    EXPECT_EQ(bus.gx.matrix_mode, 2u);
    EXPECT_FALSE(bus.io_map.contains(0x4000440));

    bus_write_u32(bus, 0x200000C, 3);
    set_channel(bus, 1, 0x200000C, 0x4000440);
    bus_write_u32(bus, 0x40000C4, 0x80400001);  // halfword units only store
    EXPECT_EQ(bus.gx.matrix_mode, 2u);
    EXPECT_EQ(bus.io_map.get(0x4000440), 3);
}

TEST(Dma, LargeTransfersStayInsideTheMap) {
    MemoryBus bus = new_bare_bus();
    const std::size_t stored = bus.io_map.size();
    // A count of 0 means 0x200000 units; into unmapped space nothing is kept.
    set_channel(bus, 3, 0x2000000, 0x8000000);
    bus_write_u32(bus, 0x40000DC, 0x84000000);
    EXPECT_EQ(bus.io_map.size(), stored + 12);  // the channel's own registers only
    EXPECT_EQ(bus_read_u32(bus, 0x40000DC), 0x04000000u);

    // Through the top of the address space the addresses wrap and the copy goes on in ITCM.
    bus_write_u32(bus, 0x2000000, 0xA1B2C3D4);
    set_channel(bus, 3, 0x2000000, 0xFFFFFFFC);
    bus_write_u32(bus, 0x40000DC, 0x85000002);  // source fixed, 2 words
    EXPECT_EQ(bus_read_u32(bus, 0x0000000), 0xA1B2C3D4u);
    EXPECT_FALSE(bus.io_map.contains(0xFFFFFFFC));
}

// --- Geometry status and results -------------------------------------------------------------

TEST(Gxstat, IdleValueFlagsAndInterruptCondition) {
    MemoryBus bus = new_bare_bus();
    EXPECT_EQ(bus_read_u32(bus, 0x4000600), 0x06000002u);
    bus.gx.box_test = false;
    EXPECT_EQ(bus_read_u32(bus, 0x4000600), 0x06000000u);
    bus.gx.stack_error = true;
    EXPECT_EQ(bus_read_u32(bus, 0x4000600), 0x06008000u);

    bus_write_u32(bus, 0x4000600, 0x40000000);
    EXPECT_TRUE(bus.gx_fifo_irq);
    EXPECT_EQ(bus_read_u32(bus, 0x4000600), 0x46008000u);
    EXPECT_EQ(bus_read_u16(bus, 0x4000602), 0x4600u);
    EXPECT_EQ(bus_read(bus, 0x4000601, 1), 0x80u);
    bus_write_u32(bus, 0x4000600, 0);
    EXPECT_FALSE(bus.gx_fifo_irq);
    bus_write(bus, 0x4000603, 0x80, 1);
    EXPECT_TRUE(bus.gx_fifo_irq);
    bus_write_u16(bus, 0x4000600, 0);  // does not reach the top byte
    EXPECT_TRUE(bus.gx_fifo_irq);
    cpu_write_u8(bus, 0x4000603, 0);  // the interpreter's byte stores only store
    EXPECT_TRUE(bus.gx_fifo_irq);
    EXPECT_EQ(bus_read_u32(bus, 0x4000600), 0x06008000u);
}

TEST(GeometryResults, TestsAndMatrices) {
    MemoryBus bus = new_bare_bus();
    bus.gx.vec_test_xy = 0x0FFF'F001;  // x = 0xF001, y = 0x0FFF
    bus.gx.vec_test_z = 0x1234;
    bus.gx.pos_test = {-1, 2, 3, 0x1000};
    EXPECT_EQ(bus_read_u32(bus, 0x4000632), 0x0FFFu);
    EXPECT_EQ(bus_read_u16(bus, 0x4000630), 0xF001u);
    EXPECT_EQ(bus_read_u32(bus, 0x4000634), 0x1234u);
    EXPECT_EQ(bus_read_u32(bus, 0x4000620), 0xFFFFFFFFu);
    EXPECT_EQ(bus_read_u32(bus, 0x400062C), 0x1000u);
    EXPECT_EQ(bus_read(bus, 0x400062D, 1), 0x10u);

    bus.gx.projection = gx_identity();
    bus.gx.projection[0] = 2;
    bus.gx.position = gx_identity();
    bus.gx.position[12] = -0.5;  // translation x
    bus.gx.clip_valid = false;
    EXPECT_EQ(bus_read_u32(bus, 0x4000640), 0x2000u);      // row 0, column 0
    EXPECT_EQ(bus_read_u32(bus, 0x4000670), 0xFFFFF000u);  // row 3, column 0: -0.5 x 2
    EXPECT_EQ(bus_read_u32(bus, 0x400067C), 0x1000u);
    EXPECT_EQ(bus_read_u32(bus, 0x4000644), 0u);

    bus.gx.vector = gx_identity();
    bus.gx.vector[6] = -1.0 / 8192;  // row 1, column 2: half a unit, rounded away from zero
    EXPECT_EQ(bus_read_u32(bus, 0x4000680), 0x1000u);
    EXPECT_EQ(bus_read_u32(bus, 0x4000690), 0x1000u);      // k = 4
    EXPECT_EQ(bus_read_u32(bus, 0x4000694), 0xFFFFFFFFu);  // k = 5
    EXPECT_EQ(bus_read_u32(bus, 0x40006A0), 0x1000u);
    EXPECT_EQ(bus_read_u16(bus, 0x40006A2), 0u);

    // 0x4000638-0x400063F and everything past the vector matrix hold plain bytes.
    bus_write_u32(bus, 0x4000638, 0x55667788);
    EXPECT_EQ(bus_read_u32(bus, 0x4000638), 0x55667788u);
    bus_write_u32(bus, 0x40006A4, 0x11);
    EXPECT_EQ(bus_read_u32(bus, 0x40006A4), 0x11u);
    // Result writes are stored and overridden.
    bus_write_u32(bus, 0x4000680, 7);
    EXPECT_EQ(bus_read_u32(bus, 0x4000680), 0x1000u);
}

// --- Timer 0 ---------------------------------------------------------------------------------

TEST(Timer, StartFlag) {
    struct Case {
        const char* what;
        bool started;
        void (*write)(MemoryBus&);
    };
    const Case cases[] = {
        {"word with the start bit", true,
         [](MemoryBus& b) { bus_write_u32(b, 0x4000100, 0x00800000); }},
        {"halfword with the start bit", true,
         [](MemoryBus& b) { bus_write_u16(b, 0x4000102, 0x00C1); }},
        {"word without it", false, [](MemoryBus& b) { bus_write_u32(b, 0x4000100, 0x007F0000); }},
        {"reload half after the bit was stored", false,
         [](MemoryBus& b) {
             bus_write_u8(b, 0x4000102, 0x80);
             bus_write_u16(b, 0x4000100, 0x1234);
         }},
        {"interpreter byte store", false, [](MemoryBus& b) { cpu_write_u8(b, 0x4000102, 0x80); }},
        {"word beginning before the register", false,
         [](MemoryBus& b) { bus_write_u32(b, 0x40000FF, 0x80000000); }},
        {"timer 1", false, [](MemoryBus& b) { bus_write_u32(b, 0x4000104, 0x00800000); }},
    };
    for (const auto& c : cases) {
        MemoryBus bus = new_bare_bus();
        c.write(bus);
        EXPECT_EQ(bus.timer_started, c.started) << c.what;
    }
}

}  // namespace
}  // namespace km
