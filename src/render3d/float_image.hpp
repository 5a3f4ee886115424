#pragma once
// Pictures as RGBA floats, the form the texture decoder and the upscaler work on.

#include <array>
#include <cstdint>
#include <vector>

namespace km {

// R, G, B, A, nominally 0..1.
using Rgba = std::array<float, 4>;

// Pixel (x, y) is pixels[y * width + x].
struct FloatImage {
    std::vector<Rgba> pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    Rgba& at(std::uint64_t x, std::uint64_t y) { return pixels[y * width + x]; }
    const Rgba& at(std::uint64_t x, std::uint64_t y) const { return pixels[y * width + x]; }
};

// RGBA8 bytes, four per pixel: 255 above 1, else max(x, 0) * 255 rounded half away from zero;
// NaN gives 0.
std::vector<std::uint8_t> collect_rgba8_bytes(const FloatImage& image);

}  // namespace km
