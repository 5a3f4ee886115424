#pragma once
// One vertex of the model renderer's vertex buffer: 11 f32.

#include <array>
#include <type_traits>

#include "nitro/nns3d_mesh.hpp"

namespace km::model {

struct RenderVertex {
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
    std::array<float, 2> uv{};  // texels
    std::array<float, 3> colour{};

    friend bool operator==(const RenderVertex&, const RenderVertex&) = default;
};
static_assert(sizeof(RenderVertex) == 11 * sizeof(float));
static_assert(std::is_trivially_copyable_v<RenderVertex>);

// The posed vertex with each value rounded to f32 (its skinning sources left out).
inline RenderVertex to_render_vertex(const ModelVertex& v) {
    return {{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)},
            {static_cast<float>(v.nx), static_cast<float>(v.ny), static_cast<float>(v.nz)},
            {static_cast<float>(v.s), static_cast<float>(v.t)},
            {static_cast<float>(v.r), static_cast<float>(v.g), static_cast<float>(v.b)}};
}

}  // namespace km::model
