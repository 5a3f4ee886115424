#pragma once
// Curved-surface tessellation: every posed triangle replaced by level x level smaller triangles
// on a curved point-normal triangle patch, whose shape follows the normals averaged over all
// triangles meeting at a welded position; the sub-vertices shade with normals averaged only over
// the corners within the crease angle, so hard edges stay hard.
//
// The work runs as parallel loops on the calling thread's worker pool and writes every triangle
// into its own place of one list allocated once, so the result is the same on any number of
// threads. An output too large to count or allocate throws std::bad_alloc, as its allocation
// would.

#include <span>
#include <vector>

#include "model/render_vertex.hpp"

namespace km::model {

// The finest tessellation the tools take: well above the looks' levels (1 and 4), and few
// enough sub-triangles (256 a triangle) that a whole heroine still fits in a frame.
inline constexpr u32 kMostTessellationLevel = 16;

// The triangles of `order` (indices into `triangles`), each as level x level sub-triangles of
// three vertices, in the order's order with each triangle's sub-triangles together. Level 1
// keeps every triangle and only gives it the shading normals. `strength` blends the curved
// patch (1) with the flat triangle (0); `crease_degrees` is the largest angle between two
// corner normals that still shade together. Where more than 64 corners weld at one point (a
// part scaled to a point), they all shade with the point's averaged normal.
std::vector<RenderVertex> tessellate(std::span<const ModelTriangle> triangles,
                                     std::span<const std::size_t> order, u32 level, double strength,
                                     double crease_degrees);

// The same over every triangle in input order.
std::vector<RenderVertex> tessellate_all(std::span<const ModelTriangle> triangles, u32 level,
                                         double strength, double crease_degrees);

// level x level x 3 vertices for each of `triangles`; std::bad_alloc when that does not count
// in 64 bits or exceeds `limit`.
u64 tessellated_vertex_count(u64 triangles, u32 level, u64 limit);

}  // namespace km::model
