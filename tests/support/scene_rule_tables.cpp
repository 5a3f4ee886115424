/*
 * Fills the static image with the rule tables from the header, and writes the block placement
 * file. put_scene_rule_tables first grows the image to last_table_end so that every write after it
 * falls inside the image.
 */
#include "support/scene_rule_tables.hpp"

#include <bit>

#include "support/temp_folder.hpp"

namespace km::test {
namespace {

constexpr u32 month_thresholds = 0x2101CFC;
constexpr u32 hour_thresholds = 0x2101D48;
constexpr u32 hour_rows = 0x2101D4E;
constexpr u32 block_table_pointer = 0x207B7F4;
constexpr u32 block_table_entries = 147;
constexpr u32 fx32_table_pointer = 0x0207D95C;
constexpr u32 command_tables = 0x2101E62;
// 0x2127AE4 + 0x33C = 0x2127E20.
constexpr u32 last_table_end = 0x2127AE4 + 828;

void append_u32(std::string& bytes, u32 value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

void put_scene_rule_tables(SyntheticContent& image) {
    image.cover(last_table_end);
    for (u32 i = 0; i < 4; ++i)
        image.put_word(month_thresholds + 4 * i, static_cast<u32>(fixture_month_thresholds[i]));
    image.put_bytes(hour_thresholds, fixture_hour_thresholds);
    for (u32 row = 0; row < 4; ++row) image.put_bytes(hour_rows + 3 * row, fixture_hour_rows[row]);

    image.put_word(block_table_pointer, fixture_block_table);
    // Each word holds the key in its low half and the offset, as a u16, in its high half. Entry 0
    // has key 1000 and offset -200, giving 0xFF3803E8.
    for (u32 i = 0; i < block_table_entries; ++i)
        image.put_word(fixture_block_table + 4 * i,
                       fixture_block_key(i) |
                           static_cast<u32>(static_cast<u16>(fixture_block_offset(i))) << 16);
    // A 148th word just past the table: key 777, offset 1.
    image.put_word(fixture_block_table + 4 * block_table_entries, 777 | 1u << 16);

    image.put_word(fx32_table_pointer, fixture_fx32_table);
    Bytes tables(48);
    for (u32 i = 0; i < tables.size(); ++i) tables[i] = static_cast<u8>(i);
    image.put_bytes(command_tables, tables);
}

void write_block_placements(const std::filesystem::path& arc_folder) {
    constexpr std::array<u32, 4> keys{2, 7, 2, 10};
    std::string file;
    append_u32(file, keys.size());
    for (u32 r = 0; r < keys.size(); ++r) {
        append_u32(file, keys[r]);
        for (u32 h = 0; h < 3; ++h)
            for (u32 k = 0; k < 3; ++k)
                append_u32(file, std::bit_cast<u32>(static_cast<float>(10 * r + 3 * h + k) + 0.5f));
    }
    write_test_file(arc_folder / "block3d.arc/0202.bin", file);
}

}  // namespace km::test
