#pragma once
// The 3D layer as the 2D compositors take it, and the GPU renderer that can draw it.

#include <cstdint>
#include <optional>
#include <vector>

namespace km {

// The 3D layer at 256·r × 192·r: BGR555 colour with bit 15 set where the layer drew, and,
// only when it was drawn with 2×2 anti-aliasing, how much of each pixel it covers in
// sixteenths (0 to 16).
struct Layer3d {
    std::vector<std::uint16_t> pixels;
    std::optional<std::vector<std::uint8_t>> coverage;
};

// The GPU 3D renderer with its own device (render3d/gpu3d.hpp).
class GpuRenderer;

}  // namespace km
