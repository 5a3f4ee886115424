#pragma once
// Both engines composed at a whole-number scale s on the CPU. The 2D layers are not redrawn at
// the finer scale: every DS pixel is composed once, as at the console's resolution, and spread
// over its s x s block. Two layers exist at the finer scale and enter per output pixel: the 3D
// layer drawn at the scale, with its coverage at anti-aliased edges, and the display captures
// kept at the scale, which stand in for the VRAM pixels they were captured into.

#include <optional>
#include <span>
#include <vector>

#include "present/ppu.hpp"
#include "present/state.hpp"
#include "render3d/layer3d.hpp"

namespace km {

// What composition at the scale reads besides the snapshot. Everything is borrowed and must
// outlive the call.
struct ScaledInputs {
    // The capture layers valid for the snapshot, in the order they are tried.
    std::vector<const CaptureLayer*> capture_layers;
    u64 scale = 1;  // 0 counts as 1
    // The 3D layer at the scale: 256s x 192s BGR555, bit 15 where it drew; empty for none.
    std::span<const u16> colour_3d;
    // Per output pixel, how much of it the 3D layer covers in sixteenths (0 to 16); only for a
    // layer drawn with anti-aliasing.
    std::optional<std::span<const u8>> coverage_3d;

    void use_layer_3d(const Layer3d& layer) {
        colour_3d = layer.pixels;
        coverage_3d.reset();
        if (layer.coverage) coverage_3d = std::span<const u8>(*layer.coverage);
    }
};

// One engine's screen at the scale as 256s x 192s BGR555, row-major. A 3D plane or coverage
// plane shorter than the screen counts as absent.
std::vector<u16> render_engine_rows(const MemoryBus& bus, u32 engine, const ScaledInputs& inputs);

// One engine's screen at the scale as RGBA8: forced blank and display mode 0 white, engine A's
// VRAM display with the captures kept at the scale, else the composed picture; master
// brightness applied. Drawn into `storage` (an earlier screen's, so that a frame allocates and
// touches no new memory).
std::vector<u8> compose_screen_scaled(const MemoryBus& bus, u32 engine, const ScaledInputs& inputs,
                                      std::vector<u8> storage = {});

}  // namespace km
