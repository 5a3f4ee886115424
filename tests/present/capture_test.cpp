// Display capture: the rectangle and its wrap in the bank, the sources and the blend, the
// machine's capture, the capture at a scale, and finding a capture kept at the scale behind a
// bank offset or a VRAM address.

#include <gtest/gtest.h>

#include "present/capture.hpp"
#include "present/ppu_rig.hpp"

namespace km {
namespace {

using test::bgr;
using test::PpuRig;

constexpr u32 enable = 1u << 31;
constexpr u32 source_3d = 1u << 24;

u32 control(u32 size, u32 bank = 0, u32 write_offset = 0, u32 select = 0) {
    return size << 20 | bank << 16 | write_offset << 18 | select << 29;
}

// A 3D plane whose pixel i is an opaque colour of its own (bit 15 set on odd columns only).
std::vector<u16> numbered_plane() {
    std::vector<u16> plane(screen_pixels);
    for (u32 i = 0; i < screen_pixels; ++i)
        plane[i] = static_cast<u16>((i * 7 & 0x7FFF) | (i & 1) << 15);
    return plane;
}

u16 bank_half(const MemoryBus& bus, u64 bank, u64 offset) {
    return static_cast<u16>(bus.vram.banks[bank][offset] | bus.vram.banks[bank][offset + 1] << 8);
}

void set_bank_half(MemoryBus& bus, u64 bank, u64 offset, u16 value) {
    bus.vram.banks[bank][offset] = static_cast<u8>(value);
    bus.vram.banks[bank][offset + 1] = static_cast<u8>(value >> 8);
}

TEST(Capture, RectangleAndWrap) {
    const PpuRig rig(false);
    const std::vector<u16> plane = numbered_plane();
    // Size 0: the left 128 columns of rows 0 to 127, written as consecutive halfwords.
    CaptureWrites small = compose_capture(rig.bus, control(0, 2) | source_3d, Plane3d(plane));
    EXPECT_EQ(small.bank, 2u);
    ASSERT_EQ(small.writes.size(), 16384u);
    for (u32 n : {0u, 127u, 128u, 16383u}) {
        EXPECT_EQ(small.writes[n].offset, 2u * n) << n;
        EXPECT_EQ(small.writes[n].value, plane[(n / 128) * 256 + n % 128]) << n;
    }
    // Write offset 3 with size 3: the first 0x8000 bytes end the bank, the rest wrap to 0.
    CaptureWrites wrapped = compose_capture(rig.bus, control(3, 1, 3) | source_3d, Plane3d(plane));
    ASSERT_EQ(wrapped.writes.size(), screen_pixels);
    EXPECT_EQ(wrapped.writes[0].offset, 0x18000u);
    EXPECT_EQ(wrapped.writes[16383].offset, 0x1FFFEu);
    EXPECT_EQ(wrapped.writes[16384].offset, 0u);
    EXPECT_EQ(wrapped.writes.back().offset, 0xFFFEu);
    EXPECT_EQ(wrapped.writes[16384].value, plane[16384]);
    // Sizes 1 and 2: 256 x 64 and 256 x 128.
    EXPECT_EQ(compose_capture(rig.bus, control(1), std::nullopt).writes.size(), 256u * 64);
    EXPECT_EQ(compose_capture(rig.bus, control(2), std::nullopt).writes.size(), 256u * 128);
}

TEST(Capture, SourcesAndBlend) {
    PpuRig rig(false);
    // Engine A: backdrop red, BG0 the 3D layer; source B is bank C (DISPCNT bits 18-19 = 2).
    const u16 red = bgr(31, 0, 0), grey = bgr(8, 8, 8);
    rig.dispcnt(0, 0x10000 | 0x108 | 2 << 18);
    rig.bg_colour(0, 0, red);
    std::vector<u16> plane(screen_pixels, 0);
    plane[1] = 0x8000u | bgr(0, 31, 0);  // drawn
    plane[2] = bgr(0, 0, 31);            // not drawn
    // Source B, read 0x8000 bytes further on (bits 26-27 = 1): one pixel with bit 15, one
    // without, and one that wraps from the end of the bank.
    set_bank_half(rig.bus, 2, 0x8000, 0x8000u | grey);
    set_bank_half(rig.bus, 2, 0x8002, grey);
    const u32 read_1 = 1u << 26;

    struct Case {
        const char* what;
        u32 control;
        u32 pixel_0, pixel_1, pixel_2;
    };
    const Case cases[] = {
        {"source B unchanged", control(3, 0, 0, 1) | read_1, 0x8000u | grey, grey, 0},
        {"graphics: bit 15 everywhere", control(3), 0x8000u | red, 0x8000u | bgr(0, 31, 0),
         0x8000u | red},
        {"3D alone keeps its bit 15", control(3) | source_3d, 0, plane[1], plane[2]},
        // EVA 16, EVB 0: a's colour where a has bit 15; neither has it: 0.
        {"blend 16/0", control(3, 0, 0, 2) | source_3d | read_1 | 16, 0x8000, plane[1], 0},
        // EVA 8, EVB 8 (31 * 8 >> 4 = 15, 8 * 8 >> 4 = 4); EVA 31 acts as 16.
        {"blend 8/8", control(3, 0, 0, 3) | read_1 | 8 | 8 << 8, 0x8000u | bgr(19, 4, 4),
         0x8000u | bgr(0, 15, 0), 0x8000u | bgr(15, 0, 0)},
        {"blend 31/31", control(3, 0, 0, 2) | read_1 | 31 | 31 << 8, 0x8000u | bgr(31, 8, 8),
         0x8000u | bgr(0, 31, 0), 0x8000u | red},
    };
    for (const Case& c : cases) {
        const CaptureWrites out = compose_capture(rig.bus, c.control, Plane3d(plane));
        EXPECT_EQ(out.writes[0].value, c.pixel_0) << c.what;
        EXPECT_EQ(out.writes[1].value, c.pixel_1) << c.what;
        EXPECT_EQ(out.writes[2].value, c.pixel_2) << c.what;
    }
    // The read offset wraps at the end of the bank: row 64 with read offset 3 reads 0.
    set_bank_half(rig.bus, 2, 0, 0x8000u | grey);
    EXPECT_EQ(compose_capture(rig.bus, control(3, 0, 0, 1) | 3u << 26, std::nullopt)
                  .writes[64 * 256]
                  .value,
              0x8000u | grey);
}

TEST(Capture, InTheMachine) {
    PpuRig rig(false);
    rig.dispcnt(0, 0x10000 | 0x108 | 1 << 18);  // source B: bank B
    set_bank_half(rig.bus, 1, 2, 0x8000u | bgr(3, 4, 5));
    // Bit 25 (main-memory display) does not change source B: it is still read from VRAM.
    const u32 word = enable | 1u << 25 | control(0, 3, 1, 1) | 0x1F0F;
    rig.w32(dispcapcnt_address, word);
    run_display_capture(rig.bus, std::nullopt);
    EXPECT_EQ(bank_half(rig.bus, 3, 0x8002), 0x8000u | bgr(3, 4, 5));
    EXPECT_EQ(bus_read(rig.bus, dispcapcnt_address, 4), word & ~enable);
    // Bit 31 clear: nothing happens.
    set_bank_half(rig.bus, 1, 2, 0x8000);
    run_display_capture(rig.bus, std::nullopt);
    EXPECT_EQ(bank_half(rig.bus, 3, 0x8002), 0x8000u | bgr(3, 4, 5));

    // Source B is the destination bank, read 0x8000 bytes before where it is written: row 64
    // reads what row 0 writes, and still gets the bank as it was before the capture.
    for (u32 i = 0; i < 0x10000; ++i) set_bank_half(rig.bus, 1, 2 * i, static_cast<u16>(i));
    rig.w32(dispcapcnt_address, enable | control(3, 1, 1, 1));
    run_display_capture(rig.bus, std::nullopt);
    for (u32 n : {0u, 5u, 64u * 256, 191u * 256 + 255})
        EXPECT_EQ(bank_half(rig.bus, 1, (0x8000 + 2 * n) & 0x1FFFF), n) << n;
}

// A colour of its own for each sub-pixel of a capture kept at a scale.
u16 fine_colour(u64 x, u64 y) {
    return static_cast<u16>(0x8000u | ((x * 31 + y * 977) & 0x7FFF));
}

// A capture layer of a bank at scale s whose sub-pixel (X, Y) is fine_colour(X, Y).
CaptureLayer fine_layer(u64 bank, u64 first_offset, u64 width, u64 height, u64 s) {
    CaptureLayer layer;
    layer.bank = bank;
    layer.width = width;
    layer.slot = static_cast<u32>(bank);
    for (u64 n = 0; n < width * height; ++n)
        layer.signature.push_back({(first_offset + 2 * n) & 0x1FFFF, 0});
    for (u64 y = 0; y < height * s; ++y)
        for (u64 x = 0; x < width * s; ++x) layer.pixels.push_back(fine_colour(x, y));
    return layer;
}

TEST(Capture, LayerPixelLookup) {
    // 256 x 128 at write offset 3: wraps past the end of bank D. A layer held in a GPU pool
    // slot has no pixels and is passed over; of two layers the first wins.
    const CaptureLayer wrapping = fine_layer(3, 0x18000, 256, 128, 2);
    CaptureLayer in_gpu = fine_layer(3, 0x18000, 256, 128, 2);
    in_gpu.pixels.clear();
    CaptureLayer other = fine_layer(3, 0x18000, 256, 128, 2);
    for (u16& p : other.pixels) p ^= 0x7FFF;
    const std::vector<const CaptureLayer*> layers = {&in_gpu, &wrapping, &other};

    struct Case {
        const char* what;
        u64 bank, offset, sx, sy;
        std::optional<u16> expected;
    };
    const Case cases[] = {
        {"first pixel", 3, 0x18000, 0, 0, fine_colour(0, 0)},
        {"sub-pixel", 3, 0x18002, 1, 1, fine_colour(3, 1)},
        {"last before the wrap", 3, 0x1FFFE, 0, 1, fine_colour(510, 127)},
        {"after the wrap", 3, 0x0, 1, 0, fine_colour(1, 128)},
        {"last pixel", 3, 0x7FFE, 1, 1, fine_colour(511, 255)},
        {"past the rectangle", 3, 0x8000, 0, 0, std::nullopt},
        {"other bank", 2, 0x18000, 0, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture_layer_pixel(layers, c.bank, c.offset, 2, c.sx, c.sy), c.expected)
            << c.what;
    // A layer too small for the scale is passed over like the one without pixels; a sub-pixel
    // outside the block has no pixel.
    EXPECT_EQ(capture_layer_pixel(layers, 3, 0x18000, 3, 0, 0), std::nullopt);
    EXPECT_EQ(capture_layer_pixel(layers, 3, 0x18000, 2, 2, 0), std::nullopt);
}

TEST(Capture, FindCapturePixelByAddress) {
    PpuRig rig(false);
    rig.w8(0x4000240, 0x81);  // A: engine A backgrounds at 0x6000000
    rig.w8(0x4000241, 0x80);  // B: LCDC at 0x6820000
    rig.w8(0x4000242, 0x83);  // C: texture image slot 0
    rig.w8(0x4000243, 0x00);  // D: off
    const CaptureLayer a = fine_layer(0, 0x100, 256, 2, 1);
    const CaptureLayer b = fine_layer(1, 0, 256, 2, 1);
    const CaptureLayer c = fine_layer(2, 0, 256, 2, 1);
    const CaptureLayer d = fine_layer(3, 0, 256, 2, 1);
    const std::vector<const CaptureLayer*> layers = {&a, &b, &c, &d};

    struct Case {
        const char* what;
        u32 address;
        const CaptureLayer* layer;
        u32 x, y;
    };
    const Case cases[] = {
        {"engine A backgrounds", 0x6000102, &a, 1, 0},
        {"mirror of the window", 0x6080000 + 0x300, &a, 0, 1},
        {"window past 2 MiB folds", 0x6100000 + 0x300, &a, 0, 1},
        {"before the captured rectangle", 0x6000000, nullptr, 0, 0},
        {"odd address", 0x6000103, nullptr, 0, 0},
        {"LCDC", 0x6820000 + 0x202, &b, 1, 1},
        {"texture bank", 0x6840000, nullptr, 0, 0},
        {"unmapped bank", 0x6860000, nullptr, 0, 0},
        {"not VRAM", 0x5000000, nullptr, 0, 0},
        {"past VRAM", 0x6900000, nullptr, 0, 0},
    };
    for (const Case& k : cases) {
        const auto spot = find_capture_pixel(layers, rig.bus, k.address);
        ASSERT_EQ(spot.has_value(), k.layer != nullptr) << k.what;
        if (!spot) continue;
        EXPECT_EQ(spot->layer, k.layer) << k.what;
        EXPECT_EQ(spot->x, k.x) << k.what;
        EXPECT_EQ(spot->y, k.y) << k.what;
    }
    EXPECT_FALSE(find_capture_pixel({}, rig.bus, 0x6000102));
}

TEST(Capture, AtTheScale) {
    PpuRig rig(false);
    // Engine A: a 3D plane over a red backdrop; source B is bank A.
    rig.dispcnt(0, 0x10000 | 0x108);
    rig.bg_colour(0, 0, bgr(31, 0, 0));
    for (u32 i = 0; i < 0x20000; ++i) rig.bus.vram.banks[0][i] = static_cast<u8>(i * 13 >> 1);
    std::vector<u16> plane(screen_pixels, 0);
    for (u32 i = 0; i < screen_pixels; i += 3) plane[i] = static_cast<u16>(0x8000u | i);

    // Without captures kept at the scale, the capture at s is the native one enlarged.
    for (const u32 word :
         {control(0, 1, 0, 2) | 9 | 7 << 8, control(3, 1, 2, 1) | 2u << 26, control(1, 1, 0, 0)}) {
        const CaptureWrites native = compose_capture(rig.bus, word, Plane3d(plane));
        const auto [w, h] = capture_size(word);
        for (u64 s : {1u, 3u}) {
            const std::vector<u16> plane_s = test::enlarge(plane, s);
            ScaledInputs inputs;
            inputs.scale = s;
            inputs.colour_3d = plane_s;
            const std::vector<u16> scaled = compose_capture_scaled(rig.bus, word, inputs);
            ASSERT_EQ(scaled.size(), u64{w} * h * s * s);
            for (u64 i = 0; i < scaled.size(); ++i) {
                const u64 x = i % (w * s) / s, y = i / (w * s) / s;
                ASSERT_EQ(scaled[i], native.writes[y * w + x].value) << word << " s " << s;
            }
        }
    }

    // Source B from a capture kept at the scale, where it covers the read position; the 3D
    // layer alone as source A, blended 16/16.
    const CaptureLayer layer = fine_layer(0, 0x200, 256, 1, 2);  // row 1 of bank A
    ScaledInputs inputs;
    inputs.scale = 2;
    inputs.capture_layers = {&layer};
    const std::vector<u16> out =
        compose_capture_scaled(rig.bus, control(0, 1, 0, 1) | source_3d, inputs);
    ASSERT_EQ(out.size(), 256u * 256);
    EXPECT_EQ(out[2 * 256 + 5], fine_colour(5, 0));  // row 1, sub-row 0
    EXPECT_EQ(out[3 * 256 + 6], fine_colour(6, 1));
    EXPECT_EQ(out[0], bank_half(rig.bus, 0, 0));  // row 0 is not covered
    EXPECT_EQ(out[4 * 256 + 1], bank_half(rig.bus, 0, 0x400));
}

}  // namespace
}  // namespace km
