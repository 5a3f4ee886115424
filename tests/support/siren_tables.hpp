#pragma once
// Test-side voice table packs: the pack file writer, and two pieces of guest memory filled with
// synthetic codec tables (not the game's) at the addresses the voice decoder reads.

#include <cstdint>
#include <vector>

namespace km::test {

using Data = std::vector<std::uint8_t>;

struct PackPiece {
    std::uint32_t address = 0;
    Data bytes;
};

// "KMTB", the entry count, the (address, length) entries, then the pieces back to back.
Data build_table_pack(const std::vector<PackPiece>& pieces);

// The two pieces the content store cuts: 0x80 bytes at 0x020FBC00 and 0x3600 bytes at
// 0x02112E00, all zero.
std::vector<PackPiece> zero_pieces();

// The same two pieces holding a small synthetic codec: one bit per region-power step (0: the
// power stays, 1: it rises by one), one bit per vector (0 or 1 as the vector's index, the last
// bin of the vector), rotation tables of a true type IV DCT, sine windows (the rising half of a
// sine over twice the frame) and nonzero dither and bias.
std::vector<PackPiece> synthetic_pieces();

// Where synthetic_pieces puts its Huffman trees of the vectors (pointed to from the tables).
inline constexpr std::uint32_t synthetic_tree_address = 0x02113E60;

}  // namespace km::test
