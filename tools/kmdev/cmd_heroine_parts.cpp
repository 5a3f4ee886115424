// kmdev heroine-parts CONTENT PREFIX --outfit N --base N [--layer MOTION:FRAME:WEIGHT ...]: the
// heroine's nine parts posed by the layers: per part its model, rig suffix, the layers that
// moved it, its triangles and its first material index (or "missing"); then the totals, the
// hand shapes and the length of the first layer's motion at its frame.

#include <optional>

#include "kmdev.hpp"
#include "model/heroine_parts.hpp"
#include "pose_options.hpp"

namespace {

// Declared ahead of the command record so the record can name it.
int run_heroine_parts(const kmdev::Args& args);
const kmdev::Command heroine_parts_command{
    "heroine-parts", "CONTENT PREFIX --outfit N --base N [--layer MOTION:FRAME:WEIGHT ...]",
    run_heroine_parts};

int run_heroine_parts(const kmdev::Args& args) {
    std::vector<std::string> positional;
    std::optional<km::i32> outfit, base;
    std::vector<km::model::MotionLayer> layers;
    // Arguments without a leading "--" are positional; each option takes the next argument as its
    // value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i].starts_with("--")) {
            positional.push_back(args[i]);
            continue;
        }
        // An option given as the last argument has no value, which is a usage error.
        if (i + 1 == args.size()) return kmdev::usage(heroine_parts_command);
        const std::string& value = args[++i];
        km::i32 number = 0;
        // `i` has already moved to the value, so args[i - 1] is the option's name.
        if (args[i - 1] == "--layer") {
            auto layer = kmdev::parse_layer(value);
            if (!layer) return kmdev::usage(heroine_parts_command);
            layers.push_back(std::move(*layer));
        } else if ((args[i - 1] == "--outfit" || args[i - 1] == "--base") &&
                   kmdev::parse_whole(value, number)) {
            // --outfit and --base may each be given once; a second one is a usage error.
            auto& target = args[i - 1] == "--outfit" ? outfit : base;
            if (target) return kmdev::usage(heroine_parts_command);
            target = number;
        } else {
            return kmdev::usage(heroine_parts_command);
        }
    }
    // Exactly CONTENT and PREFIX must be given, along with both numbers.
    if (positional.size() != 2 || !outfit || !base) return kmdev::usage(heroine_parts_command);

    using namespace km::model;
    const HeroineModel heroine =
        load_heroine(std::filesystem::path(positional[0]) / "assets" / "arc", positional[1]);
    const std::vector<HeroinePart> parts = heroine_parts(heroine, *outfit, *base);
    // Everything is worked out before anything is printed, so an error prints its text alone.
    std::vector<std::string> lines;
    // A running total of the materials of the parts posed one at a time. If the first part has 3
    // materials and the second has 2, they print first_material=0 and first_material=3. Missing
    // parts add nothing to it.
    std::size_t first_material = 0;
    for (const HeroinePart& part : parts) {
        const km::NitroModel* model = heroine.models.find_model(part.model);
        if (!model) {
            lines.push_back(fmt::format("{} {} missing", part.kind, part.model));
            continue;
        }
        std::vector<std::string> names;
        for (const km::NitroNode& node : model->nodes) names.push_back(node.name);
        const auto suffix = part_suffix(part.kind, names.size(), names);
        const auto moved = part_layers(heroine, part.kind, *model, layers);
        if (!moved) return kmdev::fail(moved.error().text);
        // The one part is posed on its own through a span of one element, so its triangle and
        // material counts are its own.
        const auto geometry = pose_part_geometry(heroine, std::span(&part, 1), layers);
        if (!geometry) return kmdev::fail(geometry.error().text);
        lines.push_back(fmt::format(
            "{} {} suffix={} layers={} triangles={} first_material={}", part.kind, part.model,
            suffix.value_or("-"), moved->poses.size(), geometry->triangles.size(), first_material));
        first_material += geometry->materials.size();
    }
    // All the parts are posed together for the totals.
    const auto geometry = pose_part_geometry(heroine, parts, layers);
    if (!geometry) return kmdev::fail(geometry.error().text);
    for (const std::string& line : lines) fmt::print("{}\n", line);
    fmt::print("triangles={} materials={}\n", geometry->triangles.size(),
               geometry->materials.size());
    // With no layers, the hand shapes and the length are asked for with an empty motion name at
    // frame 0.
    const std::string motion = layers.empty() ? std::string() : layers[0].motion;
    const km::u64 frame = layers.empty() ? 0 : layers[0].frame;
    fmt::print("hands l={} r={}\n", hand_shape_of_motion(heroine, motion, 'l', frame),
               hand_shape_of_motion(heroine, motion, 'r', frame));
    fmt::print("length={}\n", motion_length(heroine, motion));
    return 0;
}

const kmdev::Register registered_heroine_parts{heroine_parts_command};

}  // namespace
