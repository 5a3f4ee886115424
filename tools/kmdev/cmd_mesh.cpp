// kmdev mesh FILE [--model N] [--obj OUT.obj]: a model's shapes as world-space triangles, counted
// per material, optionally written as a Wavefront OBJ file.
// kmdev node-matrix FILE NAME [--model N]: the world matrix of a node, or "none".

#include <map>
#include <memory>

#include "kmdev.hpp"
#include "nitro/nns3d_mesh.hpp"
#include "platform/files.hpp"

namespace {

// Positional arguments and the value of --model and of each option named in `options`.
struct Parsed {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

bool parse_options(const kmdev::Args& args, std::initializer_list<std::string_view> names,
                   Parsed& parsed) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        bool option = false;
        for (std::string_view name : names) {
            if (args[i] != name) continue;
            if (i + 1 >= args.size() || parsed.options.contains(args[i])) return false;
            parsed.options[args[i]] = args[i + 1];
            ++i;
            option = true;
        }
        if (!option) parsed.positional.push_back(args[i]);
    }
    return true;
}

// The model chosen by --model (0 when not given) of the file at `path`.
km::Result<km::NitroModel> load_model(const std::string& path, const Parsed& parsed) {
    std::uint64_t index = 0;
    if (const auto found = parsed.options.find("--model"); found != parsed.options.end())
        if (!kmdev::parse_number(found->second, index))
            return km::fail("bad model number {}", found->second);
    auto bytes = KM_TRY(km::read_file(path));
    auto file = KM_TRY(km::parse_mdl0(std::make_shared<const km::Bytes>(std::move(bytes))));
    if (index >= file.models.size()) return km::fail("no model {}", index);
    return std::move(file.models[index]);
}

std::string obj_text(const std::vector<km::ModelTriangle>& triangles) {
    std::string text;
    for (const km::ModelTriangle& t : triangles)
        for (const km::ModelVertex& v : t.vertices) {
            text += fmt::format("v {:.6f} {:.6f} {:.6f}\n", v.x + 0.0, v.y + 0.0, v.z + 0.0);
            text += fmt::format("vt {:.6f} {:.6f}\n", v.s + 0.0, v.t + 0.0);
            text += fmt::format("vn {:.6f} {:.6f} {:.6f}\n", v.nx + 0.0, v.ny + 0.0, v.nz + 0.0);
        }
    std::optional<km::u64> material;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (triangles[i].material != material) {
            material = triangles[i].material;
            text += fmt::format("usemtl material{}\n", *material);
        }
        const std::size_t a = 3 * i + 1;
        text += fmt::format("f {0}/{0}/{0} {1}/{1}/{1} {2}/{2}/{2}\n", a, a + 1, a + 2);
    }
    return text;
}

int run_mesh(const kmdev::Args& args);
const kmdev::Command mesh_command{"mesh", "FILE [--model N] [--obj OUT.obj]", run_mesh};

int run_mesh(const kmdev::Args& args) {
    Parsed parsed;
    if (!parse_options(args, {"--model", "--obj"}, parsed) || parsed.positional.size() != 1)
        return kmdev::usage(mesh_command);
    const auto model = load_model(parsed.positional[0], parsed);
    if (!model) return kmdev::fail(model.error().text);
    const auto triangles = km::run_display_list(*model, std::nullopt, false);
    if (!triangles)
        return kmdev::fail(fmt::format("{}: {}", parsed.positional[0], triangles.error().text));
    if (const auto obj = parsed.options.find("--obj"); obj != parsed.options.end()) {
        if (auto written = km::write_file_whole(obj->second, obj_text(*triangles)); !written)
            return kmdev::fail(written.error().text);
    }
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
    const auto matrix = km::node_world_matrix(*model, std::nullopt, parsed.positional[1]);
    if (!matrix) {
        fmt::print("none\n");
        return 0;
    }
    std::string line;
    for (double value : matrix->linear) line += fmt::format("{:.6f} ", value + 0.0);
    for (double value : matrix->translation) line += fmt::format("{:.6f} ", value + 0.0);
    line.back() = '\n';
    fmt::print("{}", line);
    return 0;
}

const kmdev::Register registered_mesh{mesh_command};
const kmdev::Register registered_node_matrix{node_matrix_command};

}  // namespace
