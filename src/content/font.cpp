/*
 * Parses an NFTR font and draws with it. load_nftr indexes the blocks by tag, then reads FINF for
 * the defaults and the offsets of the glyph bitmaps, the width-section chain and the character-map
 * chain, and fills one Font. render_glyph unpacks one glyph's bits into pixel values and turns it
 * by the font's rotation. draw_text maps each code point through glyph_for and width_of, renders
 * it, and blends its scaled pixels into an RGBA image.
 */
#include "content/font.hpp"

#include <algorithm>
#include <set>

#include "platform/text.hpp"

namespace km {
namespace {

// Block data by tag, the last of a tag winning.
struct Block {
    // Offset of the block's data, just past its 8-byte tag and size header.
    u64 start = 0;
    // The block's size less that header; a block smaller than 8 bytes gets 0.
    u64 length = 0;
};

}  // namespace

u32 Font::glyph_for(u32 code) const {
    const auto it = char_map.find(code);
    return it != char_map.end() ? it->second : default_glyph;
}

GlyphWidth Font::width_of(u32 glyph) const {
    const auto it = widths.find(glyph);
    return it != widths.end() ? it->second : default_width;
}

Result<Font> load_nftr(ByteSpan bytes) {
    // Input under four bytes, or with another magic, fails before any header field is read.
    if (bytes.size() < 4 || load_u32(bytes.data()) != 0x4E465452) return fail("not an NFTR");
    const auto version = KM_TRY(read_u16_at(bytes, 6));
    const auto header_size = KM_TRY(read_u16_at(bytes, 12));
    const auto block_count = KM_TRY(read_u16_at(bytes, 14));

    std::map<u32, Block> blocks;
    // Blocks follow the header back to back, each size counting its own 8-byte header; block_count
    // bounds the loop, so a size of 0 only rereads the same offset until the count runs out.
    u64 at = header_size;
    for (u32 b = 0; b < block_count; ++b) {
        const auto tag = KM_TRY(read_u32_at(bytes, at));
        const auto size = KM_TRY(read_u32_at(bytes, at + 4));
        // A size below the block header would make the data length negative; keep it empty.
        blocks[tag] = {at + 8, size >= 8 ? size - 8u : 0u};
        at += size;
    }
    // Packs four characters with the first in the lowest byte, the order in which read_u32_at
    // returns a tag.
    const auto tag_of = [](const char(&name)[5]) {
        return static_cast<u32>(name[0]) | static_cast<u32>(name[1]) << 8 |
               static_cast<u32>(name[2]) << 16 | static_cast<u32>(name[3]) << 24;
    };
    // Tags are stored reversed ("FNIF" for FINF), as the magic is.
    const auto finf_it = blocks.find(tag_of("FNIF"));
    if (finf_it == blocks.end()) return fail("no FINF");
    // The offsets read from FINF below are used as absolute positions in the file, not relative to
    // the block.
    const u64 finf = finf_it->second.start;

    Font font;
    const auto line_feed = KM_TRY(read_u8_at(bytes, finf + 1));
    const auto default_glyph = KM_TRY(read_u16_at(bytes, finf + 2));
    const auto default_left = KM_TRY(read_u8_at(bytes, finf + 4));
    const auto default_width = KM_TRY(read_u8_at(bytes, finf + 5));
    const auto default_advance = KM_TRY(read_u8_at(bytes, finf + 6));
    const auto cglp_offset = KM_TRY(read_u32_at(bytes, finf + 8));
    const auto cwdh_offset = KM_TRY(read_u32_at(bytes, finf + 12));
    const auto cmap_offset = KM_TRY(read_u32_at(bytes, finf + 16));
    font.line_feed = static_cast<i8>(line_feed);
    font.default_glyph = default_glyph;
    font.default_width = {static_cast<i8>(default_left), default_width,
                          static_cast<i8>(default_advance)};
    // Older versions leave height at 0, which draw_text then adds to the line feed.
    if (version >= 0x0102) {
        const auto height = KM_TRY(read_u8_at(bytes, finf + 20));
        font.height = height;
    }

    const u64 c = cglp_offset;
    const auto cell_width = KM_TRY(read_u8_at(bytes, c));
    const auto cell_height = KM_TRY(read_u8_at(bytes, c + 1));
    const auto bytes_per_glyph = KM_TRY(read_u16_at(bytes, c + 2));
    const auto bits = KM_TRY(read_u8_at(bytes, c + 6));
    const auto flags = KM_TRY(read_u8_at(bytes, c + 7));
    const auto cglp_it = blocks.find(tag_of("PLGC"));
    if (cglp_it == blocks.end()) return fail("no CGLP");
    font.cell_width = cell_width;
    font.cell_height = cell_height;
    font.bytes_per_glyph = bytes_per_glyph;
    font.bits_per_pixel = bits;
    font.rotation = static_cast<u8>((flags >> 1) & 3);
    const u64 data_length = cglp_it->second.length;
    // The bitmaps follow CGLP's own 8-byte cell header, so it comes off the data length: 0x200
    // data bytes at 36 bytes per glyph give (0x200 - 8) / 36 = 14 glyphs. The max with 1 avoids
    // dividing by zero, and then no bitmap bytes are kept.
    const u64 count = (data_length >= 8 ? data_length - 8 : 0) / std::max<u64>(bytes_per_glyph, 1);
    const u64 bitmap_bytes = count * bytes_per_glyph;
    // The count comes from the block length but the bytes are taken at FINF's offset, so the range
    // is checked against the file before copying.
    if (!fits(bytes.size(), c + 8, bitmap_bytes))
        return fail("glyph bitmaps run past the end of the file at {:#x}", c + 8);
    font.glyph_count = static_cast<u32>(count);
    font.bitmaps.assign(bytes.begin() + static_cast<std::ptrdiff_t>(c + 8),
                        bytes.begin() + static_cast<std::ptrdiff_t>(c + 8 + bitmap_bytes));

    // Width sections. A chain that comes back to a section it has read stops there.
    std::set<u64> seen;
    // Each width section covers glyphs first to last with 3-byte entries after its 8-byte header
    // and links to the next by absolute offset; 0 ends the chain.
    for (u64 w = cwdh_offset; w != 0 && seen.insert(w).second;) {
        const auto first = KM_TRY(read_u16_at(bytes, w));
        const auto last = KM_TRY(read_u16_at(bytes, w + 2));
        const auto next = KM_TRY(read_u32_at(bytes, w + 4));
        // The 16-bit cast wraps a reversed range: first 0 and last 9 give 10 entries, first 5 and
        // last 3 give 65535.
        const u32 entries = static_cast<u16>(last - first) + 1u;
        for (u32 k = 0; k < entries; ++k) {
            const u64 entry = w + 8 + 3 * static_cast<u64>(k);
            const auto left = KM_TRY(read_u8_at(bytes, entry));
            const auto width = KM_TRY(read_u8_at(bytes, entry + 1));
            const auto advance = KM_TRY(read_u8_at(bytes, entry + 2));
            // Glyph indexes wrap at 16 bits, and a later section overwrites an earlier one's
            // entry.
            font.widths[(first + k) & 0xFFFFu] = {static_cast<i8>(left), width,
                                                  static_cast<i8>(advance)};
        }
        w = next;
    }

    seen.clear();
    // Map sections chain the same way, through the offset at m + 8, with their data at m + 12.
    for (u64 m = cmap_offset; m != 0 && seen.insert(m).second;) {
        const auto first = KM_TRY(read_u16_at(bytes, m));
        const auto last = KM_TRY(read_u16_at(bytes, m + 2));
        const auto type = KM_TRY(read_u16_at(bytes, m + 4));
        const auto next = KM_TRY(read_u32_at(bytes, m + 8));
        // Type 0 maps a run of codes to consecutive glyphs: first 0x20 and offset 0 put code 0x41
        // on glyph 0x21. A reversed range maps nothing.
        if (type == 0) {
            const auto offset = KM_TRY(read_u16_at(bytes, m + 12));
            for (u32 code = first; code <= last; ++code)
                font.char_map[code] = offset + (code - first);
        } else if (type == 1) {
            // Type 1 holds one glyph per code; 0xFFFF leaves the code unmapped, so glyph_for gives
            // the default glyph for it.
            for (u32 code = first; code <= last; ++code) {
                const auto glyph =
                    KM_TRY(read_u16_at(bytes, m + 12 + 2 * static_cast<u64>(code - first)));
                if (glyph != 0xFFFF) font.char_map[code] = glyph;
            }
        } else {
            // Any other type holds a count followed by 16-bit (code, glyph) pairs.
            const auto pairs = KM_TRY(read_u16_at(bytes, m + 12));
            for (u32 k = 0; k < pairs; ++k) {
                const auto code = KM_TRY(read_u16_at(bytes, m + 14 + 4 * static_cast<u64>(k)));
                const auto glyph = KM_TRY(read_u16_at(bytes, m + 16 + 4 * static_cast<u64>(k)));
                font.char_map[code] = glyph;
            }
        }
        m = next;
    }
    return font;
}

// An index past the glyph count or a zero cell height gives an empty image; rows hold raw pixel
// values, not scaled to 8 bits.
GlyphImage render_glyph(const Font& font, u32 glyph) {
    GlyphImage image;
    if (glyph >= font.glyph_count || font.cell_height == 0) return image;
    const u64 base = static_cast<u64>(glyph) * font.bytes_per_glyph;
    const u32 bits = font.bits_per_pixel;
    // Bits are read most significant first within each byte; bits past the glyph's byte count read
    // as 0.
    const auto bit_at = [&](u64 k) -> u32 {
        if (k / 8 >= font.bytes_per_glyph) return 0;
        return (font.bitmaps[base + k / 8] >> (7 - k % 8)) & 1u;
    };
    std::vector<Bytes> rows(font.cell_height, Bytes(font.cell_width));
    for (u32 p = 0; p < static_cast<u32>(font.cell_width) * font.cell_height; ++p) {
        u32 value = 0;
        // Pixel p takes bits p * bits onward: at 2 bits per pixel, pixel 3 is bits 1 and 0 of the
        // glyph's first byte.
        for (u32 b = 0; b < bits; ++b)
            value = (value << 1) | bit_at(static_cast<u64>(p) * bits + b);
        rows[p / font.cell_width][p % font.cell_width] = static_cast<u8>(value);
    }
    // Each turn moves (x, y) to row old_width - 1 - x, column y, a counter-clockwise quarter turn
    // that swaps the sides: a 3-wide, 2-high cell comes out 2 wide and 3 high.
    for (u32 turn = 0; turn < font.rotation; ++turn) {
        const std::size_t old_height = rows.size();
        const std::size_t old_width = old_height ? rows[0].size() : 0;
        std::vector<Bytes> turned(old_width, Bytes(old_height));
        for (std::size_t y = 0; y < old_height; ++y)
            for (std::size_t x = 0; x < old_width; ++x) turned[old_width - 1 - x][y] = rows[y][x];
        rows = std::move(turned);
    }
    // A zero cell width leaves rows with no pixels, reported as an empty image.
    if (rows.empty() || rows[0].empty()) return image;
    image.height = static_cast<u32>(rows.size());
    image.width = static_cast<u32>(rows[0].size());
    image.rows = std::move(rows);
    return image;
}

u32 draw_text(const Font& font, RgbaImage& image, std::string_view text, i32 x, i32 y, u32 scale,
              u32 colour, u32 max_chars) {
    const i64 n = std::max<u32>(scale, 1);
    // Lines step by line feed plus height, or by cell height plus one when the line feed is 0.
    const i64 line_height =
        font.line_feed != 0 ? font.line_feed + font.height : font.cell_height + 1;
    // The largest value is full coverage: at 2 bits per pixel 3 gives 255 and 1 gives 85; with 0
    // bits nothing shows.
    const double max_value =
        font.bits_per_pixel >= 32 ? 4294967295.0 : double((1ull << font.bits_per_pixel) - 1);
    const u32 rgb[3] = {colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF};

    u32 processed = 0;
    i64 line = 0, pen = 0;
    for (std::size_t i = 0; i < text.size();) {
        // The limit is checked before each character, so 0 draws nothing; newlines are not
        // counted.
        if (processed >= max_chars) return processed;
        if (text[i] == '\n') {
            ++i;
            ++line;
            pen = 0;
            continue;
        }
        const u32 code = next_code_point(text, i);
        const u32 glyph = font.glyph_for(code);
        const GlyphWidth width = font.width_of(glyph);
        const GlyphImage picture = render_glyph(font, glyph);
        // Positions are in font pixels times the scale; pen advances unscaled and is scaled with
        // the bearing at the left edge.
        const i64 top = y + n * line * line_height;
        for (u32 r = 0; r < picture.height; ++r) {
            for (u32 k = 0; k < picture.width; ++k) {
                const u32 v = picture.rows[r][k];
                if (v == 0) continue;
                const double scaled =
                    max_value > 0 ? std::clamp(v * 255.0 / max_value, 0.0, 255.0) : 0.0;
                // Coverage is cut to a whole 0-255 step before blending.
                const double a = static_cast<double>(static_cast<u32>(scaled)) / 255.0;
                const i64 left = x + n * (width.left + pen + k);
                const i64 upper = top + n * r;
                for (i64 dy = 0; dy < n; ++dy) {
                    for (i64 dx = 0; dx < n; ++dx) {
                        const i64 px = left + dx, py = upper + dy;
                        // Pixels outside the image are clipped one by one.
                        if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
                        u8* pixel =
                            image.pixels.data() + (static_cast<u64>(py) * image.width + px) * 4;
                        // Source over destination: alpha becomes a + s(1 - a) and the colour is
                        // the weighted mix divided by it, so over an opaque pixel a = 1/3 keeps
                        // two thirds of the old colour.
                        const double s = pixel[3] / 255.0;
                        const double out = (1 - a) * s + a;
                        for (int ch = 0; ch < 3; ++ch) {
                            const double value =
                                out > 0 ? (pixel[ch] * s * (1 - a) + a * rgb[ch]) / out : 0.0;
                            pixel[ch] = static_cast<u8>(std::clamp(value, 0.0, 255.0));
                        }
                        pixel[3] = static_cast<u8>(std::clamp(out * 255.0, 0.0, 255.0));
                    }
                }
            }
        }
        // The next glyph starts at this advance, whatever the drawn width.
        pen += width.advance;
        ++processed;
    }
    return processed;
}

}  // namespace km
