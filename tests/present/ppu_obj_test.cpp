// The sprite layer: placement at the screen edges, affine boxes, the order among sprites, the
// kinds that draw nothing, bitmap sprites and the texel layouts.

#include <functional>

#include <gtest/gtest.h>

#include "present/ppu.hpp"
#include "present/ppu_rig.hpp"

namespace km {
namespace {

using test::at;
using test::PpuRig;

constexpr u32 obj_on = 1u << 12;
constexpr u32 map_1d = 1u << 4;

// Engine A with sprites on, one-dimensional 256-colour tiles (boundary 32 bytes); sprite
// palette entry i has colour i, so a picture shows the texel's index directly.
struct SpriteScene {
    PpuRig rig;
    explicit SpriteScene(u32 dispcnt_extra = 0) {
        rig.dispcnt(0, 0x10000 | obj_on | map_1d | dispcnt_extra);
        for (u32 i = 1; i < 256; ++i) rig.obj_colour(0, i, i);
    }
    // A w x h 256-colour image at tile number `tile`, texel (tx, ty) = index(tx, ty).
    void image(u32 tile, u32 w, u32 h, const std::function<u32(u32, u32)>& index) {
        for (u32 ty = 0; ty < h; ++ty)
            for (u32 tx = 0; tx < w; ++tx) {
                const u32 block = tx / 8 + (ty / 8) * (w / 8);
                rig.w8(0x6400000 + tile * 32 + 64 * block + 8 * (ty & 7) + (tx & 7), index(tx, ty));
            }
    }
    std::vector<u16> render() const { return rig.render(0); }
};

constexpr u32 colours_256 = 1u << 13;
constexpr u32 square = 0, size_16 = 1u << 14;

TEST(PpuObj, PlacementAtTheEdges) {
    SpriteScene s;
    s.image(2, 16, 16, [](u32 tx, u32 ty) { return 1 + tx + 16 * ty; });
    struct Case {
        u32 y, x;
        u32 screen_x, screen_y;
        u32 expected;  // 0: nothing
    };
    const Case cases[] = {
        {250, 0, 0, 0, 1 + 16 * 6}, {250, 0, 3, 9, 4 + 16 * 15},
        {250, 0, 0, 10, 0},         {240, 0, 0, 0, 0},
        {255, 0, 0, 0, 1 + 16},     {0, 511, 0, 0, 2},
        {0, 511, 14, 3, 16 + 48},   {0, 511, 15, 0, 0},
        {0, 250, 255, 0, 6},        {185, 0, 0, 191, 6 * 16 + 1},
    };
    for (const Case& c : cases) {
        s.rig.oam(0, 0, c.y | colours_256 | square, c.x | size_16, 2);
        EXPECT_EQ(at(s.render(), c.screen_x, c.screen_y), c.expected)
            << "sprite at " << c.x << "," << c.y << " screen " << c.screen_x << "," << c.screen_y;
    }
    const u32 hidden[] = {0x200, 0x3 << 14, 2 << 10};  // bit 9 alone, shape 3, OBJ window
    for (u32 bits : hidden) {
        s.rig.oam(0, 0, 8 | colours_256 | bits, 8 | size_16, 2);
        EXPECT_EQ(at(s.render(), 8, 8), 0) << bits;
    }
}

TEST(PpuObj, FlipsAndAffineBoxes) {
    SpriteScene s;
    s.image(2, 8, 8, [](u32 tx, u32 ty) { return 1 + tx + 8 * ty; });
    struct Case {
        u32 attr0, attr1;
        u32 x, y, expected;
    };
    const Case cases[] = {
        {0, 1u << 12, 0, 1, 8 + 8},             // h-flip: screen x 0 is texel 7
        {0, 1u << 13, 2, 0, 3 + 56},            // v-flip
        {0x100, 0, 0, 0, 1},                    // affine, identity, box 8 x 8
        {0x300, 0, 4, 4, 1},                    // double size: image centred in 16 x 16
        {0x300, 0, 11, 11, 64},                 //
        {0x300, 0, 3, 4, 0},                    //
        {0x300, 0, 12, 4, 0},                   //
        {0x100, 1u << 12, 0, 0, 1},             // bit 12 is a group bit, not a flip
        {0x100, 1u << 9, 1, 0, 1 + 7},          // group 1 mirrors x
        {0x100, 1u << 9, 0, 0, 0},              //
        {0x100, 2u << 9, 2, 2, 1 + 3 + 8 * 3},  // group 2 halves about the centre
    };
    // Groups 0 and 8 identity, group 1 PA = -256, group 2 PA = PD = 128.
    const auto group = [&](u32 g, i32 pa, i32 pb, i32 pc, i32 pd) {
        const u32 base = 0x7000000 + 32 * g;
        s.rig.w16(base + 6, static_cast<u32>(pa) & 0xFFFF);
        s.rig.w16(base + 14, static_cast<u32>(pb) & 0xFFFF);
        s.rig.w16(base + 22, static_cast<u32>(pc) & 0xFFFF);
        s.rig.w16(base + 30, static_cast<u32>(pd) & 0xFFFF);
    };
    for (const Case& c : cases) {
        group(0, 256, 0, 0, 256);
        group(1, -256, 0, 0, 256);
        group(2, 128, 0, 0, 128);
        group(8, 256, 0, 0, 256);
        s.rig.oam(0, 0, c.attr0 | colours_256, c.attr1, 2);
        EXPECT_EQ(at(s.render(), c.x, c.y), c.expected) << c.attr0 << " " << c.attr1;
    }
}

TEST(PpuObj, OrderAmongSprites) {
    SpriteScene s;
    s.image(2, 8, 8, [](u32 tx, u32) { return tx < 4 ? 0 : 10; });  // left half transparent
    s.image(4, 8, 8, [](u32, u32) { return 20; });
    // Equal priority: index 3 is in front where opaque, index 5 shows through its holes.
    s.rig.oam(0, 5, colours_256, 0, 4 | 1 << 10);
    s.rig.oam(0, 3, colours_256, 0, 2 | 1 << 10);
    // Priority 0 at index 100 covers priority 1 at index 0.
    s.rig.oam(0, 0, 20 | colours_256, 0, 4 | 1 << 10);
    s.rig.oam(0, 100, 20 | colours_256, 0, 2);
    const auto picture = s.render();
    EXPECT_EQ(at(picture, 5, 0), 10);
    EXPECT_EQ(at(picture, 1, 0), 20);
    EXPECT_EQ(at(picture, 5, 20), 10);
    EXPECT_EQ(at(picture, 1, 20), 20);

    const EngineFrame frame = prepare_engine(s.rig.bus, 0);
    const LayerPixel p = frame.sprite_pixels[0 * 256 + 5];
    EXPECT_EQ(p.kind, PixelKind::SpriteTexel);
    EXPECT_EQ(p.oam_index(), 3);
    EXPECT_EQ(p.texel_x(), 5);
    EXPECT_EQ(p.layer, layer_obj);
    EXPECT_EQ(p.priority, 1);
    EXPECT_EQ(frame.sprite_pixels[20 * 256 + 5].oam_index(), 100);
}

TEST(PpuObj, BitmapSprites) {
    // Two-dimensional bitmap layout, 128 dots a row: tile 2 starts at 2 * 0x10 bytes.
    SpriteScene s(0);
    s.rig.dispcnt(0, 0x10000 | obj_on);
    s.rig.w16(0x6400000 + 0x20, 0x801F);                  // (0, 0)
    s.rig.w16(0x6400000 + 0x20 + 2, 0x03E0);              // (1, 0): bit 15 clear
    s.rig.w16(0x6400000 + 0x20 + 2 * (2 + 128), 0xFC00);  // (2, 1)
    struct Case {
        u32 alpha;
        u32 x, y;
        u16 expected;
    };
    const Case cases[] = {{15, 0, 0, 0x001F}, {15, 1, 0, 0}, {15, 2, 1, 0x7C00}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        s.rig.oam(0, 7, 3u << 10, 0, 2 | c.alpha << 12);
        EXPECT_EQ(at(s.render(), c.x, c.y), c.expected) << c.alpha << " " << c.x;
    }
    s.rig.oam(0, 7, 3u << 10, 1u << 12, 2 | 9u << 12);  // h-flip
    const EngineFrame frame = prepare_engine(s.rig.bus, 0);
    const LayerPixel p = frame.sprite_pixels[7];
    EXPECT_EQ(p.kind, PixelKind::CaptureRef);
    EXPECT_EQ(p.alpha, 11);
    EXPECT_EQ(p.flip_h, 1);
    EXPECT_EQ(p.ref, 0x6400020u);  // screen x 7 is image x 0
}

TEST(PpuObj, TexelLayouts) {
    struct Case {
        u32 dispcnt, attr0, tile, w, tx, ty;
        u32 address;
        bool high_nibble;
    };
    const Case cases[] = {
        {map_1d, 0, 3, 16, 9, 2, 136, true},
        {map_1d | 2u << 20, colours_256, 3, 16, 1, 9, 521, false},  // same boundary shift
        {0, 0, 5, 16, 9, 10, 1224, true},
        {0, colours_256, 5, 16, 9, 10, 1233, false},
        {0, 0, 31, 16, 8, 0, 1024, false},  // not wrapped within the row of 32 tiles
    };
    for (const Case& c : cases) {
        PpuRig rig;
        rig.dispcnt(0, c.dispcnt);
        rig.obj_colour(0, 16 * 2 + 6, 0x1234);  // 16 colours: palette 2, index 6
        rig.obj_colour(0, 0x66, 0x4321);        // 256 colours: index 0x66
        rig.w8(0x6400000 + c.address, c.high_nibble ? 0x60 : 0x66);
        const EngineFrame frame = prepare_engine(rig.bus, 0);
        const auto texel = obj_texel(frame, static_cast<u16>(c.attr0),
                                     static_cast<u16>(c.tile | 2 << 12), c.w, c.tx, c.ty);
        EXPECT_EQ(texel, (c.attr0 & colours_256) ? 0x4321 : 0x1234) << c.address;
        rig.w8(0x6400000 + c.address, 0);
        EXPECT_EQ(obj_texel(prepare_engine(rig.bus, 0), static_cast<u16>(c.attr0),
                            static_cast<u16>(c.tile | 2 << 12), c.w, c.tx, c.ty),
                  std::nullopt);
    }
}

TEST(PpuObj, ExtendedPaletteAndUnmappedVram) {
    SpriteScene s(1u << 31);
    s.rig.w8(0x4000245, 0x85);  // bank F: engine A sprite extended palettes
    s.image(2, 8, 8, [](u32, u32) { return 9; });
    s.rig.oam(0, 0, colours_256, 0, 2 | 3u << 12);
    s.rig.bus.vram.banks[5][512 * 3 + 18] = 0x55;
    EXPECT_EQ(at(s.render(), 0, 0), 0x55);
    s.rig.w8(0x4000241, 0);  // bank B off: no sprite VRAM
    EXPECT_EQ(at(s.render(), 0, 0), 0);
}

}  // namespace
}  // namespace km
