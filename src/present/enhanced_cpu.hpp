#pragma once
// Enhanced frames on the CPU: the 3D layer rasterised in software at the resolution (at twice
// the resolution and reduced 2 x 2 with anti-aliasing), both engines composed at the resolution
// with the enhanced display captures standing in for the VRAM they were captured into, and the
// enhanced captures themselves.

#include <span>
#include <vector>

#include "guest/gx.hpp"
#include "guest/ram.hpp"
#include "present/ppu.hpp"
#include "present/state.hpp"
#include "render3d/layer3d.hpp"

namespace km {

// The 3D layer of the list at the state's resolution and options: 256r x 192r BGR555, with a
// coverage plane when anti-aliasing is on. With a GPU renderer it is drawn there and read back
// (a failure of the renderer is recorded in its lock, and the layer rasterised); without one it
// is rasterised tile by tile and reduced or converted as it is drawn, with no framebuffer of the
// whole image. A rasterised layer is built in `storage`'s vectors (an earlier layer's, so that a
// frame allocates nothing).
Layer3d render_3d_layer(const RendererState& state, const MemoryBus& snapshot,
                        const PolygonList& list, Layer3d storage = {});

// The capture of the snapshot for the control word at the resolution, with the list's 3D layer
// and the capture layers standing in for the VRAM they were captured into: (width·r) x
// (height·r) BGR555.
std::vector<u16> compose_capture_layer(const RendererState& state, const MemoryBus& snapshot,
                                       u32 capture_control, const PolygonList& list,
                                       std::span<const CaptureLayer* const> layers);

// Whether the layer's picture is in a GPU pool slot (it carries no pixels) rather than on the
// CPU. Each kind serves only the path that made it.
bool capture_layer_on_gpu(const CaptureLayer& layer);

// The capture layers a frame is composed with on the CPU or the GPU path: the interpolated
// capture first, then every entry of `capture_layers` whose signature stands in the snapshot,
// by bank; of each only those of the path's kind.
std::vector<const CaptureLayer*> frame_capture_layers(const RendererState& state,
                                                      const MemoryBus& snapshot, bool on_gpu);

// Both engines' screens at the resolution as RGBA8, engine A's first, composed with the given
// capture layers; the 3D layer comes from the CPU 3D cache, drawn again only for a new list.
std::pair<std::vector<u8>, std::vector<u8>> render_enhanced_cpu(
    RendererState& state, const MemoryBus& snapshot, std::span<const CaptureLayer* const> layers);

// The enhanced capture of a message on the CPU: the bank's capture layer at the resolution and,
// given an interpolated list, the interpolated capture layer and the capture result.
void capture_on_cpu(RendererState& state, const MemoryBus& snapshot, u32 capture_control,
                    const PolygonList* interpolated);

}  // namespace km
