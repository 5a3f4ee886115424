// kmdev planes: the eight backgrounds of a test scene, engine A then B, BG 0 to 3: what each is,
// the size of its whole-map picture, its plane keys and the asset name the planes index of a
// content folder gives it; the pictures can be written as PNG.

#include <array>
#include <filesystem>
#include <optional>

#include "kmdev.hpp"
#include "nitro/assetindex.hpp"
#include "platform/files.hpp"
#include "present/layers.hpp"
#include "present/ppu.hpp"
#include "present/ppu_scene.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"

namespace {

// Reports on the eight backgrounds of a 2D test scene. Slot n stands for engine n / 4 and BG n %
// 4, so slot 5 is engine B, BG 1. Inside the worker pool, each slot gets a description, an
// optional whole-map bitmap and an optional plane index key, all taken from one bus snapshot. Then
// one line per slot is printed, with a name looked up in the planes index when --index was given.
// With --png, each bitmap present is written as a PNG named after its engine and BG.
int run_planes(const kmdev::Args& args);
const kmdev::Command planes_command{"planes", "SCENE.json [--index CONTENT] [--png DIR]",
                                    run_planes};

// The bitmap and the key are optional: the printed line and the PNG are left out for the parts
// that are absent.
struct Background {
    std::string description;
    std::optional<km::PlaneBitmap> plane;
    std::optional<km::PlaneIndexKey> key;
};

// RGBA8 of a plane: its colours widened as the screens are, transparent pixels clear.
std::vector<std::uint8_t> plane_rgba(const km::PlaneBitmap& plane) {
    // Four bytes per pixel.
    std::vector<std::uint8_t> rgba(plane.pixels.size() * 4);
    km::bgr555_to_rgba8(plane.pixels, rgba);
    for (std::size_t i = 0; i < plane.pixels.size(); ++i)
        if ((plane.pixels[i] & 0x8000) == 0) rgba[4 * i + 3] = 0;
    return rgba;
}

km::Status write_plane_png(const std::filesystem::path& path, const km::PlaneBitmap& plane) {
    const auto png =
        KM_TRY(km::encode_png_rgba8(static_cast<std::uint32_t>(plane.width),
                                    static_cast<std::uint32_t>(plane.height), plane_rgba(plane)));
    return km::write_file_whole(path, png);
}

int run_planes(const kmdev::Args& args) {
    if (args.empty()) return kmdev::usage(planes_command);
    std::optional<std::filesystem::path> content, png_dir;
    // Options come in pairs after the scene file, so i moves by two.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        auto& target = args[i] == "--index" ? content : png_dir;
        // Rejects unknown options, a repeated option and an option with no value after it.
        if ((args[i] != "--index" && args[i] != "--png") || target || i + 1 >= args.size())
            return kmdev::usage(planes_command);
        target = args[i + 1];
    }

    km::PlanesIndex index;
    if (content) {
        // The file is checked first, so a folder without index/planes.json is reported as an error
        // here.
        const auto file = *content / "index" / "planes.json";
        if (!std::filesystem::is_regular_file(file))
            return kmdev::fail(fmt::format("no planes index: {}", file.string()));
        index = km::load_planes_index(*content);
    }
    auto text = km::read_text_file(args[0]);
    if (!text) return kmdev::fail(text.error().text);
    auto scene = km::parse_scene_2d(*text);
    if (!scene) return kmdev::fail(fmt::format("{}: {}", args[0], scene.error().text));
    // Taken from the display copy of the bus, as frames are.
    const km::MemoryBus snapshot = km::snapshot_bus(scene->bus);

    std::array<Background, 8> backgrounds;
    km::run_on_worker_pool([&] {
        for (std::uint32_t slot = 0; slot < 8; ++slot) {
            // For example, slot 6 gives engine 1 and BG 2.
            const std::uint32_t engine = slot / 4, bg = slot % 4;
            backgrounds[slot] = {km::describe_plane(snapshot, engine, bg),
                                 km::extract_bg_plane(snapshot, engine, bg),
                                 km::plane_index_key(snapshot, engine, bg)};
        }
    });

    if (png_dir) {
        std::error_code error;
        // create_directories reports no error when the folder already exists.
        std::filesystem::create_directories(*png_dir, error);
        if (error)
            return kmdev::fail(
                fmt::format("cannot create {}: {}", png_dir->string(), km::error_text(error)));
    }
    for (std::uint32_t slot = 0; slot < 8; ++slot) {
        const Background& b = backgrounds[slot];
        const char engine = slot < 4 ? 'A' : 'B';
        std::string line = fmt::format("engine {} BG {}: {}", engine, slot % 4, b.description);
        if (b.plane) line += fmt::format(" | plane {}x{}", b.plane->width, b.plane->height);
        if (b.key) {
            // Both keys are printed as 16 hex digits.
            line += fmt::format(" | keys {:016x} {:016x}", b.key->screen, b.key->characters);
            // The name is added only when the index has an entry for this pair of keys.
            if (const auto name = km::lookup_plane_name(index, b.key->screen, b.key->characters))
                line += fmt::format(" | name {}", *name);
        }
        fmt::print("{}\n", line);
        if (png_dir && b.plane) {
            // For example, B2.png for engine B, BG 2.
            const auto path = *png_dir / fmt::format("{}{}.png", engine, slot % 4);
            // A failed write ends the command, but the lines of the slots before it have already
            // been printed.
            if (auto written = write_plane_png(path, *b.plane); !written)
                return kmdev::fail(written.error().text);
        }
    }
    return 0;
}

const kmdev::Register registered_planes{planes_command};

}  // namespace
