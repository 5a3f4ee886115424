// The quarter turn is a transpose: a canvas row gathers one column of a screen. The images
// are gone through in tiles of 32 × 32 pixels, each as blocks of 4 × 4 turned in registers, so
// that the rows read and the rows written stay in the cache: two cache lines of each of 32
// rows (at resolution 4 this ran about a sixth faster than tiles of 16; the rows are a power
// of two bytes long, and much larger tiles fight over the same cache sets).

#include "app/canvas.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace km::app {

namespace {

constexpr std::uint32_t k_tile = 32;  // 256r and 192r are multiples of it

// Turns the 4 × 4 block whose top-left pixel is `in` (rows `in_row` bytes apart) into the
// block whose bottom-left pixel is `out` (rows `out_row` bytes apart, going up).
inline void turn_block(const std::uint8_t* in, std::size_t in_row, std::uint8_t* out,
                       std::size_t out_row) {
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + in_row));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * in_row));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * in_row));
    const __m128i ab_low = _mm_unpacklo_epi32(a, b), ab_high = _mm_unpackhi_epi32(a, b);
    const __m128i cd_low = _mm_unpacklo_epi32(c, d), cd_high = _mm_unpackhi_epi32(c, d);
    // Column i of the block (pixel i of each row, rows in order) becomes one output row.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(ab_low, cd_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out - out_row), _mm_unpackhi_epi64(ab_low, cd_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out - 2 * out_row),
                     _mm_unpacklo_epi64(ab_high, cd_high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out - 3 * out_row),
                     _mm_unpackhi_epi64(ab_high, cd_high));
#else
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t column = 0; column < 4; ++column) {
            std::memcpy(out - column * out_row + row * 4, in + row * in_row + column * 4, 4);
        }
    }
#endif
}

// Turns one screen of 256r × 192r pixels into the canvas, its first column at `column`.
void turn_screen(const std::uint8_t* screen, std::uint8_t* canvas, std::uint32_t r,
                 std::uint32_t column) {
    const std::uint32_t width = 256 * r;
    const std::uint32_t height = 192 * r;
    const std::size_t screen_row = std::size_t{width} * 4;
    const std::size_t canvas_row = std::size_t{canvas_width(r)} * 4;
    for (std::uint32_t y0 = 0; y0 < height; y0 += k_tile) {
        for (std::uint32_t x0 = 0; x0 < width; x0 += k_tile) {
            for (std::uint32_t x = x0; x < x0 + k_tile; x += 4) {
                // Screen column x lands on canvas row width − 1 − x.
                std::uint8_t* out = canvas + (width - 1 - x) * canvas_row;
                for (std::uint32_t y = y0; y < y0 + k_tile; y += 4) {
                    turn_block(screen + y * screen_row + std::size_t{x} * 4, screen_row,
                               out + std::size_t{column + y} * 4, canvas_row);
                }
            }
        }
    }
}

// Blackens one half of the canvas.
void clear_half(std::uint8_t* canvas, std::uint32_t r, std::uint32_t column) {
    const std::size_t canvas_row = std::size_t{canvas_width(r)} * 4;
    for (std::uint32_t row = 0; row < canvas_height(r); ++row) {
        std::memset(canvas + row * canvas_row + std::size_t{column} * 4, 0,
                    std::size_t{192 * r} * 4);
    }
}

}  // namespace

void compose_canvas_into(std::span<std::uint8_t> canvas, std::span<const std::uint8_t> top,
                         std::span<const std::uint8_t> bottom, std::uint32_t r) {
    if (r == 0 || canvas.size() != std::size_t{canvas_width(r)} * canvas_height(r) * 4) return;
    const std::size_t screen_bytes = std::size_t{256 * r} * (192 * r) * 4;
    if (top.size() == screen_bytes) {
        turn_screen(top.data(), canvas.data(), r, 0);
    } else {
        clear_half(canvas.data(), r, 0);
    }
    if (bottom.size() == screen_bytes) {
        turn_screen(bottom.data(), canvas.data(), r, 192 * r);
    } else {
        clear_half(canvas.data(), r, 192 * r);
    }
}

std::vector<std::uint8_t> compose_canvas(std::span<const std::uint8_t> top,
                                         std::span<const std::uint8_t> bottom, std::uint32_t r) {
    std::vector<std::uint8_t> canvas(std::size_t{canvas_width(r)} * canvas_height(r) * 4);
    compose_canvas_into(canvas, top, bottom, r);
    return canvas;
}

}  // namespace km::app
