#pragma once
// What the scene fixture's heroine scene needs to be played and drawn:
// - the camera preset its camera move ends on, 2, which frames the fixture heroine: eye
//   (2, 3, 20), target (2, 3, 0), in "camera_data_02.bin";
// - its prop, block 1070, which the scene dispatches. The fixture's block table gives it the
//   files 10 (its model) and 11 (its textures) of "block3d.arc", and the placement file a record
//   keyed 10. Only the texture file is written: a player goes on without the prop until the
//   model file appears.

#include <cstdint>
#include <filesystem>

#include "support/event_scripts.hpp"
#include "support/scene_rule_tables.hpp"

namespace km::test {

inline constexpr std::uint32_t scene_prop_entry = scene_prop_block - 1000;
static_assert(fixture_block_key(scene_prop_entry) == scene_prop_block);
inline constexpr std::int32_t scene_prop_model_file = fixture_block_offset(scene_prop_entry);
inline constexpr std::int32_t scene_prop_texture_file = scene_prop_model_file + 1;

// The camera preset and the prop's texture file, "block3d.arc/0011.bin": the 8 x 8 texture
// "prop" with its palette "prop_0".
void write_scene_play_fixture(const std::filesystem::path& content);

// The prop's model file, "block3d.arc/0010.bin": the model "prop", a box drawn with "prop".
void write_scene_prop_model(const std::filesystem::path& content);

}  // namespace km::test
