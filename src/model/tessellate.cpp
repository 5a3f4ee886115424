#include "model/tessellate.hpp"

#include <cmath>
#include <new>
#include <numbers>
#include <numeric>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "model/vector_math.hpp"

namespace km::model {
namespace {

// Positions closer than the 1/2000 grid are one point of the surface.
constexpr double kWeldGrid = 2000.0;

struct WeldKey {
    i64 x = 0, y = 0, z = 0;

    friend bool operator==(const WeldKey&, const WeldKey&) = default;
};

struct WeldHash {
    std::size_t operator()(const WeldKey& k) const {
        u64 h = static_cast<u64>(k.x) * 0x9E3779B97F4A7C15u;
        h = (h ^ (h >> 29)) + static_cast<u64>(k.y) * 0xBF58476D1CE4E5B9u;
        h = (h ^ (h >> 31)) + static_cast<u64>(k.z) * 0x94D049BB133111EBu;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};

WeldKey weld_key(const ModelVertex& v) {
    return {round_saturate<i64>(v.x * kWeldGrid), round_saturate<i64>(v.y * kWeldGrid),
            round_saturate<i64>(v.z * kWeldGrid)};
}

// The vector made unit length; one shorter than 1e-12 counts as (0, 0, 1).
Vector3 normalised(const Vector3& v) {
    const double l = length(v);
    if (l < 1e-12) return {0.0, 0.0, 1.0};
    return v / l;
}

// The corners of all triangles welded, with their normals grouped by welded position.
struct Welded {
    std::vector<u64> corner_id;          // per corner (3 per triangle, input order)
    std::vector<u64> corner_slot;        // where the corner's normal lies in `group_normals`
    std::vector<u64> group_start;        // per id, and one past the last
    std::vector<Vector3> group_normals;  // each id's corner normals together, in corner order
    std::vector<Vector3> averaged;       // per id
};

Welded weld(std::span<const ModelTriangle> triangles) {
    Welded w;
    const std::size_t corners = 3 * triangles.size();
    w.corner_id.resize(corners);
    std::unordered_map<WeldKey, u64, WeldHash> ids;
    ids.reserve(corners);
    for (std::size_t c = 0; c < corners; ++c) {
        const auto [at, added] =
            ids.try_emplace(weld_key(triangles[c / 3].vertices[c % 3]), ids.size());
        w.corner_id[c] = at->second;
    }

    // A counting sort of the corner normals by id.
    const std::size_t id_count = ids.size();
    w.group_start.assign(id_count + 1, 0);
    for (u64 id : w.corner_id) ++w.group_start[id + 1];
    std::partial_sum(w.group_start.begin(), w.group_start.end(), w.group_start.begin());
    std::vector<u64> next(w.group_start.begin(), w.group_start.end() - 1);
    w.group_normals.resize(corners);
    w.corner_slot.resize(corners);
    for (std::size_t c = 0; c < corners; ++c) {
        const ModelVertex& v = triangles[c / 3].vertices[c % 3];
        const u64 slot = next[w.corner_id[c]]++;
        w.group_normals[slot] = normalised({v.nx, v.ny, v.nz});
        w.corner_slot[c] = slot;
    }

    w.averaged.resize(id_count);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, id_count, 256),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t id = range.begin(); id != range.end(); ++id) {
                              Vector3 sum{};
                              for (u64 j = w.group_start[id]; j < w.group_start[id + 1]; ++j)
                                  sum = sum + w.group_normals[j];
                              w.averaged[id] = normalised(sum);
                          }
                      });
    return w;
}

// The most corners whose normals are held against each other at one welded point: far more
// than meet at any point of a surface. A node scaled to a point gathers a whole part there,
// and testing each of its corners against every other would cost the square of the part.
constexpr u64 kMostCreaseCorners = 64;

// The shading normal of corner c: its group's normals within the crease of its own, its own
// always among them. A group of more than kMostCreaseCorners shades with its averaged normal.
Vector3 shading_normal(const Welded& w, std::size_t c, double cos_crease) {
    const u64 own_slot = w.corner_slot[c];
    const Vector3& own = w.group_normals[own_slot];
    const u64 id = w.corner_id[c];
    if (w.group_start[id + 1] - w.group_start[id] > kMostCreaseCorners) return w.averaged[id];
    Vector3 sum{};
    for (u64 j = w.group_start[id]; j < w.group_start[id + 1]; ++j)
        if (j == own_slot || dot(own, w.group_normals[j]) >= cos_crease)
            sum = sum + w.group_normals[j];
    return normalised(sum);
}

// A triangle's cubic patch: corners, control points and what its vertices interpolate.
struct Patch {
    std::array<Vector3, 3> p;
    std::array<Vector3, 3> shading;
    Vector3 b210, b120, b021, b012, b102, b201, b111;
    std::array<std::array<double, 2>, 3> uv;
    std::array<Vector3, 3> colour;
};

Patch make_patch(const ModelTriangle& t, const std::array<Vector3, 3>& averaged,
                 const std::array<Vector3, 3>& shading) {
    Patch k;
    for (std::size_t i = 0; i < 3; ++i) {
        const ModelVertex& v = t.vertices[i];
        k.p[i] = position(v);
        k.uv[i] = {v.s, v.t};
        k.colour[i] = {v.r, v.g, v.b};
    }
    k.shading = shading;
    const auto& p = k.p;
    const auto& a = averaged;
    const auto w = [&](std::size_t i, std::size_t j) { return dot(p[j] - p[i], a[i]); };
    k.b210 = (2.0 * p[0] + p[1] - w(0, 1) * a[0]) / 3.0;
    k.b120 = (2.0 * p[1] + p[0] - w(1, 0) * a[1]) / 3.0;
    k.b021 = (2.0 * p[1] + p[2] - w(1, 2) * a[1]) / 3.0;
    k.b012 = (2.0 * p[2] + p[1] - w(2, 1) * a[2]) / 3.0;
    k.b102 = (2.0 * p[2] + p[0] - w(2, 0) * a[2]) / 3.0;
    k.b201 = (2.0 * p[0] + p[2] - w(0, 2) * a[0]) / 3.0;
    const Vector3 e = (k.b210 + k.b120 + k.b021 + k.b012 + k.b102 + k.b201) / 6.0;
    const Vector3 centre = (p[0] + p[1] + p[2]) / 3.0;
    k.b111 = e + (e - centre) / 2.0;
    return k;
}

std::array<float, 3> narrow(const Vector3& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

RenderVertex to_vertex(const Vector3& position, const Vector3& normal,
                       const std::array<double, 2>& uv, const Vector3& colour) {
    return {narrow(position),
            narrow(normal),
            {static_cast<float>(uv[0]), static_cast<float>(uv[1])},
            narrow(colour)};
}

// A grid point's weights, the same for every triangle of a level: t (corner 0), u (corner 1),
// v (corner 2), and the cubic weights of P0, P1, P2, b210, b120, b021, b012, b102, b201, b111.
struct GridWeights {
    double t = 0, u = 0, v = 0;
    std::array<double, 10> cubic{};
};

// The grid points (a, b), 0 <= a, b and a + b <= level, by rows of a.
std::vector<GridWeights> grid_weights(u32 level) {
    std::vector<GridWeights> grid;
    const double l = level;
    for (u32 a = 0; a <= level; ++a)
        for (u32 b = 0; b <= level - a; ++b) {
            GridWeights g;
            g.u = a / l;
            g.v = b / l;
            g.t = 1.0 - g.u - g.v;
            const double t = g.t, u = g.u, v = g.v;
            g.cubic = {t * t * t,     u * u * u,     v * v * v,     3 * t * t * u, 3 * t * u * u,
                       3 * u * u * v, 3 * u * v * v, 3 * v * v * t, 3 * v * t * t, 6 * t * u * v};
            grid.push_back(g);
        }
    return grid;
}

// The sub-triangles of a level as grid point indices, three each, in their order: for
// a = 0 ... L - 1 and b = 1 ... L - a the triangle (a, b - 1), (a + 1, b - 1), (a, b), then when
// a + b < L the triangle (a + 1, b - 1), (a + 1, b), (a, b).
std::vector<u32> sub_triangle_corners(u32 level) {
    std::vector<u32> row_start(level + 2, 0);
    for (u32 a = 0; a <= level; ++a) row_start[a + 1] = row_start[a] + (level - a + 1);
    const auto at = [&](u32 a, u32 b) { return row_start[a] + b; };
    std::vector<u32> corners;
    for (u32 a = 0; a < level; ++a)
        for (u32 b = 1; b <= level - a; ++b) {
            corners.insert(corners.end(), {at(a, b - 1), at(a + 1, b - 1), at(a, b)});
            if (a + b < level)
                corners.insert(corners.end(), {at(a + 1, b - 1), at(a + 1, b), at(a, b)});
        }
    return corners;
}

// The patch's vertex at a grid point.
RenderVertex patch_vertex(const Patch& k, const GridWeights& g, double strength) {
    const double t = g.t, u = g.u, v = g.v;
    const auto& c = g.cubic;
    const auto& p = k.p;
    const Vector3 curved = c[0] * p[0] + c[1] * p[1] + c[2] * p[2] + c[3] * k.b210 + c[4] * k.b120 +
                           c[5] * k.b021 + c[6] * k.b012 + c[7] * k.b102 + c[8] * k.b201 +
                           c[9] * k.b111;
    const Vector3 flat = t * p[0] + u * p[1] + v * p[2];
    const Vector3 position = strength * curved + (1.0 - strength) * flat;
    const Vector3 normal = normalised(t * k.shading[0] + u * k.shading[1] + v * k.shading[2]);
    const std::array<double, 2> uv = {t * k.uv[0][0] + u * k.uv[1][0] + v * k.uv[2][0],
                                      t * k.uv[0][1] + u * k.uv[1][1] + v * k.uv[2][1]};
    const Vector3 colour = t * k.colour[0] + u * k.colour[1] + v * k.colour[2];
    return to_vertex(position, normal, uv, colour);
}

}  // namespace

u64 tessellated_vertex_count(u64 triangles, u32 level, u64 limit) {
    u64 per_triangle = 0, total = 0;
    if (__builtin_mul_overflow(u64{level}, u64{level}, &per_triangle) ||
        __builtin_mul_overflow(per_triangle, u64{3}, &per_triangle) ||
        __builtin_mul_overflow(per_triangle, triangles, &total) || total > limit)
        throw std::bad_alloc();
    return total;
}

std::vector<RenderVertex> tessellate(std::span<const ModelTriangle> triangles,
                                     std::span<const std::size_t> order, u32 level, double strength,
                                     double crease_degrees) {
    std::vector<RenderVertex> out;
    const u64 total = tessellated_vertex_count(order.size(), level, out.max_size());
    if (total == 0) return out;
    out.resize(total);
    const u64 per_triangle = total / order.size();

    const Welded w = weld(triangles);
    const double cos_crease = std::cos(crease_degrees * std::numbers::pi / 180.0);
    const std::vector<GridWeights> weights =
        level > 1 ? grid_weights(level) : std::vector<GridWeights>{};
    const std::vector<u32> corners = level > 1 ? sub_triangle_corners(level) : std::vector<u32>{};
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, order.size(), 16),
        [&](const tbb::blocked_range<std::size_t>& range) {
            std::vector<RenderVertex> grid(weights.size());
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const std::size_t index = order[i];
                const ModelTriangle& t = triangles[index];
                std::array<Vector3, 3> shading, averaged;
                for (std::size_t k = 0; k < 3; ++k) {
                    shading[k] = shading_normal(w, 3 * index + k, cos_crease);
                    averaged[k] = w.averaged[w.corner_id[3 * index + k]];
                }
                RenderVertex* slot = out.data() + i * per_triangle;
                if (level == 1) {
                    for (std::size_t k = 0; k < 3; ++k) {
                        const ModelVertex& v = t.vertices[k];
                        slot[k] = to_vertex(position(v), shading[k], {v.s, v.t}, {v.r, v.g, v.b});
                    }
                    continue;
                }
                const Patch patch = make_patch(t, averaged, shading);
                for (std::size_t g = 0; g < weights.size(); ++g)
                    grid[g] = patch_vertex(patch, weights[g], strength);
                for (u32 corner : corners) *slot++ = grid[corner];
            }
        });
    return out;
}

std::vector<RenderVertex> tessellate_all(std::span<const ModelTriangle> triangles, u32 level,
                                         double strength, double crease_degrees) {
    std::vector<std::size_t> order(triangles.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    return tessellate(triangles, order, level, strength, crease_degrees);
}

}  // namespace km::model
