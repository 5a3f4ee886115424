#pragma once
// Display capture: engine A's screen or the 3D layer (source A), optionally blended with a
// picture already in VRAM (source B), written into one of VRAM banks A to D under the control
// of DISPCAPCNT. The machine performs it at the console's resolution during the pass; the
// presenter composes it again, at the console's resolution or at the scale, and finds the pixel
// of a capture kept at the scale that stands behind a bank offset or a VRAM address.

#include <optional>
#include <span>
#include <vector>

#include "guest/ram.hpp"
#include "present/ppu.hpp"
#include "present/ppu_scaled.hpp"
#include "present/state.hpp"

namespace km {

inline constexpr u32 dispcapcnt_address = 0x4000064;
inline constexpr u32 capture_enable = 1u << 31;

// The captured rectangle of a control word (bits 20-21): 128 x 128, 256 x 64, 256 x 128 or
// 256 x 192.
struct CaptureSize {
    u32 width = 0;
    u32 height = 0;
};
CaptureSize capture_size(u32 control);

// The capture of a control word at the console's resolution: the destination bank and the
// halfwords written there, in row-major order of the rectangle. Without a 3D plane, source A's
// 3D layer is empty.
CaptureWrites compose_capture(const MemoryBus& bus, u32 control, std::optional<Plane3d> plane_3d);

// When DISPCAPCNT bit 31 is set: composes the capture, stores it into the bank's storage and
// writes DISPCAPCNT back with bit 31 clear. Otherwise does nothing.
void run_display_capture(MemoryBus& bus, std::optional<Plane3d> plane_3d);

// The capture at the scale of the inputs: (W·s) x (H·s) BGR555, row-major, source B taken from
// the inputs' capture layers where they cover it.
std::vector<u16> compose_capture_scaled(const MemoryBus& bus, u32 control,
                                        const ScaledInputs& inputs);

// A DS pixel of a capture layer: column x and row y within the captured rectangle.
struct CaptureSpot {
    const CaptureLayer* layer = nullptr;
    u32 x = 0;
    u32 y = 0;
};

// Whether the layer holds its picture at scale s (0 counts as 1): pixels for every row its
// signature covers. A layer held in a GPU pool slot holds none.
bool capture_layer_has_pixels(const CaptureLayer& layer, u64 scale);

// The layers that hold their picture at scale s, in their order.
std::vector<const CaptureLayer*> layers_with_pixels(std::span<const CaptureLayer* const> layers,
                                                    u64 scale);

// The first layer of the bank whose signature covers the byte offset, the distance from its
// first entry taken modulo the bank's 128 KiB, so that a rectangle that wraps past the bank's
// end is found on both sides.
std::optional<CaptureSpot> capture_layer_spot(std::span<const CaptureLayer* const> layers, u64 bank,
                                              u64 offset);

// Sub-pixel (sx, sy) of a spot at scale s; the layer must hold its pixels at that scale.
inline u16 capture_spot_pixel(const CaptureSpot& spot, u64 scale, u64 sx, u64 sy) {
    const CaptureLayer& layer = *spot.layer;
    return layer.pixels[(spot.y * scale + sy) * (layer.width * scale) + spot.x * scale + sx];
}

// The pixel the capture layers show for a bank halfword at sub-pixel (sx, sy) of scale s (0
// counts as 1); layers that do not hold their picture at that scale are passed over, and a
// sub-pixel outside the block has none.
std::optional<u16> capture_layer_pixel(std::span<const CaptureLayer* const> layers, u64 bank,
                                       u64 offset, u64 scale, u64 sx, u64 sy);

// The capture layer and DS pixel behind a CPU-visible VRAM address: the first of banks A to I
// mapped for the CPU there whose offset a layer of that bank covers. None for addresses outside
// VRAM and for banks mapped for other uses or not at all.
std::optional<CaptureSpot> find_capture_pixel(std::span<const CaptureLayer* const> layers,
                                              const MemoryBus& bus, u32 address);

}  // namespace km
