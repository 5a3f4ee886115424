#include "obj.hpp"

#include <optional>

#include <fmt/format.h>

namespace kmdev {

std::string obj_text(const std::vector<km::ModelTriangle>& triangles) {
    std::string text;
    for (const km::ModelTriangle& t : triangles)
        for (const km::ModelVertex& v : t.vertices) {
            text += fmt::format("v {:.6f} {:.6f} {:.6f}\n", v.x + 0.0, v.y + 0.0, v.z + 0.0);
            text += fmt::format("vt {:.6f} {:.6f}\n", v.s + 0.0, v.t + 0.0);
            text += fmt::format("vn {:.6f} {:.6f} {:.6f}\n", v.nx + 0.0, v.ny + 0.0, v.nz + 0.0);
        }
    std::optional<km::u64> material;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (triangles[i].material != material) {
            material = triangles[i].material;
            text += fmt::format("usemtl material{}\n", *material);
        }
        const std::size_t a = 3 * i + 1;
        text += fmt::format("f {0}/{0}/{0} {1}/{1}/{1} {2}/{2}/{2}\n", a, a + 1, a + 2);
    }
    return text;
}

}  // namespace kmdev
