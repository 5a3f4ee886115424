#pragma once
// A model's structure byte code run against a pose: which shape is drawn with which material,
// matrices and skinning weights, and the world matrix of every node it places. Also the model's
// inverse bind matrices and the transforms that apply node matrices to points and directions.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nitro/nns3d_model.hpp"

namespace km {

// An affine node transform: the 3 x 3 linear part (row-major) and the translation. A point p
// becomes linear * p + translation, a direction d becomes linear * d.
struct NodeMatrix {
    Matrix3 linear = kIdentity3;
    std::array<double, 3> translation = {0, 0, 0};

    friend bool operator==(const NodeMatrix&, const NodeMatrix&) = default;
};

// The affine product a x b: applying it equals applying b first and then a.
NodeMatrix affine_product(const NodeMatrix& a, const NodeMatrix& b);

// What a skinned vertex follows: a node (weight 1) or an envelope entry (weight from a blend).
struct SkinSource {
    u64 index = 0;
    double weight = 0;

    friend bool operator==(const SkinSource&, const SkinSource&) = default;
};

using SkinSources = std::vector<SkinSource>;

inline constexpr u64 kMatrixSlots = 32;  // the matrix stack of the structure commands

// One shape the structure commands draw, with the state its display list refers to.
struct ShapeDraw {
    std::array<NodeMatrix, kMatrixSlots> matrix_stack;
    std::array<SkinSources, kMatrixSlots> slot_sources;  // empty unless sources are kept
    SkinSources current_sources;                         // empty unless sources are kept
    u64 shape = 0;
    u64 material = 0;
    u64 node = 0;
    NodeMatrix current_matrix;
};

// Answers whether the shapes of a node are drawn; replaces the visibility the commands record.
using ShapeFilter = std::function<bool(u64 node)>;

// The world matrix of every node the commands place, by node index.
using NodeMatrixRecord = std::unordered_map<u64, NodeMatrix>;

// One inverse bind matrix per node from the model's envelope data; absent when the model has
// none or the node count's entries do not fit in the file.
std::optional<std::vector<NodeMatrix>> read_envelope_matrices(const NitroModel& model);

// Runs the structure byte code against `pose` (the model's own nodes when absent). With
// `transpose` the nodes' rotations are used transposed. A `filter` decides which nodes' shapes
// are drawn instead of the visibility the commands record. `node_matrices`, when given, gets the
// world matrix of every node placed. Without `keep_sources` the draws' source lists stay empty
// (nothing else changes).
Result<std::vector<ShapeDraw>> run_structure_commands(
    const NitroModel& model, bool transpose, std::optional<std::span<const NitroNode>> pose,
    const std::optional<std::vector<NodeMatrix>>& inverse_binds, const ShapeFilter& filter,
    NodeMatrixRecord* node_matrices, bool keep_sources = true);

// run_structure_commands without the node-matrix record.
Result<std::vector<ShapeDraw>> collect_shape_draws(
    const NitroModel& model, bool transpose, std::optional<std::span<const NitroNode>> pose,
    const std::optional<std::vector<NodeMatrix>>& inverse_binds, const ShapeFilter& filter);

// The world matrix of the first node called `name` under `pose` (the model's own nodes when
// absent); none when no node has the name, the commands fail or never place the node.
std::optional<NodeMatrix> node_world_matrix(const NitroModel& model,
                                            std::optional<std::span<const NitroNode>> pose,
                                            std::string_view name);

using Vector3 = std::array<double, 3>;

// (row a0 . v, row a1 . v, row a2 . v); each axis index is 0, 1 or 2.
Vector3 axis_transform(u32 a0, u32 a1, u32 a2, const Matrix3& m, const Vector3& v);
// The same with a node matrix's linear part, plus its translation components t_a0, t_a1, t_a2.
Vector3 axis_transform_stored(u32 a0, u32 a1, u32 a2, const NodeMatrix& m, const Vector3& v);

inline Vector3 transform_direction(const Matrix3& m, const Vector3& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
inline Vector3 transform_point(const NodeMatrix& m, const Vector3& v) {
    const Vector3 d = transform_direction(m.linear, v);
    return {d[0] + m.translation[0], d[1] + m.translation[1], d[2] + m.translation[2]};
}

}  // namespace km
