/*
 * Writes the scene-play parts of the synthetic content folder: a camera preset file, the prop's
 * texture file and, through a separate call, the prop's model file. Both prop files are numbered
 * entries in the block3d archive folder.
 */
#include "support/scene_play_fixture.hpp"

#include <fmt/format.h>

#include "support/camera_fixture.hpp"
#include "support/heroine_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::test {
namespace {

void put(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

std::filesystem::path block_file(const std::filesystem::path& content, std::int32_t number) {
    // For example, 7 gives assets/arc/block3d.arc/0007.bin.
    return content / "assets/arc/block3d.arc" / fmt::format("{:04}.bin", number);
}

}  // namespace

void write_scene_play_fixture(const std::filesystem::path& content) {
    // Keeps the hard-coded camera_data_02 folder in step with the preset number.
    static_assert(scene_camera_move_preset == 2);
    put(content / "assets/arc/camera_data_02.bin/0000.bin",
        camera_preset_file(camera_preset_words(scene_camera_move_preset, {2, 3, 20}, {2, 3, 0})));
    put(block_file(content, scene_prop_texture_file),
        nitro3d_file("BTX0", {tex0_block(heroine_textures({"prop"}))}));
}

void write_scene_prop_model(const std::filesystem::path& content) {
    put(block_file(content, scene_prop_model_file),
        nitro3d_file("BMD0", {mdl0_block({heroine_part_model("prop", {"prop"}, {"prop"})})}));
}

}  // namespace km::test
