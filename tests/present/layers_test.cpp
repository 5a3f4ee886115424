// Whole layers: text planes against the map and the screen, reads past the background VRAM,
// extended-palette slots, sprite images, plane keys and descriptions.

#include <gtest/gtest.h>

#include <string>

#include "present/layers.hpp"
#include "present/ppu.hpp"
#include "present/ppu_rig.hpp"

namespace km {
namespace {

using test::PpuRig;

struct Random {
    u32 seed;
    u32 next() {
        seed = seed * 1103515245 + 12345;
        return seed >> 16;
    }
};

// FNV-1a 64, written here independently of the key code.
u64 reference_fnv(const std::vector<u8>& bytes) {
    u64 h = 14695981039346656037ull;
    for (u8 b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The first (x, y) where the plane differs from `expected`, or "".
template <class Expected>
std::string first_difference(const PlaneBitmap& plane, Expected expected) {
    for (u32 y = 0; y < plane.height; ++y)
        for (u32 x = 0; x < plane.width; ++x) {
            const u16 got = plane.pixels[y * plane.width + x];
            const u16 want = expected(x, y);
            if (got != want) return fmt::format("({}, {}): {:#06x}, not {:#06x}", x, y, got, want);
        }
    return "";
}

TEST(Layers, TextPlaneIsTheWholeMapAndMatchesTheScreen) {
    struct Case {
        u32 engine, bg, size, colours_256, extended, cnt13;
        u64 width, height;
    };
    const Case cases[] = {
        {0, 1, 0, 0, 0, 0, 256, 256}, {0, 2, 1, 1, 0, 0, 512, 256}, {1, 3, 2, 0, 0, 0, 256, 512},
        {0, 0, 3, 1, 1, 1, 512, 512}, {1, 1, 3, 1, 1, 0, 512, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("engine {} BG {} size {}", c.engine, c.bg, c.size));
        PpuRig rig;
        Random random{c.engine * 100 + c.size};
        rig.dispcnt(c.engine, 0x10000 | 0x100u << c.bg | c.extended << 30);
        // Characters at 0x4000, the map at 0: up to four blocks of 0x800 bytes.
        rig.reg(c.engine, 0x08 + 2 * c.bg,
                1 << 2 | c.colours_256 << 7 | c.cnt13 << 13 | c.size << 14);
        const u32 vram = PpuRig::bg_vram(c.engine);
        for (u32 i = 0; i < 0x2000; i += 2) rig.w16(vram + i, random.next());
        // 1024 tiles; a quarter of the texels transparent.
        for (u32 i = 0; i < 0x10000; ++i)
            rig.w8(vram + 0x4000 + i, random.next() % 4 == 0 ? 0 : random.next());
        for (u32 i = 0; i < 256; ++i) rig.bg_colour(c.engine, i, random.next() & 0x7FFF);
        if (c.extended) {
            // E: engine A extended palettes; H: engine B's.
            const u32 bank = c.engine == 0 ? 4 : 7;
            rig.w8(vramcnt_addresses[bank], c.engine == 0 ? 0x84 : 0x82);
            for (u8& b : rig.bus.vram.banks[bank]) b = static_cast<u8>(random.next());
        }

        const auto plane = extract_bg_plane(rig.bus, c.engine, c.bg);
        ASSERT_TRUE(plane);
        EXPECT_EQ(plane->width, c.width);
        EXPECT_EQ(plane->height, c.height);
        ASSERT_EQ(plane->pixels.size(), c.width * c.height);
        const EngineFrame frame = prepare_engine(rig.bus, c.engine);
        EXPECT_EQ(first_difference(*plane,
                                   [&](u32 x, u32 y) -> u16 {
                                       const auto texel = text_bg_texel(frame, c.bg, x, y);
                                       return texel ? *texel | 0x8000 : 0;
                                   }),
                  "");

        // At scroll 0 the screen is the plane's top-left corner over the backdrop.
        const auto screen = compose_screen_native(rig.bus, c.engine);
        const u16 backdrop = read_engine_palette_colour(rig.bus, c.engine, 0, 0);
        for (u32 y = 0; y < screen_height; ++y)
            for (u32 x = 0; x < screen_width; ++x) {
                const u16 p = plane->pixels[y * plane->width + x];
                ASSERT_EQ(test::rgba_at(screen, x, y), test::rgba_of(p ? p : backdrop))
                    << x << "," << y;
            }
    }
}

TEST(Layers, ExtendedPaletteSlotOfTextPlanes) {
    struct Case {
        u32 bg, cnt13, slot;
    };
    const Case cases[] = {{0, 1, 2}, {1, 1, 3}, {0, 0, 0}, {1, 0, 1}, {2, 1, 2}, {3, 0, 3}};
    for (const Case& c : cases) {
        PpuRig rig;
        rig.w8(0x4000244, 0x84);  // E: engine A background extended palettes
        rig.dispcnt(0, 0x10000 | 0x100u << c.bg | 1u << 30);
        rig.reg(0, 0x08 + 2 * c.bg, 0x80 | 1 << 2 | c.cnt13 << 13);
        rig.fill8(0x6004000 + 64, 5, 64);  // tile 1: index 5
        rig.w16(0x6000000, 1 | 1 << 12);   // palette 1
        // Slot s, palette 1, index 5 is at 8192 s + 512 + 10 of bank E.
        for (u32 s = 0; s < 4; ++s) rig.bus.vram.banks[4][8192 * s + 512 + 10] = 100 + s;
        const auto plane = extract_bg_plane(rig.bus, 0, c.bg);
        ASSERT_TRUE(plane);
        EXPECT_EQ(plane->pixels[0], (100 + c.slot) | 0x8000) << "BG" << c.bg;
        EXPECT_EQ(plane->pixels[8], 0) << "BG" << c.bg;  // tile 0 is empty
    }
}

TEST(Layers, ReadsPastTheBackgroundVramAreZero) {
    // Engine A's background VRAM is 0x80000 bytes. Banks A to D fill it; the bus repeats it
    // beyond, the plane does not.
    PpuRig rig(false);
    for (u32 bank = 0; bank < 4; ++bank) rig.w8(vramcnt_addresses[bank], 0x81 | bank << 3);
    // A 64 x 32 map at 0x7F800: its second block, 0x80000, is past the end and reads as entries
    // of 0, tile 0. The left block names tile 1, which is empty.
    rig.dispcnt(0, 0x10000 | 0x200 | 7u << 27);
    rig.reg(0, 0x0A, 31 << 8 | 1 << 14);
    for (u32 i = 0; i < 0x800; i += 2) rig.w16(0x607F800 + i, 1);
    rig.fill8(0x6000000, 0x11, 32);  // tile 0: index 1
    rig.bg_colour(0, 1, 0x1234);
    auto plane = extract_bg_plane(rig.bus, 0, 1);
    ASSERT_TRUE(plane);
    EXPECT_EQ(first_difference(*plane, [](u32 x, u32) -> u16 { return x < 256 ? 0 : 0x9234; }), "");

    // Characters at 0xAC000 lie past the end: every texel is transparent, although the bus
    // shows the bytes of 0x2C000 there.
    rig.dispcnt(0, 0x10000 | 0x200 | 7u << 24);
    rig.reg(0, 0x0A, 15 << 2);
    rig.fill8(0x602C000, 0x11, 32);
    ASSERT_EQ(bus_read_u8(rig.bus, 0x60AC000), 0x11);
    plane = extract_bg_plane(rig.bus, 0, 1);
    ASSERT_TRUE(plane);
    EXPECT_EQ(first_difference(*plane, [](u32, u32) -> u16 { return 0; }), "");
}

TEST(Layers, WhatEachBackgroundGives) {
    struct Case {
        u32 engine, dispcnt, bg, cnt;
        i32 pa, pd;
        const char* description;
        u64 width, height;  // 0: no plane
        bool key;
    };
    const u32 on = 0x10000;
    const Case cases[] = {
        {0, on, 1, 0, 256, 256, "off", 0, 0, false},
        {0, on | 0x108, 0, 0, 256, 256, "3D", 0, 0, true},
        {1, on | 0x108, 0, 0, 256, 256, "text 256x256, 16 colours", 256, 256, true},
        {0, on | 0x402, 2, 0, 256, 256, "affine tiles", 0, 0, false},
        {0, on | 0x402, 2, 0, 256, 255, "affine tiles, scaled", 0, 0, false},
        {1, on | 0x801, 3, 1 << 14, 256, 256, "affine tiles", 0, 0, false},
        {0, on | 0x805, 3, 0, 256, 256, "extended tiles", 0, 0, false},
        {0, on | 0x805, 3, 0x80 | 2 << 14, 256, 256, "256-colour bitmap 512x256", 0, 0, false},
        {1, on | 0x405, 2, 0x84 | 3 << 14, 512, 256, "direct-colour bitmap 512x512, scaled", 0, 0,
         false},
        {0, on | 0x200, 1, 1 << 14, 0, 0, "text 512x256, 16 colours", 512, 256, true},
        {1, on | 0x400, 2, 0x80 | 2 << 14, 0, 0, "text 256x512, 256 colours", 256, 512, true},
        {0, on | 0x406, 2, 3 << 14, 0, 0, "text 512x512, 16 colours", 512, 512, true},
    };
    for (const Case& c : cases) {
        PpuRig rig;
        rig.dispcnt(c.engine, c.dispcnt);
        rig.reg(c.engine, 0x08 + 2 * c.bg, c.cnt);
        const u32 params = c.bg == 2 ? 0x20 : 0x30;
        rig.reg(c.engine, params, static_cast<u32>(c.pa) & 0xFFFF);
        rig.reg(c.engine, params + 6, static_cast<u32>(c.pd) & 0xFFFF);
        EXPECT_EQ(describe_plane(rig.bus, c.engine, c.bg), c.description);
        const auto plane = extract_bg_plane(rig.bus, c.engine, c.bg);
        EXPECT_EQ(plane.has_value(), c.width != 0) << c.description;
        if (plane) {
            EXPECT_EQ(plane->width, c.width) << c.description;
            EXPECT_EQ(plane->height, c.height) << c.description;
        }
        EXPECT_EQ(plane_index_key(rig.bus, c.engine, c.bg).has_value(), c.key) << c.description;
    }
}

TEST(Layers, PlaneKeysHashTheBasesWithEngineOffsets) {
    struct Case {
        u32 engine, dispcnt_extra, screen_at, chars_at;
    };
    // Engine A: screen base 3 * 0x800 + 64 KiB, character base 2 * 0x4000 + 64 KiB. Engine B
    // ignores DISPCNT's offsets.
    const Case cases[] = {{0, 1u << 24 | 1u << 27, 0x11800, 0x18000},
                          {0, 0, 0x1800, 0x8000},
                          {1, 1u << 24 | 1u << 27, 0x1800, 0x8000}};
    for (const Case& c : cases) {
        PpuRig rig;
        rig.dispcnt(c.engine, 0x10000 | 0x100 | c.dispcnt_extra);
        rig.reg(c.engine, 0x08, 3 << 8 | 2 << 2);
        const u32 vram = PpuRig::bg_vram(c.engine);
        std::vector<u8> screen(512), chars(256);
        for (u32 i = 0; i < 512; ++i) screen[i] = static_cast<u8>(i * 7 + 3);
        for (u32 i = 0; i < 256; ++i) chars[i] = static_cast<u8>(i * 3 + 1);
        for (u32 i = 0; i < 512; ++i) rig.w8(vram + c.screen_at + i, screen[i]);
        for (u32 i = 0; i < 256; ++i) rig.w8(vram + c.chars_at + i, chars[i]);
        // The bytes just after the keyed runs do not count.
        rig.w8(vram + c.screen_at + 512, 0xEE);
        rig.w8(vram + c.chars_at + 256, 0xEE);
        const auto key = plane_index_key(rig.bus, c.engine, 0);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->screen, reference_fnv(screen)) << c.engine << " " << c.dispcnt_extra;
        EXPECT_EQ(key->characters, reference_fnv(chars)) << c.engine << " " << c.dispcnt_extra;
    }
}

TEST(Layers, SpritesOfTheKindsTakenInOamOrder) {
    PpuRig rig;
    rig.dispcnt(1, 0x10000 | 1 << 12 | 1 << 4);  // engine B, one-dimensional tiles
    for (u32 i = 1; i < 256; ++i) rig.obj_colour(1, i, i);
    // 256 bytes of sprite VRAM with index = offset, wrapping past 255 to 1.
    for (u32 i = 0; i < 0x1000; ++i) rig.w8(0x6600000 + i, i % 255 + 1);
    for (u32 i = 0; i < 128; ++i) rig.oam(1, i, 0x200, 0, 0);  // hidden
    constexpr u32 colours_256 = 1 << 13, wide = 1 << 14, tall = 2 << 14;
    rig.oam(1, 3, 0x100, 0, 0);          // affine
    rig.oam(1, 4, 0x300, 0, 0);          // affine, double size
    rig.oam(1, 5, 3u << 14, 0, 0);       // shape 3
    rig.oam(1, 6, 2 << 10, 0, 0);        // OBJ window
    rig.oam(1, 7, 3 << 10, 0, 1 << 12);  // bitmap
    rig.oam(1, 9, 20, 300, 2);           // 8 x 8, 16 colours, off screen at x 300
    rig.oam(1, 40, 1 << 10 | colours_256 | wide | 200, 0x3000 | 1 << 14, 4);  // 32 x 8, flips
    rig.oam(1, 41, tall, 1 << 14, 1 | 3 << 12);                               // 8 x 32, palette 3

    auto sprites = collect_sprites(rig.bus, 1);
    ASSERT_EQ(sprites.size(), 3u);
    struct Expected {
        u32 oam_index;
        u64 width, height;
    };
    const Expected expected[] = {{9, 8, 8}, {40, 32, 8}, {41, 8, 32}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sprites[i].oam_index, expected[i].oam_index);
        EXPECT_EQ(sprites[i].width, expected[i].width);
        EXPECT_EQ(sprites[i].height, expected[i].height);
    }
    // 16 colours: texel (tx, ty) of tile 2 is a nibble of byte 64 + 4 ty + tx / 2, whose value is
    // 65 + 4 ty + tx / 2; sprite palette 0.
    const auto nibble = [](u32 byte, u32 tx) { return tx & 1 ? byte >> 4 : byte & 15; };
    const auto& small = sprites[0].pixels;
    EXPECT_EQ(small[0], nibble(65, 0) | 0x8000);
    EXPECT_EQ(small[3 * 8 + 5], nibble(65 + 12 + 2, 5) | 0x8000);
    // 256 colours, not flipped although attr1 asks for both flips: texel (tx, ty) of tile 4 is at
    // 128 + 64 (tx / 8) + 8 ty + tx % 8.
    const auto& flipped = sprites[1].pixels;
    for (u32 ty : {0u, 7u})
        for (u32 tx : {0u, 9u, 31u})
            EXPECT_EQ(flipped[ty * 32 + tx],
                      ((128 + 64 * (tx / 8) + 8 * ty + tx % 8) % 255 + 1) | 0x8000)
                << tx << "," << ty;
    // Palette 3 of 16 colours: entry 48 + index.
    const auto& tall_one = sprites[2].pixels;
    EXPECT_EQ(tall_one[0], (48 + nibble(33, 0)) | 0x8000);
    EXPECT_EQ(tall_one[8 * 31 + 7], (48 + nibble((32 + 3 * 32 + 28 + 3) % 255 + 1, 7)) | 0x8000);

    // A transparent texel is 0; sprites off give nothing.
    rig.w8(0x6600000 + 64, 0x10);
    EXPECT_EQ(collect_sprites(rig.bus, 1)[0].pixels[0], 0);
    rig.dispcnt(1, 0x10000 | 1 << 4);
    EXPECT_TRUE(collect_sprites(rig.bus, 1).empty());
}

}  // namespace
}  // namespace km
