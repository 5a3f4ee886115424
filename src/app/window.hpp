#pragma once
// The program's window: made the first time the event loop resumes, together with the GPU
// objects that show the canvas in it; the drawing of each frame, the title with its timing
// figures, and the window's own events (resize, minimise and restore, close).
//
// The picture area is the drawable area below the menu strip: the letterbox, the touch
// mapping and the window sizes count only that area. The strip's height comes in physical
// pixels where pixels are drawn, and in logical units (the window's own) where window sizes
// are counted (0 while there is no strip).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shared_state.hpp"
#include "gpu/gpu.hpp"
#include "guest/ram.hpp"
#include "platform/error.hpp"
#include "present/state.hpp"

struct SDL_Window;
union SDL_Event;

namespace km::app {

// The window's GPU objects.
struct WindowGpu {
    gpu::Instance instance;
    gpu::Adapter adapter;
    gpu::Device device;
    gpu::Queue queue;
    gpu::RenderPipeline present_pipeline;
    gpu::BindGroupLayout bind_group_layout;
    gpu::Sampler sampler;
    gpu::Texture canvas_texture;
    gpu::TextureView canvas_view;
    gpu::BindGroup bind_group;
};

struct WindowDeleter {
    void operator()(SDL_Window* window) const;
};

// The window members of the application record.
struct WindowState {
    std::uint32_t window_scale = 3;  // the command line's window scale
    // Logical size of the picture area from the settings (present when both are at least 64).
    std::optional<std::pair<double, double>> saved_window_size;
    bool smooth_window_scaling = false;

    // Declared first so that it goes last: the surface must go before its window.
    std::unique_ptr<SDL_Window, WindowDeleter> window;
    gpu::Surface surface;
    // Width, height, format and present mode of the window's surface; present exactly when
    // the window exists.
    std::optional<gpu::SurfaceConfiguration> surface_configuration;
    std::optional<WindowGpu> gpu;

    std::optional<FrameMessage> newest_frame;  // the last message prepared
    std::vector<std::uint8_t> canvas;          // the canvas image, kept from one redraw to the next
    // Frame preparation and redraws since the title was last written.
    std::chrono::nanoseconds display_time{0};
    std::uint32_t frames_since_title = 0;
    std::chrono::steady_clock::time_point last_title_at = std::chrono::steady_clock::now();
    bool minimised = false;

    // With this set, the window's GPU instance runs with the validation layers, and their
    // messages come here.
    std::function<void(std::string_view)> on_gpu_message;
};

// What the window needs of the rest of the program.
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    // Once the window and its GPU objects exist: builds the menu when there is none yet.
    virtual void build_menu() = 0;
    // The window is closing: shut the game down in order (the save is kept).
    virtual void shut_down_game() = 0;
    // The window was minimised or brought back: the emulated lid follows.
    virtual void update_lid(bool minimised) = 0;
};

// Draws the menu strip into the window's render pass, after the canvas; gets the surface's
// width and height.
using StripPainter =
    std::function<void(gpu::RenderPassEncoder& pass, std::uint32_t width, std::uint32_t height)>;

// "Kalimora+  ({}x, 3D on {})  game {:.1} ms/pass, display {:.1} ms/frame, {} frames/s", with
// "GPU" when the GPU drew the frame's 3D layer, else "CPU".
std::string window_title(std::uint64_t resolution, bool gpu_3d, double game_ms, double display_ms,
                         std::uint32_t frames);

// The canvas texture (384 × 256 times the resolution, sRGB), its view and its bind group.
struct CanvasObjects {
    gpu::Texture texture;
    gpu::TextureView view;
    gpu::BindGroup bind_group;
};
Result<CanvasObjects> create_canvas(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                    const gpu::Sampler& sampler, std::uint32_t width,
                                    std::uint32_t height);
// The window's sampler: clamped, linear minification, the magnification asked for.
Result<gpu::Sampler> create_window_sampler(const gpu::Device& device, bool linear);
// A new sampler with the magnification filter, and a new canvas of the size with it.
Status set_window_filter(WindowGpu& gpu, bool linear, std::uint32_t width, std::uint32_t height);
// A new canvas of the size with the present sampler.
Status resize_canvas(WindowGpu& gpu, std::uint32_t width, std::uint32_t height);

// The first window's logical size: the picture area's (the saved size, else 384 × 256 times
// the window scale) with the strip's logical height on top, so that picture_logical_size gives
// the saved size back.
std::pair<int, int> first_window_size(const WindowState& state, double strip_logical_height);

// The picture area's logical size in a window of the given logical size: what the settings
// keep as the window's size.
std::pair<double, double> picture_logical_size(int window_width, int window_height,
                                               double strip_logical_height);

// Makes the window and its GPU objects the first time; does nothing afterwards. The error is
// what stops the program ("no adapter" when no device can draw into the window).
Status create_window(WindowState& state, std::uint64_t resolution, double strip_logical_height,
                     WindowHost& host);

// The title's part of a redraw, at `now`: once a whole second has passed since the last
// title, takes the pass statistics and, when there were passes, returns the new title; the
// display figures start again either way.
std::optional<std::string> take_title(WindowState& state, SharedState& shared,
                                      std::uint64_t resolution, bool gpu_3d,
                                      std::chrono::steady_clock::time_point now);

// Draws the canvas (384r × 256r RGBA8) letterboxed into the picture area, then the strip, and
// presents it; an empty canvas leaves the picture area black. Skips the picture silently when
// the surface has no texture to give.
void draw_canvas(WindowState& state, std::span<const std::uint8_t> canvas, std::uint32_t r,
                 std::uint32_t strip_height, const StripPainter& strip = {});

// One picture of the window: renders the newest frame on the worker pool, turns it into the
// canvas, writes the title when due at `now` (saying where the presenter drew this frame's
// 3D) and draws. Before the first frame only the strip is drawn, over black, so that the menu
// shows and answers from the start.
void draw_frame(WindowState& state, RendererState& renderer, SharedState& shared,
                std::uint32_t strip_height, const StripPainter& strip,
                std::chrono::steady_clock::time_point now);

// A new physical size: the surface is configured again (1 pixel at least each way).
void handle_resize(WindowState& state, std::uint32_t width, std::uint32_t height);

// Minimise, restore, show or hide: the minimised state as the window system reports it now,
// then the lid.
void handle_occlusion(WindowState& state, WindowHost& host);

// What the event loop does after a window event.
enum class WindowEventResult { None, Redraw, EndLoop };

// The window's own changes: a size change, minimise, restore, show and hide, exposure (a
// redraw), and the close request, which shuts the game down and ends the loop. Other events
// are left to the input handlers.
WindowEventResult handle_window_change(WindowState& state, const SDL_Event& event,
                                       WindowHost& host);

}  // namespace km::app
