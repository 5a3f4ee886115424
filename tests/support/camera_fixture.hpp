#pragma once
// The camera presets and the game's sine table in a synthetic content folder: the table at
// 0x020FC090 of the static image (round(4096 sin) and round(4096 cos) of entry k's angle
// k x 360 / 4096 degrees), and preset folders in assets/arc.

#include <array>
#include <cstdint>
#include <filesystem>

#include "content/bytes.hpp"
#include "support/machine_fixture.hpp"

namespace km::test {

using PresetWordList = std::array<i32, 41>;

// Preset `number` looking from `eye` at `target` (whole units), every other word 0.
PresetWordList camera_preset_words(i32 number, std::array<i32, 3> eye, std::array<i32, 3> target);

// The 164 bytes of a preset file.
Bytes camera_preset_file(const PresetWordList& words);

// Puts the sine table into a static image, which stays open to other tables.
void put_camera_tables(SyntheticContent& image);

// The preset folders in CONTENT/assets/arc:
// - "camera_data_00.bin": preset 0 (eye (0, 0, 5), target (1, 0, 0), angles 0), a preset 1 of
//   zeros, and files of 163 and 165 bytes;
// - "camera_data_01.bin": preset 1 as preset 0 turned a quarter (word 7 16384), its lights at
//   a = 30 and b = 60 degrees;
// - "camera_data_x.dat": a valid preset 9 in a folder that is not a preset archive.
void write_camera_presets(const std::filesystem::path& content);

// A content folder of its own static image (the sine table) and the preset folders.
void write_camera_content(const std::filesystem::path& content);

// The preset that sees the fixture heroine (support/heroine_fixture.hpp) whole: number 4 in
// "camera_data_03.bin", from (2, 3, 20) at (2, 3, 0), straight at her from in front.
inline constexpr i32 heroine_camera_preset = 4;
void write_heroine_camera_preset(const std::filesystem::path& content);

}  // namespace km::test
