#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include <tbb/task_arena.h>

#include "model/tessellate.hpp"
#include "model/vector_math.hpp"
#include "model_geometry.hpp"

namespace km::model {
namespace {

using test_geometry::Corner;
using test_geometry::flat_triangle;
using test_geometry::make_triangle;

Vector3 wide(const std::array<float, 3>& v) {
    return {v[0], v[1], v[2]};
}

Vector3 unit(const Vector3& v) {
    return v / length(v);
}

// A triangle whose corner normals lean outwards, so its patch bulges.
ModelTriangle bulging_triangle() {
    return make_triangle({Corner{{0, 0, 0}, {-0.3, -0.3, 1}, {0, 0}, {1, 0, 0}},
                          Corner{{2, 0, 0.5}, {0.4, -0.2, 1}, {8, 0}, {0, 1, 0}},
                          Corner{{0.5, 2, 0}, {-0.1, 0.5, 1}, {0, 8}, {0, 0, 1}}});
}

TEST(Tessellate, CornersLandOnTheTriangle) {
    const ModelTriangle t = bulging_triangle();
    for (u32 level : {2u, 3u, 4u, 7u}) {
        const auto out = tessellate_all({&t, 1}, level, 1.0, 50.0);
        ASSERT_EQ(out.size(), 3u * level * level);
        // Corner 0 is the first sub-triangle's first vertex, corner 1 (grid point (L, 0)) the
        // last sub-triangle's second, corner 2 (grid point (0, L)) the last of row a = 0.
        const std::size_t row0_last = 3 * (2 * level - 1) - 1;
        const std::array<std::size_t, 3> at = {0, out.size() - 2, row0_last};
        for (std::size_t k = 0; k < 3; ++k) {
            const ModelVertex& v = t.vertices[k];
            EXPECT_EQ(out[at[k]].position,
                      (std::array<float, 3>{static_cast<float>(v.x), static_cast<float>(v.y),
                                            static_cast<float>(v.z)}))
                << "level " << level << " corner " << k;
            EXPECT_EQ(out[at[k]].uv,
                      (std::array<float, 2>{static_cast<float>(v.s), static_cast<float>(v.t)}));
            EXPECT_EQ(out[at[k]].colour,
                      (std::array<float, 3>{static_cast<float>(v.r), static_cast<float>(v.g),
                                            static_cast<float>(v.b)}));
        }
    }
}

TEST(Tessellate, LevelTwoOrdersItsSubTriangles) {
    // Flat (strength 0) over (0,0), (2,0), (0,2): the vertex of grid point (a, b) lies at (a, b).
    const ModelTriangle t = flat_triangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1});
    const auto out = tessellate_all({&t, 1}, 2, 0.0, 50.0);
    const std::array<std::array<float, 2>, 12> expected = {{{0, 0},
                                                            {1, 0},
                                                            {0, 1},
                                                            {1, 0},
                                                            {1, 1},
                                                            {0, 1},
                                                            {0, 1},
                                                            {1, 1},
                                                            {0, 2},
                                                            {1, 0},
                                                            {2, 0},
                                                            {1, 1}}};
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ((std::array<float, 2>{out[i].position[0], out[i].position[1]}), expected[i])
            << "vertex " << i;

    // Level 1 keeps the triangle.
    const auto same = tessellate_all({&t, 1}, 1, 1.0, 50.0);
    ASSERT_EQ(same.size(), 3u);
    EXPECT_EQ(same[1].position, (std::array<float, 3>{2, 0, 0}));
}

TEST(Tessellate, StrengthZeroStaysInThePlane) {
    const ModelTriangle t = bulging_triangle();
    const Vector3 p0 = {0, 0, 0};
    const Vector3 plane = unit(cross(Vector3{2, 0, 0.5}, Vector3{0.5, 2, 0}));
    double flat_off = 0, curved_off = 0;
    for (const RenderVertex& v : tessellate_all({&t, 1}, 6, 0.0, 50.0))
        flat_off = std::max(flat_off, std::abs(dot(wide(v.position) - p0, plane)));
    for (const RenderVertex& v : tessellate_all({&t, 1}, 6, 1.0, 50.0))
        curved_off = std::max(curved_off, std::abs(dot(wide(v.position) - p0, plane)));
    EXPECT_LT(flat_off, 1e-6);
    EXPECT_GT(curved_off, 0.05);  // and the full patch does bulge
}

// Two triangles sharing the edge (0,0,0)-(1,0,0) in opposite directions, with normals `na` and
// `nb` (the second triangle's placed `gap` along x at its corners on the edge).
std::array<ModelTriangle, 2> hinge(const Vector3& na, const Vector3& nb, double gap = 0) {
    return {flat_triangle({0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, na),
            flat_triangle({1 + gap, 0, 0}, {gap, 0, 0}, {0.5, -1, 0}, nb)};
}

TEST(Tessellate, CreaseAngleKeepsHardEdges) {
    // Normals 60 degrees apart on either side of the shared edge.
    const Vector3 na = {0, std::sin(std::numbers::pi / 6), std::cos(std::numbers::pi / 6)};
    const Vector3 nb = {0, -na[1], na[2]};
    const Vector3 average = unit(na + nb);
    const auto triangles = hinge(na, nb);
    struct Case {
        double crease;
        Vector3 shared_a, shared_b;  // the shading normals at the shared corners
    };
    for (const Case& c : {Case{50, na, nb}, Case{70, average, average}}) {
        const auto out = tessellate_all(triangles, 1, 1.0, c.crease);
        ASSERT_EQ(out.size(), 6u);
        for (std::size_t k : {0, 1}) {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(out[k].normal[i], c.shared_a[i], 1e-6) << c.crease;
                EXPECT_NEAR(out[3 + k].normal[i], c.shared_b[i], 1e-6) << c.crease;
            }
        }
        // The corners off the edge have only their own normals.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(out[2].normal[i], na[i], 1e-6);
            EXPECT_NEAR(out[5].normal[i], nb[i], 1e-6);
        }
    }
}

TEST(Tessellate, WeldsOnTheGrid) {
    // Positions 0.0001 and 0.0002 both round to 0 on the 1/2000 grid; 0.0003 rounds to 1. A
    // welded corner shades with the other triangle's normal too (crease 180).
    const Vector3 na = {0, 0.6, 0.8};
    const Vector3 nb = {0, -0.6, 0.8};
    struct Case {
        double a, b;
        bool welded;
    };
    for (const Case& c :
         {Case{0.0001, 0.0002, true}, Case{0.0002, 0.0003, false}, Case{-0.0002, 0.0002, true}}) {
        std::array<ModelTriangle, 2> t = hinge(na, nb);
        t[0].vertices[0].x = c.a;
        t[1].vertices[1].x = c.b;
        const auto out = tessellate_all(t, 1, 1.0, 180.0);
        const double expected_y = c.welded ? 0.0 : 0.6;
        EXPECT_NEAR(out[0].normal[1], expected_y, 1e-6) << c.a << " " << c.b;
    }
}

TEST(Tessellate, ManyCornersAtOnePointShadeWithTheirAverage) {
    // Triangles collapsed to one point, as a node scaled to a point leaves them, with normals
    // 60 degrees apart by turns. Up to 64 corners each shades with its own side's normals (crease
    // 50); past that every corner takes the point's average rather than testing each corner
    // against every other.
    const Vector3 na = {0, std::sin(std::numbers::pi / 6), std::cos(std::numbers::pi / 6)};
    const Vector3 nb = {0, -na[1], na[2]};
    for (const std::size_t count : {21u, 22u}) {
        std::vector<ModelTriangle> point;
        for (std::size_t i = 0; i < count; ++i)
            point.push_back(flat_triangle({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, i % 2 == 0 ? na : nb));
        const auto out = tessellate_all(point, 1, 1.0, 50.0);
        ASSERT_EQ(out.size(), 3 * count);
        const Vector3 first = count == 21 ? na : unit(na + nb);
        const Vector3 second = count == 21 ? nb : unit(na + nb);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(out[0].normal[i], first[i], 1e-6) << count;
            EXPECT_NEAR(out[3].normal[i], second[i], 1e-6) << count;
        }
    }
}

TEST(Tessellate, ZeroNormalsCountAsUp) {
    const ModelTriangle t = flat_triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0});
    for (u32 level : {1u, 3u})
        for (const RenderVertex& v : tessellate_all({&t, 1}, level, 1.0, 50.0))
            EXPECT_EQ(v.normal, (std::array<float, 3>{0, 0, 1})) << "level " << level;
}

TEST(Tessellate, SharedEdgesDoNotCrack) {
    // Different normals on each side, and the edge's direction reversed in the second
    // triangle: every sub-vertex along the edge still meets its neighbour's.
    std::array<ModelTriangle, 2> t = {
        make_triangle({Corner{{0, 0, 0}, {-0.2, 0.3, 1}}, Corner{{1, 0, 0.2}, {0.3, 0.4, 1}},
                       Corner{{0.4, 1, 0.1}, {0, 0.6, 1}}}),
        make_triangle({Corner{{1, 0, 0.2}, {0.2, -0.5, 1}}, Corner{{0, 0, 0}, {-0.4, -0.1, 1}},
                       Corner{{0.6, -1, 0.3}, {0, -0.7, 1}}})};
    const u32 level = 5;
    const auto out = tessellate_all(t, level, 1.0, 50.0);
    const std::size_t half = out.size() / 2;
    std::size_t on_edge = 0;
    std::vector<Vector3> seen;
    for (std::size_t i = 0; i < half; ++i) {
        const Vector3 p = wide(out[i].position);
        if (std::ranges::find(seen, p) != seen.end()) continue;
        seen.push_back(p);
        double nearest = 1e9;
        for (std::size_t j = half; j < out.size(); ++j)
            nearest = std::min(nearest, length(wide(out[j].position) - p));
        if (nearest < 1e-6)
            ++on_edge;
        else
            EXPECT_GT(nearest, 1e-3) << "a sub-vertex just beside the other triangle";
    }
    EXPECT_EQ(on_edge, level + 1);
}

TEST(Tessellate, AnOctahedronBecomesRound) {
    // The octahedron with its positions as normals: its curved patches lie far closer to the
    // unit sphere than its flat subdivision (a mean distance of 0.126 against 0.293: cubic
    // patches over corners a quarter turn apart stay well inside the sphere at the faces'
    // centres).
    std::vector<ModelTriangle> octahedron;
    const std::array<Vector3, 6> axis = {
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    for (std::size_t x : {0, 1})
        for (std::size_t y : {2, 3})
            for (std::size_t z : {4, 5})
                octahedron.push_back(flat_triangle(axis[x], axis[y], axis[z], {0, 0, 0}));
    for (ModelTriangle& t : octahedron)
        for (ModelVertex& v : t.vertices) v.nx = v.x, v.ny = v.y, v.nz = v.z;

    const auto mean_error = [&](double strength) {
        double sum = 0;
        const auto out = tessellate_all(octahedron, 8, strength, 50.0);
        for (const RenderVertex& v : out) sum += std::abs(length(wide(v.position)) - 1);
        return sum / static_cast<double>(out.size());
    };
    const double curved = mean_error(1.0), flat = mean_error(0.0);
    EXPECT_LT(curved, flat / 2) << "curved " << curved << ", flat " << flat;
}

// A bumpy strip between two rails, its corners shared, over three materials.
std::vector<ModelTriangle> strip(std::size_t count) {
    const auto at = [](std::size_t i, double rail) {
        const double x = static_cast<double>(i) * 0.37;
        return Corner{{x, rail, std::sin(x) * 0.3 + rail * 0.1},
                      {std::cos(x) * 0.2, rail - 0.5, 1},
                      {x * 4, rail * 8},
                      {0.5, rail, 0.25}};
    };
    std::vector<ModelTriangle> triangles;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = k / 2;
        triangles.push_back(k % 2 == 0
                                ? make_triangle({at(i, 0), at(i + 1, 0), at(i, 1)}, k % 3)
                                : make_triangle({at(i + 1, 0), at(i + 1, 1), at(i, 1)}, k % 3));
    }
    return triangles;
}

TEST(Tessellate, TheSameOnAnyNumberOfThreads) {
    const auto triangles = strip(600);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < triangles.size(); i += 2) order.push_back(i);
    for (std::size_t i = 1; i < triangles.size(); i += 2) order.push_back(i);
    std::vector<RenderVertex> one, eight;
    tbb::task_arena(1).execute([&] { one = tessellate(triangles, order, 4, 1.0, 50.0); });
    tbb::task_arena(8).execute([&] { eight = tessellate(triangles, order, 4, 1.0, 50.0); });
    ASSERT_EQ(one.size(), order.size() * 48);
    ASSERT_EQ(eight.size(), one.size());
    EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(RenderVertex)), 0);
}

TEST(Tessellate, TooLargeAnOutputIsAnAllocationFailure) {
    const ModelTriangle t = bulging_triangle();
    // L x L x 3 overflows 64 bits; L x L x 3 fits but no list holds it.
    for (u32 level : {0xFFFFFFFFu, 0x80000000u})
        EXPECT_THROW(tessellate_all({&t, 1}, level, 1.0, 50.0), std::bad_alloc) << level;
    EXPECT_EQ(tessellated_vertex_count(10, 4, 480), 480u);
    EXPECT_THROW(tessellated_vertex_count(10, 4, 479), std::bad_alloc);
    EXPECT_THROW(tessellated_vertex_count(1ull << 63, 1, ~0ull), std::bad_alloc);
    EXPECT_TRUE(tessellate_all({&t, 1}, 0, 1.0, 50.0).empty());
}

}  // namespace
}  // namespace km::model
