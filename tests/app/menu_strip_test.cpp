// The menu strip run headless: its layout, clicks through Dear ImGui, which events it keeps
// from the game, and its drawing on the machine's Vulkan driver (Mesa's software one on the
// test machines) with the validation layers on.

#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/menu_strip.hpp"
#include "app/strip_font.hpp"
#include "support/run.hpp"
#include "support/vulkan_libraries.hpp"
#include "support/x_display.hpp"

namespace km::app {
namespace {

using C = MenuCommand;

// Default settings and key bindings, 3D drawn on the GPU, and an empty device list, so the Sound
// menu's output submenu offers only the system default.
MenuItems default_menu() {
    return build_menu(SettingsValues{}, default_key_bindings(), true, {});
}

// Gives the strip a logical display size before any frame runs. If create fails, it records the
// error text as a failure and returns null, because a helper that returns a value cannot use
// gtest's ASSERT.
std::unique_ptr<MenuStrip> new_strip(float width = 640, float height = 480) {
    auto strip = MenuStrip::create();
    EXPECT_TRUE(strip) << strip.error().text;
    if (!strip) return nullptr;
    (*strip)->set_display(width, height);
    return std::move(*strip);
}

// Searches for the first box that matches both kind and label, and returns null when none does.
// The pointer aims into the vector passed in, so it is valid only while that layout is.
const StripBox* box_of(const std::vector<StripBox>& layout, StripBox::Kind kind,
                       const std::string& label) {
    for (const StripBox& box : layout)
        if (box.kind == kind && box.label == label) return &box;
    return nullptr;
}

// A click as a player makes it: pointer there, press in one frame, release in the next, then
// frames for the strip to settle.
void click(MenuStrip& strip, MenuItems& menu, const StripBox& box) {
    // The centre is read before any frame runs, so frames that rebuild the layout cannot move the
    // point. A box at x 100 with width 40 is clicked at x 120.
    const auto x = static_cast<float>(box.x + box.width / 2);
    const auto y = static_cast<float>(box.y + box.height / 2);
    // A first frame with the button up lets the strip see the pointer hover before the press.
    strip.set_pointer(x, y, false);
    strip.run_frame(menu);
    strip.set_pointer(x, y, true);
    strip.run_frame(menu);
    strip.set_pointer(x, y, false);
    for (int i = 0; i < 3; ++i) strip.run_frame(menu);
}

// Loads the strip's embedded font at the strip's size and glyph ranges. It then checks each
// character the menus show: accented letters, the ellipsis of dialog items, the arrows of the
// Controls labels and Cyrillic.
TEST(MenuStrip, FontHasTheMenusCharacters) {
    ImFontAtlas atlas;
    ImFontConfig config;
    // The bytes belong to strip_font_file's data, so the atlas must not free them when it is
    // destroyed.
    config.FontDataOwnedByAtlas = false;
    const auto file = strip_font_file();
    // Dear ImGui's signature takes a non-const pointer, hence the cast.
    ImFont* font = atlas.AddFontFromMemoryTTF(
        const_cast<std::uint8_t*>(file.data()), static_cast<int>(file.size()), strip_font_size,
        &config, reinterpret_cast<const ImWchar*>(strip_font_ranges().data()));
    ASSERT_NE(font, nullptr);
    ASSERT_TRUE(atlas.Build());
    // FindGlyphNoFallback returns null rather than the fallback glyph, so a character missing from
    // the ranges shows up as a failure, printed as its code point.
    for (ImWchar c : {u'A', u'é', u'\u2026', u'\u2190', u'\u2191', u'\u2192', u'\u2193', u'Ж'})
        EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << static_cast<int>(c);
}

// With no menu open, the layout holds only title boxes. Each starts at or after the previous box's
// right edge and lies within the strip's logical height.
TEST(MenuStrip, TitlesLieInTheStripLeftToRight) {
    MenuItems menu = default_menu();
    auto layout = strip_layout(menu, 640);
    ASSERT_TRUE(layout) << layout.error().text;
    std::vector<std::string> titles;
    double right = 0;
    auto strip = new_strip();
    for (const StripBox& box : *layout) {
        ASSERT_EQ(box.kind, StripBox::Kind::Title);
        titles.push_back(box.label);
        EXPECT_GE(box.x, right);
        EXPECT_GT(box.width, 0);
        EXPECT_GE(box.y, 0);
        EXPECT_LE(box.y + box.height, strip->logical_height());
        right = box.x + box.width;
    }
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Kalimora+", "Game", "View", "Sound", "Controls", "Help"}));
    // height() is the logical height rounded up to whole pixels (24.5 would become 25), and it is
    // never shorter than the font.
    EXPECT_EQ(strip->height(), static_cast<std::uint32_t>(std::ceil(strip->logical_height())));
    EXPECT_GE(strip->height(), static_cast<std::uint32_t>(strip_font_size));
}

// Opening Sound adds its rows after the titles. The rows stack downward from the strip's bottom,
// and only the first may overlap the strip, by at most one logical pixel.
TEST(MenuStrip, OpenMenuListsItsRowsBelowTheStrip) {
    MenuItems menu = default_menu();
    auto layout = strip_layout(menu, 640, "Sound");
    ASSERT_TRUE(layout) << layout.error().text;
    std::vector<std::string> rows;
    double bottom = 0;
    auto strip = new_strip();
    for (const StripBox& box : *layout) {
        if (box.kind == StripBox::Kind::Title) continue;
        rows.push_back(box.label);
        EXPECT_GE(box.y, std::max(bottom, static_cast<double>(strip->logical_height()) - 1));
        bottom = box.y + box.height;
    }
    EXPECT_EQ(rows,
              (std::vector<std::string>{"Volume 100%", "Volume 75%", "Volume 50%", "Volume 25%",
                                        "Mute", "Use the Microphone", "Output Device (restarts)"}));
    // The Sound title stays in the layout while its menu is open. A title that does not exist is
    // an error, not an empty layout.
    EXPECT_NE(box_of(*layout, StripBox::Kind::Title, "Sound"), nullptr);
    EXPECT_FALSE(strip_layout(menu, 640, "Nothing"));
}

// Drives the strip frame by frame; the first frame builds the layout that the later lookups read.
TEST(MenuStrip, ClicksChooseItems) {
    MenuItems menu = default_menu();
    auto strip = new_strip();
    strip->run_frame(menu);
    // Copied rather than kept as a pointer into a layout that the click's frames may rebuild.
    const StripBox sound = *box_of(strip->layout(), StripBox::Kind::Title, "Sound");
    click(*strip, menu, sound);
    ASSERT_TRUE(strip->menu_open());
    const StripBox* half = box_of(strip->layout(), StripBox::Kind::Item, "Volume 50%");
    ASSERT_NE(half, nullptr);
    // Volume rows run 100, 75, 50, 25 and Mute, so 50% is index 2 of the Volume command.
    EXPECT_EQ(half->item, menu.id(C::Volume, 2));
    EXPECT_EQ(menu.take_event(), std::nullopt);  // opening a menu chooses nothing

    click(*strip, menu, *half);
    // Choosing the row posts exactly its id, checks it and closes the menu, all in the same click.
    EXPECT_EQ(menu.take_event(), MenuEvent{menu.id(C::Volume, 2)});
    EXPECT_TRUE(menu.checked(C::Volume, 2));
    EXPECT_FALSE(strip->menu_open());
}

// The pointer is already pressed when the very first frame runs, so the title's position has to
// come from a separately computed strip_layout.
TEST(MenuStrip, AClickInTheVeryFirstFrameLands) {
    MenuItems menu = default_menu();
    auto layout = strip_layout(menu, 640);
    ASSERT_TRUE(layout);
    const StripBox* sound = box_of(*layout, StripBox::Kind::Title, "Sound");
    auto strip = new_strip();
    strip->set_pointer(static_cast<float>(sound->x + 5), static_cast<float>(sound->y + 5), true);
    strip->run_frame(menu);
    EXPECT_TRUE(strip->menu_open());
}

// SDL_Event is a union: motion events fill the motion fields, and button events fill the button
// fields with the left button. Everything else stays zeroed.
SDL_Event mouse(Uint32 type, int x, int y) {
    SDL_Event event{};
    event.type = type;
    if (type == SDL_MOUSEMOTION) {
        event.motion.x = x;
        event.motion.y = y;
    } else {
        event.button.type = type;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.x = x;
        event.button.y = y;
    }
    return event;
}

// Feeds SDL events straight to handle_event and checks two answers: consumed keeps the event from
// the game, and redraw asks for a new frame. on_strip is 2 logical pixels from the top, inside the
// strip; below is 300, in the picture.
TEST(MenuStrip, PressesOnTheStripOrAnOpenMenuNeverReachTheGame) {
    MenuItems menu = default_menu();
    auto strip = new_strip();
    strip->run_frame(menu);
    const int on_strip = 2;
    const int below = 300;
    struct Expect {
        bool consumed, redraw;
    };
    const auto check = [&](const SDL_Event& event, Expect expect) {
        const StripEventResult r = strip->handle_event(event);
        EXPECT_EQ(r.consumed, expect.consumed);
        EXPECT_EQ(r.redraw, expect.redraw);
    };
    check(mouse(SDL_MOUSEMOTION, 100, below), {false, false});
    check(mouse(SDL_MOUSEBUTTONDOWN, 100, below), {false, false});
    check(mouse(SDL_MOUSEBUTTONUP, 100, below), {false, false});
    // Moving onto the strip asks for a redraw for the hover, but the event still passes to the
    // game.
    check(mouse(SDL_MOUSEMOTION, 100, on_strip), {false, true});
    EXPECT_TRUE(strip->wants_redraw());
    // Only a press on the strip itself is consumed.
    check(mouse(SDL_MOUSEBUTTONDOWN, 100, on_strip), {true, true});
    check(mouse(SDL_MOUSEBUTTONUP, 100, on_strip), {false, true});  // releases always pass
    check(mouse(SDL_MOUSEMOTION, 100, below), {false, true});       // leaving the strip

    // Once a menu is open, a press anywhere below the strip is also kept from the game. Key events
    // still pass, with no redraw.
    click(*strip, menu, *box_of(strip->layout(), StripBox::Kind::Title, "Game"));
    ASSERT_TRUE(strip->menu_open());
    check(mouse(SDL_MOUSEBUTTONDOWN, 500, below), {true, true});
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    check(key, {false, false});
}

// Pumps SDL's events for a moment, so that it takes in what the display did.
void pump() {
    for (int i = 0; i < 5; ++i) {
        SDL_PumpEvents();
        SDL_Delay(5);
    }
}

// With a window, input comes through Dear ImGui's SDL2 back end: the display's pointer and
// SDL's button events. Needs a display (run under xvfb-run).
TEST(MenuStrip, WindowInputThroughSdl) {
    // Skips rather than fails when no X display is available, video cannot start, or SDL picked a
    // driver other than x11. Before that last skip, it shuts down the subsystem it started.
    if (const auto problem = test::ensure_x_display()) GTEST_SKIP() << *problem;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no display";
    if (std::string_view(SDL_GetCurrentVideoDriver()) != "x11") {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        GTEST_SKIP() << "no X display";
    }
    SDL_Window* window = test::within_x_limit(
        "showing the window", [] { return SDL_CreateWindow("strip", 0, 0, 640, 480, 0); });
    ASSERT_NE(window, nullptr) << SDL_GetError();
    // Lets the window appear before the strip attaches to it.
    pump();
    {
        MenuItems menu = default_menu();
        auto made = MenuStrip::create();
        ASSERT_TRUE(made);
        MenuStrip& strip = **made;
        ASSERT_TRUE(strip.attach_window(window));
        strip.run_frame(menu, 640, 480);
        const auto press = [&](const StripBox& box) {
            const int x = static_cast<int>(box.x + box.width / 2);
            const int y = static_cast<int>(box.y + box.height / 2);
            // Warps SDL's real pointer and also sends the matching motion event with the window's
            // id, so both routes into the back end agree on the position.
            SDL_WarpMouseInWindow(window, x, y);
            pump();
            SDL_Event motion = mouse(SDL_MOUSEMOTION, x, y);
            motion.motion.windowID = SDL_GetWindowID(window);
            strip.handle_event(motion);
            strip.run_frame(menu, 640, 480);
            SDL_Event down = mouse(SDL_MOUSEBUTTONDOWN, x, y);
            down.button.windowID = SDL_GetWindowID(window);
            // No release event follows; the press alone must open the menu or choose the row.
            down.button.state = SDL_PRESSED;
            EXPECT_TRUE(strip.handle_event(down).consumed);
            // The press lasts one frame: SDL's button state never saw it held.
            for (int i = 0; i < 4; ++i) strip.run_frame(menu, 640, 480);
        };
        press(*box_of(strip.layout(), StripBox::Kind::Title, "Sound"));
        ASSERT_TRUE(strip.menu_open());
        const StripBox* half = box_of(strip.layout(), StripBox::Kind::Item, "Volume 50%");
        ASSERT_NE(half, nullptr);
        press(*half);
        EXPECT_EQ(menu.take_event(), MenuEvent{menu.id(C::Volume, 2)});
        EXPECT_FALSE(strip.menu_open());
    }
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Compares the kmdev program's menu-layout output with the same layout computed here for a
// 1,152-wide strip with Controls open. The output has one line per box: x, y, width and height
// rounded to integers, then the label.
TEST(MenuStrip, KmdevPrintsTheLayout) {
    MenuItems menu = default_menu();
    auto layout = strip_layout(menu, 1152, "Controls");
    ASSERT_TRUE(layout) << layout.error().text;
    std::string expected;
    for (const StripBox& box : *layout)
        expected += fmt::format("{} {} {} {} {}\n", std::lround(box.x), std::lround(box.y),
                                std::lround(box.width), std::lround(box.height), box.label);
    // The Right key's arrow must come through in the expected text as UTF-8.
    EXPECT_NE(expected.find(" Right: →\n"), std::string::npos);
    const test::RunResult run = test::run_program(KMDEV_PATH, {"menu-layout", "1152", "Controls"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected);

    // An unknown menu title makes the program exit with 1 and name the title on standard error.
    const test::RunResult wrong = test::run_program(KMDEV_PATH, {"menu-layout", "800", "Tools"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err, "no menu \"Tools\"\n");
}

// --- Drawing

class StripDrawing : public ::testing::Test {
  protected:
    void SetUp() override {
        // The callback keeps its own shared pointer, so the list it appends to lives as long as
        // the callback does, however long the instance holds on to it.
        auto messages = messages_;
        auto instance = gpu::create_instance(
            {.validation = true,
             .on_message = [messages](std::string_view text) { messages->emplace_back(text); }});
        ASSERT_TRUE(instance) << instance.error().text;
        auto adapter =
            instance->request_adapter({.power_preference = gpu::PowerPreference::HighPerformance});
        ASSERT_TRUE(adapter) << adapter.error().text;
        auto device = adapter->request_device({.label = "strip test"});
        ASSERT_TRUE(device) << device.error().text;
        device_ = *device;
        test::keep_vulkan_libraries_loaded();
    }

    void TearDown() override {
        // The device is dropped before the messages are read, so anything reported while it is
        // released is counted too. Each validation message becomes a test failure.
        device_ = {};
        for (const std::string& message : *messages_) ADD_FAILURE() << "validation: " << message;
    }

    // The strip drawn over black into a target of the format, read back as RGBA rows (BGRA
    // targets are swizzled back).
    std::vector<std::uint8_t> draw(MenuStrip& strip, MenuItems& menu, gpu::TextureFormat format,
                                   std::uint32_t width, std::uint32_t height) {
        using namespace gpu;
        // Builds a new renderer on each call, for this target format and the strip's font atlas.
        auto renderer = ImGuiRenderer::create(device_, format, strip.atlas());
        EXPECT_TRUE(renderer) << renderer.error().text;
        if (!renderer) return {};
        auto target = device_.create_texture(
            {.label = "target",
             .size = {width, height, 1},
             .format = format,
             .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        EXPECT_TRUE(target) << target.error().text;
        auto view = target->create_view();
        CommandEncoder encoder = device_.create_command_encoder();
        // The pass clears to opaque black, so any pixel with colour was drawn by the strip.
        RenderPassEncoder pass = encoder.begin_render_pass(
            {.color_attachments = {{*view, LoadOp::Clear, StoreOp::Store, {0, 0, 0, 1}}}});
        auto drawn = draw_strip(pass, strip, *renderer, menu, width, height);
        EXPECT_TRUE(drawn) << drawn.error().text;
        pass.end();
        // Buffer rows are padded to a multiple of 256 bytes for the copy. Width 400 needs 1,600
        // bytes and gets 1,792; width 90 needs 360 and gets 512.
        const std::uint32_t stride = (width * 4 + 255) / 256 * 256;
        auto readback =
            device_.create_buffer({.label = "readback",
                                   .size = std::uint64_t{stride} * height,
                                   .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
        encoder.copy_texture_to_buffer({.texture = *target}, {*readback, {0, stride, 0}},
                                       {width, height, 1});
        auto commands = encoder.finish();
        EXPECT_TRUE(commands) << commands.error().text;
        if (!commands) return {};
        EXPECT_TRUE(device_.queue().submit(*commands));
        EXPECT_TRUE(readback->map(MapMode::Read));
        const auto bytes = readback->mapped_range();
        std::vector<std::uint8_t> pixels;
        // Drops each row's padding, so the result is tightly packed at width × 4 bytes per row.
        for (std::uint32_t y = 0; y < height; ++y)
            pixels.insert(pixels.end(), bytes.begin() + y * stride,
                          bytes.begin() + y * stride + width * 4);
        readback->unmap();
        // Swaps the red and blue bytes of every pixel, so callers read RGBA whatever the target
        // format.
        if (format == TextureFormat::Bgra8Unorm || format == TextureFormat::Bgra8UnormSrgb)
            for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
        return pixels;
    }

    gpu::Device device_;
    // Shared with the validation callback installed in SetUp.
    std::shared_ptr<std::vector<std::string>> messages_ =
        std::make_shared<std::vector<std::string>>();
};

struct Pixel {
    std::uint8_t r, g, b, a;
};

// Finds the index of the pixel's first byte in tightly packed RGBA rows. At width 400, pixel (398,
// 1) starts at (400 + 398) × 4 = 3,192.
Pixel pixel_at(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x,
               std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

// Sums the colour channels, giving 0 to 765. Alpha is left out because the clear colour is already
// opaque, so it never tells drawn pixels from cleared ones.
int brightness(Pixel p) {
    return p.r + p.g + p.b;
}

// Display and target are both 400 × 300, so a logical box position is also a pixel position.
TEST_F(StripDrawing, StripAboveAnUntouchedPicture) {
    const std::uint32_t width = 400;
    const std::uint32_t height = 300;
    MenuItems menu = default_menu();
    auto strip = new_strip(width, height);
    const auto pixels = draw(*strip, menu, gpu::TextureFormat::Rgba8Unorm, width, height);
    ASSERT_EQ(pixels.size(), std::size_t{width} * height * 4);
    const std::uint32_t strip_height = strip->height();

    // The bar's background across the whole width, the rest untouched.
    const Pixel background = pixel_at(pixels, width, width - 2, 1);
    EXPECT_GT(brightness(background), 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const bool in_strip = y < strip_height;
        // That column is lit in exactly the rows of the strip's rounded height, and the centre
        // column is black in every row below it.
        EXPECT_EQ(brightness(pixel_at(pixels, width, width - 2, y)) > 0, in_strip) << y;
        if (!in_strip) {
            EXPECT_EQ(brightness(pixel_at(pixels, width, width / 2, y)), 0) << y;
        }
    }
    // Text: light pixels inside each title's box.
    for (const StripBox& box : strip->layout()) {
        // Pixels with a channel sum above 600 count as near-white text.
        int light = 0;
        for (auto y = std::uint32_t(box.y); y < std::uint32_t(box.y + box.height); ++y)
            for (auto x = std::uint32_t(box.x); x < std::uint32_t(box.x + box.width); ++x)
                light += brightness(pixel_at(pixels, width, x, y)) > 600;
        EXPECT_GT(light, 10) << box.label;
    }
}

// Display size and target size vary independently. The strip's height in target rows is its
// logical height scaled by target height over display height, rounded up.
TEST_F(StripDrawing, AnySizeAndScaleStaysInsideTheTarget) {
    struct Case {
        float display_width, display_height;
        std::uint32_t target_width, target_height;
    };
    const Case cases[] = {
        {400, 300, 800, 600},  // two physical pixels a logical one
        {90, 30, 90, 30},      // narrower than the titles
        {400, 10, 400, 10},    // lower than the strip
        {1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target_width << "x" << c.target_height);
        MenuItems menu = default_menu();
        auto strip = new_strip(c.display_width, c.display_height);
        const auto pixels =
            draw(*strip, menu, gpu::TextureFormat::Rgba8Unorm, c.target_width, c.target_height);
        ASSERT_EQ(pixels.size(), std::size_t{c.target_width} * c.target_height * 4);
        const std::uint32_t h = strip->height();
        // For example, in the first case a logical height of 20.2 becomes 20.2 × 600 / 300 = 40.4,
        // which rounds up to 41 rows.
        EXPECT_EQ(h, static_cast<std::uint32_t>(std::ceil(
                         strip->logical_height() * float(c.target_height) / c.display_height)));
        const std::uint32_t x = c.target_width - 1;
        // Checked only when the strip is shorter than the target: at the right-most column, the
        // strip's last row is lit and the first row below it is black.
        if (h < c.target_height) {
            EXPECT_GT(brightness(pixel_at(pixels, c.target_width, x, h - 1)), 0);
            EXPECT_EQ(brightness(pixel_at(pixels, c.target_width, x, h)), 0);
        }
    }
}

// Opens Help by clicking, then draws the same frame into a linear RGBA target and an sRGB BGRA
// one.
TEST_F(StripDrawing, OpenMenuAndSrgbTargetsShowTheSameColours) {
    const std::uint32_t width = 400;
    const std::uint32_t height = 300;
    MenuItems menu = default_menu();
    auto strip = new_strip(width, height);
    strip->run_frame(menu);
    click(*strip, menu, *box_of(strip->layout(), StripBox::Kind::Title, "Help"));
    ASSERT_TRUE(strip->menu_open());
    const auto plain = draw(*strip, menu, gpu::TextureFormat::Rgba8Unorm, width, height);
    const auto srgb = draw(*strip, menu, gpu::TextureFormat::Bgra8UnormSrgb, width, height);
    ASSERT_EQ(plain.size(), srgb.size());
    ASSERT_FALSE(plain.empty());

    // The open menu covers part of the picture area below the strip.
    const StripBox* about = box_of(strip->layout(), StripBox::Kind::Item, "About Kalimora+…");
    ASSERT_NE(about, nullptr);
    // The item lies below the strip, so the open menu is drawn over the picture area.
    EXPECT_GT(about->y, strip->logical_height() - 1);
    EXPECT_GT(brightness(pixel_at(plain, width, std::uint32_t(about->x + 2),
                                  std::uint32_t(about->y + about->height / 2))),
              0);
    // Flat areas (the bar's and the menu's background) agree to a step of rounding.
    for (auto [x, y] : {std::pair{width - 2, 1u},
                        std::pair{std::uint32_t(about->x + 2), std::uint32_t(about->y + 2)}}) {
        // The two sample points are the bar background near the right edge and the menu background
        // two pixels inside the item's top-left corner.
        const Pixel a = pixel_at(plain, width, x, y);
        const Pixel b = pixel_at(srgb, width, x, y);
        EXPECT_NEAR(a.r, b.r, 1) << x << "," << y;
        EXPECT_NEAR(a.g, b.g, 1) << x << "," << y;
        EXPECT_NEAR(a.b, b.b, 1) << x << "," << y;
    }
}

}  // namespace
}  // namespace km::app
