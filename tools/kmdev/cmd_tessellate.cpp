// kmdev tessellate IN.obj OUT.obj --level L [--strength S] [--crease DEG]: the triangles of an
// OBJ file (the form kmdev mesh writes) as curved sub-triangles, written in the same form; the
// level is 1 to 16.

#include <new>
#include <numeric>

#include "kmdev.hpp"
#include "model/tessellate.hpp"
#include "obj.hpp"
#include "platform/files.hpp"
#include "render3d/worker_pool.hpp"

namespace {

// The tessellated vertices as triangles of their input triangle's material.
std::vector<km::ModelTriangle> as_triangles(const std::vector<km::model::RenderVertex>& vertices,
                                            const std::vector<km::ModelTriangle>& input,
                                            std::uint64_t per_triangle) {
    // Three vertices make one triangle; any leftover vertices are dropped by the integer division.
    std::vector<km::ModelTriangle> triangles(vertices.size() / 3);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        // Each input triangle yields per_triangle vertices, and 3 * i is the first vertex of
        // output triangle i, so dividing gives the input triangle it came from. At level 2,
        // per_triangle is 12, and output triangle 5 has 15 / 12 = 1, which is input triangle 1.
        triangles[i].material = input[3 * i / per_triangle].material;
        for (std::size_t k = 0; k < 3; ++k) {
            const km::model::RenderVertex& r = vertices[3 * i + k];
            km::ModelVertex& v = triangles[i].vertices[k];
            v.x = r.position[0], v.y = r.position[1], v.z = r.position[2];
            v.nx = r.normal[0], v.ny = r.normal[1], v.nz = r.normal[2];
            v.s = r.uv[0], v.t = r.uv[1];
            v.r = r.colour[0], v.g = r.colour[1], v.b = r.colour[2];
        }
    }
    return triangles;
}

int run_tessellate(const kmdev::Args& args);
const kmdev::Command tessellate_command{
    "tessellate", "IN.obj OUT.obj --level L [--strength S] [--crease DEG]", run_tessellate};
// Registered at static initialisation, before the function body below is defined.
const kmdev::Register registered_tessellate{tessellate_command};

int run_tessellate(const kmdev::Args& args) {
    kmdev::Parsed parsed;
    if (!kmdev::parse_options(args, {"--level", "--strength", "--crease"}, parsed) ||
        parsed.positional.size() != 2 || !parsed.options.contains("--level"))
        return kmdev::usage(tessellate_command);
    std::uint32_t level = 0;
    // Strength 1.0 and a crease of 50 degrees apply when their options are absent.
    double strength = 1.0, crease = 50.0;
    // A bad level fails with a message giving its range, while a bad strength or crease only
    // prints the usage.
    if (!kmdev::parse_u32(parsed.options["--level"], level) || level == 0 ||
        level > km::model::kMostTessellationLevel)
        return kmdev::fail(fmt::format("the level is a whole number from 1 to {}",
                                       km::model::kMostTessellationLevel));
    if (parsed.options.contains("--strength") &&
        !kmdev::parse_float(parsed.options["--strength"], strength))
        return kmdev::usage(tessellate_command);
    if (parsed.options.contains("--crease") &&
        !kmdev::parse_float(parsed.options["--crease"], crease))
        return kmdev::usage(tessellate_command);

    const auto text = km::read_text_file(parsed.positional[0]);
    if (!text) return kmdev::fail(text.error().text);
    const auto input = kmdev::read_obj(*text);
    if (!input) return kmdev::fail(fmt::format("{}: {}", parsed.positional[0], input.error().text));

    std::vector<km::ModelTriangle> output;
    // An allocation failure thrown by the tessellation becomes a plain message instead of ending
    // the program.
    try {
        // Run as the renderer runs it: on the worker pool.
        km::run_on_worker_pool([&] {
            const auto vertices = km::model::tessellate_all(*input, level, strength, crease);
            // Each input triangle yields 3 × level² vertices, which is level² sub-triangles. The
            // result is written into output, which the lambda captures by reference.
            output = as_triangles(vertices, *input, std::uint64_t{3} * level * level);
        });
    } catch (const std::bad_alloc&) {
        return kmdev::fail("the tessellated triangles do not fit in memory");
    }
    if (auto written = km::write_file_whole(parsed.positional[1], kmdev::obj_text(output));
        !written)
        return kmdev::fail(written.error().text);
    // The printed count is the number of output triangles, after the leftover vertices are
    // dropped.
    fmt::print("triangles={}\n", output.size());
    return 0;
}

}  // namespace
