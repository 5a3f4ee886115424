#pragma once
// Render looks: the named styles of the model renderer. A look says how the model is
// projected and shaded, how its textures are prepared, how wide its outlines are, how strong
// its rim light is and how finely its surfaces are tessellated.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace km::model {

enum class ProjectionKind { Orthographic, Perspective };

struct Projection {
    ProjectionKind kind = ProjectionKind::Orthographic;
    // Perspective only: the camera's distance in model radii (the frame uses at least 1.15).
    double distance = 0;

    friend bool operator==(const Projection&, const Projection&) = default;
};

enum class ShadingKind {
    PerVertex,  // lit at the vertices, looked up in the toon ramp there
    Banded,     // per pixel, the ramp in `bands` steps (at least 2 are drawn)
    Smooth,     // per pixel, the ramp interpolated
};

struct Shading {
    ShadingKind kind = ShadingKind::PerVertex;
    std::uint32_t bands = 0;  // Banded only

    friend bool operator==(const Shading&, const Shading&) = default;
};

struct RenderLook {
    Projection projection;
    Shading shading;
    // 0 textures as stored (nearest sampling), 1 a mip chain of the stored texture, 2 resampled
    // by `texture_factor` and then a mip chain.
    std::uint32_t texture_mode = 0;
    std::uint32_t texture_factor = 0;
    float edge_radius = 1.0f;  // outline radius in pixels of the render target
    float rim = 0.0f;          // rim-light strength; 0 switches it off
    // 1 for none; L above 1 splits every triangle into L x L curved sub-triangles.
    std::uint32_t tessellation_level = 1;

    friend bool operator==(const RenderLook&, const RenderLook&) = default;
};

struct NamedLook {
    std::string_view name;
    RenderLook look;
};

// The seven named looks, in their table's order.
std::span<const NamedLook> named_looks();

// The look of that exact name (case and spaces count), or none.
std::optional<RenderLook> parse_look(std::string_view name);

}  // namespace km::model
