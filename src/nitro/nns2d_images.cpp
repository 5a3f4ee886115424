/*
 * Turns character, palette and screen data into RGBA images. Every renderer starts from
 * new_image's zero-filled, fully transparent buffer. It takes 8x8 tiles from decode_tile or
 * decode_tile_at, colours each pixel through tile_colour and writes it with put_pixel, which drops
 * anything outside the image. render_screen follows the screen entries, while render_nscr lays
 * tiles out in order and uses entries only for flips and palette. render_characters shows the
 * character data as a tile sheet, and cut_screen_view, rotate_image and render_screen_turned
 * reshape finished images.
 */
#include "nitro/nns2d_images.hpp"

#include <algorithm>
#include <cstring>

namespace km {
namespace {

// The console's largest screens are 1024 pixels a side; the size fields of a file are held to
// 4096 pixels (512 tiles) so that they cannot ask for an image of gigabytes.
constexpr u32 kLargestSide = 4096;

struct Entry {
    u32 tile = 0;
    bool flip_h = false;
    bool flip_v = false;
    u32 palette = 0;
};

// Entry bits: 0 to 9 are the tile, 10 the horizontal flip, 11 the vertical flip, 12 to 15 the
// palette. So 0x1C05 is tile 5 with both flips and palette 1.
Entry split_entry(u16 e) {
    return {static_cast<u32>(e & 0x3FF), (e & 0x400) != 0, (e & 0x800) != 0,
            static_cast<u32>(e >> 12)};
}

std::vector<u16> screen_entries(const NitroScreen& screen) {
    // Entries are little-endian 16-bit values, and an odd trailing byte is dropped.
    std::vector<u16> out(screen.data.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<u16>(screen.data[2 * i] | (screen.data[2 * i + 1] << 8));
    return out;
}

u32 bank_of(const NitroCharacters& characters, u32 palette_number) {
    // For 4-bit tiles the palette number picks a 16-colour bank. 8-bit tiles always index from
    // colour 0.
    return characters.bits_per_pixel == 4 ? palette_number * 16 : 0;
}

// Places one decoded tile at (x0, y0) with its flips; value-0 pixels only when `draw_zero`.
void place_tile(RgbaImage& image, const TilePixels& tile, i64 x0, i64 y0, const Entry& entry,
                const NitroCharacters& characters, const NitroPalette* palette, bool draw_zero) {
    const u32 bank = bank_of(characters, entry.palette);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const int sx = entry.flip_h ? 7 - x : x;
            const int sy = entry.flip_v ? 7 - y : y;
            // The source pixel is mirrored, so the tile is still written at (x0, y0).
            const u8 v = tile[static_cast<std::size_t>(sy * 8 + sx)];
            if (v == 0 && !draw_zero) continue;
            put_pixel(image, x0 + x, y0 + y, tile_colour(characters, palette, bank, v));
        }
    }
}

}  // namespace

RgbaImage new_image(u64 width, u64 height) {
    RgbaImage image;
    image.width = static_cast<u32>(width);
    image.height = static_cast<u32>(height);
    // Zero-filled pixels have alpha 0, so anything never drawn stays transparent.
    image.pixels.assign(static_cast<std::size_t>(width * height * 4), 0);
    return image;
}

void put_pixel(RgbaImage& image, i64 x, i64 y, std::array<u8, 3> colour) {
    // Pixels outside the image are dropped, which lets callers draw objects that hang over the
    // edges.
    if (x < 0 || y < 0 || x >= i64{image.width} || y >= i64{image.height}) return;
    const std::size_t at =
        (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
    image.pixels[at] = colour[0];
    image.pixels[at + 1] = colour[1];
    image.pixels[at + 2] = colour[2];
    image.pixels[at + 3] = 255;
}

std::optional<TilePixels> decode_tile_at(const NitroCharacters& characters, u64 offset) {
    const u64 size = characters.bits_per_pixel == 4 ? 32 : 64;
    // Checking offset first keeps size - offset from going below zero.
    if (offset > characters.data.size() || characters.data.size() - offset < size)
        return std::nullopt;
    TilePixels out{};
    const u8* p = characters.data.data() + offset;
    if (size == 32) {
        for (std::size_t k = 0; k < 32; ++k) {
            // Each byte holds two pixels, low nibble first, so byte 0x3A gives 10 then 3.
            out[2 * k] = p[k] & 0x0F;
            out[2 * k + 1] = p[k] >> 4;
        }
    } else {
        std::memcpy(out.data(), p, 64);
    }
    return out;
}

std::optional<TilePixels> decode_tile(const NitroCharacters& characters, u64 tile) {
    const u64 size = characters.bits_per_pixel == 4 ? 32 : 64;
    // This test keeps tile * size from overflowing, and decode_tile_at then checks the tile's end.
    if (tile > characters.data.size() / size) return std::nullopt;
    return decode_tile_at(characters, tile * size);
}

std::array<u8, 3> tile_colour(const NitroCharacters& characters, const NitroPalette* palette,
                              u32 bank, u8 value) {
    if (palette != nullptr) {
        const u64 index = u64{bank} + value;
        if (index < palette->colours.size()) return palette->colours[index];
        // A colour index past the end of the palette shows as magenta.
        return {255, 0, 255};
    }
    // Without a palette, 4-bit values are stretched to greys by 17, so 15 becomes 255.
    const u8 grey = characters.bits_per_pixel == 4 ? static_cast<u8>(value * 17) : value;
    return {grey, grey, grey};
}

RgbaImage render_screen(const NitroScreen& screen, const NitroCharacters& characters,
                        const NitroPalette* palette) {
    // Each side is held to kLargestSide, and only whole 8-pixel tiles are drawn.
    const u32 width = std::min(screen.width, kLargestSide);
    const u32 height = std::min(screen.height, kLargestSide);
    RgbaImage image = new_image(width, height);
    const u64 across = width / 8;
    const u64 down = height / 8;
    // Value 0 is transparent for 4-bit tiles only.
    const bool draw_zero = characters.bits_per_pixel != 4;
    std::vector<Entry> entries;
    if (screen.format == 1) {
        // Format 1 entries are single bytes naming a tile, with no flips and palette 0.
        for (u8 b : screen.data) entries.push_back({b, false, false, 0});
    } else {
        for (u16 e : screen_entries(screen)) entries.push_back(split_entry(e));
    }
    // A 256 by 192 screen takes 32 by 24 = 768 entries. With fewer entries, the rest of the image
    // stays transparent.
    const u64 count = std::min<u64>(across * down, entries.size());
    for (u64 i = 0; i < count; ++i) {
        const Entry& entry = entries[i];
        const auto tile = decode_tile(characters, entry.tile);
        if (!tile) continue;
        place_tile(image, *tile, static_cast<i64>(8 * (i % across)),
                   static_cast<i64>(8 * (i / across)), entry, characters, palette, draw_zero);
    }
    return image;
}

RgbaImage render_nscr(const NitroScreen& screen, const NitroCharacters& characters,
                      const NitroPalette* palette) {
    RgbaImage image = new_image(384, 256);
    const std::vector<u16> entries = screen_entries(screen);
    for (u32 r = 0; r < 32; ++r) {
        for (u32 c = 0; c < 48; ++c) {
            // Columns 0 to 31 take entries from a 32-wide block starting at 0, and columns 32 to
            // 47 from a 16-wide block starting at 1024. For example, row 1, column 33 reads entry
            // 1041.
            const u64 index = c < 32 ? r * 32 + c : 1024 + r * 16 + (c - 32);
            const Entry entry = split_entry(index < entries.size() ? entries[index] : 0);
            // The tile drawn is tile number r * 48 + c of the character data, so entries set only
            // flips and palette. Entries past the end count as 0.
            const auto tile = decode_tile(characters, u64{r} * 48 + c);
            if (!tile) continue;
            place_tile(image, *tile, 8 * c, 8 * r, entry, characters, palette, true);
        }
    }
    return image;
}

RgbaImage render_screen_turned(const NitroScreen& screen, const NitroCharacters& characters,
                               const NitroPalette* palette) {
    RgbaImage canvas = new_image(256, 192);
    const std::vector<u16> entries = screen_entries(screen);
    // At most 32 by 24 entries fill the 256 by 192 canvas.
    const std::size_t count = std::min<std::size_t>(768, entries.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Entry entry = split_entry(entries[i]);
        const auto tile = decode_tile(characters, entry.tile);
        if (!tile) continue;
        place_tile(canvas, *tile, static_cast<i64>(8 * (i % 32)), static_cast<i64>(8 * (i / 32)),
                   entry, characters, palette, true);
    }
    RgbaImage out = new_image(168, 256);
    // Only the canvas's top 168 rows are kept. Canvas pixel (j, i) goes to column i, row 255 - j,
    // which is a quarter turn counterclockwise.
    for (std::size_t i = 0; i < 168; ++i) {
        for (std::size_t j = 0; j < 256; ++j) {
            const std::size_t from = (i * 256 + j) * 4;
            const std::size_t to = ((255 - j) * 168 + i) * 4;
            std::memcpy(&out.pixels[to], &canvas.pixels[from], 4);
        }
    }
    return out;
}

RgbaImage render_characters(const NitroCharacters& characters, const NitroPalette* palette) {
    const u64 tile_size = characters.bits_per_pixel == 4 ? 32 : 64;
    const u64 n = characters.data.size() / tile_size;
    // A stated size is kept even past the tiles there are (those places stay transparent), held
    // to the largest side; a size derived from the data needs no bound.
    constexpr u64 kLargestStated = kLargestSide / 8;
    const auto unset = [](u32 v) { return v == 0 || v == 0xFFFF; };
    // With no stated width, up to 32 tiles go across and the row count is rounded up. So 100 tiles
    // give 32 across and 4 down, leaving the last 28 places empty.
    const u64 across = unset(characters.width_tiles)
                           ? std::min<u64>(std::max<u64>(n, 1), 32)
                           : std::min<u64>(characters.width_tiles, kLargestStated);
    const u64 down = unset(characters.height_tiles)
                         ? (n + across - 1) / across
                         : std::min<u64>(characters.height_tiles, kLargestStated);
    RgbaImage image = new_image(across * 8, down * 8);
    // Value 0 is drawn only for 8-bit tiles shown in grey.
    const bool draw_zero = palette == nullptr && characters.bits_per_pixel == 8;
    const u64 count = std::min(across * down, n);
    for (u64 k = 0; k < count; ++k) {
        const auto tile = decode_tile(characters, k);
        if (!tile) continue;
        const i64 x0 = static_cast<i64>(8 * (k % across));
        const i64 y0 = static_cast<i64>(8 * (k / across));
        for (int p = 0; p < 64; ++p) {
            const u8 v = (*tile)[static_cast<std::size_t>(p)];
            if (v == 0 && !draw_zero) continue;
            // Bank 0 is used throughout, since the sheet has no entries to choose a palette.
            put_pixel(image, x0 + p % 8, y0 + p / 8, tile_colour(characters, palette, 0, v));
        }
    }
    return image;
}

RgbaImage cut_screen_view(const RgbaImage& image, u64 scroll_x, u64 scroll_y) {
    RgbaImage out = new_image(256, 192);
    for (u64 i = 0; i < 192; ++i) {
        // The view wraps at 512 by 256, so scroll_x 400 plus column 200 reads source column 88.
        // Places beyond the image stay transparent.
        const u64 sy = (scroll_y + i) % 256;
        if (sy >= image.height) continue;
        for (u64 j = 0; j < 256; ++j) {
            const u64 sx = (scroll_x + j) % 512;
            if (sx >= image.width) continue;
            std::memcpy(&out.pixels[(i * 256 + j) * 4], &image.pixels[(sy * image.width + sx) * 4],
                        4);
        }
    }
    return out;
}

RgbaImage rotate_image(const RgbaImage& image) {
    // Width and height swap. Source pixel (j, i) goes to column i, row width - 1 - j, which is a
    // quarter turn counterclockwise.
    RgbaImage out = new_image(image.height, image.width);
    for (u64 i = 0; i < image.height; ++i) {
        for (u64 j = 0; j < image.width; ++j) {
            const u64 to = ((image.width - 1 - j) * out.width + i) * 4;
            std::memcpy(&out.pixels[to], &image.pixels[(i * image.width + j) * 4], 4);
        }
    }
    return out;
}

}  // namespace km
