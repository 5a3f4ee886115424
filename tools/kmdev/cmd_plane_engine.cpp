// kmdev plane-engine: the plane engine of the GPU path over every frame of a test scene, with
// the presenter set up as the front end sets it up (enhanced textures on, the GPU on), and the
// pool slots each frame takes from the pool. With KM_PLANE_LOG set the engine's log goes to the
// error console.

#include <filesystem>
#include <optional>

#include <fmt/ranges.h>

#include "kmdev.hpp"
#include "nitro/assetindex.hpp"
#include "platform/files.hpp"
#include "present/plane_engine.hpp"
#include "present/ppu_scene.hpp"
#include "present/settings.hpp"
#include "present/state.hpp"
#include "render3d/worker_pool.hpp"
#include "support/vulkan_libraries.hpp"

namespace {

// Runs the plane engine over each frame of a 2D test scene. The command parses its options and
// loads the scene; when the scene has no frames, it adds one built from the scene's bus. It then
// sets up a renderer state as the front end does, with enhanced textures, optional texture
// folders, optional indexes and the GPU. Each frame's bus snapshot goes to the engine on the
// worker pool while the GPU lock is held, and one line per frame lists the pool slots that frame
// used. Without a GPU the command fails after printing the GPU line.
int run_plane_engine_command(const kmdev::Args& args);
const kmdev::Command plane_engine_command{
    "plane-engine", "SCENE.json --res N [--mods DIR] [--dump DIR] [--index CONTENT]",
    run_plane_engine_command};

int run_plane_engine_command(const kmdev::Args& args) {
    std::optional<std::string> scene_file;
    std::optional<std::uint64_t> resolution;
    std::optional<std::filesystem::path> mods, dump, content;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // These four options take a value; one with nothing after it gives usage.
        if (arg == "--res" || arg == "--mods" || arg == "--dump" || arg == "--index") {
            if (i + 1 >= args.size()) return kmdev::usage(plane_engine_command);
            const std::string& value = args[++i];
            if (arg == "--res") {
                std::uint64_t n = 0;
                // The resolution must be 1 to 16; 0 or 17 is rejected with its text.
                if (!kmdev::parse_number(value, n) || n < 1 || n > 16)
                    return kmdev::fail(fmt::format("invalid resolution: {}", value));
                resolution = n;
            } else {
                (arg == "--mods" ? mods : arg == "--dump" ? dump : content) = value;
            }
        } else if (arg.starts_with("--") || scene_file) {
            return kmdev::usage(plane_engine_command);
        } else {
            scene_file = arg;
        }
    }
    // The scene file and --res are both required.
    if (!scene_file || !resolution) return kmdev::usage(plane_engine_command);

    auto text = km::read_text_file(*scene_file);
    if (!text) return kmdev::fail(text.error().text);
    auto scene = km::parse_scene_2d(*text);
    if (!scene) return kmdev::fail(fmt::format("{}: {}", *scene_file, scene.error().text));
    // This makes sure the frame loop below runs at least once.
    if (scene->frames.empty()) scene->frames.push_back(km::finish_scene_frame(scene->bus));

    km::RendererState state = km::new_renderer_state(*resolution, false);
    km::RenderOptions options;
    options.enhanced_textures = 1;
    km::apply_view_options(state, state.resolution, options, false);
    km::set_texture_folders(state, mods, dump);
    // Without --index, both the textures index and the planes index are empty.
    km::set_textures_index(state,
                           content ? km::load_textures_index(*content) : km::TexturesIndex{});
    km::set_planes_index(state, content ? km::load_planes_index(*content) : km::PlanesIndex{});
    km::set_upscale_params(state, {});
    const auto description = km::set_gpu_3d(state, true);
    // Printed before the check below, so the line describing the GPU attempt appears even when the
    // command then fails.
    fmt::print("{}\n", km::gpu_3d_line(description));
    if (!state.gpu) return kmdev::fail("the plane engine needs the GPU");
    km::test::keep_vulkan_libraries_loaded();

    for (std::size_t n = 0; n < scene->frames.size(); ++n) {
        const km::MemoryBus& snapshot = scene->frames[n].snapshot;
        km::Result<std::array<km::PlaneUse, km::plane_slots>> uses;
        km::run_on_worker_pool([&] {
            const km::GpuLock::Guard gpu = state.gpu->lock();
            // The GPU lock is held for the whole engine call.
            uses = km::run_plane_engine(state, snapshot, *gpu, true);
        });
        if (!uses) return kmdev::fail(uses.error().text);
        std::vector<std::uint32_t> used;
        // Only the slots marked used are listed; for example, "frame 0: used [0, 3]".
        for (const km::PlaneUse& use : *uses)
            if (use.used) used.push_back(use.slot);
        fmt::print("frame {}: used [{}]\n", n, fmt::join(used, ", "));
        // Flushes after each frame so each line appears as soon as its frame is done.
        std::fflush(stdout);
    }
    return 0;
}

const kmdev::Register registered_plane_engine{plane_engine_command};

}  // namespace
