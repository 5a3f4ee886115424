/*
 * Checks the interpreter of a model's structure command stream. Each test builds bytes with
 * StructureCode or by hand and wraps them with a node list using code_model. It runs them through
 * collect_shape_draws or run_structure_commands with a transpose flag, an optional pose that
 * replaces the model's nodes, optional inverse-bind matrices from read_envelope_matrices, and an
 * optional node filter. The returned draws are checked for shape, material, node, current matrix,
 * matrix-stack slots and skin sources, and failures are checked for their error text. Later tests
 * cover envelope reading, node_world_matrix by node name, and the point and axis helpers.
 */
#include <gtest/gtest.h>

#include "nitro/model_fixture.hpp"
#include "nitro/nns3d_structure.hpp"

namespace km {
namespace {

using test::code_model;
using test::Data;
using test::plain_nodes;
using test::StructureCode;

// Bound for expect_near, which only the node_world_matrix checks use; every other matrix
// comparison here is exact.
constexpr double kTolerance = 1e-12;

// Compares the nine linear entries and the three translation entries one by one, tagging a failure
// with its part and index.
void expect_near(const NodeMatrix& actual, const NodeMatrix& expected) {
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(actual.linear[i], expected.linear[i], kTolerance) << "linear " << i;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(actual.translation[i], expected.translation[i], kTolerance) << "t " << i;
}

// Shape indices in draw order, so a test can compare which SHP commands were drawn and in what
// sequence.
std::vector<u64> drawn_shapes(const std::vector<ShapeDraw>& draws) {
    std::vector<u64> shapes;
    for (const auto& d : draws) shapes.push_back(d.shape);
    return shapes;
}

// A quarter turn about z, scale (2, 3, 4), translation (1, 2, 3).
NitroNode turned_node() {
    NitroNode n;
    n.name = "turned";
    n.rotation = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    n.scale = {2, 3, 4};
    n.translation = {1, 2, 3};
    return n;
}

TEST(StructureCommands, PlacedNodeDrawsItsShape) {
    // NODEDESC places node 0 into slot 0, MTX picks slot 0, MAT selects material 2, SHP draws
    // shape 1 under them, and RET ends the stream.
    const Data code = StructureCode{}.node_desc(0, 0).mtx(0).mat(2).shp(1).ret().bytes;
    const NitroModel model = code_model(code, {turned_node()});
    const auto draws = collect_shape_draws(model, true, std::nullopt, std::nullopt, {}).value();
    ASSERT_EQ(draws.size(), 1u);
    const ShapeDraw& d = draws[0];
    EXPECT_EQ(d.shape, 1u);
    EXPECT_EQ(d.material, 2u);
    EXPECT_EQ(d.node, 0u);
    // Transposed rotation times the diagonal of the scale.
    const NodeMatrix local{{0, 3, 0, -2, 0, 0, 0, 0, 4}, {1, 2, 3}};
    EXPECT_EQ(d.current_matrix, local);
    EXPECT_EQ(d.matrix_stack[0], local);
    // Slot 1 was never written, so it keeps the default NodeMatrix, the identity.
    EXPECT_EQ(d.matrix_stack[1], NodeMatrix{});
    // A placed node contributes itself with full weight, both to the current matrix and to the
    // slot it was stored in.
    EXPECT_EQ(d.current_sources, (SkinSources{{0, 1.0}}));
    EXPECT_EQ(d.slot_sources[0], (SkinSources{{0, 1.0}}));
    EXPECT_TRUE(d.slot_sources[1].empty());

    // Without the transpose flag the rotation is used as stored.
    const auto plain = collect_shape_draws(model, false, std::nullopt, std::nullopt, {}).value();
    // Here the columns of the rotation are scaled as stored: row 0 becomes (0, -3, 0) and row 1
    // becomes (2, 0, 0).
    EXPECT_EQ(plain.at(0).current_matrix, (NodeMatrix{{0, -3, 0, 2, 0, 0, 0, 0, 4}, {1, 2, 3}}));

    // Sources left out change nothing else.
    const auto bare =
        run_structure_commands(model, true, std::nullopt, std::nullopt, {}, nullptr, false).value();
    // With no NodeMatrixRecord and the last argument false, the draw still carries the same matrix
    // but no skin sources anywhere.
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].current_matrix, local);
    EXPECT_TRUE(bare[0].current_sources.empty());
    EXPECT_TRUE(bare[0].slot_sources[0].empty());
}

TEST(StructureCommands, NodeDescriptionVariantsChainThroughSlots) {
    // Node 1 is placed from slot 0 (node 0's world) into slot 4; node 2 from slot 4 without a
    // destination; node 0 again from the untouched slot 9 (identity).
    std::vector<NitroNode> nodes = plain_nodes(3);
    nodes[0].translation = {1, 0, 0};
    nodes[1].scale = {2, 2, 2};
    nodes[1].translation = {0, 1, 0};
    nodes[2].translation = {0, 0, 1};
    const Data code = StructureCode{}
                          .node_desc(0, 0)
                          .node_desc(1, 4, 0)
                          .node_desc(2, -1, 4)
                          .shp(0)
                          .node_desc(0, -1, 9)
                          .shp(1)
                          .bytes;
    const NitroModel model = code_model(code, nodes);
    NodeMatrixRecord record;
    const auto draws =
        run_structure_commands(model, true, std::nullopt, std::nullopt, {}, &record).value();
    ASSERT_EQ(draws.size(), 2u);
    // Node 1 is placed from slot 0: the parent's translation (1, 0, 0) plus node 1's own (0, 1,
    // 0), under node 1's uniform scale of 2.
    const NodeMatrix world1{{2, 0, 0, 0, 2, 0, 0, 0, 2}, {1, 1, 0}};
    // Node 2 is placed from slot 4: world1's scale of 2 doubles node 2's translation (0, 0, 1) to
    // (0, 0, 2), which is added to (1, 1, 0).
    const NodeMatrix world2{{2, 0, 0, 0, 2, 0, 0, 0, 2}, {1, 1, 2}};
    EXPECT_EQ(draws[0].matrix_stack[4], world1);
    EXPECT_EQ(draws[0].current_matrix, world2);
    // Sources are not chained through the parent slot: the current matrix names only node 2, and
    // slot 4 names only node 1.
    EXPECT_EQ(draws[0].current_sources, (SkinSources{{2, 1.0}}));
    EXPECT_EQ(draws[0].slot_sources[4], (SkinSources{{1, 1.0}}));
    // Slot 9 was never written, so node 0 placed from it gets only its own translation.
    EXPECT_EQ(draws[1].current_matrix, (NodeMatrix{kIdentity3, {1, 0, 0}}));
    // The record keeps the last placement of each node.
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record.at(0), (NodeMatrix{kIdentity3, {1, 0, 0}}));
    EXPECT_EQ(record.at(1), world1);
    EXPECT_EQ(record.at(2), world2);
}

TEST(StructureCommands, NodeMixBlendsSkinningMatrices) {
    // Node 0 moved by (2, 0, 0) in slot 0, node 1 scaled by 2 in slot 1; envelope 1 undoes the
    // move, envelope 2 moves by (0, 1, 0).
    std::vector<NitroNode> nodes = plain_nodes(3);
    nodes[0].translation = {2, 0, 0};
    nodes[1].scale = {2, 2, 2};
    // Node 1 is placed from the unwritten slot 9 into slot 1, so slot 1 holds node 1's local
    // scale. Each NODEMIX triple gives a slot, an envelope index that also appears as the source
    // index, and a weight; a weight of 128 comes out as 0.5.
    const Data code = StructureCode{}
                          .node_desc(0, 0)
                          .node_desc(1, 1, 9)
                          .node_mix(5, {{0, 1, 128}, {1, 2, 128}})
                          .shp(0)
                          .node_mix(6, {})
                          .shp(1)
                          .bytes;
    // Each envelope holds twelve fixed-point values with 4096 standing for 1, so -8192 is -2, and
    // 4096 in the translation is 1.
    const Data envelopes = test::envelope_data({{4096, 0, 0, 0, 4096, 0, 0, 0, 4096, 0, 0, 0},
                                                {4096, 0, 0, 0, 4096, 0, 0, 0, 4096, -8192, 0, 0},
                                                {4096, 0, 0, 0, 4096, 0, 0, 0, 4096, 0, 4096, 0}});
    NitroModel model = code_model(code, nodes, envelopes);
    // The envelope bytes follow the code, so their position is the code length; without a position
    // read_envelope_matrices returns nothing.
    model.envelope_position = code.size();
    const auto binds = read_envelope_matrices(model);
    ASSERT_TRUE(binds.has_value());
    const auto draws = collect_shape_draws(model, true, std::nullopt, binds, {}).value();
    ASSERT_EQ(draws.size(), 2u);
    // The mean of identity and (diag 2, (0, 2, 0)).
    const NodeMatrix mean{{1.5, 0, 0, 0, 1.5, 0, 0, 0, 1.5}, {0, 1, 0}};
    EXPECT_EQ(draws[0].matrix_stack[5], mean);
    EXPECT_EQ(draws[0].current_matrix, mean);
    const SkinSources sources{{1, 0.5}, {2, 0.5}};
    EXPECT_EQ(draws[0].slot_sources[5], sources);
    EXPECT_EQ(draws[0].current_sources, sources);
    // No triples: the identity, no sources.
    EXPECT_EQ(draws[1].current_matrix, NodeMatrix{});
    EXPECT_TRUE(draws[1].current_sources.empty());

    // Without inverse binds the slots are blended as they are.
    const auto raw = collect_shape_draws(model, true, std::nullopt, std::nullopt, {}).value();
    // Half of slot 0's move by (2, 0, 0) plus half of slot 1's scale of 2, with no envelope
    // matrices applied, gives diag 1.5 with translation (1, 0, 0).
    EXPECT_EQ(raw[0].current_matrix, (NodeMatrix{{1.5, 0, 0, 0, 1.5, 0, 0, 0, 1.5}, {1, 0, 0}}));
}

TEST(StructureCommands, VisibilityAndFilter) {
    // Node 0 is visible until NODE says otherwise; NODE 1 makes a visible node current again.
    const Data code =
        StructureCode{}.shp(3).node(0, 0).shp(0).shp(1).node(1, 1).shp(2).node(0, 2).shp(4).bytes;
    // NODE 0 with operand 0 hides node 0, so shapes 0 and 1 are skipped. NODE 1 with operand 1
    // makes node 1 current and visible for shape 2. After NODE 0 with operand 2, shape 4 is
    // skipped too.
    const NitroModel model = code_model(code, plain_nodes(2));
    EXPECT_EQ(
        drawn_shapes(collect_shape_draws(model, true, std::nullopt, std::nullopt, {}).value()),
        (std::vector<u64>{3, 2}));
    std::vector<u64> asked;
    // With a filter, NODE visibility is not used here: a shape is drawn exactly when the filter
    // accepts the node current at its SHP.
    const ShapeFilter node0 = [&](u64 node) {
        asked.push_back(node);
        return node == 0;
    };
    const auto filtered =
        collect_shape_draws(model, true, std::nullopt, std::nullopt, node0).value();
    EXPECT_EQ(drawn_shapes(filtered), (std::vector<u64>{3, 0, 1, 4}));
    // The filter is asked once per SHP with the node current at that point: node 0 for shapes 3,
    // 0, 1 and 4, and node 1 for shape 2.
    EXPECT_EQ(asked, (std::vector<u64>{0, 0, 0, 1, 0}));
    EXPECT_EQ(filtered[3].node, 0u);
}

TEST(StructureCommands, StreamBytesAndCommandLengths) {
    // Every skipped command is stepped over by its length: its operands are RET bytes, so a
    // short step ends the stream before SHP 7.
    const struct {
        const char* name;
        Data command;
    } cases[] = {
        {"nop variants", {0x20, 0x40, 0xE0}},
        {"billboard", {0x07, 1}},
        {"billboard with a slot", {0x27, 1, 1}},
        {"billboard from a slot", {0x47, 1, 1}},
        {"billboard with two slots", {0x67, 1, 1, 1}},
        {"y billboard with two slots", {0x68, 1, 1, 1}},
        {"display list call", {0x0A, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"position scale", {0x0B}},
        {"texture mapping", {0x0C, 1, 1}},
        {"texture mapping to", {0x2D, 1, 1}},
        {"node", {0x02, 1, 1}},
        {"material", {0x04, 1}},
    };
    // A passing case draws exactly shape 7, so the step over the command must land on the appended
    // SHP and not on an operand.
    for (const auto& c : cases) {
        Data code = c.command;
        code.insert(code.end(), {0x05, 7, 0x01});
        const auto draws = collect_shape_draws(code_model(code, plain_nodes(2)), true, std::nullopt,
                                               std::nullopt, {});
        ASSERT_TRUE(draws.has_value()) << c.name;
        EXPECT_EQ(drawn_shapes(*draws), std::vector<u64>{7}) << c.name;
    }
    // Codes 14 and up end the stream like RET; so does the end of the range.
    for (u8 end : {0x01, 0x0E, 0x2E, 0x1F}) {
        const Data code = {0x05, 1, end, 0x05, 2};
        EXPECT_EQ(drawn_shapes(collect_shape_draws(code_model(code, plain_nodes(1)), true,
                                                   std::nullopt, std::nullopt, {})
                                   .value()),
                  std::vector<u64>{1})
            << int{end};
    }
    // The bytes {0x05, 2} given as the model's third argument lie after the command range, so the
    // SHP 2 in them is never reached.
    const Data code = {0x05, 1};
    EXPECT_EQ(drawn_shapes(collect_shape_draws(code_model(code, plain_nodes(1), {0x05, 2}), true,
                                               std::nullopt, std::nullopt, {})
                               .value()),
              std::vector<u64>{1});
}

TEST(StructureCommands, Failures) {
    // A pose of 40 nodes for a model of one: node 39 is placed, node 40 is out of range.
    const std::vector<NitroNode> pose = plain_nodes(40);
    // The pose, not the model's own node list, sets the range: its 40 entries allow node 39 and
    // reject node 40.
    const NitroModel one =
        code_model(StructureCode{}.node_desc(39).node_desc(40).bytes, plain_nodes(1));
    EXPECT_EQ(collect_shape_draws(one, true, pose, std::nullopt, {}).error().text,
              "node index out of range");
    // Even with no nodes of its own, the model accepts node 39 under the 40-node pose.
    EXPECT_TRUE(collect_shape_draws(code_model(StructureCode{}.node_desc(39).bytes, {}), true, pose,
                                    std::nullopt, {})
                    .has_value());
    // With no pose and an empty node list, node 0 is already out of range.
    EXPECT_EQ(collect_shape_draws(code_model(StructureCode{}.node_desc(0).bytes, {}), true,
                                  std::nullopt, std::nullopt, {})
                  .error()
                  .text,
              "node index out of range");

    // Envelope 12 of 12: out of range with inverse binds, fine without.
    const Data mix = StructureCode{}.node_mix(0, {{0, 11, 128}, {0, 12, 128}}).shp(0).bytes;
    // Twelve envelopes give indices 0 to 11, so the triple naming 12 fails only when inverse binds
    // are looked up.
    NitroModel twelve = code_model(mix, plain_nodes(12),
                                   test::envelope_data(std::vector<std::array<std::int32_t, 12>>(
                                       12, {4096, 0, 0, 0, 4096, 0, 0, 0, 4096, 0, 0, 0})));
    twelve.envelope_position = mix.size();
    const auto binds = read_envelope_matrices(twelve);
    ASSERT_EQ(binds->size(), 12u);
    EXPECT_EQ(collect_shape_draws(twelve, true, std::nullopt, binds, {}).error().text,
              "envelope index out of range");
    // Without binds the index is not checked against any envelope, and the one SHP is drawn.
    EXPECT_EQ(collect_shape_draws(twelve, true, std::nullopt, std::nullopt, {})->size(), 1u);

    // Operands past the end of the file.
    NitroModel cut = code_model({0x06, 0}, plain_nodes(1));
    // The error names offset 2, just past the two bytes of the stream.
    cut.material_area = 100;
    EXPECT_EQ(collect_shape_draws(cut, true, std::nullopt, std::nullopt, {}).error().text,
              "read past end at 0x2");
    // Here the read fails at offset 6, just past the six bytes.
    cut = code_model({0x09, 0, 2, 0, 0, 128}, plain_nodes(1));
    EXPECT_EQ(collect_shape_draws(cut, true, std::nullopt, std::nullopt, {}).error().text,
              "read past end at 0x6");
}

TEST(StructureCommands, TransposeMattersOnlyForUnsymmetricRotations) {
    NitroNode symmetric = turned_node();
    // This rotation equals its own transpose, so both flag settings must give the same matrix; the
    // quarter turn of turned_node does not.
    symmetric.rotation = {0, 1, 0, 1, 0, 0, 0, 0, -1};
    for (const auto& [node, differs] :
         {std::pair{symmetric, false}, std::pair{turned_node(), true}}) {
        const NitroModel model = code_model(StructureCode{}.node_desc(0).shp(0).bytes, {node});
        const auto a = collect_shape_draws(model, true, std::nullopt, std::nullopt, {}).value();
        const auto b = collect_shape_draws(model, false, std::nullopt, std::nullopt, {}).value();
        EXPECT_EQ(a.at(0).current_matrix != b.at(0).current_matrix, differs);
    }
}

TEST(StructureCommands, EnvelopeMatricesAreStoredByColumn) {
    const Data code = StructureCode{}.ret().bytes;
    const Data envelopes = test::envelope_data(
        {{4096, 8192, 12288, 16384, 20480, 24576, 28672, 32768, 36864, -4096, -8192, 2048}});
    // With 4096 as 1, these twelve values are 1 to 9, then -1, -2 and 0.5; the nine come out in
    // order as the linear part and the last three as the translation.
    NitroModel model = code_model(code, plain_nodes(1), envelopes);
    EXPECT_EQ(read_envelope_matrices(model), std::nullopt);  // no envelope position
    model.envelope_position = code.size();
    EXPECT_EQ(read_envelope_matrices(model),
              (std::vector<NodeMatrix>{{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {-1, -2, 0.5}}}));
    // Entries for two nodes do not fit.
    model.node_count = 2;
    EXPECT_EQ(read_envelope_matrices(model), std::nullopt);
    model.node_count = 1;
    // One byte later the twelve values no longer fit in the data, so nothing is read.
    model.envelope_position = code.size() + 1;
    EXPECT_EQ(read_envelope_matrices(model), std::nullopt);
}

TEST(StructureCommands, NodeWorldMatrix) {
    const NitroModel model = test::written_model(test::skinned_model());
    // root moves by (1, 0, 0); spine turns a quarter about z (used transposed) and moves by
    // (0, 2, 0); arm scales x by 2 and moves by (0, 0, 3).
    const NodeMatrix arm{{0, 1, 0, -2, 0, 0, 0, 0, 1}, {1, 2, 3}};
    expect_near(node_world_matrix(model, std::nullopt, "arm").value(), arm);
    expect_near(node_world_matrix(model, std::nullopt, "root").value(),
                NodeMatrix{kIdentity3, {1, 0, 0}});
    EXPECT_EQ(node_world_matrix(model, std::nullopt, "leg"), std::nullopt);

    // Another pose: the root moved elsewhere moves the arm with it.
    std::vector<NitroNode> pose = model.nodes;
    pose[0].translation = {5, 0, 0};
    // Moving the root to (5, 0, 0) changes only the x of the arm's translation, from 1 to 5; the
    // linear part is unchanged.
    expect_near(node_world_matrix(model, pose, "arm").value(), NodeMatrix{arm.linear, {5, 2, 3}});

    // A node no NODEDESC places, and a stream that fails.
    const NitroModel unplaced = code_model(StructureCode{}.node_desc(0).bytes, plain_nodes(2));
    // n1 is never placed by any NODEDESC, so it has no world matrix even though the node exists.
    EXPECT_TRUE(node_world_matrix(unplaced, std::nullopt, "n0").has_value());
    EXPECT_EQ(node_world_matrix(unplaced, std::nullopt, "n1"), std::nullopt);
    const NitroModel failing =
        code_model(StructureCode{}.node_desc(0).node_desc(5).bytes, plain_nodes(2));
    // A stream that fails yields no world matrix for any node, even one it placed before failing.
    EXPECT_EQ(node_world_matrix(failing, std::nullopt, "n0"), std::nullopt);
}

TEST(StructureCommands, AxisTransforms) {
    const Matrix3 m = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const NodeMatrix stored{m, {10, 20, 30}};
    const Vector3 v = {1, 0, -1};
    // With m read row by row, m times (1, 0, -1) is (1-3, 4-6, 7-9) = (-2, -2, -2); the indices
    // (0, 1, 2) keep that order.
    EXPECT_EQ(axis_transform(0, 1, 2, m, v), (Vector3{-2, -2, -2}));
    EXPECT_EQ(transform_direction(m, {0, 1, 0}), (Vector3{2, 5, 8}));
    // m times (0, 1, 0) is its middle column (2, 5, 8); the indices (2, 0, 0) pick components 2, 0
    // and 0 of it.
    EXPECT_EQ(axis_transform(2, 0, 0, m, {0, 1, 0}), (Vector3{8, 2, 2}));
    // The stored form first adds the translation, giving (12, 25, 38); the indices (2, 0, 1) then
    // reorder it to (38, 12, 25).
    EXPECT_EQ(axis_transform_stored(2, 0, 1, stored, {0, 1, 0}), (Vector3{38, 12, 25}));
    EXPECT_EQ(transform_point(stored, {0, 1, 0}), (Vector3{12, 25, 38}));
    // The affine product applies its right side first.
    const NodeMatrix move{kIdentity3, {1, 0, 0}};
    const NodeMatrix turn{{0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0}};
    // move takes the origin to (1, 0, 0), and turn then takes that to (0, 1, 0).
    EXPECT_EQ(transform_point(affine_product(turn, move), {0, 0, 0}), (Vector3{0, 1, 0}));
    // turn takes (1, 0, 0) to (0, 1, 0), and move then adds (1, 0, 0).
    EXPECT_EQ(transform_point(affine_product(move, turn), {1, 0, 0}), (Vector3{1, 1, 0}));
}

}  // namespace
}  // namespace km
