// The App between the menu's commands and the presenter, without a window: what the View items
// change and what the settings file gets.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/menu.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "present/gpu_lock.hpp"
#include "support/temp_folder.hpp"
#include "support/vulkan_libraries.hpp"

namespace km {
namespace {

using app::MenuCommand;

// An App as the start-up leaves it, with its menu built and its settings file in `folder`.
std::unique_ptr<app::App> make_app(const test::TempFolder& folder, std::uint32_t resolution) {
    auto ends = app::frame_channel();
    auto made =
        std::make_unique<app::App>(new_renderer_state(resolution, false), std::move(ends.receiver));
    made->resolution = resolution;
    made->settings_path = folder / "settings.json";
    made->shared = std::make_shared<app::SharedState>();
    made->volume = std::make_shared<app::SharedVolume>(100);
    made->build_menu();
    return made;
}

// The player chooses the item; the idle handler runs its command and writes the settings.
void choose(app::App& app, MenuCommand command, std::size_t index = 0) {
    app.menu->choose(app.menu->id(command, index));
    ASSERT_TRUE(app.run_next_menu_event());
    app.save_settings();
}

Json written(const test::TempFolder& folder) {
    const auto bytes = read_file(folder / "settings.json");
    if (!bytes) return Json();
    return parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
        .value_or(Json());
}

TEST(App, ACommandLineResolutionDrawsUntilAnItemIsChosen) {
    const test::TempFolder folder;
    auto app = make_app(folder, 6);
    EXPECT_EQ(app->menu->first_checked(MenuCommand::Resolution), std::nullopt);

    choose(*app, MenuCommand::Volume, 1);
    EXPECT_EQ(written(folder)["resolution"], 1);
    EXPECT_EQ(written(folder)["volume"], 75);
    EXPECT_EQ(app->resolution, 6u);
    EXPECT_EQ(app->renderer.resolution, 6u);

    choose(*app, MenuCommand::Resolution, 1);
    EXPECT_EQ(written(folder)["resolution"], 2);
    EXPECT_EQ(app->resolution, 2u);
    EXPECT_EQ(app->renderer.resolution, 2u);
}

TEST(App, TheGpuItemComesBackUncheckedWhenNoRendererCanBeMade) {
    const test::TempFolder folder;
    auto app = make_app(folder, 1);
    app->gpu_setup.adjust_device_request = [](gpu::DeviceDescriptor& request) {
        request.required_limits.max_texture_dimension_2d = 1u << 20;
    };
    ASSERT_FALSE(app->menu->checked(MenuCommand::Gpu3d));
    choose(*app, MenuCommand::Gpu3d);
    EXPECT_FALSE(app->menu->checked(MenuCommand::Gpu3d));
    EXPECT_EQ(app->gpu_description, std::nullopt);
    EXPECT_EQ(written(folder)["gpu"], false);
}

// A lost device stops GPU drawing mid-run: after the next frame the item shows the CPU that
// draws, while the setting keeps the player's choice for the next start.
TEST(App, TheGpuItemFollowsWhatDraws) {
    const test::TempFolder folder;
    auto app = make_app(folder, 2);  // beyond the DS, where the GPU draws
    choose(*app, MenuCommand::Gpu3d);
    test::keep_vulkan_libraries_loaded();
    ASSERT_TRUE(app->menu->checked(MenuCommand::Gpu3d));
    ASSERT_TRUE(app->gpu_description);
    EXPECT_EQ(written(folder)["gpu"], true);

    app->window.newest_frame = FrameMessage{snapshot_bus(new_bare_bus()), 0, 0};
    app::redraw(*app, std::chrono::steady_clock::now());
    EXPECT_TRUE(app->menu->checked(MenuCommand::Gpu3d));

    app->renderer.gpu->lock()->device.destroy();
    testing::internal::CaptureStderr();
    app::redraw(*app, std::chrono::steady_clock::now());
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("GPU drawing stopped: "));
    EXPECT_FALSE(app->menu->checked(MenuCommand::Gpu3d));
    EXPECT_EQ(app->gpu_description, std::nullopt);
    app->save_settings();
    EXPECT_EQ(written(folder)["gpu"], true);
}

TEST(App, ViewItemsReachThePresenter) {
    const test::TempFolder folder;
    auto app = make_app(folder, 1);
    choose(*app, MenuCommand::Resolution, 2);
    choose(*app, MenuCommand::OutlinesAtDsThickness);
    EXPECT_EQ(app->renderer.options.outline_width, 3u);
    choose(*app, MenuCommand::SmoothMotion);
    EXPECT_EQ(app->renderer.smooth_motion, 1);
    choose(*app, MenuCommand::AntiAliasing);
    EXPECT_EQ(app->renderer.anti_aliasing, 1);
    choose(*app, MenuCommand::TextureUpscaling, 2);
    EXPECT_EQ(app->renderer.upscale, with_texture_upscaling(UpscaleParams{}, 2));

    // Without a window these only toggle their items.
    choose(*app, MenuCommand::FullScreen);
    EXPECT_TRUE(app->menu->checked(MenuCommand::FullScreen));
    choose(*app, MenuCommand::SmoothWindowScaling);
    choose(*app, MenuCommand::ActualSize);

    const Json stored = written(folder);
    EXPECT_EQ(stored["resolution"], 3);
    EXPECT_EQ(stored["outlines_at_ds_thickness"], true);
    EXPECT_EQ(stored["smooth_motion"], true);
    EXPECT_EQ(stored["anti_aliasing"], true);
    EXPECT_EQ(stored["texture_upscaling"], 2);
    EXPECT_EQ(stored["smooth_window_scaling"], true);
}

}  // namespace
}  // namespace km
