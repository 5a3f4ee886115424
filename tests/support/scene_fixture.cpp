#include "support/scene_fixture.hpp"

#include "support/camera_fixture.hpp"
#include "support/engine_content.hpp"
#include "support/event_scripts.hpp"
#include "support/face_fixture.hpp"
#include "support/heroine_fixture.hpp"
#include "support/machine_fixture.hpp"
#include "support/motion_fixture.hpp"
#include "support/scene_play_fixture.hpp"
#include "support/scene_resource_fixture.hpp"
#include "support/scene_rule_tables.hpp"
#include "support/subtitle_font_fixture.hpp"

namespace km::test {

void write_scene_fixture(const std::filesystem::path& dest) {
    std::filesystem::create_directories(dest);
    write_event_scripts(dest);
    make_heroine_fixture(dest, "a", false);
    write_motion_fixture(dest);
    write_scene_resource_fixture(dest);
    // One static image for the folder: each part of the scene layer puts its tables into it
    // before it is written once.
    SyntheticContent image(dest);
    put_scene_rule_tables(image);
    put_motion_tables(image);
    put_face_tables(image);
    put_scene_resource_tables(image);
    put_camera_tables(image);
    image.write();
    write_camera_presets(dest);
    write_lipsync_files(dest);
    write_block_placements(dest / "assets/arc");
    write_scene_play_fixture(dest);
    write_engine_content(dest);
    write_subtitle_font(dest);
}

}  // namespace km::test
