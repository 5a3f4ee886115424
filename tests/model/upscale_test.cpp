// Texture resampling: the pass weights, premultiplied packing, Lanczos enlargement and the mip
// chain. Pillow judges both operations on random images (pillow_oracle.py).

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>

#include "model/upscale.hpp"
#include "render3d/worker_pool.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Appends each pixel's four bytes in row order; nothing checks that the caller passed width ×
// height pixels.
RgbaImage image_of(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& pixels) {
    RgbaImage image{width, height, {}};
    for (const Pixel& p : pixels) image.pixels.insert(image.pixels.end(), p.begin(), p.end());
    return image;
}

// Indexes row-major RGBA storage at (y × width + x) × 4, widened to size_t first so large images
// don't overflow 32 bits; there is no bounds check.
Pixel pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Seeding mt19937 makes the same seed give the same bytes on every run; each 32-bit draw keeps
// only its low byte, so alpha is random too.
RgbaImage random_image(std::uint32_t width, std::uint32_t height, unsigned seed) {
    std::mt19937 rng(seed);
    RgbaImage image{width, height, Bytes(std::size_t{width} * height * 4)};
    for (std::uint8_t& byte : image.pixels) byte = static_cast<std::uint8_t>(rng());
    return image;
}

// The ratio is 8 / 2 = 4 and the support is three times it, so one output pixel draws on 24 source
// positions.
TEST(PassWeights, ShrinkingEightToTwo) {
    const PassWeights w = pass_weights(8, 2, false);
    EXPECT_EQ(w.ratio, 4.0);
    EXPECT_EQ(w.support, 12.0);
    EXPECT_EQ(w.scale, 4.0);
    // Centre 1.5: positions -11 and 14 lie three filter widths away and weigh nothing.
    const auto taps = w.taps_of(0);
    ASSERT_EQ(taps.size(), 24u);
    // Centre 1.5 minus the support of 12 gives -10.5, so the first tap is -10; 1.5 + 12 = 13.5
    // makes the last 13.
    EXPECT_EQ(taps.front().position, -10);
    EXPECT_EQ(taps.back().position, 13);
    float sum = 0;
    for (const ResampleTap& tap : taps) {
        // Without wrap, a position outside 0..7 reads the nearest end pixel.
        EXPECT_EQ(tap.source, std::clamp<std::int64_t>(tap.position, 0, 7)) << tap.position;
        sum += tap.weight;
    }
    // The weights are normalised, so a flat image keeps its value.
    EXPECT_NEAR(sum, 1.0f, 1e-6);
}

TEST(PassWeights, EdgesWrapOrRepeatTheEndPixel) {
    for (const bool wrap : {false, true}) {
        const PassWeights weights = pass_weights(4, 8, wrap);
        // Centre -0.25: taps -3 to 2 (-4 and 3 lie three pixels away and weigh nothing).
        const auto taps = weights.taps_of(0);
        ASSERT_EQ(taps.size(), 6u);
        std::vector<std::uint32_t> sources;
        for (const ResampleTap& tap : taps) sources.push_back(tap.source);
        EXPECT_EQ(taps.front().position, -3);
        // With wrap, positions are taken modulo 4 (-3 → 1, -1 → 3); clamping sends every negative
        // position to 0.
        const std::vector<std::uint32_t> wrapped{1, 2, 3, 0, 1, 2}, clamped{0, 0, 0, 0, 1, 2};
        EXPECT_EQ(sources, wrap ? wrapped : clamped);
    }
    // The same row enlarged: only with wrap does the blue right end reach the left edge.
    const RgbaImage row =
        image_of(4, 1, {{255, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 255, 255}});
    // The blue channel of the left output pixel: clamped taps see only red and black there.
    EXPECT_EQ(pixel_at(*resample_by_factor(row, 2, false), 0, 0)[2], 0);
    EXPECT_GT(pixel_at(*resample_by_factor(row, 2, true), 0, 0)[2], 0);
}

TEST(Premultiplied, PackingRoundsAndDropsTheColourOfTransparentPixels) {
    struct Case {
        std::array<float, 4> in;
        Pixel out;
    };
    const Case cases[] = {
        {{100, 50, 20, 0}, {0, 0, 0, 0}},
        {{100, 50, 20, -3}, {0, 0, 0, 0}},
        {{127.5f, 63.75f, 0, 127.5f}, {255, 128, 0, 128}},  // halves away from zero
        {{300, -5, 10, 300}, {255, 0, 10, 255}},            // alpha above 255 counts as 255
        {{0.2f, 0.2f, 0.2f, 0.4f}, {0, 0, 0, 0}},           // alpha 0.5 or less keeps no colour
    };
    for (const Case& c : cases) {
        Pixel out{};
        // Colour is divided by the alpha and scaled by 255, halves rounding away from zero: 63.75
        // / 127.5 × 255 = 127.5, packed as 128. The third case shows the clamped alpha is the
        // divisor: 10 / 255 × 255 stays 10.
        pack_pixel(c.in.data(), out.data());
        EXPECT_EQ(out, c.out) << c.in[0] << " " << c.in[1] << " " << c.in[2] << " " << c.in[3];
    }
    const std::uint8_t green_transparent[4] = {0, 255, 0, 0};
    // Premultiplying scales colour by alpha / 255, so alpha 0 zeroes the colour; for the half
    // pixel 255 × 128 / 255 = 128.
    EXPECT_EQ(premultiply_pixel(green_transparent), (std::array<float, 4>{0, 0, 0, 0}));
    const std::uint8_t half[4] = {255, 51, 0, 128};
    EXPECT_EQ(premultiply_pixel(half), (std::array<float, 4>{128, 51.0f * 128 / 255, 0, 128}));
}

TEST(Resample, OnePixelEnlargedIsSixteenEqualPixels) {
    const RgbaImage one = image_of(1, 1, {{10, 200, 30, 128}});
    // Every tap reads the only pixel and the weights sum to one, so the colour survives the
    // premultiply round trip unchanged, even at alpha 128.
    const RgbaImage big = *resample_by_factor(one, 4, false);
    ASSERT_EQ(big.width, 4u);
    ASSERT_EQ(big.height, 4u);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(pixel_at(big, x, y), (Pixel{10, 200, 30, 128}));
}

TEST(Resample, TransparentTexelsLendNoColour) {
    // The left column is transparent green and the right opaque red.
    const RgbaImage pair =
        image_of(2, 2, {{0, 255, 0, 0}, {255, 0, 0, 255}, {0, 255, 0, 0}, {255, 0, 0, 255}});
    // Because resampling works on premultiplied values, the green adds nothing to any output
    // pixel.
    const RgbaImage big = *resample_by_factor(pair, 4, false);
    ASSERT_EQ(big.width, 8u);
    bool partial = false;
    for (std::uint32_t y = 0; y < big.height; ++y) {
        for (std::uint32_t x = 0; x < big.width; ++x) {
            const Pixel p = pixel_at(big, x, y);
            // Fully transparent results are skipped, since packing drops their colour anyway.
            if (p == Pixel{0, 0, 0, 0}) continue;
            EXPECT_EQ(p[0], 255) << x << "," << y;
            EXPECT_EQ(p[1], 0) << x << "," << y;
            EXPECT_EQ(p[2], 0) << x << "," << y;
            partial = partial || (p[3] > 0 && p[3] < 255);
        }
    }
    EXPECT_TRUE(partial) << "alpha falls off towards the transparent texel";
}

TEST(Resample, ZeroSidesReadNothing) {
    const RgbaImage empty{0, 3, {}};
    // A source with no width gives a zero-filled target of 4 × 2 × 4 = 32 bytes.
    const RgbaImage out = resample_image(empty, 4, 2, false);
    EXPECT_EQ(out.width, 4u);
    EXPECT_EQ(out.height, 2u);
    EXPECT_EQ(out.pixels, Bytes(32, 0));
    // A target width of 0 keeps the asked height but holds no pixels.
    const RgbaImage none = resample_image(random_image(3, 3, 1), 0, 5, false);
    EXPECT_EQ(none.width, 0u);
    EXPECT_EQ(none.height, 5u);
    EXPECT_TRUE(none.pixels.empty());
    // Sides are multiplied in 64 bits: 2^31 x 2 does not wrap to 0.
    const auto wide = resample_by_factor(RgbaImage{0x80000000u, 1, {}}, 2, false);
    // The factor applies to both sides, and the oversized result is reported as an error rather
    // than returned as an empty image.
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().text, "a resampled size of 4294967296x2 is too large");
}

TEST(MipChain, FiveByThree) {
    std::vector<Pixel> pixels;
    for (std::uint8_t y = 0; y < 3; ++y)
        for (std::uint8_t x = 0; x < 5; ++x)
            pixels.push_back({static_cast<std::uint8_t>(10 * x + 50 * y), 7, 200, 255});
    // Each level halves both sides, rounding down, so 5 × 3 goes to 2 × 1 and then 1 × 1; column 4
    // and row 2 fall out of level 1.
    const std::vector<RgbaImage> levels = mip_chain(image_of(5, 3, pixels));
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].pixels, image_of(5, 3, pixels).pixels);
    EXPECT_EQ(std::pair(levels[1].width, levels[1].height), std::pair(2u, 1u));
    EXPECT_EQ(std::pair(levels[2].width, levels[2].height), std::pair(1u, 1u));
    // Columns 2, 3 of rows 0, 1: (20 + 30 + 70 + 80) / 4.
    EXPECT_EQ(pixel_at(levels[1], 1, 0), (Pixel{50, 7, 200, 255}));
    // Columns 0 and 1 of rows 0 and 1: (0 + 10 + 50 + 60) / 4 = 30.
    EXPECT_EQ(pixel_at(levels[1], 0, 0), (Pixel{30, 7, 200, 255}));
    // Level 2 averages the two pixels of level 1: (30 + 50) / 2 = 40.
    EXPECT_EQ(pixel_at(levels[2], 0, 0), (Pixel{40, 7, 200, 255}));
}

TEST(MipChain, AveragesInPremultipliedAlpha) {
    // One red texel among three transparent ones keeps its colour at a quarter of the alpha.
    const auto levels =
        mip_chain(image_of(2, 2, {{200, 0, 0, 255}, {0, 255, 255, 0}, {9, 9, 9, 0}, {0, 0, 0, 0}}));
    ASSERT_EQ(levels.size(), 2u);
    // The premultiplied sum is 200 × 255 for red over an alpha total of 255. A quarter of that
    // alpha is 63.75, packed as 64, and unpremultiplying brings red back to 200. The transparent
    // texels' green, blue and grey leak nothing.
    EXPECT_EQ(pixel_at(levels[1], 0, 0), (Pixel{200, 0, 0, 64}));
    // A side of 0 is the image alone.
    EXPECT_EQ(mip_chain(RgbaImage{0, 4, {}}).size(), 1u);
    // Tall images halve down to one column.
    const auto tall = mip_chain(random_image(1, 5, 2));
    ASSERT_EQ(tall.size(), 3u);
    EXPECT_EQ(std::pair(tall[1].width, tall[1].height), std::pair(1u, 2u));
}

TEST(Resample, SameBytesOnOneThreadAndOnThePool) {
    const RgbaImage image = random_image(37, 29, 3);
    RgbaImage alone, pooled;
    std::vector<RgbaImage> alone_mips, pooled_mips;
    // A one-thread arena gives the reference bytes; splitting the work across the pool must not
    // change any byte of the resample or of any mip level.
    tbb::task_arena one(1);
    one.execute([&] {
        alone = resample_image(image, 111, 64, true);
        alone_mips = mip_chain(alone);
    });
    run_on_worker_pool([&] {
        pooled = resample_image(image, 111, 64, true);
        pooled_mips = mip_chain(pooled);
    });
    EXPECT_EQ(alone.pixels, pooled.pixels);
    ASSERT_EQ(alone_mips.size(), pooled_mips.size());
    for (std::size_t i = 0; i < alone_mips.size(); ++i)
        EXPECT_EQ(alone_mips[i].pixels, pooled_mips[i].pixels) << "level " << i;
}

TEST(PillowOracle, LanczosAndBoxMipsAgreeWithPillow) {
    const test::TempFolder folder;
    // The script gets the developer tool and a scratch folder; a zero exit code is the only
    // verdict read, and its output is printed on failure.
    const auto run = test::run_program(
        "/usr/bin/python3",
        {std::string(TEST_SOURCE_DIR) + "/model/pillow_oracle.py", KMDEV_PATH, folder.path()});
    EXPECT_EQ(run.exit_code, 0) << "Pillow (python3-pil) is needed; scripts/test.sh installs it\n"
                                << run.out << run.err;
}

}  // namespace
}  // namespace km::model
