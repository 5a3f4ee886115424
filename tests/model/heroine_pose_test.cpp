// Posing the synthetic heroine: hands, the prop on her head (its vertices against Eigen), face
// cells, variant and recoloured textures, shading tables, the look, the variant cache and
// `kmdev heroine-pose`.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "heroine_builder.hpp"
#include "heroine_oracle.hpp"
#include "model/heroine_pose.hpp"
#include "nitro/nns3d_texture.hpp"
#include "support/face_tables_fixture.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using test::Data;
using test_heroine::parsed_model;

// Materials of the fixture's parts with outfit block 1 and base block 0.
constexpr std::size_t kBody = 0, kHair = 5, kEye = 6, kBrow = 7, kCheek = 8, kMouth = 9,
                      kLeftHand = 10, kRightHand = 11, kPartMaterials = 12;

// Node chain shared by the part models built in these tests. Its last entry, "Head", is what the
// prop attaches to, so replacing it leaves a body with no head.
const std::vector<std::string> kBodyNodes = {"Hips", "Spine", "Spine1", "Spine2", "Neck", "Head"};

// The fixture written once for the whole program; each test loads its own heroine from it.
const fs::path& fixture_content() {
    // Function-local statics live until the program exits, so every test reads the same folder,
    // and the fixture is written on the first call only.
    static const test::TempFolder folder;
    // The comma expression runs the writer for its side effect and yields true, so the write
    // happens in a static initializer, which runs exactly once however many tests call this.
    static const bool written = (test::make_heroine_fixture(folder.path(), "a", false), true);
    (void)written;
    return folder.path();
}

// Each call loads a fresh heroine from the shared files, so tests that insert or replace models
// change only their own copy.
HeroineModel fixture_heroine() {
    return load_heroine(fixture_content() / "assets" / "arc", "a");
}

FaceTables fixture_tables() {
    return load_face_tables(parse_json(test::face_tables_fixture_text()).value()).value();
}

// The request most tests start from: the "walk" motion as the only layer, with outfit block 1.
PoseRequest walking() {
    PoseRequest request;
    request.layers = {{"walk", 3, 1}};
    request.outfit_block = 1;
    return request;
}

// On failure this records the error text and still returns an empty PosedHeroine, so the test goes
// on and its later comparisons fail instead of crashing. gtest evaluates the streamed `error()`
// only when the check fails, that is, when the result holds an error.
PosedHeroine posed(const HeroineModel& heroine, const PoseRequest& request,
                   const FaceTables& tables = {}) {
    auto result = pose_heroine(heroine, request, tables);
    EXPECT_TRUE(result) << result.error().text;
    return result.value_or(PosedHeroine{});
}

PosedHeroine posed_look(const HeroineModel& heroine, const PoseLook& look,
                        const FaceTables* tables = nullptr) {
    auto result = pose_heroine_with_look(heroine, look, tables);
    EXPECT_TRUE(result) << result.error().text;
    return result.value_or(PosedHeroine{});
}

// Returns "(no material)" past the end and "-" for an unnamed texture, so a too-short material
// list reads as a mismatch distinct from a missing name.
std::string texture_of(const PosedHeroine& p, std::size_t material) {
    if (material >= p.materials.size()) return "(no material)";
    return p.materials[material].texture_name.value_or("-");
}

std::string palette_of(const PosedHeroine& p, std::size_t material) {
    if (material >= p.materials.size()) return "(no material)";
    return p.materials[material].palette_name.value_or("-");
}

// The prop: a box on one node with two materials.
test::ModelPlan prop_plan() {
    return test::heroine_part_model("prop", {"Root"}, {"p0", "p1"});
}

// A new shared, const model on each call, parsed from the same plan.
std::shared_ptr<const NitroModel> prop() {
    return std::make_shared<const NitroModel>(parsed_model(prop_plan()));
}

// Hand shapes 3 and 0 exist for the left hand; other requested shapes fall back to shape 00, as
// the middle case shows for both hands.
TEST(HeroinePose, HandShapesUseTheirModelWhenPresent) {
    const HeroineModel heroine = fixture_heroine();
    struct Case {
        u64 left, right;
        std::string left_texture, right_texture;
    };
    const Case cases[] = {
        {3, 0, "a_base_lhand_03", "a_base_rhand_00"},
        {4, 3, "a_base_lhand_00", "a_base_rhand_00"},  // neither of these shapes exists
        {0, 0, "a_base_lhand_00", "a_base_rhand_00"},
    };
    for (const Case& c : cases) {
        PoseRequest request = walking();
        request.left_hand = c.left, request.right_hand = c.right;
        const PosedHeroine p = posed(heroine, request);
        // The count stays 12 * 9 in every case, so an absent shape swaps in shape 00 rather than
        // dropping the hand.
        EXPECT_EQ(p.triangles.size(), 12 * 9u);
        EXPECT_EQ(texture_of(p, kLeftHand), c.left_texture) << c.left;
        EXPECT_EQ(texture_of(p, kRightHand), c.right_texture) << c.right;
    }
}

// Checks each prop vertex against a head transform computed independently with Eigen from the
// fixture's plan and the walk animation.
TEST(HeroinePose, PropFollowsTheHeadNode) {
    const HeroineModel heroine = fixture_heroine();
    const test::HeroinePlan plan = test::heroine_plan("a", false);
    PoseRequest request = walking();
    request.model_block = prop();
    request.block_placement = {0.5, -0.25, 2};
    const PosedHeroine p = posed(heroine, request);
    // The prop's two materials are appended after the twelve part materials.
    ASSERT_EQ(p.materials.size(), kPartMaterials + 2);
    EXPECT_EQ(p.materials[kPartMaterials].name, "p0");
    // The prop drawn at rest gives the triangles that pose_heroine must append, in the same order,
    // after the 108 of the parts.
    const auto block = run_display_list(*request.model_block, std::nullopt, false).value();
    ASSERT_EQ(p.triangles.size(), 12 * 9 + block.size());

    // The head: the body's last node posed by walk_body.
    const Eigen::Affine3d head =
        heroine_oracle::last_node_world(plan.outfit[0], plan.outfit[0], &plan.walk[0]);
    // The placement is added in the head's frame before the head transform. A rest vertex at (1,
    // 0, 0) becomes (1.5, -0.25, 2) in head space and only then is rotated and moved with the
    // head.
    const Eigen::Vector3d placement(0.5, -0.25, 2);
    for (std::size_t t = 0; t < block.size(); ++t) {
        const ModelTriangle& out = p.triangles[12 * 9 + t];
        // Prop material indices are shifted by the part material count: prop material 1 becomes
        // 13.
        EXPECT_EQ(out.material, block[t].material + kPartMaterials);
        for (std::size_t k = 0; k < 3; ++k) {
            const ModelVertex& rest = block[t].vertices[k];
            const ModelVertex& v = out.vertices[k];
            const Eigen::Vector3d position =
                head.linear() * (Eigen::Vector3d(rest.x, rest.y, rest.z) + placement) +
                head.translation();
            // Normals get only the linear part, since a direction takes no translation. Texture
            // coordinates pass through unchanged.
            const Eigen::Vector3d normal =
                head.linear() * Eigen::Vector3d(rest.nx, rest.ny, rest.nz);
            EXPECT_LT((Eigen::Vector3d(v.x, v.y, v.z) - position).norm(), 1e-9) << t;
            EXPECT_LT((Eigen::Vector3d(v.nx, v.ny, v.nz) - normal).norm(), 1e-9) << t;
            EXPECT_EQ(v.s, rest.s);
            EXPECT_EQ(v.t, rest.t);
        }
    }
}

// A prop needs a node named "Head" in the body. Without one, the prop adds nothing, and the result
// equals posing without it.
TEST(HeroinePose, PropNeedsABodyWithAHead) {
    HeroineModel heroine = fixture_heroine();
    std::vector<std::string> headless = kBodyNodes;
    headless.back() = "Top";
    // Replaces the fixture body with one whose last node is "Top", keeping the rest of the chain.
    heroine.models.insert_model(
        "a_01_001_body",
        parsed_model(test::heroine_part_model("a_01_001_body", headless, {"a_01_001_body"})));
    PoseRequest request = walking();
    const PosedHeroine without = posed(heroine, request);
    request.model_block = prop();
    // The whole PosedHeroine, triangles and materials, matches, so the prop left no material
    // behind either.
    EXPECT_EQ(posed(heroine, request), without);
    // Without a body model at all, too.
    request.outfit_block = 7;
    const PosedHeroine no_body = posed(heroine, request);
    request.model_block = nullptr;
    EXPECT_EQ(no_body, posed(heroine, request));
}

// The prop's material offset is the actual number of part materials, not the fixed twelve.
TEST(HeroinePose, PropMaterialsFollowAllPartMaterials) {
    // A hair of 29 materials makes 40 part materials in all.
    HeroineModel heroine = fixture_heroine();
    std::vector<std::string> textures;
    for (int i = 0; i < 29; ++i) textures.push_back("h" + std::to_string(i));
    std::vector<std::string> hair_nodes = kBodyNodes;
    hair_nodes.push_back("lpig");
    heroine.models.insert_model("a_00_000_hair", parsed_model(test::heroine_part_model(
                                                     "a_00_000_hair", hair_nodes, textures)));
    PoseRequest request = walking();
    request.model_block = prop();
    const PosedHeroine p = posed(heroine, request);
    // The one-material hair is replaced by 29, so the parts have 12 - 1 + 29 = 40 materials, and
    // the prop's two make 42.
    ASSERT_EQ(p.materials.size(), 42u);
    EXPECT_EQ(p.materials[40].name, "p0");
    EXPECT_EQ(p.materials[41].name, "p1");
    // The prop's triangles come last, on materials 40 and 41; its first face uses material 0.
    const std::size_t block_start = p.triangles.size() - 12;
    EXPECT_EQ(p.triangles[block_start].material, 40u);
    for (std::size_t t = block_start; t < p.triangles.size(); ++t)
        EXPECT_TRUE(p.triangles[t].material == 40 || p.triangles[t].material == 41) << t;
}

// A model of one node drawing one strip of `triangles` triangles `draws` times with material
// `material` of its `materials` materials.
NitroModel strip_model(const std::string& name, int triangles, u8 material = 0,
                       std::size_t materials = 1, int draws = 1) {
    test::ModelPlan plan;
    plan.name = name;
    plan.nodes = {{"root", 0x0007}};
    for (std::size_t i = 0; i < materials; ++i) plan.materials.push_back({name});
    test::DisplayListWriter strip;
    strip.command(0x40, {2});
    // A strip of n triangles needs n + 2 vertices, so `triangles` strip triangles take `triangles`
    // + 2 vertex commands.
    for (int i = 0; i < triangles + 2; ++i) strip.command(0x24, {test::pack10(i % 64, i % 2, 0)});
    strip.command(0x41);
    plan.shapes = {{"strip", 0, strip.bytes()}};
    test::StructureCode code;
    code.node(0, 1).mat(material);
    // Each `shp` call draws the same shape again, so the model yields `triangles` * `draws`
    // triangles.
    for (int i = 0; i < draws; ++i) code.shp(0);
    plan.structure_code = code.ret().bytes;
    return parsed_model(plan);
}

// The limit is kMostDrawnTriangles, 1,048,576, counted after tessellation. Level 16 turns each
// triangle into 256, so 4,096 flat triangles reach it exactly.
TEST(HeroinePose, TheWholeHeroineFitsInAFrame) {
    // Tessellated at level 16 a frame holds 4,096 posed triangles. The right hand is a strip
    // that brings the parts to exactly that; one more triangle, or the prop, passes it.
    HeroineModel heroine = fixture_heroine();
    PoseRequest request;
    request.outfit_block = 1;
    heroine.models.insert_model("a_base_rhand_00", strip_model("r", 1), "arc/rhand.bin");
    // Counted with a one-triangle hand, then minus that triangle: the triangles of all the other
    // parts.
    const u64 others = posed(heroine, request).triangles.size() - 1;
    // Sizes the hand so the parts total 4,096 flat triangles, which is 4,096 * 256 = 1,048,576 at
    // level 16, exactly the limit and not over it.
    const int fill = static_cast<int>(kMostDrawnTriangles / 256 - others);
    heroine.models.insert_model("a_base_rhand_00", strip_model("r", fill), "arc/rhand.bin");
    request.tessellation_level = 16;
    // The posed list holds untessellated triangles. Only the limit check counts tessellated ones.
    EXPECT_EQ(posed(heroine, request).triangles.size(), kMostDrawnTriangles / 256);

    struct Case {
        int rhand;
        bool with_prop;
        std::string error;
    };
    // One more hand triangle, or the prop's twelve on top of the full hand, passes the limit. The
    // error names the file of the part whose triangles pass it, so the prop's file appears only in
    // the prop case.
    for (const Case& c :
         {Case{fill + 1, false, "arc/rhand.bin: the heroine has more than 1048576 triangles"},
          Case{fill, true, "arc/prop.bin: the heroine has more than 1048576 triangles"}}) {
        heroine.models.insert_model("a_base_rhand_00", strip_model("r", c.rhand),
                                    "arc/rhand.bin");
        request.model_block = c.with_prop ? prop() : nullptr;
        request.model_block_file = "arc/prop.bin";
        const auto refused = pose_heroine(heroine, request, {});
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error().text, c.error);
        // Drawn flat, the same heroine fits.
        request.tessellation_level = 1;
        EXPECT_TRUE(pose_heroine(heroine, request, {})) << c.error;
        // Restores level 16 so the next case is checked at the same tessellation.
        request.tessellation_level = 16;
    }
}

// 1,000 triangles drawn 1,001 times is 1,001,000, past the per-model bound of 1,000,000 but under
// the heroine's 1,048,576 at level 1. So the model's own check is what fails, and it names the
// hand's file.
TEST(HeroinePose, APartPastWhatOneModelDrawsNamesItsFile) {
    // Drawn flat, the heroine as a whole may hold more than one model may: a hand whose strip
    // of 1,000 triangles is drawn 1,001 times passes the model's bound first.
    HeroineModel heroine = fixture_heroine();
    heroine.models.insert_model("a_base_rhand_00", strip_model("r", 1000, 0, 1, 1001),
                                "arc/rhand.bin");
    PoseRequest request;
    request.outfit_block = 1;
    const auto refused = pose_heroine(heroine, request, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "arc/rhand.bin: more than 1000000 triangles");
}

TEST(HeroinePose, APartNamingAnotherPartsMaterialIsLeftOut) {
    // The right hand's shape names material 1 of its one material: were it drawn, its triangles
    // would take the prop's first material. It is left out as a missing model would be; so is
    // a prop doing the same.
    HeroineModel heroine = fixture_heroine();
    PoseRequest request = walking();
    // A valid hand of two materials drawing on its first: it adds 2 materials and 4 triangles.
    heroine.models.insert_model("a_base_rhand_00", strip_model("r", 4, 0, 2));
    request.model_block = std::make_shared<const NitroModel>(strip_model("p", 3));
    const PosedHeroine with_hand = posed(heroine, request);
    // One material, but the shape draws with material 1, which would be the prop's first material
    // once offsets are applied.
    heroine.models.insert_model("a_base_rhand_00", strip_model("r", 4, 1));
    const PosedHeroine without_hand = posed(heroine, request);
    EXPECT_EQ(without_hand.materials.size(), with_hand.materials.size() - 2);
    EXPECT_EQ(without_hand.triangles.size(), with_hand.triangles.size() - 4);
    // After the hand is dropped, the prop's last triangle still lands on the last material, so the
    // offsets are computed without the dropped part.
    EXPECT_EQ(without_hand.triangles.back().material, without_hand.materials.size() - 1);
    // The prop naming its own missing material 1 is dropped too, taking its 3 triangles with it.
    request.model_block = std::make_shared<const NitroModel>(strip_model("p", 3, 1));
    EXPECT_EQ(posed(heroine, request).triangles.size(), without_hand.triangles.size() - 3);
}

// The mood picks the brow and cheek cells, the mouth goes through the viseme, and an eye cell with
// no texture keeps cell 0.
TEST(HeroinePose, FaceCellsOfMoodAndMouth) {
    const HeroineModel heroine = fixture_heroine();
    const FaceTables tables = fixture_tables();
    struct Case {
        u64 mood, mouth;
        i32 eye;
        std::string eye_texture, brow, cheek, mouth_texture;
    };
    const Case cases[] = {
        {0, 9, 2, "a_eye.2", "a_brow.0", "a_cheek.0", "a_mouth.3"},   // mouth 9 is viseme 5
        {7, 1, 1, "a_eye.1", "a_brow.1", "a_cheek.1", "a_mouth.2"},   // mood 7 is the last, 1
        {0, 0, -1, "a_eye.0", "a_brow.0", "a_cheek.0", "a_mouth.0"},  // no "a_eye.-1"
    };
    for (const Case& c : cases) {
        PoseRequest request = walking();
        request.mood = c.mood, request.mouth = c.mouth, request.eye_cell = c.eye;
        const PosedHeroine p = posed(heroine, request, tables);
        EXPECT_EQ(texture_of(p, kEye), c.eye_texture) << c.mood << " " << c.mouth;
        EXPECT_EQ(texture_of(p, kBrow), c.brow) << c.mood << " " << c.mouth;
        EXPECT_EQ(texture_of(p, kCheek), c.cheek) << c.mood << " " << c.mouth;
        EXPECT_EQ(texture_of(p, kMouth), c.mouth_texture) << c.mood << " " << c.mouth;
        // In every case the mouth's palette is its texture name with "_0" appended.
        EXPECT_EQ(palette_of(p, kMouth), c.mouth_texture + "_0");
    }
}

TEST(HeroinePose, FaceStepSkippedWhenTablesMiss) {
    const HeroineModel heroine = fixture_heroine();
    PoseRequest request = walking();
    request.eye_cell = 2;
    const std::vector<std::string> unchanged = {"a_eye.0", "a_brow.0", "a_cheek.0", "a_mouth.0"};
    // The four face materials' texture names, compared as one list so a partial change shows in
    // full.
    const auto face = [&](const PosedHeroine& p) {
        return std::vector<std::string>{texture_of(p, kEye), texture_of(p, kBrow),
                                        texture_of(p, kCheek), texture_of(p, kMouth)};
    };
    // No moods at all; a mood whose mouth row misses.
    EXPECT_EQ(face(posed(heroine, request, FaceTables{})), unchanged);
    FaceTables short_row = fixture_tables();
    // Clears mood 0's mouth row, so the face step has no mouth cell and skips the whole face, eyes
    // included.
    short_row.mouth_rows[0].reset();
    EXPECT_EQ(face(posed(heroine, request, short_row)), unchanged);

    // The look: an eye row that was a text, and a mood past the eye rows.
    const FaceTables text_row =
        load_face_tables(
            parse_json(R"({"moods": [{}], "mouth_rows": [[1, 1, 1, 1]], "eye_table": ["x"],
                           "viseme": {"col": [0], "next_mode": [0]}})")
                .value())
            .value();
    PoseLook look;
    look.main_motion = "walk";
    look.outfit_block = 1;
    EXPECT_EQ(face(posed_look(heroine, look, &text_row)), unchanged);
    const FaceTables tables = fixture_tables();
    look.mood = 2;
    EXPECT_EQ(face(posed_look(heroine, look, &tables)), unchanged);
    // Covered: mood 1, eyes closed (column 2 of row 1 is cell 3), viseme 5.
    look.mood = 1, look.viseme = 5, look.eyes_closed = true;
    EXPECT_EQ(face(posed_look(heroine, look, &tables)),
              (std::vector<std::string>{"a_eye.3", "a_brow.1", "a_cheek.1", "a_mouth.3"}));
}

// A face texture is replaced only when its name is the heroine's prefix, then "_eye." or "_mouth."
// and a cell. Its palette is replaced only when a palette named after the new texture plus "_0"
// exists.
TEST(HeroinePose, FaceMaterialNames) {
    // One set holds a_eye.5 with palettes "a_eye.5x" and "a_eye.5_0", and a_mouth.2 with none of
    // its own name.
    HeroineModel heroine;
    heroine.prefix = "a";
    test::Tex0Plan set = test::heroine_textures({"a_eye.5", "a_mouth.2"});
    set.palettes = {{"a_mouth.2x", 0}, {"a_eye.5x", 0}, {"a_eye.5_0", 4}};
    add_texture_file(heroine, test::nitro3d_file("BTX0", {test::tex0_block(set)}));
    const auto material = [](std::string texture) {
        NitroMaterial m;
        m.texture_name = std::move(texture);
        m.palette_name = "old";
        return m;
    };
    std::vector<NitroMaterial> materials = {
        material("a_eye.3"), material("a_eye.x"),   material("a_eyes.3"), material("b_eye.3"),
        material("a_eye."),  material("a_mouth.0"), material("a_brow.1"), NitroMaterial{}};
    // Going by the results, 5 is the eye cell and 2 the mouth cell. a_eye.3 becomes a_eye.5, and
    // a_mouth.0 becomes a_mouth.2.
    apply_face_materials(heroine, materials, {5, 1, 0, 2});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a_eye.5", "a_eye.5_0"},
        {"a_eye.x", "old"},
        {"a_eyes.3", "old"},
        {"b_eye.3", "old"},
        {"a_eye.", "old"},
        {"a_mouth.2", "old"},  // no palette of its name: kept
        {"a_brow.1", "old"},   // "a_brow.1" is no texture
        {"-", "-"}};
    for (std::size_t i = 0; i < materials.size(); ++i)
        EXPECT_EQ(std::pair(materials[i].texture_name.value_or("-"),
                            materials[i].palette_name.value_or("-")),
                  expected[i])
            << i;
}

// The 8 x 8 16-colour picture of those texels and colours: two indices a byte, low first.
void expect_picture(const DecodedTexture& picture, ByteSpan texels,
                    const std::vector<u16>& colours) {
    // Checks every pixel against the texels and colours, independently of the decoder.
    ASSERT_TRUE(picture);
    ASSERT_GE(texels.size(), 32u);
    ASSERT_EQ(picture->width, 8u);
    ASSERT_EQ(picture->height, 8u);
    for (std::size_t i = 0; i < 64; ++i) {
        // Pixel i takes byte i / 2 and shifts by 0 or 4 for even or odd i. Pixel 3, for example,
        // is the high nibble of byte 1. That index picks one of 16 colours.
        const u16 c = colours.at((texels[i / 2] >> (4 * (i % 2))) & 15);
        // Each 5-bit channel is scaled by 255 / 31, so 31 becomes 255 and 16 becomes 131. Red is
        // the low five bits, green the next, blue the next, and alpha is always 255.
        const std::array<u8, 4> expected = {static_cast<u8>((c & 31) * 255 / 31),
                                            static_cast<u8>((c >> 5 & 31) * 255 / 31),
                                            static_cast<u8>((c >> 10 & 31) * 255 / 31), 255};
        const std::array<u8, 4> got = {picture->pixels[4 * i], picture->pixels[4 * i + 1],
                                       picture->pixels[4 * i + 2], picture->pixels[4 * i + 3]};
        ASSERT_EQ(got, expected) << "pixel " << i;
    }
}

// Reads little-endian 16-bit colours. A trailing odd byte is dropped.
std::vector<u16> colours_of(ByteSpan palette) {
    std::vector<u16> colours;
    for (std::size_t i = 0; i + 1 < palette.size(); i += 2)
        colours.push_back(static_cast<u16>(palette[i] | palette[i + 1] << 8));
    return colours;
}

TEST(HeroinePose, VariantAndRecolouredTextures) {
    HeroineModel heroine = fixture_heroine();
    add_texture_file(
        heroine,
        test::nitro3d_file("BTX0", {test::tex0_block(test::heroine_textures({"a_00_000_ha2"}))}));
    const Data ha2_texels = test::noise_bytes(32, 7), ha2_palette = test::noise_bytes(32, 8);
    // A variant named after the ha2 texture plus "_00" carries its own texels and palette, and it
    // replaces the texture's picture.
    heroine.variant_textures["a_00_000_ha2_00"] = own_variant_texture(ha2_texels, ha2_palette);
    const auto material = [](std::string texture) {
        NitroMaterial m;
        m.texture_name = std::move(texture);
        return m;
    };
    std::vector<NitroMaterial> materials = {material("a_00_000_ha2"), material("a_00_000_hair"),
                                            material("a_01_001_body"), material("a_01_001_larm"),
                                            NitroMaterial{}};
    PoseLook look;
    look.outfit_block = 1;
    look.outfit_variant_a = 2;  // "a_01_001_body_21" is absent: "_10" is next
    look.outfit_variant_b = 1;
    look.hair_palette_variant = 3;
    // Decodes pictures onto the materials in place. A material with no variant or palette variant
    // is left without a decoded texture.
    apply_variant_textures(heroine, materials, look);

    const VariantTexture& ha2 = heroine.variant_textures.at("a_00_000_ha2_00");
    expect_picture(materials[0].decoded_texture, ha2.texels, colours_of(ha2.palette));
    // The hair's own texels with the 16 colours of "a_00_000_hair_03".
    const auto hair = find_texture(heroine.textures, "a_00_000_hair").value();
    const ByteSpan file = *hair.set->file;
    const ByteSpan hair_texels =
        file.subspan(hair.set->texture_data + hair.texture->texel_offset, 32);
    expect_picture(materials[1].decoded_texture, hair_texels,
                   heroine.palette_variants.at("a_00_000_hair_03"));
    const VariantTexture& body_10 = heroine.variant_textures.at("a_01_001_body_10");
    expect_picture(materials[2].decoded_texture, body_10.texels, colours_of(body_10.palette));
    // The left arm has no variant for this look, and the unnamed material has no texture at all.
    EXPECT_FALSE(materials[3].decoded_texture);
    EXPECT_FALSE(materials[4].decoded_texture);

    // Variant a = 1, b = 1 asks for "_11" first.
    look.outfit_variant_a = 1;
    // Only variant a changes. With "_11" present, it wins over the "_10" fallback used above.
    apply_variant_textures(heroine, materials, look);
    const VariantTexture& body_11 = heroine.variant_textures.at("a_01_001_body_11");
    expect_picture(materials[2].decoded_texture, body_11.texels, colours_of(body_11.palette));
}

// Outline colour 0 comes from the base table, 1 to 5 from the outfit block's table, and 6 and 7
// from the base block's table. Each block table's own name uses its block number and, for a
// palette variant, a "_plt_NN" part, with the period last.
TEST(HeroinePose, ShadingTablesOfPeriodAndBlocks) {
    const auto table = [](u16 toon, u16 outline) {
        ShadingTable t;
        t.toon.fill(toon);
        t.outline.fill(outline);
        return t;
    };
    HeroineModel heroine;
    heroine.prefix = "a";
    heroine.shading_tables = {
        {"a_base_0", table(1, 10)},          {"a_01_002_0", table(2, 20)},
        {"a_01_002_plt_02_0", table(3, 30)}, {"a_00_004_0", table(4, 40)},
        {"a_00_004_plt_01_0", table(5, 50)}, {"a_01_002_plt_02_1", table(6, 60)}};
    using Outline = std::array<u16, kOutlineColours>;
    struct Case {
        // For the numbers used here, `outfit` selects names "a_01_NNN" and `base` selects
        // "a_00_NNN". A block with no table leaves the base table's colours in place.
        i32 outfit, base, outfit_variant, hair_variant;
        Outline outline;
    };
    const Case cases[] = {
        {9, 9, 0, 0, {10, 10, 10, 10, 10, 10, 10, 10}},  // base table only
        {2, 9, 2, 0, {10, 30, 30, 30, 30, 30, 10, 10}},  // "_plt_02_0" of the outfit
        {2, 9, 3, 0, {10, 20, 20, 20, 20, 20, 10, 10}},  // no "_plt_03_0": the plain table
        {2, 4, 0, 1, {10, 20, 20, 20, 20, 20, 50, 50}},  // hair palette variant 1
        {9, 4, 0, 0, {10, 10, 10, 10, 10, 10, 40, 40}},
    };
    for (const Case& c : cases) {
        const auto shading =
            build_shading(heroine, c.outfit, c.base, 0, c.outfit_variant, c.hair_variant);
        ASSERT_TRUE(shading) << shading.error().text;
        EXPECT_EQ(shading->outline, c.outline) << c.outfit << " " << c.base;
        EXPECT_EQ(shading->toon, table(1, 0).toon);  // never from the block tables
    }
    // Period 1 has an outfit table "a_01_002_plt_02_1" but no "a_base_1". A missing base table
    // fails the whole build.
    const auto missing = build_shading(heroine, 2, 4, 1, 2, 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "missing base shading table");

    // pose_heroine: its period's tables, without palette variants.
    PoseRequest request = walking();
    request.period = 1;
    const auto none = pose_heroine(fixture_heroine(), request, {});
    ASSERT_TRUE(none) << none.error().text;  // the fixture has periods 0 and 1
    request.period = 2;
    const auto absent = pose_heroine(fixture_heroine(), request, {});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().text, "missing base shading table");
}

// Unknown motions are ignored in a request's layers but refused in a look's main motion.
TEST(HeroinePose, MotionsOfLayersAndLooks) {
    HeroineModel heroine = fixture_heroine();
    // An unknown layer moves nothing: the rest pose.
    PoseRequest request = walking();
    request.layers = {{"run", 0, 1}};
    PoseRequest rest = walking();
    rest.layers.clear();
    // Layers ignore an unknown motion, leaving the same rest pose as no layers at all.
    EXPECT_EQ(posed(heroine, request), posed(heroine, rest));

    PoseLook look;
    look.outfit_block = 1;
    look.main_motion = "run";
    const auto unknown = pose_heroine_with_look(heroine, look, nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "unknown motion");

    // A look without a motion is the rest pose, like a request without layers.
    look.main_motion.reset();
    EXPECT_EQ(posed_look(heroine, look).triangles, posed(heroine, rest).triangles);
    // The look's hands come from its motion: walk shows left hand shape 2.
    test::ModelPlan hand_2 = test::heroine_plan("a", false).base[3];
    hand_2.name = "a_base_lhand_02";
    hand_2.materials[0].name = "a_base_lhand_02";
    test_heroine::add_model(heroine, hand_2);
    look.main_motion = "walk";
    EXPECT_EQ(posed_look(heroine, look).materials[kLeftHand].name, "a_base_lhand_02");
    // A request takes its hands from its own fields, which default to shape 00, and not from the
    // motion.
    EXPECT_EQ(posed(heroine, walking()).materials[kLeftHand].name, "a_base_lhand_00");
}

TEST(HeroinePose, LookBlendsASecondMotion) {
    HeroineModel heroine = fixture_heroine();
    test_heroine::add_motion(heroine, "still", {test_heroine::still_animation("still_body", 6)});
    // The first 12 triangles are the body box, the part whose "still" animation differs from the
    // walk.
    const auto body = [](const PosedHeroine& p) {
        return test_heroine::positions({p.triangles.begin(), p.triangles.begin() + 12});
    };
    // Blending goes through quaternions, which makes the fixed-point rotations orthonormal:
    // the ends of a blend match the poses to about 1e-4.
    const auto near = [](const std::vector<std::array<double, 3>>& a,
                         const std::vector<std::array<double, 3>>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            for (int k = 0; k < 3; ++k)
                if (std::abs(a[i][k] - b[i][k]) > 1e-3) return false;
        return true;
    };
    PoseLook look;
    look.outfit_block = 1;
    look.main_motion = "walk";
    look.main_frame = 3;
    const PosedHeroine walk = posed_look(heroine, look);
    look.main_motion = "still";
    const PosedHeroine still = posed_look(heroine, look);
    // Makes sure the two poses really differ, so the blend checks below can tell them apart.
    ASSERT_FALSE(near(body(walk), body(still)));

    look.main_motion = "walk";
    look.second_motion = "still";
    // A weight that is not a number counts as 0.
    for (const auto& [blend, expected] :
         {std::pair{0.0, &walk}, {-2.0, &walk}, {std::nan(""), &walk}, {1.0, &still},
          {5.0, &still}}) {
        look.blend = blend;
        const PosedHeroine p = posed_look(heroine, look);
        EXPECT_TRUE(near(body(p), body(*expected))) << blend;
        // The arms have no "still" animation and keep the walk exactly.
        EXPECT_EQ(std::vector(p.triangles.begin() + 12, p.triangles.begin() + 36),
                  std::vector(walk.triangles.begin() + 12, walk.triangles.begin() + 36));
    }
    look.blend = 0.5;
    const PosedHeroine half = posed_look(heroine, look);
    // Half the weight differs from both ends by more than the tolerance, so the blend is not a
    // switch at some threshold.
    EXPECT_FALSE(near(body(half), body(walk)));
    EXPECT_FALSE(near(body(half), body(still)));
}

TEST(HeroinePose, SameRequestTwiceIsEqualAndDecodesOnce) {
    const HeroineModel heroine = fixture_heroine();
    const FaceTables tables = fixture_tables();
    PoseRequest request = walking();
    request.mouth = 9;
    request.model_block = prop();
    const PosedHeroine first = posed(heroine, request, tables);
    // The cache is reached through a pointer, so a const heroine still counts decodes. Only the
    // body's "_10" variant is decoded for this request.
    const u64 decodes = heroine.variant_cache->decodes;
    EXPECT_EQ(decodes, 1u);  // "a_01_001_body_10"
    ASSERT_TRUE(first.materials[kBody].decoded_texture);
    // The second pose is equal and takes the picture from the cache without decoding again.
    EXPECT_EQ(posed(heroine, request, tables), first);
    EXPECT_EQ(heroine.variant_cache->decodes, decodes);
    // The request asks for no hair palette variant, so the hair gets no decoded picture.
    EXPECT_FALSE(first.materials[kHair].decoded_texture);

    // A variant that fails to decode is remembered as a failure.
    HeroineModel broken = fixture_heroine();
    VariantTexture& cut = broken.variant_textures.at("a_01_001_body_10");
    cut.texels = cut.texels.first(4);  // 8 bytes in all, short of the 32 the texels need
    cut.palette = cut.palette.first(4);
    // Both poses leave the body undecoded, yet the counter ends at 1: the failure is cached, and
    // the second pose does not try again.
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(posed(broken, request, tables).materials[kBody].decoded_texture);
    EXPECT_EQ(broken.variant_cache->decodes, 1u);
}

TEST(HeroinePose, KmdevPosesTheFixture) {
    test::TempFolder folder;
    const std::string content = (folder / "fx").string();
    // Writes the fixture's files with the built kmdev, so the tool reads the same content that
    // fixture_heroine loads.
    auto run = test::run_program(KMDEV_PATH, {"heroine-fixture", content, "a"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The face tables file that heroine-fixture writes under the content folder.
    const std::string face = content + "/engine/face_tables.json";
    const std::string obj = (folder / "posed.obj").string();
    run = test::run_program(KMDEV_PATH,
                            {"heroine-pose", content, "a", "--outfit", "1", "--layer", "walk:3:1",
                             "--mouth", "9", "--hands", "3,0", "--face", face, "--obj", obj});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const HeroineModel heroine = fixture_heroine();
    const ShadingTable& base = heroine.shading_tables.at("a_base_0");
    const ShadingTable& outfit = heroine.shading_tables.at("a_01_001_0");
    const ShadingTable& hair = heroine.shading_tables.at("a_00_000_0");
    std::string toon = "toon", outline = "outline";
    // Toon colours come from the base table alone, printed as four hex digits each.
    for (const u16 c : base.toon) toon += fmt::format(" {:04x}", c);
    // Outline colours are assembled as build_shading does: entry 0 from the base table, 1 to 5
    // from the outfit's, 6 and 7 from the hair's.
    const std::array<u16, 8> outlines = {base.outline[0],   outfit.outline[1], outfit.outline[2],
                                         outfit.outline[3], outfit.outline[4], outfit.outline[5],
                                         hair.outline[6],   hair.outline[7]};
    for (const u16 c : outlines) outline += fmt::format(" {:04x}", c);
    EXPECT_EQ(run.out,
              "triangles=108 materials=12\n"
              "material 0: texture=a_01_001_body palette=a_01_001_body_0 resolved=8x8\n"
              "material 1: texture=a_01_001_larm palette=a_01_001_larm_0 resolved=-\n"
              "material 2: texture=a_01_001_rarm palette=a_01_001_rarm_0 resolved=-\n"
              "material 3: texture=a_01_001_waist palette=a_01_001_waist_0 resolved=-\n"
              "material 4: texture=a_01_001_leg palette=a_01_001_leg_0 resolved=-\n"
              "material 5: texture=a_00_000_hair palette=a_00_000_hair_0 resolved=-\n"
              "material 6: texture=a_eye.0 palette=a_eye.0_0 resolved=-\n"
              "material 7: texture=a_brow.0 palette=a_brow.0_0 resolved=-\n"
              "material 8: texture=a_cheek.0 palette=a_cheek.0_0 resolved=-\n"
              "material 9: texture=a_mouth.3 palette=a_mouth.3_0 resolved=-\n"
              "material 10: texture=a_base_lhand_03 palette=a_base_lhand_03_ resolved=-\n"
              "material 11: texture=a_base_rhand_00 palette=a_base_rhand_00_ resolved=-\n" +
                  toon + "\n" + outline + "\n");
    std::ifstream obj_file(obj);
    std::size_t faces = 0;
    // Counts the OBJ's face lines: one per posed triangle.
    for (std::string line; std::getline(obj_file, line);) faces += line.starts_with("f ");
    EXPECT_EQ(faces, 108u);

    // A prop file; without --face the face stays.
    const Data prop_file = test::nitro3d_file("BMD0", {test::mdl0_block({prop_plan()})});
    test::write_test_file(folder / "prop.nsbmd", std::string(prop_file.begin(), prop_file.end()));
    run = test::run_program(KMDEV_PATH,
                            {"heroine-pose", content, "a", "--outfit", "1", "--block",
                             (folder / "prop.nsbmd").string(), "--placement", "0,1.5,-2"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The prop's 12 triangles and 2 materials on top of 108 and 12. Without --face the mouth stays
    // at cell 0.
    EXPECT_TRUE(run.out.starts_with("triangles=120 materials=14\n")) << run.out;
    EXPECT_NE(run.out.find("material 9: texture=a_mouth.0 palette=a_mouth.0_0 resolved=-\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("material 13: texture=p1 palette=p1_0 resolved=-\n"), std::string::npos);

    // Errors print their text alone, exit 1.
    test::write_test_file(folder / "empty.json", "{}");
    struct Failure {
        std::vector<std::string> args;
        std::string err;
    };
    // A missing block file expects an empty prefix, so for it only the exit code and the empty
    // standard output are checked.
    const Failure failures[] = {
        {{"--face", (folder / "empty.json").string()}, "moods\n"},
        {{"--period", "5"}, "missing base shading table\n"},
        {{"--block", (folder / "none.nsbmd").string()}, ""},
        {{"--hands", "3"}, "usage: kmdev heroine-pose "},
        {{"--mood", "1", "--mood", "2"}, "usage: kmdev heroine-pose "},
        {{"--colour", "1"}, "usage: kmdev heroine-pose "},
    };
    // Each failure adds its arguments to the same base command. It must exit with 1, print nothing
    // on standard output, and start its error text as given.
    for (const Failure& f : failures) {
        std::vector<std::string> args = {"heroine-pose", content, "a"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        run = test::run_program(KMDEV_PATH, args);
        EXPECT_EQ(run.exit_code, 1) << f.args[0];
        EXPECT_EQ(run.out, "") << f.args[0];
        EXPECT_TRUE(run.err.starts_with(f.err)) << run.err;
    }
}

}  // namespace
}  // namespace km::model
