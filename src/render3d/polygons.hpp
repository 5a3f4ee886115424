#pragma once
// The draw list both 3D renderers draw from: the polygons of a PolygonList in drawing order
// (opaque first, then translucent, sorted unless the game keeps its own order), clipped to the
// view volume, in screen pixels at the requested scale, with the sides the game did not ask
// for dropped.

#include <vector>

#include "guest/gx.hpp"

namespace km {

// A vertex in screen pixels of the target image (origin top left, pixel edges on whole
// numbers); depth is what the depth buffer compares; colour on 0..1.
struct ScreenVertex {
    float s = 0, t = 0;
    float x = 0, y = 0;
    float depth = 0;
    float w = 0;
    float r = 0, g = 0, b = 0;

    friend bool operator==(const ScreenVertex&, const ScreenVertex&) = default;
};

// A polygon of the draw list: its source (for its three words) and three or more vertices in
// winding order. Valid as long as the PolygonList it refers to.
struct PreparedPolygon {
    const GxPolygon* polygon = nullptr;
    std::vector<ScreenVertex> vertices;
};

// Translucent: alpha between 1 and 30, or an A3I5 or A5I3 texture at alpha 0 or 31.
bool polygon_translucent(const GxPolygon& polygon);

// The largest y / w over the polygon's vertices before clipping; translucent polygons are
// drawn from the largest key down.
double translucent_sort_key(const GxPolygon& polygon);

// `scale` is the target's size in units of 256 x 192.
std::vector<PreparedPolygon> prepare_polygons(const PolygonList& list, float scale);
// The same into an earlier draw list, reusing its memory.
void prepare_polygons(const PolygonList& list, float scale,
                      std::vector<PreparedPolygon>& draw_list);

}  // namespace km
