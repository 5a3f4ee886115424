#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <tbb/task_arena.h>

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "render3d/raster3d.hpp"
#include "render3d/texture_key.hpp"
#include "render3d/worker_pool.hpp"
#include "support/scene3d_gen.hpp"

namespace km {
namespace {

constexpr float kFar = std::numeric_limits<float>::max();

using test::at;
using test::attr;
using test::polygon;

// A rectangle from (x0, y0) to (x1, y1) as one quad.
GxPolygon rect(std::uint32_t attribute, double x0, double y0, double x1, double y1, double d,
               double r = 31, double g = 31, double b = 31) {
    return polygon(attribute, {at(x0, y0, d, r, g, b), at(x1, y0, d, r, g, b),
                               at(x1, y1, d, r, g, b), at(x0, y1, d, r, g, b)});
}

struct Frame {
    Registers3d registers;
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(kTexImageSpaceSize);
    std::vector<std::uint8_t> palette = std::vector<std::uint8_t>(kTexPaletteSpaceSize);
    PolygonList list;
    RenderOptions options;

    RasterInputs inputs() const { return {registers, {image, palette}}; }
    Framebuffer draw(std::uint64_t scale = 1) const {
        Framebuffer fb = new_framebuffer(256 * scale, 0, 192 * scale, options);
        rasterise_polygons(fb, inputs(), list);
        return fb;
    }
};

void put16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t v) {
    bytes[offset] = static_cast<std::uint8_t>(v);
    bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

Rgba rgb(float r, float g, float b, float a = 1.0f) {
    return {r, g, b, a};
}

std::uint64_t hash_of(const Framebuffer& fb) {
    std::uint64_t h = fnv1a64(
        {reinterpret_cast<const std::uint8_t*>(fb.colour.data()), fb.colour.size() * sizeof(Rgba)});
    h = fnv1a64_update(h, {reinterpret_cast<const std::uint8_t*>(fb.depth.data()),
                           fb.depth.size() * sizeof(float)});
    return fnv1a64_update(h, fb.polygon_ids);
}

TEST(Raster3d, BandsOfSixteenthsOfTheHeight) {
    struct Case {
        std::uint64_t height, count, rows, last;
    };
    for (const Case c :
         {Case{192, 16, 12, 12}, Case{384, 16, 24, 24}, Case{200, 16, 13, 5}, Case{5, 5, 1, 1}}) {
        const auto bands = make_bands(c.height);
        ASSERT_EQ(bands.size(), c.count) << c.height;
        EXPECT_EQ(bands.front().rows, c.rows);
        EXPECT_EQ(bands.back().rows, c.last);
        EXPECT_EQ(bands.back().first_row + bands.back().rows, c.height);
        for (std::size_t k = 1; k < bands.size(); ++k)
            EXPECT_EQ(bands[k].first_row, bands[k - 1].first_row + bands[k - 1].rows);
    }
    EXPECT_TRUE(make_bands(0).empty());
}

TEST(Raster3d, EmptyFrameHoldsTheClearValues) {
    Frame frame;
    frame.registers.clear_color = 31u | 16u << 10 | 0u << 16 | 7u << 24;
    Framebuffer fb = frame.draw();
    for (std::size_t i = 0; i < fb.colour.size(); i += 997) {
        EXPECT_EQ(fb.colour[i], rgb(1, 0, 16 / 31.0f, 0));
        EXPECT_EQ(fb.depth[i], kFar);
        EXPECT_EQ(fb.polygon_ids[i], 7);
    }
    // Clear alpha 0 is not drawn; any other alpha is, in the clear colour.
    EXPECT_EQ(framebuffer_to_bgr555(fb)[100], 0);
    frame.registers.clear_color |= 1u << 16;
    EXPECT_EQ(framebuffer_to_bgr555(frame.draw())[100], 0x8000 | 31 | 16 << 10);
}

// Two triangles share the diagonal of an 8 x 8 square; the pixel centres (k + 0.5, k + 0.5) lie
// exactly on it, and both triangles cover them.
TEST(Raster3d, SharedEdgeIsCoveredByBothAndTheDepthTestDecides) {
    for (const bool equal_test : {false, true}) {
        Frame frame;
        const std::uint32_t second = attr(0, 31, 2) | (equal_test ? 1u << 14 : 0);
        frame.list.polygons = {
            polygon(attr(0, 31, 1),
                    {at(8, 0, 0.5, 31, 0, 0), at(8, 8, 0.5, 31, 0, 0), at(0, 0, 0.5, 31, 0, 0)}),
            polygon(second,
                    {at(0, 8, 0.5, 0, 31, 0), at(0, 0, 0.5, 0, 31, 0), at(8, 8, 0.5, 0, 31, 0)}),
        };
        const Framebuffer fb = frame.draw();
        for (int k = 0; k < 8; ++k) {
            const std::size_t diagonal = static_cast<std::size_t>(k * 256 + k);
            EXPECT_EQ(fb.colour[diagonal], equal_test ? rgb(0, 1, 0) : rgb(1, 0, 0)) << k;
            EXPECT_EQ(fb.polygon_ids[diagonal], equal_test ? 2 : 1);
        }
        // Off the diagonal: above it only the first; below it the second, which needs an
        // equal stored depth under the equal test and so draws nothing there.
        EXPECT_EQ(fb.colour[0 * 256 + 5], rgb(1, 0, 0));
        EXPECT_EQ(fb.colour[5 * 256 + 0], equal_test ? rgb(0, 0, 0, 0) : rgb(0, 1, 0));
        EXPECT_EQ(fb.colour[8 * 256 + 8], rgb(0, 0, 0, 0));  // (8.5, 8.5) is outside
    }
}

TEST(Raster3d, CoverageNeedsAPixelCentre) {
    Frame frame;
    // Smaller than a pixel and missing (0.5, 0.5); a collinear triangle; a triangle whose
    // vertex is exactly the centre (4.5, 4.5) covers it.
    frame.list.polygons = {
        polygon(attr(0, 31, 1), {at(0.6, 0.6, 0.5), at(0.9, 0.6, 0.5), at(0.6, 0.9, 0.5)}),
        polygon(attr(0, 31, 1), {at(10, 10, 0.5), at(14, 14, 0.5), at(18, 18, 0.5)}),
        polygon(attr(0, 31, 3), {at(8, 4.5, 0.5), at(4.5, 8, 0.5), at(4.5, 4.5, 0.5)}),
    };
    const Framebuffer fb = frame.draw();
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < fb.polygon_ids.size(); ++i) drawn += fb.polygon_ids[i] != 0;
    EXPECT_EQ(fb.polygon_ids[4 * 256 + 4], 3);
    EXPECT_EQ(fb.polygon_ids[0], 0);
    EXPECT_EQ(fb.polygon_ids[12 * 256 + 12], 0);
    // Centres (4.5..7.5, 4.5..7.5) with x + y <= 12.5: 4 + 3 + 2 + 1.
    EXPECT_EQ(drawn, 10u);
}

TEST(Raster3d, AlphaZeroAndShadowPolygonsDrawNothing) {
    Frame frame;
    frame.list.polygons = {rect(attr(0, 0, 1), 0, 0, 16, 16, 0.5),
                           rect(attr(3, 31, 1), 0, 0, 16, 16, 0.5)};
    const Framebuffer fb = frame.draw();
    EXPECT_EQ(fb.depth[5 * 256 + 5], kFar);
    EXPECT_EQ(fb.colour[5 * 256 + 5], rgb(0, 0, 0, 0));
}

// An 8 x 8 16-colour texture at offset 0 whose texel (0, 0) holds index 1 and all others 0,
// colour 0 transparent; palette colour 1 is pure blue.
std::uint32_t one_texel_texture(Frame& frame, std::uint32_t format) {
    if (format == 3) {
        frame.image[0] = 0x01;
    } else {  // A3I5: index 1, alpha bits 7
        frame.image[0] = 0xE1;
    }
    put16(frame.palette, 2, 31u << 10);
    return format << 26 | 1u << 29;
}

TEST(Raster3d, AbsentTexelLeavesColourDepthAndId) {
    Frame frame;
    const std::uint32_t param = one_texel_texture(frame, 3);
    frame.list.polygons = {
        rect(attr(0, 31, 5), 0, 0, 16, 16, 0.75, 0, 31, 0),
        polygon(attr(0, 31, 9),
                {at(0, 0, 0.25, 31, 31, 31, 0, 0), at(16, 0, 0.25, 31, 31, 31, 16, 0),
                 at(16, 16, 0.25, 31, 31, 31, 16, 16)},
                param),
    };
    const Framebuffer fb = frame.draw();
    // (0.5, 0.5) reads texel (0, 0): drawn; (10.5, 2.5) reads a transparent texel.
    EXPECT_EQ(fb.colour[0], rgb(0, 0, 1));
    EXPECT_EQ(fb.polygon_ids[0], 9);
    EXPECT_EQ(fb.colour[2 * 256 + 10], rgb(0, 1, 0));
    EXPECT_FLOAT_EQ(fb.depth[2 * 256 + 10], 0.75f);
    EXPECT_EQ(fb.polygon_ids[2 * 256 + 10], 5);
}

TEST(Raster3d, FilteredFetchWeighsThePresentTaps) {
    // Texture coordinates (1, 1) everywhere: the four taps (0..1, 0..1) weigh 0.25 each and only
    // texel (0, 0) is present.
    for (const std::uint32_t format : {3u, 1u}) {
        Frame frame;
        frame.options.texture_filtering = 1;
        const std::uint32_t param = one_texel_texture(frame, format);
        frame.list.polygons = {
            polygon(attr(0, 31, 1),
                    {at(0, 0, 0.5, 31, 31, 31, 1, 1), at(8, 0, 0.5, 31, 31, 31, 1, 1),
                     at(0, 8, 0.5, 31, 31, 31, 1, 1)},
                    param)};
        const Framebuffer fb = frame.draw();
        if (format == 3) {
            EXPECT_EQ(fb.depth[1 * 256 + 1], kFar) << "16 colours: total weight below 0.5";
        } else {
            EXPECT_EQ(fb.colour[1 * 256 + 1], rgb(0, 0, 1, 0.25f)) << "A3I5";
        }
    }
}

TEST(Raster3d, ShadingModes) {
    struct Case {
        const char* name;
        std::uint32_t mode;
        double vr;
        bool smooth, highlight;
        Rgba expected;
    };
    // Toon entry i is (i, 31 - i, 0) / 31; the vertex colour is (vr, 31, 0) / 31 on an
    // untextured (white) polygon.
    const Case cases[] = {
        {"modulate", 0, 31, false, false, rgb(1, 1, 0)},
        {"decal untextured is white", 1, 0, false, false, rgb(1, 1, 1)},
        {"toon red 1 uses entry 31", 2, 31, false, false, rgb(1, 0, 0)},
        {"toon red 0 uses entry 0", 2, 0, false, false, rgb(0, 1, 0)},
        {"smooth toon at f = 15.5", 2, 15.5, true, false, rgb(15.5f / 31, 15.5f / 31, 0)},
        {"highlight saturates", 2, 31, false, true, rgb(1, 1, 1)},
    };
    for (const Case& c : cases) {
        Frame frame;
        for (std::uint32_t i = 0; i < 32; ++i)
            frame.registers.toon_table[i] = static_cast<std::uint16_t>(i | (31 - i) << 5);
        frame.options.smooth_toon_shading = c.smooth;
        frame.registers.disp3dcnt = c.highlight ? 2 : 0;
        frame.list.polygons = {rect(attr(c.mode, 31, 1), 0, 0, 8, 8, 0.5, c.vr, 31, 0)};
        const Framebuffer fb = frame.draw();
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(fb.colour[3 * 256 + 3][k], c.expected[k], 1e-6) << c.name << " " << k;
    }
}

TEST(Raster3d, AlphaTestKeepsAlphaAboveTheReference) {
    Frame frame;
    frame.registers.disp3dcnt = 1u << 2;
    frame.registers.alpha_test_ref = 0xE0 | 15;  // only the low five bits count
    frame.list.polygons = {rect(attr(0, 15, 1), 0, 0, 8, 8, 0.5),
                           rect(attr(0, 16, 1), 8, 0, 16, 8, 0.5)};
    const Framebuffer fb = frame.draw();
    EXPECT_EQ(fb.depth[2 * 256 + 2], kFar);
    EXPECT_FLOAT_EQ(fb.colour[2 * 256 + 10][3], 16 / 31.0f);
}

TEST(Raster3d, TranslucentPixelsBlendOnlyOverDrawnOnes) {
    for (const bool depth_update : {false, true}) {
        Frame frame;
        frame.registers.disp3dcnt = 1u << 3;
        const std::uint32_t glass = attr(0, 16, 4) | (depth_update ? 1u << 11 : 0);
        frame.list.polygons = {
            rect(attr(0, 31, 2), 0, 0, 8, 8, 0.75, 31, 0, 0),  // opaque red on the left
            rect(glass, 0, 0, 16, 8, 0.25, 0, 0, 31),          // blue glass over everything
        };
        const Framebuffer fb = frame.draw();
        const float a = 16 / 31.0f;
        // Over the clear alpha of 0: unmixed, depth written even without bit 11, id kept.
        EXPECT_EQ(fb.colour[2 * 256 + 12], rgb(0, 0, 1, a));
        EXPECT_FLOAT_EQ(fb.depth[2 * 256 + 12], 0.25f);
        EXPECT_EQ(fb.polygon_ids[2 * 256 + 12], 0);
        // Over the red quad: mixed; the depth only with bit 11; the id stays red's.
        const Rgba& mixed = fb.colour[2 * 256 + 2];
        EXPECT_FLOAT_EQ(mixed[0], 1 - a);
        EXPECT_FLOAT_EQ(mixed[2], a);
        EXPECT_FLOAT_EQ(mixed[3], 1.0f);
        EXPECT_FLOAT_EQ(fb.depth[2 * 256 + 2], depth_update ? 0.25f : 0.75f);
        EXPECT_EQ(fb.polygon_ids[2 * 256 + 2], 2);
    }
}

TEST(Raster3d, FarTextureCoordinatesSaturate) {
    // An 8 x 8 clamped 16-colour texture whose column 0 is colour 1 and column 7 colour 2.
    Frame frame;
    for (int t = 0; t < 8; ++t) {
        frame.image[static_cast<std::size_t>(t * 4)] = 0x01;
        frame.image[static_cast<std::size_t>(t * 4 + 3)] = 0x20;
    }
    put16(frame.palette, 2, 31);
    put16(frame.palette, 4, 31u << 5);
    const std::uint32_t param = 3u << 26;
    const double huge = 1e30;
    frame.list.polygons = {
        polygon(attr(0, 31, 1),
                {at(0, 0, 0.5, 31, 31, 31, -huge, 0), at(8, 0, 0.5, 31, 31, 31, -huge, 0),
                 at(0, 8, 0.5, 31, 31, 31, -huge, 0)},
                param),
        polygon(attr(0, 31, 1),
                {at(16, 0, 0.5, 31, 31, 31, huge, 0), at(24, 0, 0.5, 31, 31, 31, huge, 0),
                 at(16, 8, 0.5, 31, 31, 31, huge, 0)},
                param),
    };
    const Framebuffer fb = frame.draw();
    EXPECT_EQ(fb.colour[1 * 256 + 1], rgb(1, 0, 0));
    EXPECT_EQ(fb.colour[1 * 256 + 17], rgb(0, 1, 0));
}

// Every pixel of a quad whose texel coordinates run from (-20, -20) past the texture's end shows
// exactly the texel sample_texel gives there, for every format and wrap mode.
TEST(Raster3d, TexturedPixelsShowTheirTexels) {
    Frame frame;
    std::uint64_t state = 12345;
    for (auto* space : {&frame.image, &frame.palette})
        for (auto& byte : *space)
            byte = static_cast<std::uint8_t>(
                (state = state * 6364136223846793005ull + 1442695040888963407ull) >> 56);
    for (std::uint32_t format = 1; format <= 7; ++format) {
        for (const std::uint32_t wrap : {0u, 3u, 15u, 5u}) {  // clamp, repeat, flip, mixed
            const std::uint32_t param =
                0x123 | wrap << 16 | 2u << 20 | 1u << 23 | format << 26 | 1u << 29;
            const std::uint32_t pltt = 5;
            frame.list.polygons = {polygon(
                attr(0, 31, 1),
                {at(0, 0, 0.5, 31, 31, 31, -20, -20), at(256, 0, 0.5, 31, 31, 31, 236, -20),
                 at(256, 192, 0.5, 31, 31, 31, 236, 172), at(0, 192, 0.5, 31, 31, 31, -20, 172)},
                param, pltt)};
            const Framebuffer fb = frame.draw();
            std::size_t mismatches = 0;
            for (std::int32_t y = 0; y < 192; y += 3) {
                for (std::int32_t x = 0; x < 256; ++x) {
                    const auto texel =
                        sample_texel({frame.image, frame.palette}, param, pltt, x - 20, y - 20);
                    const Rgba& got = fb.colour[static_cast<std::size_t>(y * 256 + x)];
                    mismatches += texel ? got != *texel : got != rgb(0, 0, 0, 0);
                }
            }
            EXPECT_EQ(mismatches, 0u) << "format " << format << " wrap " << wrap;
        }
    }
}

// Two full-height bars: ID 9 near on columns 0-3, ID 20 far on columns 4-255.
Frame two_bars(std::uint64_t outline) {
    Frame frame;
    frame.registers.disp3dcnt = 1u << 5;
    frame.registers.edge_color[1] = 31;        // IDs 8-15: red
    frame.registers.edge_color[2] = 31u << 5;  // IDs 16-23: green
    frame.options.outline_width = outline;
    frame.list.polygons = {rect(attr(0, 31, 9), 0, 0, 4, 192, 0.25, 0, 0, 31),
                           rect(attr(0, 31, 20), 4, 0, 256, 192, 0.75, 31, 31, 31)};
    return frame;
}

TEST(Raster3d, EdgeMarking) {
    const Rgba blue = rgb(0, 0, 1), white = rgb(1, 1, 1), red = rgb(1, 0, 0);
    {
        const Framebuffer fb = two_bars(2).draw();
        // Columns 2 and 3 see the far bar within two columns; column 0 at the border and column
        // 1 do not; the far bar's pixels see only a nearer neighbour.
        const Rgba expected[6] = {blue, blue, red, red, white, white};
        for (std::size_t x = 0; x < 6; ++x) EXPECT_EQ(fb.colour[100 * 256 + x], expected[x]) << x;
    }
    EXPECT_EQ(two_bars(1).draw().colour[100 * 256 + 2], blue);
    {
        Frame frame = two_bars(1);
        frame.registers.disp3dcnt = 0;
        EXPECT_EQ(frame.draw().colour[100 * 256 + 3], blue);
    }
    {
        // A translucent pixel over the near bar (blending off) keeps ID 9 but is not marked.
        Frame frame = two_bars(1);
        frame.list.polygons.push_back(rect(attr(0, 16, 30), 0, 0, 4, 192, 0.1, 0, 31, 0));
        const Framebuffer fb = frame.draw();
        EXPECT_EQ(fb.polygon_ids[100 * 256 + 3], 9);
        EXPECT_EQ(fb.colour[100 * 256 + 3], rgb(0, 1, 0, 16 / 31.0f));
    }
}

TEST(Raster3d, EdgeMarkingAtScaleMatchesAcrossBands) {
    // At scale 2 the image is drawn in bands and marked on the pool; the marks land where
    // the whole-image rule puts them.
    Frame frame = two_bars(2);
    Framebuffer fb = frame.draw(2);
    const Rgba blue = rgb(0, 0, 1), red = rgb(1, 0, 0), white = rgb(1, 1, 1);
    const Rgba expected[10] = {blue, blue, blue, blue, blue, blue, red, red, white, white};
    for (std::size_t row : {0u, 200u, 383u})
        for (std::size_t x = 0; x < 10; ++x) EXPECT_EQ(fb.colour[row * 512 + x], expected[x]);
}

TEST(Raster3d, PointSamplingToNativeSize) {
    Framebuffer fb = new_framebuffer(768, 0, 576, RenderOptions{});
    for (std::uint64_t y = 0; y < 576; ++y)
        for (std::uint64_t x = 0; x < 768; ++x)
            fb.colour[y * 768 + x] =
                rgb(static_cast<float>(x % 3) / 31, static_cast<float>(y % 3) / 31, 0);
    const auto pixels = framebuffer_to_bgr555(fb);
    ASSERT_EQ(pixels.size(), 256u * 192u);
    for (std::size_t i : {0u, 1000u, 49151u}) EXPECT_EQ(pixels[i], 0x8000 | 1 | 1 << 5);
}

TEST(Raster3d, BgrConversionAndDownsampling) {
    // Rounding halves away from zero, clamping, NaN as 0, alpha 0 not drawn.
    EXPECT_EQ(bgr555_from_rgba(rgb(0.5f, 0.25f, 2.0f, 1)), 0x8000 | 16 | 8 << 5 | 31 << 10);
    EXPECT_EQ(bgr555_from_rgba(rgb(std::nanf(""), -1, 1, 0.01f)), 0x8000 | 31 << 10);
    EXPECT_EQ(bgr555_from_rgba(rgb(1, 1, 1, 0)), 0);

    Framebuffer fb = new_framebuffer(4, 0, 4, RenderOptions{});
    fb.colour[0] = rgb(2, 0, 0);  // block (0, 0): one pixel, component above 1
    fb.colour[2] = rgb(0, 1, 0);  // block (1, 0): all four, two green two blue
    fb.colour[3] = rgb(0, 1, 0, 0.5f);
    fb.colour[6] = rgb(0, 0, 1);
    fb.colour[7] = rgb(0, 0, 1, 0.1f);
    fb.colour[8 + 1] = rgb(0, 0, 1, 0);  // block (0, 1): alpha 0 does not count
    const auto out = downsample_framebuffer(fb, 2);
    ASSERT_EQ(out.pixels.size(), 4u);
    EXPECT_EQ(out.pixels[0], 0x8000 | 31);
    EXPECT_EQ(out.coverage[0], 4);
    EXPECT_EQ(out.pixels[1], 0x8000 | 16 << 5 | 16 << 10);  // 15.5 rounds up
    EXPECT_EQ(out.coverage[1], 16);
    EXPECT_EQ(out.pixels[2], 0);
    EXPECT_EQ(out.coverage[2], 0);

    const std::uint16_t halfwords[2] = {0x8000 | 31 << 5, 31};
    const auto back = bgr555_to_rgba(halfwords);
    EXPECT_EQ(back[0], rgb(0, 1, 0, 1));
    EXPECT_EQ(back[1], rgb(1, 0, 0, 0));
}

// The output does not depend on how many threads draw the bands and mark the edges.
TEST(Raster3d, SameResultOnAnyNumberOfThreads) {
    const test::Scene3d scenes[] = {test::make_character_scene(7), test::make_limit_scene(7)};
    for (const test::Scene3d& scene : scenes) {
        Frame frame;
        frame.registers = {scene.disp3dcnt, scene.clear_color, scene.alpha_test_ref,
                           scene.edge_color, scene.toon_table};
        frame.image = scene.tex_image;
        frame.palette = scene.tex_palette;
        frame.list = scene.list;
        frame.options.outline_width = 2;
        frame.options.texture_filtering = 1;
        std::optional<std::uint64_t> first;
        for (const int threads : {1, 2, 5}) {
            tbb::task_arena arena(threads);
            Framebuffer fb;
            arena.execute([&] { fb = frame.draw(3); });
            const std::uint64_t h = hash_of(fb);
            if (!first) first = h;
            EXPECT_EQ(h, *first) << threads << " threads";
            // Drawn and reduced in one pass, the band ends' marking included.
            DownsampledImage reduced;
            arena.execute([&] {
                rasterise_polygons_reduced(256 * 3, 192 * 3, 2, frame.options, frame.inputs(),
                                           frame.list, reduced);
            });
            EXPECT_EQ(reduced.pixels, downsample_framebuffer(fb, 2).pixels) << threads;
        }
        // Something was drawn and marked.
        Framebuffer native = frame.draw(1);
        std::size_t drawn = 0;
        for (const std::uint8_t id : native.polygon_ids)
            drawn += id != (scene.clear_color >> 24 & 63);
        EXPECT_GT(drawn, 2000u);
    }
}

Frame frame_of(const test::Scene3d& scene) {
    Frame frame;
    frame.registers = {scene.disp3dcnt, scene.clear_color, scene.alpha_test_ref, scene.edge_color,
                       scene.toon_table};
    frame.image = scene.tex_image;
    frame.palette = scene.tex_palette;
    frame.list = scene.list;
    return frame;
}

// Where two framebuffers first differ in colour, depth or polygon id (bit for bit), or nothing.
std::optional<std::string> first_difference(const Framebuffer& a, const Framebuffer& b) {
    for (std::size_t i = 0; i < a.colour.size(); ++i) {
        if (std::memcmp(&a.colour[i], &b.colour[i], sizeof(Rgba)) != 0)
            return "colour at " + std::to_string(i);
        if (std::memcmp(&a.depth[i], &b.depth[i], sizeof(float)) != 0)
            return "depth at " + std::to_string(i);
        if (a.polygon_ids[i] != b.polygon_ids[i]) return "id at " + std::to_string(i);
    }
    return std::nullopt;
}

// The vector paths (AVX-512 and AVX2, where the processor has them) give the plain path's
// framebuffer (edge marking included) and 2 x 2 reduction bit for bit, as does drawing and
// reducing in one pass: the benchmark's seeded scenes with every option, at widths that leave
// partial vectors at the row ends, and 200 random scenes of every texture format, shading mode,
// depth-equal and translucent polygon, and some with texture memory cut short.
TEST(Raster3d, VectorPathsMatchThePlainPath) {
    struct Restore {
        ~Restore() { limit_raster_path(VectorPath::Avx512); }
    } restore;
    const auto compare = [](const Frame& frame, std::uint64_t scale, const std::string& what) {
        limit_raster_path(VectorPath::Plain);
        const Framebuffer plain = frame.draw(scale);
        const DownsampledImage plain_reduced = downsample_framebuffer(plain, 2);
        for (const VectorPath path : {VectorPath::Avx2, VectorPath::Avx512}) {
            limit_raster_path(path);
            const Framebuffer wide = frame.draw(scale);
            const auto difference = first_difference(plain, wide);
            EXPECT_FALSE(difference)
                << what << ", path " << static_cast<int>(path) << ": " << *difference;
            // The 2 x 2 reduction (anti-aliasing) of the same framebuffer, into used storage.
            DownsampledImage reduced{std::vector<std::uint16_t>(7, 1), {3}};
            downsample_framebuffer(plain, 2, reduced);
            EXPECT_EQ(reduced.pixels, plain_reduced.pixels) << what;
            EXPECT_EQ(reduced.coverage, plain_reduced.coverage) << what;
        }
        // Drawn and reduced in one pass, on every path.
        for (const VectorPath path : {VectorPath::Plain, VectorPath::Avx2, VectorPath::Avx512}) {
            limit_raster_path(path);
            DownsampledImage reduced{std::vector<std::uint16_t>(7, 1), {3}};
            rasterise_polygons_reduced(256 * scale, 192 * scale, 2, frame.options, frame.inputs(),
                                       frame.list, reduced);
            EXPECT_EQ(reduced.pixels, plain_reduced.pixels)
                << what << ", one pass, path " << static_cast<int>(path);
            EXPECT_EQ(reduced.coverage, plain_reduced.coverage) << what << ", one pass";
            // Without reduction: the framebuffer as BGR555.
            rasterise_polygons_reduced(256 * scale, 192 * scale, 1, frame.options, frame.inputs(),
                                       frame.list, reduced);
            EXPECT_EQ(reduced.pixels, collect_bgr555(plain.colour)) << what << ", converted";
        }
    };
    const test::Scene3d seeded[] = {test::make_character_scene(1), test::make_fill_scene(1),
                                    test::make_limit_scene(1)};
    for (std::size_t k = 0; k < std::size(seeded); ++k) {
        Frame frame = frame_of(seeded[k]);
        for (const std::uint8_t filtering : {0, 1}) {
            frame.options.texture_filtering = filtering;
            frame.options.smooth_toon_shading = static_cast<std::uint8_t>(1 - filtering);
            compare(frame, 1, "seeded scene " + std::to_string(k));
            compare(frame, 3, "seeded scene " + std::to_string(k) + " at scale 3");
        }
    }
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        // Highlight or toon shading, alpha test, blending, edge marking by turns.
        const std::uint32_t disp3dcnt =
            1u | (seed & 1) << 1 | (seed & 2) << 1 | (seed & 4) << 1 | (seed & 8) << 2;
        Frame frame = frame_of(
            test::make_agreement_scene(seed, disp3dcnt, static_cast<std::uint32_t>(seed % 32)));
        frame.options.texture_filtering = static_cast<std::uint8_t>(seed >> 4 & 1);
        frame.options.smooth_toon_shading = static_cast<std::uint8_t>(seed >> 5 & 1);
        compare(frame, 1 + seed % 2, "random scene " + std::to_string(seed));
    }
    // Texture memory that ends inside some textures and palettes: those are fetched a pixel at a
    // time, reading zeros past the end, the others in lanes.
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        Frame frame = frame_of(test::make_agreement_scene(seed, 1u | (seed & 1) << 1, 31));
        frame.image.resize(0x2000 * (4 + seed % 12) + 1 + seed % 5);
        frame.palette.resize(0x400 * (1 + seed % 32) + seed % 3);
        frame.options.texture_filtering = static_cast<std::uint8_t>(seed >> 1 & 1);
        compare(frame, 1, "cut-short scene " + std::to_string(seed));
    }
}

TEST(Raster3d, NativeRenderReadsTheMachine) {
    GuestCore machine;
    machine.bus = new_bare_bus();
    bus_write(machine.bus, 0x4000350, 31u << 5 | 31u << 16 | 63u << 24, 4);  // clear: green
    bus_write(machine.bus, 0x4000060, 1u << 5, 4);                           // edge marking
    bus_write(machine.bus, 0x4000330, 31, 2);                                // edge colour 0: red
    machine.bus.gx.list.polygons = {rect(attr(0, 31, 0), 10, 10, 20, 20, 0.5, 0, 0, 31)};
    const auto pixels = render_3d_native(machine);
    ASSERT_EQ(pixels.size(), 256u * 192u);
    EXPECT_EQ(pixels[0], 0x8000 | 31 << 5);
    EXPECT_EQ(pixels[15 * 256 + 15], 0x8000 | 31 << 10);
    EXPECT_EQ(pixels[10 * 256 + 15], 0x8000 | 31);  // the outline against the background
}

}  // namespace
}  // namespace km
