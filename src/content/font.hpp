#pragma once
// NITRO fonts (NFTR): parsing, rendering one glyph, and drawing a string into an RGBA image.

#include <map>
#include <span>
#include <string_view>

#include "content/bytes.hpp"

namespace km {

struct GlyphWidth {
    i32 left = 0;  // i8 in the file
    u32 width = 0;
    i32 advance = 0;  // i8 in the file

    friend bool operator==(const GlyphWidth&, const GlyphWidth&) = default;
};

struct GlyphImage {
    u32 width = 0;
    u32 height = 0;
    std::vector<Bytes> rows;  // height rows of width pixel values (0 to 2^bits - 1)
};

struct Font {
    Bytes bitmaps;
    u32 glyph_count = 0;
    u8 cell_width = 0;
    u8 cell_height = 0;
    u16 bytes_per_glyph = 0;
    u8 bits_per_pixel = 0;
    u8 rotation = 0;  // quarter turns counter-clockwise, 0 to 3

    i32 line_feed = 0;
    u8 height = 0;
    u16 default_glyph = 0;
    GlyphWidth default_width;

    std::map<u32, GlyphWidth> widths;  // by glyph index
    std::map<u32, u32> char_map;       // character code -> glyph index

    // The glyph of a character code, the default glyph when the map has none.
    u32 glyph_for(u32 code) const;
    // A glyph's width entry, the default entry when there is none.
    GlyphWidth width_of(u32 glyph) const;
};

Result<Font> load_nftr(ByteSpan bytes);

GlyphImage render_glyph(const Font& font, u32 glyph);

// An RGBA8 image, rows top to bottom.
struct RgbaImage {
    u32 width = 0;
    u32 height = 0;
    Bytes pixels;  // width * height * 4
};

// Draws UTF-8 text with its top-left at (x, y), each font pixel an n x n block (scale n >= 1),
// blended over the image in `colour` (red in bits 0-7, green 8-15, blue 16-23). Stops after
// `max_chars` characters; returns how many were processed.
u32 draw_text(const Font& font, RgbaImage& image, std::string_view text, i32 x, i32 y, u32 scale,
              u32 colour, u32 max_chars);

}  // namespace km
