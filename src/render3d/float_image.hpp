#pragma once
// Pictures as RGBA floats, the form the texture decoder and the upscaler work on.

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace km {

// Leaves elements made without a value uninitialised, so that an output image is not written
// twice: once with zeros and then by the rows of the pass that fills it.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// R, G, B, A, nominally 0..1.
using Rgba = std::array<float, 4>;

// A five-bit channel on 0..1: the 32 quotients divided once, so every use gets the same bits
// (every texel of every pixel comes through here).
inline constexpr std::array<float, 32> channel_fifths = [] {
    std::array<float, 32> table{};
    for (std::size_t i = 0; i < 32; ++i) table[i] = static_cast<float>(i) / 31.0f;
    return table;
}();

// A BGR555 colour (red in the low bits) on 0..1, with the alpha given.
inline Rgba bgr555_rgba(std::uint32_t v, float alpha) {
    return {channel_fifths[v & 31], channel_fifths[(v >> 5) & 31], channel_fifths[(v >> 10) & 31],
            alpha};
}

using RgbaPixels = std::vector<Rgba, UninitialisedAllocator<Rgba>>;

// Pixel (x, y) is pixels[y * width + x]. A resized pixel list holds unset values until written.
struct FloatImage {
    RgbaPixels pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    Rgba& at(std::uint64_t x, std::uint64_t y) { return pixels[y * width + x]; }
    const Rgba& at(std::uint64_t x, std::uint64_t y) const { return pixels[y * width + x]; }
};

// A picture of BGR555 pixels, opaque where bit 15 is set; pixels past the list are clear.
FloatImage bgr555_image(std::uint64_t width, std::uint64_t height,
                        std::span<const std::uint16_t> pixels);

// RGBA8 bytes, four per pixel: 255 above 1, else max(x, 0) * 255 rounded half away from zero;
// NaN gives 0.
std::vector<std::uint8_t> collect_rgba8_bytes(const FloatImage& image);

}  // namespace km
