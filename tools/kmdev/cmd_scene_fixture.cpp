// kmdev fixture-scene DEST: the scene player's synthetic content folder.

#include "kmdev.hpp"
#include "support/scene_fixture.hpp"

namespace {

int run_fixture_scene(const kmdev::Args& args);

const kmdev::Command fixture_scene_command{"fixture-scene", "DEST", run_fixture_scene};
const kmdev::Register fixture_scene{fixture_scene_command};

int run_fixture_scene(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(fixture_scene_command);
    km::test::write_scene_fixture(args[0]);
    return 0;
}

}  // namespace
