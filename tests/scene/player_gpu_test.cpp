// The scene player's pictures drawn by the model renderer, as a host draws them: on a device of
// the machine's Vulkan driver (Mesa's software one on the test machines) with the validation
// layers on, any message of which fails the test.

#include <gtest/gtest.h>

#include "model/model_frame.hpp"
#include "render3d/worker_pool.hpp"
#include "scene/player.hpp"
#include "scene/subtitle.hpp"
#include "support/event_scripts.hpp"
#include "support/scene_fixture.hpp"
#include "support/temp_folder.hpp"
#include "support/vulkan_libraries.hpp"

namespace km::scene {
namespace {

constexpr u32 width = 96, height = 128;

class ScenePlayerGpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::write_scene_fixture(content);
        auto messages = messages_;
        auto device = model::create_render_device(
            {.validation = true,
             .on_message = [messages](std::string_view text) { messages->emplace_back(text); }});
        ASSERT_TRUE(device) << "no device on this machine's Vulkan driver";
        device_ = std::move(*device);
        km::test::keep_vulkan_libraries_loaded();
    }

    void TearDown() override {
        device_ = {};
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    // The picture of the player at `seconds`, over its backdrop and under its subtitle and fade.
    RgbaImage picture(ScenePlayer& player, model::ModelRenderer& renderer, double seconds) {
        RgbaImage image;
        run_on_worker_pool([&] {
            player.advance(seconds);
            auto frame = player.compose_frame(width, height, 0.5);
            ASSERT_TRUE(frame) << frame.error().text;
            if (auto backdrop = player.backdrop_image(width, height)) {
                ASSERT_TRUE(model::set_backdrop_image(renderer, *backdrop));
            }
            if (frame->subtitle) {
                ASSERT_TRUE(model::set_overlay_image(renderer, *frame->subtitle));
            }
            model::set_fade(renderer, frame->fade);
            auto drawn =
                model::render_to_image(renderer, frame->draw_list, frame->view, width, height);
            ASSERT_TRUE(drawn) << drawn.error().text;
            image = std::move(*drawn);
        });
        return image;
    }

    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
    model::RenderDevice device_;
    test::TempFolder dir;
    std::filesystem::path content = dir / "scene";
};

TEST_F(ScenePlayerGpuTest, TheHeroineInFrontOfTheSky) {
    const HeroineConfig config{.model_prefixes = {"a", "b", "c"}};
    auto player = ScenePlayer::create(content, test::heroine_scene_event, {}, config);
    ASSERT_TRUE(player) << player.error().text;
    auto renderer = model::new_model_renderer(device_.device, device_.queue, width, height,
                                              gpu::TextureFormat::Rgba8Unorm);
    ASSERT_TRUE(renderer) << renderer.error().text;
    model::set_render_look(*renderer, player->look);

    // Black before the fade-in.
    const RgbaImage black = picture(*player, *renderer, 0.01);
    for (std::size_t i = 0; i < black.pixels.size(); i += 4)
        ASSERT_EQ((std::array{black.pixels[i], black.pixels[i + 1], black.pixels[i + 2]}),
                  (std::array<u8, 3>{0, 0, 0}))
            << i / 4;

    // Once the fade is over and the camera has moved to the preset that frames her, the heroine
    // covers part of the sky above the subtitle's name tag; the rest there is the sky.
    const RgbaImage shown = picture(*player, *renderer, 0.75);
    ASSERT_EQ(shown.pixels.size(), std::size_t{width} * height * 4);
    const RgbaImage sky = sky_gradient(width, height);
    const SubtitleLayout box = subtitle_layout(width, height);
    const auto above_tag = static_cast<std::size_t>(box.top - 14 * box.scale);
    u64 heroine = 0, open_sky = 0;
    for (std::size_t i = 0; i < above_tag * width * 4; i += 4) {
        const bool same = std::equal(sky.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                                     sky.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                                     shown.pixels.begin() + static_cast<std::ptrdiff_t>(i));
        (same ? open_sky : heroine) += 1;
    }
    EXPECT_GT(heroine, 100u);
    EXPECT_GT(open_sky, above_tag * width / 2);
}

}  // namespace
}  // namespace km::scene
