// Layer order, colour effects, windows, master brightness and the screens of both engines.

#include <gtest/gtest.h>

#include "present/ppu.hpp"
#include "present/ppu_rig.hpp"
// For turning kernels off; the vectors in its signatures pass only between the library's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#include "present/ppu_internal.hpp"
#pragma GCC diagnostic pop

namespace km {
namespace {

using test::at;
using test::bgr;
using test::PpuRig;
using test::rgba_at;
using test::rgba_of;

// Builds a plain background candidate for compose. The colour is stored with bit 15 set, and every
// check below masks compose's result with 0x7FFF, so that bit never enters a comparison.
LayerPixel bg_pixel(u8 layer, u8 priority, u16 colour) {
    return {PixelKind::Plain, layer, priority, 0, static_cast<u16>(colour | 0x8000), 0, 0, 0};
}
// Builds a sprite candidate on layer_obj. By the cases below, alpha 0 is an ordinary sprite and 1
// a semi-transparent one. A bitmap sprite of alpha n is passed as n + 2, so alpha 15 becomes 17
// and alpha 3 becomes 5; BitmapSprites in the sprite tests likewise turns OAM alpha 9 into 11.
LayerPixel obj_pixel(u8 priority, u16 colour, u8 alpha = 0) {
    return {
        PixelKind::Plain, layer_obj, priority, alpha, static_cast<u16>(colour | 0x8000), 0, 0, 0};
}

// Each case hands compose a ready candidate list, so register decoding plays no part. In mask,
// 0x01 to 0x10 admit BG0-BG3 and OBJ, and 0x20 lets colour effects run. In bldcnt, the low six
// bits pick first targets, bits 6-7 the effect (0x40 alpha, 0x80 up, 0xC0 down) and bits 8-13
// second targets. In both target fields the last bit, 0x20 or 0x2000, is the backdrop.
TEST(PpuCompose, OrderAndEffects) {
    const u16 red = bgr(20, 0, 0), blue = bgr(0, 0, 16), grey = bgr(10, 10, 10);
    const u16 backdrop = bgr(10, 0, 31);
    // evy is the brightness factor. bldalpha holds the top pixel's factor in its low byte and the
    // lower pixel's in its high byte. With 0x0C04, a red 20 sprite over blue 16 gives 20*4/16 = 5
    // and 16*12/16 = 12, hence bgr(5, 0, 12).
    struct Case {
        const char* what;
        std::vector<LayerPixel> candidates;
        u8 mask;
        u16 bldcnt, bldalpha, evy;
        u16 expected;
    };
    // Darkening moves each channel down by its own share: 10 - 10*8/16 = 5, 0, and 31 - 31*8/16 =
    // 31 - 15 = 16, with the share truncated before the subtraction.
    const Case cases[] = {
        {"nothing: backdrop", {}, 63, 0, 0, 0, backdrop},
        // Backdrop as first target: up by 8/16 per channel: 10 + 21*8/16, 0 + 31*8/16, 31.
        {"backdrop brightened", {}, 63, 0x20 | 0x80, 0, 8, bgr(20, 15, 31)},
        {"backdrop darkened", {}, 63, 0x20 | 0xC0, 0, 8, bgr(5, 0, 16)},
        {"backdrop, effects masked", {}, 31, 0x20 | 0x80, 0, 8, backdrop},
        // Alpha with itself: (10*16 + 10*16) >> 4 = 20, blue clamps at 31.
        {"backdrop blended with itself", {}, 63, 0x20 | 0x40 | 0x2000, 0x1010, 0, bgr(20, 0, 31)},
        {"sprite covers BG0 of equal priority",
         {bg_pixel(0, 1, red), obj_pixel(1, blue)},
         63,
         0,
         0,
         0,
         blue},
        {"BG1 at 0 covers BG0 at 1",
         {bg_pixel(0, 1, red), bg_pixel(1, 0, blue)},
         63,
         0,
         0,
         0,
         blue},
        {"BG0 before BG2 at equal priority",
         {bg_pixel(2, 2, blue), bg_pixel(0, 2, red)},
         63,
         0,
         0,
         0,
         red},
        // Semi-transparent sprite over a second target: 16*4+? per channel, window or not.
        {"semi-transparent sprite, effects masked",
         {obj_pixel(0, red, 1), bg_pixel(0, 0, blue)},
         0x1F,
         0x0100,
         0x0808,
         0,
         bgr(10, 0, 8)},
        {"semi-transparent sprite, mode 0",
         {obj_pixel(0, red, 1), bg_pixel(0, 0, blue)},
         63,
         0x0100,
         0x0C04,
         0,
         bgr(5, 0, 12)},
        // Not over a second target: the ordinary rule brightens OBJ as a first target.
        {"semi-transparent sprite, no second target",
         {obj_pixel(0, grey, 1), bg_pixel(1, 0, blue)},
         63,
         0x0100 | 0x10 | 0x80,
         0x0808,
         16,
         bgr(31, 31, 31)},
        {"bitmap sprite alpha 15: ea 16, eb 0",
         {obj_pixel(0, red, 17), bg_pixel(0, 0, blue)},
         63,
         0x0100,
         0,
         0,
         red},
        {"bitmap sprite alpha 3: ea 4, eb 12",
         {obj_pixel(0, red, 5), bg_pixel(0, 0, blue)},
         63,
         0x0100,
         0,
         0,
         bgr(5, 0, 12)},
        {"bitmap sprite without second target",
         {obj_pixel(0, red, 5), bg_pixel(0, 0, blue)},
         63,
         0x0200,
         0,
         0,
         red},
        // BLDALPHA fields of 17 to 31 act as 16: 20 + 0 and 0 + 16.
        {"alpha factors saturate",
         {bg_pixel(0, 0, red), bg_pixel(1, 1, blue)},
         63,
         0x01 | 0x40 | 0x0200,
         0x1F1F,
         0,
         bgr(20, 0, 16)},
        {"alpha without a second target",
         {bg_pixel(0, 0, red), bg_pixel(1, 1, blue)},
         63,
         0x01 | 0x40 | 0x0400,
         0x1010,
         0,
         red},
        {"alpha over the backdrop",
         {bg_pixel(0, 0, red)},
         63,
         0x01 | 0x40 | 0x2000,
         0x0808,
         0,
         bgr(15, 0, 15)},
        {"not a first target", {bg_pixel(1, 0, red)}, 63, 0x01 | 0x80, 0, 16, red},
        // BLDY 31 acts as 16.
        {"brightness up saturates", {bg_pixel(2, 0, red)}, 63, 0x04 | 0x80, 0, 16, bgr(31, 31, 31)},
        {"brightness down to black", {bg_pixel(2, 0, red)}, 63, 0x04 | 0xC0, 0, 16, 0},
    };
    // Each case starts from a fresh rig whose palette entry 0 is the backdrop. The three blend
    // fields are written straight into the prepared frame, so only compose's arithmetic is tested
    // and no case's settings reach the next.
    for (const Case& c : cases) {
        PpuRig rig(false);
        rig.bg_colour(0, 0, backdrop);
        EngineFrame frame = prepare_engine(rig.bus, 0);
        frame.bldcnt = c.bldcnt;
        frame.bldalpha = c.bldalpha;
        frame.evy = c.evy;
        EXPECT_EQ(compose(c.candidates, c.mask, frame) & 0x7FFF, c.expected) << c.what;
    }
}

// Offset 0x54 holds the brightness factor. Only bits 0-4 count and anything above 16 becomes 16,
// so 31 gives 16, while 0xFFE7 keeps its low five bits, 0x07, and gives 7.
TEST(PpuCompose, BldyAboveSixteenActsAsSixteen) {
    PpuRig rig(false);
    rig.reg(0, 0x54, 31);
    EXPECT_EQ(prepare_engine(rig.bus, 0).evy, 16u);
    rig.reg(0, 0x54, 0xFFE7);
    EXPECT_EQ(prepare_engine(rig.bus, 0).evy, 7u);
}

// DISPCNT bits 13, 14 and 15 enable window 0, window 1 and the OBJ window. Each case reads one
// byte of the frame's per-pixel mask at y * 256 + x. A range register holds the first coordinate
// in its high byte and the exclusive end in its low byte: 0x1020 covers 16 to 31, so 32 lies
// outside. When the first coordinate is past the end, as in 0xF010, the window covers 240-255 and
// 0-15 and leaves 100 outside.
TEST(PpuCompose, Windows) {
    struct Case {
        const char* what;
        u32 dispcnt;
        u16 win0h, win0v, win1h, win1v;
        u32 x, y;
        u8 expected;
    };
    // WININ: window 0 gives 0x01, window 1 0x02; WINOUT 0x04.
    const Case cases[] = {
        {"inside window 0", 1 << 13, 0x1020, 0x1020, 0, 0, 16, 16, 0x01},
        {"right edge is outside", 1 << 13, 0x1020, 0x1020, 0, 0, 32, 16, 0x04},
        {"X1 = X2 covers no column", 1 << 13, 0x1010, 0x00C0, 0, 0, 16, 5, 0x04},
        {"Y1 = Y2 covers no row", 1 << 13, 0x00FF, 0x3030, 0, 0, 5, 0x30, 0x04},
        {"X1 > X2 wraps, right", 1 << 13, 0xF010, 0x00C0, 0, 0, 250, 5, 0x01},
        {"X1 > X2 wraps, left", 1 << 13, 0xF010, 0x00C0, 0, 0, 5, 5, 0x01},
        {"X1 > X2 wraps, middle", 1 << 13, 0xF010, 0x00C0, 0, 0, 100, 5, 0x04},
        {"Y1 > Y2 wraps", 1 << 13, 0x00FF, 0xB010, 0, 0, 5, 180, 0x01},
        {"window 0 wins the overlap", 3 << 13, 0x0020, 0x0020, 0x1030, 0x1030, 16, 16, 0x01},
        {"window 1 alone", 3 << 13, 0x0020, 0x0020, 0x1030, 0x1030, 40, 40, 0x02},
        {"window 1 disabled", 1 << 13, 0x0020, 0x0020, 0x1030, 0x1030, 40, 40, 0x04},
        {"OBJ window only: WINOUT", 1 << 15, 0x0020, 0x0020, 0x1030, 0x1030, 16, 16, 0x04},
    };
    for (const Case& c : cases) {
        PpuRig rig(false);
        rig.dispcnt(0, 0x10000 | c.dispcnt);
        rig.reg(0, 0x40, c.win0h);
        rig.reg(0, 0x44, c.win0v);
        rig.reg(0, 0x42, c.win1h);
        rig.reg(0, 0x46, c.win1v);
        rig.reg(0, 0x48, 0xC201);  // bits 6-7 and 14-15 are not part of the masks
        // The low byte 0xC4 becomes the outside value 0x04 once bits 6-7 are dropped. The high
        // byte belongs to the OBJ window, which the OBJ-window-only case never reaches: its pixel
        // still reads 0x04.
        rig.reg(0, 0x4A, 0xFFC4);
        const EngineFrame frame = prepare_engine(rig.bus, 0);
        // ASSERT leaves the whole test, so a disengaged mask is never dereferenced.
        ASSERT_TRUE(frame.window_mask) << c.what;
        EXPECT_EQ((*frame.window_mask)[c.y * 256 + c.x], c.expected) << c.what;
    }
    // With a fresh rig and no window registers written, prepare_engine builds no mask at all.
    PpuRig rig(false);
    EXPECT_FALSE(prepare_engine(rig.bus, 0).window_mask);
}

TEST(PpuCompose, WindowsHideLayersAndObjWindowSpritesDoNothing) {
    PpuRig rig;
    // BG0: every pixel of tile 1, colour 0x001F; a sprite in OBJ-window mode over (0, 0);
    // WINOUT hides BG0, the OBJ window's own setting would show it.
    rig.dispcnt(0, 0x10000 | 0x100 | 1 << 12 | 1 << 15 | 1 << 4);
    // Control bit 2 selects character base 1, so tile 1 starts at 0x6004000 + 32. Bytes of 0x11
    // make every 4-bit texel index 1.
    rig.reg(0, 0x08, 1 << 2);
    rig.fill8(0x6004000 + 32, 0x11, 32);
    // Every entry of the 32x32 map at 0x6000000 names tile 1, with palette 0 and no flips.
    for (u32 i = 0; i < 32 * 32; ++i) rig.w16(0x6000000 + 2 * i, 1);
    rig.bg_colour(0, 1, 0x001F);
    rig.bg_colour(0, 0, 0x0C00);
    rig.fill8(0x6400000 + 32, 0x11, 32);
    rig.obj_colour(0, 1, 0x03E0);
    // attr0 mode 2 (2 << 10) marks an OBJ-window sprite; attr2 1 selects tile 1, filled like the
    // background's.
    rig.oam(0, 0, 2 << 10, 0, 1);
    // Outside pixels show everything but BG0; the OBJ window's byte, 0x3F, shows everything.
    rig.reg(0, 0x4A, 0x3F3E);
    auto picture = rig.render(0);
    // (0, 0) lies under the OBJ-window sprite, yet it shows the backdrop just as (100, 100) does.
    // The sprite neither draws nor brings in the OBJ window's 0x3F.
    EXPECT_EQ(at(picture, 0, 0), 0x0C00);
    EXPECT_EQ(at(picture, 100, 100), 0x0C00);
    // The same sprite as a normal one is drawn; a window 0 over it that allows only BG0 hides
    // it there.
    rig.oam(0, 0, 0, 0, 1);
    rig.dispcnt(0, 0x10000 | 0x100 | 1 << 12 | 1 << 4 | 1 << 13);
    // Window 0 spans columns 0-3 and rows 0-7. Inside it, WININ 0x0001 shows BG0 alone; outside,
    // WINOUT 0x0011 shows BG0 and OBJ.
    rig.reg(0, 0x40, 0x0004);
    rig.reg(0, 0x44, 0x0008);
    rig.reg(0, 0x48, 0x0001);
    rig.reg(0, 0x4A, 0x0011);
    picture = rig.render(0);
    // Column 2 is inside window 0, where the sprite is cut. At 5 the 8-wide sprite covers BG0 of
    // equal priority 0, and at 9 it has ended.
    EXPECT_EQ(at(picture, 2, 0), 0x001F);
    EXPECT_EQ(at(picture, 5, 0), 0x03E0);
    EXPECT_EQ(at(picture, 9, 0), 0x001F);
}

// The sprite pixel at index 3 is (3, 0), and each BG row holds one pixel at x = 3, so x = 3 has
// all five layers and x = 4 none. 0x1A admits BG1, BG3 and OBJ. collect_candidates returns that
// window byte, puts the sprite before backgrounds in layer order, and resets the count on each
// call.
TEST(PpuCompose, CandidatesFollowTheMask) {
    PpuRig rig(false);
    EngineFrame frame = prepare_engine(rig.bus, 0);
    frame.sprite_pixels.set(3, obj_pixel(0, 1));
    frame.window_mask = std::vector<u8>(256 * 192, u8{0x1A});  // BG1, BG3, OBJ
    BgRows rows{};
    for (u8 n = 0; n < 4; ++n) rows[n][3] = bg_pixel(n, 0, n);
    Candidates list;
    EXPECT_EQ(collect_candidates(frame, rows, 3, 0, list), 0x1A);
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(list.items[0].layer, layer_obj);
    EXPECT_EQ(list.items[1].layer, 1);
    EXPECT_EQ(list.items[2].layer, 3);
    EXPECT_EQ(collect_candidates(frame, rows, 4, 0, list), 0x1A);
    EXPECT_EQ(list.count, 0u);
}

// Bits 14-15 pick the mode and bits 0-4 the factor, with values above 16 acting as 16. Mode 1
// moves each channel up by (255 - c) * f / 16 and mode 2 down by c * f / 16. Modes 0 and 3 change
// nothing, and the fourth byte is kept.
TEST(PpuCompose, MasterBrightness) {
    struct Case {
        u16 value;
        u8 expected[3];  // for 0, 100, 255
    };
    const Case cases[] = {
        {0x4000, {0, 100, 255}},    // mode 1, factor 0
        {0x4008, {127, 177, 255}},  // 0 + 255*8/16, 100 + 155*8/16
        {0x4010, {255, 255, 255}},  // factor 16: white
        {0x401F, {255, 255, 255}},  // 31 acts as 16
        {0x8008, {0, 50, 128}},     // mode 2: 255 - 2040/16
        {0x8010, {0, 0, 0}},        //
        {0xC008, {0, 100, 255}},    // mode 3 changes nothing
        {0x0008, {0, 100, 255}},    // mode 0
        {0x4020, {0, 100, 255}},    // bits 0-4 zero
    };
    // Each value goes on a fresh rig into engine 1 and is applied through engine B's register
    // base, 0x4001000.
    for (const Case& c : cases) {
        PpuRig rig(false);
        rig.reg(1, 0x6C, c.value);
        std::vector<u8> rgba = {0, 100, 255, 7};
        apply_master_brightness(rgba, rig.bus, 0x4001000);
        EXPECT_EQ(rgba, (std::vector<u8>{c.expected[0], c.expected[1], c.expected[2], 7}))
            << std::hex << c.value;
    }
}

// Each 5-bit channel becomes c * 255 / 31, truncated, with alpha 255 and bit 15 ignored. 16 gives
// 131, 1 gives 8, 30 gives 246 and 15 gives 123, so 0x8010 reads as channel value 16 alone.
TEST(PpuCompose, ChannelConversion) {
    const std::vector<u16> colours = {0x0000, 0x7FFF, 0x8010, bgr(1, 30, 15)};
    std::vector<u8> rgba(16);
    bgr555_to_rgba8(colours, rgba);
    EXPECT_EQ(rgba, (std::vector<u8>{0, 0, 0, 255, 255, 255, 255, 255, 131, 0, 0, 255, 8, 246, 123,
                                     255}));
}

// DISPCNT bits 16-17 pick the display. 0 and forced blank (bit 7) give white even in VRAM display.
// 1 draws graphics. On engine A, 2 shows VRAM with bits 18-19 naming the bank; engine A's 3 and
// engine B's 2 still draw graphics. White results are not halved, so master brightness skips them.
TEST(PpuScreens, BlankModesAndVramDisplay) {
    struct Case {
        const char* what;
        u32 engine, dispcnt;
        std::array<u8, 4> pixel0, pixel1;
    };
    // Master brightness darkens by half wherever it applies; the backdrop is 0x001F.
    const auto half = [](std::array<u8, 4> p) {
        // Mode 2 at factor 8 on each colour channel: 255 - (2040 >> 4) = 128, with alpha
        // untouched.
        for (int i = 0; i < 3; ++i) p[i] = static_cast<u8>(p[i] - (p[i] * 8 >> 4));
        return p;
    };
    const std::array<u8, 4> white = {255, 255, 255, 255};
    const Case cases[] = {
        {"display off", 0, 0x00000, white, white},
        {"forced blank", 0, 0x10080, white, white},
        {"forced blank in VRAM display", 0, 0x20080, white, white},
        {"graphics", 0, 0x10000, half(rgba_of(0x1F)), half(rgba_of(0x1F))},
        {"mode 3 draws graphics", 0, 0x30000, half(rgba_of(0x1F)), half(rgba_of(0x1F))},
        {"VRAM display of bank B", 0, 0x60000, half(rgba_of(0x03E0)), half(rgba_of(0x7C00))},
        {"engine B mode 2 draws graphics", 1, 0x20000, half(rgba_of(0x1F)), half(rgba_of(0x1F))},
        {"engine B off", 1, 0, white, white},
    };
    for (const Case& c : cases) {
        PpuRig rig;
        rig.dispcnt(c.engine, c.dispcnt);
        rig.bg_colour(c.engine, 0, 0x001F);
        rig.reg(c.engine, 0x6C, 0x8008);
        // Pixel 0 has bit 15 set and pixel 1 has it clear, yet both appear in the VRAM display
        // case, so that display ignores bit 15.
        rig.w16(0x6400000, 0x83E0);  // bank B, mapped for sprites
        rig.w16(0x6400002, 0x7C00);
        const auto image = compose_screen_native(rig.bus, c.engine);
        ASSERT_EQ(image.size(), 256u * 192 * 4);
        EXPECT_EQ(rgba_at(image, 0, 0), c.pixel0) << c.what;
        EXPECT_EQ(rgba_at(image, 1, 0), c.pixel1) << c.what;
    }
}

// Engine A shows BG0 in 3D mode (DISPCNT bit 3) over a 0x001F backdrop, and engine B shows only a
// 0x03E0 backdrop. The 3D plane is zero except pixel 0. The two POWCNT values differ only in bit
// 15: clear puts engine A on the bottom screen, set on the top. At (1, 0) a plane pixel of 0 lets
// the backdrop through, while 0xFC00 arrives as 0x7C00.
TEST(PpuScreens, NativeScreensFollowPowcnt) {
    PpuRig rig;
    rig.dispcnt(0, 0x10000 | 0x100 | 0x8);
    rig.dispcnt(1, 0x10000);
    rig.bg_colour(0, 0, 0x001F);
    rig.bg_colour(1, 0, 0x03E0);
    std::vector<u16> plane(256 * 192, 0);
    plane[0] = 0xFC00;
    for (bool swap : {false, true}) {
        rig.w16(0x4000304, swap ? 0x8003 : 0x0003);
        EXPECT_EQ(read_display_swap(rig.bus), swap);
        const ScreenImages screens = render_native_screens(rig.bus, Plane3d(plane));
        const auto& a = swap ? screens.top : screens.bottom;
        const auto& b = swap ? screens.bottom : screens.top;
        EXPECT_EQ(rgba_at(a, 0, 0), rgba_of(0x7C00));
        EXPECT_EQ(rgba_at(a, 1, 0), rgba_of(0x001F));
        EXPECT_EQ(rgba_at(b, 0, 0), rgba_of(0x03E0));
    }
}

// Slot 2, entry 300 of bank E is at 8192*2 + 2*300. Its bytes 0x34 and 0x92 form 0x9234, which
// reads back as 0x1234 with bit 15 dropped, just as palette colour 0xFFFF reads as 0x7FFF. Engine
// B's background read of entry 17 gives 0 while its sprite read finds 0x77 in bank I.
TEST(PpuScreens, SmallReaders) {
    PpuRig rig;
    rig.w8(0x4000244, 0x84);  // E: engine A background extended palettes
    rig.w8(0x4000249, 0x83);  // I: engine B sprite extended palettes
    rig.bg_colour(1, 3, 0xFFFF);
    rig.obj_colour(0, 4, 0x1234);
    rig.bus.vram.banks[4][8192 * 2 + 2 * 300] = 0x34;
    rig.bus.vram.banks[4][8192 * 2 + 2 * 300 + 1] = 0x92;
    rig.bus.vram.banks[8][2 * 17] = 0x77;
    rig.w8(0x6000000 + 0x1234, 0x5A);
    rig.w8(0x6200000 + 0x10, 0xA5);
    EXPECT_EQ(read_engine_palette_colour(rig.bus, 1, 0, 3), 0x7FFF);
    EXPECT_EQ(read_engine_palette_colour(rig.bus, 0, 1, 4), 0x1234);
    EXPECT_EQ(read_ext_palette_colour(rig.bus, 0, false, 2, 300), 0x1234);
    EXPECT_EQ(read_ext_palette_colour(rig.bus, 1, true, 0, 17), 0x77);
    EXPECT_EQ(read_ext_palette_colour(rig.bus, 1, false, 0, 17), 0);
    EXPECT_EQ(read_bg_vram_byte(rig.bus, 0, 0x1234), 0x5A);
    EXPECT_EQ(read_bg_vram_byte(rig.bus, 1, 0x10), 0xA5);
}

}  // namespace
}  // namespace km

namespace km {
namespace {

// The sprite layer as laid a tile row at a time against laying every sprite pixel by pixel.
void expect_sprite_rows_match_per_pixel(const EngineFrame& frame, u32 scene) {
    // A fresh frame is built from the same bus and its sprite plane cleared. It is refilled pixel
    // by pixel only when DISPCNT bit 12 enables sprites, so with sprites off the renderer's plane
    // must stay empty too.
    EngineFrame reference = prepare_engine(*frame.bus, frame.engine);
    reference.sprite_pixels = SpritePlane();
    if (frame.dispcnt & (1u << 12)) fill_sprite_pixels(reference, SpriteFill::PerPixel);
    u32 differences = 0;
    // Only the first three mismatches are reported, but every one is counted, so the final check
    // gives the total.
    for (u32 i = 0; i < screen_pixels; ++i)
        if (!(frame.sprite_pixels[i] == reference.sprite_pixels[i]) && differences++ < 3)
            ADD_FAILURE() << "scene " << scene << " sprite pixel at " << i % 256 << "," << i / 256;
    EXPECT_EQ(differences, 0u) << "scene " << scene;
}

// The renderer's own rows against the per-pixel path of the same rules (background rows as
// LayerPixels, collect_candidates, compose) on scenes of pseudo-random VRAM, palettes, OAM and
// registers: every BG mode, priorities, scrolls, windows and effects.
void expect_rows_agree_with_the_per_pixel_path() {
    // A fixed-seed linear congruential generator draws the same scenes on every run. It returns
    // the top 24 bits because the low bits of such a generator repeat quickly.
    u32 seed = 2024;
    const auto next = [&] {
        seed = seed * 1664525 + 1013904223;
        return seed >> 8;
    };
    // scene % 6 and scene % 2 share parity, so engine A gets modes 0, 2 and 4 and engine B modes
    // 1, 3 and 5, each twice.
    for (u32 scene = 0; scene < 12; ++scene) {
        PpuRig rig;
        rig.w8(0x4000244, 0x84);  // E: background extended palettes
        rig.w8(0x4000245, 0x85);  // F: sprite extended palettes
        const u32 engine = scene % 2;
        const u32 vram = PpuRig::bg_vram(engine);
        // ANDing two draws leaves each bit set a quarter of the time. Background VRAM therefore
        // holds many zero texels and entries, and lower layers show through.
        for (u32 i = 0; i < 0x10000; i += 4) rig.w32(vram + i, next() & next());
        for (u32 i = 0; i < 0x8000; i += 4) rig.w32(PpuRig::obj_vram(engine) + i, next());
        for (u32 i = 0; i < 0x400; i += 4) rig.w32(0x5000000 + 0x400 * engine + i, next());
        // Banks E and F, mapped above as extended palettes, are filled directly through the bank
        // arrays: 32 KiB and 8 KiB.
        for (u32 i = 0; i < 0x8000; ++i) rig.bus.vram.banks[4][i] = static_cast<u8>(next());
        for (u32 i = 0; i < 0x2000; ++i) rig.bus.vram.banks[5][i] = static_cast<u8>(next());
        for (u32 i = 0; i < 128; ++i) {
            // Mostly small normal sprites; some affine, some semi-transparent, some bitmap.
            const u32 kind = next() % 8;
            // Kind 0 sets the affine bit, 1 semi-transparent mode and 2 bitmap mode; the other
            // five of eight stay normal. Bit 13 picks 256 colours at random, and the shape field
            // takes only 0 to 2.
            const u32 a0 = (next() % 200) | (kind == 0 ? 0x100 : 0) | (kind == 1 ? 0x400 : 0) |
                           (kind == 2 ? 0xC00 : 0) | (next() % 2) << 13 | (next() % 3) << 14;
            // attr1 gets an X of 0-511 with random bits 12-13 and 14 but never bit 15; attr2 is
            // fully random.
            rig.oam(engine, i, a0, next() % 512 | (next() % 4) << 12 | (next() % 2) << 14,
                    next() & 0xFFFF);
        }
        const u32 mode = scene % 6;
        // Every background and sprites are on (0x1F00). Window bits 13-15 and bit 4 are random,
        // and bits 30-31 are set in scenes 0, 3, 6 and 9.
        rig.dispcnt(engine, 0x10000 | mode | 0x1F00 | (next() % 8) << 13 | (next() & 0x10) |
                                (scene % 3 == 0 ? 3u << 30 : 0));
        for (u32 n = 0; n < 4; ++n) {
            // Each control register loses bit 6; the two registers following it get random 16-bit
            // values.
            rig.reg(engine, 0x08 + 2 * n, next() & 0xFFBF);
            rig.reg(engine, 0x10 + 4 * n, next());
            rig.reg(engine, 0x12 + 4 * n, next());
        }
        // Offsets 0x20 to 0x3F get small values, -128 to 383 in two's complement.
        for (u32 off = 0x20; off < 0x40; off += 2) rig.reg(engine, off, next() % 512 - 128);
        for (u32 off = 0x40; off < 0x56; off += 2) rig.reg(engine, off, next());
        rig.reg(engine, 0x6C, next() & 0xC01F);  // master brightness
        const MemoryBus& bus = rig.bus;

        // The row renderer's picture is checked pixel by pixel against compose, run over
        // candidates gathered one pixel at a time from the same frame.
        const auto picture = render_engine_rows(bus, engine);
        const EngineFrame frame = prepare_engine(bus, engine);
        expect_sprite_rows_match_per_pixel(frame, scene);
        u32 differences = 0;
        for (u32 y = 0; y < 192; ++y) {
            const BgRows rows = render_bg_rows(frame, y, std::nullopt);
            for (u32 x = 0; x < 256; ++x) {
                Candidates list;
                const u8 mask = collect_candidates(frame, rows, x, y, list);
                const u16 expected =
                    compose(std::span(list.items.data(), list.count), mask, frame) & 0x7FFF;
                if ((at(picture, x, y) & 0x7FFF) != expected && differences++ < 3)
                    ADD_FAILURE() << "scene " << scene << " at " << x << "," << y;
            }
        }
        EXPECT_EQ(differences, 0u) << "scene " << scene;

        // The screen is the rows in RGBA8 with the master brightness.
        std::vector<u8> rgba(screen_pixels * 4);
        bgr555_to_rgba8(picture, rgba);
        apply_master_brightness(rgba, bus, PpuRig::base(engine));
        EXPECT_EQ(compose_screen_native(bus, engine), rgba) << "scene " << scene;
    }
}

// The kernels the processor runs, and without those built for AVX-512 where it has them.
TEST(PpuCompose, RowsAgreeWithThePerPixelPath) {
    expect_rows_agree_with_the_per_pixel_path();
}

// Narrow turns the wide kernels off when built and back on when destroyed. The same twelve scenes
// thus run through the narrower kernels, and later tests find the wide ones enabled again.
TEST(PpuCompose, RowsAgreeWithThePerPixelPathWithoutWideKernels) {
    struct Narrow {
        Narrow() { ppu_detail::set_wide_kernels(false); }
        ~Narrow() { ppu_detail::set_wide_kernels(true); }
    } narrow;
    expect_rows_agree_with_the_per_pixel_path();
}

}  // namespace
}  // namespace km
