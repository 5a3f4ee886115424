// kmdev heroine-pose CONTENT PREFIX [pose options] [--obj OUT.obj] [--fit]
//     [--draw-list [--level L]]: the heroine posed by pose_heroine (the pose options are those of
// pose_options.hpp): the triangle and material counts, per material its texture, palette and
// resolved picture size ("-" for none), then the toon and outline colours in hexadecimal; with
// --obj the triangles as a Wavefront OBJ file. --fit adds the framing of fit_view at yaw pi,
// pitch 0 (centre, half extents, radius); --draw-list the draw list's ranges and vertex count,
// tessellated at level L (1 to 16; 1, none, when not given). A heroine of more triangles than a
// frame draws at that level is refused.

#include <array>
#include <new>
#include <numbers>

#include "kmdev.hpp"
#include "model/draw_list.hpp"
#include "model/model_view.hpp"
#include "model/tessellate.hpp"
#include "obj.hpp"
#include "platform/files.hpp"
#include "pose_options.hpp"
#include "render3d/worker_pool.hpp"

namespace {

constexpr std::array<std::string_view, 2> kPoseOwnOptions = {"--obj", "--level"};
constexpr std::array<std::string_view, 2> kPoseOwnSwitches = {"--fit", "--draw-list"};

const std::string heroine_pose_usage =
    fmt::format("{} [--obj OUT.obj] [--fit] [--draw-list [--level L]]", kmdev::kPoseUsage);

int run_heroine_pose(const kmdev::Args& args);
const kmdev::Command heroine_pose_command{"heroine-pose", heroine_pose_usage, run_heroine_pose};

template <std::size_t N>
std::string hex_line(std::string_view label, const std::array<km::u16, N>& colours) {
    std::string line(label);
    for (const km::u16 colour : colours) line += fmt::format(" {:04x}", colour);
    return line;
}

// The ranges and vertex count of the posed heroine's draw list at `level`, tessellated (with
// strength 1 and a crease of 50 degrees) from level 2, built on the worker pool as a frame's.
km::Result<std::string> draw_list_lines(const km::model::HeroineModel& heroine,
                                        const km::model::PosedHeroine& posed, std::uint32_t level) {
    std::optional<km::model::TessellationOptions> options;
    if (level > 1) options = km::model::TessellationOptions{level, 1.0, 50.0};
    km::model::TextureCache cache;
    km::model::DrawList list;
    try {
        km::run_on_worker_pool([&] {
            list = km::model::build_draw_list(posed.triangles, posed.materials, posed.toon,
                                              posed.outline, heroine.textures, cache, options);
        });
    } catch (const std::bad_alloc&) {
        return km::fail("the tessellated triangles do not fit in memory");
    }
    std::string lines;
    for (const km::model::DrawRange& range : list.ranges)
        lines += fmt::format("range {} {} {}\n", range.material, range.first, range.count);
    return lines + fmt::format("vertices={}\n", list.vertices.size());
}

int run_heroine_pose(const kmdev::Args& args) {
    auto options = kmdev::parse_pose_options(args, kPoseOwnOptions, kPoseOwnSwitches);
    if (!options) return kmdev::usage(heroine_pose_command);
    const bool draw_list = options->flags.contains("--draw-list");
    std::uint32_t level = 1;
    if (const auto given = options->values.find("--level"); given != options->values.end()) {
        if (!draw_list) return kmdev::usage(heroine_pose_command);
        if (!kmdev::parse_u32(given->second, level) || level == 0 ||
            level > km::model::kMostTessellationLevel)
            return kmdev::fail(fmt::format("the level is a whole number from 1 to {}",
                                           km::model::kMostTessellationLevel));
    }
    options->request.tessellation_level = level;
    const auto inputs = kmdev::load_pose_inputs(*options);
    if (!inputs) return kmdev::fail(inputs.error().text);
    const auto posed = km::model::pose_heroine(inputs->heroine, options->request, inputs->tables);
    if (!posed) return kmdev::fail(posed.error().text);
    if (const auto obj = options->values.find("--obj"); obj != options->values.end())
        if (auto written = km::write_file_whole(obj->second, kmdev::obj_text(posed->triangles));
            !written)
            return kmdev::fail(written.error().text);
    std::string ranges;
    if (draw_list) {
        auto lines = draw_list_lines(inputs->heroine, *posed, level);
        if (!lines) return kmdev::fail(lines.error().text);
        ranges = std::move(*lines);
    }

    fmt::print("triangles={} materials={}\n", posed->triangles.size(), posed->materials.size());
    for (std::size_t i = 0; i < posed->materials.size(); ++i) {
        const km::NitroMaterial& m = posed->materials[i];
        const std::string resolved =
            m.decoded_texture
                ? fmt::format("{}x{}", m.decoded_texture->width, m.decoded_texture->height)
                : "-";
        fmt::print("material {}: texture={} palette={} resolved={}\n", i,
                   m.texture_name.value_or("-"), m.palette_name.value_or("-"), resolved);
    }
    fmt::print("{}\n{}\n", hex_line("toon", posed->toon), hex_line("outline", posed->outline));
    if (options->flags.contains("--fit")) {
        const km::model::ModelView view =
            km::model::fit_view(posed->triangles, std::numbers::pi, 0, {});
        fmt::print("centre {}\nhalf_width {}\nhalf_height {}\nradius {}\n",
                   kmdev::fixed_list(view.centre), kmdev::fixed(view.half_width),
                   kmdev::fixed(view.half_height), kmdev::fixed(view.radius));
    }
    fmt::print("{}", ranges);
    return 0;
}

const kmdev::Register registered_heroine_pose{heroine_pose_command};

}  // namespace
