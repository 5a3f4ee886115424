/*
 * Checks the upscaling pipeline against expectations worked out inside the test. The `Reference`
 * struct recomputes EASU and RCAS per pixel in double precision, and the library output must match
 * it to within 2e-5 per channel across wrap modes, scales and sharpness values. The remaining
 * tests check the combined `fsr_upscale_image` path, denoising, the BGR555 plane path, wrap-mode
 * mapping from a texture parameter, coordinate wrapping, mode tables, alpha bleeding and byte
 * collection. Every random picture comes from a seeded `mt19937`, so each run sees the same
 * pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "render3d/upscale.hpp"

namespace km {
namespace {

// Pixels are filled in row-major order, and each pixel draws r, g, b and then alpha from one
// generator, so the seed fixes the picture. With `random_alpha` false no alpha is drawn and alpha
// is 1, which also changes which values the later pixels receive.
FloatImage random_image(std::uint64_t width, std::uint64_t height, unsigned seed,
                        bool random_alpha = true) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // `pixels` starts empty and exactly `width * height` entries are pushed, so `at(x, y)` and the
    // pixel count agree.
    FloatImage image{{}, width, height};
    for (std::uint64_t i = 0; i < width * height; ++i)
        image.pixels.push_back({unit(rng), unit(rng), unit(rng), random_alpha ? unit(rng) : 1.0f});
    return image;
}

// An independent reading of the published FSR 1 formulas, in double precision, with this
// system's choices: exact reciprocals, wrapped taps, a (1, 0) fallback direction, bilinear
// alpha, and an RCAS limiter without the centre pixel.
struct Reference {
    const FloatImage& image;
    WrapModes wrap;

    // Without repeat the coordinate is clamped and mirror is ignored. With repeat it takes a
    // non-negative modulo, and with mirror as well it folds over a period of 2 * size. For
    // example, with c = -17 and size 8, m = 15 gives 0, and c = 8 gives m = 8, which maps to 7.
    static int wrap_axis(int c, int size, bool repeat, bool mirror) {
        if (!repeat) return std::min(std::max(c, 0), size - 1);
        if (!mirror) return ((c % size) + size) % size;
        int m = ((c % (2 * size)) + 2 * size) % (2 * size);
        return m < size ? m : 2 * size - 1 - m;
    }
    std::array<double, 4> at(int x, int y) const {
        const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
        // The reference reads repeat and mirror for X from bits 0 and 8 of the wrap word, and for
        // Y from bits 16 and 24.
        x = wrap_axis(x, w, wrap & 1, wrap & 0x100);
        y = wrap_axis(y, h, wrap & 0x10000, wrap & 0x1000000);
        const Rgba& p = image.pixels[static_cast<std::size_t>(y * w + x)];
        return {p[0], p[1], p[2], p[3]};
    }
    // Green counts fully and red and blue count half, so luma ranges from 0 to 2.
    double luma(int x, int y) const {
        const auto p = at(x, y);
        return p[0] * 0.5 + p[1] + p[2] * 0.5;
    }

    std::array<double, 4> easu(int ox, int oy, int scale) const {
        // Maps the output pixel centre into input space. At scale 2 and ox = 0, px = -0.25, so fx
        // = -1 and ppx = 0.75, and the taps start at a wrapped or clamped column.
        const double px = (ox + 0.5) / scale - 0.5, py = (oy + 0.5) / scale - 0.5;
        const int fx = static_cast<int>(std::floor(px)), fy = static_cast<int>(std::floor(py));
        const double ppx = px - fx, ppy = py - fy;
        // Edge direction from the 2 x 2 inner quad, bilinearly weighted.
        double dir_x = 0, dir_y = 0, len = 0;
        // Each of the four inner pixels adds its central-difference gradient and its squared edge
        // strength, weighted bilinearly. Edge strength is the absolute difference divided by the
        // larger one-sided difference, capped at 1, and it is 0 on flat ground.
        for (int qy = 0; qy < 2; ++qy) {
            for (int qx = 0; qx < 2; ++qx) {
                const double w = (qx ? ppx : 1 - ppx) * (qy ? ppy : 1 - ppy);
                const int cx = fx + qx, cy = fy + qy;
                const double lc = luma(cx, cy);
                const auto axis = [&](double before, double after, double& dir) {
                    const double delta = after - before;
                    const double denominator =
                        std::max(std::abs(after - lc), std::abs(lc - before));
                    const double edge =
                        denominator > 0 ? std::min(std::abs(delta) / denominator, 1.0) : 0;
                    dir += delta * w;
                    len += edge * edge * w;
                };
                axis(luma(cx - 1, cy), luma(cx + 1, cy), dir_x);
                axis(luma(cx, cy - 1), luma(cx, cy + 1), dir_y);
            }
        }
        const double dir_len2 = dir_x * dir_x + dir_y * dir_y;
        // A squared length under 1/32768 means no usable gradient, so the direction falls back to
        // (1, 0) instead of dividing by nearly zero.
        if (dir_len2 < 1.0 / 32768) {
            dir_x = 1;
            dir_y = 0;
        } else {
            dir_x /= std::sqrt(dir_len2);
            dir_y /= std::sqrt(dir_len2);
        }
        // The weights sum to 1 and each pixel adds at most 2, so `len` is at most 2 and `len * len
        // / 4` lies between 0 and 1.
        len = len * len / 4;
        // `stretch` is 1 for an axis-aligned direction and about 1.414 for a diagonal one. Strong
        // edges widen the kernel along the edge and narrow it across the edge, down to 0.5 at
        // `len` 1.
        const double stretch = 1 / std::max(std::abs(dir_x), std::abs(dir_y));
        const double scale_x = 1 + (stretch - 1) * len, scale_y = 1 - len / 2;
        // The window lobe shrinks from 0.5 on flat areas to 0.21 at full edge strength.
        const double lobe = 0.5 - 0.29 * len;
        // These twelve taps are a 4 x 4 block around (fx, fy) minus its four corners.
        const int offsets[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                    {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
        double sum[3] = {}, total = 0;
        for (const auto& o : offsets) {
            const double ox2 = o[0] - ppx, oy2 = o[1] - ppy;
            const double u = (ox2 * dir_x + oy2 * dir_y) * scale_x;
            const double v = (-ox2 * dir_y + oy2 * dir_x) * scale_y;
            // Capping d at 1 / lobe makes the window term `(lobe * d - 1)^2` exactly 0 there, so
            // far taps contribute nothing.
            const double d = std::min(u * u + v * v, 1 / lobe);
            // At d = 0 the base term is 25/16 - 9/16 = 1.
            const double base = 25.0 / 16 * std::pow(0.4 * d - 1, 2) - (25.0 / 16 - 1);
            const double window = std::pow(lobe * d - 1, 2);
            const auto p = at(fx + o[0], fy + o[1]);
            for (int c = 0; c < 3; ++c) sum[c] += base * window * p[c];
            total += base * window;
        }
        std::array<double, 4> out{};
        // Each colour channel is clamped to the range of the four nearest input pixels.
        const auto f = at(fx, fy), g = at(fx + 1, fy), j = at(fx, fy + 1), k = at(fx + 1, fy + 1);
        for (int c = 0; c < 3; ++c) {
            const double lo = std::min({f[c], g[c], j[c], k[c]});
            const double hi = std::max({f[c], g[c], j[c], k[c]});
            out[c] = std::clamp(sum[c] / total, lo, hi);
        }
        // Alpha is plain bilinear interpolation of those four pixels and never goes through the
        // directional filter.
        out[3] =
            (1 - ppy) * ((1 - ppx) * f[3] + ppx * g[3]) + ppy * ((1 - ppx) * j[3] + ppx * k[3]);
        return out;
    }

    // For each channel, the lobe comes from the minimum and maximum of the four neighbours, and
    // the largest result over r, g and b is kept. It is then limited to between -0.1875 and 0 and
    // scaled by 2^-sharpness, so sharpness 0 sharpens most. The divisor `4 * lobe + 1` is never
    // below 0.25.
    std::array<double, 4> rcas(int x, int y, double sharpness) const {
        const auto n = at(x, y - 1), w = at(x - 1, y), e = at(x + 1, y), s = at(x, y + 1);
        const auto centre = at(x, y);
        double lobe = -1e30;
        for (int c = 0; c < 3; ++c) {
            const double mn = std::min({n[c], w[c], e[c], s[c]});
            const double mx = std::max({n[c], w[c], e[c], s[c]});
            const double hit_min = mn / std::max(4 * mx, 1e-6);
            const double hit_max = (1 - mx) / std::min(4 * mn - 4, -1e-6);
            lobe = std::max(lobe, std::max(-hit_min, hit_max));
        }
        lobe = std::max(-0.1875, std::min(lobe, 0.0)) * std::pow(2.0, -sharpness);
        std::array<double, 4> out{};
        for (int c = 0; c < 3; ++c)
            out[c] = std::clamp((lobe * (n[c] + w[c] + e[c] + s[c]) + centre[c]) / (4 * lobe + 1),
                                0.0, 1.0);
        // Alpha passes through unsharpened.
        out[3] = centre[3];
        return out;
    }
};

// Because the assertion sits in a helper, a failure returns from this call only, and the test goes
// on to later pixels.
void expect_near(const FloatImage& actual, std::uint64_t x, std::uint64_t y,
                 const std::array<double, 4>& expected) {
    for (int c = 0; c < 4; ++c)
        ASSERT_NEAR(actual.at(x, y)[c], expected[c], 2e-5)
            << "at " << x << "," << y << " channel " << c;
}

TEST(Upscale, EasuMatchesTheReference) {
    // A smooth ramp with a hard edge through it, so both the flat and the edge paths run.
    FloatImage image = random_image(7, 5, 3);
    // Columns 0 to 2 become a smooth ramp while columns 3 to 6 stay random, so the step at x = 3
    // is the hard edge.
    for (std::uint64_t y = 0; y < 5; ++y)
        for (std::uint64_t x = 0; x < 3; ++x) image.at(x, y) = {0.1f * x, 0.2f, 0.05f * y, 1.0f};
    // Clamped, `kPlaneWrap`, and all four X and Y repeat and mirror bits together.
    for (const WrapModes wrap :
         {0u, kPlaneWrap, kWrapRepeatX | kWrapMirrorX | kWrapRepeatY | kWrapMirrorY}) {
        for (const std::uint32_t scale : {1u, 2u, 3u, 4u}) {
            const FloatImage out = fsr_easu(image, scale, wrap);
            ASSERT_EQ(out.width, 7 * scale);
            ASSERT_EQ(out.height, 5 * scale);
            const Reference reference{image, wrap};
            for (std::uint64_t y = 0; y < out.height; ++y)
                for (std::uint64_t x = 0; x < out.width; ++x)
                    expect_near(out, x, y,
                                reference.easu(static_cast<int>(x), static_cast<int>(y),
                                               static_cast<int>(scale)));
        }
    }
}

TEST(Upscale, RcasMatchesTheReference) {
    const FloatImage image = random_image(6, 4, 9);
    // RCAS keeps the input size, so the reference is evaluated on the 6 x 4 grid.
    for (const WrapModes wrap : {0u, kPlaneWrap, kWrapRepeatX | kWrapMirrorX}) {
        for (const float sharpness : {0.0f, 0.25f, 1.0f, 2.0f}) {
            const FloatImage out = fsr_rcas(image, sharpness, wrap);
            const Reference reference{image, wrap};
            for (std::uint64_t y = 0; y < 4; ++y)
                for (std::uint64_t x = 0; x < 6; ++x)
                    expect_near(
                        out, x, y,
                        reference.rcas(static_cast<int>(x), static_cast<int>(y), sharpness));
        }
    }
    // Sharpness 20 leaves the picture as it was, to within rounding.
    const FloatImage soft = fsr_rcas(image, 20.0f, 0);
    // At sharpness 20 the lobe magnitude is at most 0.1875 · 2^-20, about 1.8e-7, so each pixel
    // equals its centre value to within 1e-5. Alpha is the centre's alpha anyway.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(soft.pixels[i][c], image.pixels[i][c], 1e-5);
}

TEST(Upscale, ScaleOneStillResamplesAndSharpens) {
    // Alpha is 1 everywhere, so only colour can change. Sharpness 0 is the strongest RCAS setting,
    // and the test only requires a total green change above 0.01.
    const FloatImage image = random_image(5, 5, 4, false);
    const FloatImage out = fsr_upscale_image(image, 1, 0, 0.0f, 0.0f);
    ASSERT_EQ(out.width, 5u);
    ASSERT_EQ(out.height, 5u);
    float change = 0;
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        change += std::abs(out.pixels[i][1] - image.pixels[i][1]);
    EXPECT_GT(change, 0.01f);
}

TEST(Upscale, DenoiseAtOrBelowZeroOrNaNSkipsThePass) {
    const FloatImage image = random_image(6, 6, 5);
    FloatImage bled = image;
    // `plain` rebuilds the pipeline by hand as alpha bleed, then EASU at scale 2, then RCAS at
    // 1.0. A skipped denoise must reproduce it bit for bit, since `EXPECT_EQ` compares exactly.
    bleed_alpha(bled, 0);
    const FloatImage plain = fsr_rcas(fsr_easu(bled, 2, 0), 1.0f, 0);
    // Zero, a negative value and NaN must all give identical pixels.
    for (const float denoise : {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        const FloatImage out = fsr_upscale_image(image, 2, 0, 1.0f, denoise);
        EXPECT_EQ(out.pixels, plain.pixels) << denoise;
    }
    const FloatImage denoised = fsr_upscale_image(image, 2, 0, 1.0f, 0.5f);
    EXPECT_NE(denoised.pixels, plain.pixels);
    // Above 1 acts as 1.
    EXPECT_EQ(denoise_image(image, 7.0f, 0).pixels, denoise_image(image, 1.0f, 0).pixels);
}

TEST(Upscale, DenoiseKeepsEdgesAndAlpha) {
    // Two flat halves far apart in colour: the filter leaves each half as it is.
    FloatImage image{{}, 8, 4};
    // Columns 0 to 3 are dark with alpha 0.3 and columns 4 to 7 are light and opaque, on 4 rows.
    for (std::uint64_t i = 0; i < 32; ++i)
        image.pixels.push_back(i % 8 < 4 ? Rgba{0.1f, 0.1f, 0.1f, 0.3f}
                                         : Rgba{0.9f, 0.8f, 0.7f, 1.0f});
    const FloatImage out = denoise_image(image, 1.0f, 0);
    for (std::size_t i = 0; i < 32; ++i)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(out.pixels[i][c], image.pixels[i][c], 1e-6);
    // A lone small deviation is smoothed towards its neighbours.
    image.at(1, 1) = {0.14f, 0.1f, 0.1f, 0.3f};
    // Red at (1, 1) is raised by 0.04 inside the dark half and must come back below 0.14.
    EXPECT_LT(denoise_image(image, 1.0f, 0).at(1, 1)[0], 0.14f);
}

TEST(Upscale, EveryPlaneWordIsOpaque) {
    // Drawn and transparent pixels alike come out with bit 15; 4 x 3 at scale 3.
    std::vector<std::uint16_t> plane = {0x801F, 0x0000, 0x03E0, 0xFC00, 0x0000, 0x0000,
                                        0x7FFF, 0x8000, 0x0010, 0x8210, 0x0421, 0x0000};
    // A 4 x 3 plane at scale 3 gives 12 · 9 = 108 words. Each word must fit in 16 bits with bit 15
    // set, whether or not the input word had bit 15.
    const auto words = fsr_upscale_bgr555(4, 3, plane, 3, 1.0f, 0.5f);
    ASSERT_EQ(words.size(), 12u * 3 * 3);
    for (std::uint32_t word : words) {
        EXPECT_EQ(word & ~0xFFFFu, 0u);
        EXPECT_NE(word & 0x8000, 0u);
    }
    // A flat drawn plane stays its colour.
    const std::vector<std::uint16_t> flat(6, 0x8000 | 12 | 20 << 5 | 3 << 10);
    // A flat plane with r 12, g 20 and b 3 must come back as the very same word everywhere.
    for (std::uint32_t word : fsr_upscale_bgr555(3, 2, flat, 2, 0.0f, 1.0f))
        EXPECT_EQ(word, 0x8000u | 12 | 20 << 5 | 3 << 10);
}

TEST(Upscale, TextureUpscaleIsFourTimesAndWrapsFromTheParameter) {
    // Bits 16 and 18 map to repeat and mirror on X, and bits 17 and 19 map to repeat and mirror on
    // Y. These are the bits the texture tests name `kRepeatS`, `kFlipS`, `kRepeatT` and `kFlipT`.
    EXPECT_EQ(texture_wrap_modes(0), 0u);
    EXPECT_EQ(texture_wrap_modes(1u << 16 | 1u << 18), kWrapRepeatX | kWrapMirrorX);
    EXPECT_EQ(texture_wrap_modes(1u << 17 | 1u << 19), kWrapRepeatY | kWrapMirrorY);
    const FloatImage image = random_image(4, 2, 6);
    const FloatImage copy = image;
    const std::uint32_t param = 1u << 16 | 1u << 17;
    // A 4 x 2 input comes out 16 x 8, and it must equal the general path at scale 4 with
    // `kPlaneWrap`.
    const FloatImage out = fsr_upscale_rgba(image, param, 1.0f, 0.5f);
    EXPECT_EQ(out.width, 16u);
    EXPECT_EQ(out.height, 8u);
    EXPECT_EQ(out.pixels, fsr_upscale_image(image, 4, kPlaneWrap, 1.0f, 0.5f).pixels);
    EXPECT_EQ(image.pixels, copy.pixels);  // the caller's pixels are left alone
}

TEST(Upscale, WrapCoordinates) {
    // For example, -17 mirrored at size 8 gives m = 15, which folds to 0, while 23 gives m = 7.
    // Size 1 always gives 0.
    struct Case {
        std::int32_t c, size;
        bool repeat, mirror;
        std::int32_t expected;
    } cases[] = {
        {-1, 8, false, false, 0}, {8, 8, false, false, 7}, {-1, 8, false, true, 0},
        {-1, 8, true, false, 7},  {8, 8, true, false, 0},  {-9, 8, true, false, 7},
        {-1, 8, true, true, 0},   {8, 8, true, true, 7},   {16, 8, true, true, 0},
        {-17, 8, true, true, 0},  {23, 8, true, true, 7},  {3, 1, true, true, 0},
    };
    for (const Case& t : cases)
        EXPECT_EQ(wrap_coord(t.c, t.size, t.repeat, t.mirror), t.expected)
            << t.c << " " << t.repeat << t.mirror;
    // Here -2147483648 % 6 is -2 in C++, and adding 6 gives 4. Since 4 is at least 3, the mirror
    // gives 5 - 4 = 1.
    EXPECT_EQ(wrap_coord(std::numeric_limits<std::int32_t>::min(), 3, true, true), 1);
}

// The chosen mode sets one pair of fields and the other pair comes out as 1.0 and 0.5. Modes 2, 3
// and 99 all give sharpness 2.0 and denoise 1.0.
TEST(Upscale, ModesAndParameters) {
    struct Case {
        UpscaleMode mode;
        float sharpness, denoise;
    } cases[] = {
        {0, 0.25f, 0.0f}, {1, 1.0f, 0.5f}, {2, 2.0f, 1.0f}, {3, 2.0f, 1.0f}, {99, 2.0f, 1.0f}};
    for (const Case& t : cases) {
        const UpscaleParams texture = with_texture_upscaling({}, t.mode);
        EXPECT_EQ(texture, (UpscaleParams{t.sharpness, t.denoise, 1.0f, 0.5f})) << t.mode;
        const UpscaleParams background = with_background_upscaling({}, t.mode);
        EXPECT_EQ(background, (UpscaleParams{1.0f, 0.5f, t.sharpness, t.denoise})) << t.mode;
    }
}

TEST(Upscale, AlphaBleed) {
    // Fully opaque and fully transparent pictures come out unchanged.
    FloatImage opaque = random_image(5, 4, 7, false);
    const FloatImage opaque_copy = opaque;
    bleed_alpha(opaque, kPlaneWrap);
    EXPECT_EQ(opaque.pixels, opaque_copy.pixels);
    FloatImage clear = random_image(5, 4, 8);
    for (Rgba& p : clear.pixels) p[3] = 0;
    const FloatImage clear_copy = clear;
    bleed_alpha(clear, kPlaneWrap);
    EXPECT_EQ(clear.pixels, clear_copy.pixels);

    // One opaque texel at the left end of a clamped 11 x 1 strip: texels 1 to 8 take its
    // colour, 9 and 10 keep theirs, and nothing becomes opaque.
    FloatImage strip{RgbaPixels(11, Rgba{0.0f, 0.5f, 0.0f, 0.0f}), 11, 1};
    strip.pixels[0] = {1.0f, 0.25f, 0.75f, 1.0f};
    // With clamping, colour spreads eight steps from the one opaque texel, and alpha stays 0 on
    // every filled texel.
    bleed_alpha(strip, 0);
    for (int x = 1; x <= 8; ++x) EXPECT_EQ(strip.pixels[x], (Rgba{1.0f, 0.25f, 0.75f, 0.0f})) << x;
    for (int x = 9; x <= 10; ++x) EXPECT_EQ(strip.pixels[x], (Rgba{0.0f, 0.5f, 0.0f, 0.0f})) << x;

    // Averages of the opaque neighbours only; a diagonal step counts as one.
    FloatImage square{RgbaPixels(9, Rgba{0, 0, 0, 0}), 3, 3};
    square.at(0, 0) = {1.0f, 0.0f, 0.0f, 1.0f};
    square.at(2, 0) = {0.0f, 1.0f, 0.0f, 0.5f};
    bleed_alpha(square, 0);
    // Both corners count as sources even though one has alpha 0.5. Their colours are averaged with
    // equal weight, giving red (1 + 0) / 2 and green (0 + 1) / 2.
    EXPECT_EQ(square.at(1, 0), (Rgba{0.5f, 0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(square.at(1, 1), (Rgba{0.5f, 0.5f, 0.0f, 0.0f}));
    // (0, 1) sees (0, 0) and (1, 0) once they are filled only in the second pass.
    EXPECT_EQ(square.at(0, 1), (Rgba{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(Upscale, CollectRgba8Bytes) {
    const FloatImage image{{{-0.2f, 0.5f, 1.0f, 1.7f},
                            {std::numeric_limits<float>::quiet_NaN(), 1.0f / 255 * 2.5f, 0.0f,
                             std::numeric_limits<float>::infinity()}},
                           2,
                           1};
    // The expected bytes show the mapping. -0.2 clamps to 0, 0.5 · 255 = 127.5 rounds to 128, 1.7
    // clamps to 255, NaN becomes 0, 2.5/255 rounds to 3, and infinity becomes 255.
    EXPECT_EQ(collect_rgba8_bytes(image),
              (std::vector<std::uint8_t>{0, 128, 255, 255, 0, 3, 0, 255}));
}

}  // namespace
}  // namespace km
