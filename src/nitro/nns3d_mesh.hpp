#pragma once
// A model's shapes as triangles: their packed geometry command lists decoded into primitives,
// and every drawn shape skinned into the model's world space by the matrices its structure
// commands give it.

#include <array>
#include <optional>
#include <vector>

#include "nitro/nns3d_structure.hpp"

namespace km {

// One vertex of a display list, in model units before the model's position scale.
struct DisplayVertex {
    std::optional<u8> matrix_slot;  // from the last MTX_RESTORE before it, if any
    double x = 0, y = 0, z = 0;
    double nx = 0, ny = 0, nz = 1;
    double s = 0, t = 0;  // texels
    double r = 1, g = 1, b = 1;
};

using DisplayTriangle = std::array<DisplayVertex, 3>;

// One vertex in world space; the normal is transformed but not renormalised.
struct ModelVertex {
    std::optional<SkinSources> sources;  // only when sources were asked for
    double x = 0, y = 0, z = 0;
    double nx = 0, ny = 0, nz = 0;
    double s = 0, t = 0;
    double r = 0, g = 0, b = 0;

    friend bool operator==(const ModelVertex&, const ModelVertex&) = default;
};

struct ModelTriangle {
    std::array<ModelVertex, 3> vertices;
    u64 material = 0;

    friend bool operator==(const ModelTriangle&, const ModelTriangle&) = default;
};

// Parameter words of a display-list command; absent for the codes the decoder ignores.
std::optional<u32> display_command_words(u8 code);

// The triangles of one display list. Never fails: a parameter cut short ends the list, unknown
// commands are ignored, vertices outside a BEGIN_VTXS block are dropped.
std::vector<DisplayTriangle> decode_display_list(ByteSpan list);

// Appends the triangles of the collected `vertices` as a primitive of `type` (0 triangles,
// 1 quadrilaterals, 2 triangle strip, 3 quadrilateral strip) when one is open; always empties
// `vertices`.
void assemble_primitive(std::vector<DisplayVertex>& vertices, bool open, u32 type,
                        std::vector<DisplayTriangle>& triangles);

// A model's shapes under a pose, ready to become triangles: the draws of the structure
// commands, each draw's display list (checked to lie in the file) and the triangles they make.
// The model's file must outlive it.
struct DisplayListRun {
    std::vector<ShapeDraw> draws;
    std::vector<ByteSpan> lists;  // one per draw
    u64 triangles = 0;
    double position_scale = 1;
    bool with_sources = false;
};

// The first half of run_display_list: its errors, and the count that lets callers gathering
// several models allocate their output once.
Result<DisplayListRun> prepare_display_list(const NitroModel& model,
                                            std::optional<std::span<const NitroNode>> pose,
                                            bool with_sources, const ShapeFilter& filter = {});

// Appends the run's triangles (run.triangles of them) to `out`.
void append_display_list(const DisplayListRun& run, std::vector<ModelTriangle>& out);

// Every shape the model's structure commands draw under `pose` (the model's own nodes when
// absent), as world-space triangles with their material; with `with_sources` each vertex keeps
// the skinning sources of its matrix.
Result<std::vector<ModelTriangle>> run_display_list(const NitroModel& model,
                                                    std::optional<std::span<const NitroNode>> pose,
                                                    bool with_sources,
                                                    const ShapeFilter& filter = {});

}  // namespace km
