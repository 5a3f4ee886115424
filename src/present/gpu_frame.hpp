#pragma once
// Enhanced frames and display captures on the GPU: the 3D layer drawn on the GPU (again only
// for a new polygon list), still background planes from the plane engine, sprites swapped for
// the mods folder's replacements, and both screens composed by the GPU 2D compositor.
//
// Each operation holds the renderer's lock across its whole GPU part. A failure of the GPU
// layer (a lost device, a failed mapping, a size past a device limit) ends the renderer: it is
// dropped with the line "GPU drawing stopped: {reason}" on the error console, and the frame or
// capture is drawn on the CPU instead.

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "guest/gx.hpp"
#include "guest/ram.hpp"
#include "platform/error.hpp"
#include "present/layers.hpp"
#include "present/state.hpp"
#include "render3d/texture_key.hpp"

namespace km {

// FNV-1a 64 over the width and the height as one byte each, then every pixel as two bytes, low
// byte first.
TextureKey sprite_key(const SpriteImage& sprite);

// Whether the GPU path can draw the state's frames: a renderer that has not failed, whose
// compositor fits the device at the resolution. Frames and captures take the CPU path
// otherwise, keeping the renderer.
bool gpu_path_available(const RendererState& state);

// Drops a failed renderer as set_gpu_3d(false) would, saying why on the error console.
void stop_gpu_drawing(RendererState& state, const Error& reason);

// Drops the renderer when one of the state's operations recorded a failure of it.
void stop_gpu_drawing_if_failed(RendererState& state);

// The GPU path of render_frame: both engines' screens at the resolution as RGBA8, engine A's
// first, composed with the given capture layers. Fails on a failure of the GPU layer.
Result<std::pair<std::vector<u8>, std::vector<u8>>> render_enhanced_gpu(
    RendererState& state, const MemoryBus& snapshot, std::span<const CaptureLayer* const> layers);

// The GPU capture of prepare_frame: the bank's capture composed into its pool slot (its layer
// removed when the compositor declines the capture) and, given an interpolated list, the
// interpolated capture in slot 4 and the capture result. Fails on a failure of the GPU layer.
Status capture_on_gpu(RendererState& state, const MemoryBus& snapshot, u32 capture_control,
                      const PolygonList* interpolated);

}  // namespace km
