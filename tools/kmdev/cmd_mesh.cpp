// kmdev mesh FILE [--model N] [--obj OUT.obj]: a model's shapes as world-space triangles, counted
// per material, optionally written as a Wavefront OBJ file.
// kmdev node-matrix FILE NAME [--model N]: the world matrix of a node, or "none".

#include <map>
#include <memory>

#include "kmdev.hpp"
#include "nitro/nns3d_mesh.hpp"
#include "obj.hpp"
#include "platform/files.hpp"

namespace {

using kmdev::parse_options;
using kmdev::Parsed;

// The model chosen by --model (0 when not given) of the file at `path`.
km::Result<km::NitroModel> load_model(const std::string& path, const Parsed& parsed) {
    // With no --model option, the first model (index 0) is used.
    std::uint64_t index = 0;
    // A --model value that does not parse fails with the text as given, before the file is read.
    if (const auto found = parsed.options.find("--model"); found != parsed.options.end())
        if (!kmdev::parse_number(found->second, index))
            return km::fail("bad model number {}", found->second);
    auto bytes = KM_TRY(km::read_file(path));
    // The bytes are moved into a shared pointer because parse_mdl0 takes the buffer in that form.
    auto file = KM_TRY(km::parse_mdl0(std::make_shared<const km::Bytes>(std::move(bytes))));
    // This checks the index against the parsed list, so a file with no models fails for every
    // index, 0 included.
    if (index >= file.models.size()) return km::fail("no model {}", index);
    return std::move(file.models[index]);
}

int run_mesh(const kmdev::Args& args);
const kmdev::Command mesh_command{"mesh", "FILE [--model N] [--obj OUT.obj]", run_mesh};

int run_mesh(const kmdev::Args& args) {
    Parsed parsed;
    // Only --model and --obj are accepted as options, and exactly one positional argument, the
    // file, must remain.
    if (!parse_options(args, {"--model", "--obj"}, parsed) || parsed.positional.size() != 1)
        return kmdev::usage(mesh_command);
    const auto model = load_model(parsed.positional[0], parsed);
    if (!model) return kmdev::fail(model.error().text);
    const auto triangles = km::run_display_list(*model, std::nullopt, false);
    if (!triangles)
        return kmdev::fail(fmt::format("{}: {}", parsed.positional[0], triangles.error().text));
    // The OBJ file is written before the counts are printed. A failed write ends the command
    // without printing any counts.
    if (const auto obj = parsed.options.find("--obj"); obj != parsed.options.end()) {
        if (auto written = km::write_file_whole(obj->second, kmdev::obj_text(*triangles)); !written)
            return kmdev::fail(written.error().text);
    }
    // A std::map keeps the materials in ascending order of material number, so the per-material
    // lines come out sorted.
    std::map<km::u64, std::size_t> per_material;
    for (const km::ModelTriangle& t : *triangles) ++per_material[t.material];
    fmt::print("triangles={}\n", triangles->size());
    for (const auto& [material, count] : per_material)
        fmt::print("material {}: {}\n", material, count);
    return 0;
}

int run_node_matrix(const kmdev::Args& args);
const kmdev::Command node_matrix_command{"node-matrix", "FILE NAME [--model N]", run_node_matrix};

int run_node_matrix(const kmdev::Args& args) {
    Parsed parsed;
    if (!parse_options(args, {"--model"}, parsed) || parsed.positional.size() != 2)
        return kmdev::usage(node_matrix_command);
    const auto model = load_model(parsed.positional[0], parsed);
    if (!model) return kmdev::fail(model.error().text);
    // A node that is not found prints "none" and still exits with 0, not as a failure.
    const auto matrix = km::node_world_matrix(*model, std::nullopt, parsed.positional[1]);
    if (!matrix) {
        fmt::print("none\n");
        return 0;
    }
    std::string line;
    // The nine linear values are printed first, then the translation. Adding 0.0 turns -0.0 into
    // +0.0, so an exact negative zero prints as 0.000000.
    for (double value : matrix->linear) line += fmt::format("{:.6f} ", value + 0.0);
    for (double value : matrix->translation) line += fmt::format("{:.6f} ", value + 0.0);
    // This swaps the trailing space after the last value for the line's newline.
    line.back() = '\n';
    fmt::print("{}", line);
    return 0;
}

const kmdev::Register registered_mesh{mesh_command};
const kmdev::Register registered_node_matrix{node_matrix_command};

}  // namespace
