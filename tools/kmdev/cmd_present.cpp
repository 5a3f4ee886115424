// 2D engines and the presenter: both screens of a test scene, and each frame of a scene as the
// presenter renders it.

#include <fmt/ranges.h>
#include <tbb/parallel_invoke.h>

#include "kmdev.hpp"
#include "nitro/assetindex.hpp"
#include "platform/files.hpp"
#include "present/enhanced_cpu.hpp"
#include "present/gpu2d.hpp"
#include "present/ppu.hpp"
#include "present/ppu_scaled.hpp"
#include "present/ppu_scene.hpp"
#include "present/prepare.hpp"
#include "present/present.hpp"
#include "present/settings.hpp"
#include "present/state.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/image_png.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/worker_pool.hpp"
#include "support/vulkan_libraries.hpp"

namespace {

int run_render2d(const kmdev::Args& args);
const kmdev::Command render2d_command{
    "render2d", "SCENE.json TOP.png BOTTOM.png [--scale N [--aa] [--gpu]]", run_render2d};

int run_present(const kmdev::Args& args);
const kmdev::Command present_command{
    "present",
    "SCENE.json OUTDIR [--res N] [--aa] [--filter] [--toon] [--outlines] [--smooth] [--gpu] "
    "[--enhanced-textures] [--mods DIR] [--dump DIR] [--index CONTENT]",
    run_present};

km::Status write_png(const km::fs::path& path, const std::vector<std::uint8_t>& rgba,
                     std::uint32_t width = km::screen_width,
                     std::uint32_t height = km::screen_height) {
    const auto png = km::encode_png_rgba8(width, height, rgba);
    if (!png) return std::unexpected(png.error());
    return km::write_file_whole(path, *png);
}

// The 3D layer of a scene at a scale: its plane3d rectangles painted at the scale, or else its
// polygon list drawn as the presenter's CPU path draws it (with anti-aliasing at twice the
// scale, reduced 2 x 2 with the coverage kept).
km::Layer3d scene_layer_3d(const km::Scene2d& scene, const km::MemoryBus& snapshot,
                           std::uint64_t scale, bool aa) {
    km::Layer3d layer;
    if (scene.plane_3d) {
        layer.pixels = km::paint_plane_3d(scene.plane_3d_rects, scale);
        return layer;
    }
    km::RendererState state = km::new_renderer_state(scale, false);
    state.anti_aliasing = aa ? 1 : 0;
    return km::render_3d_layer(state, snapshot, snapshot.gx.list);
}

// Both screens composed by the GPU compositor at a scale: the 3D layer drawn by the GPU
// renderer into its displayed target (k = 2 with --aa), or the scene's plane3d painted there.
km::Result<km::ScreenImages> gpu_screens(const km::Scene2d& scene, const km::MemoryBus& snapshot,
                                         std::uint64_t s, bool aa) {
    auto made = km::new_gpu_renderer();
    if (!made) return std::unexpected(made.error());
    km::GpuRenderer& renderer = **made;
    km::test::keep_vulkan_libraries_loaded();
    // Whether the compositor fits the device at this scale, before the 3D layer is drawn.
    KM_CHECK(km::ensure_gpu2d(renderer, s));
    if (scene.plane_3d) {
        km::Layer3d layer;
        layer.pixels = km::paint_plane_3d(scene.plane_3d_rects, s);
        KM_CHECK(km::write_gpu3d_layer(renderer, layer, s, 0));
    } else {
        km::RenderOptions options;
        options.outline_width = aa ? 2 : 1;
        KM_CHECK(km::render_gpu3d(renderer, snapshot, snapshot.gx.list, s, aa ? 2 : 1, options, 0));
    }
    km::Gpu2dFrame a, b;
    const std::array<km::PlaneUse, 4> no_planes{};
    km::run_on_worker_pool([&] {
        tbb::parallel_invoke(
            [&] { a = km::build_gpu2d_records(snapshot, 0, {}, false, no_planes, {}); },
            [&] { b = km::build_gpu2d_records(snapshot, 1, {}, false, no_planes, {}); });
    });
    auto screens = KM_TRY(km::gpu2d_display(renderer, s, a, b, true, 0, km::SlotWidths{}));
    if (km::read_display_swap(snapshot))
        return km::ScreenImages{std::move(screens.first), std::move(screens.second)};
    return km::ScreenImages{std::move(screens.second), std::move(screens.first)};
}

// Both screens of the scene after all its writes: at the console's resolution with the scene's
// plane3d, or with --scale composed at that scale, on the CPU or with --gpu on the GPU.
int run_render2d(const kmdev::Args& args) {
    std::vector<std::string> files;
    std::optional<std::uint64_t> scale;
    bool aa = false, gpu = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--aa") {
            aa = true;
        } else if (args[i] == "--gpu") {
            gpu = true;
        } else if (args[i] == "--scale") {
            std::uint64_t n = 0;
            if (i + 1 >= args.size()) return kmdev::usage(render2d_command);
            if (!kmdev::parse_number(args[++i], n) || n < 1 || n > 16)
                return kmdev::fail(fmt::format("invalid scale: {}", args[i]));
            scale = n;
        } else if (args[i].starts_with("--")) {
            return kmdev::usage(render2d_command);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 3 || ((aa || gpu) && !scale)) return kmdev::usage(render2d_command);
    auto text = km::read_text_file(files[0]);
    if (!text) return kmdev::fail(text.error().text);
    auto scene = km::parse_scene_2d(*text);
    if (!scene) return kmdev::fail(fmt::format("{}: {}", files[0], scene.error().text));
    // Drawn from the display copy of the bus, as frames are.
    const km::MemoryBus snapshot = km::snapshot_bus(scene->bus);
    const std::uint64_t s = scale.value_or(1);
    km::ScreenImages screens;
    if (gpu) {
        auto made = gpu_screens(*scene, snapshot, s, aa);
        if (!made) return kmdev::fail(made.error().text);
        screens = std::move(*made);
    } else {
        km::run_on_worker_pool([&] {
            if (!scale) {
                std::optional<km::Plane3d> plane;
                if (scene->plane_3d) plane = km::Plane3d(*scene->plane_3d);
                screens = km::render_native_screens(snapshot, plane);
                return;
            }
            const km::Layer3d layer = scene_layer_3d(*scene, snapshot, s, aa);
            km::ScaledInputs with_3d;
            with_3d.scale = s;
            with_3d.use_layer_3d(layer);
            km::ScaledInputs without_3d;
            without_3d.scale = s;
            std::vector<std::uint8_t> a, b;
            tbb::parallel_invoke([&] { a = km::compose_screen_scaled(snapshot, 0, with_3d); },
                                 [&] { b = km::compose_screen_scaled(snapshot, 1, without_3d); });
            screens = km::read_display_swap(snapshot)
                          ? km::ScreenImages{std::move(a), std::move(b)}
                          : km::ScreenImages{std::move(b), std::move(a)};
        });
    }
    const auto width = static_cast<std::uint32_t>(km::screen_width * s);
    const auto height = static_cast<std::uint32_t>(km::screen_height * s);
    if (auto status = write_png(files[1], screens.top, width, height); !status)
        return kmdev::fail(status.error().text);
    if (auto status = write_png(files[2], screens.bottom, width, height); !status)
        return kmdev::fail(status.error().text);
    return 0;
}

// Every frame of the scene (a scene without frames is one frame) prepared and rendered in turn
// with one state made as the front end makes it from the view options. Each frame ended as a
// pass does: a frame whose DISPCAPCNT has bit 31 set performed its display capture on the
// scene's bus first.
int run_present(const kmdev::Args& args) {
    std::vector<std::string> files;
    std::uint64_t resolution = 1;
    km::RenderOptions options;
    bool aa = false, outlines = false, smooth = false, gpu = false;
    std::optional<km::fs::path> mods, dump, content;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--mods" || args[i] == "--dump" || args[i] == "--index") {
            if (i + 1 >= args.size()) return kmdev::usage(present_command);
            (args[i] == "--mods" ? mods : args[i] == "--dump" ? dump : content) = args[i + 1];
            ++i;
        } else if (args[i] == "--gpu") {
            gpu = true;
        } else if (args[i] == "--enhanced-textures") {
            options.enhanced_textures = 1;
        } else if (args[i] == "--res") {
            if (i + 1 >= args.size()) return kmdev::usage(present_command);
            if (!kmdev::parse_number(args[++i], resolution) || resolution < 1 || resolution > 16)
                return kmdev::fail(fmt::format("invalid resolution: {}", args[i]));
        } else if (args[i] == "--aa") {
            aa = true;
        } else if (args[i] == "--filter") {
            options.texture_filtering = 1;
        } else if (args[i] == "--toon") {
            options.smooth_toon_shading = 1;
        } else if (args[i] == "--outlines") {
            outlines = true;
        } else if (args[i] == "--smooth") {
            smooth = true;
        } else if (args[i].starts_with("--")) {
            return kmdev::usage(present_command);
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.size() != 2) return kmdev::usage(present_command);
    if (outlines) options.outline_width = resolution;

    auto text = km::read_text_file(files[0]);
    if (!text) return kmdev::fail(text.error().text);
    auto scene = km::parse_scene_2d(*text);
    if (!scene) return kmdev::fail(fmt::format("{}: {}", files[0], scene.error().text));
    if (scene->frames.empty()) scene->frames.push_back(km::finish_scene_frame(scene->bus));

    const km::fs::path out = files[1];
    std::error_code ec;
    km::fs::create_directories(out, ec);
    if (ec) return kmdev::fail(fmt::format("{}: {}", out.string(), km::error_text(ec)));

    // Set up in the front end's order, which says first where 3D beyond the DS is drawn.
    km::RendererState state = km::new_renderer_state(resolution, smooth);
    km::apply_view_options(state, state.resolution, options, aa);
    km::set_texture_folders(state, mods, dump);
    km::set_textures_index(state,
                           content ? km::load_textures_index(*content) : km::TexturesIndex{});
    km::set_planes_index(state, content ? km::load_planes_index(*content) : km::PlanesIndex{});
    km::set_upscale_params(state, {});
    fmt::print("{}\n", km::gpu_3d_line(km::set_gpu_3d(state, gpu)));
    if (state.gpu) km::test::keep_vulkan_libraries_loaded();
    for (std::size_t n = 0; n < scene->frames.size(); ++n) {
        km::FrameMessage& message = scene->frames[n];
        km::MemoryBus& snapshot = message.snapshot;
        const km::FramePath path = km::choose_frame_path(state);
        km::ScreenImages screens;
        std::vector<std::uint32_t> layer_slots;
        km::run_on_worker_pool([&] {
            km::prepare_frame(state, snapshot, message.capture_flag, message.capture_control);
            screens = km::render_frame(state, snapshot, &layer_slots);
        });
        const std::uint64_t scale = path == km::FramePath::Plain ? 1 : state.resolution;
        const auto width = static_cast<std::uint32_t>(km::screen_width * scale);
        const auto height = static_cast<std::uint32_t>(km::screen_height * scale);
        for (const auto& [name, image] :
             {std::pair{"top", &screens.top}, {"bottom", &screens.bottom}}) {
            const km::fs::path file = out / fmt::format("{:04}-{}.png", n, name);
            if (auto status = write_png(file, *image, width, height); !status)
                return kmdev::fail(status.error().text);
        }
        fmt::print("frame {}: {} {}x{} top={}", n, km::frame_path_name(path), width, height,
                   km::read_display_swap(snapshot) ? 'A' : 'B');
        if (message.capture_flag == 1) fmt::print(" capture {:#x}", message.capture_control);
        fmt::print(" layers [{}]\n", fmt::join(layer_slots, ", "));
    }
    return 0;
}

const kmdev::Register registered_render2d{render2d_command};
const kmdev::Register registered_present{present_command};

}  // namespace
