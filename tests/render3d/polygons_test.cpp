#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "guest/vram.hpp"
#include "render3d/polygons.hpp"
#include "render3d/texture.hpp"
#include "support/scene3d_gen.hpp"

namespace km {
namespace {

constexpr std::uint32_t kFront = 1u << 7, kBack = 1u << 6, kBoth = kFront | kBack;
constexpr std::uint32_t kOpaque = 31u << 16;

GxVertex vertex(double x, double y, double z = 0, double w = 1, double s = 0, double t = 0,
                double r = 0, double g = 0, double b = 0) {
    return {x, y, z, w, s, t, r, g, b};
}

GxPolygon polygon(std::initializer_list<GxVertex> vertices, std::uint32_t attr = kOpaque | kBoth,
                  std::uint32_t teximage = 0) {
    GxPolygon p;
    for (const GxVertex& v : vertices) p.vertices.push_back(v);
    p.polygon_attr = attr;
    p.teximage_param = teximage;
    return p;
}

PolygonList list_of(std::vector<GxPolygon> polygons, std::uint32_t swap = 0) {
    PolygonList list;
    list.polygons = std::move(polygons);
    list.swap_param = swap;
    return list;
}

struct Expected {
    float x, y, depth;
};
void expect_screen(const PreparedPolygon& prepared, std::initializer_list<Expected> expected) {
    ASSERT_EQ(prepared.vertices.size(), expected.size());
    std::size_t i = 0;
    for (const Expected& e : expected) {
        EXPECT_FLOAT_EQ(prepared.vertices[i].x, e.x) << "vertex " << i;
        EXPECT_FLOAT_EQ(prepared.vertices[i].y, e.y) << "vertex " << i;
        EXPECT_FLOAT_EQ(prepared.vertices[i].depth, e.depth) << "vertex " << i;
        ++i;
    }
}

TEST(PreparePolygons, ScreenCoordinatesAndDepth) {
    const PolygonList list =
        list_of({polygon({vertex(-1, 1, 1), vertex(1, 1, -1), vertex(1, -1, 0)})});
    const auto native = prepare_polygons(list, 1.0f);
    ASSERT_EQ(native.size(), 1u);
    EXPECT_EQ(native[0].polygon, &list.polygons[0]);
    expect_screen(native[0], {{0, 0, 1}, {256, 0, 0}, {256, 192, 0.5f}});
    expect_screen(prepare_polygons(list, 2.0f)[0], {{0, 0, 1}, {512, 0, 0}, {512, 384, 0.5f}});

    // A smaller viewport is worked out in DS pixels, then scaled.
    PolygonList small = list;
    small.viewport = {64, 48, 191, 143};
    expect_screen(prepare_polygons(small, 2.0f)[0], {{128, 96, 1}, {384, 96, 0}, {384, 288, 0.5f}});

    // Depth is w with SWAP_BUFFERS bit 1; w is kept and colour goes to 0..1.
    const PolygonList w_list = list_of({polygon({vertex(-5, 5, 0, 5, 3, 4, 31, 0, 15.5),
                                                 vertex(5, 5, 0, 5), vertex(5, -5, 0, 5)})},
                                       2);
    const auto w_prepared = prepare_polygons(w_list, 1.0f);
    expect_screen(w_prepared[0], {{0, 0, 5}, {256, 0, 5}, {256, 192, 5}});
    const ScreenVertex& v = w_prepared[0].vertices[0];
    EXPECT_EQ(v.w, 5.0f);
    EXPECT_EQ(v.s, 3.0f);
    EXPECT_EQ(v.t, 4.0f);
    EXPECT_EQ(v.r, 1.0f);
    EXPECT_EQ(v.g, 0.0f);
    EXPECT_EQ(v.b, 0.5f);
}

TEST(PreparePolygons, NearPlaneClipping) {
    // One vertex behind the near plane (z < -w): each crossing edge adds a vertex, halfway along,
    // with colour and texture coordinates interpolated alike.
    const PolygonList triangle = list_of({polygon(
        {vertex(0, 0, -2, 1, 10, 0, 31), vertex(0.5, 0, 0, 1), vertex(0, 0.5, 0, 1, 20, 0, 0)})});
    const auto clipped = prepare_polygons(triangle, 1.0f);
    ASSERT_EQ(clipped.size(), 1u);
    expect_screen(clipped[0], {{160, 96, 0}, {192, 96, 0.5f}, {128, 48, 0.5f}, {128, 72, 0}});
    EXPECT_FLOAT_EQ(clipped[0].vertices[0].s, 5);
    EXPECT_FLOAT_EQ(clipped[0].vertices[0].r, 0.5f);
    EXPECT_FLOAT_EQ(clipped[0].vertices[3].s, 15);
    EXPECT_FLOAT_EQ(clipped[0].vertices[3].r, 0.5f);

    // A quad with its left edge behind the near plane loses two corners and gains two.
    const PolygonList quad = list_of({polygon({vertex(-0.5, -0.5, -2), vertex(0.5, -0.5, 0),
                                               vertex(0.5, 0.5, 0), vertex(-0.5, 0.5, -2)})});
    expect_screen(prepare_polygons(quad, 1.0f)[0],
                  {{128, 144, 0}, {192, 144, 0.5f}, {192, 48, 0.5f}, {128, 48, 0}});

    // Wholly outside one plane, or with distances that are not numbers: dropped.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PolygonList outside =
        list_of({polygon({vertex(1.5, 0), vertex(2, 0), vertex(2, 1)}),
                 polygon({vertex(0, 0, -3), vertex(1, 0, -2), vertex(0, 1, -4)}),
                 polygon({vertex(nan, 0), vertex(nan, 1), vertex(nan, 0.5)})});
    EXPECT_TRUE(prepare_polygons(outside, 1.0f).empty());
}

TEST(PreparePolygons, CullingByScreenArea) {
    // On screen (y down) this winding has a negative area: the front side.
    const GxVertex a = vertex(-0.5, -0.5), b = vertex(0.5, -0.5), c = vertex(0, 0.5);
    struct Case {
        const char* what;
        GxPolygon polygon;
        bool kept;
    } cases[] = {
        {"front, front wanted", polygon({a, b, c}, kOpaque | kFront), true},
        {"front, back wanted", polygon({a, b, c}, kOpaque | kBack), false},
        {"back, back wanted", polygon({c, b, a}, kOpaque | kBack), true},
        {"back, front wanted", polygon({c, b, a}, kOpaque | kFront), false},
        {"degenerate counts as back", polygon({a, vertex(0, 0), vertex(0.5, 0.5)}, kOpaque | kBack),
         true},
        {"degenerate not front", polygon({a, vertex(0, 0), vertex(0.5, 0.5)}, kOpaque | kFront),
         false},
    };
    for (const Case& t : cases)
        EXPECT_EQ(prepare_polygons(list_of({t.polygon}), 1.0f).size(), t.kept ? 1u : 0u) << t.what;
}

TEST(PreparePolygons, TranslucencyAndOrder) {
    struct Case {
        std::uint32_t alpha, format;
        bool translucent;
    } cases[] = {{31, 0, false}, {31, 1, true}, {31, 6, true}, {31, 3, false}, {0, 0, false},
                 {0, 6, true},   {0, 1, true},  {0, 7, false}, {15, 0, true},  {1, 4, true}};
    for (const Case& t : cases) {
        const GxPolygon p = polygon({}, t.alpha << 16, t.format << 26);
        EXPECT_EQ(polygon_translucent(p), t.translucent) << t.alpha << " " << t.format;
    }

    // Translucent polygons after the opaque ones, highest on screen first, ties in list order.
    const auto at_height = [](double top, std::uint32_t attr) {
        return polygon({vertex(-0.5, top - 0.5), vertex(0.5, top - 0.5), vertex(0, top)},
                       attr | kBoth);
    };
    const std::uint32_t half = 15u << 16;
    const PolygonList sorted = list_of({at_height(0.2, half), at_height(0.8, half),
                                        at_height(0.0, kOpaque), at_height(0.8, half)});
    const auto order_of = [&](const PolygonList& list) {
        std::vector<std::ptrdiff_t> order;
        for (const PreparedPolygon& p : prepare_polygons(list, 1.0f))
            order.push_back(p.polygon - list.polygons.data());
        return order;
    };
    EXPECT_EQ(order_of(sorted), (std::vector<std::ptrdiff_t>{2, 1, 3, 0}));
    PolygonList manual = sorted;
    manual.swap_param = 1;
    EXPECT_EQ(order_of(manual), (std::vector<std::ptrdiff_t>{2, 0, 1, 3}));

    // The key: y / w before clipping, w at least 1e-9; a quotient that is not a number is
    // skipped, so a polygon with none sorts last.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(
        translucent_sort_key(polygon({vertex(0, 1, 0, 2), vertex(0, 3, 0, 4), vertex(0, 9, 0, 0)})),
        9e9);
    EXPECT_EQ(translucent_sort_key(polygon({vertex(0, nan), vertex(0, -4, 0, 2)})), -2.0);
    EXPECT_EQ(translucent_sort_key(polygon({vertex(0, nan)})),
              std::numeric_limits<double>::lowest());
}

// A draw list prepared into an earlier one (larger, then smaller) is the list prepared afresh.
TEST(PreparePolygons, IntoAnEarlierDrawList) {
    const test::Scene3d many = test::make_limit_scene(1), few = test::make_fill_scene(2);
    std::vector<PreparedPolygon> reused;
    for (const test::Scene3d* scene : {&few, &many, &few}) {
        prepare_polygons(scene->list, 2, reused);
        const std::vector<PreparedPolygon> fresh = prepare_polygons(scene->list, 2);
        ASSERT_EQ(reused.size(), fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            EXPECT_EQ(reused[i].polygon, fresh[i].polygon);
            EXPECT_EQ(reused[i].vertices, fresh[i].vertices);
        }
    }
}

TEST(TextureVramCopy, MatchesTheViews) {
    VramState vram;
    vram.banks = new_vram_banks(vram_bank_sizes);
    for (std::size_t b = 0; b < vram.banks.size(); ++b)
        for (std::size_t i = 0; i < vram.banks[b].size(); ++i)
            vram.banks[b][i] = static_cast<std::uint8_t>((i * 7 + b * 31) ^ (i >> 8));
    vram.owners[0] = {BankKind::TexImage, 1};
    vram.owners[1] = {BankKind::TexImage, 1};  // two banks at one slot: OR-ed
    vram.owners[2] = {BankKind::TexImage, 3};
    vram.owners[4] = {BankKind::TexPalette, 0};  // E: 64 KiB from 0
    vram.owners[5] = {BankKind::TexPalette, 5};
    vram.owners[6] = {BankKind::Cpu, 0x6000000};
    vram.owners[7] = {BankKind::TexPalette, 7};  // H: 32 KiB from 0x1C000, cut at the end
    // A fresh copy, and one into copies of another frame (whose bytes must all go).
    TextureVram reused{std::vector<std::uint8_t>(0x80000, 0xA5),
                       std::vector<std::uint8_t>(0x1000, 0x5A)};
    copy_texture_vram(vram, reused);
    for (const TextureVram& copy : {copy_texture_vram(vram), reused}) {
        ASSERT_EQ(copy.image.size(), 0x80000u);
        ASSERT_EQ(copy.palette.size(), 0x20000u);
        for (std::uint64_t i = 0; i < copy.image.size(); ++i)
            ASSERT_EQ(copy.image[i], vram_view_read(vram, 2, 0, i)) << i;
        for (std::uint64_t i = 0; i < copy.palette.size(); ++i)
            ASSERT_EQ(copy.palette[i], vram_view_read(vram, 3, 0, i)) << i;
    }
}

}  // namespace
}  // namespace km
