// The framebuffer in the console's BGR555 colours: the n x n reduction of anti-aliasing (and
// the 1 x 1 conversion) eight pixels at a time in vector lanes or pixel by pixel, the point
// sampling to 256 x 192, and the plain conversions both ways.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "render3d/raster3d_internal.hpp"

namespace km {

using namespace raster_detail;

namespace {

// round(clamp(c, 0, 1) * 31), halves away from zero; NaN gives 0.
std::uint16_t unit_to_5bit(float c) {
    // The negated test sends NaN as well as zero and negative values to 0, since every comparison
    // with NaN is false.
    if (!(c > 0.0f)) return 0;
    // Values of 1 and above, +infinity included, saturate at 31.
    if (c >= 1.0f) return 31;
    // std::round takes halves away from zero: c = 0.5 gives 15.5, which becomes 16.
    return static_cast<std::uint16_t>(std::round(c * 31.0f));
}

// The 2 x 2 (or 1 x 1: the conversion to BGR555) reduction of one output row, eight output
// pixels at a time, with the plain path's operations in the same order: the drawn pixels'
// channels summed from 0 in reading order (an undrawn one adds +0, which changes no sum here: no
// sum of these is -0), divided by their count, and rounded to five bits halves away from zero.
// Returns the columns done; the caller does the rest.
using ReduceRows = std::uint64_t (*)(const Rgba* top, const Rgba* bottom, std::uint64_t w,
                                     std::uint16_t* pixels, std::uint8_t* coverages);

#if KM_RASTER_LANES
template <class F, class I, int factor>
[[gnu::always_inline]] inline std::uint64_t reduce_row_lanes(const Rgba* top, const Rgba* bottom,
                                                             std::uint64_t w, std::uint16_t* pixels,
                                                             std::uint8_t* coverages) {
    constexpr int N = sizeof(F) / sizeof(float);
    using masks = ChannelMasks<I>;
    const F zero = F{} + 0.0f, one = zero + 1.0f, half = zero + 0.5f, scale = zero + 31.0f;
    const I none = I{} + 0;
    // Only whole groups of N output columns are done here: w = 253 with N = 8 gives 248, and the
    // caller's plain loop fills columns 248..252.
    const std::uint64_t done = w - w % N;
    // For factor 1 only `top` is read; for factor 2 the caller passes the block's two source rows.
    const Rgba* rows[2] = {top, bottom};
    for (std::uint64_t x = 0; x < done; x += N) {
        F r = zero, g = zero, b = zero;
        I count = none;
        for (int k = 0; k < factor; ++k) {
            // factor * N pixels; of two a row, the even ones are the left of each block, the odd
            // ones the right.
            const Rgba* const row = rows[k];
            F first[4], second[4];
            // For factor 2, the 2N source pixels of N blocks arrive as two loads of N pixels,
            // `first` and `second`.
            load_channels<F, I>(row + factor * x, first);
            if constexpr (factor == 2) load_channels<F, I>(row + 2 * x + N, second);
            for (int side = 0; side < factor; ++side) {
                F red = first[0], green = first[1], blue = first[2], alpha = first[3];
                if constexpr (factor == 2) {
                    // The even lanes of first:second are the left pixels of the N blocks and the
                    // odd lanes the right, so each side adds one pixel per block per row.
                    const I& pick = side == 0 ? masks::evens : masks::odds;
                    red = __builtin_shuffle(first[0], second[0], pick);
                    green = __builtin_shuffle(first[1], second[1], pick);
                    blue = __builtin_shuffle(first[2], second[2], pick);
                    alpha = __builtin_shuffle(first[3], second[3], pick);
                }
                // Comparison lanes are -1 where alpha > 0 and 0 otherwise; a NaN alpha counts as
                // undrawn, as in the plain loop.
                const I drawn = alpha > zero;
                r += drawn ? red : zero;
                g += drawn ? green : zero;
                b += drawn ? blue : zero;
                // Subtracting the -1 lanes adds one to each drawn lane's count.
                count -= drawn;
            }
        }
        // Lanes with no drawn pixel get n = 0, so their c is 0/0 = NaN; they are zeroed at 224 and
        // 227.
        const F n = __builtin_convertvector(count, F);
        I packed = none;
        const F sums[3] = {r, g, b};
        for (int channel = 0; channel < 3; ++channel) {
            const F c = sums[channel] / n;
            // round(c * 31) halves away from zero for 0 < c < 1, exactly: the fraction of a
            // float below 2^23 is exact.
            const F v = c * scale;
            // The conversion truncates toward zero; v lies strictly between 0 and 31 wherever
            // `rounded` is used, so it fits.
            const I whole = __builtin_convertvector(v, I);
            const F fraction = v - __builtin_convertvector(whole, F);
            // The true lanes of (fraction >= half) are -1, so subtracting rounds up: v = 15.5
            // gives whole 15, fraction 0.5, result 16.
            const I rounded = whole - (fraction >= half);
            const I five = c > zero ? (c >= one ? none + 31 : rounded) : none;
            packed |= five << (5 * channel);
        }
        // Bit 15 marks lanes with at least one drawn pixel; lanes without one become 0 altogether,
        // matching the plain path.
        packed = count != 0 ? packed | 0x8000 : none;
        const Halves8 out = __builtin_convertvector(packed, Halves8);
        // Coverage is count * 16 / factor²: a 2 x 2 block with 3 drawn pixels gives 12, and a
        // drawn pixel at factor 1 gives 16.
        const Bytes8 cover = __builtin_convertvector(count * (16 / (factor * factor)), Bytes8);
        // Unaligned stores of the eight results; output rows need not be aligned.
        std::memcpy(pixels + x, &out, sizeof(out));
        std::memcpy(coverages + x, &cover, sizeof(cover));
    }
    return done;
}

template <int factor>
[[gnu::target("arch=x86-64-v4")]] std::uint64_t reduce_row_avx512(const Rgba* top,
                                                                  const Rgba* bottom,
                                                                  std::uint64_t w,
                                                                  std::uint16_t* pixels,
                                                                  std::uint8_t* coverages) {
    // Same kernel body as the AVX2 one; only the target ISA the compiler builds it for differs.
    return reduce_row_lanes<Floats8, Ints8, factor>(top, bottom, w, pixels, coverages);
}

template <int factor>
[[gnu::target("avx2")]] std::uint64_t reduce_row_avx2(const Rgba* top, const Rgba* bottom,
                                                      std::uint64_t w, std::uint16_t* pixels,
                                                      std::uint8_t* coverages) {
    return reduce_row_lanes<Floats8, Ints8, factor>(top, bottom, w, pixels, coverages);
}
#endif

// The vector kernel of an n x n reduction, where there is one (n = 1 or 2).
ReduceRows reduce_rows_lanes(std::uint64_t factor) {
    // Other factors have no vector kernel and go through the plain loop alone.
    if (factor != 1 && factor != 2) return nullptr;
    switch (raster_path()) {
#if KM_RASTER_LANES
        case VectorPath::Avx512:
            return factor == 1 ? reduce_row_avx512<1> : reduce_row_avx512<2>;
        case VectorPath::Avx2:
            return factor == 1 ? reduce_row_avx2<1> : reduce_row_avx2<2>;
#endif
        default:
            return nullptr;
    }
}

}  // namespace

void raster_detail::reduce_rows(const Framebuffer& framebuffer, std::uint64_t first_row,
                                std::uint64_t factor, std::uint64_t y0, std::uint64_t y1,
                                DownsampledImage& out) {
    const std::uint64_t w = framebuffer.width / factor;
    const ReduceRows reduce = reduce_rows_lanes(factor);
    const auto source_row = [&](std::uint64_t row) {
        // Source rows are relative to `first_row`, so the framebuffer must hold rows factor * y0
        // to factor * y1 - 1 of the image.
        return framebuffer.colour.data() + (row - first_row) * framebuffer.width;
    };
    for (std::uint64_t y = y0; y < y1; ++y) {
        std::uint64_t x = 0;
        // For factor 1 both rows passed are the same row; for factor 2 the second is the row
        // below.
        if (reduce)
            x = reduce(source_row(factor * y), source_row(factor * y + factor - 1), w,
                       out.pixels.data() + y * w, out.coverage.data() + y * w);
        // Finishes the columns the kernel left, or the whole row when there is no kernel.
        for (; x < w; ++x) {
            float r = 0, g = 0, b = 0;
            std::uint64_t count = 0;
            for (std::uint64_t dy = 0; dy < factor; ++dy) {
                const Rgba* row = source_row(y * factor + dy) + x * factor;
                for (std::uint64_t dx = 0; dx < factor; ++dx) {
                    // Undrawn pixels (alpha not above 0, NaN included) add nothing to the sums or
                    // the count.
                    if (!(row[dx][3] > 0.0f)) continue;
                    r += row[dx][0];
                    g += row[dx][1];
                    b += row[dx][2];
                    ++count;
                }
            }
            std::uint16_t pixel = 0;
            std::uint8_t coverage = 0;
            if (count != 0) {
                const float n = static_cast<float>(count);
                // Alpha 1 makes bgr555_from_rgba set bit 15, with the same rounding the lane path
                // reproduces.
                pixel = bgr555_from_rgba({r / n, g / n, b / n, 1.0f});
                // Integer division rounds down: factor 3 with 5 drawn pixels gives 80 / 9 = 8.
                coverage = static_cast<std::uint8_t>(count * 16 / (factor * factor));
            }
            out.pixels[y * w + x] = pixel;
            out.coverage[y * w + x] = coverage;
        }
    }
}

std::uint16_t bgr555_from_rgba(const Rgba& colour) {
    // A colour whose alpha is not above 0 gives 0 whatever its channels are.
    if (!(colour[3] > 0.0f)) return 0;
    return static_cast<std::uint16_t>(unit_to_5bit(colour[0]) | unit_to_5bit(colour[1]) << 5 |
                                      unit_to_5bit(colour[2]) << 10 | 0x8000);
}

std::vector<std::uint16_t> collect_bgr555(std::span<const Rgba> colours) {
    std::vector<std::uint16_t> out(colours.size());
    for (std::size_t i = 0; i < colours.size(); ++i) out[i] = bgr555_from_rgba(colours[i]);
    return out;
}

std::vector<std::uint16_t> framebuffer_to_bgr555_full(const Framebuffer& framebuffer) {
    return collect_bgr555(framebuffer.colour);
}

std::vector<std::uint16_t> framebuffer_to_bgr555(const Framebuffer& framebuffer) {
    // The output is always 256 x 192; pixels not sampled stay 0.
    std::vector<std::uint16_t> out(256 * 192, 0);
    // For a width of 768, e = 3 and middle = 1, so output pixel (x, y) comes from image pixel (3x
    // + 1, 3y + 1).
    const std::uint64_t e = framebuffer.width / 256;
    const std::uint64_t middle = e / 2;
    for (std::uint64_t y = 0; y < 192; ++y) {
        const std::uint64_t row = e * y + middle;
        // Stops at the first sampled row past the framebuffer's height.
        if (row >= framebuffer.height) break;
        for (std::uint64_t x = 0; x < 256; ++x) {
            const std::uint64_t col = e * x + middle;
            if (col >= framebuffer.width) break;
            out[y * 256 + x] = bgr555_from_rgba(framebuffer.colour[row * framebuffer.width + col]);
        }
    }
    return out;
}

DownsampledImage downsample_framebuffer(const Framebuffer& framebuffer, std::uint64_t factor) {
    DownsampledImage out;
    downsample_framebuffer(framebuffer, factor, out);
    return out;
}

void downsample_framebuffer(const Framebuffer& framebuffer, std::uint64_t factor,
                            DownsampledImage& out) {
    // A factor of 0 gives an empty image rather than dividing by zero.
    if (factor == 0) {
        out.pixels.clear();
        out.coverage.clear();
        return;
    }
    // Integer division drops the partial blocks at the right and bottom edges.
    const std::uint64_t w = framebuffer.width / factor, h = framebuffer.height / factor;
    out.pixels.resize(w * h);
    out.coverage.resize(w * h);
    // Images of up to 256 x 192 output pixels are reduced on the calling thread; larger ones go to
    // the worker pool.
    if (w * h <= 256 * 192) {
        reduce_rows(framebuffer, 0, factor, 0, h, out);
    } else {
        // Grain size 8 keeps ranges from being split below eight rows; each range writes only its
        // own output rows.
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, h, 8),
                          [&](const tbb::blocked_range<std::uint64_t>& r) {
                              // first_row is 0 because this framebuffer holds the whole image.
                              reduce_rows(framebuffer, 0, factor, r.begin(), r.end(), out);
                          });
    }
}

std::vector<Rgba> bgr555_to_rgba(std::span<const std::uint16_t> pixels) {
    std::vector<Rgba> out(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        out[i] = bgr555_rgba(pixels[i], (pixels[i] & 0x8000) ? 1.0f : 0.0f);
    return out;
}

}  // namespace km
