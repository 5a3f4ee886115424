/*
 * Checks the display-list decoder and the model mesh builder. The decoder tests cover command
 * parameter counts against the guest geometry engine's table, how packed command words and their
 * parameters are read, how vertex state carries between commands and blocks, and how each
 * primitive type becomes triangles. Lists are built by hand with put32 and the pack helpers or
 * with DisplayListWriter, decoded with decode_display_list, and compared against worked
 * fixed-point values. The model tests place a skinned fixture model's triangles in world space
 * with run_display_list and match out-of-range shapes and lists, a triangle limit and a short pose
 * by their error text.
 */
#include <gtest/gtest.h>

#include "guest/gx.hpp"
#include "nitro/model_fixture.hpp"
#include "nitro/nns3d_mesh.hpp"

namespace km {
namespace {

using test::Data;
using test::DisplayListWriter;
using test::pack10;
using test::pack16;

// Tolerance for positions that pass through matrix products and need not come out exact.
constexpr double kTolerance = 1e-12;

void put32(Data& d, u32 v) {
    // Appends v least significant byte first, the order in which the decoder reads its words.
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<u8>(v >> (8 * i)));
}

std::vector<DisplayTriangle> decode(const Data& list) {
    return decode_display_list(ByteSpan(list.data(), list.size()));
}

void expect_position(const ModelVertex& v, double x, double y, double z) {
    EXPECT_NEAR(v.x, x, kTolerance);
    EXPECT_NEAR(v.y, y, kTolerance);
    EXPECT_NEAR(v.z, z, kTolerance);
}

// For every byte value, a command the decoder does not know (nullopt) must have no parameters in
// the engine's table, and a known command must have the engine's count.
TEST(DisplayList, ParameterCountsMatchTheGeometryEngine) {
    for (u32 code = 0; code < 256; ++code)
        EXPECT_EQ(display_command_words(static_cast<u8>(code)).value_or(0),
                  gx_param_count(static_cast<u8>(code)))
            << std::hex << code;
    // 0x11 shows that "no parameters" and "unknown command" are told apart.
    EXPECT_EQ(display_command_words(0x11), 0u);  // listed, without parameters
    EXPECT_EQ(display_command_words(0x42), std::nullopt);
}

TEST(DisplayList, PackedWordsMakeATriangle) {
    // BEGIN_VTXS and three VTX_10 in one command word, their parameters, then END_VTXS.
    Data list = {0x40, 0x24, 0x24, 0x24};
    put32(list, 0);
    put32(list, pack10(64, 0, 0));
    put32(list, pack10(0, -64, 0));
    put32(list, pack10(0, 0, 511));
    list.insert(list.end(), {0x41, 0, 0, 0});
    const auto triangles = decode(list);
    ASSERT_EQ(triangles.size(), 1u);
    const DisplayTriangle& t = triangles[0];
    // VTX_10 components are 10-bit signed with 6 fraction bits: 64 gives 1.0, -64 gives -1.0, 511
    // gives 511 / 64.
    EXPECT_EQ(t[0].x, 1.0);
    EXPECT_EQ(t[1].y, -1.0);
    EXPECT_EQ(t[2].z, 511 / 64.0);
    for (const DisplayVertex& v : t) {
        // No MTX_RESTORE has run, so there is no matrix slot.
        EXPECT_EQ(v.matrix_slot, std::nullopt);
        EXPECT_EQ(v.nz, 1.0);  // the start state
        EXPECT_EQ(v.r, 1.0);
    }
}

TEST(DisplayList, PrimitiveTypes) {
    const struct {
        u32 type;
        u32 count;
        std::vector<std::array<int, 3>> expected;
    } cases[] = {
        {0, 7, {{0, 1, 2}, {3, 4, 5}}},
        {1, 9, {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}}},
        {2, 5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {2, 2, {}},
        {3, 6, {{0, 1, 3}, {0, 3, 2}, {2, 3, 5}, {2, 5, 4}}},
        {3, 5, {{0, 1, 3}, {0, 3, 2}}},
    };
    // Type 0 takes groups of three and drops the seventh vertex. Type 1 splits each quad as
    // (0,1,2), (0,2,3) and drops the ninth. Type 2 is a strip whose odd triangles swap their first
    // two vertices, so (2,1,3) comes second, and 2 vertices make nothing. Type 3 takes two new
    // vertices per quad in the order (0,1,3,2), so 5 vertices make one quad.
    for (const auto& c : cases) {
        std::vector<DisplayVertex> vertices(c.count);
        // Vertex i has x = i, so each triangle reads back as its three vertex indices.
        for (u32 i = 0; i < c.count; ++i) vertices[i].x = i;
        std::vector<DisplayTriangle> triangles;
        // true marks the primitive as open; the vertex list is emptied either way.
        assemble_primitive(vertices, true, c.type, triangles);
        EXPECT_TRUE(vertices.empty());
        std::vector<std::array<int, 3>> got;
        for (const auto& t : triangles)
            got.push_back(
                {static_cast<int>(t[0].x), static_cast<int>(t[1].x), static_cast<int>(t[2].x)});
        EXPECT_EQ(got, c.expected) << "type " << c.type << ", " << c.count << " vertices";
    }
    // No open primitive: the vertices are dropped.
    std::vector<DisplayVertex> vertices(3);
    std::vector<DisplayTriangle> triangles;
    assemble_primitive(vertices, false, 0, triangles);
    EXPECT_TRUE(vertices.empty());
    EXPECT_TRUE(triangles.empty());
}

TEST(DisplayList, ListsEndingEarlyAndVerticesOutsideBlocks) {
    // Appends one VTX_10 command with the given x.
    const auto vertex = [](DisplayListWriter& w, int x) { w.command(0x24, {pack10(x, 0, 0)}); };
    // Ends inside a block: the block is assembled.
    DisplayListWriter open;
    open.command(0x40, {0});
    for (int i = 0; i < 4; ++i) vertex(open, i);
    // Four vertices of type 0 make one triangle; the fourth vertex is left over.
    EXPECT_EQ(decode(open.bytes()).size(), 1u);

    // A parameter cut short ends the list; the vertices before it count.
    Data cut = open.bytes();
    // A command word with two VTX_10 and two zero bytes, then their parameters x = 4 and 5: six
    // vertices, two triangles.
    cut.insert(cut.end(), {0x24, 0x24, 0, 0});
    put32(cut, pack10(4, 0, 0));
    put32(cut, pack10(5, 0, 0));
    EXPECT_EQ(decode(cut).size(), 2u);
    // Dropping one byte leaves the second parameter three bytes long, so decoding stops after x =
    // 4: five vertices, one triangle.
    cut.pop_back();
    EXPECT_EQ(decode(cut).size(), 1u);
    // Fewer than four bytes left over are not a command word.
    Data tail = open.bytes();
    tail.insert(tail.end(), {0x24, 0x24, 0x24});
    EXPECT_EQ(decode(tail).size(), 1u);

    // Vertices before any BEGIN_VTXS, or after END_VTXS, are lost.
    DisplayListWriter outside;
    for (int i = 0; i < 3; ++i) vertex(outside, i);
    outside.command(0x40, {0});
    for (int i = 0; i < 3; ++i) vertex(outside, i);
    outside.command(0x41);
    for (int i = 0; i < 3; ++i) vertex(outside, i);
    EXPECT_EQ(decode(outside.bytes()).size(), 1u);
    // An empty list decodes to no triangles.
    EXPECT_TRUE(decode({}).empty());
}

TEST(DisplayList, VertexAttributes) {
    DisplayListWriter w;
    w.command(0x40, {0})
        .command(0x23, {pack16(-4096, 2048), pack16(1, 0x7FFF)})  // VTX_16
        .command(0x14, {35})                                      // MTX_RESTORE: 35 AND 31
        .command(0x20, {31 | (15 << 5) | (1 << 10)})              // COLOR
        .command(0x21, {pack10(-512, 256, 0x3FF)})                // NORMAL
        .command(0x22, {pack16(-16, 40)})                         // TEXCOORD
        .command(0x25, {pack16(8192, -8192)})                     // VTX_XY, z kept
        .command(0x26, {pack16(4096, 4096)})                      // VTX_XZ, y kept
        .command(0x41)
        .command(0x40, {0})
        .command(0x27, {pack16(-2048, 0)})         // VTX_YZ, x kept
        .command(0x28, {pack10(0x3FF, 1, 0x200)})  // VTX_DIFF
        .command(0x24, {pack10(-1, 0, 0x1FF)})
        .command(0x41);
    const auto t = decode(w.bytes());
    ASSERT_EQ(t.size(), 2u);
    const DisplayVertex& a = t[0][0];
    EXPECT_EQ(a.matrix_slot, std::nullopt);
    // VTX_16 uses 12 fraction bits across two words: -4096, 2048 and 1 give -1, 0.5 and 1/4096,
    // and the upper half of the second word plays no part.
    EXPECT_EQ((std::array{a.x, a.y, a.z}), (std::array{-1.0, 0.5, 1 / 4096.0}));
    const DisplayVertex& b = t[0][1];
    EXPECT_EQ(b.matrix_slot, 3);
    // VTX_XY sets x and y to 8192 / 4096 = 2 and -2 and keeps z = 1/4096 from a.
    EXPECT_EQ((std::array{b.x, b.y, b.z}), (std::array{2.0, -2.0, 1 / 4096.0}));
    // Colour channels are 5 bits over 31: 31, 15 and 1.
    EXPECT_EQ((std::array{b.r, b.g, b.b}), (std::array{1.0, 15 / 31.0, 1 / 31.0}));
    // Normals are 10-bit signed over 512: -512 gives -1, 256 gives 0.5, and 0x3FF, which is -1,
    // gives -1/512.
    EXPECT_EQ((std::array{b.nx, b.ny, b.nz}), (std::array{-1.0, 0.5, -1 / 512.0}));
    // Texture coordinates are 16-bit signed over 16: -16 gives -1 and 40 gives 2.5.
    EXPECT_EQ((std::array{b.s, b.t}), (std::array{-1.0, 2.5}));
    const DisplayVertex& c = t[0][2];
    // VTX_XZ sets x and z to 1 and keeps y = -2 from b.
    EXPECT_EQ((std::array{c.x, c.y, c.z}), (std::array{1.0, -2.0, 1.0}));
    // The state carries into the next block.
    const DisplayVertex& d = t[1][0];
    EXPECT_EQ(d.matrix_slot, 3);
    // VTX_YZ keeps x = 1 from the last vertex of the previous block.
    EXPECT_EQ((std::array{d.x, d.y, d.z}), (std::array{1.0, -0.5, 0.0}));
    const DisplayVertex& e = t[1][1];
    // VTX_DIFF adds 10-bit signed steps of 1/4096 to the previous vertex: 0x3FF is -1, 1 is +1,
    // and 0x200 is -512.
    EXPECT_EQ((std::array{e.x, e.y, e.z}),
              (std::array{1 - 1 / 4096.0, -0.5 + 1 / 4096.0, -512 / 4096.0}));
    const DisplayVertex& f = t[1][2];
    // A full VTX_10 vertex; the texture coordinate -1 also carries over.
    EXPECT_EQ((std::array{f.x, f.y, f.z}), (std::array{-1 / 64.0, 0.0, 511 / 64.0}));
    EXPECT_EQ(f.s, -1.0);
}

TEST(DisplayList, CommandsStepOverTheirParameters) {
    // Each command stands before BEGIN_VTXS in one word; its parameters look like vertices, so a
    // wrong count moves every later parameter.
    const struct {
        u8 code;
        u32 words;
    } cases[] = {{0x11, 0}, {0x15, 0},  {0x10, 1}, {0x16, 16}, {0x17, 12}, {0x1A, 9},
                 {0x1B, 3}, {0x34, 32}, {0x70, 3}, {0x71, 2},  {0x60, 1},  {0x3F, 0}};
    for (const auto& c : cases) {
        // One word holds the tested command, BEGIN_VTXS and two VTX_10. The tested command's
        // filler words of (9, 9, 9) follow, then BEGIN's 0 and vertices 1 and 2. Last comes a word
        // with a third VTX_10 and END_VTXS, then vertex 3.
        Data list = {c.code, 0x40, 0x24, 0x24};
        for (u32 i = 0; i < c.words; ++i) put32(list, pack10(9, 9, 9));
        put32(list, 0);
        put32(list, pack10(1, 0, 0));
        put32(list, pack10(2, 0, 0));
        list.insert(list.end(), {0x24, 0x41, 0, 0});
        put32(list, pack10(3, 0, 0));
        const auto t = decode(list);
        ASSERT_EQ(t.size(), 1u) << std::hex << int{c.code};
        // A count off by even one word would read a filler or BEGIN's 0 as a vertex, and x would
        // not come out as 1/64, 2/64, 3/64.
        EXPECT_EQ((std::array{t[0][0].x, t[0][1].x, t[0][2].x}),
                  (std::array{1 / 64.0, 2 / 64.0, 3 / 64.0}))
            << std::hex << int{c.code};
    }
}

TEST(ModelMesh, SkinnedModelInWorldSpace) {
    const NitroModel model = test::written_model(test::skinned_model());
    // No pose is passed; true asks for the skin sources of each vertex.
    const auto triangles = run_display_list(model, std::nullopt, true).value();
    ASSERT_EQ(triangles.size(), 7u);
    // The first five triangles use material 0 and the last two material 1.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(triangles[i].material, i < 5 ? 0u : 1u);

    // The strip: current matrix (the spine's world), position scale 2.
    const ModelVertex& strip = triangles[0].vertices[1];
    expect_position(strip, 1 + 1 / 32.0, 2 - 1 / 32.0, 0);
    EXPECT_EQ((std::array{strip.nx, strip.ny, strip.nz}), (std::array{0.0, 0.0, 511 / 512.0}));
    EXPECT_EQ((std::array{strip.s, strip.t}), (std::array{1.0, 2.0}));
    // A vertex drawn with a single matrix has one source entry of weight 1.0.
    EXPECT_EQ(strip.sources, (SkinSources{{1, 1.0}}));
    // Slot 0: the root's world.
    const ModelVertex& rooted = triangles[3].vertices[0];
    expect_position(rooted, 3, 0, 0);
    EXPECT_EQ(rooted.sources, (SkinSources{{0, 1.0}}));
    // Slot 2: the blend of both envelopes.
    const ModelVertex& blended = triangles[4].vertices[0];
    expect_position(blended, 1.5, 0.5, 0);
    EXPECT_EQ(blended.sources, (SkinSources{{0, 0.5}, {1, 0.5}}));
    // The hand: the arm's world, colour from the list.
    const ModelVertex& hand = triangles[5].vertices[0];
    expect_position(hand, 1, -2, 3);
    EXPECT_EQ((std::array{hand.r, hand.g, hand.b}), (std::array{1.0, 0.0, 0.0}));
    EXPECT_EQ(hand.sources, (SkinSources{{2, 1.0}}));
    expect_position(triangles[6].vertices[2], 1 + 2, 2 - 63 / 16.0, 3);

    // Without sources the geometry is the same.
    const auto bare = run_display_list(model, std::nullopt, false).value();
    ASSERT_EQ(bare.size(), triangles.size());
    for (std::size_t i = 0; i < bare.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) {
            const ModelVertex& a = bare[i].vertices[k];
            const ModelVertex& b = triangles[i].vertices[k];
            EXPECT_EQ(a.sources, std::nullopt);
            EXPECT_EQ((std::array{a.x, a.y, a.z, a.nx, a.ny, a.nz}),
                      (std::array{b.x, b.y, b.z, b.nx, b.ny, b.nz}));
        }

    // Another pose moves the hand with the root; a filter leaves the arm's shape out.
    std::vector<NitroNode> pose = model.nodes;
    pose[0].translation = {5, 0, 0};
    // Only the root's translation changes, and the hand's vertex follows it to x = 5.
    expect_position(run_display_list(model, pose, false)->at(5).vertices[0], 5, -2, 3);
    // The filter gets each node index; skipping node 2 drops two triangles, 7 down to 5.
    EXPECT_EQ(
        run_display_list(model, std::nullopt, false, [](u64 node) { return node != 2; })->size(),
        5u);
}

TEST(ModelMesh, Failures) {
    const NitroModel model = test::written_model(test::skinned_model());
    NitroModel fewer = model;
    // The structure code still draws the dropped shape's index.
    fewer.shapes.pop_back();
    EXPECT_EQ(run_display_list(fewer, std::nullopt, false).error().text,
              "shape index out of range");

    const u64 length = model.file->size();
    NitroModel past = model;
    // A size reaching one byte past the file end is refused; one byte less, ending exactly at the
    // end, is accepted.
    past.shapes[1].display_list_size = static_cast<u32>(length - past.shapes[1].display_list + 1);
    EXPECT_EQ(run_display_list(past, std::nullopt, false).error().text, "display list past end");
    past.shapes[1].display_list_size -= 1;
    EXPECT_TRUE(run_display_list(past, std::nullopt, false).has_value());
    // An offset just under 2^64 would wrap around when the size is added, and it is still refused.
    past.shapes[1].display_list = ~u64{0} - 2;
    EXPECT_EQ(run_display_list(past, std::nullopt, false).error().text, "display list past end");

    // One shape of 2,000 triangles drawn 501 times: refused once the count passes a million,
    // before the triangles are made.
    test::ModelPlan many;
    many.name = "many";
    many.nodes = {{"root", 0x0007}};
    many.materials = {{"m"}};
    test::DisplayListWriter strip;
    // BEGIN_VTXS type 2, a strip: 2002 vertices make 2000 triangles.
    strip.command(0x40, {2});
    for (int i = 0; i < 2002; ++i) strip.command(0x24, {test::pack10(i % 64, i % 2, 0)});
    strip.command(0x41);
    many.shapes = {{"strip", 0, strip.bytes()}};
    test::StructureCode code;
    code.node(0, 1).mat(0);
    // 501 draws give 1,002,000 triangles; 500 would stop at exactly 1,000,000, not above it.
    for (int i = 0; i < 501; ++i) code.shp(0);
    many.structure_code = code.ret().bytes;
    EXPECT_EQ(run_display_list(test::written_model(many), std::nullopt, false).error().text,
              "more than 1000000 triangles");

    // The structure commands' failures come through unchanged.
    const std::vector<NitroNode> short_pose(model.nodes.begin(), model.nodes.begin() + 2);
    // The pose has fewer nodes than the model's structure code refers to.
    EXPECT_EQ(run_display_list(model, short_pose, false).error().text, "node index out of range");
}

}  // namespace
}  // namespace km
