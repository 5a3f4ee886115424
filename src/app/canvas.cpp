// The quarter turn is a transpose: a canvas row gathers one column of a screen. Going through
// the images in square tiles keeps both the rows read and the rows written in the cache.

#include "app/canvas.hpp"

#include <cstring>

namespace km::app {

namespace {

// 32 × 32 pixels: 4 KiB from each side of the copy. 256r and 192r are multiples of it.
constexpr std::uint32_t k_tile = 32;

// Turns one screen of 256r × 192r pixels into the canvas, its first column at `column`.
void turn_screen(const std::uint8_t* screen, std::uint8_t* canvas, std::uint32_t r,
                 std::uint32_t column) {
    const std::uint32_t width = 256 * r;
    const std::uint32_t height = 192 * r;
    const std::size_t canvas_row = std::size_t{canvas_width(r)} * 4;
    for (std::uint32_t y0 = 0; y0 < height; y0 += k_tile) {
        for (std::uint32_t x0 = 0; x0 < width; x0 += k_tile) {
            for (std::uint32_t x = x0; x < x0 + k_tile; ++x) {
                std::uint8_t* out =
                    canvas + (width - 1 - x) * canvas_row + std::size_t{column + y0} * 4;
                const std::uint8_t* in = screen + (std::size_t{y0} * width + x) * 4;
                for (std::uint32_t i = 0; i < k_tile; ++i) {
                    std::uint32_t pixel;
                    std::memcpy(&pixel, in + std::size_t{i} * width * 4, 4);
                    std::memcpy(out + std::size_t{i} * 4, &pixel, 4);
                }
            }
        }
    }
}

}  // namespace

std::vector<std::uint8_t> compose_canvas(std::span<const std::uint8_t> top,
                                         std::span<const std::uint8_t> bottom, std::uint32_t r) {
    std::vector<std::uint8_t> canvas(std::size_t{canvas_width(r)} * canvas_height(r) * 4);
    const std::size_t screen_bytes = std::size_t{256 * r} * (192 * r) * 4;
    if (r == 0) return canvas;
    if (top.size() == screen_bytes) turn_screen(top.data(), canvas.data(), r, 0);
    if (bottom.size() == screen_bytes) turn_screen(bottom.data(), canvas.data(), r, 192 * r);
    return canvas;
}

}  // namespace km::app
