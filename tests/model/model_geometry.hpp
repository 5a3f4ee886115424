/*
 * Builds ModelTriangle values for the model tests from per-corner attributes given in doubles.
 * Corner holds one vertex's position, normal, uv and colour, with a default normal of +z and a
 * default colour of white. make_triangle copies three corners field by field into the triangle's
 * vertices and tags the triangle with a material index. flat_triangle gives all three corners the
 * same normal.
 */
#pragma once
// Posed triangles for the tessellation and draw-list tests.

#include <array>

#include "nitro/nns3d_mesh.hpp"

namespace km::model::test_geometry {

struct Corner {
    std::array<double, 3> position{};
    std::array<double, 3> normal{0, 0, 1};
    std::array<double, 2> uv{};
    std::array<double, 3> colour{1, 1, 1};
};

inline ModelTriangle make_triangle(const std::array<Corner, 3>& corners, u64 material = 0) {
    ModelTriangle t;
    t.material = material;
    for (std::size_t i = 0; i < 3; ++i) {
        const Corner& c = corners[i];
        ModelVertex& v = t.vertices[i];
        v.x = c.position[0], v.y = c.position[1], v.z = c.position[2];
        v.nx = c.normal[0], v.ny = c.normal[1], v.nz = c.normal[2];
        v.s = c.uv[0], v.t = c.uv[1];
        v.r = c.colour[0], v.g = c.colour[1], v.b = c.colour[2];
    }
    return t;
}

// A flat triangle of the three positions, every normal `normal`.
inline ModelTriangle flat_triangle(std::array<double, 3> a, std::array<double, 3> b,
                                   std::array<double, 3> c, std::array<double, 3> normal,
                                   u64 material = 0) {
    return make_triangle({Corner{a, normal}, Corner{b, normal}, Corner{c, normal}}, material);
}

}  // namespace km::model::test_geometry
