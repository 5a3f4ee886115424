// 3D rendering: FSR upscaling of a PNG; a texture, the draw list and the 3D layer (on the CPU or
// the GPU) of a test scene.
//
// A test scene is a JSON object:
//   "tex_image", "tex_palette": lists of {"offset": N, "bytes": "hex"} placed into the texture
//       image space (512 KiB) and the texture palette space (128 KiB); everything else is 0;
//   "viewport": [x1, y1, x2, y2] (default [0, 0, 255, 191]); "swap": the SWAP_BUFFERS word;
//   "polygons": list of {"attr": N, "teximage_param": N, "pltt_base": N,
//       "vertices": [[x, y, z, w, s, t, r, g, b], ...]} (three or four vertices);
//   the 3D registers, each optional and 0 when absent: "disp3dcnt", "clear_color",
//       "alpha_test_ref", "edge_color" (8 BGR555 halfwords), "toon_table" (32 halfwords);
//   "vramcnt": the VRAMCNT bytes of banks A to I for drawing on the GPU, which reads the two
//       spaces from the banks mapped as texture slots (default: A to D as texture image slots
//       0 to 3, E as texture palette slot 0, the others off).
// Whole numbers may be written as JSON numbers or as texts, decimal or with 0x.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "guest/ram.hpp"
#include "kmdev.hpp"
#include "nitro/assetindex.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/image_png.hpp"
#include "render3d/polygons.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/texture.hpp"
#include "render3d/upscale.hpp"
#include "render3d/worker_pool.hpp"

namespace {

// Holds one parsed test scene. The two texture spaces start zero-filled at their full sizes, so
// any byte no block places stays 0. The polygons, registers and vramcnt keep their defaults unless
// the JSON names them. The vramcnt default is the bank mapping the header describes, and scene_bus
// uses it to decide which banks receive which part of the two spaces.
struct Scene {
    km::TextureVram vram{std::vector<std::uint8_t>(km::kTexImageSpaceSize),
                         std::vector<std::uint8_t>(km::kTexPaletteSpaceSize)};
    km::PolygonList polygons;
    km::Registers3d registers;
    std::array<std::uint8_t, km::vram_bank_count> vramcnt = {0x83, 0x8B, 0x93, 0x9B, 0x83,
                                                             0,    0,    0,    0};
};

// Accepts a JSON unsigned integer, or a string that kmdev::parse_number reads (decimal or 0x).
// Negative numbers, fractions, booleans and other strings give nullopt. Callers range-check the
// result themselves.
std::optional<std::uint64_t> whole_number(const km::Json& value) {
    std::uint64_t n = 0;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_string() && kmdev::parse_number(value.get<std::string>(), n)) return n;
    return std::nullopt;
}

// An absent key reads as 0, which is how every optional register and polygon word gets its
// default. A present value that is not a whole number, or that is above 0xFFFFFFFF, gives nullopt.
// The object must already be known to be a JSON object; the polygon loop checks that before
// calling.
std::optional<std::uint32_t> word(const km::Json& object, const char* key) {
    if (!object.contains(key)) return 0;
    const auto n = whole_number(object[key]);
    if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// Reads exactly two characters per byte with std::from_chars in base 16, so "ff01" becomes {0xFF,
// 0x01} and an empty string becomes no bytes. Checking that the parse ended at the pair's end
// rejects a pair where only the first character is a digit, such as "f ". An odd length is
// rejected before any byte is read.
km::Result<std::vector<std::uint8_t>> hex_bytes(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (text.size() % 2 != 0) return km::fail("odd number of hex digits");
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t byte = 0;
        const auto result = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (result.ec != std::errc{} || result.ptr != text.data() + i + 2)
            return km::fail("not a hex digit pair: {}", text.substr(i, 2));
        bytes.push_back(byte);
    }
    return bytes;
}

// Copies each block of a list into one texture space. The blocks are applied in list order, so a
// later block overwrites an earlier one where they overlap. An absent key leaves the space
// untouched, and "offset" defaults to 0 when missing.
km::Status place(const km::Json& scene, const char* key, std::vector<std::uint8_t>& space) {
    if (!scene.contains(key)) return {};
    if (!scene[key].is_array()) return km::fail("{}: not a list", key);
    for (const km::Json& block : scene[key]) {
        if (!block.is_object() || !block.contains("bytes") || !block["bytes"].is_string())
            return km::fail("{}: a block needs \"offset\" and \"bytes\"", key);
        const auto offset = block.contains("offset") ? whole_number(block["offset"]) : 0;
        auto bytes = hex_bytes(block["bytes"].get<std::string>());
        if (!bytes) return km::fail("{}: {}", key, bytes.error().text);
        // Testing offset against the size before subtracting keeps space.size() - offset from
        // wrapping around. For example, in the 128 KiB palette space (0x20000 bytes), a 4-byte
        // block at 0x1FFFE fails because 4 > 2.
        if (!offset || *offset > space.size() || bytes->size() > space.size() - *offset)
            return km::fail("{}: a block lies outside the space", key);
        std::copy(bytes->begin(), bytes->end(),
                  space.begin() + static_cast<std::ptrdiff_t>(*offset));
    }
    return {};
}

// Reads a list of exactly N halfwords into a fixed array. Entries are stored as they pass, so a
// failure part-way leaves the earlier ones written. read_scene then discards the whole scene, so
// this does no harm.
template <std::size_t N>
km::Status halfwords(const km::Json& scene, const char* key, std::array<std::uint16_t, N>& out) {
    if (!scene.contains(key)) return {};
    const km::Json& list = scene[key];
    if (!list.is_array() || list.size() != N) return km::fail("{}: {} 16-bit numbers", key, N);
    for (std::size_t i = 0; i < N; ++i) {
        const auto n = whole_number(list[i]);
        if (!n || *n > 0xFFFF) return km::fail("{}: {} 16-bit numbers", key, N);
        out[i] = static_cast<std::uint16_t>(*n);
    }
    return {};
}

// The three scalar registers are all validated before any is stored. alpha_test_ref must also fit
// in a byte. A missing key gives 0, through word().
km::Status read_registers(const km::Json& scene, km::Registers3d& registers) {
    const auto control = word(scene, "disp3dcnt");
    if (!control) return km::fail("disp3dcnt: not a 32-bit number");
    const auto clear = word(scene, "clear_color");
    if (!clear) return km::fail("clear_color: not a 32-bit number");
    const auto reference = word(scene, "alpha_test_ref");
    if (!reference || *reference > 0xFF) return km::fail("alpha_test_ref: not an 8-bit number");
    registers.disp3dcnt = *control;
    registers.clear_color = *clear;
    registers.alpha_test_ref = static_cast<std::uint8_t>(*reference);
    // Edge colors are read first; toon_table is read only if they succeed, and its status is the
    // result.
    if (auto read = halfwords(scene, "edge_color", registers.edge_color); !read) return read;
    return halfwords(scene, "toon_table", registers.toon_table);
}

// Parses the scene in a fixed order: texture spaces, viewport, registers, vramcnt, swap, then
// polygons. The first failure ends the parse. Every message except the file-read error is prefixed
// with the path.
km::Result<Scene> read_scene(const std::string& path) {
    auto text = km::read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto json = km::parse_json(*text);
    if (!json) return km::fail("{}: {}", path, json.error().text);
    if (!json->is_object()) return km::fail("{}: not a JSON object", path);
    Scene scene;
    if (auto placed = place(*json, "tex_image", scene.vram.image); !placed)
        return km::fail("{}: {}", path, placed.error().text);
    if (auto placed = place(*json, "tex_palette", scene.vram.palette); !placed)
        return km::fail("{}: {}", path, placed.error().text);
    if (json->contains("viewport")) {
        const km::Json& v = (*json)["viewport"];
        std::uint32_t parts[4] = {};
        if (!v.is_array() || v.size() != 4) return km::fail("{}: viewport: four numbers", path);
        for (int i = 0; i < 4; ++i) {
            const auto n = whole_number(v[static_cast<std::size_t>(i)]);
            // Each viewport value is limited to 0 to 255. Without the key, the polygon list keeps
            // its own viewport default.
            if (!n || *n > 255) return km::fail("{}: viewport: four numbers", path);
            parts[i] = static_cast<std::uint32_t>(*n);
        }
        scene.polygons.viewport = {parts[0], parts[1], parts[2], parts[3]};
    }
    if (auto read = read_registers(*json, scene.registers); !read)
        return km::fail("{}: {}", path, read.error().text);
    if (json->contains("vramcnt")) {
        const km::Json& list = (*json)["vramcnt"];
        // The list must have exactly one byte per VRAM bank, matching the array's size.
        if (!list.is_array() || list.size() != scene.vramcnt.size())
            return km::fail("{}: vramcnt: nine 8-bit numbers", path);
        for (std::size_t i = 0; i < scene.vramcnt.size(); ++i) {
            const auto n = whole_number(list[i]);
            if (!n || *n > 0xFF) return km::fail("{}: vramcnt: nine 8-bit numbers", path);
            scene.vramcnt[i] = static_cast<std::uint8_t>(*n);
        }
    }
    // Absent swap reads as 0 and becomes the list's swap_param.
    const auto swap = word(*json, "swap");
    if (!swap) return km::fail("{}: swap: not a 32-bit number", path);
    scene.polygons.swap_param = *swap;
    if (json->contains("polygons")) {
        if (!(*json)["polygons"].is_array()) return km::fail("{}: polygons: not a list", path);
        std::size_t index = 0;
        for (const km::Json& p : (*json)["polygons"]) {
            km::GxPolygon polygon;
            // A polygon that is not an object yields nullopt for all three words and fails with
            // the message below. That also ensures p.contains is only reached for objects.
            const auto attr = p.is_object() ? word(p, "attr") : std::nullopt;
            const auto param = p.is_object() ? word(p, "teximage_param") : std::nullopt;
            const auto pltt = p.is_object() ? word(p, "pltt_base") : std::nullopt;
            if (!attr || !param || !pltt)
                return km::fail(
                    "{}: polygon {}: attr, teximage_param and pltt_base are 32-bit numbers", path,
                    index);
            polygon.polygon_attr = *attr;
            polygon.teximage_param = *param;
            polygon.pltt_base = *pltt;
            // A default-constructed Json is null and so is not an array. Binding a missing
            // "vertices" to it sends the case into the same three-or-four check. Being static
            // keeps the reference valid.
            static const km::Json no_vertices;
            const km::Json& vertices = p.contains("vertices") ? p["vertices"] : no_vertices;
            if (!vertices.is_array() || vertices.size() < 3 || vertices.size() > 4)
                return km::fail("{}: polygon {}: three or four vertices", path, index);
            for (const km::Json& v : vertices) {
                if (!v.is_array() || v.size() != 9)
                    return km::fail("{}: polygon {}: a vertex is nine numbers", path, index);
                double c[9];
                // Vertex components accept any JSON number, fractions included, unlike the
                // whole-number fields. They are stored as doubles in the order x, y, z, w, s, t,
                // r, g, b.
                for (std::size_t i = 0; i < 9; ++i) {
                    if (!v[i].is_number())
                        return km::fail("{}: polygon {}: a vertex is nine numbers", path, index);
                    c[i] = v[i].get<double>();
                }
                polygon.vertices.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]});
            }
            // Polygons keep their list order, and index counts them only for error messages.
            scene.polygons.polygons.push_back(polygon);
            ++index;
        }
    }
    return scene;
}

int run_fsr(const kmdev::Args& args);
const kmdev::Command fsr_command{
    "fsr", "IN.png OUT.png --scale N --sharpness S --denoise D [--wrap W]", run_fsr};

// Any argument not starting with "--" is a file. Every option consumes the next argument as its
// value, and a repeated option overwrites the earlier one. --scale, --sharpness and --denoise are
// required. --wrap defaults to 0 and is passed through as WrapModes.
int run_fsr(const kmdev::Args& args) {
    std::vector<std::string> files;
    std::optional<std::uint64_t> scale;
    std::optional<float> sharpness, denoise;
    std::uint64_t wrap = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) {
            files.push_back(arg);
            continue;
        }
        // All options take a value, so the missing-value check is shared. It runs before the
        // option is even recognised.
        if (i + 1 >= args.size()) return kmdev::usage(fsr_command);
        const std::string& value = args[++i];
        if (arg == "--scale") {
            std::uint64_t n = 0;
            if (!kmdev::parse_number(value, n) || n < 1 || n > 16)
                return kmdev::fail(fmt::format("invalid scale: {}", value));
            scale = n;
        } else if (arg == "--sharpness" || arg == "--denoise") {
            float x = 0;
            // Non-finite values such as nan or inf are rejected, even when parse_float accepts
            // them.
            if (!kmdev::parse_float(value, x) || !std::isfinite(x))
                return kmdev::fail(fmt::format("invalid {}: {}", arg.substr(2), value));
            (arg == "--sharpness" ? sharpness : denoise) = x;
        } else if (arg == "--wrap") {
            if (!kmdev::parse_number(value, wrap) || wrap > 0xFFFFFFFFu)
                return kmdev::fail(fmt::format("invalid wrap modes: {}", value));
        } else {
            return kmdev::usage(fsr_command);
        }
    }
    if (files.size() != 2 || !scale || !sharpness || !denoise) return kmdev::usage(fsr_command);

    auto source = km::read_png(files[0]);
    if (!source) return kmdev::fail(source.error().text);
    km::FloatImage image;
    image.width = source->width;
    image.height = source->height;
    // One float pixel is made per input pixel, and four bytes are read per pixel as RGBA. Each
    // channel is divided by 255, so byte 255 becomes 1.0 and byte 51 becomes 0.2.
    image.pixels.resize(image.width * image.height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        for (int ch = 0; ch < 4; ++ch)
            image.pixels[i][ch] = static_cast<float>(source->bytes[i * 4 + ch]) / 255.0f;

    km::FloatImage result;
    // The upscale runs on the worker pool; result is assigned inside the lambda and used
    // afterwards.
    km::run_on_worker_pool([&] {
        result = km::fsr_upscale_image(image, static_cast<std::uint32_t>(*scale),
                                       static_cast<km::WrapModes>(wrap), *sharpness, *denoise);
    });
    const auto png = km::encode_png_rgba8(static_cast<std::uint32_t>(result.width),
                                          static_cast<std::uint32_t>(result.height),
                                          km::collect_rgba8_bytes(result));
    if (!png) return kmdev::fail(png.error().text);
    if (auto written = km::write_file_whole(files[1], *png); !written)
        return kmdev::fail(written.error().text);
    // Prints the input and output sizes; for example, 256 x 192 at --scale 2 gives the output size
    // that fsr_upscale_image reports.
    fmt::print("{} x {} -> {} x {}\n", image.width, image.height, result.width, result.height);
    return 0;
}

int run_texture(const kmdev::Args& args);
const kmdev::Command texture_command{"texture", "SCENE.json PARAM PLTT_BASE OUT.png", run_texture};

// Takes the scene, a TEXIMAGE_PARAM word and a PLTT_BASE word, and writes the decoded texture as a
// PNG. It then prints the texture's key in hex. The key comes from the raw image and palette
// spaces, and the image comes from decode_texture_rgba on the scene's VRAM view.
int run_texture(const kmdev::Args& args) {
    if (args.size() != 4) return kmdev::usage(texture_command);
    std::uint64_t param = 0, pltt_base = 0;
    if (!kmdev::parse_number(args[1], param) || param > 0xFFFFFFFFu)
        return kmdev::fail(fmt::format("invalid TEXIMAGE_PARAM: {}", args[1]));
    if (!kmdev::parse_number(args[2], pltt_base) || pltt_base > 0xFFFFFFFFu)
        return kmdev::fail(fmt::format("invalid PLTT_BASE: {}", args[2]));
    auto scene = read_scene(args[0]);
    if (!scene) return kmdev::fail(scene.error().text);
    const auto p = static_cast<std::uint32_t>(param);
    const auto base = static_cast<std::uint32_t>(pltt_base);
    const auto key = km::texture_bytes(scene->vram.image, scene->vram.palette, p, base);
    // When texture_bytes gives no key, the command stops before decoding or writing anything.
    if (!key) return kmdev::fail("the parameter names no texture (format 0)");
    const km::FloatImage image = km::decode_texture_rgba(scene->vram.view(), p, base);
    const auto png = km::encode_png_rgba8(static_cast<std::uint32_t>(image.width),
                                          static_cast<std::uint32_t>(image.height),
                                          km::collect_rgba8_bytes(image));
    if (!png) return kmdev::fail(png.error().text);
    if (auto written = km::write_file_whole(args[3], *png); !written)
        return kmdev::fail(written.error().text);
    fmt::print("{}\n", km::key_hex(*key));
    return 0;
}

int run_drawlist(const kmdev::Args& args);
const kmdev::Command drawlist_command{"drawlist", "SCENE.json --scale N", run_drawlist};

// One line a polygon (its place in the scene's list and its three words), then one line a
// vertex.
int run_drawlist(const kmdev::Args& args) {
    // Only the exact form SCENE --scale N is accepted. The scale range here is 1 to 64, wider than
    // the 1 to 16 of the other commands.
    if (args.size() != 3 || args[1] != "--scale") return kmdev::usage(drawlist_command);
    std::uint64_t scale = 0;
    if (!kmdev::parse_number(args[2], scale) || scale < 1 || scale > 64)
        return kmdev::fail(fmt::format("invalid scale: {}", args[2]));
    auto scene = read_scene(args[0]);
    if (!scene) return kmdev::fail(scene.error().text);
    // The scale is passed as a float to prepare_polygons. Only polygons it returns are printed,
    // and the count line reports its size, not the scene's.
    const auto draw_list = km::prepare_polygons(scene->polygons, static_cast<float>(scale));
    fmt::print("{} polygons\n", draw_list.size());
    for (const km::PreparedPolygon& prepared : draw_list) {
        const km::GxPolygon& p = *prepared.polygon;
        // The number printed is the pointer's offset from the start of the scene's polygon vector.
        // It therefore names the source polygon's position even if the draw list's order or count
        // differs from the input.
        fmt::print("polygon {}: attr {:#010x} teximage {:#010x} pltt {:#x}\n",
                   prepared.polygon - scene->polygons.polygons.data(), p.polygon_attr,
                   p.teximage_param, p.pltt_base);
        for (const km::ScreenVertex& v : prepared.vertices)
            fmt::print("  x {} y {} depth {} w {} s {} t {} rgb {} {} {}\n", v.x, v.y, v.depth, v.w,
                       v.s, v.t, v.r, v.g, v.b);
    }
    return 0;
}

int run_render3d(const kmdev::Args& args);
const kmdev::Command render3d_command{
    "render3d",
    "SCENE.json OUT.png [--scale N] [--aa] [--gpu] [--filter] [--toon] [--outline W] "
    "[--enhanced-textures [--mods DIR] [--dump DIR] [--index CONTENT] [--frames N]]",
    run_render3d};

// A memory bus holding the scene for the GPU renderer: the texture spaces in the banks the
// scene's VRAMCNT bytes map as texture slots, and the 3D registers written.
km::MemoryBus scene_bus(const Scene& scene) {
    // VRAMCNT is written to a bare bus first, because the bank owners read below are those the bus
    // derives from these writes.
    km::MemoryBus bus = km::new_bare_bus();
    for (std::size_t b = 0; b < scene.vramcnt.size(); ++b)
        km::bus_write_u8(bus, km::vramcnt_addresses[b], scene.vramcnt[b]);
    for (std::size_t b = 0; b < bus.vram.banks.size(); ++b) {
        const km::BankOwner owner = bus.vram.owners[b];
        const bool image = owner.kind == km::BankKind::TexImage;
        if (!image && owner.kind != km::BankKind::TexPalette) continue;
        const std::vector<std::uint8_t>& space = image ? scene.vram.image : scene.vram.palette;
        // Slot sizes are 0x20000 bytes for texture image and 0x4000 for palette. Image slot 3
        // therefore starts at 0x60000 in the image space, and palette slot 0 at 0. The copy stops
        // at the bank's end or the space's end, whichever comes first.
        const std::size_t place = std::size_t{owner.payload} * (image ? 0x20000 : 0x4000);
        km::Bytes& bank = bus.vram.banks[b];
        for (std::size_t i = 0; i < bank.size() && place + i < space.size(); ++i)
            bank[i] = space[place + i];
    }
    const km::Registers3d& r = scene.registers;
    // The registers are written with the widths the code uses: words for disp3dcnt and
    // clear_color, a byte for alpha_test_ref, and consecutive halfwords for the 8 edge colors and
    // 32 toon entries.
    km::bus_write(bus, 0x4000060, r.disp3dcnt, 4);
    km::bus_write(bus, 0x4000350, r.clear_color, 4);
    km::bus_write_u8(bus, 0x4000340, r.alpha_test_ref);
    for (std::uint32_t i = 0; i < 8; ++i) km::bus_write(bus, 0x4000330 + 2 * i, r.edge_color[i], 2);
    for (std::uint32_t i = 0; i < 32; ++i)
        km::bus_write(bus, 0x4000380 + 2 * i, r.toon_table[i], 2);
    return bus;
}

// The 3D layer at 256N x 192N: drawn at that size, or at twice it and averaged 2 x 2 with
// --aa, by the software rasteriser or, with --gpu, by the GPU renderer (which first prints the
// adapter's name). --filter turns on texture filtering, --toon smooth toon shading, --outline
// the edge-marking width in pixels of the layer. With --enhanced-textures (GPU only) the
// textures are drawn from the renderer's atlas, prepared with the replacements of --mods, dumped
// into --dump and named by the textures index of the content folder --index; --frames draws the
// scene that many times with the one renderer (the last frame is written), so that textures
// are prepared only once. The PNG widens each 5-bit component to 8 bits (c * 255 / 31);
// undrawn pixels are transparent black.
int run_render3d(const kmdev::Args& args) {
    std::vector<std::string> files;
    std::uint64_t scale = 1, frames = 1;
    // frames_given records an explicit --frames even when its value is 1. That lets --frames be
    // rejected without --enhanced-textures.
    bool aa = false, gpu = false, frames_given = false;
    km::RenderOptions options;
    std::optional<std::filesystem::path> mods, dump, content;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--aa") {
            aa = true;
        } else if (args[i] == "--gpu") {
            gpu = true;
        } else if (args[i] == "--enhanced-textures") {
            options.enhanced_textures = 1;
        } else if (args[i] == "--mods" || args[i] == "--dump" || args[i] == "--index") {
            if (i + 1 >= args.size()) return kmdev::usage(render3d_command);
            // A reference to whichever of the three optionals the flag names; it is then set from
            // the next argument.
            auto& folder = args[i] == "--mods" ? mods : args[i] == "--dump" ? dump : content;
            folder = args[++i];
        } else if (args[i] == "--frames") {
            if (i + 1 >= args.size()) return kmdev::usage(render3d_command);
            if (!kmdev::parse_number(args[++i], frames) || frames < 1 || frames > 1000)
                return kmdev::fail(fmt::format("invalid frames: {}", args[i]));
            frames_given = true;
        } else if (args[i] == "--filter") {
            options.texture_filtering = 1;
        } else if (args[i] == "--toon") {
            options.smooth_toon_shading = 1;
        } else if (args[i] == "--scale" || args[i] == "--outline") {
            if (i + 1 >= args.size()) return kmdev::usage(render3d_command);
            const bool is_scale = args[i] == "--scale";
            std::uint64_t n = 0;
            // --scale and --outline share parsing and the range 1 to 16; is_scale picks the target
            // and the error word.
            if (!kmdev::parse_number(args[++i], n) || n < 1 || n > 16)
                return kmdev::fail(
                    fmt::format("invalid {}: {}", is_scale ? "scale" : "outline", args[i]));
            (is_scale ? scale : options.outline_width) = n;
        } else if (args[i].starts_with("--")) {
            return kmdev::usage(render3d_command);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 2) return kmdev::usage(render3d_command);
    // Option combinations are checked before the scene is read. Folder and frame options need
    // --enhanced-textures, and that in turn needs --gpu.
    if ((mods || dump || content || frames_given) && !options.enhanced_textures)
        return kmdev::fail("--mods, --dump, --index and --frames go with --enhanced-textures");
    if (options.enhanced_textures && !gpu)
        return kmdev::fail("--enhanced-textures draws on the GPU: add --gpu");
    auto scene = read_scene(files[0]);
    if (!scene) return kmdev::fail(scene.error().text);

    // k is the supersampling factor: the layer is drawn at k times the output size, and aa halves
    // it back down.
    const std::uint64_t k = aa ? 2 : 1;
    std::vector<std::uint16_t> pixels;
    if (gpu) {
        auto renderer = km::new_gpu_renderer();
        if (!renderer) return kmdev::fail(renderer.error().text);
        // The flush puts the adapter line on stdout before any rendering work starts.
        fmt::print("adapter: {}\n", (*renderer)->adapter_name);
        std::fflush(stdout);
        km::GpuRenderer& r = **renderer;
        r.mods_folder = mods;
        r.dump_folder = dump;
        if (content)
            r.textures_index =
                std::make_shared<const km::TexturesIndex>(km::load_textures_index(*content));
        const km::MemoryBus bus = scene_bus(*scene);
        // Every frame draws the same bus and polygons with the one renderer. Only the last frame's
        // pixels are kept, and a failed frame ends the command.
        for (std::uint64_t frame = 0; frame < frames; ++frame) {
            km::Result<km::Layer3d> layer;
            km::run_on_worker_pool([&] {
                layer = km::render_gpu3d_readback(r, bus, scene->polygons, scale, k, options);
            });
            if (!layer) return kmdev::fail(layer.error().text);
            pixels = std::move(layer->pixels);
        }
    } else {
        km::RenderOptions cpu_options = options;
        // The CPU framebuffer is k times larger, so the outline width is multiplied by k to match.
        // For example, --outline 2 --aa gives 4 pixels in a 512N x 384N buffer.
        cpu_options.outline_width = k * options.outline_width;
        km::Framebuffer framebuffer =
            km::new_framebuffer(256 * scale * k, 0, 192 * scale * k, cpu_options);
        const km::RasterInputs inputs{scene->registers, scene->vram.view()};
        km::run_on_worker_pool(
            [&] { km::rasterise_polygons(framebuffer, inputs, scene->polygons); });
        // With aa the buffer is averaged 2 x 2 down to 256N x 192N; otherwise it is converted as
        // is.
        pixels = aa ? km::downsample_framebuffer(framebuffer, 2).pixels
                    : km::framebuffer_to_bgr555_full(framebuffer);
    }

    const std::uint64_t width = 256 * scale, height = 192 * scale;
    // The RGBA buffer starts zeroed, so any pixel the loop does not reach stays transparent black.
    // That includes the case where fewer pixels came back than width * height.
    std::vector<std::uint8_t> rgba(width * height * 4);
    for (std::size_t i = 0; i < pixels.size() && i < width * height; ++i) {
        const std::uint16_t p = pixels[i];
        // Component c is read from bits 5c to 5c+4, so the low five bits go to byte 0. For
        // example, 0x801F gives 255, 0, 0 with alpha 255. 0x7FFF gives white with alpha 0, since
        // only bit 15 sets alpha.
        for (int c = 0; c < 3; ++c)
            rgba[i * 4 + c] = static_cast<std::uint8_t>(((p >> (5 * c)) & 31) * 255 / 31);
        rgba[i * 4 + 3] = (p & 0x8000) ? 255 : 0;
    }
    const auto png = km::encode_png_rgba8(static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height), rgba);
    if (!png) return kmdev::fail(png.error().text);
    if (auto written = km::write_file_whole(files[1], *png); !written)
        return kmdev::fail(written.error().text);
    fmt::print("{} x {}\n", width, height);
    return 0;
}

// Each of the four commands is registered by constructing a kmdev::Register from it, held together
// in one static array.
const kmdev::Register registered_render3d[] = {
    kmdev::Register(fsr_command), kmdev::Register(texture_command),
    kmdev::Register(drawlist_command), kmdev::Register(render3d_command)};

}  // namespace
