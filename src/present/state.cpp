/*
 * Creates and resets the renderer state, decides whether a frame needs enhanced drawing, and
 * checks whether a capture layer still matches a snapshot's VRAM.
 */
#include "present/state.hpp"

namespace km {

RendererState new_renderer_state(u64 resolution, bool smooth_motion) {
    RendererState state;
    // A resolution of 0 is treated as 1.
    state.resolution = resolution == 0 ? 1 : resolution;
    state.smooth_motion = smooth_motion ? 1 : 0;
    return state;
}

void apply_view_options(RendererState& state, u64 resolution, const RenderOptions& options,
                        bool anti_aliasing) {
    // Rebuilt from a fresh state, so every cache is dropped. Only the folders, the upscaling
    // numbers, the two indexes, the GPU renderer and the smooth-motion setting carry over.
    RendererState fresh = new_renderer_state(resolution, state.smooth_motion != 0);
    fresh.mods_dir = state.mods_dir;
    fresh.dump_dir = state.dump_dir;
    fresh.upscale = state.upscale;
    fresh.textures_index = state.textures_index;
    fresh.planes_index = state.planes_index;
    fresh.gpu = state.gpu;
    fresh.options = options;
    fresh.anti_aliasing = anti_aliasing ? 1 : 0;
    state = std::move(fresh);
}

bool frame_is_enhanced(const RendererState& state) {
    const RenderOptions& o = state.options;
    // A frame is plain only at resolution 1, with every filter off and an outline width of exactly
    // 1. An outline width of 2 alone makes it enhanced.
    return state.resolution > 1 || state.anti_aliasing != 0 || o.texture_filtering != 0 ||
           o.smooth_toon_shading != 0 || o.enhanced_textures != 0 || o.outline_width != 1;
}

bool capture_layer_valid(const CaptureLayer& layer, const MemoryBus& snapshot) {
    // A layer with no signature is always taken as valid.
    if (layer.signature.empty()) return true;
    if (layer.bank >= snapshot.vram.banks.size()) return false;
    const Bytes& bank = snapshot.vram.banks[layer.bank];
    for (const CaptureWrite& w : layer.signature) {
        // Both bytes of each halfword must lie inside the bank, or the layer is invalid.
        if (w.offset >= bank.size() || w.offset + 1 >= bank.size()) return false;
        if (bank[w.offset] != static_cast<u8>(w.value) ||
            bank[w.offset + 1] != static_cast<u8>(w.value >> 8))
            return false;
    }
    return true;
}

}  // namespace km
