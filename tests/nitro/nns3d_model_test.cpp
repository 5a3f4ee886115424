/*
 * Tests the reading of Nitro 3D model files, which are built in memory by test writers. The MDL0
 * writer also fills a ModelLayout with where each part landed inside its block, so every expected
 * file position is the block start plus a layout offset. parse_mdl0 is checked for models, nodes,
 * materials, bindings and shapes, and for the exact error text on cut or malformed input;
 * pivot_rotation is checked alone. Loading into NitroTextureLibrary is checked for which files it
 * takes and which set keeps a shared name. The kmdev program is run on written files to check its
 * model listing, its nitro-scan counts and its exit codes.
 */
#include <gtest/gtest.h>

#include "nitro/nns3d_model.hpp"
#include "support/nitro_writer.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

using test::Data;

// parse_mdl0 takes a shared, immutable buffer; the sample test later checks that a parsed model
// points at this same buffer rather than a copy.
SharedBytes share(Data bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

// The file position of block i, from the container's block table.
std::size_t block_at(const Data& file, std::size_t i) {
    // The table starts at byte 16 with one 32-bit position per block, so block 0 is read at byte
    // 16 and block 1 at byte 20.
    return load_u32(file.data() + 16 + 4 * i);
}

// Rewrites the unit size of the dictionary at `p`, so that its items become that short.
void set_unit(Data& file, std::size_t p, unsigned unit) {
    // The u16 at p + 6 is the offset, from p, of the field that holds the unit size. Only its
    // first byte is set and the byte after it is cleared, so units above 255 cannot be written
    // this way.
    const std::size_t e = p + load_u16(file.data() + p + 6);
    file[e] = static_cast<u8>(unit);
    file[e + 1] = 0;
}

// A model file of the given models and no texture set, with the layout of each model.
Data model_file(const std::vector<test::ModelPlan>& models, std::vector<test::ModelLayout>& layouts,
                std::size_t& block) {
    // `block` receives the start of block 0 so that callers can turn layout offsets into file
    // positions. Tests clear `layouts` before each new file so that layouts[0] describes the file
    // just built.
    const Data file = test::nitro3d_file("BMD0", {test::mdl0_block(models, &layouts)});
    block = block_at(file, 0);
    return file;
}

// Every other field of the plan keeps its default, so the model differs from others only in this
// one node.
test::ModelPlan one_node_model(const test::NodePlan& node) {
    test::ModelPlan m;
    m.name = "m";
    m.nodes = {node};
    return m;
}

void expect_matrix(const Matrix3& m, const Matrix3& expected) {
    // Entries are compared exactly, and a failure names the flat index 0 to 8 of the entry that
    // differs.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(m[i], expected[i]) << "entry " << i;
}

TEST(NitroModel, ReadsEveryPartOfTheSampleModel) {
    std::vector<test::ModelLayout> layouts;
    const Data bytes =
        test::nitro3d_file("BMD0", {test::mdl0_block({test::sample_model()}, &layouts),
                                    test::tex0_block(test::sample_textures())});
    const SharedBytes file = share(bytes);
    const std::size_t block = block_at(bytes, 0);
    const auto parsed = parse_mdl0(file).value();
    ASSERT_EQ(parsed.models.size(), 1u);
    ASSERT_TRUE(parsed.textures.has_value());
    // Seven textures come from sample_textures(); the TEX0 block is parsed together with the
    // models.
    EXPECT_EQ(parsed.textures->textures.size(), 7u);

    const NitroModel& m = parsed.models[0];
    const test::ModelLayout& at = layouts[0];
    EXPECT_EQ(m.name, "heroine");
    // Pointer equality shows that the model holds the caller's buffer itself.
    EXPECT_EQ(m.file.get(), file.get());
    EXPECT_EQ(m.position_scale, 2.0);
    EXPECT_EQ(m.node_count, 3);
    EXPECT_EQ(m.material_count, 2);
    EXPECT_EQ(m.shape_count, 2);
    EXPECT_EQ(m.scaling_rule, 1);
    EXPECT_EQ(m.texture_matrix_mode, 2);
    EXPECT_EQ(m.first_free_slot, 3);
    EXPECT_EQ(m.vertex_count, 120);
    EXPECT_EQ(m.polygon_count, 60);
    // Positions are absolute in the file: for example, structure_code is the MDL0 block start plus
    // the layout's offset within that block.
    EXPECT_EQ(m.structure_code, block + at.structure_code);
    EXPECT_EQ(m.material_area, block + at.material_area);
    EXPECT_EQ(m.envelope_position, block + at.envelopes);

    ASSERT_EQ(m.nodes.size(), 3u);
    const NitroNode& root = m.nodes[0];
    EXPECT_EQ(root.name, "root");
    EXPECT_EQ(root.flags, 0u);
    EXPECT_EQ(root.translation, (std::array<double, 3>{1, -2, 0.5}));
    expect_matrix(root.rotation, {0, -1, 0, 1, 0, 0, 0, 0, 1});
    EXPECT_EQ(root.scale, (std::array<double, 3>{1, 2, 1.5}));
    // Pivot 4 (the centre) negative, D negated, the scale after it; no translation stored.
    const NitroNode& arm = m.nodes[1];
    EXPECT_EQ(arm.flags, 0x0549u);
    EXPECT_EQ(arm.translation, (std::array<double, 3>{0, 0, 0}));
    expect_matrix(arm.rotation, {0.5, 0, -0.25, 0, -1, 0, -0.25, 0, -0.5});
    EXPECT_EQ(arm.scale, (std::array<double, 3>{3, 0.5, 0.25}));
    expect_matrix(m.nodes[2].rotation, kIdentity3);  // its m00 field is not 1, and not used

    ASSERT_EQ(m.materials.size(), 2u);
    const NitroMaterial& skin = m.materials[0];
    EXPECT_EQ(skin.name, "skin");
    EXPECT_EQ(skin.texture_name, "pal16");
    EXPECT_EQ(skin.palette_name, "pal_a");
    // Parsing leaves this pointer null, so decoding a texture is a separate step.
    EXPECT_EQ(skin.decoded_texture, nullptr);
    EXPECT_EQ(skin.diffuse, 0x7FFF);
    EXPECT_EQ(skin.ambient, 0x4210);
    EXPECT_EQ(skin.polygon_attributes, 0x0A1F00C0u);
    EXPECT_EQ(skin.alpha, 31u);
    EXPECT_EQ(skin.cull_bits, 3u);
    EXPECT_EQ(skin.texture_param, 0x1E980000u);
    EXPECT_EQ(skin.palette_base, 0x10);
    EXPECT_EQ(skin.flags, 0x1234);
    EXPECT_EQ(skin.image_width, 64);
    EXPECT_EQ(skin.image_height, 32);
    const NitroMaterial& eyes = m.materials[1];
    EXPECT_EQ(eyes.texture_name, "direct");
    EXPECT_EQ(eyes.palette_name, "pal_a");
    EXPECT_EQ(eyes.diffuse, 0x001F);
    EXPECT_EQ(eyes.ambient, 0x7C00);
    EXPECT_EQ(eyes.alpha, 10u);
    EXPECT_EQ(eyes.cull_bits, 2u);

    ASSERT_EQ(m.shapes.size(), 2u);
    EXPECT_EQ(m.shapes[0].name, "body");
    EXPECT_EQ(m.shapes[0].flags, 3u);
    // Display list positions are absolute too, and the sizes 8 and 12 are the byte lengths the
    // writer gave each list.
    EXPECT_EQ(m.shapes[0].display_list, block + at.display_lists[0]);
    EXPECT_EQ(m.shapes[0].display_list_size, 8u);
    EXPECT_EQ(m.shapes[1].display_list, block + at.display_lists[1]);
    EXPECT_EQ(m.shapes[1].display_list_size, 12u);
    // The byte at the second list's position is the first command the writer put there, which
    // shows the position points into the list's data.
    EXPECT_EQ(bytes[m.shapes[1].display_list], 0x20);
}

// Either block may be missing. A TEX0-only file yields textures without models, an empty BMD0
// yields neither, and an MDL0-only file yields models without textures.
TEST(NitroModel, BlocksPresentOrNot) {
    const Data tex0 = test::tex0_block(test::sample_textures());
    const Data mdl0 = test::mdl0_block({test::sample_model()});

    const auto textures_only = parse_mdl0(share(test::nitro3d_file("BTX0", {tex0}))).value();
    EXPECT_TRUE(textures_only.models.empty());
    ASSERT_TRUE(textures_only.textures.has_value());
    EXPECT_EQ(textures_only.textures->palettes.size(), 2u);

    const auto nothing = parse_mdl0(share(test::nitro3d_file("BMD0", {}))).value();
    EXPECT_TRUE(nothing.models.empty());
    EXPECT_FALSE(nothing.textures.has_value());

    const auto models_only = parse_mdl0(share(test::nitro3d_file("BMD0", {mdl0}))).value();
    EXPECT_EQ(models_only.models.size(), 1u);
    EXPECT_FALSE(models_only.textures.has_value());

    // A TEX0 block that cannot be read fails the whole file, models and all.
    const Data cut_tex0 = {'T', 'E', 'X', '0', 8, 0, 0, 0};
    // The cut TEX0 holds only its magic and size. The error names the position where the failing
    // read began, 14 bytes into the second block, so the same file is rebuilt to find where that
    // block starts.
    EXPECT_EQ(parse_mdl0(share(test::nitro3d_file("BMD0", {mdl0, cut_tex0}))).error().text,
              fmt::format("read past end at {:#x}",
                          block_at(test::nitro3d_file("BMD0", {mdl0, cut_tex0}), 1) + 14));
}

TEST(NitroModel, NodeForms) {
    std::vector<test::ModelLayout> layouts;
    std::size_t block = 0;

    // Flags 7 as the file's last four bytes: the identity, nothing read past them.
    Data file = model_file({one_node_model({"n", 0x0007, 0x1000, {}, {}, {}})}, layouts, block);
    // The node record takes exactly the last four bytes of the file, so any read past them would
    // fail.
    ASSERT_EQ(block + layouts[0].nodes[0] + 4, file.size());
    NitroNode node = parse_mdl0(share(file))->models.at(0).nodes.at(0);
    EXPECT_EQ(node.translation, (std::array<double, 3>{0, 0, 0}));
    expect_matrix(node.rotation, kIdentity3);
    EXPECT_EQ(node.scale, (std::array<double, 3>{1, 1, 1}));
    file.pop_back();  // the m00 field is read even so
    // Dropping one byte leaves the m00 field one byte short, and the error names the new last
    // byte, where that field starts.
    EXPECT_EQ(parse_mdl0(share(file)).error().text,
              fmt::format("read past end at {:#x}", file.size() - 1));

    // Only the rotation absent: translation and scale back to back.
    layouts.clear();
    file =
        model_file({one_node_model({"n", 0x0002, 0, {409, -4096, 8192}, {}, {2048, 4096, 12288}})},
                   layouts, block);
    node = parse_mdl0(share(file))->models.at(0).nodes.at(0);
    // Values are read in units of 1/4096: 409 gives 409/4096, -4096 gives -1 and 8192 gives 2.
    // Scale follows the same rule: 2048, 4096 and 12288 give 0.5, 1 and 3.
    EXPECT_EQ(node.translation, (std::array<double, 3>{409 / 4096.0, -1, 2}));
    EXPECT_EQ(node.scale, (std::array<double, 3>{0.5, 1, 3}));
    // The last field read is scale z, 12 bytes before the unread inverse scale ends the file.
    const std::size_t scale_z = file.size() - 12 - 4;
    // This leaves three of the four bytes of scale z, so the read at scale_z fails.
    file.resize(scale_z + 3);
    EXPECT_EQ(parse_mdl0(share(file)).error().text, fmt::format("read past end at {:#x}", scale_z));

    // Pivot form, pivot 1, no signs; A = B = 0.5.
    layouts.clear();
    file = model_file({one_node_model({"n", 0x0018 | 0x0005, 0, {}, {2048, 2048}, {}})}, layouts,
                      block);
    // The two stored values 2048 and 2048 become A = B = 0.5 and fill the four entries outside
    // pivot 1's row and column.
    expect_matrix(parse_mdl0(share(file))->models.at(0).nodes.at(0).rotation,
                  {0, 1, 0, 0.5, 0, 0.5, 0.5, 0, 0.5});
    layouts.clear();
    // Changing 0x18 to 0x98 makes the pivot index read as 9, and the parse fails with that index
    // in the message.
    file = model_file({one_node_model({"n", 0x0098 | 0x0005, 0, {}, {2048, 2048}, {}})}, layouts,
                      block);
    EXPECT_EQ(parse_mdl0(share(file)).error().text, "bad pivot index 9");
}

// Each case gives pivot_rotation a pivot, three sign switches and a = 0.5, b = 0.25. The pivot
// entry becomes plus or minus 1, the rest of its row and column become 0, and the four remaining
// entries take a, b, b, a in row order. For pivot 8, `negative` gives -1 at entry 8 and negate_c
// turns the third value into -0.25.
TEST(NitroModel, PivotRule) {
    const struct {
        u32 pivot;
        bool negative, negate_c, negate_d;
        Matrix3 expected;
    } cases[] = {
        {0, false, false, false, {1, 0, 0, 0, 0.5, 0.25, 0, 0.25, 0.5}},
        {8, true, true, false, {0.5, 0.25, 0, -0.25, 0.5, 0, 0, 0, -1}},
        {2, false, false, true, {0, 0, 1, 0.5, 0.25, 0, 0.25, -0.5, 0}},
        {6, false, true, true, {0, 0.5, 0.25, 0, -0.25, -0.5, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pivot);
        expect_matrix(
            pivot_rotation(c.pivot, c.negative, c.negate_c, c.negate_d, 0.5, 0.25).value(),
            c.expected);
    }
    // An index outside the accepted set is rejected rather than clamped, and the message names it.
    EXPECT_EQ(pivot_rotation(15, false, false, false, 0, 0).error().text, "bad pivot index 15");
}

// Materials 0 and 2 are bound to "first" and material 2 also to "second". Material 1 has no
// texture binding and no material has a palette binding, so those names read as nullopt.
TEST(NitroModel, Bindings) {
    test::ModelPlan plan = test::sample_model();
    plan.materials.push_back({"third"});
    plan.texture_bindings = {{"first", {0, 2}}, {"second", {2}}};
    plan.palette_bindings = {};
    std::vector<test::ModelLayout> layouts;
    std::size_t block = 0;
    Data file = model_file({plan}, layouts, block);
    const auto model = parse_mdl0(share(file))->models.at(0);
    EXPECT_EQ(model.materials[0].texture_name, "first");
    EXPECT_EQ(model.materials[1].texture_name, std::nullopt);
    EXPECT_EQ(model.materials[2].texture_name, "second");  // the later binding
    EXPECT_EQ(model.materials[2].palette_name, std::nullopt);

    // Each binding list in turn gets index 3 while only materials 0 to 2 exist. The list is
    // cleared afterwards so that the next round tests the other list alone.
    for (auto* list : {&plan.texture_bindings, &plan.palette_bindings}) {
        *list = {{"x", {1, 3}}};
        layouts.clear();
        EXPECT_EQ(parse_mdl0(share(model_file({plan}, layouts, block))).error().text,
                  "material binding index out of range");
        list->clear();
    }

    // A model without envelopes.
    plan.envelopes.clear();
    layouts.clear();
    // When the plan has no envelopes, the parsed model reports no envelope position rather than an
    // offset.
    EXPECT_EQ(parse_mdl0(share(model_file({plan}, layouts, block)))->models.at(0).envelope_position,
              std::nullopt);
}

// Each case shrinks the unit size of one dictionary below the entry it must hold. The error names
// that dictionary's first entry: the model dictionary at block + 8, the node dictionary 64 bytes
// into the model, the material and shape dictionaries, and the binding dictionary.
TEST(NitroModel, ItemsTooShortAreRejected) {
    std::vector<test::ModelLayout> layouts;
    std::size_t block = 0;
    const Data file = model_file({test::sample_model()}, layouts, block);
    const test::ModelLayout& at = layouts[0];
    const std::size_t a = block + at.material_area;
    const struct {
        std::size_t dictionary;
        unsigned unit;
        const char* text;
    } cases[] = {
        {block + 8, 3, "model entry heroine shorter than its offset"},
        {block + at.model + 64, 3, "node entry root shorter than its offset"},
        {a + 4, 2, "material entry skin shorter than its offset"},
        {block + at.shape_area, 0, "shape entry body shorter than its offset"},
        {a + load_u16(file.data() + a), 2, "binding entry pal16 shorter than its list"},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh copy, so only one dictionary differs from the valid file.
        Data cut = file;
        set_unit(cut, c.dictionary, c.unit);
        EXPECT_EQ(parse_mdl0(share(cut)).error().text, c.text);
    }
}

// A BMD0 file, even one holding a TEX0 block, a three-byte file and a BTX0 file cut inside its
// TEX0 header all leave the library unchanged, with no error to check.
TEST(NitroTextureLibrary, LoadsTextureFilesOnly) {
    const Data tex0 = test::tex0_block(test::sample_textures());
    NitroTextureLibrary library;
    load_texture_file(library, test::nitro3d_file("BMD0", {tex0}));
    load_texture_file(library, {'B', 'T', 'X'});
    Data broken = test::nitro3d_file("BTX0", {tex0});
    broken.resize(60);  // inside the TEX0 header
    load_texture_file(library, broken);
    EXPECT_TRUE(library.sets.empty());
    EXPECT_TRUE(library.names.empty());

    load_texture_file(library, test::nitro3d_file("BTX0", {tex0}));
    ASSERT_EQ(library.sets.size(), 1u);
    EXPECT_EQ(library.names.size(), 7u);
    // Each name maps to a pair of set index and texture index within that set; cmp4x4 is texture 4
    // of set 0.
    EXPECT_EQ(library.names.at("cmp4x4"), (std::pair<u64, u64>{0, 4}));
}

// Both sets name a texture "wall". The first set loaded keeps it at (0, 0), while "sky" is
// registered from the second set at (1, 0).
TEST(NitroTextureLibrary, FirstSetKeepsAName) {
    test::Tex0Plan first, second;
    first.textures = {{"wall", 0}, {"floor", 0}};
    second.textures = {{"sky", 0}, {"wall", 0}};
    NitroTextureLibrary library;
    for (const auto* plan : {&first, &second})
        load_texture_file(library, test::nitro3d_file("BTX0", {test::tex0_block(*plan)}));
    ASSERT_EQ(library.sets.size(), 2u);
    EXPECT_EQ(library.names.at("wall"), (std::pair<u64, u64>{0, 0}));
    EXPECT_EQ(library.names.at("floor"), (std::pair<u64, u64>{0, 1}));
    EXPECT_EQ(library.names.at("sky"), (std::pair<u64, u64>{1, 0}));
}

TEST(KmdevModel, PrintsTheModelsAndRefusesBadBindings) {
    test::TempFolder folder;
    std::vector<test::ModelLayout> layouts;
    const Data file =
        test::nitro3d_file("BMD0", {test::mdl0_block({test::sample_model()}, &layouts),
                                    test::tex0_block(test::sample_textures())});
    const std::size_t block = block_at(file, 0);
    const test::ModelLayout& at = layouts[0];
    const std::string path = (folder / "heroine.nsbmd").string();
    test::write_test_file(path, std::string(file.begin(), file.end()));

    // The program at KMDEV_PATH is run as a separate process, and its exit code, stdout and stderr
    // are checked.
    const auto run = test::run_program(KMDEV_PATH, {"model", path});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Floating values print with four decimals and hex fields print with a 0x prefix at fixed
    // widths. The offsets are the same absolute positions that parse_mdl0 returns.
    const std::string expected = fmt::format(
        "model heroine: nodes 3, materials 2, shapes 2, scaling rule 1, texture matrix mode 2, "
        "first free slot 3, position scale 2.0000, vertices 120, polygons 60, structure code "
        "{:#x}, material area {:#x}, envelopes {:#x}\n"
        "  node root: flags 0x0000, translation 1.0000 -2.0000 0.5000, rotation 0.0000 -1.0000 "
        "0.0000 1.0000 0.0000 0.0000 0.0000 0.0000 1.0000, scale 1.0000 2.0000 1.5000\n"
        "  node arm: flags 0x0549, translation 0.0000 0.0000 0.0000, rotation 0.5000 0.0000 "
        "-0.2500 0.0000 -1.0000 0.0000 -0.2500 0.0000 -0.5000, scale 3.0000 0.5000 0.2500\n"
        "  node tip: flags 0x0007, translation 0.0000 0.0000 0.0000, rotation 1.0000 0.0000 "
        "0.0000 0.0000 1.0000 0.0000 0.0000 0.0000 1.0000, scale 1.0000 1.0000 1.0000\n"
        "  material skin: texture pal16, palette pal_a, diffuse 0x7fff, ambient 0x4210, polygon "
        "attributes 0x0a1f00c0, alpha 31, cull 3, texture param 0x1e980000, palette base "
        "0x0010, flags 0x1234, image 64x32\n"
        "  material eyes: texture direct, palette pal_a, diffuse 0x001f, ambient 0x7c00, polygon "
        "attributes 0x000a0080, alpha 10, cull 2, texture param 0x0c000020, palette base "
        "0x0000, flags 0x0000, image 8x8\n"
        "  shape body: flags 0x00000003, display list {:#x}, size 0x8\n"
        "  shape head: flags 0x00000000, display list {:#x}, size 0xc\n",
        block + at.structure_code, block + at.material_area, block + at.envelopes,
        block + at.display_lists[0], block + at.display_lists[1]);
    EXPECT_EQ(run.out, expected);

    test::ModelPlan plan = test::sample_model();
    plan.materials.push_back({"third"});
    // Index 3 exceeds the three materials 0 to 2, so the file fails to parse.
    plan.palette_bindings = {{"pal_a", {0, 3}}};
    const Data bad = test::nitro3d_file("BMD0", {test::mdl0_block({plan})});
    test::write_test_file(path, std::string(bad.begin(), bad.end()));
    const auto refused = test::run_program(KMDEV_PATH, {"model", path});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "material binding index out of range\n");
    // The refused file prints nothing on stdout; the message goes to stderr and the exit code is
    // 1.
    EXPECT_EQ(refused.out, "");
}

TEST(KmdevNitroScan, ReadsEveryFixtureAndListsFailures) {
    test::TempFolder folder;
    const auto content = folder / "content";
    // write_nitro_content puts one readable file of each listed type under `content`, so every
    // count starts at 1 read, 0 failed.
    test::write_nitro_content(content);
    auto run = test::run_program(KMDEV_PATH, {"nitro-scan", content.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "NCGR: 1 read, 0 failed\nNCLR: 1 read, 0 failed\nNSCR: 1 read, 0 failed\n"
              "NCER: 1 read, 0 failed\nNANR: 1 read, 0 failed\nBMD0: 1 read, 0 failed\n"
              "BTX0: 1 read, 0 failed\nBCA0: 1 read, 0 failed\nBVA0: 1 read, 0 failed\n");

    test::ModelPlan plan = test::sample_model();
    // Index 7 is past the sample model's materials, so this file fails with the binding error.
    plan.texture_bindings = {{"x", {7}}};
    const Data bad = test::nitro3d_file("BMD0", {test::mdl0_block({plan})});
    test::write_test_file(content / "assets/model/bad.nsbmd", std::string(bad.begin(), bad.end()));
    // A six-byte NCGR file is reported as too short.
    test::write_test_file(content / "assets/bg/cut.NCGR", "RGCN\xFF\xFE");
    // A BCA0 file with no blocks fails because it has no JNT0 block.
    const Data no_block = test::nitro3d_file("BCA0", {});
    test::write_test_file(content / "assets/model/empty.nsbca",
                          std::string(no_block.begin(), no_block.end()));
    // A model that reads but whose structure code draws a shape it does not have.
    plan = test::sample_model();
    // The sample model has shapes 0 and 1, so drawing shape 2 fails in the scan even though
    // parse_mdl0 accepts the file.
    plan.structure_code = test::StructureCode{}.shp(2).ret().bytes;
    const Data draws = test::nitro3d_file("BMD0", {test::mdl0_block({plan})});
    test::write_test_file(content / "assets/model/draws.nsbmd",
                          std::string(draws.begin(), draws.end()));
    run = test::run_program(KMDEV_PATH, {"nitro-scan", content.string()});
    // Any failure makes the exit code 1. The failure lines follow the counts and give each path
    // relative to the scanned folder.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out,
              "NCGR: 1 read, 1 failed\nNCLR: 1 read, 0 failed\nNSCR: 1 read, 0 failed\n"
              "NCER: 1 read, 0 failed\nNANR: 1 read, 0 failed\nBMD0: 1 read, 2 failed\n"
              "BTX0: 1 read, 0 failed\nBCA0: 1 read, 1 failed\nBVA0: 1 read, 0 failed\n"
              "assets/bg/cut.NCGR: too short\n"
              "assets/model/bad.nsbmd: material binding index out of range\n"
              "assets/model/draws.nsbmd: shape index out of range\n"
              "assets/model/empty.nsbca: no JNT0 block\n");
}

}  // namespace
}  // namespace km
