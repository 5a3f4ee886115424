#include "model/upscale.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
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

// x·a/255 for a byte of colour and its alpha; exact (and cheap) for the usual alphas 0 and 255.
float premultiplied(std::uint8_t value, std::uint8_t alpha) {
    if (alpha == 255) return value;
    if (alpha == 0) return 0;
    return static_cast<float>(value) * static_cast<float>(alpha) / 255.0f;
}

// Rounds a value of 0..255 to the nearest byte, halves up. The sum is formed in double, where
// it is exact: in f32, 0.49999997 + 0.5 would round up to 1.
std::uint8_t round_byte(float value) {
    return static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(value) + 0.5));
}

void premultiply_row(const std::uint8_t* rgba, std::uint32_t count, float* out) {
    for (std::uint32_t i = 0; i < count; ++i, rgba += 4, out += 4) {
        const std::uint8_t a = rgba[3];
        out[0] = premultiplied(rgba[0], a);
        out[1] = premultiplied(rgba[1], a);
        out[2] = premultiplied(rgba[2], a);
        out[3] = a;
    }
}

void pack_row(const float* pixels, std::uint32_t count, std::uint8_t* out) {
    for (std::uint32_t i = 0; i < count; ++i) pack_pixel(pixels + 4 * i, out + 4 * i);
}

RgbaImage blank_image(std::uint32_t width, std::uint32_t height) {
    return RgbaImage{width, height, Bytes(std::size_t{width} * height * 4, 0)};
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
    std::array<float, 4> out{};
    premultiply_row(rgba, 1, out.data());
    return out;
}

void pack_pixel(const float* p, std::uint8_t* rgba) {
    const float alpha = std::clamp(p[3], 0.0f, 255.0f);
    const float k = alpha > 0.5f ? 255.0f / alpha : 0.0f;
    for (int c = 0; c < 3; ++c) rgba[c] = round_byte(std::clamp(p[c] * k, 0.0f, 255.0f));
    rgba[3] = round_byte(alpha);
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
                float acc[4] = {0, 0, 0, 0};
                for (const ResampleTap& tap : across.taps_of(x)) {
                    const float* s = source.data() + std::size_t{tap.source} * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += tap.weight * s[c];
                }
                for (int c = 0; c < 4; ++c) dest[c] = acc[c];
            }
        }
    });

    // The same pass down every column: done a whole row at a time, each destination row the
    // weighted sum of source rows, which adds the same products in the same order as a
    // horizontal pass over the transposed image would.
    const PassWeights down = pass_weights(image.height, height, wrap);
    tbb::parallel_for(Range(0, height), [&](const Range& rows) {
        std::vector<float> acc(row);
        for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (const ResampleTap& tap : down.taps_of(y)) {
                const float* s = middle.data() + std::size_t{tap.source} * row;
                const float w = tap.weight;
                for (std::size_t i = 0; i < row; ++i) acc[i] += w * s[i];
            }
            pack_row(acc.data(), width, out.pixels.data() + y * row);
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

std::vector<RgbaImage> mip_chain(const RgbaImage& image) {
    std::vector<RgbaImage> levels{image};
    if (image.width == 0 || image.height == 0) return levels;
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
                    const std::uint8_t* p[4] = {row0 + x0, row0 + x1, row1 + x0, row1 + x1};
                    float sum[4] = {0, 0, 0, 0};
                    for (const std::uint8_t* q : p) {
                        const std::array<float, 4> v = premultiply_pixel(q);
                        for (int c = 0; c < 4; ++c) sum[c] += v[c];
                    }
                    for (float& s : sum) s *= 0.25f;
                    pack_pixel(sum, dest);
                }
            }
        });
        levels.push_back(std::move(next));
    }
    return levels;
}

}  // namespace km::model
