/*
 * Tests the view menu commands on a renderer state, with no real window or GPU. WindowLog records
 * each request to the window as one text line. View holds the renderer state, resolution and GPU
 * description, and parts() hands them to the commands together. The tests check that a resolution
 * change resizes the canvas only once and rebuilds nothing when it is repeated, and that the
 * outline width follows the resolution while its item is checked. They also check that each
 * upscaling item replaces only its own sharpness and denoise pair, and that a GPU renderer that
 * cannot be created leaves no description and no device.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/view_menu.hpp"
#include "present/state.hpp"

namespace km {
namespace {

// Logs what the commands ask of the window.
class WindowLog final : public app::ViewWindow {
  public:
    // One line per request, for example "canvas 1152x768" or "linear 256x192".
    std::vector<std::string> calls;

    void resize_canvas(std::uint32_t width, std::uint32_t height) override {
        calls.push_back("canvas " + std::to_string(width) + "x" + std::to_string(height));
    }
    void set_window_filter(bool linear, std::uint32_t width, std::uint32_t height) override {
        calls.push_back(std::string(linear ? "linear " : "nearest ") + std::to_string(width) + "x" +
                        std::to_string(height));
    }
    void request_picture_size(std::uint32_t width, std::uint32_t height) override {
        calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
    }
    void set_full_screen(bool on) override { calls.push_back(on ? "full" : "window"); }
};

// choose_resolution through parts() changes `resolution` here, so the commands work on these
// members rather than on copies.
struct View {
    // Starts at resolution 1 with the second argument false.
    RendererState renderer = new_renderer_state(1, false);
    std::uint32_t resolution = 1;
    std::optional<std::string> gpu_description;

    app::ViewParts parts() { return {renderer, resolution, gpu_description}; }
};

TEST(ViewMenu, ChoosingTheSameResolutionAgainRebuildsNothing) {
    View view;
    WindowLog window;
    const app::ViewChecks checks;
    // At resolution 3 the canvas becomes 1152x768, that is 384x256 per step of resolution.
    app::choose_resolution(view.parts(), window, 3, checks);
    EXPECT_EQ(view.resolution, 3u);
    EXPECT_EQ(view.renderer.resolution, 3u);
    EXPECT_EQ(window.calls, std::vector<std::string>{"canvas 1152x768"});

    // Something of the presenter's that a rebuild would forget.
    view.renderer.seen_planes.insert(42);
    app::choose_resolution(view.parts(), window, 3, checks);
    EXPECT_EQ(view.renderer.seen_planes.count(42), 1u);
    EXPECT_EQ(window.calls.size(), 1u);
}

TEST(ViewMenu, OutlinesFollowTheResolutionWhileChecked) {
    View view;
    WindowLog window;
    app::ViewChecks checks;
    app::choose_resolution(view.parts(), window, 3, checks);

    // While the item is checked the outline width equals the resolution (3); unchecked it is 1.
    const std::vector<std::pair<bool, std::uint64_t>> steps{{true, 3}, {false, 1}, {true, 3}};
    for (const auto& [outlines, width] : steps) {
        checks.outlines_at_ds_thickness = outlines;
        app::apply_view_menu(view.parts(), checks);
        EXPECT_EQ(view.renderer.options.outline_width, width);
    }
    app::choose_resolution(view.parts(), window, 2, checks);
    // Changing the resolution while outlines are checked also updates the width, here to 2.
    EXPECT_EQ(view.renderer.options.outline_width, 2u);

    // The other items go to the presenter as they are.
    checks = {.texture_filtering = true, .anti_aliasing = true, .enhanced_textures = true};
    app::apply_view_menu(view.parts(), checks);
    EXPECT_EQ(view.renderer.options.texture_filtering, 1);
    EXPECT_EQ(view.renderer.options.smooth_toon_shading, 0);
    EXPECT_EQ(view.renderer.options.enhanced_textures, 1);
    EXPECT_EQ(view.renderer.anti_aliasing, 1);

    // Without a menu nothing changes.
    view.renderer.seen_planes.insert(7);
    // An empty menu means nothing is applied, so even the marker survives.
    app::apply_view_menu(view.parts(), std::nullopt);
    EXPECT_EQ(view.renderer.seen_planes.count(7), 1u);
}

TEST(ViewMenu, UpscalingItemsReplaceOnePairEach) {
    View view;
    // The texture pair as the command line gave it.
    view.renderer.upscale = {.texture_sharpness = 0.25f,
                             .texture_denoise = 0.75f,
                             .background_sharpness = 1.0f,
                             .background_denoise = 0.5f};
    // Background preset 0 replaces only the background pair, with the same values it gives on
    // default parameters.
    app::choose_background_upscaling(view.renderer, 0);
    const UpscaleParams sharp = with_background_upscaling(UpscaleParams{}, 0);
    EXPECT_EQ(view.renderer.upscale.background_sharpness, sharp.background_sharpness);
    EXPECT_EQ(view.renderer.upscale.background_denoise, sharp.background_denoise);
    EXPECT_EQ(view.renderer.upscale.texture_sharpness, 0.25f);
    EXPECT_EQ(view.renderer.upscale.texture_denoise, 0.75f);

    // Texture preset 2 replaces the texture pair and keeps the background pair chosen before.
    app::choose_texture_upscaling(view.renderer, 2);
    const UpscaleParams soft = with_texture_upscaling(UpscaleParams{}, 2);
    EXPECT_EQ(view.renderer.upscale.texture_sharpness, soft.texture_sharpness);
    EXPECT_EQ(view.renderer.upscale.texture_denoise, soft.texture_denoise);
    EXPECT_EQ(view.renderer.upscale.background_sharpness, sharp.background_sharpness);

    app::choose_smooth_motion(view.renderer, true);
    EXPECT_EQ(view.renderer.smooth_motion, 1);
}

TEST(ViewMenu, AGpuRendererThatCannotBeMadeLeavesTheItemUnchecked) {
    View view;
    // Raises the requested 2D texture limit to 1u << 20; the test expects device creation to fail
    // with this request.
    const GpuRendererSetup refused{.adjust_device_request = [](gpu::DeviceDescriptor& request) {
        request.required_limits.max_texture_dimension_2d = 1u << 20;
    }};
    // Failure returns false, leaves the GPU description empty and sets no renderer GPU.
    EXPECT_FALSE(app::choose_gpu_3d(view.parts(), true, refused));
    EXPECT_EQ(view.gpu_description, std::nullopt);
    EXPECT_EQ(view.renderer.gpu, nullptr);
    // Choosing off returns false as well.
    EXPECT_FALSE(app::choose_gpu_3d(view.parts(), false, refused));
}

}  // namespace
}  // namespace km
