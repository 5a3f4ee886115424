#pragma once
// The canvas the window shows: both screens side by side, each turned a quarter turn
// counter-clockwise (the screens' top edges face left), the top screen on the left.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/vector_path.hpp"

namespace km::app {

// Canvas size at resolution r: 384r × 256r pixels, RGBA8, rows top to bottom.
inline constexpr std::uint32_t canvas_width(std::uint32_t r) {
    return 384 * r;
}
inline constexpr std::uint32_t canvas_height(std::uint32_t r) {
    return 256 * r;
}

// The canvas of two RGBA8 screen images of 256r × 192r pixels each: top-screen pixel (x, y)
// lands at canvas column y, row 256r − 1 − x; bottom-screen pixel (x, y) at column 192r + y of
// the same row. An image of any other size leaves its half black; r = 0 gives an empty canvas.
std::vector<std::uint8_t> compose_canvas(std::span<const std::uint8_t> top,
                                         std::span<const std::uint8_t> bottom, std::uint32_t r);

// The same into a canvas buffer of 384r × 256r × 4 bytes, every byte of which it writes (a
// buffer of another size is left alone).
void compose_canvas_into(std::span<std::uint8_t> canvas, std::span<const std::uint8_t> top,
                         std::span<const std::uint8_t> bottom, std::uint32_t r);

// How the screens are turned: in blocks of 4 x 4 pixels, of 8 x 8 with AVX2 or 16 x 16 with
// AVX-512. Every path gives the same bytes; the widest the processor runs is used unless
// limited (tests compare the paths).
VectorPath canvas_path();
void limit_canvas_path(VectorPath widest);

}  // namespace km::app
