/*
 * Builds a PNG file in memory from a picture's packed rows: the signature, then IHDR, optional
 * PLTE and tRNS chunks, one IDAT and IEND. Each row is given filter byte 0 and the rows are
 * wrapped in a zlib stream of uncompressed stored blocks, so no compressor is needed.
 */
#include "support/png_write.hpp"

#include <algorithm>
#include <string>

namespace km::test {
namespace {

using Data = std::vector<std::uint8_t>;

// Bitwise reflected CRC-32 (polynomial 0xEDB88320); `0u - (crc & 1)` is all ones when the low bit
// is set, selecting the XOR. `from` lets the chunk's length field be skipped.
std::uint32_t crc32(const Data& bytes, std::size_t from) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void put_be32(Data& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(Data& out, const std::string& type, const Data& payload) {
    put_be32(out, static_cast<std::uint32_t>(payload.size()));
    // The chunk CRC covers the type and payload but not the length, so it starts here.
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), payload.begin(), payload.end());
    put_be32(out, crc32(out, start));
}

// A zlib stream of stored blocks.
Data zlib_stored(const Data& raw) {
    // The header 0x78 0x01 means deflate with a 32K window; 0x7801 is a multiple of 31, as the
    // check bits require.
    Data out{0x78, 0x01};
    std::size_t pos = 0;
    // A do-while so that empty input still yields one final, empty block.
    do {
        // A stored block holds at most 65535 bytes; 70000 bytes become blocks of 65535 and 4465.
        const std::size_t length = std::min<std::size_t>(raw.size() - pos, 65535);
        const bool last = pos + length == raw.size();
        // BFINAL bit, with BTYPE 00 (stored), then LEN and its complement NLEN, both
        // little-endian.
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(~length));
        out.push_back(static_cast<std::uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                   raw.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed bytes, stored big-endian as the zlib trailer.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(out, b << 16 | a);
    return out;
}

}  // namespace

std::vector<std::uint8_t> write_png(const PngPicture& picture) {
    // Channels by colour type: 0 grey, 2 RGB, 3 indexed, 4 grey with alpha, 6 RGBA. For example,
    // width 5 at 4-bit indexed gives 20 bits, rounded up to 3 bytes per row.
    static const int channels_of[] = {1, 0, 3, 1, 2, 0, 4};
    const std::size_t bits_per_row =
        std::size_t{picture.width} * channels_of[picture.colour_type] * picture.bit_depth;
    const std::size_t row_bytes = (bits_per_row + 7) / 8;

    Data out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Data header;
    put_be32(header, picture.width);
    put_be32(header, picture.height);
    header.insert(header.end(), {picture.bit_depth, picture.colour_type, 0, 0, 0});
    chunk(out, "IHDR", header);
    if (!picture.palette.empty()) chunk(out, "PLTE", picture.palette);
    if (!picture.transparency.empty()) chunk(out, "tRNS", picture.transparency);
    Data raw;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), picture.rows.begin() + static_cast<std::ptrdiff_t>(y * row_bytes),
                   picture.rows.begin() + static_cast<std::ptrdiff_t>((y + 1) * row_bytes));
    }
    chunk(out, "IDAT", zlib_stored(raw));
    chunk(out, "IEND", {});
    return out;
}

}  // namespace km::test
