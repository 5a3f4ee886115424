// 2D engines: both screens of a test scene.

#include "kmdev.hpp"
#include "platform/files.hpp"
#include "present/ppu.hpp"
#include "present/ppu_scene.hpp"
#include "render3d/image_png.hpp"
#include "render3d/worker_pool.hpp"

namespace {

int run_render2d(const kmdev::Args& args);
const kmdev::Command render2d_command{"render2d", "SCENE.json TOP.png BOTTOM.png", run_render2d};

km::Status write_png(const std::string& path, const std::vector<std::uint8_t>& rgba) {
    const auto png = km::encode_png_rgba8(km::screen_width, km::screen_height, rgba);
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

const kmdev::Register registered{render2d_command};

}  // namespace
