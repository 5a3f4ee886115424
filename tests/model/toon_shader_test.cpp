// The shader "toon" drawn through draw_model_passes: outlines (judged pixel by pixel against
// the outline pass worked out on the CPU from the probed targets), toon lighting, texture
// cut-out, sampling of mip chains and culling.

#include <cmath>
#include <set>

#include "model/upscale.hpp"
#include "renderer_fixture.hpp"

namespace km::model::test {
namespace {

class ToonShader : public ModelGpuTest {};

Rgba outline(const Globals& g, std::size_t i) {
    return {unorm8(g.edge[i][0]), unorm8(g.edge[i][1]), unorm8(g.edge[i][2]), 255};
}

TEST_F(ToonShader, EdgeRadiusChoosesTheNeighbours) {
    // A 9 x 9 model with a hole at (4, 4): the model pixels within the radius of the hole are
    // marked.
    ModelRenderer r = renderer(9, 9);
    std::vector<Vertex> model;
    for (const auto& part : {rect(9, 9, 0, 0, 9, 4), rect(9, 9, 0, 5, 9, 9), rect(9, 9, 0, 4, 4, 5),
                             rect(9, 9, 5, 4, 9, 5)})
        model.insert(model.end(), part.begin(), part.end());
    const gpu::BindGroup mat = material(r, {{0, 0, 0, 0}, {1, 0, 1, 1}});
    struct Case {
        float radius;
        std::size_t marked;
    };
    for (const Case c : {Case{1.0f, 4}, Case{1.6f, 8}, Case{2.2f, 12}}) {
        SCOPED_TRACE(c.radius);
        const Globals g = flat_globals(c.radius);
        const Probed p = draw(r, g, {{model, {mat}}});
        EXPECT_TRUE(edges_match(p, g));
        std::set<std::pair<int, int>> marked;
        for (std::uint32_t y = 0; y < 9; ++y)
            for (std::uint32_t x = 0; x < 9; ++x)
                if (p.at(x, y).edge == outline(g, 0)) marked.emplace(x - 4, y - 4);
        EXPECT_EQ(marked.size(), c.marked);
        EXPECT_FALSE(marked.contains({0, 0})) << "the background is never marked";
        for (const auto& [dx, dy] : marked) EXPECT_LE(dx * dx + dy * dy, c.radius * c.radius);
        for (const auto& far : {std::pair{2, 1}, std::pair{-2, 1}, std::pair{1, -2}})
            EXPECT_FALSE(marked.contains(far));
    }
}

TEST_F(ToonShader, OnlyTheNearerBorderIsMarked) {
    ModelRenderer r = renderer(16, 16);
    const Globals g = flat_globals();
    const gpu::BindGroup a = material(r, {{0, 0, 0, 0}, {1, 0, 1, 1}});
    const gpu::BindGroup b = material(r, {{0, 0, 8, 0}, {1, 0, 1, 1}});
    const auto red = std::array<float, 3>{1, 0, 0};
    const auto blue = std::array<float, 3>{0, 0, 1};

    // One square on the background: its outer ring is marked, its inside and the background
    // are not.
    Probed p = draw(r, g, {{rect(16, 16, 3, 3, 11, 11, 0, red), {a}}});
    EXPECT_TRUE(edges_match(p, g));
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 3 && x < 11 && y >= 3 && y < 11;
            const bool ring = inside && (x == 3 || x == 10 || y == 3 || y == 10);
            const Rgba want = ring     ? outline(g, 0)
                              : inside ? Rgba{255, 0, 0, 255}
                                       : Rgba{60, 70, 80, 255};
            EXPECT_EQ(p.at(x, y).edge, want) << x << ", " << y;
        }
    }

    // B (nearer, ids 9) over A: at their meeting only B's side is marked.
    p = draw(r, g,
             {{rect(16, 16, 2, 2, 10, 10, 0, red), {a}},
              {rect(16, 16, 6, 6, 14, 14, -0.25f, blue), {b}}});
    EXPECT_TRUE(edges_match(p, g));
    EXPECT_EQ(p.at(6, 7).id, 9u);
    EXPECT_EQ(p.at(6, 7).edge, outline(g, 1)) << "B's pixel by A";
    EXPECT_EQ(p.at(5, 7).edge, (Rgba{255, 0, 0, 255})) << "A's pixel by B";
    EXPECT_EQ(p.at(2, 5).edge, outline(g, 0)) << "A's pixel by the background";
    EXPECT_NEAR(p.at(6, 7).depth, 0.25f, 1e-6);
    EXPECT_NEAR(p.at(5, 7).depth, 0.5f, 1e-6);
}

TEST_F(ToonShader, OutlineColourFollowsTheObjectIdByEight) {
    ModelRenderer r = renderer(36, 6);
    const Globals g = flat_globals();
    const std::uint32_t ids[] = {0, 7, 8, 15, 56, 63};
    const std::size_t colours[] = {0, 0, 1, 1, 7, 7};
    std::vector<std::pair<std::vector<Vertex>, ModelDraw>> runs;
    for (std::size_t i = 0; i < 6; ++i) {
        const float x = 1.0f + 6 * i;
        runs.push_back(
            {rect(36, 6, x, 1, x + 4, 5), {material(r, {{0, 0, ids[i], 0}, {1, 0, 1, 1}})}});
    }
    const Probed p = draw(r, g, runs);
    EXPECT_TRUE(edges_match(p, g));
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint32_t x = 1 + 6 * static_cast<std::uint32_t>(i);
        EXPECT_EQ(p.at(x, 1).id, ids[i] + 1);
        EXPECT_EQ(p.at(x, 1).edge, outline(g, colours[i])) << "object id " << ids[i];
    }
}

// The shading formulas, worked out in double from the light the pixel receives.
struct Shade {
    float mode;   // Globals mode.x
    float bands;  // mode.y
    float rim;    // mode.z
    std::uint32_t polygon_mode;
};

// Toon entry i holds (i / 31, (31 − i) / 31, 0.25).
std::array<double, 3> toon_entry(double i) {
    return {i / 31, (31 - i) / 31, 0.25};
}

std::array<double, 3> ramp(double x) {
    const double f = std::floor(x);
    const auto a = toon_entry(f), b = toon_entry(std::min(f + 1, 31.0));
    return {a[0] + (b[0] - a[0]) * (x - f), a[1] + (b[1] - a[1]) * (x - f),
            a[2] + (b[2] - a[2]) * (x - f)};
}

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// The colour for light `acc` and view normal z `nz`; none where a step of the formula lies too
// near the value to say which side the GPU's f32 falls on.
std::optional<std::array<double, 3>> shaded(const Shade& s, double acc, double nz) {
    std::array<double, 3> rgb;
    if (s.mode < 0.5f) {
        const double x = acc * 31 + 0.5;
        if (std::abs(x - std::round(x)) < 1e-3) return std::nullopt;
        const double idx = std::min(31.0, std::floor(x));
        rgb = s.polygon_mode == 2 ? toon_entry(idx) : std::array{idx / 31, idx / 31, idx / 31};
    } else if (s.polygon_mode != 2) {
        const double grey = std::clamp(acc, 0.0, 1.0);
        rgb = {grey, grey, grey};
    } else if (s.mode > 1.5f) {
        rgb = ramp(std::clamp(acc * 31, 0.0, 31.0));
    } else {
        const double t = std::clamp(acc, 0.0, 0.9999) * s.bands;
        if (std::abs(t - std::round(t)) < 1e-3) return std::nullopt;
        const double f = std::floor(t);
        const double q =
            std::clamp((f + smoothstep(0.88, 1.0, t - f)) / std::max(s.bands - 1.0, 1.0), 0.0,
                       1.0) *
            31;
        rgb = ramp(q);
    }
    if (s.rim > 0) {
        const double away = 1 - std::clamp(nz, 0.0, 1.0);
        for (int c = 0; c < 3; ++c)
            rgb[c] += away * away * away * s.rim * std::array{0.55, 0.65, 0.9}[c];
    }
    return rgb;
}

TEST_F(ToonShader, ShadingFollowsTheLightAndTheRamp) {
    // Each column a flat strip whose unit normal (sqrt(1 − c²), 0, c) takes light c from the
    // lights 0 and 2 (mask 0b101); light 1, masked off, would add a lot.
    constexpr std::uint32_t columns = 64;
    ModelRenderer r = renderer(columns, 2);
    Globals g = flat_globals();
    for (std::size_t i = 0; i < 32; ++i) g.toon[i] = {i / 31.0f, (31 - i) / 31.0f, 0.25f, 1};
    g.lights = {{{0, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, 1, 8.0f / 31}}};
    const float diffuse = 0.7f, ambient = 0.1f;
    std::vector<Vertex> strips;
    std::vector<double> light(columns), nz(columns);
    for (std::uint32_t x = 0; x < columns; ++x) {
        const float c = -0.2f + 1.2f * x / (columns - 1);
        const std::array<float, 3> normal{std::sqrt(std::max(0.0f, 1 - c * c)), 0, c};
        for (Vertex v : rect(columns, 2, x, 0, x + 1.0f, 2)) {
            v.normal = normal;
            v.colour = {0.2f, 0.4f, 0.6f};
            strips.push_back(v);
        }
        light[x] = (diffuse * std::max(0.0, double{c}) + ambient) * (1 + 8.0 / 31);
        nz[x] = -c;  // the view normal's z
    }
    const Shade cases[] = {
        {0, 0, 0, 2},      // per-vertex toon
        {1, 4, 0, 2},      // banded, 4 bands
        {2, 0, 0, 2},      // smooth toon
        {0, 0, 0, 0},      // per-vertex grey
        {2, 0, 0, 0},      // per-pixel grey
        {2, 0, 0.18f, 2},  // smooth toon with rim light
    };
    for (const Shade& s : cases) {
        SCOPED_TRACE(testing::Message() << "shading " << s.mode << " bands " << s.bands << " rim "
                                        << s.rim << " polygon mode " << s.polygon_mode);
        g.mode = {s.mode, s.bands, s.rim, 1};
        const gpu::BindGroup mat =
            material(r, {{0b101, s.polygon_mode, 0, 0}, {diffuse, ambient, 1, 1}});
        const Probed p = draw(r, g, {{strips, {mat}}});
        EXPECT_TRUE(edges_match(p, g));
        std::size_t judged = 0;
        for (std::uint32_t x = 0; x < columns; ++x) {
            const auto want = shaded(s, light[x], nz[x]);
            if (!want) continue;
            ++judged;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(p.at(x, 0).colour[ch], unorm8(static_cast<float>((*want)[ch])), 1)
                    << "column " << x << " channel " << ch << " light " << light[x];
        }
        EXPECT_GT(judged, columns - 4);
    }
    // Without lights the vertex colour stands.
    g.mode = {2, 0, 0, 1};
    const Probed p =
        draw(r, g, {{strips, {material(r, {{0, 2, 0, 0}, {diffuse, ambient, 1, 1}})}}});
    EXPECT_EQ(p.at(5, 1).colour, (Rgba{51, 102, 153, 255}));
}

TEST_F(ToonShader, TexelsBelowHalfAlphaAreCutOut) {
    // Texel 0 of alpha 127, texel 1 of alpha 128, sampled nearest across an 8 x 4 target.
    ModelRenderer r = renderer(8, 4);
    const Globals g = flat_globals();
    const ModelTexture texture = value(upload_model_texture(
        device_, queue_, RgbaImage{2, 1, {200, 100, 50, 127, 200, 100, 50, 128}}, 0, 4));
    std::vector<Vertex> quad = rect(8, 4, 0, 0, 8, 4);
    for (Vertex& v : quad) v.texcoord = {v.texcoord[0] / 4, v.texcoord[1] / 4};
    const Probed p = draw(r, g, {{quad, {material(r, {{0, 0, 5, 1}, {1, 0, 2, 1}}, &texture)}}});
    EXPECT_TRUE(edges_match(p, g));
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            if (x < 4) {
                EXPECT_EQ(p.at(x, y).id, 0u);
                EXPECT_EQ(p.at(x, y).colour, (Rgba{60, 70, 80, 255}));
                EXPECT_EQ(p.at(x, y).depth, 1.0f);
            } else {
                EXPECT_EQ(p.at(x, y).id, 6u);
                EXPECT_EQ(p.at(x, y).colour, (Rgba{200, 100, 50, 255}));
            }
        }
    }
}

TEST_F(ToonShader, MinifiedMipChainsAreSampledWithAnisotropy) {
    // A 2 x 2 black and white checker as a mip chain (level 1 grey), drawn four texels to a
    // pixel with mirrored repeat: every pixel reads level 1. A level left unwritten would read
    // transparent and cut the model out.
    ModelRenderer r = renderer(8, 8);
    const Globals g = flat_globals();
    const RgbaImage checker{
        2, 2, {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}};
    const ModelTexture texture = value(upload_model_texture(device_, queue_, checker, 1, 1));
    std::vector<Vertex> quad = rect(8, 8, 0, 0, 8, 8);
    for (Vertex& v : quad) v.texcoord = {v.texcoord[0] * 4, v.texcoord[1] * 4};
    const Probed p =
        draw(r, g, {{quad, {material(r, {{0, 0, 0, 1}, {1, 0, 2, 2}}, &texture, true, 0b1111)}}});
    EXPECT_TRUE(edges_match(p, g));
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            EXPECT_EQ(p.at(x, y).id, 1u) << x << ", " << y;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(p.at(x, y).colour[ch], 128, 1) << x << ", " << y;
        }
}

TEST_F(ToonShader, CullKindsChooseTheFacesDrawn) {
    // A clockwise (front) triangle in the top left corner, y up in clip space, and a
    // counter-clockwise (back) one in the bottom right.
    ModelRenderer r = renderer(8, 8);
    const gpu::BindGroup front_mat = material(r, {{0, 0, 1, 0}, {1, 0, 1, 1}});
    const gpu::BindGroup back_mat = material(r, {{0, 0, 2, 0}, {1, 0, 1, 1}});
    for (const bool camera : {false, true}) {
        // A camera view divides by the view depth: put the triangles at depth 1.
        Globals g = flat_globals();
        const float z = camera ? 1.0f : 0.0f;
        if (camera) g.persp = {0, 0.5f, 2, 2};
        const std::vector<Vertex> front{{{-1, 1, z}}, {{0, 1, z}}, {{-1, 0, z}}};
        const std::vector<Vertex> back{{{1, -1, z}}, {{1, 0, z}}, {{0, -1, z}}};
        struct Case {
            std::uint32_t kind;
            bool front_drawn, back_drawn;
        };
        // Kind 1 draws back faces only, kind 2 front faces only; a camera exchanges them.
        const Case cases[] = {
            {0, true, true}, {1, camera, !camera}, {2, !camera, camera}, {3, true, true}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "camera " << camera << " kind " << c.kind);
            const Probed p =
                draw(r, g, {{front, {front_mat, c.kind}}, {back, {back_mat, c.kind}}}, camera);
            EXPECT_EQ(p.at(0, 0).id, c.front_drawn ? 2u : 0u) << "top left";
            EXPECT_EQ(p.at(7, 7).id, c.back_drawn ? 3u : 0u) << "bottom right";
            EXPECT_EQ(p.at(0, 7).id, 0u) << "bottom left";
            EXPECT_EQ(p.at(7, 0).id, 0u) << "top right";
            if (camera && c.front_drawn) {
                EXPECT_NEAR(p.at(0, 0).depth, 2.0f / 3, 1e-5);
            }
            EXPECT_TRUE(edges_match(p, g));
        }
    }
}

TEST_F(ToonShader, EmptyFramesClearTheTargets) {
    // Nothing drawn: background colour, or transparent black under a backdrop; ids 0, depth 1,
    // nothing marked.
    ModelRenderer r = renderer(4, 3);
    const Globals g = flat_globals();
    Probed p = draw(r, g, {});
    EXPECT_TRUE(edges_match(p, g));
    EXPECT_EQ(p.at(3, 2).colour, (Rgba{60, 70, 80, 255}));
    EXPECT_EQ(p.at(3, 2).edge, (Rgba{60, 70, 80, 255}));
    EXPECT_EQ(p.at(0, 0).id, 0u);
    EXPECT_EQ(p.at(0, 0).depth, 1.0f);
    ASSERT_TRUE(set_backdrop_image(r, RgbaImage{1, 1, {9, 9, 9, 255}}));
    p = draw(r, g, {});
    EXPECT_EQ(p.at(1, 1).colour, (Rgba{0, 0, 0, 0}));
    clear_backdrop_image(r);
    p = draw(r, g, {});
    EXPECT_EQ(p.at(1, 1).colour, (Rgba{60, 70, 80, 255}));
}

}  // namespace
}  // namespace km::model::test
