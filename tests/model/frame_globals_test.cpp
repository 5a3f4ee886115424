// A frame's Globals worked out from the look, the target size, the draw list's colour tables
// and the view; the vertex buffer's growth and the read-back's row padding.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "model/model_frame.hpp"
#include "model/vector_math.hpp"

namespace km::model {
namespace {

ModelRenderer sized(std::uint32_t width, std::uint32_t height, const char* look = "clean") {
    ModelRenderer r;
    r.width = width;
    r.height = height;
    set_render_look(r, *parse_look(look));
    return r;
}

ModelView orbit(double radius, double half_width = 1) {
    ModelView view;
    view.radius = radius;
    view.half_width = view.half_height = half_width;
    return view;
}

// Globals.rot applied to a point.
Vector3 apply(const Globals& g, const Vector3& p) {
    Vector3 out{};
    for (int r = 0; r < 3; ++r)
        out[r] = g.rot[r] * p[0] + g.rot[4 + r] * p[1] + g.rot[8 + r] * p[2] + g.rot[12 + r];
    return out;
}

void expect_near(const Vector3& got, const Vector3& want, double tolerance = 1e-5) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
}

TEST(FrameGlobals, PerspectiveLooksPlaceTheNearAndFarPlanesAboutTheModel) {
    struct Case {
        const char* look;
        double distance;  // overrides the look's when not 0
        std::array<float, 4> persp;
        float tolerance;
    };
    const Case cases[] = {
        {"soft", 0, {3, 1.95f, 4.1f, 1}, 1e-5f},
        {"wide", 0, {1.4f, 0.35f, 2.5f, 1}, 1e-5f},
        {"soft", 1.0, {1.15f, 0.1f, 2.25f, 1}, 1e-5f},  // never nearer than 1.15 radii
        {"clean", 0, {0, 0, 0, 0}, 0.00045f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.look << " at " << c.distance);
        RenderLook look = *parse_look(c.look);
        if (c.distance != 0) look.projection.distance = c.distance;
        ModelRenderer r = sized(100, 100);
        set_render_look(r, look);
        const Globals g = frame_globals(r, {}, orbit(1));
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(g.persp[i], c.persp[i], 1e-6) << i;
        EXPECT_NEAR(g.scale[3], c.tolerance, 1e-9);
        EXPECT_NEAR(g.scale[2], 0.45f, 1e-7);
    }
    // The planes and the depth scale follow the radius.
    const Globals g = frame_globals(sized(100, 100, "soft"), {}, orbit(2));
    EXPECT_NEAR(g.persp[0], 6, 1e-6);
    EXPECT_NEAR(g.persp[1], 3.9f, 1e-6);
    EXPECT_NEAR(g.persp[2], 8.2f, 1e-6);
    EXPECT_NEAR(g.scale[2], 0.225f, 1e-7);
    EXPECT_NEAR(frame_globals(sized(100, 100), {}, orbit(2)).scale[3], 0.000225f, 1e-10);
}

TEST(FrameGlobals, ZoomScalesTheOrbitOnly) {
    // 300 x 400 with half width 0.5: s = 300 x 0.9 / 0.5 = 540.
    ModelView view = orbit(1, 0.5);
    const ModelRenderer r = sized(300, 400);
    Globals g = frame_globals(r, {}, view);
    EXPECT_NEAR(g.scale[0], 1.8f, 1e-6);
    EXPECT_NEAR(g.scale[1], 1.35f, 1e-6);
    view.zoom = 2;
    g = frame_globals(r, {}, view);
    EXPECT_NEAR(g.scale[0], 3.6f, 1e-6);
    EXPECT_NEAR(g.scale[1], 2.7f, 1e-6);

    // A look-at view, 90 degrees on 200 x 100: f = 1, scale (1 / (f x 2), 1 / f).
    const ModelRenderer wide = sized(200, 100);
    ModelView look = orbit(4);
    look.look_at = LookAt{{1, 2, 3}, {1, 2, 10}, 90};
    for (const double zoom : {1.0, 2.0}) {
        look.zoom = zoom;
        g = frame_globals(wide, {}, look);
        EXPECT_NEAR(g.scale[0], 0.5f, 1e-6);
        EXPECT_NEAR(g.scale[1], 1.0f, 1e-6);
        EXPECT_NEAR(g.scale[2], 0.1125f, 1e-7);
        EXPECT_EQ(g.scale[3], 1e-6f);
        EXPECT_EQ(g.persp, (std::array<float, 4>{0, 5, 4000, 2}));
    }

    // A camera: its x scale, times the target's aspect for y.
    ModelView camera = orbit(1);
    camera.camera = CameraView{};
    camera.camera->x_scale = 1.5;
    camera.camera->near_plane = 1;
    camera.camera->far_plane = 400;
    camera.look_at = look.look_at;  // the camera wins
    for (const double zoom : {1.0, 2.0}) {
        camera.zoom = zoom;
        g = frame_globals(wide, {}, camera);
        EXPECT_NEAR(g.scale[0], 1.5f, 1e-6);
        EXPECT_NEAR(g.scale[1], 3.0f, 1e-6);
        EXPECT_EQ(g.persp, (std::array<float, 4>{0, 1, 400, 2}));
    }
}

TEST(FrameGlobals, TransformsOfTheThreeViews) {
    const ModelRenderer r = sized(64, 64);
    // The orbit turns about the centre: the centre goes to the origin, and a step along x is
    // turned by the yaw (a half turn reverses it).
    ModelView view = orbit(1);
    view.centre = {1, 2, 3};
    view.yaw = std::numbers::pi;
    Globals g = frame_globals(r, {}, view);
    expect_near(apply(g, {1, 2, 3}), {0, 0, 0});
    expect_near(apply(g, {2, 2, 3}), {-1, 0, 0});
    expect_near(apply(g, {1, 3, 3}), {0, 1, 0});
    view.yaw = 0;
    view.pitch = std::numbers::pi / 2;
    g = frame_globals(r, {}, view);
    expect_near(apply(g, {1, 3, 3}), {0, 0, 1});

    // Look-at: the eye, mirrored in x, goes to the origin and the target straight ahead.
    view.look_at = LookAt{{1, 2, 3}, {4, 2, 7}, 60};
    g = frame_globals(r, {}, view);
    expect_near(apply(g, {-1, 2, 3}), {0, 0, 0});
    expect_near(apply(g, {-4, 2, 7}), {0, 0, 5});
    EXPECT_NEAR(g.scale[1], 1 / std::tan(std::numbers::pi / 6), 1e-6);

    // A camera: its rotation by rows, then its translation.
    view.camera = CameraView{};
    view.camera->rotation = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    view.camera->translation = {5, 6, 7};
    g = frame_globals(r, {}, view);
    expect_near(apply(g, {1, 2, 3}), {8, 8, 6});
    EXPECT_EQ(g.rot[3], 0.0f);
    EXPECT_EQ(g.rot[15], 1.0f);
}

TEST(FrameGlobals, LightsShadingAndColourTables) {
    ModelView view = orbit(1);
    view.light_angles = {{{0, 0}, {90, 0}, {30, 90}}};
    view.background = {0.25f, 0.5f, 0.75f};
    DrawList list;
    for (u16 i = 0; i < 40; ++i) list.toon.push_back(static_cast<u16>(i | 0x8000));
    list.toon[1] = 0x001F;
    list.toon[2] = 0x03E0;
    list.toon[3] = 0x7C00;
    list.outline = {0x7FFF, 0x0011};
    const Globals g = frame_globals(sized(8, 8), list, view);
    // Light angles 0 shine along -z; intensities 1, 16/31, 8/31.
    const std::array<std::array<float, 4>, 3> lights{
        {{0, 0, -1, 1}, {-1, 0, 0, 16.0f / 31}, {-0.5f, 0.8660254f, 0, 8.0f / 31}}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(g.lights[i][k], lights[i][k], 1e-6) << i << k;
    // The first 32 toon colours from BGR555; the outline table's two, the rest empty.
    EXPECT_EQ(g.toon[0], (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(g.toon[1], (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_EQ(g.toon[2], (std::array<float, 4>{0, 1, 0, 1}));
    EXPECT_EQ(g.toon[3], (std::array<float, 4>{0, 0, 1, 1}));
    EXPECT_EQ(g.toon[31], (std::array<float, 4>{31.0f / 31, 0, 0, 1}));
    EXPECT_EQ(g.edge[0], (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(g.edge[1], (std::array<float, 4>{17.0f / 31, 0, 0, 1}));
    EXPECT_EQ(g.edge[2], (std::array<float, 4>{}));
    EXPECT_EQ(g.edge[7], (std::array<float, 4>{}));
    EXPECT_EQ(g.bg, (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1}));
    // Without tables every slot is empty.
    const Globals bare = frame_globals(sized(8, 8), {}, view);
    EXPECT_EQ(bare.toon[0], (std::array<float, 4>{}));

    // A camera's lights are its own directions.
    view.camera = CameraView{};
    view.camera->lights = {{{0.6, 0.8, 0}, {0, 0, 1}, {1, 0, 0}}};
    const Globals lit = frame_globals(sized(8, 8), {}, view);
    EXPECT_EQ(lit.lights[0], (std::array<float, 4>{0.6f, 0.8f, 0, 1}));
    EXPECT_EQ(lit.lights[2], (std::array<float, 4>{1, 0, 0, 8.0f / 31}));

    // Shading: per-vertex, banded (fewer than 3 bands count as 2), smooth; then rim and edge.
    struct Case {
        Shading shading;
        std::array<float, 2> mode;
    };
    const Case cases[] = {{{ShadingKind::PerVertex, 7}, {0, 0}},
                          {{ShadingKind::Banded, 0}, {1, 2}},
                          {{ShadingKind::Banded, 2}, {1, 2}},
                          {{ShadingKind::Banded, 5}, {1, 5}},
                          {{ShadingKind::Smooth, 7}, {2, 0}}};
    for (const Case& c : cases) {
        ModelRenderer r = sized(8, 8, "wide");
        r.shading = c.shading;
        const Globals shaded = frame_globals(r, {}, orbit(1));
        EXPECT_EQ(shaded.mode, (std::array<float, 4>{c.mode[0], c.mode[1], 0.12f, 1.8f}))
            << static_cast<int>(c.shading.kind) << " " << c.shading.bands;
    }
}

TEST(VertexBuffer, GrowsByHalfAgainAndNeverBelow64KiB) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {4, 65536},       {1000, 65536},       {43690, 65536},     {43692, 65538},
        {100000, 150000}, {8650752, 12976128}, {~0ull - 5, ~0ull},  // saturates at the top
    };
    for (const auto& [needed, capacity] : cases)
        EXPECT_EQ(vertex_buffer_capacity(needed), capacity) << needed;
}

TEST(ReadBack, RowsArePaddedTo256BytesAndPackedOnTheWayOut) {
    EXPECT_EQ(padded_row_bytes(10), 256u);
    EXPECT_EQ(padded_row_bytes(64), 256u);
    EXPECT_EQ(padded_row_bytes(65), 512u);
    EXPECT_EQ(padded_row_bytes(1920), 7680u);
    // Width 10: rows of 256 bytes become rows of 40.
    Bytes padded(256 * 3, 0xEE);
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t i = 0; i < 40; ++i) padded[y * 256 + i] = static_cast<u8>(y * 40 + i);
    const Bytes tight = unpad_rows(padded, 10, 3);
    ASSERT_EQ(tight.size(), 120u);
    for (std::size_t i = 0; i < tight.size(); ++i) EXPECT_EQ(tight[i], i) << i;
    // Rows the data lacks stay empty.
    const Bytes short_rows = unpad_rows(std::span(padded).first(256 + 40), 10, 3);
    EXPECT_EQ(short_rows[79], 79);
    EXPECT_EQ(short_rows[80], 0);
}

}  // namespace
}  // namespace km::model
