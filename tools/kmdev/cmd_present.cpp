// 2D engines and the presenter: both screens of a test scene, and each frame of a scene as the
// presenter renders it.

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "present/ppu.hpp"
#include "present/ppu_scene.hpp"
#include "present/present.hpp"
#include "present/state.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"

namespace {

int run_render2d(const kmdev::Args& args);
const kmdev::Command render2d_command{"render2d", "SCENE.json TOP.png BOTTOM.png", run_render2d};

int run_present(const kmdev::Args& args);
const kmdev::Command present_command{"present", "SCENE.json OUTDIR", run_present};

km::Status write_png(const km::fs::path& path, const std::vector<std::uint8_t>& rgba,
                     std::uint32_t width = km::screen_width,
                     std::uint32_t height = km::screen_height) {
    const auto png = km::encode_png_rgba8(width, height, rgba);
    if (!png) return std::unexpected(png.error());
    return km::write_file_whole(path, *png);
}

int run_render2d(const kmdev::Args& args) {
    if (args.size() != 3) return kmdev::usage(render2d_command);
    auto text = km::read_text_file(args[0]);
    if (!text) return kmdev::fail(text.error().text);
    auto scene = km::parse_scene_2d(*text);
    if (!scene) return kmdev::fail(scene.error().text);
    // Drawn from the display copy of the bus, as frames are.
    const km::MemoryBus snapshot = km::snapshot_bus(scene->bus);
    km::ScreenImages screens;
    km::run_on_worker_pool([&] {
        std::optional<km::Plane3d> plane;
        if (scene->plane_3d) plane = km::Plane3d(*scene->plane_3d);
        screens = km::render_native_screens(snapshot, plane);
    });
    if (auto status = write_png(args[1], screens.top); !status)
        return kmdev::fail(status.error().text);
    if (auto status = write_png(args[2], screens.bottom); !status)
        return kmdev::fail(status.error().text);
    return 0;
}

// Every frame of the scene (a scene without frames is one frame) rendered with a fresh state
// as the front end makes it, one after another.
int run_present(const kmdev::Args& args) {
    if (args.size() != 2) return kmdev::usage(present_command);
    auto text = km::read_text_file(args[0]);
    if (!text) return kmdev::fail(text.error().text);
    auto scene = km::parse_scene_2d(*text);
    if (!scene) return kmdev::fail(scene.error().text);
    if (scene->frames.empty()) scene->frames.push_back(km::snapshot_bus(scene->bus));

    const km::fs::path out = args[1];
    std::error_code ec;
    km::fs::create_directories(out, ec);
    if (ec) return kmdev::fail(fmt::format("{}: {}", out.string(), km::error_text(ec)));

    km::RendererState state = km::new_renderer_state(1, false);
    km::apply_view_options(state, state.resolution, km::RenderOptions{}, false);
    for (std::size_t n = 0; n < scene->frames.size(); ++n) {
        km::MemoryBus& snapshot = scene->frames[n];
        const km::FramePath path = km::choose_frame_path(state);
        km::ScreenImages screens;
        km::run_on_worker_pool([&] { screens = km::render_frame(state, snapshot); });
        const std::uint64_t scale = path == km::FramePath::Plain ? 1 : state.resolution;
        const auto width = static_cast<std::uint32_t>(km::screen_width * scale);
        const auto height = static_cast<std::uint32_t>(km::screen_height * scale);
        for (const auto& [name, image] :
             {std::pair{"top", &screens.top}, {"bottom", &screens.bottom}}) {
            const km::fs::path file = out / fmt::format("{:04}-{}.png", n, name);
            if (auto status = write_png(file, *image, width, height); !status)
                return kmdev::fail(status.error().text);
        }
        fmt::print("frame {}: {} {}x{} top={}\n", n, km::frame_path_name(path), width, height,
                   km::read_display_swap(snapshot) ? 'A' : 'B');
    }
    return 0;
}

const kmdev::Register registered{render2d_command};
const kmdev::Register registered_present{present_command};

}  // namespace
