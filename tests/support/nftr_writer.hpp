#pragma once
// A test-side writer of NITRO font files, from the file layout: header, FINF, CGLP, CWDH and
// CMAP blocks (tags stored reversed, as the magic is).

#include <cstdint>
#include <utility>
#include <vector>

namespace km::test {

struct NftrWidthSection {
    std::uint16_t first = 0, last = 0;
    std::vector<std::int8_t> entries;  // left, width, advance per glyph
};

struct NftrMapSection {
    std::uint16_t first = 0, last = 0, type = 0;
    std::uint16_t direct_offset = 0;                             // type 0
    std::vector<std::uint16_t> table;                            // type 1
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;  // other types
};

struct NftrPlan {
    std::uint16_t version = 0x0102;
    std::int8_t line_feed = 0;
    std::uint16_t default_glyph = 0;
    std::int8_t default_left = 0;
    std::uint8_t default_width = 0;
    std::int8_t default_advance = 0;
    std::uint8_t height = 0;
    std::uint8_t cell_width = 8, cell_height = 8;
    std::uint16_t bytes_per_glyph = 8;
    std::uint8_t bits_per_pixel = 1;
    std::uint8_t rotation = 0;
    std::vector<std::uint8_t> bitmaps;
    std::vector<NftrWidthSection> widths;
    std::vector<NftrMapSection> maps;
};

std::vector<std::uint8_t> write_nftr(const NftrPlan& plan);

}  // namespace km::test
