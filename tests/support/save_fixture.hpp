#pragma once
// Save block maps and a save image for the scene player's save readers, written from the save
// layout independently of the readers: maps of the sizes and headers of the six block kinds with
// runs carrying every field the scene reads, and a battery save holding blocks A and B with
// known fields.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "content/bytes.hpp"
#include "platform/json.hpp"

namespace km::test {

// The fields of the fixture save's settings block (A) and first game state entry (B).
struct SaveFixtureFields {
    std::array<u8, 3> volumes{9, 12, 15};
    i8 text_speed = -2;
    u8 calendar_flag = 1;
    std::array<u8, 3> hair_first{3, 4, 5};
    std::array<u8, 3> hair_second{6, 7, 250};
    std::string player_name = "みらい";
};

// The maps as a JSON document: members "A" to "F" with "struct_size", "packed_size", "unpack",
// "unpack_bools", "unpack_const", "pack", "pack_const" and "unpack_untouched". Hexadecimal digits
// alternate between upper and lower case.
//   A: struct bits 0-32 from packed bits 128-160, bytes 5-7 and 12 (volumes, text speed) from
//      packed bits 161-184 and 185-192; the struct starts with 0x5A at byte 400.
//   B: struct bytes 0-7 start as 01 23 45 67 89 AB CD EF and are packed into header bytes 8-15;
//      the texts at 8-39, the calendar flag (120), scopes 1-3 (unpacked in two runs, flags and
//      bytes, packed in one) and the heroine records' bytes 0-5, 13, 263, 384 and 385; the flag
//      bytes 14,680-14,846 from packed bytes 16,850-17,016.
//   C to F: struct bytes 0-7 from packed bytes 20-27 and back.
Json save_maps_document();
std::string save_maps_text();

// The struct forms of A and B with the fields (zeros elsewhere, B's first bytes as its map
// starts them), and their packed forms under the maps above.
Bytes fixture_settings_struct(const SaveFixtureFields& fields);
Bytes fixture_game_state_struct(const SaveFixtureFields& fields);
Bytes fixture_packed(char letter, ByteSpan struct_bytes);

// A 524,288-byte battery save: A entry 0 stored raw as copy 0 (serial 1) and B entry 0
// compressed as copy 1 (serial 7); every other byte erased (0xFF).
Bytes fixture_save_image(const SaveFixtureFields& fields);

// DEST/save_maps.json and DEST/kalimora.sav, creating DEST.
void write_save_fixture(const std::filesystem::path& dest);

}  // namespace km::test
