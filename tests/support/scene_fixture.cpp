#include "support/scene_fixture.hpp"

#include "support/face_fixture.hpp"
#include "support/machine_fixture.hpp"

namespace km::test {

void write_scene_fixture(const std::filesystem::path& dest) {
    std::filesystem::create_directories(dest);
    // One static image for the folder: each part of the scene layer puts its tables into it
    // before it is written once.
    SyntheticContent image(dest);
    put_face_tables(image);
    image.write();
    write_lipsync_files(dest);
}

}  // namespace km::test
