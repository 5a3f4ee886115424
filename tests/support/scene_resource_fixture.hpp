#pragma once
// The scene resources of the scene fixture: the text resource and the game bytes that choose its
// texts, the hair, model label and base block files of the heroine of prefix "a", the text
// speeds, and the backdrop files (selection table, event backdrop files, threshold files and one
// background archive). The values are made up; the tests work their expectations out from the
// values here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/machine_fixture.hpp"

namespace km::test {

// The text resource's groups, rows of cells. Group 0 holds the player's titles, group 1 the
// heroines' names (two rows, so that entry 2 is the first cell of the second row), groups 2 to 4
// each heroine's nicknames.
inline const std::vector<std::vector<std::vector<std::string>>> fixture_text_groups{
    {{"Mr."}, {"Ms."}},
    {{"凛", "舞"}, {"優"}},
    {{"Rin-chan", "Rinrin", "Boss"}},
    {{"Mai-san", "Maimai", "Chief"}},
    {{"Yuu-kun", "Yuuyuu", "Captain"}},
};
// The bytes at 0x2102994, 0x2102996 and 0x2102998: the group-1 entries of keys 2, 4 and 6.
inline constexpr std::array<std::uint8_t, 3> fixture_heroine_name_entries{2, 0, 1};
// Byte v of heroine h's nickname table (0x21029C2, 0x21029EF, 0x2102A1C; 34, 34 and 38 bytes):
// the entry of group h + 2 for choice v. Choice 0 is also the default of key 2h + 3.
inline constexpr std::uint8_t fixture_nickname_entry(std::uint32_t choice) {
    return static_cast<std::uint8_t>((choice + 1) % 3);
}
// The five text speeds at 0x21274E0.
inline constexpr std::array<std::uint32_t, 5> fixture_text_speeds{2, 3, 5, 8, 13};

// Hair entries (label, key A, key B) of "fashion_hair_param_{h}.bin", alike for every heroine.
struct FixtureHairEntry {
    std::int16_t label;
    std::int8_t key_a;
    std::int8_t key_b;
};
inline constexpr std::array<FixtureHairEntry, 5> fixture_hair_entries{{
    {2, 0, 0},
    {11, 2, 0},
    {12, 2, 1},
    {13, 2, 1},
    {-5, -1, 0},
}};
// Model label files "tm_model_label.arc/{:04}.bin": label number, first and second value. Label
// 4's file holds only its first value.
struct FixtureModelLabel {
    std::uint32_t number;
    std::uint16_t first;
    std::uint16_t second;
};
inline constexpr std::array<FixtureModelLabel, 3> fixture_model_labels{{
    {0, 3, 6},
    {2, 5, 9},
    {11, 6, 1},
}};
inline constexpr std::uint32_t fixture_short_label = 4;
// The base block of bundle file `first` in "a_block3d_00.arc" and "a_block3d_01.arc": the first
// entry of "{first:04}.bin" is named "a_00_{block:03}_1.tmbsd" (or "a_01_..."). Bundle 6 of the
// base archive is named "a_b".
inline constexpr std::uint32_t fixture_base_block(std::uint16_t first, bool base_archive) {
    return base_archive ? 10u + first : 20u + first;
}

// The background archive "bg_town" of classes 2 and 6: three backdrop files, file i drawn with
// colour 1 of its palette, fixture_backdrop_colours[i] (BGR555), on every pixel.
inline constexpr std::array<std::uint16_t, 3> fixture_backdrop_colours{0x001F, 0x03E0, 0x7C00};
inline constexpr std::array<const char*, 8> fixture_backdrop_archives{
    "bg_school", "bg_town", "bg_shop", "bg_park", "bg_beach", "bg_town", "bg_hill", "bg_lake"};
// Record 142 of bg_select.json: base 60500, mode 5 (the season condition holds in summer),
// param 2 (30 more when it fails); the other records are empty.
inline constexpr std::int64_t fixture_record_142_base = 60500;
// "bg_file_no_06.bin" and "bg_file_no_02.bin".
inline constexpr std::array<std::uint32_t, 3> fixture_class6_thresholds{60100, 60500, 60530};
inline constexpr std::array<std::uint32_t, 2> fixture_class2_thresholds{20001, 20002};
// "tmx_bbin.arc": file 0000.bin lists (0xA0000010, 20001) and (0xA0000020, 146); file 0001.bin
// lists (0xA0000010, 50) and (0xA0000030, 142), claims a third entry and ends 4 bytes into it.
inline constexpr std::uint32_t fixture_event_in_both = 0xA0000010;
inline constexpr std::uint32_t fixture_event_in_second = 0xA0000030;

// Puts the text bytes, nickname tables and text speeds into the image.
void put_scene_resource_tables(SyntheticContent& image);

// Writes the files above into the content folder.
void write_scene_resource_fixture(const std::filesystem::path& content);

}  // namespace km::test
