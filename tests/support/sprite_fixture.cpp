/*
 * Seeds guest RAM so that the sprite list builder and the drawing loop both find the same pool and
 * list sets, and writes the cell routine's masks and its 12-entry width and height tables.
 * Addresses are fixed, and the pool word itself holds the pool's address.
 */
#include "support/sprite_fixture.hpp"

#include <utility>

namespace km::test {

void put_sprite_lists(MemoryBus& bus) {
    // Both address groups name the same first set, second set and pool word; only the second also
    // gets the two flag words. The last pair stores the pool's address into the pool word.
    const std::pair<u32, u32> words[] = {
        {0x02048668, sprite_first_set},   {0x0204866C, sprite_second_set},
        {0x02048670, sprite_pool_word},   {0x020491C0, sprite_first_set},
        {0x020491C4, sprite_first_flag},  {0x020491C8, sprite_second_set},
        {0x020491CC, sprite_second_flag}, {0x020491D0, sprite_pool_word},
        {sprite_pool_word, sprite_pool},
    };
    for (const auto& [address, value] : words) bus_write_u32(bus, address, value);
}

void put_cell_constants(MemoryBus& bus) {
    const std::pair<u32, u32> words[] = {
        {0x0204997C, 0xC000C000}, {0x02049980, cell_widths}, {0x02049984, cell_heights},
        {0x02049988, 0x01FF0000}, {0x0204998C, 0xC1FFFEFF},  {0x02049990, 0xFE00FF00},
    };
    for (const auto& [address, value] : words) bus_write_u32(bus, address, value);
    // By shape (square, wide, tall) and size.
    const u16 w[12] = {8, 16, 32, 64, 16, 32, 32, 64, 8, 8, 16, 32};
    const u16 h[12] = {8, 16, 32, 64, 8, 8, 16, 32, 16, 32, 32, 64};
    for (u32 k = 0; k < 12; ++k) {
        bus_write_u16(bus, cell_widths + 2 * k, w[k]);
        bus_write_u16(bus, cell_heights + 2 * k, h[k]);
    }
}

}  // namespace km::test
