#include "render3d/polygons.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace km {
namespace {

constexpr double kMinW = 1e-9;

// The nine components of a vertex while it is clipped: x, y, z, w, s, t, r, g, b.
using ClipVertex = std::array<double, 9>;

ClipVertex clip_vertex(const GxVertex& v) {
    return {v.x, v.y, v.z, v.w, v.s, v.t, v.r, v.g, v.b};
}

// Whether every vertex lies inside the view volume, where clipping changes nothing.
bool inside_volume(const std::vector<ClipVertex>& vertices) {
    for (const ClipVertex& v : vertices) {
        for (int axis = 0; axis < 3; ++axis)
            if (!(v[axis] + v[3] >= 0 && -v[axis] + v[3] >= 0)) return false;
    }
    return true;
}

// Clips against x >= -w, x <= w, y >= -w, y <= w, z >= -w, z <= w in turn. A distance that is
// not a number is outside.
void clip_to_volume(std::vector<ClipVertex>& vertices, std::vector<ClipVertex>& scratch) {
    if (inside_volume(vertices)) return;
    for (int plane = 0; plane < 6 && !vertices.empty(); ++plane) {
        const int axis = plane / 2;
        const double sign = plane % 2 == 0 ? 1.0 : -1.0;
        const auto distance = [&](const ClipVertex& v) { return sign * v[axis] + v[3]; };
        scratch.clear();
        const std::size_t n = vertices.size();
        for (std::size_t i = 0; i < n; ++i) {
            const ClipVertex& current = vertices[i];
            const ClipVertex& next = vertices[i + 1 == n ? 0 : i + 1];
            const double dc = distance(current), dn = distance(next);
            const bool current_in = dc >= 0, next_in = dn >= 0;
            if (current_in) scratch.push_back(current);
            if (current_in != next_in) {
                const double t = dc / (dc - dn);
                ClipVertex crossing;
                for (int c = 0; c < 9; ++c) crossing[c] = current[c] + (next[c] - current[c]) * t;
                scratch.push_back(crossing);
            }
        }
        vertices.swap(scratch);
    }
}

}  // namespace

bool polygon_translucent(const GxPolygon& polygon) {
    const std::uint32_t alpha = (polygon.polygon_attr >> 16) & 31;
    const std::uint32_t format = (polygon.teximage_param >> 26) & 7;
    const bool alpha_texture = format == 1 || format == 6;
    if (alpha == 31 || alpha == 0) return alpha_texture;
    return true;
}

double translucent_sort_key(const GxPolygon& polygon) {
    double key = std::numeric_limits<double>::lowest();
    for (const GxVertex& v : polygon.vertices) {
        const double q = v.y / std::max(v.w, kMinW);
        if (!std::isnan(q)) key = std::max(key, q);
    }
    return key;
}

std::vector<PreparedPolygon> prepare_polygons(const PolygonList& list, float scale) {
    std::vector<PreparedPolygon> draw_list;
    prepare_polygons(list, scale, draw_list);
    return draw_list;
}

void prepare_polygons(const PolygonList& list, float scale,
                      std::vector<PreparedPolygon>& draw_list) {
    // Drawing order: opaque polygons in list order, then the translucent ones.
    std::vector<const GxPolygon*> order;
    struct Translucent {
        const GxPolygon* polygon;
        double key;
    };
    std::vector<Translucent> translucent;
    order.reserve(list.polygons.size());
    for (const GxPolygon& polygon : list.polygons) {
        if (polygon_translucent(polygon))
            translucent.push_back({&polygon, translucent_sort_key(polygon)});
        else
            order.push_back(&polygon);
    }
    if (!(list.swap_param & 1)) {
        // Larger keys first; equal keys keep list order; a key that is not a number goes last.
        std::stable_sort(translucent.begin(), translucent.end(),
                         [](const Translucent& a, const Translucent& b) {
                             if (std::isnan(a.key)) return false;
                             if (std::isnan(b.key)) return true;
                             return a.key > b.key;
                         });
    }
    for (const Translucent& t : translucent) order.push_back(t.polygon);

    const bool w_depth = list.swap_param & 2;
    const double x1 = list.viewport.x1, y1 = list.viewport.y1;
    const double width = static_cast<double>(list.viewport.x2) - x1 + 1;
    const double height = static_cast<double>(list.viewport.y2) - y1 + 1;

    // Entries of an earlier draw list are reused, with their vertex lists' memory.
    std::size_t count = 0;
    std::vector<ClipVertex> vertices, scratch;
    for (const GxPolygon* polygon : order) {
        vertices.clear();
        for (const GxVertex& v : polygon->vertices) vertices.push_back(clip_vertex(v));
        clip_to_volume(vertices, scratch);
        if (vertices.size() < 3) continue;

        if (count == draw_list.size()) draw_list.emplace_back();
        PreparedPolygon& prepared = draw_list[count];
        prepared.polygon = polygon;
        prepared.vertices.clear();
        for (const ClipVertex& v : vertices) {
            const double w = v[3] > kMinW ? v[3] : kMinW;
            ScreenVertex out;
            out.x = static_cast<float>(x1 + (v[0] / w + 1) * width / 2) * scale;
            out.y = static_cast<float>(192 - (y1 + (v[1] / w + 1) * height / 2)) * scale;
            out.depth = static_cast<float>(w_depth ? w : (v[2] / w + 1) / 2);
            out.w = static_cast<float>(w);
            out.s = static_cast<float>(v[4]);
            out.t = static_cast<float>(v[5]);
            out.r = static_cast<float>(v[6] / 31);
            out.g = static_cast<float>(v[7] / 31);
            out.b = static_cast<float>(v[8] / 31);
            prepared.vertices.push_back(out);
        }

        // Facing from the signed area on screen: negative is the front.
        float area = -0.0f;
        const std::size_t n = prepared.vertices.size();
        for (std::size_t i = 0; i < n; ++i) {
            const ScreenVertex& a = prepared.vertices[i];
            const ScreenVertex& b = prepared.vertices[i + 1 == n ? 0 : i + 1];
            area += a.x * b.y - a.y * b.x;
        }
        const bool front = area < 0;
        const std::uint32_t wanted = front ? 1u << 7 : 1u << 6;
        if (polygon->polygon_attr & wanted) ++count;
    }
    draw_list.resize(count);
}

}  // namespace km
