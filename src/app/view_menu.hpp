#pragma once
// The View menu's commands: how frames are drawn while the game runs. They change the
// presenter's state (on the main thread, between frames) and the window: the resolution, the
// rendering options, the upscaling modes, 3D on the GPU, the window's scaling filter, its size
// and full screen.

#include <cstdint>
#include <optional>
#include <string>

#include "app/canvas.hpp"
#include "present/state.hpp"
#include "render3d/gpu3d.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/upscale.hpp"

namespace km::app {

// The check states of the View items the presenter's options come from.
struct ViewChecks {
    bool texture_filtering = false;
    bool smooth_toon_shading = false;
    bool outlines_at_ds_thickness = false;
    bool anti_aliasing = false;
    bool enhanced_textures = false;
};

// The presenter's options for a resolution and the view switches (the View items' checks, or
// the switches the program starts with).
template <class Switches>
RenderOptions render_options(std::uint32_t resolution, const Switches& view) {
    RenderOptions options;
    options.outline_width = view.outlines_at_ds_thickness ? resolution : 1;
    options.texture_filtering = view.texture_filtering;
    options.smooth_toon_shading = view.smooth_toon_shading;
    options.enhanced_textures = view.enhanced_textures;
    return options;
}

// What the commands do to the window; each does nothing while there is no window.
class ViewWindow {
  public:
    virtual ~ViewWindow() = default;

    // Makes the canvas anew at the size, keeping the sampler.
    virtual void resize_canvas(std::uint32_t width, std::uint32_t height) = 0;
    // A new sampler with linear or nearest magnification, and the canvas anew at the size.
    virtual void set_window_filter(bool linear, std::uint32_t width, std::uint32_t height) = 0;
    // Asks for a picture area of the size in physical pixels.
    virtual void request_picture_size(std::uint32_t width, std::uint32_t height) = 0;
    // Borderless full screen on the window's monitor, or back to a normal window.
    virtual void set_full_screen(bool on) = 0;
};

// The App members the commands change.
struct ViewParts {
    RendererState& renderer;
    std::uint32_t& resolution;
    std::optional<std::string>& gpu_description;
};

// Rebuilds the presenter's options from the View items; nothing without a menu (`checks` none).
void apply_view_menu(const ViewParts& parts, const std::optional<ViewChecks>& checks);

// Resolution item for n: nothing when n is the resolution already; else the presenter is
// rebuilt for n and the canvas made anew.
void choose_resolution(const ViewParts& parts, ViewWindow& window, std::uint32_t n,
                       const std::optional<ViewChecks>& checks);

// Smooth Motion: the flag alone, nothing rebuilt.
void choose_smooth_motion(RendererState& renderer, bool checked);

// An upscaling item: the mode's pair replaces one pair of the numbers.
void choose_background_upscaling(RendererState& renderer, UpscaleMode mode);
void choose_texture_upscaling(RendererState& renderer, UpscaleMode mode);

// Draw 3D on the GPU: the renderer made or dropped; the item's state afterwards (unchecked when
// no GPU renderer could be made).
bool choose_gpu_3d(const ViewParts& parts, bool checked, const GpuRendererSetup& setup = {});

}  // namespace km::app
