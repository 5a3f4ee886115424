/*
 * Interprets a model's structure byte code into shape draws and the matrices behind them.
 * StructureRun walks the opcodes from structure_code up to material_area, keeping a matrix stack,
 * a current matrix, the current material and node, and a per-node visibility map. Node description
 * and node mix commands write matrices into the stack, kMtx loads one, and kShp snapshots the
 * whole state into a ShapeDraw. Skinning sources per slot, and each described node's matrix in a
 * NodeMatrixRecord, are kept only on request. read_envelope_matrices supplies the inverse bind
 * matrices that node mixes multiply in.
 */
#include "nitro/nns3d_structure.hpp"

namespace km {
namespace {

constexpr u64 kEnvelopeEntry = 84;  // bytes per node; the first 48 hold the inverse bind matrix

// This is the row-major 3 x 3 product a x b.
Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 m{};
    for (u64 i = 0; i < 3; ++i)
        for (u64 j = 0; j < 3; ++j)
            m[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    return m;
}

// A node's local transform: rotation (transposed on request) times the diagonal of its scale,
// then its translation.
NodeMatrix local_matrix(const NitroNode& node, bool transpose) {
    // Column j is multiplied by scale[j], giving rotation x diag(scale). An identity rotation with
    // scale (2, 1, 1) gives linear[0] = 2.
    NodeMatrix m;
    for (u64 i = 0; i < 3; ++i)
        for (u64 j = 0; j < 3; ++j)
            m.linear[3 * i + j] =
                (transpose ? node.rotation[3 * j + i] : node.rotation[3 * i + j]) * node.scale[j];
    m.translation = node.translation;
    return m;
}

// The command codes (the low five bits of an opcode).
enum : u8 {
    kNop = 0,
    kRet = 1,
    kNode = 2,
    kMtx = 3,
    kMat = 4,
    kShp = 5,
    kNodeDesc = 6,
    kBillboard = 7,
    kBillboardY = 8,
    kNodeMix = 9,
    kCallList = 10,
    kPositionScale = 11,
    kTextureMapping = 12,
    kTextureMappingTo = 13,
    kFirstUnknown = 14,
};

class StructureRun {
  public:
    StructureRun(const NitroModel& model, bool transpose, std::span<const NitroNode> pose,
                 const std::optional<std::vector<NodeMatrix>>& inverse_binds,
                 const ShapeFilter& filter, NodeMatrixRecord* node_matrices, bool keep_sources)
        : file_(*model.file),
          transpose_(transpose),
          pose_(pose),
          inverse_binds_(inverse_binds),
          filter_(filter),
          node_matrices_(node_matrices),
          keep_sources_(keep_sources) {}

    Result<std::vector<ShapeDraw>> run(u64 start, u64 end) {
        // The loop stops at end, at kRet, or at the first code of 14 or more. A read past the file
        // fails the run.
        for (u64 at = start; at < end;) {
            const u8 opcode = KM_TRY(read_u8_at(file_, at));
            // The low five bits pick the command, and the top three give the variant that sizes
            // some commands.
            const u8 command = opcode & 31;
            const u32 variant = opcode >> 5;
            if (command == kNop) {
                ++at;
                continue;
            }
            if (command == kRet || command >= kFirstUnknown) break;
            at = KM_TRY(step(command, variant, at));
        }
        return std::move(draws_);
    }

  private:
    Result<u8> operand(u64 at) const { return read_u8_at(file_, at); }

    // Runs the command at `at`; the position after it.
    Result<u64> step(u8 command, u32 variant, u64 at) {
        switch (command) {
            case kNode: {
                // The node becomes current for later kShp commands, and bit 0 of the next byte is
                // its visibility. A later kNode for the same node overwrites it.
                current_node_ = KM_TRY(operand(at + 1));
                const bool visible = (KM_TRY(operand(at + 2)) & 1) != 0;
                visibility_.insert_or_assign(current_node_, visible);
                return at + 3;
            }
            case kMtx: {
                const u8 slot = KM_TRY(operand(at + 1)) & 31;
                // The slot is copied into the current matrix, with its sources when sources are
                // kept. The slot itself is unchanged.
                current_ = stack_[slot];
                if (keep_sources_) current_sources_ = slot_sources_[slot];
                return at + 2;
            }
            case kMat:
                current_material_ = KM_TRY(operand(at + 1));
                return at + 2;
            case kShp:
                draw(KM_TRY(operand(at + 1)));
                return at + 2;
            case kNodeDesc:
                return node_description(variant, at);
            case kBillboard:
            case kBillboardY:
                // Billboards are only stepped over: two bytes, plus one for variants 1 and 2, or
                // plus two for variant 3.
                return at + 2 + (variant == 1 || variant == 2 ? 1 : variant == 3 ? 2 : 0);
            case kNodeMix:
                return node_mix(at);
            // These commands are skipped at fixed sizes and change no state.
            case kCallList:
                return at + 9;
            case kPositionScale:
                return at + 1;
            case kTextureMapping:
            case kTextureMappingTo:
                return at + 3;
            default:
                return at + 1;
        }
    }

    void draw(u64 shape) {
        bool drawn = true;
        // A set filter decides alone and ignores the visibility map. Without a filter, a node that
        // no kNode command named is drawn.
        if (filter_) {
            drawn = filter_(current_node_);
        } else if (const auto found = visibility_.find(current_node_); found != visibility_.end()) {
            drawn = found->second;
        }
        if (!drawn) return;
        ShapeDraw& d = draws_.emplace_back();
        // The whole stack is copied, so later commands cannot change what this draw sees.
        d.matrix_stack = stack_;
        if (keep_sources_) {
            d.slot_sources = slot_sources_;
            d.current_sources = current_sources_;
        }
        d.shape = shape;
        d.material = current_material_;
        d.node = current_node_;
        d.current_matrix = current_;
    }

    Result<u64> node_description(u32 variant, u64 at) {
        // The operands are the node, two bytes read only for bounds, then a destination slot for
        // variants 1 and 3 and a source slot for variants 2 and 3, in that order. Variant 3
        // therefore takes six bytes and variant 0 takes four.
        const u8 node = KM_TRY(operand(at + 1));
        KM_TRY(operand(at + 2));  // parent and flags: not used
        KM_TRY(operand(at + 3));
        u64 next = at + 4;
        std::optional<u8> destination;
        if (variant == 1 || variant == 3) destination = KM_TRY(operand(next++)) & 31;
        // A source slot replaces the current matrix before the node's local matrix is appended, so
        // the node is placed under that slot instead of under the previous node.
        if (variant == 2 || variant == 3) current_ = stack_[KM_TRY(operand(next++)) & 31];
        // The range check comes after every operand is read, so a short file fails on the read
        // first.
        if (node >= pose_.size()) return fail("node index out of range");
        current_ = affine_product(current_, local_matrix(pose_[node], transpose_));
        if (node_matrices_) node_matrices_->insert_or_assign(node, current_);
        // A described node drives the current matrix alone, with weight 1.
        if (keep_sources_) current_sources_.assign(1, SkinSource{node, 1.0});
        if (destination) {
            stack_[*destination] = current_;
            if (keep_sources_) slot_sources_[*destination].assign(1, SkinSource{node, 1.0});
        }
        return next;
    }

    Result<u64> node_mix(u64 at) {
        // The layout is the destination slot, the count, then count triples of slot, envelope
        // index and weight byte. A weight byte of 128 is 0.5, and a count of 2 spans 9 bytes.
        const u8 destination = KM_TRY(operand(at + 1)) & 31;
        const u8 count = KM_TRY(operand(at + 2));
        NodeMatrix sum{Matrix3{}, {0, 0, 0}};
        SkinSources sources;
        if (keep_sources_) sources.reserve(count);
        for (u64 k = 0; k < count; ++k) {
            const u64 triple = at + 3 + 3 * k;
            const u8 slot = KM_TRY(operand(triple)) & 31;
            const u8 envelope = KM_TRY(operand(triple + 1));
            const double weight = KM_TRY(operand(triple + 2)) / 256.0;
            NodeMatrix m = stack_[slot];
            // With inverse binds, each stack matrix is multiplied on the right by its envelope's
            // inverse bind matrix before weighting. Without them, the stack matrix is summed as it
            // stands.
            if (inverse_binds_) {
                if (envelope >= inverse_binds_->size()) return fail("envelope index out of range");
                m = affine_product(m, (*inverse_binds_)[envelope]);
            }
            for (u64 i = 0; i < 9; ++i) sum.linear[i] += weight * m.linear[i];
            for (u64 i = 0; i < 3; ++i) sum.translation[i] += weight * m.translation[i];
            // Sources record the envelope index, not the stack slot.
            if (keep_sources_) sources.push_back({envelope, weight});
        }
        // With no triples, the all-zero sum is replaced by a default NodeMatrix.
        if (count == 0) sum = NodeMatrix{};
        stack_[destination] = sum;
        current_ = sum;
        if (keep_sources_) {
            slot_sources_[destination] = sources;
            current_sources_ = std::move(sources);
        }
        return at + 3 + 3 * u64{count};
    }

    ByteSpan file_;
    bool transpose_;
    std::span<const NitroNode> pose_;
    // These are held by reference, so the run must not outlive the caller's arguments.
    const std::optional<std::vector<NodeMatrix>>& inverse_binds_;
    const ShapeFilter& filter_;
    NodeMatrixRecord* node_matrices_;
    bool keep_sources_;

    std::array<NodeMatrix, kMatrixSlots> stack_{};
    std::array<SkinSources, kMatrixSlots> slot_sources_{};
    NodeMatrix current_;
    SkinSources current_sources_;
    u64 current_material_ = 0;
    u64 current_node_ = 0;
    std::unordered_map<u64, bool> visibility_;
    std::vector<ShapeDraw> draws_;
};

}  // namespace

NodeMatrix affine_product(const NodeMatrix& a, const NodeMatrix& b) {
    NodeMatrix m;
    m.linear = multiply(a.linear, b.linear);
    // The linear parts multiply, and b's translation is mapped through a by transform_point.
    m.translation = transform_point(a, b.translation);
    return m;
}

std::optional<std::vector<NodeMatrix>> read_envelope_matrices(const NitroModel& model) {
    // A missing envelope block, a missing file, or entries running past the end give no matrices
    // instead of an error.
    if (!model.envelope_position || !model.file) return std::nullopt;
    const ByteSpan file = *model.file;
    const u64 start = *model.envelope_position;
    // All node_count entries of 84 bytes must fit before any is read, so the loop below reads raw
    // memory without further checks.
    if (!fits(file.size(), start, kEnvelopeEntry * model.node_count)) return std::nullopt;
    std::vector<NodeMatrix> matrices(model.node_count);
    for (u64 i = 0; i < matrices.size(); ++i) {
        const u8* entry = file.data() + start + kEnvelopeEntry * i;
        const auto value = [&](u64 k) {
            // Each value is a signed 32-bit word with 12 fraction bits.
            return static_cast<i32>(load_u32(entry + 4 * k)) / 4096.0;
        };
        // The linear part is stored column by column.
        for (u64 column = 0; column < 3; ++column)
            for (u64 row = 0; row < 3; ++row)
                matrices[i].linear[3 * row + column] = value(3 * column + row);
        // Words 9-11, after the nine linear words, are the translation.
        for (u64 k = 0; k < 3; ++k) matrices[i].translation[k] = value(9 + k);
    }
    return matrices;
}

Result<std::vector<ShapeDraw>> run_structure_commands(
    const NitroModel& model, bool transpose, std::optional<std::span<const NitroNode>> pose,
    const std::optional<std::vector<NodeMatrix>>& inverse_binds, const ShapeFilter& filter,
    NodeMatrixRecord* node_matrices, bool keep_sources) {
    // A model without a file has nothing to run, so it yields no draws rather than an error.
    if (!model.file) return std::vector<ShapeDraw>{};
    // Without a pose, the model's own nodes drive the run.
    StructureRun run(model, transpose, pose.value_or(model.nodes), inverse_binds, filter,
                     node_matrices, keep_sources);
    return run.run(model.structure_code, model.material_area);
}

Result<std::vector<ShapeDraw>> collect_shape_draws(
    const NitroModel& model, bool transpose, std::optional<std::span<const NitroNode>> pose,
    const std::optional<std::vector<NodeMatrix>>& inverse_binds, const ShapeFilter& filter) {
    return run_structure_commands(model, transpose, pose, inverse_binds, filter, nullptr);
}

std::optional<NodeMatrix> node_world_matrix(const NitroModel& model,
                                            std::optional<std::span<const NitroNode>> pose,
                                            std::string_view name) {
    u64 index = 0;
    while (index < model.nodes.size() && model.nodes[index].name != name) ++index;
    if (index == model.nodes.size()) return std::nullopt;
    NodeMatrixRecord record;
    // Every shape passes the filter, since only the record is wanted. The run uses transposed
    // rotations and no inverse binds.
    const ShapeFilter every = [](u64) { return true; };
    if (!run_structure_commands(model, true, pose, std::nullopt, every, &record, false))
        return std::nullopt;
    const auto found = record.find(index);
    // A node that no node description command reaches has no matrix. When several reach it, the
    // record keeps the last.
    if (found == record.end()) return std::nullopt;
    return found->second;
}

Vector3 axis_transform(u32 a0, u32 a1, u32 a2, const Matrix3& m, const Vector3& v) {
    // Output k is row a_k of m dotted with v, so the indices pick and order the rows: (0, 2, 1)
    // gives the x, z and y rows.
    const auto row = [&](u32 a) {
        return m[3 * a] * v[0] + m[3 * a + 1] * v[1] + m[3 * a + 2] * v[2];
    };
    return {row(a0), row(a1), row(a2)};
}

Vector3 axis_transform_stored(u32 a0, u32 a1, u32 a2, const NodeMatrix& m, const Vector3& v) {
    const Vector3 d = axis_transform(a0, a1, a2, m.linear, v);
    // The translation components are picked by the same indices as the rows.
    return {d[0] + m.translation[a0], d[1] + m.translation[a1], d[2] + m.translation[a2]};
}

}  // namespace km
