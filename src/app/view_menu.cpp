/*
 * Carries out the View menu's commands on App members reached through ViewParts; its reference
 * fields let a const ViewParts still write the resolution and the GPU description. The resolution
 * and GPU items change presenter state from the menu's checks, while the smooth-motion and
 * upscaling items touch only the RendererState.
 */
#include "app/view_menu.hpp"

#include "present/settings.hpp"

namespace km::app {

void apply_view_menu(const ViewParts& parts, const std::optional<ViewChecks>& checks) {
    if (!checks) return;
    apply_view_options(parts.renderer, parts.resolution, render_options(parts.resolution, *checks),
                       checks->anti_aliasing);
}

void choose_resolution(const ViewParts& parts, ViewWindow& window, std::uint32_t n,
                       const std::optional<ViewChecks>& checks) {
    if (n == parts.resolution) return;
    // Stored before apply_view_menu so that render_options sees n: with outlines at DS thickness,
    // resolution 3 gives an outline width of 3.
    parts.resolution = n;
    apply_view_menu(parts, checks);
    window.resize_canvas(canvas_width(n), canvas_height(n));
}

void choose_smooth_motion(RendererState& renderer, bool checked) {
    renderer.smooth_motion = checked;
}

void choose_background_upscaling(RendererState& renderer, UpscaleMode mode) {
    set_upscale_params(renderer, with_background_upscaling(renderer.upscale, mode));
}

void choose_texture_upscaling(RendererState& renderer, UpscaleMode mode) {
    set_upscale_params(renderer, with_texture_upscaling(renderer.upscale, mode));
}

bool choose_gpu_3d(const ViewParts& parts, bool checked, const GpuRendererSetup& setup) {
    parts.gpu_description = set_gpu_3d(parts.renderer, checked, setup);
    return checked && parts.gpu_description.has_value();
}

}  // namespace km::app
