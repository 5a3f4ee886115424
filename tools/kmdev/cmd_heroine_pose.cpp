// kmdev heroine-pose CONTENT PREFIX [pose options] [--obj OUT.obj]: the heroine posed by
// pose_heroine (the pose options are those of pose_options.hpp): the triangle and material
// counts, per material its texture, palette and resolved picture size ("-" for none), then the
// toon and outline colours in hexadecimal; with --obj the triangles as a Wavefront OBJ file.

#include <array>

#include "kmdev.hpp"
#include "obj.hpp"
#include "platform/files.hpp"
#include "pose_options.hpp"

namespace {

constexpr std::array<std::string_view, 1> kOwnOptions = {"--obj"};

const std::string heroine_pose_usage = fmt::format("{} [--obj OUT.obj]", kmdev::kPoseUsage);

int run_heroine_pose(const kmdev::Args& args);
const kmdev::Command heroine_pose_command{"heroine-pose", heroine_pose_usage, run_heroine_pose};

template <std::size_t N>
std::string hex_line(std::string_view label, const std::array<km::u16, N>& colours) {
    std::string line(label);
    for (const km::u16 colour : colours) line += fmt::format(" {:04x}", colour);
    return line;
}

int run_heroine_pose(const kmdev::Args& args) {
    auto options = kmdev::parse_pose_options(args, kOwnOptions);
    if (!options) return kmdev::usage(heroine_pose_command);
    const auto inputs = kmdev::load_pose_inputs(*options);
    if (!inputs) return kmdev::fail(inputs.error().text);
    const auto posed = km::model::pose_heroine(inputs->heroine, options->request, inputs->tables);
    if (!posed) return kmdev::fail(posed.error().text);
    if (const auto obj = options->values.find("--obj"); obj != options->values.end())
        if (auto written = km::write_file_whole(obj->second, kmdev::obj_text(posed->triangles));
            !written)
            return kmdev::fail(written.error().text);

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
    return 0;
}

const kmdev::Register registered_heroine_pose{heroine_pose_command};

}  // namespace
