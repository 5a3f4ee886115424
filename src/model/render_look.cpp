/*
 * A fixed table of seven named looks. named_looks hands out the table itself, in order, and
 * parse_look copies out the look whose name matches exactly.
 */
#include "model/render_look.hpp"

#include <algorithm>
#include <array>

namespace km::model {
namespace {

constexpr Projection orthographic{ProjectionKind::Orthographic, 0};
constexpr Projection perspective(double distance) {
    return {ProjectionKind::Perspective, distance};
}
constexpr Shading per_vertex{ShadingKind::PerVertex, 0};
constexpr Shading smooth{ShadingKind::Smooth, 0};

// The fields in order are projection, shading, texture mode, texture factor, edge radius, rim and
// tessellation level. An "-s" name differs from its base only in tessellation level 4.
const std::array<NamedLook, 7> k_looks{{
    {"authentic", {orthographic, per_vertex, 0, 4, 1.0f, 0.0f, 1}},
    {"filtered", {orthographic, per_vertex, 1, 4, 1.0f, 0.0f, 1}},
    {"clean", {orthographic, smooth, 2, 4, 2.2f, 0.0f, 1}},
    {"clean-s", {orthographic, smooth, 2, 4, 2.2f, 0.0f, 4}},
    {"soft", {perspective(3.0), smooth, 2, 4, 1.6f, 0.18f, 1}},
    {"soft-s", {perspective(3.0), smooth, 2, 4, 1.6f, 0.18f, 4}},
    {"wide", {perspective(1.4), smooth, 2, 4, 1.8f, 0.12f, 4}},
}};

}  // namespace

std::span<const NamedLook> named_looks() {
    return k_looks;
}

std::optional<RenderLook> parse_look(std::string_view name) {
    const auto found = std::find_if(k_looks.begin(), k_looks.end(),
                                    [&](const NamedLook& named) { return named.name == name; });
    // An unknown name gives none rather than a default look.
    if (found == k_looks.end()) return std::nullopt;
    return found->look;
}

}  // namespace km::model
