// Background layers: the kind table, text maps with scrolling, blocks, flips and palettes,
// affine and bitmap backgrounds, and the 3D layer as BG0.

#include <gtest/gtest.h>

#include "present/ppu.hpp"
#include "present/ppu_rig.hpp"
// For the renderer's own rows and for turning kernels off; the vectors in its signatures pass
// only between the library's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#include "present/ppu_internal.hpp"
#pragma GCC diagnostic pop

namespace km {
namespace {

using test::at;
using test::bgr;
using test::PpuRig;

// Colour of standard palette entry i in these scenes.
u16 colour_of(u32 i) {
    return bgr(i & 31, 31 - (i & 31), (i >> 5) & 31);
}

// A text background scene: screen base 0, character base 0x4000, 16-colour tiles 1-15 each
// filled with their own number, palette entry i = colour_of(i), backdrop black.
struct TextScene {
    PpuRig rig;
    u32 engine;
    u32 bg;

    TextScene(u32 engine_, u32 bg_, u32 size_bits = 0, u32 dispcnt_extra = 0)
        : engine(engine_), bg(bg_) {
        rig.dispcnt(engine, 0x10000 | (0x100u << bg) | dispcnt_extra);
        rig.reg(engine, 0x08 + 2 * bg, (1 << 2) | (size_bits << 14));
        const u32 vram = PpuRig::bg_vram(engine);
        for (u32 t = 1; t < 16; ++t) rig.fill8(vram + 0x4000 + 32 * t, t | t << 4, 32);
        for (u32 i = 1; i < 256; ++i) rig.bg_colour(engine, i, colour_of(i));
    }
    void entry(u32 offset, u32 value) { rig.w16(PpuRig::bg_vram(engine) + offset, value); }
    void scroll(u32 h, u32 v) {
        rig.reg(engine, 0x10 + 4 * bg, h);
        rig.reg(engine, 0x12 + 4 * bg, v);
    }
};

TEST(PpuBg, KindTableByMode) {
    const BgKind T = BgKind::Text, A = BgKind::Affine, E = BgKind::Extended;
    const BgKind expected[8][4] = {{T, T, T, T}, {T, T, T, A}, {T, T, A, A}, {T, T, T, E},
                                   {T, T, A, E}, {T, T, E, E}, {T, T, T, T}, {T, T, T, T}};
    for (u32 mode = 0; mode < 8; ++mode)
        for (u32 bg = 0; bg < 4; ++bg)
            EXPECT_EQ(bg_kind(mode, bg), expected[mode][bg]) << "mode " << mode << " BG" << bg;
}

TEST(PpuBg, TextScrollUsesNineBits) {
    struct Case {
        u32 hofs, vofs, x, y, tile;  // tile 0: backdrop
    };
    const Case cases[] = {
        {0, 0, 0, 0, 1},      {0, 0, 8, 0, 2},      {0, 0, 0, 8, 3},      {0, 0, 16, 0, 0},
        {0xFE00, 0, 8, 0, 2}, {0x1FF, 0, 0, 0, 0},  {0x1FF, 0, 1, 0, 1},  {0x1FF, 0, 9, 0, 2},
        {0, 0x1FF, 0, 1, 1},  {0, 0xFFFF, 0, 9, 3}, {0x7E08, 0, 0, 0, 2}, {4, 4, 0, 4, 3},
    };
    for (const Case& c : cases) {
        TextScene s(0, 1);
        s.entry(0, 1);   // cell (0, 0)
        s.entry(2, 2);   // cell (1, 0)
        s.entry(64, 3);  // cell (0, 1)
        s.scroll(c.hofs, c.vofs);
        const auto picture = s.rig.render(0);
        EXPECT_EQ(at(picture, c.x, c.y), c.tile ? colour_of(c.tile) : 0)
            << c.hofs << "," << c.vofs << " at " << c.x << "," << c.y;
    }
}

TEST(PpuBg, TextMapBlocks) {
    struct Case {
        u32 size, hofs, vofs, tile;
    };
    // Tiles 4 to 7 at the first cell of the blocks at +0, +0x800, +0x1000, +0x1800.
    const Case cases[] = {
        {1, 256, 0, 5}, {1, 0, 0, 4},   {1, 0, 256, 4},  // 64 x 32: one block row
        {2, 0, 256, 5}, {2, 256, 0, 4},                  // 32 x 64: second block below
        {3, 0, 0, 4},   {3, 256, 0, 5}, {3, 0, 256, 6}, {3, 256, 256, 7},
    };
    for (const Case& c : cases) {
        TextScene s(0, 0, c.size);
        for (u32 b = 0; b < 4; ++b) s.entry(0x800 * b, 4 + b);
        s.scroll(c.hofs, c.vofs);
        EXPECT_EQ(at(s.rig.render(0), 0, 0), colour_of(c.tile))
            << "size " << c.size << " scroll " << c.hofs << "," << c.vofs;
    }
}

TEST(PpuBg, TextFlipsAnd256Colours) {
    // One 256-colour tile whose texel (tx, ty) has index 1 + tx + 8 * ty.
    struct Case {
        u32 flips, x, y, tx, ty;
    };
    const Case cases[] = {{0, 1, 2, 1, 2}, {1, 1, 2, 6, 2}, {2, 1, 2, 1, 5}, {3, 0, 0, 7, 7}};
    for (const Case& c : cases) {
        PpuRig rig;
        rig.dispcnt(0, 0x10000 | 0x100);
        rig.reg(0, 0x08, 0x80 | (1 << 2));
        for (u32 i = 0; i < 64; ++i) rig.w8(0x6004000 + 64 + i, 1 + i);
        rig.w16(0x6000000, 1 | c.flips << 10);
        for (u32 i = 1; i < 256; ++i) rig.bg_colour(0, i, colour_of(i));
        EXPECT_EQ(at(rig.render(0), c.x, c.y), colour_of(1 + c.tx + 8 * c.ty)) << c.flips;
    }
}

TEST(PpuBg, ExtendedPaletteSlots) {
    struct Case {
        u32 bg, mode, cnt13, slot;
    };
    const Case cases[] = {{0, 0, 1, 2}, {1, 0, 1, 3}, {0, 0, 0, 0},
                          {1, 0, 0, 1}, {2, 0, 1, 2}, {3, 0, 1, 3}};
    for (const Case& c : cases) {
        PpuRig rig;
        rig.w8(0x4000244, 0x84);  // bank E: engine A background extended palettes
        rig.dispcnt(0, 0x10000 | (0x100u << c.bg) | c.mode | 1u << 30);
        rig.reg(0, 0x08 + 2 * c.bg, 0x80 | (1 << 2) | c.cnt13 << 13);
        rig.fill8(0x6004000 + 64, 5, 64);  // tile 1: index 5
        rig.w16(0x6000000, 1 | 1 << 12);   // palette 1
        // Slot s, palette 1, index 5 lives at 8192 s + 512 + 10 of bank E.
        for (u32 s = 0; s < 4; ++s) rig.bus.vram.banks[4][8192 * s + 512 + 10] = 100 + s;
        EXPECT_EQ(at(rig.render(0), 0, 0), 100 + c.slot) << "BG" << c.bg;
    }
}

TEST(PpuBg, EngineOffsetsOfDispcnt) {
    struct Case {
        u32 engine, dispcnt_extra;
        bool moved;
    };
    // Engine A: bits 24-26 move the character base by 64 KiB, bits 27-29 the screen base.
    // Engine B ignores both.
    const Case cases[] = {
        {0, 0, false}, {0, 1u << 24 | 1u << 27, true}, {1, 0, false}, {1, 0x3Fu << 24, false}};
    for (const Case& c : cases) {
        TextScene s(c.engine, 0, 0, c.dispcnt_extra);
        s.entry(0, 1);
        const u32 vram = PpuRig::bg_vram(c.engine);
        if (c.engine == 0) {
            s.rig.w16(vram + 0x10000, 2);                // moved screen entry: tile 2
            s.rig.fill8(vram + 0x14000 + 64, 0x33, 32);  // moved tile 2: index 3
        }
        EXPECT_EQ(at(s.rig.render(c.engine), 0, 0), colour_of(c.moved ? 3 : 1))
            << "engine " << c.engine;
    }
}

TEST(PpuBg, UnmappedVramIsTransparent) {
    TextScene s(0, 0);
    s.entry(0, 1);
    s.rig.bg_colour(0, 0, 0x1234);
    ASSERT_EQ(at(s.rig.render(0), 0, 0), colour_of(1));
    s.rig.w8(0x4000240, 0);  // bank A off
    EXPECT_EQ(at(s.rig.render(0), 0, 0), 0x1234);
}

TEST(PpuBg, ModeSixDrawsBg2AsText) {
    TextScene s(0, 2, 0, 6);
    s.entry(0, 1);
    EXPECT_EQ(at(s.rig.render(0), 0, 0), colour_of(1));
    EXPECT_EQ(render_bg_row(prepare_engine(s.rig.bus, 0), 2, 0)[0].kind, PixelKind::PlanePixel);
}

// BG2 as a plain affine background (mode 2), 128 x 128: 8-bit map at 0, tile 1 of index 1 and
// tile 2 of index 2 at 0x4000.
struct AffineScene {
    PpuRig rig;
    AffineScene(bool wrap, i32 x0, i32 y0, i32 pa) {
        rig.dispcnt(0, 0x10000 | 0x400 | 2);
        rig.reg(0, 0x0C, (1 << 2) | (wrap ? 0x2000 : 0));
        rig.fill8(0x6004000 + 64, 1, 64);
        rig.fill8(0x6004000 + 128, 2, 64);
        rig.w8(0x6000000, 1);        // cell (0, 0)
        rig.w8(0x6000000 + 255, 2);  // cell (15, 15)
        rig.reg(0, 0x20, static_cast<u32>(pa));
        rig.reg(0, 0x26, 256);
        rig.w32(0x4000028, static_cast<u32>(x0) & 0x0FFFFFFF);
        rig.w32(0x400002C, static_cast<u32>(y0) & 0x0FFFFFFF);
        rig.bg_colour(0, 0, 0x7C00);
        rig.bg_colour(0, 1, 0x001F);
        rig.bg_colour(0, 2, 0x03E0);
    }
};

TEST(PpuBg, AffineWrapAndBounds) {
    struct Case {
        bool wrap;
        i32 x0, y0, pa;
        u32 x, y;
        u16 expected;
    };
    const Case cases[] = {
        {false, 0, 0, 256, 0, 0, 0x001F},       {false, 0, 0, 256, 8, 0, 0x7C00},
        {false, -256, 0, 256, 0, 0, 0x7C00},    {false, -256, 0, 256, 1, 0, 0x001F},
        {false, -256, -256, 256, 0, 0, 0x7C00}, {true, -256, -256, 256, 0, 0, 0x03E0},
        {false, 0, 0, 256, 130, 0, 0x7C00},     {true, 0, 0, 256, 128, 0, 0x001F},
        {false, 0, 0, 512, 3, 0, 0x001F},       {false, 0, 0, 512, 4, 0, 0x7C00},
        {false, 0x80, 0, 256, 7, 0, 0x001F},    {false, 0x80, 0, 256, 8, 0, 0x7C00},
    };
    for (const Case& c : cases) {
        AffineScene s(c.wrap, c.x0, c.y0, c.pa);
        EXPECT_EQ(at(s.rig.render(0), c.x, c.y), c.expected)
            << c.wrap << " " << c.x0 << "," << c.y0 << " pa " << c.pa << " at " << c.x;
    }
}

TEST(PpuBg, DirectColourBitmap) {
    PpuRig rig;
    rig.dispcnt(0, 0x10000 | 0x800 | 3);              // BG3 extended in mode 3
    rig.reg(0, 0x0E, 0x80 | 0x4 | 1 << 14 | 2 << 8);  // 256 x 256, bitmap base 0x8000
    rig.w16(0x6008000, 0x801F);
    rig.w16(0x6008002, 0x001F);  // bit 15 clear: transparent
    rig.w16(0x6008000 + 512 * 3 + 2 * 4, 0xFC00);
    rig.reg(0, 0x30, 256);
    rig.reg(0, 0x36, 256);
    rig.bg_colour(0, 0, 0x1111);
    const auto picture = rig.render(0);
    EXPECT_EQ(at(picture, 0, 0), 0x001F);
    EXPECT_EQ(at(picture, 1, 0), 0x1111);
    EXPECT_EQ(at(picture, 4, 3), 0x7C00);

    // Identity: a capture reference with the halfword's address; scaled: a plain pixel.
    const LayerRow row = render_bg_row(prepare_engine(rig.bus, 0), 3, 3);
    EXPECT_EQ(row[4].kind, PixelKind::CaptureRef);
    EXPECT_EQ(row[4].ref, 0x6008000u + 512 * 3 + 8);
    EXPECT_EQ(row[4].colour, 0xFC00);
    EXPECT_EQ(row[4].layer, 3);
    rig.reg(0, 0x36, 255);
    EXPECT_EQ(render_bg_row(prepare_engine(rig.bus, 0), 3, 0)[0].kind, PixelKind::Plain);
}

TEST(PpuBg, PalettedBitmapAndExtendedTiles) {
    PpuRig rig;
    rig.w8(0x4000244, 0x84);
    // Mode 5: BG2 a 256-colour bitmap 128 x 128 at 0x10000, BG3 an extended tile background
    // 128 x 128 with its map at 0x800 and tiles at 0x4000. Extended palettes on.
    rig.dispcnt(0, 0x10000 | 0x800 | 0x400 | 5 | 1u << 30);
    rig.reg(0, 0x0C, 0x80 | 4 << 8 | 1);  // priority 1: BG3 in front
    rig.reg(0, 0x0E, 1 << 2 | 1 << 8);
    for (u32 bg : {0x20u, 0x30u}) {
        rig.reg(0, bg, 256);
        rig.reg(0, bg + 6, 256);
    }
    rig.w8(0x6010000 + 5 + 128 * 2, 7);  // bitmap (5, 2): index 7
    rig.bg_colour(0, 7, 0x0007);
    rig.w16(0x6000800 + (16 * 1 + 1) * 2, 1 | 1 << 10 | 2 << 12);  // cell (1, 1): tile 1, h-flip
    rig.w8(0x6004000 + 64 + 3 * 8 + 7, 9);                         // tile 1 texel (7, 3)
    rig.bus.vram.banks[4][8192 * 3 + 512 * 2 + 18] = 0x2A;         // slot 3, palette 2, index 9
    const auto picture = rig.render(0);
    EXPECT_EQ(at(picture, 5, 2), 0x0007);
    EXPECT_EQ(at(picture, 8, 11), 0x002A);  // texel x 7 mirrored to screen x 8
    EXPECT_EQ(at(picture, 9, 11), 0);
}

TEST(PpuBg, ThreeDLayerAsBg0) {
    std::vector<u16> plane(256 * 192, 0);
    plane[5 * 256 + 6] = 0x801F;
    struct Case {
        u32 engine, dispcnt;
        bool with_plane;
        u16 expected;
    };
    const Case cases[] = {
        {0, 0x10000 | 0x100 | 0x8, true, 0x001F},   // 3D shown
        {0, 0x10000 | 0x100 | 0x8, false, 0x0421},  // no plane: BG0 shows nothing
        {0, 0x10000 | 0x8, true, 0x0421},           // BG0 off
        {1, 0x10000 | 0x100 | 0x8, true, 0x0421},   // engine B has no 3D layer
    };
    for (const Case& c : cases) {
        PpuRig rig;
        rig.dispcnt(c.engine, c.dispcnt);
        rig.bg_colour(c.engine, 0, 0x0421);
        std::optional<Plane3d> p;
        if (c.with_plane) p = Plane3d(plane);
        EXPECT_EQ(at(rig.render(c.engine, p), 6, 5), c.expected) << c.engine << " " << c.dispcnt;
    }
    const LayerRow row = render_3d_row(plane, 5, 2);
    EXPECT_EQ(row[6], (LayerPixel{PixelKind::Plain, 0, 2, 0, 0x801F, 0, 0, 0}));
    EXPECT_EQ(row[7].kind, PixelKind::Empty);
}

TEST(PpuBg, TextTexelAndLayerPixels) {
    TextScene s(0, 1, 1);
    s.entry(0x800 + 2 * 3, 5 | 3 << 12);  // block 1, cell (3, 0): tile 5, palette 3
    s.rig.reg(0, 0x0A, (1 << 2) | (1 << 14) | 2);
    const EngineFrame frame = prepare_engine(s.rig.bus, 0);
    EXPECT_EQ(text_bg_texel(frame, 1, 256 + 24, 1), colour_of(3 * 16 + 5));
    EXPECT_EQ(text_bg_texel(frame, 1, 24, 1), std::nullopt);
    s.scroll(256 + 20, 0);
    const LayerRow row = render_bg_row(prepare_engine(s.rig.bus, 0), 1, 1);
    EXPECT_EQ(row[4].kind, PixelKind::PlanePixel);
    EXPECT_EQ(row[4].map_x(), 256 + 24);
    EXPECT_EQ(row[4].map_y(), 1);
    EXPECT_EQ(row[4].priority, 2);
    EXPECT_EQ(row[4].colour, colour_of(53) | 0x8000);
    EXPECT_EQ(row[3].kind, PixelKind::Empty);
}

// The renderer's text rows against the same background as LayerPixels, with and without the
// kernels built for AVX-512: characters in one run of VRAM or running into an unmapped page,
// both colour depths, map widths and scrolls that wrap and start inside a tile.
TEST(PpuBg, TextColourRowsAgreeWithLayerPixels) {
    struct Case {
        u32 control;  // BG0CNT
        u32 hofs, vofs;
    };
    const Case cases[] = {
        {2 << 2, 0, 0},                           // 16 colours, characters in bank A
        {7 << 2, 5, 3},                           // 16 colours, running into an unmapped page
        {0x80 | 0 << 2, 0x1F3, 0x1F9},            // 256 colours, in bank A
        {0x80 | 5 << 2, 3, 0},                    // 256 colours, running into an unmapped page
        {2 << 2 | 1 << 14, 0x1FD, 17},            // 512 wide
        {0x80 | 1 << 2 | 3 << 14, 0x107, 0x1FF},  // 512 x 512
    };
    u32 seed = 99;
    for (const bool wide : {true, false}) {
        for (const Case& c : cases) {
            PpuRig rig;
            for (u32 i = 0; i < 0x20000; i += 4) {
                seed = seed * 1664525 + 1013904223;
                rig.w32(0x6000000 + i, seed);
            }
            for (u32 i = 0; i < 256; ++i) rig.bg_colour(0, i, colour_of(i * 7));
            rig.dispcnt(0, 0x10000 | 0x100);
            rig.reg(0, 0x08, c.control);
            rig.reg(0, 0x10, c.hofs);
            rig.reg(0, 0x12, c.vofs);
            ppu_detail::set_wide_kernels(wide);
            const EngineFrame frame = prepare_engine(rig.bus, 0);
            u16 storage[8 + 256 + 8];
            u32 differences = 0;
            for (const u32 y : {0u, 6u, 7u, 100u, 191u}) {
                ppu_detail::bg_colour_row(frame, 0, y, storage + 8);
                const LayerRow expected = render_bg_row(frame, 0, y);
                for (u32 x = 0; x < 256; ++x) {
                    const u16 want = expected[x].kind == PixelKind::Empty ? 0 : expected[x].colour;
                    if (storage[8 + x] != want && differences++ < 3)
                        ADD_FAILURE() << "control " << c.control << " wide " << wide << " at " << x
                                      << "," << y;
                }
            }
            EXPECT_EQ(differences, 0u) << "control " << c.control << " wide " << wide;
        }
    }
    ppu_detail::set_wide_kernels(true);
}

}  // namespace
}  // namespace km
