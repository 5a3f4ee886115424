#include "model/upscale.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace km::model {
namespace {

using Range = tbb::blocked_range<std::uint32_t>;

double lanczos3(double t) {
    if (t == 0) return 1;
    if (std::abs(t) >= 3) return 0;
    const double pt = std::numbers::pi * t;
    return 3 * std::sin(pt) * std::sin(pt / 3) / (pt * pt);
}

// Four channels at once (one pixel), in the compiler's vector types.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

// Values of 0..255 rounded to whole numbers, halves up. From 0.5 on, v + 0.5 in f32 never
// rounds across a whole number; below 0.5 it could (0.49999997 + 0.5 rounds to 1), and the
// answer there is 0 anyway.
Int4 round_half_up(Float4 v) {
    const Float4 half = {0.5f, 0.5f, 0.5f, 0.5f};
    const Int4 rounded = __builtin_convertvector(v + half, Int4);
    return v < half ? Int4{} : rounded;
}

// A premultiplied pixel to RGBA8: colour × 255 / alpha where alpha is above 0.5 (else no
// colour), each clamped to 0..255 and rounded.
void pack(Float4 p, std::uint8_t* out) {
    const float alpha = std::clamp(p[3], 0.0f, 255.0f);
    const float k = alpha > 0.5f ? 255.0f / alpha : 0.0f;
    const Float4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
    Float4 v = p * k;
    v = v < zero ? zero : v;
    v = v > top ? top : v;
    v[3] = alpha;
    const Int4 bytes = round_half_up(v);
    for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(bytes[c]);
}

Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Pixels x to x + N − 1 of a row: the weighted sum of the source rows, taps in order, packed.
template <std::uint32_t N>
void sum_taps(const std::vector<const float*>& sources, const std::vector<Float4>& weights,
              std::uint32_t x, std::uint8_t* dest) {
    Float4 acc[N] = {};
    for (std::size_t t = 0; t < sources.size(); ++t) {
        const float* s = sources[t] + std::size_t{x} * 4;
        for (std::uint32_t k = 0; k < N; ++k) acc[k] += weights[t] * load4(s + 4 * k);
    }
    for (std::uint32_t k = 0; k < N; ++k) pack(acc[k], dest + 4 * (x + k));
}

// A pixel premultiplied: (r·a/255, g·a/255, b·a/255, a), each product exact in f32.
Float4 premultiply4(const std::uint8_t* rgba) {
    const float a = rgba[3];
    Float4 v = Float4{static_cast<float>(rgba[0]), static_cast<float>(rgba[1]),
                      static_cast<float>(rgba[2]), 0} *
               a / 255.0f;
    v[3] = a;
    return v;
}

void premultiply_row(const std::uint8_t* rgba, std::uint32_t count, float* out) {
    for (std::uint32_t i = 0; i < count; ++i, rgba += 4, out += 4) {
        const Float4 v = premultiply4(rgba);
        std::memcpy(out, &v, sizeof v);
    }
}

RgbaImage blank_image(std::uint32_t width, std::uint32_t height) {
    return RgbaImage{width, height, Bytes(std::size_t{width} * height * 4, 0)};
}

std::uint32_t load_pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The mean of four RGBA8 pixels in premultiplied alpha, packed. Where all four are opaque the
// premultiplied values are the bytes themselves and the packed mean is (sum + 2) / 4 in each
// byte (summed two bytes at a time in 16-bit lanes); where all four are transparent it is 0.
// Both shortcuts give the general path's bytes exactly.
void box_mean(const std::array<const std::uint8_t*, 4>& p, std::uint8_t* out) {
    const std::uint32_t a = load_pixel(p[0]), b = load_pixel(p[1]), c = load_pixel(p[2]),
                        d = load_pixel(p[3]);
    if ((a & b & c & d) >> 24 == 0xFF) {
        constexpr std::uint32_t lanes = 0x00FF00FF, round = 0x00020002;
        const std::uint32_t even = (a & lanes) + (b & lanes) + (c & lanes) + (d & lanes) + round;
        const std::uint32_t odd = ((a >> 8) & lanes) + ((b >> 8) & lanes) + ((c >> 8) & lanes) +
                                  ((d >> 8) & lanes) + round;
        const std::uint32_t mean = ((even >> 2) & lanes) | (((odd >> 2) & lanes) << 8);
        std::memcpy(out, &mean, 4);
        return;
    }
    if (((a | b | c | d) >> 24) == 0) {
        std::fill(out, out + 4, 0);
        return;
    }
    const Float4 sum =
        premultiply4(p[0]) + premultiply4(p[1]) + premultiply4(p[2]) + premultiply4(p[3]);
    pack(sum * 0.25f, out);
}

}  // namespace

PassWeights pass_weights(std::uint32_t n, std::uint32_t m, bool wrap) {
    PassWeights w;
    w.ratio = static_cast<double>(n) / static_cast<double>(m);
    w.support = w.ratio > 1 ? 3 * w.ratio : 3;
    w.scale = std::max(w.ratio, 1.0);
    w.first.reserve(std::size_t{m} + 1);
    w.taps.reserve(std::size_t{m} * static_cast<std::size_t>(2 * std::ceil(w.support) + 2));
    const std::int64_t size = n;
    std::vector<double> weights;
    for (std::uint32_t x = 0; x < m; ++x) {
        w.first.push_back(static_cast<std::uint32_t>(w.taps.size()));
        const double centre = (x + 0.5) * w.ratio - 0.5;
        const auto from = static_cast<std::int64_t>(std::floor(centre - w.support));
        const auto to = static_cast<std::int64_t>(std::ceil(centre + w.support));
        weights.clear();
        double sum = 0;
        for (std::int64_t j = from; j <= to; ++j) {
            const double weight = lanczos3((static_cast<double>(j) - centre) / w.scale);
            if (weight == 0) continue;
            const std::int64_t source =
                wrap ? ((j % size) + size) % size : std::clamp<std::int64_t>(j, 0, size - 1);
            w.taps.push_back({j, static_cast<std::uint32_t>(source), 0});
            weights.push_back(weight);
            sum += weight;
        }
        const std::size_t start = w.taps.size() - weights.size();
        for (std::size_t i = 0; i < weights.size(); ++i)
            w.taps[start + i].weight = static_cast<float>(weights[i] / sum);
    }
    w.first.push_back(static_cast<std::uint32_t>(w.taps.size()));
    return w;
}

std::array<float, 4> premultiply_pixel(const std::uint8_t* rgba) {
    const Float4 v = premultiply4(rgba);
    return {v[0], v[1], v[2], v[3]};
}

void pack_pixel(const float* p, std::uint8_t* rgba) {
    pack(load4(p), rgba);
}

RgbaImage resample_image(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                         bool wrap) {
    RgbaImage out = blank_image(width, height);
    if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
    const std::uint32_t n = image.width;
    const std::size_t row = std::size_t{width} * 4;

    // Horizontal pass over every source row, premultiplied as it is read.
    const PassWeights across = pass_weights(n, width, wrap);
    std::vector<float> middle(row * image.height);
    tbb::parallel_for(Range(0, image.height), [&](const Range& rows) {
        std::vector<float> source(std::size_t{n} * 4);
        for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
            premultiply_row(image.pixels.data() + std::size_t{y} * n * 4, n, source.data());
            float* dest = middle.data() + y * row;
            for (std::uint32_t x = 0; x < width; ++x, dest += 4) {
                Float4 acc = {0, 0, 0, 0};
                for (const ResampleTap& tap : across.taps_of(x))
                    acc += tap.weight * load4(source.data() + std::size_t{tap.source} * 4);
                std::memcpy(dest, &acc, sizeof acc);
            }
        }
    });

    // The same pass down every column: done a whole row at a time, each destination row the
    // weighted sum of source rows, which adds the same products in the same order as a
    // horizontal pass over the transposed image would.
    const PassWeights down = pass_weights(image.height, height, wrap);
    tbb::parallel_for(Range(0, height), [&](const Range& rows) {
        std::vector<const float*> sources;
        std::vector<Float4> weights;
        for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
            sources.clear();
            weights.clear();
            for (const ResampleTap& tap : down.taps_of(y)) {
                sources.push_back(middle.data() + std::size_t{tap.source} * row);
                weights.push_back(Float4{tap.weight, tap.weight, tap.weight, tap.weight});
            }
            std::uint8_t* dest = out.pixels.data() + y * row;
            // Eight pixels at a time, their sums kept in registers while the taps go by.
            std::uint32_t x = 0;
            for (; x + 8 <= width; x += 8) sum_taps<8>(sources, weights, x, dest);
            for (; x < width; ++x) sum_taps<1>(sources, weights, x, dest);
        }
    });
    return out;
}

Result<RgbaImage> resample_by_factor(const RgbaImage& image, std::uint32_t factor, bool wrap) {
    const std::uint64_t width = std::uint64_t{image.width} * factor;
    const std::uint64_t height = std::uint64_t{image.height} * factor;
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    if (width > most || height > most)
        return fail("a resampled size of {}x{} is too large", width, height);
    return resample_image(image, static_cast<std::uint32_t>(width),
                          static_cast<std::uint32_t>(height), wrap);
}

std::vector<RgbaImage> mip_chain(RgbaImage image) {
    const bool empty = image.width == 0 || image.height == 0;
    std::vector<RgbaImage> levels;
    levels.push_back(std::move(image));
    if (empty) return levels;
    while (levels.back().width > 1 || levels.back().height > 1) {
        const RgbaImage& above = levels.back();
        const std::uint32_t w = above.width, h = above.height;
        RgbaImage next = blank_image(std::max(w / 2, 1u), std::max(h / 2, 1u));
        tbb::parallel_for(Range(0, next.height), [&](const Range& rows) {
            for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
                const std::uint8_t* row0 = above.pixels.data() + std::size_t{2 * y} * w * 4;
                const std::uint8_t* row1 =
                    above.pixels.data() + std::size_t{std::min(2 * y + 1, h - 1)} * w * 4;
                std::uint8_t* dest = next.pixels.data() + std::size_t{y} * next.width * 4;
                for (std::uint32_t x = 0; x < next.width; ++x, dest += 4) {
                    const std::size_t x0 = std::size_t{2 * x} * 4;
                    const std::size_t x1 = std::size_t{std::min(2 * x + 1, w - 1)} * 4;
                    box_mean({row0 + x0, row0 + x1, row1 + x0, row1 + x1}, dest);
                }
            }
        });
        levels.push_back(std::move(next));
    }
    return levels;
}

}  // namespace km::model
