// The window on an X display (a virtual one when there is none), its GPU objects with the
// validation layers on, and what reaches the screen, read back from the X server.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/canvas.hpp"
#include "app/icon.hpp"
#include "app/window.hpp"
#include "present/gpu_lock.hpp"
#include "present/settings.hpp"
#include "present/state.hpp"
#include "render3d/image_png.hpp"
#include "support/run.hpp"
#include "support/vulkan_libraries.hpp"
#include "support/window_manager.hpp"
#include "support/x_display.hpp"

namespace km::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct FakeHost : WindowHost {
    void build_menu() override { ++menus; }
    void shut_down_game() override { ++shutdowns; }
    void update_lid(bool minimised) override { lids.push_back(minimised); }
    int menus = 0;
    int shutdowns = 0;
    std::vector<bool> lids;
};

Bytes solid_canvas(std::uint32_t r, std::uint32_t rgb) {
    Bytes canvas(std::size_t{canvas_width(r)} * canvas_height(r) * 4);
    for (std::size_t i = 0; i < canvas.size(); i += 4) {
        canvas[i] = static_cast<std::uint8_t>(rgb >> 16);
        canvas[i + 1] = static_cast<std::uint8_t>(rgb >> 8);
        canvas[i + 2] = static_cast<std::uint8_t>(rgb);
        canvas[i + 3] = 0xFF;
    }
    return canvas;
}

// Columns alternately black and white.
Bytes striped_canvas(std::uint32_t r) {
    Bytes canvas(std::size_t{canvas_width(r)} * canvas_height(r) * 4, 0xFF);
    for (std::size_t p = 0; p < canvas.size() / 4; ++p) {
        if ((p % canvas_width(r)) % 2 == 0)
            canvas[p * 4] = canvas[p * 4 + 1] = canvas[p * 4 + 2] = 0;
    }
    return canvas;
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto problem = test::ensure_x_display();
        ASSERT_FALSE(problem) << *problem;
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        auto messages = messages_;
        state_.on_gpu_message = [messages](std::string_view text) { messages->emplace_back(text); };
    }

    void TearDown() override {
        // The surface before its window.
        state_.gpu.reset();
        state_.surface = {};
        state_.window.reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    void resume(std::uint64_t resolution, std::uint32_t strip = 0) {
        auto made = test::within_x_limit(
            "showing the window", [&] { return create_window(state_, resolution, strip, host_); });
        ASSERT_TRUE(made) << made.error().text;
        SDL_SetWindowPosition(state_.window.get(), 0, 0);  // all of it on the screen
        test::keep_vulkan_libraries_loaded();
    }

    // Sets the window's size and hands its events to the window's handler.
    void set_size(int width, int height) {
        SDL_SetWindowSize(state_.window.get(), width, height);
        test::wait_until([&] {
            SDL_Event event;
            while (SDL_PollEvent(&event)) handle_window_change(state_, event, host_);
            return state_.surface_configuration->width == std::uint32_t(width) &&
                   state_.surface_configuration->height == std::uint32_t(height);
        });
    }

    // What the window shows once it shows `colour` at (x, y).
    std::vector<std::uint32_t> screen_with(int x, int y, std::uint32_t colour, int& width,
                                           int& height) {
        return test::wait_for_pixels(state_.window.get(), width, height, [&](const auto& p) {
            return p[static_cast<std::size_t>(y) * width + x] == colour;
        });
    }

    // Every pixel whose centre lies in the band shows `colour`; every pixel more than half a
    // pixel outside it is black.
    void expect_band(double x0, double y0, double x1, double y1, std::uint32_t colour) {
        int width = 0, height = 0;
        const auto pixels = screen_with(static_cast<int>((x0 + x1) / 2),
                                        static_cast<int>((y0 + y1) / 2), colour, width, height);
        ASSERT_EQ(pixels.size(), std::size_t(width) * height);
        int wrong = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                const bool inside = cx > x0 && cx < x1 && cy > y0 && cy < y1;
                const bool outside =
                    cx < x0 - 0.5 || cx > x1 + 0.5 || cy < y0 - 0.5 || cy > y1 + 0.5;
                const std::uint32_t shown = pixels[std::size_t(y) * width + x];
                if ((inside && shown != colour) || (outside && shown != 0)) {
                    if (++wrong <= 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << shown;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
    FakeHost host_;
    WindowState state_;
};

TEST_F(WindowTest, ResumeMakesTheWindowOnce) {
    state_.window_scale = 1;
    resume(2, 24);
    ASSERT_TRUE(state_.window);
    EXPECT_STREQ(SDL_GetWindowTitle(state_.window.get()), "Kalimora+");
    int width = 0, height = 0;
    SDL_GetWindowSize(state_.window.get(), &width, &height);
    EXPECT_EQ(width, 384);
    EXPECT_EQ(height, 256 + 24);  // the picture area below the strip
    ASSERT_TRUE(state_.surface_configuration);
    EXPECT_EQ(state_.surface_configuration->width, 384u);
    EXPECT_EQ(state_.surface_configuration->height, 280u);
    EXPECT_EQ(state_.surface_configuration->present_mode, gpu::PresentMode::Fifo);
    ASSERT_TRUE(state_.gpu);
    EXPECT_EQ(state_.gpu->canvas_texture.width(), 768u);
    EXPECT_EQ(state_.gpu->canvas_texture.height(), 512u);
    EXPECT_EQ(state_.gpu->canvas_texture.format(), gpu::TextureFormat::Rgba8UnormSrgb);
    EXPECT_EQ(host_.menus, 1);

    SDL_Window* window = state_.window.get();
    resume(3);
    EXPECT_EQ(state_.window.get(), window);
    EXPECT_EQ(host_.menus, 1);
    EXPECT_EQ(state_.gpu->canvas_texture.width(), 768u);
}

TEST_F(WindowTest, TheSavedSizeIsThePictureArea) {
    state_.saved_window_size = std::pair{1000.0, 800.0};
    resume(1);
    EXPECT_EQ(state_.surface_configuration->width, 1000u);
    EXPECT_EQ(state_.surface_configuration->height, 800u);
}

TEST_F(WindowTest, TheIconIsA256PixelRgbaPng) {
    const auto icon = decode_png(icon_png());
    ASSERT_TRUE(icon) << icon.error().text;
    EXPECT_EQ(icon->width, 256u);
    EXPECT_EQ(icon->height, 256u);
    ASSERT_GT(icon_png().size(), 26u);
    EXPECT_EQ(icon_png()[24], 8);  // bit depth
    EXPECT_EQ(icon_png()[25], 6);  // RGBA
}

TEST_F(WindowTest, CanvasBytesReachTheScreenUnchanged) {
    // One canvas texel a screen pixel: every byte through the sRGB texture and target.
    state_.window_scale = 1;
    resume(1);
    Bytes canvas(std::size_t{384} * 256 * 4);
    std::mt19937 random(5);
    for (auto& b : canvas) b = static_cast<std::uint8_t>(random());
    for (std::size_t i = 0; i < 256; ++i) canvas[i * 4] = static_cast<std::uint8_t>(i);
    draw_canvas(state_, canvas, 1, 0);
    const auto expected = [&](std::size_t p) {
        return std::uint32_t{canvas[p * 4]} << 16 | canvas[p * 4 + 1] << 8 | canvas[p * 4 + 2];
    };
    int width = 0, height = 0;
    const auto pixels = screen_with(383, 255, expected(384 * 256 - 1), width, height);
    ASSERT_EQ(pixels.size(), std::size_t{384} * 256);
    int wrong = 0;
    for (std::size_t p = 0; p < pixels.size(); ++p) {
        if (pixels[p] != expected(p) && ++wrong <= 5) {
            ADD_FAILURE() << "pixel " << p << ": " << std::hex << pixels[p] << " for "
                          << expected(p);
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(WindowTest, TheCanvasIsLetterboxedInThePictureArea) {
    state_.saved_window_size = std::pair{1000.0, 800.0};
    resume(1);
    const Bytes canvas = solid_canvas(1, 0x20C040);
    draw_canvas(state_, canvas, 1, 0);
    expect_band(0, 800 / 2 - 1000.0 / 3, 1000, 800 / 2 + 1000.0 / 3, 0x20C040);

    set_size(1200, 400);
    draw_canvas(state_, canvas, 1, 0);
    expect_band(300, 0, 900, 400, 0x20C040);

    // A strip of 40 pixels: the 1,000 × 800 area lies below it.
    set_size(1000, 840);
    draw_canvas(state_, canvas, 1, 40);
    expect_band(0, 40 + 400 - 1000.0 / 3, 1000, 40 + 400 + 1000.0 / 3, 0x20C040);
}

TEST_F(WindowTest, ASurfaceKeepsAPixelEachWay) {
    state_.window_scale = 1;
    resume(1);
    handle_resize(state_, 0, 0);
    EXPECT_EQ(state_.surface_configuration->width, 1u);
    EXPECT_EQ(state_.surface_configuration->height, 1u);
    draw_canvas(state_, solid_canvas(1, 0xFFFFFF), 1, 0);
    handle_resize(state_, 384, 0);
    EXPECT_EQ(state_.surface_configuration->width, 384u);
    EXPECT_EQ(state_.surface_configuration->height, 1u);
    draw_canvas(state_, solid_canvas(1, 0xFFFFFF), 1, 0);
    ASSERT_TRUE(state_.gpu->device.poll(true));
}

TEST_F(WindowTest, SmoothScalingChangesOnlyMagnification) {
    auto shades = [](const std::vector<std::uint32_t>& pixels) {
        std::set<std::uint32_t> seen(pixels.begin(), pixels.end());
        return seen;
    };
    // Twice the canvas: nearest keeps the stripes sharp, linear blends them.
    state_.window_scale = 2;
    resume(1);
    draw_canvas(state_, striped_canvas(1), 1, 0);
    int width = 0, height = 0;
    auto pixels = screen_with(2, 0, 0xFFFFFF, width, height);
    EXPECT_EQ(shades(pixels), (std::set<std::uint32_t>{0, 0xFFFFFF}));
    ASSERT_TRUE(set_window_filter(*state_.gpu, true, 384, 256));
    draw_canvas(state_, striped_canvas(1), 1, 0);
    pixels = test::wait_for_pixels(state_.window.get(), width, height,
                                   [&](const auto& p) { return shades(p).size() > 2; });
    EXPECT_GT(shades(pixels).size(), 2u);

    // Half the canvas: blended either way (two texels a pixel, half of each: linear 0.5, which
    // is 187.5 in sRGB).
    ASSERT_TRUE(set_window_filter(*state_.gpu, false, 768, 512));
    set_size(384, 256);
    draw_canvas(state_, striped_canvas(2), 2, 0);
    const auto mid_grey = [](const std::vector<std::uint32_t>& p) {
        return std::all_of(p.begin(), p.end(),
                           [](std::uint32_t c) { return c == 0xBBBBBB || c == 0xBCBCBC; });
    };
    pixels = test::wait_for_pixels(state_.window.get(), width, height, mid_grey);
    EXPECT_TRUE(mid_grey(pixels)) << shades(pixels).size() << " shades";
}

TEST_F(WindowTest, RedrawShowsTheNewestFrameOnceThereIsOne) {
    state_.window_scale = 1;
    resume(1);
    RendererState renderer = new_renderer_state(1, false);
    SharedState shared;
    // The title's clock stands still, however long the set-up took: no title second ends.
    const Clock::time_point now = state_.last_title_at;
    int strips = 0;
    const StripPainter strip = [&](gpu::RenderPassEncoder&, std::uint32_t, std::uint32_t) {
        ++strips;
    };
    draw_frame(state_, renderer, shared, 0, strip, now);
    EXPECT_EQ(state_.frames_since_title, 0u);  // nothing to draw yet
    EXPECT_EQ(strips, 1);                      // but the menu strip shows and answers

    // Backdrops: red on engine A (on top), blue on engine B.
    MemoryBus bus = new_bare_bus();
    bus_write(bus, 0x4000304, 0x8003, 2);
    bus_write(bus, 0x4000000, 0x10000, 4);
    bus_write(bus, 0x4001000, 0x10000, 4);
    bus_write(bus, 0x5000000, 0x001F, 2);
    bus_write(bus, 0x5000400, 0x7C00, 2);
    state_.newest_frame = FrameMessage{snapshot_bus(bus), 0, 0};
    draw_frame(state_, renderer, shared, 0, strip, now);
    EXPECT_EQ(state_.frames_since_title, 1u);
    EXPECT_EQ(strips, 2);
    int width = 0, height = 0;
    const auto pixels = screen_with(383, 255, 0x0000FF, width, height);
    ASSERT_EQ(pixels.size(), std::size_t{384} * 256);
    EXPECT_EQ(pixels[0], 0xFF0000u);
    EXPECT_EQ(pixels[191], 0xFF0000u);
    EXPECT_EQ(pixels[192], 0x0000FFu);
}

TEST_F(WindowTest, TheTitleChangesAtMostOnceASecond) {
    EXPECT_EQ(window_title(4, true, 2.25, 16.0, 60),
              "Kalimora+  (4x, 3D on GPU)  game 2.2 ms/pass, display 16.0 ms/frame, 60 frames/s");
    state_.window_scale = 1;
    resume(2);
    SharedState shared;
    const Clock::time_point start = state_.last_title_at;
    for (int i = 0; i < 4; ++i) shared.add_pass(std::chrono::milliseconds(2));
    state_.display_time = std::chrono::milliseconds(30);
    state_.frames_since_title = 10;

    // Within the second: nothing taken.
    EXPECT_FALSE(take_title(state_, shared, 2, false, start + std::chrono::milliseconds(999)));
    EXPECT_EQ(state_.frames_since_title, 10u);
    // The second is over.
    const auto title = take_title(state_, shared, 2, false, start + std::chrono::seconds(1));
    EXPECT_EQ(title,
              "Kalimora+  (2x, 3D on CPU)  game 2.0 ms/pass, display 3.0 ms/frame, "
              "10 frames/s");
    EXPECT_EQ(state_.frames_since_title, 0u);
    EXPECT_EQ(state_.display_time, std::chrono::nanoseconds(0));
    EXPECT_EQ(shared.take_pass_stats(), PassStats{});

    // A second without passes: no title, but the display figures start again.
    state_.display_time = std::chrono::milliseconds(50);
    state_.frames_since_title = 3;
    EXPECT_FALSE(take_title(state_, shared, 2, false, start + std::chrono::seconds(2)));
    EXPECT_EQ(state_.frames_since_title, 0u);
    EXPECT_EQ(state_.display_time, std::chrono::nanoseconds(0));
    EXPECT_EQ(state_.last_title_at, start + std::chrono::seconds(2));
}

// The title says what drew the frame's 3D layer. With the GPU renderer on: the CPU at 1x without
// an effect (a plain frame; the GPU only shows the canvas), the GPU at 1x with one and beyond
// 1x, and the CPU again after a lost device.
TEST_F(WindowTest, TheTitleSaysWhereTheFrameWasDrawn) {
    struct Case {
        std::uint64_t resolution;
        bool anti_aliasing;
        bool lost;
        const char* shown;
    };
    const Case cases[] = {
        {1, false, false, "(1x, 3D on CPU)"},
        {1, true, false, "(1x, 3D on GPU)"},
        {2, false, false, "(2x, 3D on GPU)"},
        {2, false, true, "(2x, 3D on CPU)"},
    };
    state_.window_scale = 1;
    resume(2);
    RendererState renderer = new_renderer_state(1, false);
    ASSERT_TRUE(set_gpu_3d(renderer, true));
    test::keep_vulkan_libraries_loaded();
    SharedState shared;
    state_.newest_frame = FrameMessage{snapshot_bus(new_bare_bus()), 0, 0};
    Clock::time_point now = state_.last_title_at;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        apply_view_options(renderer, c.resolution, RenderOptions{}, c.anti_aliasing);
        if (c.lost) renderer.gpu->lock()->device.destroy();
        shared.add_pass(std::chrono::milliseconds(1));
        now += std::chrono::seconds(1);
        testing::internal::CaptureStderr();
        draw_frame(state_, renderer, shared, 0, {}, now);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.starts_with("GPU drawing stopped: "), c.lost) << err;
        const std::string title = SDL_GetWindowTitle(state_.window.get());
        EXPECT_NE(title.find(c.shown), std::string::npos) << title;
    }
}

// The window's size counts the strip in the window's own units, so the picture size the
// settings keep makes the same window at the next start, whatever the strip's height.
TEST(WindowSize, TheSavedSizeComesBackTheSame) {
    WindowState state;
    for (const double strip : {0.0, 19.0, 21.5, 27.3333}) {
        for (const auto& saved : {std::pair{1152.0, 768.0}, std::pair{1000.4, 666.6}}) {
            state.saved_window_size = saved;
            const auto [width, height] = first_window_size(state, strip);
            state.saved_window_size = picture_logical_size(width, height, strip);
            EXPECT_EQ(first_window_size(state, strip), (std::pair{width, height})) << strip;
            EXPECT_NEAR(state.saved_window_size->second, saved.second, 0.5) << strip;
        }
    }
    state.saved_window_size.reset();
    state.window_scale = 2;
    EXPECT_EQ(first_window_size(state, 21.5), (std::pair{768, 534}));
}

TEST_F(WindowTest, OcclusionAndClose) {
    // Without a window the lid still follows, as not minimised.
    handle_occlusion(state_, host_);
    EXPECT_FALSE(state_.minimised);
    state_.window_scale = 1;
    resume(1);
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.windowID = SDL_GetWindowID(state_.window.get());
    event.window.event = SDL_WINDOWEVENT_RESTORED;
    EXPECT_EQ(handle_window_change(state_, event, host_), WindowEventResult::None);
    EXPECT_EQ(host_.lids, (std::vector<bool>{false, false}));
    EXPECT_EQ(host_.shutdowns, 0);

    event.window.event = SDL_WINDOWEVENT_CLOSE;
    event.window.windowID += 1;  // another window's
    EXPECT_EQ(handle_window_change(state_, event, host_), WindowEventResult::None);
    EXPECT_EQ(host_.shutdowns, 0);
    event.window.windowID -= 1;
    EXPECT_EQ(handle_window_change(state_, event, host_), WindowEventResult::EndLoop);
    EXPECT_EQ(host_.shutdowns, 1);
}

// A window that nobody maps (a window manager that takes the request to map it and never acts
// on it) ends the test program at the limit instead of holding it.
TEST(WindowWait, AWindowNobodyMapsEndsTheTestProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (test::ensure_x_display()) std::_Exit(2);
            Display* manager = XOpenDisplay(nullptr);
            if (!manager) std::_Exit(3);
            XSelectInput(manager, DefaultRootWindow(manager), SubstructureRedirectMask);
            XSync(manager, False);
            if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) std::_Exit(4);
            const test::XWaitLimit limit("showing the window", std::chrono::milliseconds(500));
            SDL_CreateWindow("unmapped", 0, 0, 64, 48, 0);
            std::_Exit(0);  // it was mapped after all
        },
        ::testing::ExitedWithCode(1),
        "showing the window: no answer from the X server in 0.5 s; the test program ends");
}

// The window under a window manager: one for the suite, ready before the first window.
class WindowManagerTest : public WindowTest {
  protected:
    static void SetUpTestSuite() { manager_ = std::make_unique<test::WindowManager>(); }
    static void TearDownTestSuite() { manager_.reset(); }

    void SetUp() override {
        WindowTest::SetUp();
        if (!manager_->installed()) GTEST_SKIP() << *manager_->problem();
        ASSERT_FALSE(manager_->problem()) << *manager_->problem();
    }

    static inline std::unique_ptr<test::WindowManager> manager_;
};

TEST_F(WindowManagerTest, MinimisingClosesTheLidAndRestoringOpensIt) {
    state_.window_scale = 1;
    resume(1);
    // The window's events until the lid has followed `minimised`.
    const auto lid_follows = [&](bool minimised) {
        return test::wait_until([&] {
            SDL_Event event;
            while (SDL_PollEvent(&event)) handle_window_change(state_, event, host_);
            return !host_.lids.empty() && host_.lids.back() == minimised;
        });
    };
    SDL_MinimizeWindow(state_.window.get());
    ASSERT_TRUE(lid_follows(true));
    EXPECT_TRUE(state_.minimised);
    // Drawing into a minimised window stays silent.
    draw_canvas(state_, solid_canvas(1, 0x808080), 1, 0);
    test::within_x_limit("restoring the window", [&] { SDL_RestoreWindow(state_.window.get()); });
    ASSERT_TRUE(lid_follows(false));
    EXPECT_FALSE(state_.minimised);
    draw_canvas(state_, solid_canvas(1, 0x808080), 1, 0);
}

TEST_F(WindowManagerTest, TheWindowManagerResizesAndClosesIt) {
    state_.window_scale = 1;
    resume(1);
    const auto run = [](const std::string& command) {
        return test::run_program("/bin/sh", {"-c", command});
    };
    // Found by its title, resized from outside.
    std::string id;
    test::wait_until([&] {
        SDL_PumpEvents();
        id = run("xdotool search --name '^Kalimora\\+$'").out;
        return !id.empty();
    });
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(run("xdotool windowsize " + id.substr(0, id.find('\n')) + " 1000 800").exit_code, 0);
    const auto pump_until = [&](const std::function<bool(WindowEventResult)>& done) {
        return test::wait_until([&] {
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                if (done(handle_window_change(state_, event, host_))) return true;
            }
            return false;
        });
    };
    ASSERT_TRUE(pump_until([&](WindowEventResult) {
        return state_.surface_configuration->width == 1000 &&
               state_.surface_configuration->height == 800;
    }));
    draw_canvas(state_, solid_canvas(1, 0x20C040), 1, 0);
    expect_band(0, 800 / 2 - 1000.0 / 3, 1000, 800 / 2 + 1000.0 / 3, 0x20C040);

    // Closed by the window manager: the game is shut down and the loop ends.
    ASSERT_EQ(run("wmctrl -c Kalimora+").exit_code, 0);
    ASSERT_TRUE(pump_until([](WindowEventResult r) { return r == WindowEventResult::EndLoop; }));
    EXPECT_EQ(host_.shutdowns, 1);
}

}  // namespace
}  // namespace km::app
