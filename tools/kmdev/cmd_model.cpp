// kmdev model FILE: the models of a NITRO 3D file, one line per model, node, material and shape.
// kmdev model-texture FILE TEXTURE [--palette NAME] OUT.png: one texture of the file, decoded.
// kmdev nitro-scan CONTENT: every NITRO reader over the files below CONTENT/assets, by magic;
// models are also run through their structure commands and display lists.

#include <fstream>
#include <memory>

#include "kmdev.hpp"
#include "nitro/assetindex.hpp"
#include "nitro/nns2d.hpp"
#include "nitro/nns2d_cells.hpp"
#include "nitro/nns3d_anim.hpp"
#include "nitro/nns3d_mesh.hpp"
#include "nitro/nns3d_texture.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"

namespace {

using kmdev::fixed;
using kmdev::fixed_list;

// An absent name is shown as "-" so the column is never empty.
std::string_view name_or_dash(const std::optional<std::string>& name) {
    return name ? std::string_view(*name) : std::string_view("-");
}

// One summary line for the model, then indented lines for each node, material and shape, in the
// order of the model's lists.
void print_model(const km::NitroModel& m) {
    fmt::print(
        "model {}: nodes {}, materials {}, shapes {}, scaling rule {}, texture matrix mode {}, "
        "first free slot {}, position scale {}, vertices {}, polygons {}, structure code {:#x}, "
        "material area {:#x}, envelopes {}\n",
        m.name, m.node_count, m.material_count, m.shape_count, m.scaling_rule,
        m.texture_matrix_mode, m.first_free_slot, fixed(m.position_scale), m.vertex_count,
        m.polygon_count, m.structure_code, m.material_area,
        m.envelope_position ? fmt::format("{:#x}", *m.envelope_position) : "-");
    // Translation, rotation and scale go through fixed_list, as position_scale goes through fixed
    // above.
    for (const km::NitroNode& n : m.nodes)
        fmt::print("  node {}: flags {:#06x}, translation {}, rotation {}, scale {}\n", n.name,
                   n.flags, fixed_list(n.translation), fixed_list(n.rotation), fixed_list(n.scale));
    for (const km::NitroMaterial& t : m.materials)
        fmt::print(
            "  material {}: texture {}, palette {}, diffuse {:#06x}, ambient {:#06x}, polygon "
            "attributes {:#010x}, alpha {}, cull {}, texture param {:#010x}, palette base {:#06x}, "
            "flags {:#06x}, image {}x{}\n",
            t.name, name_or_dash(t.texture_name), name_or_dash(t.palette_name), t.diffuse,
            t.ambient, t.polygon_attributes, t.alpha, t.cull_bits, t.texture_param, t.palette_base,
            t.flags, t.image_width, t.image_height);
    for (const km::NitroShape& s : m.shapes)
        fmt::print("  shape {}: flags {:#010x}, display list {:#x}, size {:#x}\n", s.name, s.flags,
                   s.display_list, s.display_list_size);
}

int run_model(const kmdev::Args& args);
const kmdev::Command model_command{"model", "FILE", run_model};

int run_model(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(model_command);
    auto bytes = km::read_file(args[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    const auto parsed = km::parse_mdl0(std::make_shared<const km::Bytes>(std::move(*bytes)));
    if (!parsed) return kmdev::fail(parsed.error().text);
    for (const km::NitroModel& m : parsed->models) print_model(m);
    return 0;
}

int run_model_texture(const kmdev::Args& args);
const kmdev::Command model_texture_command{"model-texture", "FILE TEXTURE [--palette NAME] OUT.png",
                                           run_model_texture};

// --palette may come anywhere, but only the first one counts. A second --palette, or one with no
// value after it, is kept as a positional argument, which usually makes the count wrong and prints
// usage.
int run_model_texture(const kmdev::Args& args) {
    std::vector<std::string> positional;
    std::optional<std::string> palette_name;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--palette" && i + 1 < args.size() && !palette_name)
            palette_name = args[++i];
        else
            positional.push_back(args[i]);
    }
    // The positional arguments are, in order, the file, the texture name and the output PNG.
    if (positional.size() != 3) return kmdev::usage(model_texture_command);
    const std::string& texture_name = positional[1];
    auto bytes = km::read_file(positional[0]);
    if (!bytes) return kmdev::fail(bytes.error().text);
    auto parsed = km::parse_mdl0(std::make_shared<const km::Bytes>(std::move(*bytes)));
    if (!parsed) return kmdev::fail(parsed.error().text);
    // A file that parses but carries no texture set cannot provide any texture.
    if (!parsed->textures) return kmdev::fail("no texture set");
    km::NitroTextureLibrary library;
    // The set is moved into a library of its own so the library's lookups by name can be used.
    km::add_texture_set(library, std::move(*parsed->textures));
    const auto found = km::find_texture(library, texture_name);
    if (!found) return kmdev::fail(fmt::format("no texture {}", texture_name));
    // Without --palette, the texture is decoded with no palette. With it, the palette is looked up
    // by both the texture and the palette name, and only its offset is passed on.
    km::PaletteChoice choice = km::NoPalette{};
    if (palette_name) {
        const auto* palette = km::find_palette(library, texture_name, *palette_name);
        if (!palette) return kmdev::fail(fmt::format("no palette {}", *palette_name));
        choice = km::SourcePalette{palette->offset};
    }
    const auto image =
        km::decode_nitro_texture(km::texture_source(*found->set), *found->texture, choice);
    if (!image) return kmdev::fail(image.error().text);
    const auto png = km::encode_png_rgba8(image->width, image->height, image->pixels);
    if (!png) return kmdev::fail(png.error().text);
    if (auto written = km::write_file_whole(positional[2], *png); !written)
        return kmdev::fail(written.error().text);
    // The size printed is that of the decoded image; the format is the stored texture's format
    // field.
    fmt::print("{}x{} format {}\n", image->width, image->height, found->texture->format);
    return 0;
}

// The NITRO file kinds with a reader, by the first four bytes of the file.
struct FileKind {
    // The label used in the scan's per-kind totals.
    std::string_view name;
    // Compared with the first four bytes of each file. For the 2D kinds it is the name reversed
    // (NCGR is stored as RGCN); for the 3D kinds it equals the name.
    std::string_view magic;
    // Returns success or the parse error; the parsed value itself is dropped.
    km::Status (*read)(const std::shared_ptr<const km::Bytes>& file);
};

// Adapts a parser that takes the bytes by reference to the FileKind signature, keeping only its
// error.
template <auto Parse>
km::Status read_with(const std::shared_ptr<const km::Bytes>& file) {
    const auto parsed = Parse(*file);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
}

// Every model is also run: its structure commands and the display lists of the shapes they draw.
km::Status read_3d_models(const std::shared_ptr<const km::Bytes>& file) {
    // Any parse failure is returned before a single display list is run.
    const auto parsed = km::parse_mdl0(file);
    if (!parsed) return std::unexpected(parsed.error());
    // The first model whose display list fails stops the check of this file; later models are not
    // run.
    for (const km::NitroModel& model : parsed->models) {
        const auto triangles = km::run_display_list(model, std::nullopt, false);
        if (!triangles) return std::unexpected(triangles.error());
    }
    return {};
}

// The same adapter for parsers that take the shared pointer itself rather than the bytes.
template <auto Parse>
km::Status read_shared_with(const std::shared_ptr<const km::Bytes>& file) {
    const auto parsed = Parse(file);
    if (!parsed) return std::unexpected(parsed.error());
    return {};
}

// BMD0 and BTX0 both go through parse_mdl0 and their display lists. The nine magics are all
// distinct, so a file matches at most one kind.
constexpr FileKind kKinds[] = {
    {"NCGR", "RGCN", read_with<km::parse_ncgr>},
    {"NCLR", "RLCN", read_with<km::parse_nclr>},
    {"NSCR", "RCSN", read_with<km::parse_nscr>},
    {"NCER", "RECN", read_with<km::parse_ncer>},
    {"NANR", "RNAN", read_with<km::parse_nanr>},
    {"BMD0", "BMD0", read_3d_models},
    {"BTX0", "BTX0", read_3d_models},
    {"BCA0", "BCA0", read_shared_with<km::parse_jnt0>},
    {"BVA0", "BVA0", read_with<km::parse_vis0>},
};

// The first four bytes of a file, fewer when it is shorter or cannot be read.
std::string file_magic(const km::fs::path& path) {
    // The buffer starts zeroed, and gcount gives how many bytes were really read. A file that
    // cannot be opened yields an empty string, which matches no kind.
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return std::string(magic, static_cast<std::size_t>(in.gcount()));
}

int run_nitro_scan(const kmdev::Args& args);
const kmdev::Command scan_command{"nitro-scan", "CONTENT", run_nitro_scan};

int run_nitro_scan(const kmdev::Args& args) {
    if (args.size() != 1) return kmdev::usage(scan_command);
    const km::fs::path content = args[0];
    const km::fs::path assets = content / "assets";
    std::error_code ec;
    // The error_code overload keeps the check from throwing; a missing folder and an unreadable
    // one both report "not a folder".
    if (!km::fs::is_directory(assets, ec))
        return kmdev::fail(fmt::format("{}: not a folder", assets.string()));
    std::vector<km::fs::path> files;
    km::list_files_recursive(assets, files);
    // Sorting makes the order of the failure lines the same on every run.
    km::sort_paths(files);

    struct Count {
        std::size_t read = 0, failed = 0;
    };
    // Each entry counts the kind at the same index of kKinds.
    std::array<Count, std::size(kKinds)> counts{};
    std::vector<std::string> failures;
    for (const km::fs::path& path : files) {
        const std::string magic = file_magic(path);
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            // Files whose magic matches no kind are skipped and not counted anywhere.
            if (magic != kKinds[k].magic) continue;
            auto bytes = km::read_file(path);
            // A file whose bytes cannot be read counts as a failure of the kind its magic matched,
            // with the read error as its message.
            km::Status status =
                bytes ? kKinds[k].read(std::make_shared<const km::Bytes>(std::move(*bytes)))
                      : std::unexpected(bytes.error());
            // Failures are shown relative to CONTENT with forward slashes, e.g. assets/a/b.bmd.
            const std::string shown = path.lexically_relative(content).generic_string();
            if (status) {
                ++counts[k].read;
            } else {
                ++counts[k].failed;
                failures.push_back(fmt::format("{}: {}", shown, status.error().text));
            }
        }
    }
    for (std::size_t k = 0; k < std::size(kKinds); ++k)
        fmt::print("{}: {} read, {} failed\n", kKinds[k].name, counts[k].read, counts[k].failed);
    for (const std::string& line : failures) fmt::print("{}\n", line);
    // All totals and failure lines are printed before the exit code is chosen: 1 if any file
    // failed, otherwise 0.
    return failures.empty() ? 0 : 1;
}

const kmdev::Register registered_model{model_command};
const kmdev::Register registered_model_texture{model_texture_command};
const kmdev::Register registered_scan{scan_command};

}  // namespace
