#pragma once
// Texture resampling for the model renderer: a separable Lanczos-3 resampler to any size and a
// 2 x 2 box mip chain. Both compute in premultiplied alpha, so the colour stored in
// transparent texels never bleeds into their neighbours.
//
// Rows run as parallel loops in the calling thread's task arena; the result does not depend
// on how many threads run them.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "content/font.hpp"
#include "platform/error.hpp"

namespace km::model {

// One tap of a resampling pass: the source pixel `position` (before wrapping or clamping),
// the pixel read for it, and its weight, normalised so that a destination pixel's weights sum
// to 1. Taps of weight exactly 0 are left out.
struct ResampleTap {
    std::int64_t position = 0;
    std::uint32_t source = 0;
    float weight = 0;
};

// The weights of one pass from n to m pixels a row (n, m > 0): ratio r = n / m, support
// 3·r when shrinking (else 3), filter scale max(r, 1); destination pixel x has centre
// (x + 0.5)·r − 0.5 and the taps from floor(centre − support) to ceil(centre + support).
// They depend on the destination pixel only, so a pass computes them once.
struct PassWeights {
    double ratio = 0;
    double support = 0;
    double scale = 0;
    std::vector<std::uint32_t> first;  // m + 1 entries: pixel x has taps[first[x], first[x + 1])
    std::vector<ResampleTap> taps;

    std::span<const ResampleTap> taps_of(std::uint32_t x) const {
        return std::span(taps).subspan(first[x], first[x + 1] - first[x]);
    }
};

// With `wrap` a tap outside the row reads the pixel at its position modulo n, otherwise the
// nearest end pixel.
PassWeights pass_weights(std::uint32_t n, std::uint32_t m, bool wrap);

// An RGBA8 pixel premultiplied, as f32 on the 0..255 scale: (r·a/255, g·a/255, b·a/255, a).
std::array<float, 4> premultiply_pixel(const std::uint8_t* rgba);
// A premultiplied pixel back to RGBA8, rounding halves away from zero; a pixel of alpha 0.5 or
// less keeps no colour.
void pack_pixel(const float* premultiplied, std::uint8_t* rgba);

// The image resampled to width x height (a horizontal pass over every row, then the same pass
// down every column). A source with a side of 0 has nothing to read: the result is then
// transparent.
RgbaImage resample_image(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                         bool wrap);

// The image resampled to (width·factor, height·factor); fails when a side would not fit in
// 32 bits.
Result<RgbaImage> resample_by_factor(const RgbaImage& image, std::uint32_t factor, bool wrap);

// Level 0 (the image) first, each next level half the size of the one above (at least 1), its
// pixels the mean of 2 x 2 pixels of the packed level above, down to 1 x 1. An image with a
// side of 0 is its own only level. (Level 0 is the image given: a caller done with it moves it
// in.)
std::vector<RgbaImage> mip_chain(RgbaImage image);

}  // namespace km::model
