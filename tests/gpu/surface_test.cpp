// Surfaces on an X window (a virtual display when there is none), with the validation layers
// on: any message of theirs fails the test.

#include <vulkan/vulkan.h>

#include <SDL2/SDL_vulkan.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"
#include "support/vulkan_libraries.hpp"
#include "support/x_display.hpp"

namespace km::gpu::test {
namespace {

// Each test gets a fresh window, a validating instance, a surface on that window, an adapter that
// can present to it, a device and its queue, built in that order because each step needs the one
// before; messages that validation reports on the way are collected and turned into failures in
// TearDown.
class SurfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A non-empty result describes why no X display could be had, and the assertion prints
        // that description.
        const auto problem = km::test::ensure_x_display();
        ASSERT_FALSE(problem) << *problem;
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        // The window is 64 × 48, the size the tests later expect from the surface's default
        // configuration and its textures.
        window_ = km::test::within_x_limit("showing the window", [] {
            return SDL_CreateWindow("surface test", 0, 0, 64, 48,
                                    SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
        });
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        unsigned count = 0;
        // The first call only reports how many extension names the window needs; the second fills
        // the vector sized from that count.
        ASSERT_TRUE(SDL_Vulkan_GetInstanceExtensions(window_, &count, nullptr));
        std::vector<const char*> names(count);
        SDL_Vulkan_GetInstanceExtensions(window_, &count, names.data());

        // The callback captures its own copy of the shared pointer, so it and TearDown append to
        // and read the same vector.
        auto messages = messages_;
        auto instance = create_instance(
            {.validation = true,
             .on_message = [messages](std::string_view text) { messages->emplace_back(text); },
             .extensions = {names.begin(), names.end()}});
        // A fatal assertion here ends SetUp early and the test body is skipped, but TearDown still
        // runs, so TearDown has to cope with members left at their defaults.
        ASSERT_TRUE(instance) << instance.error().text;
        instance_ = *instance;
        VkSurfaceKHR vulkan_surface = VK_NULL_HANDLE;
        ASSERT_TRUE(SDL_Vulkan_CreateSurface(
            window_, static_cast<VkInstance>(instance_.vulkan_handle()), &vulkan_surface))
            << SDL_GetError();
        // The raw Vulkan surface crosses into the wrapper as a 64-bit integer handle.
        auto surface = instance_.create_surface(reinterpret_cast<std::uint64_t>(vulkan_surface));
        ASSERT_TRUE(surface) << surface.error().text;
        surface_ = *surface;
        // Passing the surface restricts the request to adapters able to present to it; the device
        // and queue below come from that adapter.
        auto adapter = instance_.request_adapter(
            {.power_preference = PowerPreference::HighPerformance, .compatible_surface = surface_});
        ASSERT_TRUE(adapter) << adapter.error().text;
        adapter_ = *adapter;
        auto device = adapter_.request_device();
        ASSERT_TRUE(device) << device.error().text;
        device_ = *device;
        km::test::keep_vulkan_libraries_loaded();
        queue_ = device_.queue();
    }

    void TearDown() override {
        // The surface is dropped first and the instance last, and the window is destroyed only
        // after every Vulkan object, because the surface was made on that window.
        surface_ = {};
        queue_ = {};
        device_ = {};
        adapter_ = {};
        instance_ = {};
        if (window_) SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        // Messages are checked after everything is destroyed, so anything validation reports
        // during teardown also fails the test.
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    // A failed default configuration is recorded as a test failure, and an empty configuration is
    // returned so the caller can go on.
    SurfaceConfiguration configuration(std::uint32_t width, std::uint32_t height) {
        auto made = surface_.default_configuration(adapter_, width, height);
        EXPECT_TRUE(made);
        return made.value_or(SurfaceConfiguration{});
    }

    // One picture cleared to `color`; the acquire's status.
    SurfaceTextureStatus draw(const Color& color, Extent3d* size = nullptr) {
        const SurfaceTexture target = surface_.current_texture();
        // With no texture acquired there is nothing to clear or present, so only the status is
        // passed back.
        if (!target.texture) return target.status;
        if (size) *size = {target.texture.width(), target.texture.height(), 1};
        auto view = target.texture.create_view();
        EXPECT_TRUE(view) << view.error().text;
        CommandEncoder encoder = device_.create_command_encoder();
        // The pass records no draws: the Clear load op fills the whole texture with `color` and
        // Store keeps the result for presenting.
        RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "clear",
             .color_attachments = {{*view, LoadOp::Clear, StoreOp::Store, color}}});
        pass.end();
        auto commands = encoder.finish();
        EXPECT_TRUE(commands) << commands.error().text;
        EXPECT_TRUE(queue_.submit(*commands));
        auto presented = surface_.present();
        EXPECT_TRUE(presented) << presented.error().text;
        // The status returned is the one from acquiring, not the result of presenting.
        return target.status;
    }

    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
    SDL_Window* window_ = nullptr;
    Instance instance_;
    Surface surface_;
    Adapter adapter_;
    Device device_;
    Queue queue_;
};

TEST_F(SurfaceTest, DefaultConfigurationIsFifoInAnSrgbFormat) {
    const SurfaceConfiguration config = configuration(64, 48);
    EXPECT_EQ(config.present_mode, PresentMode::Fifo);
    EXPECT_TRUE(config.format == TextureFormat::Bgra8UnormSrgb ||
                config.format == TextureFormat::Rgba8UnormSrgb);
    EXPECT_EQ(config.width, 64u);
    EXPECT_EQ(config.height, 48u);
    EXPECT_EQ(config.usage, TextureUsage::RenderAttachment);
    // A surface reports no configuration until configure succeeds.
    EXPECT_FALSE(surface_.configuration());
    ASSERT_TRUE(surface_.configure(device_, config));
    EXPECT_EQ(surface_.configuration(), config);
}

TEST_F(SurfaceTest, APresentedPictureReachesTheWindow) {
    ASSERT_TRUE(surface_.configure(device_, configuration(64, 48)));
    // The same texture until it is presented.
    const SurfaceTexture first = surface_.current_texture();
    ASSERT_EQ(first.status, SurfaceTextureStatus::Success);
    // Acquiring again before any present hands back the same texture.
    EXPECT_EQ(surface_.current_texture().texture, first.texture);
    EXPECT_EQ(first.texture.width(), 64u);
    EXPECT_EQ(first.texture.height(), 48u);
    EXPECT_EQ(first.texture.format(), configuration(64, 48).format);

    // Red and blue at 1 with green at 0 read back as 0xFF00FF, and because red and blue are equal
    // the channel order of the readback does not matter.
    for (int i = 0; i < 3; ++i) draw({1, 0, 1, 1});
    int width = 0, height = 0;
    const auto pixels = km::test::wait_for_pixels(window_, width, height, [](const auto& p) {
        return std::all_of(p.begin(), p.end(), [](std::uint32_t c) { return c == 0xFF00FF; });
    });
    // The whole 64 × 48 window is read back, which is 3072 pixels.
    ASSERT_EQ(pixels.size(), 64u * 48u);
    EXPECT_EQ(pixels.front(), 0xFF00FFu);
    EXPECT_EQ(pixels.back(), 0xFF00FFu);
    // Nothing acquired: nothing to present.
    EXPECT_FALSE(surface_.present());
}

TEST_F(SurfaceTest, ResizeHideAndTinySizesStaySilent) {
    SurfaceConfiguration config = configuration(64, 48);
    // A zero width is rejected outright.
    config.width = 0;
    EXPECT_FALSE(surface_.configure(device_, config));
    // A 1 × 1 configuration on a larger window: the window system's size wins.
    config.width = config.height = 1;
    ASSERT_TRUE(surface_.configure(device_, config));
    Extent3d size;
    EXPECT_EQ(draw({0, 0, 1, 1}, &size), SurfaceTextureStatus::Success);
    // The width drawn at is the window's 64, not the configured 1.
    EXPECT_EQ(size.width, 64u);

    SDL_SetWindowSize(window_, 100, 80);
    int width = 0, height = 0;
    // The predicate ignores the pixels and only waits until the window reports its new width of
    // 100.
    km::test::wait_for_pixels(window_, width, height, [&](const auto&) { return width == 100; });
    ASSERT_EQ(width, 100);
    // Outdated or drawn at the old size until configured again; the new size after it.
    draw({0, 1, 0, 1});
    config.width = 100;
    config.height = 80;
    ASSERT_TRUE(surface_.configure(device_, config));
    EXPECT_EQ(draw({0, 1, 0, 1}, &size), SurfaceTextureStatus::Success);
    EXPECT_EQ(size.width, 100u);
    EXPECT_EQ(size.height, 80u);

    // Drawing while the window is hidden and after it is shown again must not fail and must not
    // make validation report anything.
    SDL_HideWindow(window_);
    for (int i = 0; i < 3; ++i) draw({1, 0, 0, 1});
    SDL_ShowWindow(window_);
    for (int i = 0; i < 3; ++i) draw({1, 0, 0, 1});
    ASSERT_TRUE(device_.poll(true));
}

TEST_F(SurfaceTest, RefusesWhatCannotPresent) {
    // An instance made without the window's extensions makes no surfaces, and its adapters
    // cannot present to another instance's surface.
    auto plain = create_instance();
    ASSERT_TRUE(plain);
    // An instance made without the window's extensions refuses any handle with "no surface".
    EXPECT_EQ(plain->create_surface(1).error().text, "no surface");
    auto adapter = plain->request_adapter({.compatible_surface = surface_});
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().text, "no adapter");
    auto other = plain->request_adapter();
    ASSERT_TRUE(other);
    // An adapter from a different instance gets no default configuration for this surface, and its
    // device cannot configure the surface either.
    EXPECT_FALSE(surface_.default_configuration(*other, 64, 48));
    auto device = other->request_device();
    ASSERT_TRUE(device);
    EXPECT_FALSE(surface_.configure(*device, configuration(64, 48)));
    // Without a configuration there is no texture.
    EXPECT_EQ(surface_.current_texture().status, SurfaceTextureStatus::Failed);
}

}  // namespace
}  // namespace km::gpu::test
