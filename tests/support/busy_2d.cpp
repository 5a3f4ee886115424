/*
 * Fills a bare memory bus with one fixed scene for both 2D engines. The bank controls are set
 * first, then for each engine the registers, tile maps, tile data, sprite data, palette and sprite
 * attributes. All content comes from one linear congruential generator with a fixed seed, so every
 * call builds the same bytes as long as the order of next() calls stays the same.
 */
#include "support/busy_2d.hpp"

namespace km::test {
namespace {

void w16(MemoryBus& bus, u32 address, u32 value) {
    bus_write(bus, address, value, 2);
}

}  // namespace

MemoryBus make_busy_2d_bus() {
    MemoryBus bus = new_bare_bus();
    bus_write_u8(bus, 0x4000240, 0x81);  // A: engine A backgrounds
    bus_write_u8(bus, 0x4000244, 0x82);  // E: engine A sprites
    bus_write_u8(bus, 0x4000242, 0x84);  // C: engine B backgrounds
    bus_write_u8(bus, 0x4000243, 0x84);  // D: engine B sprites
    bus_write(bus, 0x4000304, 0x8003, 2);
    u32 seed = 12345;
    const auto next = [&] {
        seed = seed * 1103515245 + 12345;
        return seed >> 16;
    };
    for (u32 engine = 0; engine < 2; ++engine) {
        const u32 reg = engine == 0 ? 0x4000000 : 0x4001000;
        const u32 bg_vram = engine == 0 ? 0x6000000 : 0x6200000;
        const u32 obj_vram = engine == 0 ? 0x6400000 : 0x6600000;
        // Mode 0, all four backgrounds, sprites with 1D mapping, windows 0 and 1.
        bus_write(bus, reg, 0x10000 | 0x0F00 | 0x1000 | 0x10 | 0x6000, 4);
        for (u32 n = 0; n < 4; ++n) {
            // Characters at 0x8000 (16 KiB units: 2), maps at n * 0x800.
            const u32 colours_256 = n == 3 ? 0x80 : 0;
            // The low two bits get 3 - n, reversing their order across the backgrounds, and bit 7
            // is set on background 3 only. n << 8 selects map block n, which matches where the map
            // loop below writes at n × 0x800.
            w16(bus, reg + 0x08 + 2 * n, (3 - n) | 2 << 2 | colours_256 | n << 8);
            w16(bus, reg + 0x10 + 4 * n, 13 * n);
            w16(bus, reg + 0x12 + 4 * n, 7 * n);
            // 1024 two-byte entries fill one 0x800-byte map block exactly. Each entry gets a
            // random value below 64 in its low bits and a random 0 to 15 in bits 12 to 15.
            for (u32 i = 0; i < 1024; ++i)
                w16(bus, bg_vram + n * 0x800 + 2 * i, (next() % 64) | (next() % 16) << 12);
        }
        for (u32 i = 0; i < 0x4000; ++i)
            bus_write_u8(bus, bg_vram + 0x8000 + i, static_cast<u8>(next()));
        for (u32 i = 0; i < 0x8000; ++i) bus_write_u8(bus, obj_vram + i, static_cast<u8>(next()));
        for (u32 i = 0; i < 512; ++i) w16(bus, 0x5000000 + 0x400 * engine + 2 * i, next() & 0x7FFF);
        for (u32 i = 0; i < 128; ++i) {
            const u32 oam = 0x7000000 + 0x400 * engine + 8 * i;
            const u32 mode = i % 4 == 0 ? 1 : 0;
            w16(bus, oam, (next() % 192) | mode << 10 | (i % 3 == 0 ? 0x2000 : 0));
            w16(bus, oam + 2, (next() % 256) | 1 << 14);  // 16 x 16
            w16(bus, oam + 4, (next() % 256) | (i % 4) << 10 | (i % 16) << 12);
        }
        w16(bus, reg + 0x40, 0x10A0);
        w16(bus, reg + 0x44, 0x2090);
        w16(bus, reg + 0x42, 0x80F0);
        w16(bus, reg + 0x46, 0x40B0);
        w16(bus, reg + 0x48, 0x1F3F);
        w16(bus, reg + 0x4A, 0x3F37);
        w16(bus, reg + 0x50, 0x0F41 | 0x3E00);
        w16(bus, reg + 0x52, 0x0A06);
        w16(bus, reg + 0x6C, 0x4004);
    }
    return bus;
}

}  // namespace km::test
