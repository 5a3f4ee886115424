/*
 * Upscales textures and 2D planes held as float RGBA pictures. Colour is first bled into
 * transparent texels, then the picture is optionally denoised with a bilateral filter, enlarged by
 * an edge-adaptive 12-tap filter, and sharpened. Each pass follows the picture's repeat and mirror
 * modes for reads outside the picture. Wrapper and wrap_coord bring every neighbour coordinate
 * back inside, add_sat keeps the offsets from overflowing, and column offsets are tabulated once
 * per call. Each pass reads only its input and writes a new image row by row in parallel. BGR555
 * planes enter through bgr555_image and leave repacked with bit 15 set, while textures take their
 * wrap modes from the texture parameter and are enlarged 4 times.
 */
#include "render3d/upscale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

namespace km {
namespace {

// Every pass hands one row of its output to the pool of the calling thread.
template <class RowFn>
void for_each_row(std::uint64_t rows, const RowFn& row) {
    // Rows may run on any pool thread, so a row function must write only its own output row.
    tbb::parallel_for(std::uint64_t{0}, rows, [&](std::uint64_t y) { row(y); });
}

// Clamp to 0..1 that also turns NaN into 0.
float clamp01(float x) {
    return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;
}

// Saturating float-to-int32; NaN gives 0.
std::int32_t to_i32(float x) {
    if (std::isnan(x)) return 0;
    // 2147483648.0f is 2^31. A float can't hold the largest int32 exactly, so the upper test uses
    // >= 2^31.
    if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(x);
}

std::int32_t add_sat(std::int32_t a, std::int32_t b) {
    // Summed in 64 bits and clamped, so offsetting a coordinate near the int32 limits can't
    // overflow.
    const std::int64_t sum = std::int64_t{a} + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Coordinates of one picture brought back into it by its wrap modes.
struct Wrapper {
    std::int32_t width, height;
    bool repeat_x, mirror_x, repeat_y, mirror_y;

    Wrapper(const FloatImage& image, WrapModes wrap)
        : width(static_cast<std::int32_t>(image.width)),
          height(static_cast<std::int32_t>(image.height)),
          repeat_x(wrap & kWrapRepeatX),
          mirror_x(wrap & kWrapMirrorX),
          repeat_y(wrap & kWrapRepeatY),
          mirror_y(wrap & kWrapMirrorY) {}

    // Each axis has its own repeat and mirror flags; without repeat the coordinate is clamped to
    // the edge.
    std::int32_t x(std::int32_t c) const { return wrap_coord(c, width, repeat_x, mirror_x); }
    std::int32_t y(std::int32_t c) const { return wrap_coord(c, height, repeat_y, mirror_y); }
    const Rgba* row(const FloatImage& image, std::int32_t cy) const {
        // Returns the start of the wrapped row, so callers index it with a column that is already
        // wrapped.
        return image.pixels.data() +
               static_cast<std::size_t>(y(cy)) * static_cast<std::size_t>(width);
    }
    std::size_t index(std::int32_t cx, std::int32_t cy) const {
        return static_cast<std::size_t>(y(cy)) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x(cx));
    }
};

// The wrapped column at offset `dx` of every column.
std::vector<std::int32_t> wrapped_columns(const Wrapper& wrapper, std::int32_t dx) {
    // Tabulated once per call so inner loops look columns up instead of wrapping each pixel.
    // Example: width 8, clamped, dx = -2 gives 0, 0, 0, 1, 2, 3, 4, 5.
    std::vector<std::int32_t> columns(static_cast<std::size_t>(std::max(wrapper.width, 0)));
    for (std::int32_t x = 0; x < wrapper.width; ++x)
        columns[static_cast<std::size_t>(x)] = wrapper.x(add_sat(x, dx));
    return columns;
}

FloatImage blank_like(std::uint64_t width, std::uint64_t height) {
    FloatImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(width * height);
    return out;
}

float rgb_round31(float x) {
    // Clamps before scaling, so 1.2 rounds to 31 and NaN to 0.
    return std::round(clamp01(x) * 31.0f);
}

}  // namespace

FloatImage bgr555_image(std::uint64_t width, std::uint64_t height,
                        std::span<const std::uint16_t> pixels) {
    FloatImage image = blank_like(width, height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        // Pixels past the supplied list count as 0, which is transparent black.
        const std::uint16_t v = i < pixels.size() ? pixels[i] : 0;
        // Bit 15 becomes alpha 1 or 0; the colour is kept for transparent words too.
        image.pixels[i] = bgr555_rgba(v, (v & 0x8000) ? 1.0f : 0.0f);
    }
    return image;
}

std::vector<std::uint8_t> collect_rgba8_bytes(const FloatImage& image) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(image.pixels.size() * 4);
    for (const Rgba& pixel : image.pixels) {
        for (float x : pixel) {
            // fmax drops NaN, so NaN ends as 0.
            const float v = x > 1.0f ? 255.0f : std::round(std::fmax(x, 0.0f) * 255.0f);
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return bytes;
}

UpscalePair upscale_mode_pair(UpscaleMode mode) {
    // Mode 0 gives sharpness 0.25 and no denoise, mode 1 gives 1 and 0.5, and every other value 2
    // and 1. fsr_rcas turns sharpness s into strength 2^-s, so 0.25 sharpens most (about 0.84) and
    // 2 least (0.25).
    switch (mode) {
        case 0:
            return {0.25f, 0.0f};
        case 1:
            return {1.0f, 0.5f};
        default:
            return {2.0f, 1.0f};
    }
}

UpscaleParams with_texture_upscaling(UpscaleParams params, UpscaleMode mode) {
    const UpscalePair pair = upscale_mode_pair(mode);
    params.texture_sharpness = pair.sharpness;
    params.texture_denoise = pair.denoise;
    return params;
}

UpscaleParams with_background_upscaling(UpscaleParams params, UpscaleMode mode) {
    const UpscalePair pair = upscale_mode_pair(mode);
    params.background_sharpness = pair.sharpness;
    params.background_denoise = pair.denoise;
    return params;
}

WrapModes texture_wrap_modes(std::uint32_t param) {
    WrapModes wrap = 0;
    // Mirror is set from the flip bit even without repeat; wrap_coord then ignores it and clamps.
    if (param & (1u << 16)) wrap |= kWrapRepeatX;
    if (param & (1u << 18)) wrap |= kWrapMirrorX;
    if (param & (1u << 17)) wrap |= kWrapRepeatY;
    if (param & (1u << 19)) wrap |= kWrapMirrorY;
    return wrap;
}

std::int32_t wrap_coord(std::int32_t c, std::int32_t size, bool repeat, bool mirror) {
    if (size < 1) return 0;
    if (repeat) {
        // With mirror the period is twice the size and its second half is reflected. Example, size
        // 8: c = 9 gives 16 - 1 - 9 = 6, and c = -1 becomes 15, then 0. Without mirror, c = -1
        // gives 7.
        const std::int64_t period = mirror ? 2 * std::int64_t{size} : std::int64_t{size};
        std::int64_t m = std::int64_t{c} % period;
        if (m < 0) m += period;
        if (m >= size) m = 2 * std::int64_t{size} - 1 - m;
        return static_cast<std::int32_t>(m);
    }
    return std::clamp(c, 0, size - 1);
}

void bleed_alpha(FloatImage& image, WrapModes wrap) {
    const Wrapper wrapper(image, wrap);
    if (wrapper.width < 1 || wrapper.height < 1) return;
    const std::size_t count = image.pixels.size();
    std::vector<std::uint8_t> opaque(count);
    // Only alpha above 0 counts as a colour source; the mask grows as passes fill texels.
    for (std::size_t i = 0; i < count; ++i) opaque[i] = image.pixels[i][3] > 0.0f;

    static constexpr std::int32_t offsets[8][2] = {{1, 0}, {-1, 0},  {0, 1},  {0, -1},
                                                   {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
    struct Fill {
        std::size_t index;
        float r, g, b;
    };
    std::vector<Fill> fills;
    // At most 8 passes, so colour spreads up to 8 texels into a transparent area, one ring per
    // pass, diagonals included.
    for (int pass = 0; pass < 8; ++pass) {
        fills.clear();
        for (std::int32_t y = 0; y < wrapper.height; ++y) {
            for (std::int32_t x = 0; x < wrapper.width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * wrapper.width + x;
                if (opaque[i]) continue;
                float r = 0, g = 0, b = 0;
                int found = 0;
                for (const auto& offset : offsets) {
                    const std::size_t n =
                        wrapper.index(add_sat(x, offset[0]), add_sat(y, offset[1]));
                    if (!opaque[n]) continue;
                    r += image.pixels[n][0];
                    g += image.pixels[n][1];
                    b += image.pixels[n][2];
                    ++found;
                }
                if (found > 0) {
                    const float f = static_cast<float>(found);
                    // Fills are gathered first and applied after the scan, so a texel filled in
                    // this pass feeds its neighbours only from the next pass.
                    fills.push_back({i, r / f, g / f, b / f});
                }
            }
        }
        // Ends early once no transparent texel has a filled neighbour, as in a fully opaque or
        // fully transparent picture.
        if (fills.empty()) return;
        for (const Fill& fill : fills) {
            // Alpha stays 0 and only the colour changes, so later filters blend neighbouring
            // colour into edges instead of the black of (0, 0, 0, 0) texels.
            image.pixels[fill.index] = {fill.r, fill.g, fill.b, 0.0f};
            opaque[fill.index] = 1;
        }
    }
}

FloatImage denoise_image(const FloatImage& image, float denoise, WrapModes wrap) {
    const Wrapper wrapper(image, wrap);
    FloatImage out = blank_like(image.width, image.height);
    const float s = denoise > 0.0f ? std::min(denoise, 1.0f) : 0.0f;  // NaN counts as 0
    // The range sigma grows from 0.02 to 0.12 with strength. At strength 1, k = -0.5 / 0.0144 ≈
    // -34.7, so a 0.1 difference in one channel weighs exp(-0.347) ≈ 0.71 of a match.
    const float sigma = 0.02f + 0.1f * s;
    const float k = -0.5f / (sigma * sigma);
    float spatial[5][5];
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            spatial[dy + 2][dx + 2] = std::exp(-static_cast<float>(dx * dx + dy * dy) / 4.5f);

    std::vector<std::int32_t> columns[5];
    for (std::int32_t dx = -2; dx <= 2; ++dx) columns[dx + 2] = wrapped_columns(wrapper, dx);

    for_each_row(image.height, [&](std::uint64_t row) {
        const auto y = static_cast<std::int32_t>(row);
        const Rgba* lines[5];
        for (std::int32_t dy = -2; dy <= 2; ++dy)
            lines[dy + 2] = wrapper.row(image, add_sat(y, dy));
        for (std::int32_t x = 0; x < wrapper.width; ++x) {
            const Rgba& c = image.at(static_cast<std::uint64_t>(x), row);
            float sum_r = 0, sum_g = 0, sum_b = 0, sum_w = 0;
            for (std::int32_t dy = -2; dy <= 2; ++dy) {
                for (std::int32_t dx = -2; dx <= 2; ++dx) {
                    const Rgba& n = lines[dy + 2][columns[dx + 2][static_cast<std::size_t>(x)]];
                    const float dr = n[0] - c[0], dg = n[1] - c[1], db = n[2] - c[2];
                    // The centre tap always weighs 1, so sum_w is at least 1 and the division
                    // below is defined for finite input.
                    const float w =
                        spatial[dy + 2][dx + 2] * std::exp(k * (dr * dr + dg * dg + db * db));
                    sum_r += w * n[0];
                    sum_g += w * n[1];
                    sum_b += w * n[2];
                    sum_w += w;
                }
            }
            // Alpha is copied unchanged; only colour is smoothed.
            out.at(static_cast<std::uint64_t>(x), row) = {sum_r / sum_w, sum_g / sum_w,
                                                          sum_b / sum_w, c[3]};
        }
    });
    return out;
}

FloatImage fsr_easu(const FloatImage& image, std::uint32_t scale, WrapModes wrap) {
    // A scale of 0 is treated as 1, which gives a filtered copy at the same size.
    scale = std::max<std::uint32_t>(scale, 1);
    const Wrapper wrapper(image, wrap);
    FloatImage out = blank_like(image.width * scale, image.height * scale);
    const float inv = 1.0f / static_cast<float>(scale);

    // Tap offsets in the order their weights are accumulated: b c i j f e k l h g o n.
    static constexpr std::int32_t taps[12][2] = {{0, -1}, {1, -1}, {-1, 1}, {0, 1}, {0, 0}, {-1, 0},
                                                 {1, 1},  {2, 1},  {2, 0},  {1, 0}, {1, 2}, {0, 2}};
    static constexpr float tap_x[12] = {0, 1, -1, 0, 0, -1, 1, 2, 2, 1, 1, 0};
    static constexpr float tap_y[12] = {-1, -1, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2};

    // The horizontal position of every output column, worked out once per call.
    struct Column {
        float pp;
        std::int32_t taps[4];
    };
    std::vector<Column> columns(out.width);
    for (std::uint64_t ox = 0; ox < out.width; ++ox) {
        // Maps the output pixel centre into source space. Example, scale 4, ox = 0: 0.125 - 0.5 =
        // -0.375, so fx = -1, pp = 0.625, and the four columns are -2 to 1 before wrapping.
        const float px = (static_cast<float>(ox) + 0.5f) * inv - 0.5f;
        const float fx_floor = std::floor(px);
        Column& column = columns[ox];
        column.pp = px - fx_floor;
        const std::int32_t fx = to_i32(fx_floor);
        for (int c = 0; c < 4; ++c) column.taps[c] = wrapper.x(add_sat(fx, c - 1));
    }

    for_each_row(out.height, [&](std::uint64_t oy) {
        const float py = (static_cast<float>(oy) + 0.5f) * inv - 0.5f;
        const float fy_floor = std::floor(py);
        const float ppy = py - fy_floor;
        const std::int32_t fy = to_i32(fy_floor);
        const Rgba* rows[4];
        for (int r = 0; r < 4; ++r)
            rows[r] =
                image.pixels.data() + static_cast<std::size_t>(wrapper.y(add_sat(fy, r - 1))) *
                                          static_cast<std::size_t>(wrapper.width);

        // Pixels and lumas of the 4 x 4 neighbourhood, indexed [dy + 1][dx + 1]; the four
        // corners are not taps and stay unread. Neighbouring output pixels of one source texel
        // share them.
        const Rgba* tap[4][4] = {};
        float luma[4][4] = {};
        float tap_r[12] = {}, tap_g[12] = {}, tap_b[12] = {};
        const std::int32_t* fetched = nullptr;
        for (std::uint64_t ox = 0; ox < out.width; ++ox) {
            const float ppx = columns[ox].pp;
            const std::int32_t* cols = columns[ox].taps;
            // Taps are fetched again only when the wrapped columns change, so output pixels over
            // the same source texel share one fetch. Columns are compared by value because each
            // column owns its own array.
            if (fetched == nullptr || !std::equal(cols, cols + 4, fetched)) {
                for (int i = 0; i < 12; ++i) {
                    const int cx = taps[i][0] + 1, cy = taps[i][1] + 1;
                    const Rgba& p = rows[cy][cols[cx]];
                    tap[cy][cx] = &p;
                    luma[cy][cx] = 0.5f * p[0] + p[1] + 0.5f * p[2];
                    tap_r[i] = p[0];
                    tap_g[i] = p[1];
                    tap_b[i] = p[2];
                }
                fetched = cols;
            }

            // Direction and edge length from the four inner taps f, g, j, k.
            float dir_x = 0, dir_y = 0, len = 0;
            // Bilinear weights of the four inner taps at the output position, used to blend their
            // gradient estimates.
            const float weights[4] = {(1 - ppx) * (1 - ppy), ppx * (1 - ppy), (1 - ppx) * ppy,
                                      ppx * ppy};
            static constexpr int inner[4][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};
            for (int q = 0; q < 4; ++q) {
                const int cx = inner[q][0], cy = inner[q][1];
                const float w = weights[q];
                const float centre = luma[cy][cx];
                const float left = luma[cy][cx - 1], right = luma[cy][cx + 1];
                const float up = luma[cy - 1][cx], down = luma[cy + 1][cx];

                const float dx = right - left;
                const float mx = std::max(std::fabs(right - centre), std::fabs(centre - left));
                // Edge strength is the full gradient over the larger one-sided step, squared. A
                // ramp 0, 0.5, 1 gives 1, and a single-pixel spike 0, 1, 0 gives 0 because its
                // steps cancel.
                float lx = mx > 0 ? std::min(std::fabs(dx) / mx, 1.0f) : 0.0f;
                lx *= lx;
                dir_x += dx * w;
                len += lx * w;

                const float dy = down - up;
                const float my = std::max(std::fabs(down - centre), std::fabs(centre - up));
                float ly = my > 0 ? std::min(std::fabs(dy) / my, 1.0f) : 0.0f;
                ly *= ly;
                dir_y += dy * w;
                len += ly * w;
            }

            const float dir2 = dir_x * dir_x + dir_y * dir_y;
            // A nearly flat neighbourhood has no reliable direction, so the filter falls back to
            // horizontal.
            if (dir2 < 1.0f / 32768.0f) {
                dir_x = 1;
                dir_y = 0;
            } else {
                const float length = std::sqrt(dir2);
                dir_x /= length;
                dir_y /= length;
            }

            len = 0.5f * len;
            len *= len;
            const float stretch =
                (dir_x * dir_x + dir_y * dir_y) / std::max(std::fabs(dir_x), std::fabs(dir_y));
            // Stronger edges stretch the kernel along the direction up to that factor and squeeze
            // it across down to half. lob shrinks from 0.5 to 0.21, and clp caps the distance at 1
            // / lob.
            const float len2_x = 1 + (stretch - 1) * len;
            const float len2_y = 1 - 0.5f * len;
            const float lob = 0.5f - 0.29f * len;
            const float clp = 1 / lob;

            float sum_r = 0, sum_g = 0, sum_b = 0, sum_w = 0;
#pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                const float off_x = tap_x[i] - ppx;
                const float off_y = tap_y[i] - ppy;
                const float vx = (off_x * dir_x + off_y * dir_y) * len2_x;
                const float vy = (off_y * dir_x - off_x * dir_y) * len2_y;
                const float d = std::min(vx * vx + vy * vy, clp);
                const float wa = lob * d - 1;
                const float wb = 0.4f * d - 1;
                // A polynomial windowed kernel: 1 at d = 0 and negative for 1 < d < 4, with d
                // already capped at clp.
                const float w = (wa * wa) * (1.5625f * (wb * wb) - 0.5625f);
                sum_r += w * tap_r[i];
                sum_g += w * tap_g[i];
                sum_b += w * tap_b[i];
                sum_w += w;
            }

            const Rgba& f = *tap[1][1];
            const Rgba& g = *tap[1][2];
            const Rgba& j = *tap[2][1];
            const Rgba& k = *tap[2][2];
            Rgba result;
            const float sums[3] = {sum_r, sum_g, sum_b};
            for (int ch = 0; ch < 3; ++ch) {
                const float lo = std::min(std::min(f[ch], g[ch]), std::min(j[ch], k[ch]));
                const float hi = std::max(std::max(f[ch], g[ch]), std::max(j[ch], k[ch]));
                const float v = sums[ch] / sum_w;
                // Clamping to the range of the four inner taps removes the over- and undershoot
                // that the negative lobes cause.
                result[ch] = v > lo ? (v < hi ? v : hi) : lo;
            }
            const float top = f[3] + (g[3] - f[3]) * ppx;
            const float bottom = j[3] + (k[3] - j[3]) * ppx;
            // Alpha is interpolated plainly bilinearly, so the edge-adaptive weights never change
            // coverage.
            result[3] = top + (bottom - top) * ppy;
            out.at(ox, oy) = result;
        }
    });
    return out;
}

FloatImage fsr_rcas(const FloatImage& image, float sharpness, WrapModes wrap) {
    const Wrapper wrapper(image, wrap);
    FloatImage out = blank_like(image.width, image.height);
    // Sharpness 0 gives full strength 1, and each added unit halves it.
    const float con = std::exp2(-sharpness);
    const std::vector<std::int32_t> lefts = wrapped_columns(wrapper, -1);
    const std::vector<std::int32_t> rights = wrapped_columns(wrapper, 1);

    for_each_row(image.height, [&](std::uint64_t row) {
        const auto y = static_cast<std::int32_t>(row);
        const Rgba* line = image.pixels.data() + row * image.width;
        const Rgba* above = wrapper.row(image, add_sat(y, -1));
        const Rgba* below = wrapper.row(image, add_sat(y, 1));
        for (std::int32_t x = 0; x < wrapper.width; ++x) {
            const Rgba& centre = line[x];
            const Rgba& up = above[x];
            const Rgba& left = line[lefts[static_cast<std::size_t>(x)]];
            const Rgba& right = line[rights[static_cast<std::size_t>(x)]];
            const Rgba& down = below[x];

            float lobe = -std::numeric_limits<float>::infinity();
            for (int ch = 0; ch < 3; ++ch) {
                const float mn =
                    std::min(std::min(up[ch], left[ch]), std::min(right[ch], down[ch]));
                const float mx =
                    std::max(std::max(up[ch], left[ch]), std::max(right[ch], down[ch]));
                const float hit_min = -mn / std::max(4 * mx, 1e-6f);
                // hit_min and hit_max estimate how negative the lobe may go before the neighbours
                // push a channel below 0 or above 1. The 1e-6 bounds keep the divisors away from
                // zero.
                const float hit_max = (1 - mx) / std::min(4 * mn - 4, -1e-6f);
                lobe = std::max(lobe, std::max(hit_min, hit_max));
            }
            lobe = std::min(lobe, 0.0f);
            // Held between -0.1875 and 0 before scaling, so 4 * lobe + 1 stays at least 0.25 and
            // the result is a normalised weighted sum.
            lobe = std::max(lobe, -0.1875f);
            lobe *= con;

            Rgba result;
            for (int ch = 0; ch < 3; ++ch) {
                const float sum = up[ch] + left[ch] + right[ch] + down[ch];
                result[ch] = clamp01((lobe * sum + centre[ch]) / (4 * lobe + 1));
            }
            result[3] = centre[3];
            out.at(static_cast<std::uint64_t>(x), row) = result;
        }
    });
    return out;
}

FloatImage fsr_upscale_image(const FloatImage& image, std::uint32_t scale, WrapModes wrap,
                             float sharpness, float denoise) {
    FloatImage work = image;
    // Bleeding comes first so that every later pass reads colour, not black, at transparent
    // texels.
    bleed_alpha(work, wrap);
    // Written so that NaN skips the pass too.
    if (denoise > 0.0f) work = denoise_image(work, denoise, wrap);
    work = fsr_easu(work, scale, wrap);
    return fsr_rcas(work, sharpness, wrap);
}

std::vector<std::uint32_t> fsr_upscale_bgr555(std::uint64_t width, std::uint64_t height,
                                              std::span<const std::uint16_t> pixels,
                                              std::uint32_t scale, float sharpness, float denoise) {
    const FloatImage image = bgr555_image(width, height, pixels);
    const FloatImage up = fsr_upscale_image(image, scale, kPlaneWrap, sharpness, denoise);
    std::vector<std::uint32_t> words;
    words.reserve(up.pixels.size());
    for (const Rgba& p : up.pixels) {
        const auto r = static_cast<std::uint32_t>(rgb_round31(p[0]));
        const auto g = static_cast<std::uint32_t>(rgb_round31(p[1]));
        const auto b = static_cast<std::uint32_t>(rgb_round31(p[2]));
        // Every word gets bit 15; the alpha from the upscale is dropped.
        words.push_back(r | g << 5 | b << 10 | 0x8000);
    }
    return words;
}

FloatImage fsr_upscale_rgba(const FloatImage& image, std::uint32_t texture_param, float sharpness,
                            float denoise) {
    // Textures are always enlarged 4 times, with wrap modes from the texture's repeat and flip
    // bits.
    return fsr_upscale_image(image, 4, texture_wrap_modes(texture_param), sharpness, denoise);
}

}  // namespace km
