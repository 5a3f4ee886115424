/*
 * Setters for the presenter's settings on RendererState. Each one stores its value in the state
 * and, when a GPU renderer exists, copies the value into the renderer while holding its lock. The
 * setters whose values affect cached images clear those caches. set_gpu_3d creates or drops the
 * renderer itself and returns its adapter name.
 */
#include "present/settings.hpp"

#include <system_error>

#include <fmt/format.h>

#include "render3d/atlas.hpp"

namespace km {

void set_upscale_params(RendererState& state, const UpscaleParams& params) {
    const UpscaleParams& old = state.upscale;
    // Compared number by number, so that a NaN counts as a change.
    if (params.texture_sharpness == old.texture_sharpness &&
        params.texture_denoise == old.texture_denoise &&
        params.background_sharpness == old.background_sharpness &&
        params.background_denoise == old.background_denoise)
        return;
    state.upscale = params;
    // The enhanced planes were made with the old numbers, so their keys and images are dropped
    // together.
    state.enhanced_plane_keys.fill(std::nullopt);
    state.plane_images.clear();
    if (state.gpu) {
        const GpuLock::Guard gpu = state.gpu->lock();
        gpu->upscale = params;
        // The renderer's enhanced textures also depend on the numbers and are reset under the same
        // lock.
        reset_atlas(*gpu);
    }
}

void set_texture_folders(RendererState& state, std::optional<std::filesystem::path> mods,
                         std::optional<std::filesystem::path> dump) {
    if (dump) {
        // The error_code overload reports failure without throwing, and the dump folder is stored
        // even if creating it failed.
        std::error_code ignored;
        std::filesystem::create_directories(*dump, ignored);
    }
    state.mods_dir = std::move(mods);
    state.dump_dir = std::move(dump);
    if (state.gpu) {
        const GpuLock::Guard gpu = state.gpu->lock();
        gpu->mods_folder = state.mods_dir;
        gpu->dump_folder = state.dump_dir;
    }
}

void set_planes_index(RendererState& state, PlanesIndex index) {
    // This index is not passed to the GPU renderer; only the state holds it.
    state.planes_index = std::make_shared<const PlanesIndex>(std::move(index));
}

void set_textures_index(RendererState& state, TexturesIndex index) {
    state.textures_index = std::make_shared<const TexturesIndex>(std::move(index));
    if (state.gpu) {
        const GpuLock::Guard gpu = state.gpu->lock();
        // The renderer holds the same shared index object as the state.
        gpu->textures_index = state.textures_index;
    }
}

std::optional<std::string> set_gpu_3d(RendererState& state, bool on,
                                      const GpuRendererSetup& setup) {
    bool changed = false;
    if (on && !state.gpu) {
        // If the renderer cannot be made, state.gpu stays empty and changed stays false, so the
        // result below is none.
        if (auto made = new_gpu_renderer(setup)) {
            GpuRenderer& renderer = **made;
            renderer.mods_folder = state.mods_dir;
            renderer.dump_folder = state.dump_dir;
            renderer.upscale = state.upscale;
            renderer.textures_index = state.textures_index;
            state.gpu = std::make_shared<GpuLock>(std::move(*made));
            changed = true;
        }
    } else if (!on && state.gpu) {
        state.gpu.reset();
        changed = true;
    }

    // These are cleared on every call, whether or not the renderer changed.
    state.cpu_3d_cache.layer.reset();
    state.gpu_3d_list_id.reset();
    state.capture_layers.clear();
    if (changed) {
        // A new renderer's pools are empty, and without one nothing is in them: keys of what
        // they held would show black planes and keep replaced sprites from being uploaded.
        state.enhanced_plane_keys.fill(std::nullopt);
        state.uploaded_sprite_keys.fill(std::nullopt);
        state.slot_widths.fill(0);
    }

    if (!state.gpu) return std::nullopt;
    const GpuLock::Guard gpu = state.gpu->lock();
    // Read while holding the renderer's lock.
    return gpu->adapter_name;
}

std::string gpu_3d_line(const std::optional<std::string>& description) {
    if (description) return fmt::format("3D beyond the DS on the GPU: {}", *description);
    return "3D beyond the DS on the CPU";
}

}  // namespace km
