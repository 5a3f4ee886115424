/*
 * Tests for load_heroine and its helpers, run against synthetic archive folders written into a
 * temporary directory. The HeroineLoad fixture writes files under assets/arc with put, then loads
 * them with the prefix "a", so each test shapes the folder tree before a single load call. The
 * tests check which files feed models, texture sets, motions, shading tables, palette variants and
 * variant textures. They also check the byte order files are read in, which later entries replace
 * earlier ones, and the limits on sizes and record counts. The last two tests load the whole
 * synthetic fixture: once through the kmdev tool's text output and once by counting triangles
 * through run_display_list.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "model/heroine.hpp"
#include "nitro/nns3d_mesh.hpp"
#include "support/heroine_fixture.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using test::Data;

// Byte i is seed + 7·i, wrapped to u8, so neighbouring bytes differ and a slice can be matched to
// its place in the payload; bytes_of(3, 3) gives 3, 10, 17, and with seed 3, i = 37 wraps 262 to
// 6.
Data bytes_of(std::size_t n, u8 seed) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(seed + i * 7);
    return d;
}

// A part model of `nodes` nodes named n0, n1, ...
test::ModelPlan model_plan(const std::string& name, std::size_t nodes) {
    std::vector<std::string> names;
    // Node names are "n" plus the index, so model_plan("a_x", 2) has nodes n0 and n1 and reports
    // two nodes after loading.
    for (std::size_t i = 0; i < nodes; ++i) names.push_back("n" + std::to_string(i));
    return test::heroine_part_model(name, names, {name});
}

// Each of these three helpers wraps one block in a file whose four-character magic matches it:
// BTX0 with a texture block, BMD0 with a model block, BCA0 with a joint-animation block.
Data texture_file(const std::vector<std::string>& names) {
    return test::nitro3d_file("BTX0", {test::tex0_block(test::heroine_textures(names))});
}

Data model_file(const std::vector<test::ModelPlan>& models) {
    return test::nitro3d_file("BMD0", {test::mdl0_block(models)});
}

Data joint_file(const std::vector<test::JointAnimationPlan>& animations) {
    return test::nitro3d_file("BCA0", {test::jnt0_block(animations)});
}

class HeroineLoad : public ::testing::Test {
  protected:
    // Archives are plain folders here: the bytes land at arc/archive/file. The iterator-range
    // std::string copies every byte, embedded zeros included.
    void put(const std::string& archive, const std::string& file, const Data& bytes) {
        test::write_test_file(arc_ / archive / file, std::string(bytes.begin(), bytes.end()));
    }
    // The prefix is always "a", so only archives and names starting with "a_" count as the
    // heroine's own.
    HeroineModel load() { return load_heroine(arc_, "a"); }

    // Pairs come out in the models container's own iteration order, and the tests compare whole
    // vectors, so that order is part of what they check.
    std::vector<std::pair<std::string, std::size_t>> model_nodes(const HeroineModel& heroine) {
        std::vector<std::pair<std::string, std::size_t>> list;
        for (const auto& [name, model] : heroine.models)
            list.emplace_back(name, model.nodes.size());
        return list;
    }

    test::TempFolder folder_;
    // Declared after folder_, so folder_ is constructed first and its path exists when this
    // initializer runs.
    fs::path arc_ = folder_.path() / "assets" / "arc";
};

// With nothing on disk the load still succeeds: the prefix is set, every collection is empty, and
// variant_cache is non-null with no images.
TEST_F(HeroineLoad, NoArchivesGiveThePrefixOnly) {
    const HeroineModel heroine = load();
    EXPECT_EQ(heroine.prefix, "a");
    EXPECT_TRUE(heroine.models.empty());
    EXPECT_TRUE(heroine.textures.sets.empty());
    EXPECT_TRUE(heroine.textures.names.empty());
    EXPECT_TRUE(heroine.shading_tables.empty());
    EXPECT_TRUE(heroine.palette_variants.empty());
    EXPECT_TRUE(heroine.variant_textures.empty());
    EXPECT_TRUE(heroine.motions.empty());
    ASSERT_TRUE(heroine.variant_cache);
    EXPECT_TRUE(heroine.variant_cache->images.empty());
}

// Names sort as raw bytes: 'B' (0x42) before '_' (0x5F) before lowercase, and é, whose first UTF-8
// byte is 0xC3, comes last. The folder A.arc is left out, and a missing folder gives an empty list
// rather than an error.
TEST(HeroineFiles, ListsFilesInByteOrder) {
    test::TempFolder folder;
    for (const char* name : {"b", "a", "B", "\xC3\xA9", "_"})
        test::write_test_file(folder / name, "x");
    fs::create_directories(folder / "A.arc");
    std::vector<std::string> names;
    for (const fs::path& path : list_files(folder.path())) names.push_back(path.filename());
    EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b", "\xC3\xA9"}));
    EXPECT_TRUE(list_files(folder / "missing").empty());
}

TEST_F(HeroineLoad, MagicDecidesModelsOrTextureSet) {
    // Both files carry a model and a texture set: the BMD0 gives its model only, the BTX0 its
    // texture set only.
    put("a_block3d_01.arc", "m.nsbmd",
        test::nitro3d_file("BMD0", {test::mdl0_block({model_plan("a_x", 2)}),
                                    test::tex0_block(test::heroine_textures({"t1"}))}));
    put("a_block3d_01.arc", "n.nsbtx",
        test::nitro3d_file("BTX0", {test::mdl0_block({model_plan("a_y", 2)}),
                                    test::tex0_block(test::heroine_textures({"t2"}))}));
    // A BMD0 file cut to two payload bytes adds nothing and does not stop the other files from
    // loading.
    put("a_block3d_01.arc", "o.nsbmd", Data{'B', 'M', 'D', '0', 1, 2});
    const HeroineModel heroine = load();
    // Only the BMD0 file's model survives, and only the BTX0 file's texture name t2 is indexed.
    EXPECT_EQ(model_nodes(heroine), (std::vector<std::pair<std::string, std::size_t>>{{"a_x", 2}}));
    ASSERT_EQ(heroine.textures.sets.size(), 1u);
    EXPECT_EQ(heroine.textures.names.size(), 1u);
    EXPECT_TRUE(heroine.textures.names.contains("t2"));

    // add_texture_file takes texture sets the same way.
    HeroineModel more;
    // A model file given to add_texture_file adds no set; the texture file that follows adds
    // exactly one.
    add_texture_file(more, model_file({model_plan("a_z", 1)}));
    add_texture_file(more, texture_file({"t3"}));
    EXPECT_EQ(more.textures.sets.size(), 1u);
    EXPECT_TRUE(more.textures.names.contains("t3"));
}

TEST_F(HeroineLoad, LaterModelsReplaceInPlace) {
    put("a_block3d_01.arc", "1.nsbmd",
        model_file({model_plan("a_01_001_body", 6), model_plan("a_01_001_larm", 4)}));
    put("a_block3d_01.arc", "2.nsbmd", model_file({model_plan("a_01_001_larm", 5)}));
    put("a_block3d_00.arc", "h.nsbmd", model_file({model_plan("a_00_000_hair", 7)}));
    put("tm_model_block_base.arc", "b.nsbmd", model_file({model_plan("a_01_001_body", 2)}));
    // Only the heroine's base models count in the animation archive.
    put("async3d.arc", "f.nsbmd",
        model_file({model_plan("a_base_face_m", 3), model_plan("b_base_face_m", 3),
                    model_plan("a_01_001_larm", 1)}));
    const HeroineModel heroine = load();
    // The body keeps the first position but takes the 2 nodes of tm_model_block_base. The larm
    // takes 5 nodes from 2.nsbmd, which sorts after 1.nsbmd. The async3d larm with 1 node and
    // b_base_face_m are dropped, and the hair of a_block3d_00 follows the a_block3d_01 models.
    EXPECT_EQ(model_nodes(heroine),
              (std::vector<std::pair<std::string, std::size_t>>{{"a_01_001_body", 2},
                                                                {"a_01_001_larm", 5},
                                                                {"a_00_000_hair", 7},
                                                                {"a_base_face_m", 3}}));
    ASSERT_NE(heroine.models.find_model("a_01_001_body"), nullptr);
    EXPECT_EQ(heroine.models.find_model("a_01_001_body")->nodes.size(), 2u);
    // A name that was never loaded gives nullptr rather than an error.
    EXPECT_EQ(heroine.models.find_model("b_base_face_m"), nullptr);
}

TEST_F(HeroineLoad, TextureNamesFirstSetOfAnArchiveLaterArchiveWins) {
    // "B" sorts before "a" as bytes: its T is the archive's first.
    put("a_block3d_01.arc", "a.nsbtx", texture_file({"T", "W"}));
    put("a_block3d_01.arc", "B.nsbtx", texture_file({"X", "T"}));
    put("a_block3d_00.arc", "c.nsbtx", texture_file({"W"}));
    // From the animation archive only eye textures are indexed; its sets are kept all the same.
    put("async3d.arc", "e.nsbtx", texture_file({"a_eye.1", "T", "b_eye.1"}));
    const HeroineModel heroine = load();
    // Sets in load order: 0 is B.nsbtx, 1 is a.nsbtx, 2 is c.nsbtx, 3 is async3d's e.nsbtx, which
    // is kept though only one of its names is indexed.
    ASSERT_EQ(heroine.textures.sets.size(), 4u);
    using Position = std::pair<u64, u64>;
    const std::map<std::string, Position> names(heroine.textures.names.begin(),
                                                heroine.textures.names.end());
    // Each name maps to (set, index in set). T stays {0, 1} because a.nsbtx is set 1 of the same
    // archive. W moves from {1, 1} to {2, 0} because a_block3d_00 is read later. async3d's T and
    // b_eye.1 are not indexed.
    EXPECT_EQ(names, (std::map<std::string, Position>{
                         {"X", {0, 0}}, {"T", {0, 1}}, {"W", {2, 0}}, {"a_eye.1", {3, 0}}}));
}

// A motion is named by a record's text before its first dot, so "run.x.y" feeds "run" and "nodot"
// feeds nothing. The XXXX record still creates "idle", but with empty animation lists.
TEST_F(HeroineLoad, MotionsFromAnimationBundles) {
    const test::JointAnimationPlan walk = test::heroine_animation("walk_body", 24, 6);
    const test::VisAnimationPlan shown = {"walk_body", 2, 6, std::nullopt, {~0u}};
    put("async3d.arc", "0000.bin",
        test::named_bundle({{"walk.nsbca", joint_file({walk})},
                            {"walk.nsbva", test::nitro3d_file("BVA0", {test::vis0_block({shown})})},
                            {"run.x.y", joint_file({walk, walk})},
                            {"nodot", joint_file({walk})},
                            {"idle.bin", Data{'X', 'X', 'X', 'X'}}}));
    // Seventeen records: more than an animation bundle holds.
    std::vector<std::pair<std::string, Data>> many;
    for (int i = 0; i < 17; ++i)
        many.emplace_back(fmt::format("many{}.nsbca", i), joint_file({walk}));
    put("async3d.arc", "0001.bin", test::named_bundle(many));
    // A later malformed joint file empties the motion's joint animations, not its visibility.
    Data broken = {'B', 'C', 'A', '0', 0xFF, 0xFE};
    put("async3d.arc", "0002.bin", test::named_bundle({{"walk.again", broken}}));
    const HeroineModel heroine = load();
    std::vector<std::string> names;
    for (const auto& [name, motion] : heroine.motions) names.push_back(name);
    // No many0 to many16 appears, so the whole 17-record bundle is skipped. Motions iterate in
    // name order.
    EXPECT_EQ(names, (std::vector<std::string>{"idle", "run", "walk"}));
    const Motion& m = heroine.motions.at("walk");
    EXPECT_TRUE(m.joint_animations.empty());
    ASSERT_EQ(m.visibility_animations.size(), 1u);
    EXPECT_EQ(m.visibility_animations[0].node_count, 6u);
    EXPECT_EQ(heroine.motions.at("run").joint_animations.size(), 2u);
    EXPECT_TRUE(heroine.motions.at("idle").joint_animations.empty());
    EXPECT_TRUE(heroine.motions.at("idle").visibility_animations.empty());
}

TEST_F(HeroineLoad, ShadingTablesAndPaletteVariants) {
    // A shading table must be exactly 120 bytes (s119 and s121 are refused). Each entry is three
    // bytes packed as r | g << 5 | b << 10, and this test reads outline[0] from byte 96.
    Data shading(120, 0);
    shading[0] = 255;                                // (255, 0, 0): no masking
    shading[3] = 1, shading[4] = 2, shading[5] = 3;  // (1, 2, 3)
    shading[96] = 31, shading[97] = 31, shading[98] = 31;
    Data palette(32);
    for (std::size_t i = 0; i < 16; ++i)
        palette[2 * i] = static_cast<u8>(i), palette[2 * i + 1] = 0x7C;
    put("tm_model_block_base.arc", "t.bin",
        test::named_bundle({{"a_base_0.tmbsd", shading},
                            {"s119.tmbsd", Data(119, 1)},
                            {"s121.tmbsd", Data(121, 1)},
                            {"a_00_000_hair_03.tmbpl", palette},
                            {"p31.tmbpl", Data(31, 1)},
                            {"x.tmbsd.tmbpl", palette}}));
    // A table whose 120 bytes run one past the end of the file.
    const std::string past = "past.tmbsd";
    // The one record claims 120 bytes from the end of the header, but only 119 data bytes follow,
    // so the table is refused.
    put("tm_model_block_base.arc", "u.bin",
        test::bundle_file(
            {{static_cast<u32>(test::bundle_header_size(1)), 120, Data(past.begin(), past.end())}},
            Data(119, 1)));
    const HeroineModel heroine = load();
    ASSERT_EQ(heroine.shading_tables.size(), 1u);
    const ShadingTable& table = heroine.shading_tables.at("a_base_0");
    // The red byte 255 goes in unmasked and spills into the green bits, giving 0x00FF.
    EXPECT_EQ(table.toon[0], 0x00FF);
    EXPECT_EQ(table.toon[1], 1 | 2 << 5 | 3 << 10);
    EXPECT_EQ(table.toon[2], 0);
    EXPECT_EQ(table.outline[0], 0x7FFF);
    EXPECT_EQ(heroine.palette_variants.size(), 2u);
    const std::vector<u16>& colours = heroine.palette_variants.at("a_00_000_hair_03");
    ASSERT_EQ(colours.size(), 16u);
    EXPECT_EQ(colours[0], 0x7C00);
    EXPECT_EQ(colours[15], 0x7C0F);
    // The key drops only the final ".tmbpl", so "x.tmbsd.tmbpl" becomes a palette named "x.tmbsd"
    // and not a shading table.
    EXPECT_TRUE(heroine.palette_variants.contains("x.tmbsd"));
}

TEST_F(HeroineLoad, VariantTextureRecords) {
    const std::size_t table = test::bundle_header_size(6);
    // Payload offsets are absolute file offsets: the 48 payload bytes start right after a header
    // sized for six records.
    const auto at = static_cast<u32>(table);
    const Data payload = bytes_of(48, 3);
    // The record's own offset and size stay zero; the texture ranges live in the field from
    // texture_record_field. Every palette starts at at + 40, so an 8-byte palette ends exactly at
    // the payload's end (40 + 8 = 48).
    const auto field = [&](const std::string& name, u32 texel, u32 texel_size, u32 palette_size) {
        return test::BundleRecord{
            0, 0, test::texture_record_field(name, texel, at + 40, texel_size, palette_size)};
    };
    put("tm_model_block_base.arc", "v.bin",
        test::bundle_file({field("a_01_001_body_10", at, 32, 8),  // 16 characters, cut there
                           field("nopalette", at, 32, 0),
                           field("a_01_001_larm_10", 0x2E, 32, 8),  // a "." among its offsets
                           field("beyond", at + 20, 32, 8), field("short", at + 8, 4, 8),
                           field("same", at, 32, 8)},
                          payload));
    const HeroineModel heroine = load();
    std::vector<std::string> names;
    for (const auto& [name, texture] : heroine.variant_textures) names.push_back(name);
    std::ranges::sort(names);
    // "nopalette" has a zero palette size and is dropped. "beyond" has texels at at + 20 with size
    // 32, ending at 52, past the 48 payload bytes, so it is dropped. "short" has texels at 8 to 12
    // and is kept.
    EXPECT_EQ(names, (std::vector<std::string>{"a_01_001_body_10", "same", "short"}));
    const auto bytes = [](ByteSpan span) { return Data(span.begin(), span.end()); };
    const VariantTexture& body = heroine.variant_textures.at("a_01_001_body_10");
    EXPECT_EQ(bytes(body.texels), Data(payload.begin(), payload.begin() + 32));
    EXPECT_EQ(bytes(body.palette), Data(payload.begin() + 40, payload.end()));
    EXPECT_EQ(bytes(heroine.variant_textures.at("short").texels),
              Data(payload.begin() + 8, payload.begin() + 12));
    // Records of one range share the file's bytes: many of them cost no more than the file.
    const VariantTexture& same = heroine.variant_textures.at("same");
    // Equal data pointers and equal file handles show that the spans point into one loaded file
    // rather than into copies.
    EXPECT_EQ(same.texels.data(), body.texels.data());
    EXPECT_EQ(same.file, body.file);
}

TEST_F(HeroineLoad, TableArchivesInTheirOwnOrder) {
    // Base block, then outfit block, then the shared archive: later ones replace.
    const auto table = [](u8 red) {
        Data d(120, 0);
        d[0] = red;
        return d;
    };
    put("a_block3d_00.arc", "t.bin",
        test::named_bundle({{"k.tmbsd", table(1)}, {"j.tmbsd", table(1)}}));
    put("a_block3d_01.arc", "t.bin",
        test::named_bundle({{"k.tmbsd", table(2)}, {"j.tmbsd", table(2)}}));
    put("tm_model_block_base.arc", "t.bin", test::named_bundle({{"k.tmbsd", table(3)}}));
    const HeroineModel heroine = load();
    // Tables read a_block3d_00, then a_block3d_01, then tm_model_block_base: k gets 3 from the
    // last, and j keeps 2 because the shared archive has no j.
    EXPECT_EQ(heroine.shading_tables.at("k").toon[0], 3);
    EXPECT_EQ(heroine.shading_tables.at("j").toon[0], 2);
}

TEST_F(HeroineLoad, ModelArchiveBundleRecordLimit) {
    // The same many.bin is rewritten and reloaded for each count: 4095 records are read, while
    // 4096 makes the whole bundle ignored.
    for (const auto& [count, read] : {std::pair{4095u, true}, {4096u, false}}) {
        std::vector<test::BundleRecord> records(count);
        const auto data = static_cast<u32>(test::bundle_header_size(count));
        const std::string name = "a_x.tmbpl";
        // Only record 0 is named; it points at the 32 bytes right after the header. The other
        // records stay default-constructed.
        records[0] = {data, 32, Data(name.begin(), name.end())};
        put("a_block3d_00.arc", "many.bin", test::bundle_file(records, bytes_of(32, 1)));
        EXPECT_EQ(load().palette_variants.contains("a_x"), read) << count;
    }
}

TEST(HeroineFixture, KmdevLoadsTheSyntheticHeroine) {
    test::TempFolder folder;
    const std::string content = (folder / "fx").string();
    // The fixture command writes the content folder; the heroine command then prints one line per
    // model, texture summary, motion, shading table, palette and variant.
    auto run = test::run_program(KMDEV_PATH, {"heroine-fixture", content, "a"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = test::run_program(KMDEV_PATH, {"heroine", content, "a"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "model a_01_001_body nodes=6 materials=1\n"
              "model a_01_001_larm nodes=7 materials=1\n"
              "model a_01_001_rarm nodes=7 materials=1\n"
              "model a_01_001_waist nodes=2 materials=1\n"
              "model a_01_001_leg nodes=7 materials=1\n"
              "model a_00_000_hair nodes=7 materials=1\n"
              "model a_base_face_m nodes=6 materials=4\n"
              "model a_base_lhand_00 nodes=8 materials=1\n"
              "model a_base_rhand_00 nodes=8 materials=1\n"
              "model a_base_lhand_03 nodes=8 materials=1\n"
              "textures sets=4 names=21\n"
              "motion walk joint=5 visibility=3\n"
              "shading a_00_000_0\n"
              "shading a_00_000_1\n"
              "shading a_01_001_0\n"
              "shading a_01_001_1\n"
              "shading a_base_0\n"
              "shading a_base_1\n"
              "palette a_00_000_hair_03\n"
              "variant a_01_001_body_10\n"
              "variant a_01_001_body_11\n");
    // Another prefix finds none of the heroine's own archives; the eye set is kept without its
    // names.
    run = test::run_program(KMDEV_PATH, {"heroine", content, "b"});
    // The motion, tables, palette and variants still appear under prefix b, so in this fixture
    // they come from archives without the prefix.
    EXPECT_EQ(run.out,
              "textures sets=1 names=0\nmotion walk joint=5 visibility=3\n"
              "shading a_00_000_0\nshading a_00_000_1\nshading a_01_001_0\n"
              "shading a_01_001_1\nshading a_base_0\nshading a_base_1\n"
              "palette a_00_000_hair_03\nvariant a_01_001_body_10\nvariant a_01_001_body_11\n");
}

TEST(HeroineFixture, LargeHeroineHas4096Triangles) {
    test::TempFolder folder;
    const fs::path content = folder / "fx";
    // The true argument makes the large fixture that this test counts triangles in.
    test::make_heroine_fixture(content, "a", true);
    const HeroineModel heroine = load_heroine(content / "assets" / "arc", "a");
    std::size_t triangles = 0;
    // The nine parts of outfit block 1 and base block 0 (the spare hand shape is not large).
    for (const std::string name :
         {"a_01_001_body", "a_01_001_larm", "a_01_001_rarm", "a_01_001_waist", "a_01_001_leg",
          "a_00_000_hair", "a_base_face_m", "a_base_lhand_00", "a_base_rhand_00"}) {
        const NitroModel* model = heroine.models.find_model(name);
        ASSERT_NE(model, nullptr) << name;
        // No pose is given, and each element of the result counts as one triangle in the sum
        // checked against 4096.
        const auto posed = run_display_list(*model, std::nullopt, false);
        ASSERT_TRUE(posed) << posed.error().text;
        triangles += posed->size();
    }
    EXPECT_EQ(triangles, 4096u);
}

}  // namespace
}  // namespace km::model
