/*
 * Checks the screen image builders on hand-made characters, palettes and screens: pixel and tile
 * helpers, the colour rule, render_screen, the backdrop builder render_nscr, render_screen_turned,
 * and the view and turn helpers cut_screen_view and rotate_image. Tile pixels come from a function
 * of tile and pixel number, and palette colours show their own index, so expected colours can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "nitro/nns2d_images.hpp"

namespace km {
namespace {

using Rgba = std::array<u8, 4>;

Rgba pixel(const RgbaImage& image, u64 x, u64 y) {
    const u64 at = (y * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// Characters of `tiles` tiles whose pixel p (0-63) of tile k has the value value(k, p).
NitroCharacters characters(u32 bits, u64 tiles, const std::function<u8(u64, u64)>& value) {
    NitroCharacters c;
    c.bits_per_pixel = bits;
    // 4-bit tiles take 32 bytes, 8-bit 64; at 4 bits even pixels fill the low nibble and odd ones
    // the high, keeping the value's low 4 bits.
    const u64 size = bits == 4 ? 32 : 64;
    c.data.assign(tiles * size, 0);
    for (u64 k = 0; k < tiles; ++k)
        for (u64 p = 0; p < 64; ++p) {
            const u8 v = value(k, p);
            if (bits == 8)
                c.data[k * 64 + p] = v;
            else
                c.data[k * 32 + p / 2] |= static_cast<u8>((v & 15) << (p % 2 ? 4 : 0));
        }
    return c;
}

// Colour i is (i, 2i, 255 - i).
NitroPalette palette(u32 count) {
    NitroPalette p;
    for (u32 i = 0; i < count; ++i)
        p.colours.push_back({static_cast<u8>(i), static_cast<u8>(2 * i), static_cast<u8>(255 - i)});
    return p;
}

// Each entry becomes two bytes, low byte first.
NitroScreen screen_of(u32 width, u32 height, const std::vector<u16>& entries) {
    NitroScreen s;
    s.width = width;
    s.height = height;
    for (u16 e : entries) {
        s.data.push_back(static_cast<u8>(e));
        s.data.push_back(static_cast<u8>(e >> 8));
    }
    return s;
}

TEST(ScreenImages, PixelsAndTiles) {
    RgbaImage image = new_image(3, 2);
    // A new image is all zero, fully transparent; put_pixel sets alpha 255 and drops points
    // outside, negative ones included.
    EXPECT_EQ(image.pixels, Bytes(24, 0));
    put_pixel(image, 2, 1, {1, 2, 3});
    put_pixel(image, -1, 0, {9, 9, 9});
    put_pixel(image, 3, 0, {9, 9, 9});
    put_pixel(image, 0, 2, {9, 9, 9});
    EXPECT_EQ(pixel(image, 2, 1), (Rgba{1, 2, 3, 255}));
    EXPECT_EQ(std::count(image.pixels.begin(), image.pixels.end(), 9), 0);

    // 4 bits per pixel: low nibble first.
    NitroCharacters four;
    four.bits_per_pixel = 4;
    four.data = Bytes(64, 0);
    four.data[32] = 0x21;
    four.data[63] = 0xF0;
    // Tile 1 starts at byte 32: 0x21 gives pixels 0 and 1 values 1 and 2, and 0xF0 at byte 63
    // gives pixels 62 and 63 values 0 and 15.
    const auto tile = decode_tile(four, 1).value();
    EXPECT_EQ(tile[0], 1);
    EXPECT_EQ(tile[1], 2);
    EXPECT_EQ(tile[62], 0);
    EXPECT_EQ(tile[63], 15);
    // 64 bytes hold only two 4-bit tiles.
    EXPECT_FALSE(decode_tile(four, 2));
    // decode_tile_at takes a byte offset: from 31, pixel 2 is byte 32's low nibble, 1; from 33 the
    // 32 bytes would run past 64.
    EXPECT_EQ(decode_tile_at(four, 31).value()[2], 1);
    EXPECT_FALSE(decode_tile_at(four, 33));

    NitroCharacters eight = four;
    eight.bits_per_pixel = 8;
    // At 8 bits a byte is a pixel and a tile takes all 64 bytes, so there is no tile 1 and no room
    // at offset 1.
    EXPECT_EQ(decode_tile(eight, 0).value()[32], 0x21);
    EXPECT_FALSE(decode_tile(eight, 1));
    EXPECT_FALSE(decode_tile_at(eight, 1));
}

TEST(ScreenImages, ColourRule) {
    NitroCharacters four;
    four.bits_per_pixel = 4;
    NitroCharacters eight;
    eight.bits_per_pixel = 8;
    const NitroPalette sixteen = palette(16);
    struct Case {
        const NitroCharacters* characters;
        const NitroPalette* palette;
        u32 bank;
        u8 value;
        std::array<u8, 3> colour;
    };
    // The bank is added to the value, and 16 + 4 = 20 is past 16 colours, which comes out magenta;
    // without a palette 4-bit values are scaled to grey by 17 and 8-bit values used as they are.
    const Case cases[] = {
        {&four, &sixteen, 0, 3, {3, 6, 252}},
        {&four, &sixteen, 16, 4, {255, 0, 255}},  // index 20 of 16 colours
        {&eight, &sixteen, 0, 15, {15, 30, 240}},
        {&four, nullptr, 0, 15, {255, 255, 255}},
        {&eight, nullptr, 0, 15, {15, 15, 15}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tile_colour(*c.characters, c.palette, c.bank, c.value), c.colour) << int(c.value);
}

TEST(ScreenImages, ScreenAtItsSize) {
    // 8 bits per pixel, tile k filled with k + 1, no palette: grey shows the tile.
    const auto chars = characters(8, 4, [](u64 k, u64) { return static_cast<u8>(k + 1); });
    // 20 x 12 pixels hold 2 x 1 whole tiles, so only entries 0 and 1 (tiles 2 and 3) are drawn;
    // the image keeps its stated size.
    const RgbaImage image = render_screen(screen_of(20, 12, {2, 3, 1, 1}), chars, nullptr);
    ASSERT_EQ(image.width, 20u);
    ASSERT_EQ(image.height, 12u);
    EXPECT_EQ(pixel(image, 0, 0), (Rgba{3, 3, 3, 255}));
    EXPECT_EQ(pixel(image, 15, 7), (Rgba{4, 4, 4, 255}));
    for (u64 y = 0; y < 12; ++y)
        for (u64 x = 0; x < 20; ++x)
            if (x >= 16 || y >= 8) {
                EXPECT_EQ(pixel(image, x, y)[3], 0) << x << "," << y;
            }

    // A width of 65535 is capped at 4096 pixels.
    const RgbaImage huge = render_screen(screen_of(65535, 16, {0}), chars, nullptr);
    EXPECT_EQ(huge.width, 4096u);
    EXPECT_EQ(pixel(huge, 0, 0), (Rgba{1, 1, 1, 255}));

    // One byte per entry, used whole: 0xC5 is tile 197 unflipped.
    const auto many =
        characters(8, 198, [](u64 k, u64 p) { return static_cast<u8>(k == 197 ? p + 1 : 0); });
    NitroScreen bytes_screen;
    bytes_screen.width = bytes_screen.height = 8;
    bytes_screen.format = 1;
    bytes_screen.data = {0xC5};
    const RgbaImage one = render_screen(bytes_screen, many, nullptr);
    EXPECT_EQ(pixel(one, 0, 0), (Rgba{1, 1, 1, 255}));
    // Pixel p of tile 197 is p + 1, so (7, 7), pixel 63, is 64.
    EXPECT_EQ(pixel(one, 7, 7), (Rgba{64, 64, 64, 255}));
}

TEST(ScreenImages, FlipsBanksAndValueZero) {
    // Tile 5 at 4 bits per pixel: pixel (x, y) = (x + y) % 16, so (0, 0) is 0.
    const auto chars = characters(
        4, 6, [](u64 k, u64 p) { return static_cast<u8>(k == 5 ? (p % 8 + p / 8) % 16 : 0); });
    const NitroPalette colours = palette(64);
    // 0x3C05 is tile 5, both flips (0x0C00) and palette 3 (0x3000), so colours start at 48.
    const RgbaImage plain = render_screen(screen_of(8, 8, {0x3C05}), chars, &colours);
    // Flipped both ways: image (7, 7) shows source (0, 0), value 0, transparent.
    EXPECT_EQ(pixel(plain, 7, 7)[3], 0);
    // Image (0, 0) shows source (7, 7), value 14, colour 62; image (6, 7) shows source (1, 0),
    // value 1, colour 49.
    EXPECT_EQ(pixel(plain, 0, 0), (Rgba{48 + 14, 2 * (48 + 14), 255 - 62, 255}));
    EXPECT_EQ(pixel(plain, 6, 7), (Rgba{49, 98, 255 - 49, 255}));

    // The backdrop and turned builders draw value 0, with colour 48 of the entry's bank.
    std::vector<u16> entries(2048, 0);
    entries[0] = 0x3000;
    NitroCharacters backdrop_chars = chars;
    backdrop_chars.data.assign(32, 0);  // only tile 0, all zero
    // The backdrop takes each cell's tile from its place, not its entry, so cell (0, 1) needs tile
    // 1.
    const RgbaImage backdrop = render_nscr(screen_of(0, 0, entries), backdrop_chars, &colours);
    EXPECT_EQ(pixel(backdrop, 0, 0), (Rgba{48, 96, 207, 255}));
    EXPECT_EQ(pixel(backdrop, 8, 0)[3], 0);  // tile 1 is missing

    const RgbaImage turned = render_screen_turned(screen_of(0, 0, {0x3C05}), chars, &colours);
    // The top 168 rows of a 256-wide canvas, turned counter-clockwise: canvas (x, y) lands at (y,
    // 255 - x).
    ASSERT_EQ(turned.width, 168u);
    ASSERT_EQ(turned.height, 256u);
    // Canvas (7, 7) -> turned (7, 248), value 0 drawn with colour 48.
    EXPECT_EQ(pixel(turned, 7, 248), (Rgba{48, 96, 207, 255}));
    // Canvas (0, 0) -> turned (0, 255).
    EXPECT_EQ(pixel(turned, 0, 255), (Rgba{62, 124, 193, 255}));
}

TEST(ScreenImages, BackdropUsesCellTilesAndTwoBlocks) {
    // 8 bits per pixel; tile k's first pixel is k % 251 + 1, the others 0.
    const auto chars =
        characters(8, 1536, [](u64 k, u64 p) { return static_cast<u8>(p == 0 ? k % 251 + 1 : 0); });
    // Only 1024 entries, the first 32-column block; the image is still 48 x 32 tiles whatever the
    // stated 256 x 256.
    std::vector<u16> entries(1024, 0);
    entries[1 * 32 + 3] = 0x0400;  // row 1, column 3: flipped horizontally, tile number ignored
    const RgbaImage image = render_nscr(screen_of(256, 256, entries), chars, nullptr);
    ASSERT_EQ(image.width, 384u);
    ASSERT_EQ(image.height, 256u);
    // Cell (r, c) uses tile r * 48 + c, whose first pixel is that number mod 251, plus 1.
    const auto first = [&](u64 r, u64 c) { return static_cast<u8>((r * 48 + c) % 251 + 1); };
    EXPECT_EQ(pixel(image, 8 * 40, 8 * 2)[0], first(2, 40));  // entry 0, unflipped
    // The flip moves the first pixel of cell (1, 3) to its column 7; column 0 is value 0, drawn
    // opaque.
    EXPECT_EQ(pixel(image, 8 * 3 + 7, 8)[0], first(1, 3));
    EXPECT_EQ(pixel(image, 8 * 3, 8)[0], 0);
    EXPECT_EQ(pixel(image, 8 * 3, 8)[3], 255);

    // Second block: entry 1024 + r * 16 + (c - 32).
    entries.assign(2048, 0);
    entries[1024 + 2 * 16 + 5] = 0x0800;  // row 2, column 37: flipped vertically
    const RgbaImage two = render_nscr(screen_of(0, 0, entries), chars, nullptr);
    // The vertical flip moves the first pixel to the cell's last row.
    EXPECT_EQ(pixel(two, 8 * 37, 8 * 2 + 7)[0], first(2, 37));
    EXPECT_EQ(pixel(two, 8 * 37, 8 * 2)[0], 0);

    // Characters for fewer tiles: cells past the last whole tile stay transparent.
    NitroCharacters short_chars = chars;
    // 100 * 64 + 10 bytes hold 100 whole tiles; tile 99 is cell (2, 3), tile 100 cell (2, 4).
    short_chars.data.resize(100 * 64 + 10);
    const RgbaImage cut = render_nscr(screen_of(0, 0, entries), short_chars, nullptr);
    EXPECT_EQ(pixel(cut, 8 * 3, 8 * 2)[3], 255);  // tile 99
    EXPECT_EQ(pixel(cut, 8 * 4, 8 * 2)[3], 0);    // tile 100
    EXPECT_EQ(pixel(cut, 383, 255)[3], 0);
}

TEST(ScreenImages, ViewsAndTurns) {
    RgbaImage backdrop = new_image(384, 256);
    // Pixels show their place: red the low byte of x, green the high byte, blue y.
    for (u32 y = 0; y < 256; ++y)
        for (u32 x = 0; x < 384; ++x)
            put_pixel(backdrop, x, y,
                      {static_cast<u8>(x), static_cast<u8>(x >> 8), static_cast<u8>(y)});
    // From row 200 the view wraps at 256: view row 55 is row 255, row 56 is row 0, row 191 is 135.
    const RgbaImage down = cut_screen_view(backdrop, 0, 200);
    ASSERT_EQ(down.width, 256u);
    ASSERT_EQ(down.height, 192u);
    EXPECT_EQ(pixel(down, 0, 0)[2], 200);
    EXPECT_EQ(pixel(down, 0, 55)[2], 255);
    EXPECT_EQ(pixel(down, 0, 56)[2], 0);
    EXPECT_EQ(pixel(down, 0, 191)[2], 135);

    const RgbaImage across = cut_screen_view(backdrop, 200, 0);
    // Columns 200-383 fill view columns 0-183; past them the view is transparent.
    EXPECT_EQ(pixel(across, 0, 0), (Rgba{200, 0, 0, 255}));
    EXPECT_EQ(pixel(across, 183, 0), (Rgba{383 & 0xFF, 1, 0, 255}));
    EXPECT_EQ(pixel(across, 184, 0)[3], 0);
    EXPECT_EQ(pixel(across, 255, 0)[3], 0);
    // The horizontal wrap is 512: from 500, view column 12 is column 512, back to 0, and columns
    // 384-511 are empty.
    const RgbaImage wrapped = cut_screen_view(backdrop, 500, 0);
    EXPECT_EQ(pixel(wrapped, 11, 0)[3], 0);
    EXPECT_EQ(pixel(wrapped, 12, 0), (Rgba{0, 0, 0, 255}));

    RgbaImage small = new_image(3, 2);
    for (u8 y = 0; y < 2; ++y)
        for (u8 x = 0; x < 3; ++x) put_pixel(small, x, y, {x, y, 7});
    // Result (x, y) is source (width - 1 - y, x): (0, 0) comes from (2, 0), (1, 0) from (2, 1).
    const RgbaImage turned = rotate_image(small);
    ASSERT_EQ(turned.width, 2u);
    ASSERT_EQ(turned.height, 3u);
    EXPECT_EQ(pixel(turned, 0, 0), (Rgba{2, 0, 7, 255}));
    EXPECT_EQ(pixel(turned, 0, 2), (Rgba{0, 0, 7, 255}));
    EXPECT_EQ(pixel(turned, 1, 0), (Rgba{2, 1, 7, 255}));
}

}  // namespace
}  // namespace km
