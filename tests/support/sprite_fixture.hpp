#pragma once
// The sprite manager's data laid out in guest RAM for its natives: where the list builder and the
// drawing loop find the pool, the two list sets and the flag words, and the cell routine's masks
// and size tables.

#include "content/bytes.hpp"
#include "guest/ram.hpp"

namespace km::test {

// Where the fixture keeps the pool of 256 sprite records, the two list sets, the word holding the
// pool's address and the drawing loop's two flag words.
inline constexpr u32 sprite_pool = 0x02200000;
inline constexpr u32 sprite_first_set = 0x02210000;
inline constexpr u32 sprite_second_set = 0x02210100;
inline constexpr u32 sprite_pool_word = 0x02210200;
inline constexpr u32 sprite_first_flag = 0x02210300;
inline constexpr u32 sprite_second_flag = 0x02210304;

constexpr u32 sprite_at(u32 index) {
    return sprite_pool + 56 * index;
}

// Points the list builder and the drawing loop at the same list sets and pool.
void put_sprite_lists(MemoryBus& bus);

// Where the cell routine's size tables go.
inline constexpr u32 cell_widths = 0x02243200;
inline constexpr u32 cell_heights = 0x02243220;

// The cell routine's constants: the usual shape and size fields, the hardware's sizes, attribute
// 1's X field, affine entries keeping all but the affine bit and parameter index, final entries
// keeping all but X and Y.
void put_cell_constants(MemoryBus& bus);

}  // namespace km::test
