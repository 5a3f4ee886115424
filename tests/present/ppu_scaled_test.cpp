// Composition at a scale: against the native picture enlarged on random scenes (without fine
// layers, with a 3D layer enlarged from the native one, with captures holding the bank's own
// pixels), and the blocks where the 3D layer or a capture shows finer detail.

#include <random>

#include <gtest/gtest.h>

#include "present/capture.hpp"
#include "present/ppu_rig.hpp"
#include "present/ppu_scaled.hpp"

namespace km {
namespace {

using test::bgr;
using test::enlarge;
using test::first_difference;
using test::PpuRig;
using test::random_scene;
using test::rgba_of;

// Also composed into used storage: the same picture.
TEST(PpuScaled, WithoutFineLayersIsTheNativePictureEnlarged) {
    for (u32 seed = 1; seed <= 6; ++seed) {
        const MemoryBus bus = random_scene(seed);
        for (u32 engine = 0; engine < 2; ++engine) {
            const std::vector<u8> native = compose_screen_native(bus, engine);
            for (u64 s = 2; s <= 4; ++s) {
                ScaledInputs inputs;
                inputs.scale = s;
                const std::vector<u8> image = compose_screen_scaled(bus, engine, inputs);
                EXPECT_EQ(first_difference(image, enlarge(native, s, 4), 256 * s), "")
                    << "seed " << seed << " engine " << engine << " s " << s;
                // Into an earlier screen's storage, of this size or another, holding other bytes.
                const std::size_t used = seed % 2 ? image.size() : image.size() / 3;
                EXPECT_EQ(compose_screen_scaled(bus, engine, inputs, std::vector<u8>(used, 0x5A)),
                          image)
                    << "seed " << seed << " engine " << engine << " s " << s;
            }
        }
    }
}

// A random 3D plane, about half of it drawn.
std::vector<u16> random_plane(u32 seed) {
    std::mt19937 random(seed);
    std::vector<u16> plane(screen_pixels);
    for (u16& p : plane) p = static_cast<u16>(random());
    return plane;
}

TEST(PpuScaled, ThreeDEnlargedFromTheNativePlane) {
    // A 3D layer that is the native plane enlarged, with or without a coverage plane of whole
    // pixels, gives the native picture enlarged; at s = 1 that is the native path itself.
    for (u32 seed = 1; seed <= 4; ++seed) {
        const MemoryBus bus = random_scene(100 + seed, true);
        const std::vector<u16> plane = random_plane(seed);
        const std::vector<u8> native = compose_screen_native(bus, 0, Plane3d(plane));
        for (u64 s = 1; s <= 3; ++s) {
            const std::vector<u16> plane_s = enlarge(plane, s);
            std::vector<u8> coverage(plane_s.size());
            for (u64 i = 0; i < plane_s.size(); ++i) coverage[i] = (plane_s[i] & 0x8000) ? 16 : 0;
            for (bool with_coverage : {false, true}) {
                ScaledInputs inputs;
                inputs.scale = s;
                inputs.colour_3d = plane_s;
                if (with_coverage) inputs.coverage_3d = coverage;
                EXPECT_EQ(first_difference(compose_screen_scaled(bus, 0, inputs),
                                           enlarge(native, s, 4), 256 * s),
                          "")
                    << "seed " << seed << " s " << s << " coverage " << with_coverage;
            }
        }
    }
}

// A capture layer over the whole of a bank's first 256 x 192 halfwords, holding at scale s the
// bank's own halfwords spread over their blocks.
CaptureLayer bank_as_layer(const MemoryBus& bus, u64 bank, u64 s) {
    CaptureLayer layer;
    layer.bank = bank;
    layer.width = 256;
    layer.slot = static_cast<u32>(bank);
    std::vector<u16> halfwords(screen_pixels);
    for (u64 n = 0; n < screen_pixels; ++n) {
        halfwords[n] =
            static_cast<u16>(bus.vram.banks[bank][2 * n] | bus.vram.banks[bank][2 * n + 1] << 8);
        layer.signature.push_back({2 * n, halfwords[n]});
    }
    layer.pixels = enlarge(halfwords, s);
    return layer;
}

TEST(PpuScaled, CapturesHoldingTheBankGiveTheNativePicture) {
    // Engine A in mode 5 with an identity direct-colour bitmap as BG3 over bank A and random
    // (some bitmap) sprites over bank B: every bitmap pixel takes its colour from a capture.
    for (u32 seed = 1; seed <= 4; ++seed) {
        MemoryBus bus = random_scene(200 + seed);
        test::show_bitmap_over_bank_a(bus, (seed % 2) << 14);
        const std::vector<u8> native = compose_screen_native(bus, 0);
        for (u64 s : {1u, 3u}) {
            const CaptureLayer a = bank_as_layer(bus, 0, s), b = bank_as_layer(bus, 1, s);
            ScaledInputs inputs;
            inputs.scale = s;
            inputs.capture_layers = {&a, &b};
            EXPECT_EQ(first_difference(compose_screen_scaled(bus, 0, inputs), enlarge(native, s, 4),
                                       256 * s),
                      "")
                << "seed " << seed << " s " << s;
        }
    }
}

// The BGR555 of output pixel (x, y) of an RGBA8 image, as rgba_of gives it.
std::array<u8, 4> pixel(const std::vector<u8>& image, u64 width, u64 x, u64 y) {
    const u64 i = (y * width + x) * 4;
    return {image[i], image[i + 1], image[i + 2], image[i + 3]};
}

TEST(PpuScaled, ThreeDSubPixels) {
    const u16 blue = bgr(0, 0, 31), red = bgr(31, 0, 0), green = bgr(0, 31, 0);
    const u64 s = 2, width = 512;
    std::vector<u16> plane(width * 384, 0);
    std::vector<u8> coverage(plane.size(), 0);
    // DS pixel (10, 10): red sub-pixels with coverage 8 and 16, two undrawn.
    const u64 at = 20 * width + 20;
    plane[at] = 0x8000 | red;
    coverage[at] = 8;
    plane[at + 1] = 0x8000 | red;
    coverage[at + 1] = 16;
    // DS pixel (40, 10): one red sub-pixel, behind BG1 at priority 0.
    plane[at + 60] = 0x8000 | red;
    coverage[at + 60] = 16;

    struct Case {
        const char* what;
        bool window_clears_bg0;
        std::array<u16, 4> block_10;  // sub-pixels (0,0), (1,0), (0,1), (1,1)
    };
    const Case cases[] = {
        {"coverage 8 averages with the backdrop", false, {bgr(15, 0, 15), red, blue, blue}},
        {"window clearing BG0 leaves the 2D layers", true, {blue, blue, blue, blue}},
    };
    for (const Case& c : cases) {
        PpuRig rig;
        rig.bg_colour(0, 0, blue);
        // BG0 3D at priority 1; BG1 a 16-colour text background at priority 0 whose tile
        // covers columns 40 to 47 of rows 8 to 15 in green.
        rig.dispcnt(0, 0x10000 | 0x308 | (c.window_clears_bg0 ? 0x2000 : 0));
        rig.reg(0, 0x08, 1);
        rig.reg(0, 0x0A, 1 << 2 | 1 << 8);
        rig.w16(0x6000800 + (1 * 32 + 5) * 2, 1);
        rig.fill8(0x6004000 + 32, 0x11, 32);
        rig.bg_colour(0, 1, green);
        // Window 0 over columns 0 to 31 shows BG1, sprites and effects but not BG0.
        rig.reg(0, 0x40, 0x0020);
        rig.reg(0, 0x44, 0x00C0);
        rig.reg(0, 0x48, 0x3E);
        rig.reg(0, 0x4A, 0x3F);
        ScaledInputs inputs;
        inputs.scale = s;
        inputs.colour_3d = plane;
        inputs.coverage_3d = coverage;
        const std::vector<u8> image = compose_screen_scaled(rig.bus, 0, inputs);
        for (u32 i = 0; i < 4; ++i)
            EXPECT_EQ(pixel(image, width, 20 + i % 2, 20 + i / 2), rgba_of(c.block_10[i]))
                << c.what << " sub-pixel " << i;
        EXPECT_EQ(pixel(image, width, 80, 20), rgba_of(green)) << c.what;
    }
}

// A capture layer of bank `bank` from `first_offset`, `width` wide, whose sub-pixel (X, Y) at
// scale s is an opaque colour of its own; its signature is what the bank holds there.
CaptureLayer fine_layer(const MemoryBus& bus, u64 bank, u64 first_offset, u64 width, u64 height,
                        u64 s) {
    CaptureLayer layer;
    layer.bank = bank;
    layer.width = width;
    layer.slot = static_cast<u32>(bank);
    for (u64 n = 0; n < width * height; ++n) {
        const u64 offset = (first_offset + 2 * n) & 0x1FFFF;
        layer.signature.push_back(
            {offset, static_cast<u16>(bus.vram.banks[bank][offset] |
                                      bus.vram.banks[bank][offset + 1] << 8)});
    }
    for (u64 y = 0; y < height * s; ++y)
        for (u64 x = 0; x < width * s; ++x)
            layer.pixels.push_back(static_cast<u16>(0x8000 | ((x * 3 + y * 5 * 32) & 0x7FFF)));
    return layer;
}

u16 fine_pixel(const CaptureLayer& layer, u64 s, u64 x, u64 y) {
    return layer.pixels[y * layer.width * s + x];
}

// Of the layers, those whose signature still stands in the snapshot, as the presenter offers
// them.
std::vector<const CaptureLayer*> valid_layers(std::initializer_list<const CaptureLayer*> layers,
                                              const MemoryBus& bus) {
    std::vector<const CaptureLayer*> out;
    for (const CaptureLayer* layer : layers)
        if (capture_layer_valid(*layer, bus)) out.push_back(layer);
    return out;
}

TEST(PpuScaled, DirectBitmapOverACapture) {
    const u64 s = 2, width = 512;
    PpuRig rig;
    // Mode 5, BG3 a 256 x 256 direct-colour bitmap at bank A's start, identity parameters.
    rig.dispcnt(0, 0x10000 | 0x800 | 5);
    rig.reg(0, 0x0E, 0x84 | 1 << 14);
    rig.reg(0, 0x30, 256);
    rig.reg(0, 0x36, 256);
    for (u32 i = 0; i < 256 * 16; ++i) rig.w16(0x6000000 + 2 * i, 0x8000 | (i & 0x7FFF));
    // A capture of rows 2 to 5.
    const CaptureLayer layer = fine_layer(rig.bus, 0, 2 * 512, 256, 4, s);
    for (bool overwritten : {false, true}) {
        if (overwritten) rig.w8(0x6000000 + 3 * 512 + 7, 0x12);
        ScaledInputs inputs;
        inputs.scale = s;
        inputs.capture_layers = valid_layers({&layer}, rig.bus);
        const std::vector<u8> image = compose_screen_scaled(rig.bus, 0, inputs);
        for (const auto& [x, y] : {std::pair{0u, 2u}, {255u, 5u}, {9u, 3u}}) {
            for (u64 sy = 0; sy < s; ++sy) {
                for (u64 sx = 0; sx < s; ++sx) {
                    const u16 coarse = static_cast<u16>(y * 256 + x);
                    const u16 fine = fine_pixel(layer, s, x * s + sx, (y - 2) * s + sy);
                    EXPECT_EQ(pixel(image, width, x * s + sx, y * s + sy),
                              rgba_of(overwritten ? coarse : fine))
                        << x << "," << y << " overwritten " << overwritten;
                }
            }
        }
        // Rows outside the capture show the bitmap's own pixels.
        EXPECT_EQ(pixel(image, width, 2 * s + 1, 1 * s), rgba_of(256 + 2));
    }
}

TEST(PpuScaled, FlippedBitmapSpriteOverACapture) {
    const u64 s = 3, width = 768;
    PpuRig rig;
    // An 8 x 8 bitmap sprite with alpha 15 at (16, 20), 2D bitmap mapping 128 pixels wide from
    // bank B's start; flipped horizontally, vertically or both.
    rig.dispcnt(0, 0x10000 | 0x1000);
    for (u32 i = 0; i < 128 * 8; ++i) rig.w16(0x6400000 + 2 * i, 0x8000 | 0x1F);
    const CaptureLayer layer = fine_layer(rig.bus, 1, 0, 128, 8, s);
    for (u32 flips = 1; flips < 4; ++flips) {
        rig.oam(0, 0, 20 | 3 << 10, 16 | flips << 12, 15 << 12);
        ScaledInputs inputs;
        inputs.scale = s;
        inputs.capture_layers = {&layer};
        const std::vector<u8> image = compose_screen_scaled(rig.bus, 0, inputs);
        const bool h = flips & 1, v = flips & 2;
        for (u64 c = 0; c < 8; c += 3) {
            for (u64 r = 0; r < 8; r += 5) {
                const u64 tx = h ? 7 - c : c, ty = v ? 7 - r : r;
                for (u64 sy = 0; sy < s; ++sy) {
                    for (u64 sx = 0; sx < s; ++sx) {
                        const u16 fine = fine_pixel(layer, s, tx * s + (h ? s - 1 - sx : sx),
                                                    ty * s + (v ? s - 1 - sy : sy));
                        EXPECT_EQ(pixel(image, width, (16 + c) * s + sx, (20 + r) * s + sy),
                                  rgba_of(fine))
                            << "flips " << flips << " texel " << c << "," << r;
                    }
                }
            }
        }
    }
}

TEST(PpuScaled, VramDisplayOfACapturedBank) {
    const u64 s = 2, width = 512;
    PpuRig rig;
    rig.dispcnt(0, 0x20000 | 2 << 18);  // VRAM display of bank C
    for (u32 i = 0; i < screen_pixels; ++i) {
        rig.bus.vram.banks[2][2 * i] = static_cast<u8>(i);
        rig.bus.vram.banks[2][2 * i + 1] = static_cast<u8>(i >> 8);
    }
    // 256 x 64 at write offset 1: rows 64 to 127.
    const CaptureLayer layer = fine_layer(rig.bus, 2, 0x8000, 256, 64, s);
    ScaledInputs inputs;
    inputs.scale = s;
    inputs.capture_layers = {&layer};
    const std::vector<u8> image = compose_screen_scaled(rig.bus, 0, inputs);
    for (const auto& [x, y] : {std::pair{0u, 63u}, {5u, 64u}, {255u, 127u}, {7u, 128u}}) {
        const bool inside = y >= 64 && y < 128;
        for (u64 sy = 0; sy < s; ++sy) {
            for (u64 sx = 0; sx < s; ++sx) {
                const u16 expected = inside ? fine_pixel(layer, s, x * s + sx, (y - 64) * s + sy)
                                            : static_cast<u16>(y * 256 + x);
                EXPECT_EQ(pixel(image, width, x * s + sx, y * s + sy), rgba_of(expected))
                    << x << "," << y;
            }
        }
    }
}

TEST(PpuScaled, WhiteScreens) {
    PpuRig rig;
    const std::vector<u16> plane(768 * 576, 0x801F);
    ScaledInputs inputs;
    inputs.scale = 3;
    inputs.colour_3d = plane;
    // Forced blank, and display mode 0, with the master brightness down all the way.
    for (u32 dispcnt : {0x10188u, 0x00108u}) {
        rig.dispcnt(0, dispcnt);
        rig.reg(0, 0x6C, 0x8010);
        // Into used storage, which must not show through.
        const std::vector<u8> image =
            compose_screen_scaled(rig.bus, 0, inputs, std::vector<u8>(768 * 576 * 4, 0x5A));
        ASSERT_EQ(image.size(), 768u * 576 * 4);
        EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](u8 b) { return b == 0xFF; }))
            << dispcnt;
    }
}

}  // namespace
}  // namespace km
