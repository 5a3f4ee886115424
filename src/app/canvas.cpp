// The quarter turn is a transpose: a canvas row gathers one column of a screen. The images
// are gone through in tiles of 16 x 16 pixels, each turned in registers: the sixteen rows read
// and the sixteen rows written are each one whole cache line of 64 bytes, so no line is fetched
// twice and no tiling beyond the tile is needed (the rows are a power of two bytes long and
// would otherwise fight over the same cache sets). A tile is turned whole in AVX-512
// registers, as four blocks of 8 x 8 with AVX2, or as sixteen blocks of 4 x 4, the widest the
// processor runs chosen once at load.

#include "app/canvas.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define KM_CANVAS_LANES 1
#else
#define KM_CANVAS_LANES 0
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#endif

namespace km::app {

namespace {

constexpr std::uint32_t k_tile = 16;  // 256r and 192r are multiples of it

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

// Turns the tile of 16 x 16 pixels whose top-left pixel is `in` into the tile whose
// bottom-left pixel is `out`, block by block.
void turn_tile_plain(const std::uint8_t* in, std::size_t in_row, std::uint8_t* out,
                     std::size_t out_row) {
    for (std::size_t x = 0; x < k_tile; x += 4)
        for (std::size_t y = 0; y < k_tile; y += 4)
            turn_block(in + y * in_row + x * 4, in_row, out - x * out_row + y * 4, out_row);
}

#if KM_CANVAS_LANES
// Eight rows of eight pixels: pairs of pixels, then pairs of pairs interleaved within each
// 128-bit half, then the halves exchanged.
[[gnu::target("avx2")]] void turn_tile_avx2(const std::uint8_t* in, std::size_t in_row,
                                            std::uint8_t* out, std::size_t out_row) {
    for (std::size_t bx = 0; bx < k_tile; bx += 8) {
        for (std::size_t by = 0; by < k_tile; by += 8) {
            const std::uint8_t* from = in + by * in_row + bx * 4;
            __m256i r[8], t[8];
            for (std::size_t i = 0; i < 8; ++i)
                r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i * in_row));
            for (std::size_t i = 0; i < 8; i += 2) {
                t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
                t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
            }
            // r[4g + c]: in each half k, column 4k + c of rows 4g to 4g + 3.
            for (std::size_t g = 0; g < 8; g += 4) {
                r[g] = _mm256_unpacklo_epi64(t[g], t[g + 2]);
                r[g + 1] = _mm256_unpackhi_epi64(t[g], t[g + 2]);
                r[g + 2] = _mm256_unpacklo_epi64(t[g + 1], t[g + 3]);
                r[g + 3] = _mm256_unpackhi_epi64(t[g + 1], t[g + 3]);
            }
            std::uint8_t* to = out - bx * out_row + by * 4;
            for (std::size_t c = 0; c < 4; ++c) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to - c * out_row),
                                    _mm256_permute2x128_si256(r[c], r[4 + c], 0x20));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(to - (4 + c) * out_row),
                                    _mm256_permute2x128_si256(r[c], r[4 + c], 0x31));
            }
        }
    }
}

// Sixteen rows of sixteen pixels: as with AVX2 within each 128-bit quarter, then the quarters
// of four registers turned as a 4 x 4 block of their own in two rounds of exchanges.
[[gnu::target("avx512f")]] void turn_tile_avx512(const std::uint8_t* in, std::size_t in_row,
                                                 std::uint8_t* out, std::size_t out_row) {
    // (The zero-masking forms: the plain ones start from an undefined register, which the
    // compiler warns of.)
    const __mmask16 all = 0xFFFF;
    const __mmask8 all_64 = 0xFF;
    __m512i r[16], t[16];
    for (std::size_t i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(in + i * in_row);
    for (std::size_t i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_epi32(all, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_epi32(all, r[i], r[i + 1]);
    }
    // r[4g + c]: in each quarter k, column 4k + c of rows 4g to 4g + 3.
    for (std::size_t g = 0; g < 16; g += 4) {
        r[g] = _mm512_maskz_unpacklo_epi64(all_64, t[g], t[g + 2]);
        r[g + 1] = _mm512_maskz_unpackhi_epi64(all_64, t[g], t[g + 2]);
        r[g + 2] = _mm512_maskz_unpacklo_epi64(all_64, t[g + 1], t[g + 3]);
        r[g + 3] = _mm512_maskz_unpackhi_epi64(all_64, t[g + 1], t[g + 3]);
    }
    for (std::size_t c = 0; c < 4; ++c) {
        const __m512i low01 = _mm512_maskz_shuffle_i32x4(all, r[c], r[4 + c], 0x44);
        const __m512i high01 = _mm512_maskz_shuffle_i32x4(all, r[c], r[4 + c], 0xEE);
        const __m512i low23 = _mm512_maskz_shuffle_i32x4(all, r[8 + c], r[12 + c], 0x44);
        const __m512i high23 = _mm512_maskz_shuffle_i32x4(all, r[8 + c], r[12 + c], 0xEE);
        // Column 4k + c of all sixteen rows: quarter k of r[c], r[4 + c], r[8 + c], r[12 + c].
        _mm512_storeu_si512(out - c * out_row, _mm512_maskz_shuffle_i32x4(all, low01, low23, 0x88));
        _mm512_storeu_si512(out - (4 + c) * out_row,
                            _mm512_maskz_shuffle_i32x4(all, low01, low23, 0xDD));
        _mm512_storeu_si512(out - (8 + c) * out_row,
                            _mm512_maskz_shuffle_i32x4(all, high01, high23, 0x88));
        _mm512_storeu_si512(out - (12 + c) * out_row,
                            _mm512_maskz_shuffle_i32x4(all, high01, high23, 0xDD));
    }
}
#endif

using TurnTile = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

std::atomic<VectorPath> canvas_limit{VectorPath::Avx512};

TurnTile tile_turner() {
    switch (canvas_path()) {
#if KM_CANVAS_LANES
        case VectorPath::Avx512:
            return turn_tile_avx512;
        case VectorPath::Avx2:
            return turn_tile_avx2;
#endif
        default:
            return turn_tile_plain;
    }
}

// Turns one screen of 256r × 192r pixels into the canvas, its first column at `column`.
void turn_screen(const std::uint8_t* screen, std::uint8_t* canvas, std::uint32_t r,
                 std::uint32_t column) {
    const TurnTile turn_tile = tile_turner();
    const std::uint32_t width = 256 * r;
    const std::uint32_t height = 192 * r;
    const std::size_t screen_row = std::size_t{width} * 4;
    const std::size_t canvas_row = std::size_t{canvas_width(r)} * 4;
    for (std::uint32_t y = 0; y < height; y += k_tile) {
        for (std::uint32_t x = 0; x < width; x += k_tile) {
            // Screen column x lands on canvas row width − 1 − x.
            turn_tile(screen + y * screen_row + std::size_t{x} * 4, screen_row,
                      canvas + (width - 1 - x) * canvas_row + std::size_t{column + y} * 4,
                      canvas_row);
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

VectorPath canvas_path() {
    static const VectorPath widest = KM_CANVAS_LANES ? widest_vector_path() : VectorPath::Plain;
    return std::min(widest, canvas_limit.load(std::memory_order_relaxed));
}

void limit_canvas_path(VectorPath widest) {
    canvas_limit.store(widest, std::memory_order_relaxed);
}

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
