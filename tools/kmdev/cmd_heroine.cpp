// kmdev heroine-fixture DEST PREFIX [--large]: writes the synthetic heroine into DEST, with the
// camera presets and the static image of the sine table beside her (kmdev camera DEST 0), and
// preset 4 looking straight at her.
// kmdev bundle FILE: the entries of a bundle, "{index} {name} {length}" each.
// kmdev heroine CONTENT PREFIX: what load_heroine gathers from CONTENT/assets/arc: the models
// in model-map order, the texture library's size, the motions, then the shading table, palette
// variant and variant texture names, sorted.

#include <algorithm>

#include "kmdev.hpp"
#include "model/heroine.hpp"
#include "nitro/bundle.hpp"
#include "platform/files.hpp"
#include "support/camera_fixture.hpp"
#include "support/heroine_fixture.hpp"

namespace {

int run_heroine_fixture(const kmdev::Args& args);
const kmdev::Command heroine_fixture_command{"heroine-fixture", "DEST PREFIX [--large]",
                                             run_heroine_fixture};

int run_heroine_fixture(const kmdev::Args& args) {
    const bool large = args.size() == 3 && args[2] == "--large";
    if (args.size() != 2 && !large) return kmdev::usage(heroine_fixture_command);
    km::test::make_heroine_fixture(args[0], args[1], large);
    km::test::write_camera_content(args[0]);
    km::test::write_heroine_camera_preset(args[0]);
    return 0;
}

int run_bundle(const kmdev::Args& args);
const kmdev::Command bundle_command{"bundle", "FILE", run_bundle};

int run_bundle(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(bundle_command);
    const auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    const auto entries = km::parse_bundle(*bytes);
    if (!entries) return kmdev::fail("not a bundle");
    for (std::size_t i = 0; i < entries->size(); ++i)
        fmt::print("{} {} {}\n", i, (*entries)[i].name, (*entries)[i].data.size());
    return 0;
}

template <class Map>
void print_sorted_keys(std::string_view label, const Map& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    std::ranges::sort(keys);
    for (const std::string& key : keys) fmt::print("{} {}\n", label, key);
}

int run_heroine(const kmdev::Args& args);
const kmdev::Command heroine_command{"heroine", "CONTENT PREFIX", run_heroine};

int run_heroine(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(heroine_command);
    const km::model::HeroineModel heroine =
        km::model::load_heroine(km::fs::path(args[0]) / "assets" / "arc", args[1]);
    for (const auto& [name, model] : heroine.models)
        fmt::print("model {} nodes={} materials={}\n", name, model.nodes.size(),
                   model.materials.size());
    fmt::print("textures sets={} names={}\n", heroine.textures.sets.size(),
               heroine.textures.names.size());
    for (const auto& [name, motion] : heroine.motions)
        fmt::print("motion {} joint={} visibility={}\n", name, motion.joint_animations.size(),
                   motion.visibility_animations.size());
    print_sorted_keys("shading", heroine.shading_tables);
    print_sorted_keys("palette", heroine.palette_variants);
    print_sorted_keys("variant", heroine.variant_textures);
    return 0;
}

const kmdev::Register registered_heroine_fixture{heroine_fixture_command};
const kmdev::Register registered_bundle{bundle_command};
const kmdev::Register registered_heroine{heroine_command};

}  // namespace
