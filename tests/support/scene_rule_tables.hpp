#pragma once
// The game tables of the scene fixture's static image that the ported game rules read, and the
// block placement file beside them. The values are made up; the tests work their expectations
// out from the values here.

#include <array>
#include <cstdint>
#include <filesystem>

#include "support/machine_fixture.hpp"

namespace km::test {

// Month thresholds t0..t3 (i32 at 0x2101CFC).
inline constexpr std::array<std::int32_t, 4> fixture_month_thresholds{2, 5, 8, 11};
// Hour rows 0..3 of three thresholds each (from 0x2101D4E).
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> fixture_hour_rows{{
    {6, 16, 19},
    {5, 17, 20},
    {4, 18, 21},
    {7, 15, 18},
}};
// Hour thresholds h0..h5 (0x2101D48).
inline constexpr std::array<std::uint8_t, 6> fixture_hour_thresholds{8, 12, 15, 18, 21, 5};

// The block table that the word at 0x207B7F4 points at: entry i keys 1000 + i with the file
// offset 3i - 200, except that entries 10 and 20 both key 500, with offsets 7 and 9. The word
// right after the table's 147 entries keys 777 (offset 1): a 148th entry, never read.
inline constexpr std::uint32_t fixture_block_table = 0x020B0000;
inline constexpr std::uint16_t fixture_block_key(std::uint32_t entry) {
    return entry == 10 || entry == 20 ? 500 : static_cast<std::uint16_t>(1000 + entry);
}
inline constexpr std::int16_t fixture_block_offset(std::uint32_t entry) {
    return entry == 10 ? 7 : entry == 20 ? 9 : static_cast<std::int16_t>(3 * entry - 200);
}

// Where the word at 0x0207D95C points: a table of fixed-point reals, zeros here.
inline constexpr std::uint32_t fixture_fx32_table = 0x020B1000;

// Puts the tables above into the image, the 48 bytes at 0x2101E62 (the command tables) counting
// 0 to 47, and grows it past the last table the scene reads (0x2127E20).
void put_scene_rule_tables(SyntheticContent& image);

// "block3d.arc/0202.bin" below `arc_folder`: records keyed 2, 7, 2 again and 10, the heroines'
// reals of record r (0-based) being 10r + 3h + k + 0.5 for heroine h and real k.
void write_block_placements(const std::filesystem::path& arc_folder);

}  // namespace km::test
