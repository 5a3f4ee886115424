#pragma once
// RGBA images built from parsed 2D records: tile decoding, the colour rule, screens at their own
// size, backdrops and turned screens, character sheets, views cut from a backdrop, quarter turns.

#include <array>
#include <optional>

#include "content/font.hpp"
#include "nitro/nns2d.hpp"

namespace km {

using TilePixels = std::array<u8, 64>;  // row by row from the top, each row from the left

RgbaImage new_image(u64 width, u64 height);
// Writes (red, green, blue, 255) when (x, y) lies inside the image.
void put_pixel(RgbaImage& image, i64 x, i64 y, std::array<u8, 3> colour);

std::optional<TilePixels> decode_tile(const NitroCharacters& characters, u64 tile);
std::optional<TilePixels> decode_tile_at(const NitroCharacters& characters, u64 offset);

// The colour of pixel value `value` with palette bank `bank` (already multiplied by 16).
std::array<u8, 3> tile_colour(const NitroCharacters& characters, const NitroPalette* palette,
                              u32 bank, u8 value);

RgbaImage render_screen(const NitroScreen& screen, const NitroCharacters& characters,
                        const NitroPalette* palette);
RgbaImage render_nscr(const NitroScreen& screen, const NitroCharacters& characters,
                      const NitroPalette* palette);
RgbaImage render_screen_turned(const NitroScreen& screen, const NitroCharacters& characters,
                               const NitroPalette* palette);

// All tiles of the characters laid out as a sheet.
RgbaImage render_characters(const NitroCharacters& characters, const NitroPalette* palette);

RgbaImage cut_screen_view(const RgbaImage& image, u64 scroll_x, u64 scroll_y);
RgbaImage rotate_image(const RgbaImage& image);

}  // namespace km
