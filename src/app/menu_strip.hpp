#pragma once
// The menu strip: the menu bar drawn with Dear ImGui along the top of the window. It shows the
// menus of a MenuItems model, and a click on an item chooses it there. With a window it takes
// its input from SDL through Dear ImGui's SDL2 platform back end; without one (the developer
// tool, the tests) the display size and the pointer are set by hand, and the same code lays the
// strip out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/imgui_renderer.hpp"
#include "app/menu.hpp"
#include "gpu/gpu.hpp"
#include "platform/error.hpp"

struct ImGuiContext;
struct ImDrawData;
struct SDL_Window;

namespace km::app {

// Where a menu title or item was drawn in the last frame, in physical pixels from the
// window's top-left corner.
struct StripBox {
    enum class Kind : std::uint8_t { Title, Item, Submenu };
    Kind kind = Kind::Title;
    std::string label;
    MenuId item = 0;  // Item
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// What an SDL event meant to the strip.
struct StripEventResult {
    // A press on the strip or while a menu is open: it goes no further (never a touch).
    bool consumed = false;
    // The strip looks different now: the window should be redrawn.
    bool redraw = false;
};

class MenuStrip {
  public:
    // Makes the interface's context and builds the font atlas.
    static Result<std::unique_ptr<MenuStrip>> create();
    ~MenuStrip();
    MenuStrip(const MenuStrip&) = delete;
    MenuStrip& operator=(const MenuStrip&) = delete;

    // From now on input comes from SDL events and the window.
    Status attach_window(SDL_Window* window);

    // Without a window: the display size in logical pixels, the physical pixels per logical
    // one, and the pointer.
    void set_display(float width, float height, float framebuffer_scale = 1.0f);
    void set_pointer(float x, float y, bool left_down);

    // Every SDL event passes here first.
    StripEventResult handle_event(const SDL_Event& event);

    // Runs one frame of the interface over the menu: the strip and any open menu are laid out
    // and drawn into the frame's draw data; a click on an item chooses it. `target_width` and
    // `target_height` are the physical size of what the frame is drawn into (0: the display
    // size times its scale).
    void run_frame(MenuItems& menu, std::uint32_t target_width = 0,
                   std::uint32_t target_height = 0);
    // The draw data of the last frame (none before the first).
    const ImDrawData* draw_data() const;
    // The titles, and the items of the open menus, of the last frame.
    const std::vector<StripBox>& layout() const { return layout_; }

    // The strip's height in logical and in physical pixels (the picture area begins below it).
    float logical_height() const;
    std::uint32_t height() const;

    // Whether a menu is open after the last frame.
    bool menu_open() const { return menu_open_; }
    // Whether the strip wants further frames to settle after input (a menu that opens appears
    // over two frames).
    bool wants_redraw() const { return frames_wanted_ > 0; }

    // The font atlas, RGBA8, for the renderer.
    AtlasPixels atlas() const;

  private:
    MenuStrip() = default;
    void build(MenuItems& menu);

    ImGuiContext* context_ = nullptr;
    SDL_Window* window_ = nullptr;
    float framebuffer_scale_ = 1.0f;
    bool laid_out_ = false;  // a frame has run
    bool menu_open_ = false;
    bool pointer_over_ = false;
    int frames_wanted_ = 0;
    std::vector<StripBox> layout_;
};

// The strip's part of a redraw: a frame of the interface at the target's size, drawn into the
// pass. Call it after the picture is drawn: it sets its own viewport and scissor rectangles.
Status draw_strip(gpu::RenderPassEncoder& pass, MenuStrip& strip, ImGuiRenderer& renderer,
                  MenuItems& menu, std::uint32_t target_width, std::uint32_t target_height);

// The strip run headless at a window width: its titles, and with `open_menu` (a title) that
// menu opened by a click on its title and its rows. The window's height is the strip's plus
// two thirds of the width (the picture area of a window at any whole scale).
Result<std::vector<StripBox>> strip_layout(MenuItems& menu, float width,
                                           const std::string& open_menu = {});

}  // namespace km::app
