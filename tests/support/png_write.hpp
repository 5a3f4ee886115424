#pragma once
// A test-side PNG writer, written from the PNG format description and independent of the
// decoder under test: stored (uncompressed) deflate blocks, filter 0 on every row.

#include <cstdint>
#include <vector>

namespace km::test {

struct PngPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 8;
    std::uint8_t colour_type = 6;            // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    std::vector<std::uint8_t> rows;          // the packed samples, row after row, no filter bytes
    std::vector<std::uint8_t> palette;       // PLTE: 3 bytes a colour
    std::vector<std::uint8_t> transparency;  // tRNS as given
};

std::vector<std::uint8_t> write_png(const PngPicture& picture);

}  // namespace km::test
