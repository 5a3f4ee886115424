/*
 * Checks how heroine parts are named, matched to animations and rigs, posed by weighted motion
 * layers and hidden by visibility bits, and what the command-line tool prints for the same
 * heroine. Most tests build the heroine in memory with the builder helpers. In marked models node
 * i draws one quadrilateral in material i, so drawn_materials shows which nodes were drawn. Posed
 * positions are compared exactly, and geometry_of poses one part at a time through
 * pose_part_geometry. The last test runs the program on a fixture written to a temporary folder.
 */
#include <gtest/gtest.h>

#include "heroine_builder.hpp"
#include "model/heroine_parts.hpp"
#include "nitro/nns3d_pose.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using namespace test_heroine;
using km::test::Data;
using km::test::JointAnimationPlan;
using km::test::VisAnimationPlan;

// Six joints, the count the "body" rig must match in RigJointNames.
const std::vector<std::string> kBody = {"Hips", "Spine", "Spine1", "Spine2", "Neck", "Head"};

std::vector<std::string> names_of(const NitroModel& model) {
    std::vector<std::string> names;
    for (const NitroNode& node : model.nodes) names.push_back(node.name);
    return names;
}

// numbered("n", 3) gives "n0", "n1", "n2".
std::vector<std::string> numbered(const std::string& stem, std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
    return names;
}

// Prefix "a" is what puts the "a_" at the front of every expected model name.
HeroineModel heroine_a() {
    HeroineModel heroine;
    heroine.prefix = "a";
    return heroine;
}

// A failed pose both fails the test and returns no triangles, so callers comparing positions fail
// instead of reading an empty result.
std::vector<ModelTriangle> geometry_of(const HeroineModel& heroine, const HeroinePart& part,
                                       const std::vector<MotionLayer>& layers) {
    auto geometry = pose_part_geometry(heroine, std::span(&part, 1), layers);
    EXPECT_TRUE(geometry) << geometry.error().text;
    return geometry ? geometry->triangles : std::vector<ModelTriangle>{};
}

// Outfit 1 fills the third field of the five outfit parts, base 0 the hair's. Face and hands keep
// fixed names here.
TEST(HeroineParts, PartTable) {
    const HeroineModel heroine = heroine_a();
    EXPECT_EQ(heroine_parts(heroine, 1, 0), (std::vector<HeroinePart>{
                                                {"body", "a_01_001_body"},
                                                {"larm", "a_01_001_larm"},
                                                {"rarm", "a_01_001_rarm"},
                                                {"waist", "a_01_001_waist"},
                                                {"leg", "a_01_001_leg"},
                                                {"hair", "a_00_000_hair"},
                                                {"face", "a_base_face_m"},
                                                {"lhand", "a_base_lhand_00"},
                                                {"rhand", "a_base_rhand_00"},
                                            }));
    // Numbers are written to three characters: -1 becomes "-01", while 1234 is too wide and is
    // written in full.
    const auto wide = heroine_parts(heroine, -1, 1234);
    EXPECT_EQ(wide[0].model, "a_01_-01_body");
    EXPECT_EQ(wide[5].model, "a_00_1234_hair");
}

// The motion "walk" holds two "walk_body" animations; the 2-track one listed first must win over
// the later 3-track one.
TEST(HeroineParts, FindPartAnimation) {
    HeroineModel heroine = heroine_a();
    add_motion(heroine, "walk",
               {still_animation("walk_body", 2), still_animation("walkleg", 2),
                still_animation("walk_hair1", 2), still_animation("x_hair2", 2),
                still_animation("walk_body", 3)});
    std::vector<std::string> twenty = numbered("n", 19);
    twenty.push_back("hairT_lb_01");
    const std::vector<std::string> eight = {"hairT_lb_01", "a", "b", "c", "d", "e", "f", "g"};
    struct Case {
        std::string motion, kind;
        std::vector<std::string> nodes;
        std::string expected;  // suffix and animation, or the error
    };
    // Face poses with the body's animation and waist with the leg's. Hair's suffix depends on its
    // nodes. "x_hair2" is accepted under "walk". An unknown motion is reported before the bad kind
    // is.
    const Case cases[] = {
        {"walk", "body", kBody, "body walk_body/2"},  // the first of the list
        {"walk", "face", kBody, "body walk_body/2"},
        {"walk", "waist", kBody, "leg none"},            // "walkleg" lacks the underscore
        {"walk", "hair", twenty, "hair1 walk_hair1/2"},  // 20 nodes before "hairT_lb_01"
        {"walk", "hair", eight, "hair2 x_hair2/2"},
        {"walk", "hair", kBody, "hair0 none"},
        {"walk", "tail", kBody, "bad part kind"},
        {"run", "tail", kBody, "unknown motion"},
    };
    for (const Case& c : cases) {
        // The node list's size is passed as the part's joint count.
        const auto found = find_part_animation(heroine, c.motion, c.kind, c.nodes.size(), c.nodes);
        std::string text;
        if (!found)
            text = found.error().text;
        else if (!found->animation)
            text = found->suffix + " none";
        else
            text = fmt::format("{} {}/{}", found->suffix, found->animation->name,
                               found->animation->tracks.size());
        EXPECT_EQ(text, c.expected) << c.kind << " " << c.nodes.size();
    }
}

TEST(HeroineParts, RigJointNames) {
    HeroineModel heroine = heroine_a();
    add_model(heroine, marked_model("a_01_001_body", kBody));
    // "z_body" also ends in "_body" but comes after the prefixed model, so it is never chosen.
    add_model(heroine, marked_model("z_body", numbered("z", 6)));         // later: never chosen
    add_model(heroine, marked_model("b_00_000_hair", numbered("h", 7)));  // no "lpig"
    std::vector<std::string> hair = kBody;
    hair.push_back("lpig");
    add_model(heroine, marked_model("a_00_000_hair", hair));
    add_model(heroine, marked_model("a_capitem", numbered("c", 3)));
    std::vector<std::string> ribbon = kBody;
    ribbon.push_back("ribon");
    std::vector<std::string> tail = kBody;
    tail.push_back("hairT_lb_01");
    struct Case {
        std::string suffix;
        u64 joints;
        std::optional<std::vector<std::string>> expected;
    };
    // A rig is found only when its node count equals the asked joint count. "larm" has no model
    // and no standard chain, so it has no rig.
    const Case cases[] = {
        {"body", 6, kBody},           {"body", 5, std::nullopt},  {"hair0", 7, hair},
        {"hair1", 7, ribbon},  // no model: the standard chain
        {"hair1", 6, std::nullopt},   {"hair1", 8, std::nullopt}, {"hair2", 7, tail},
        {"cap", 3, numbered("c", 3)},  // any other suffix: a model ending "item"
        {"larm", 6, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rig_joint_names(heroine, c.suffix, c.joints), c.expected)
            << c.suffix << " " << c.joints;

    // A hair1 layer moves a part only when the standard chain fits its joint count.
    add_model(heroine, marked_model("a_00_001_hair", numbered("r", 20)));
    const NitroModel& twenty = *heroine.models.find_model("a_00_001_hair");
    // The 20-node hair model matches none of the rigs; only a 7-track "sway_hair1", fitting the
    // 7-node standard hair1 chain, gives it a pose.
    for (const auto& [joints, moved] : {std::pair{7u, 1u}, {6u, 0u}, {8u, 0u}}) {
        heroine.motions.clear();
        add_motion(heroine, "sway", {still_animation("sway_hair1", joints)});
        const auto layers =
            part_layers(heroine, "hair", twenty, std::vector{MotionLayer{"sway", 0, 1}});
        ASSERT_TRUE(layers);
        EXPECT_EQ(layers->poses.size(), moved) << joints;
    }
}

// Walk and still at frame 2 pose differently. A still layer of weight 0, listed before or after
// walk, must leave walk's positions untouched.
TEST(HeroineParts, WeightZeroLayerLeavesTheOthersPose) {
    HeroineModel heroine = heroine_a();
    add_model(heroine, km::test::heroine_part_model("a_01_001_body", kBody, {"t"}));
    add_motion(heroine, "walk", {km::test::heroine_animation("walk_body", 8, 6)});
    add_motion(heroine, "still", {still_animation("still_body", 6)});
    const HeroinePart body{"body", "a_01_001_body"};
    const auto walk = positions(geometry_of(heroine, body, {{"walk", 2, 1}}));
    EXPECT_NE(walk, positions(geometry_of(heroine, body, {{"still", 2, 1}})));
    EXPECT_EQ(walk, positions(geometry_of(heroine, body, {{"walk", 2, 1}, {"still", 2, 0}})));
    EXPECT_EQ(walk, positions(geometry_of(heroine, body, {{"still", 2, 0}, {"walk", 2, 1}})));

    const NitroModel& model = *heroine.models.find_model("a_01_001_body");
    // The blend must equal walk applied alone, with exact equality on translation and rotation. So
    // the weight-0 layer adds nothing, not even rounding.
    const auto blended = blended_part_pose(
        heroine, "body", model, std::vector<MotionLayer>{{"walk", 2, 1}, {"still", 2, 0}});
    ASSERT_TRUE(blended);
    ASSERT_TRUE(*blended);
    const auto direct = apply_joint_animation(heroine.motions.at("walk").joint_animations[0],
                                              names_of(model), model.nodes, 2);
    ASSERT_TRUE(direct);
    ASSERT_EQ((*blended)->size(), direct->size());
    for (std::size_t i = 0; i < direct->size(); ++i) {
        EXPECT_EQ((**blended)[i].translation, (*direct)[i].translation);
        EXPECT_EQ((**blended)[i].rotation, (*direct)[i].rotation);
    }
    // An unknown motion is not an error: the result succeeds but holds no pose.
    const auto none =
        blended_part_pose(heroine, "body", model, std::vector<MotionLayer>{{"run", 0, 1}});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Two nodes drawing one quadrilateral each. "move" slides node 1 along x by 0, 1, 2 and 3 over
// its four frames; "hide" does the same and hides node 1 in its last frame only.
HeroineModel two_node_heroine() {
    // Nodes "Hips" and "Spine" draw materials 0 and 1.
    HeroineModel heroine = heroine_a();
    add_model(heroine, marked_model("a_01_001_body", {"Hips", "Spine"}));
    const auto sliding = [](const std::string& name) {
        JointAnimationPlan plan = still_animation(name, 2);
        // Track of joint 1 (index in the top byte). Flag 0x4 is left clear so the x channel curve
        // drives translation; fx32 keys 4096 apart are x = 0, 1, 2, 3.
        plan.tracks[1] = {1u << 24 | 0x30 | 0x80 | 0x400,
                          {km::test::curve_channel(0, km::test::fx32_keys({0, 4096, 8192, 12288})),
                           km::test::constant_channel(0), km::test::constant_channel(0)},
                          {},
                          {}};
        return plan;
    };
    add_motion(heroine, "move", {sliding("move_body")});
    // 4 frames of 2 joints use bits joint + 2 * frame. 0x7F clears only bit 7 = 1 + 2 * 3: joint 1
    // at frame 3.
    add_motion(heroine, "hide", {sliding("hide_body")},
               {{"hide_body", 4, 2, std::nullopt, {0x7F}}});
    return heroine;
}

// Frames past the last one clamp to frame 3, including the largest u64, which must not wrap.
TEST(HeroineParts, FramesPastTheEndUseTheLast) {
    const HeroineModel heroine = two_node_heroine();
    const HeroinePart body{"body", "a_01_001_body"};
    const auto last = positions(geometry_of(heroine, body, {{"move", 3, 1}}));
    EXPECT_NE(positions(geometry_of(heroine, body, {{"move", 2, 1}})), last);
    EXPECT_EQ(positions(geometry_of(heroine, body, {{"move", 1000, 1}})), last);
    EXPECT_EQ(positions(geometry_of(heroine, body, {{"move", ~u64{0}, 1}})), last);

    // Frame 2 draws both nodes. From frame 3 on, node 1's quadrilateral (material 1) is gone.
    EXPECT_EQ(drawn_materials(geometry_of(heroine, body, {{"hide", 2, 1}})), (std::set<u64>{0, 1}));
    EXPECT_EQ(drawn_materials(geometry_of(heroine, body, {{"hide", 3, 1}})), std::set<u64>{0});
    EXPECT_EQ(drawn_materials(geometry_of(heroine, body, {{"hide", 1000, 1}})), std::set<u64>{0});
}

// Frame 15 reads bits 30 and 31, still inside the one word. Frame 16 reads bits 32 and 33, which
// lie past it, so both nodes hide and nothing is drawn.
TEST(HeroineParts, MissingVisibilityBitsHide) {
    HeroineModel heroine = heroine_a();
    add_model(heroine, marked_model("a_01_001_body", {"Hips", "Spine"}));
    // 40 frames of 2 joints want 3 words; there is one, all set.
    add_motion(heroine, "blink", {still_animation("blink_body", 2)},
               {{"blink_body", 40, 2, std::nullopt, {~0u}}});
    const HeroinePart body{"body", "a_01_001_body"};
    EXPECT_EQ(drawn_materials(geometry_of(heroine, body, {{"blink", 15, 1}})),
              (std::set<u64>{0, 1}));
    EXPECT_TRUE(geometry_of(heroine, body, {{"blink", 16, 1}}).empty());
}

TEST(HeroineParts, VisibilityOfTheFirstLayerThatHasOneWithEarlierRigs) {
    HeroineModel heroine = heroine_a();
    add_model(heroine, marked_model("q_body", {"Hips", "Head", "Nose"}));  // rig of 3 joints
    add_model(heroine, marked_model("r_body", {"Foo", "Ear"}));            // rig of 2 joints
    add_model(heroine, marked_model("a_01_001_body", {"Hips", "Head", "Ear"}));
    add_motion(heroine, "one", {still_animation("one_body", 2)},
               {{"one_larm", 8, 2, std::nullopt, {0}}});
    // Joint 1 hidden at frame 5 only (bits 1 + 3 * 5); every other bit set.
    add_motion(heroine, "two", {still_animation("two_body", 3)},
               {{"two_body", 8, 3, std::nullopt, {~(1u << 16)}}});
    // All bits clear, yet listed after "two", so it never decides visibility.
    add_motion(heroine, "three", {still_animation("three_body", 3)},
               {{"three_body", 8, 3, std::nullopt, {0}}});
    // "one" has no body visibility, only "one_larm", so the visibility comes from "two" at frame
    // 5. Joint names come from "two"'s rig and the rigs of the layers before it.
    const HeroinePart body{"body", "a_01_001_body"};
    // Hips is joint 0 of "two"'s rig; Head joint 1; Ear joint 1 of "one"'s rig only.
    EXPECT_EQ(drawn_materials(
                  geometry_of(heroine, body, {{"one", 2, 1}, {"two", 5, 1}, {"three", 0, 1}})),
              std::set<u64>{0});
    // Alone, "two" has no rig naming Ear, so Ear stays shown while Head (bit 16) hides.
    EXPECT_EQ(drawn_materials(geometry_of(heroine, body, {{"two", 5, 1}})), (std::set<u64>{0, 2}));
    // At frame 2 "two" reads bits 6 and 7, both set, so all three nodes are drawn.
    EXPECT_EQ(drawn_materials(geometry_of(heroine, body, {{"one", 5, 1}, {"two", 2, 1}})),
              (std::set<u64>{0, 1, 2}));
}

// Layers that find no animation for the part, or no rig for it, must leave the rest pose of
// run_display_list. They must also keep every node drawn, even when the motion holds an all-zero
// body visibility.
TEST(HeroineParts, UnmovedPartsKeepTheirRestPoseAndShowEveryNode) {
    HeroineModel heroine = heroine_a();
    add_model(heroine, marked_model("a_01_001_body", {"Hips", "Spine"}));
    add_motion(heroine, "other", {still_animation("other_larm", 2)},
               {{"other_body", 4, 2, std::nullopt, {0}}});
    add_motion(heroine, "odd", {km::test::heroine_animation("odd_body", 4, 9)},
               {{"odd_body", 4, 2, std::nullopt, {0}}});
    const NitroModel& model = *heroine.models.find_model("a_01_001_body");
    const auto rest = run_display_list(model, std::nullopt, false);
    ASSERT_TRUE(rest);
    const HeroinePart body{"body", "a_01_001_body"};
    const std::vector<std::vector<MotionLayer>> cases = {
        {},
        {{"nothing", 0, 1}},  // unknown motion
        {{"other", 0, 1}},    // no animation for the part
        {{"odd", 0, 1}},      // no rig of 9 joints
        {{"nothing", 0, 1}, {"odd", 0, 1}, {"other", 0, 1}},
    };
    // Each case must match the rest positions and draw both materials.
    for (const auto& layers : cases) {
        const auto triangles = geometry_of(heroine, body, layers);
        EXPECT_EQ(positions(triangles), positions(*rest)) << layers.size();
        EXPECT_EQ(drawn_materials(triangles), (std::set<u64>{0, 1})) << layers.size();
    }
    // An unknown kind only skips its layers too.
    EXPECT_EQ(positions(geometry_of(heroine, {"tail", "a_01_001_body"}, {{"odd", 0, 1}})),
              positions(*rest));
}

// Parts are posed in order; a part whose model is missing is skipped without error.
TEST(HeroineParts, MaterialsCountAcrossParts) {
    HeroineModel heroine = heroine_a();
    add_model(heroine, km::test::heroine_part_model("a_01_001_body", kBody, {"t0", "t1", "t2"}));
    add_model(heroine, km::test::heroine_part_model("a_01_001_larm", kBody, {"u0"}));
    const std::vector<HeroinePart> parts = {
        {"body", "a_01_001_body"}, {"missing", "a_01_001_none"}, {"larm", "a_01_001_larm"}};
    const auto geometry = pose_part_geometry(heroine, parts, {});
    ASSERT_TRUE(geometry) << geometry.error().text;
    // Two parts of twelve triangles each.
    ASSERT_EQ(geometry->triangles.size(), 24u);
    std::vector<std::string> materials;
    for (const NitroMaterial& m : geometry->materials) materials.push_back(m.name);
    // Materials are appended part by part: body's three, then larm's one.
    EXPECT_EQ(materials, (std::vector<std::string>{"t0", "t1", "t2", "u0"}));
    EXPECT_EQ(drawn_materials({geometry->triangles.begin(), geometry->triangles.begin() + 12}),
              (std::set<u64>{0, 1, 2}));
    // larm's triangle indices are offset by the three body materials before it.
    EXPECT_EQ(drawn_materials({geometry->triangles.begin() + 12, geometry->triangles.end()}),
              std::set<u64>{3});
}

// One bad part fails the whole call even though the body poses, and a failing animation sample
// fails it the same way.
TEST(HeroineParts, ModelErrorsEndTheWholeCall) {
    HeroineModel heroine = heroine_a();
    add_model(heroine, km::test::heroine_part_model("a_01_001_body", kBody, {"t"}));
    NitroModel cut = parsed_model(km::test::heroine_part_model("a_01_001_larm", kBody, {"u"}));
    // Stretches the first shape's display list one byte past the end of the model's bytes.
    cut.shapes[0].display_list_size =
        static_cast<u32>(cut.file->size() - cut.shapes[0].display_list + 1);
    heroine.models.insert_model("a_01_001_larm", std::move(cut));
    // A rotation curve whose keys end before the frame: 10 frames, step 4, last frame 40.
    JointAnimationPlan bad = km::test::heroine_animation("bad_body", 10, 6);
    bad.tracks[1].flags &= ~0x100u;
    bad.tracks[1].rotation = {
        km::test::curve_channel(1u << 31 | 40u << 16, km::test::u16_keys({0x8000}))};
    add_motion(heroine, "bad", {bad});
    const std::vector<HeroinePart> parts = {{"body", "a_01_001_body"}, {"larm", "a_01_001_larm"}};
    auto geometry = pose_part_geometry(heroine, parts, {});
    ASSERT_FALSE(geometry);
    // Named by the model's file, or as here, where it came from no file, by its name.
    EXPECT_EQ(geometry.error().text, "a_01_001_larm: display list past end");
    // Only the body part, sampled at frame 0 of the bad curve; the posing error's text comes back
    // unchanged.
    geometry = pose_part_geometry(heroine, std::span(parts).first(1),
                                  std::vector<MotionLayer>{{"bad", 0, 1}});
    ASSERT_FALSE(geometry);
    EXPECT_EQ(geometry.error().text, "rotation key index out of range");
}

// 4 frames of 6 joints use bits joint + 6 * frame. Frame 99 clamps to 3, frame 2 has bit 17 clear,
// and the right hand's 3-joint track holds no shapes.
TEST(HeroineParts, HandShapes) {
    HeroineModel heroine = heroine_a();
    // 4 frames of 6 joints: bit 5 + 6 * 3 (joint 5 at frame 3). An earlier track that shows no
    // shape does not end the search; a track of 3 joints holds no shapes.
    add_motion(heroine, "wave", {},
               {{"first_lhand", 4, 6, std::nullopt, {0}},
                {"wave_lhand", 4, 6, std::nullopt, {1u << 23}},
                {"wave_rhand", 4, 3, std::nullopt, {~0u}}});
    struct Case {
        std::string motion;
        char hand;
        u64 frame, shape;
    };
    for (const Case& c :
         {Case{"wave", 'l', 3, 2}, Case{"wave", 'l', 99, 2}, Case{"wave", 'l', 2, 0},
          Case{"wave", 'r', 3, 0}, Case{"none", 'l', 3, 0}})
        EXPECT_EQ(hand_shape_of_motion(heroine, c.motion, c.hand, c.frame), c.shape)
            << c.motion << " " << c.hand << " " << c.frame;
}

// The length is the largest frame count among the motion's joint animations.
TEST(HeroineParts, MotionLength) {
    HeroineModel heroine = heroine_a();
    add_motion(heroine, "walk",
               {km::test::heroine_animation("walk_hair0", 10, 7),
                km::test::heroine_animation("walk_body", 24, 6)});
    // Visibility frames do not count: a motion with only a 30-frame visibility has length 0.
    add_motion(heroine, "pose", {}, {{"pose_body", 30, 2, std::nullopt, {0, 0}}});
    EXPECT_EQ(motion_length(heroine, "walk"), 24u);
    EXPECT_EQ(motion_length(heroine, "pose"), 0u);
    EXPECT_EQ(motion_length(heroine, "absent"), 0u);
}

TEST(HeroineParts, VisibilityTest) {
    // Bits joint + 2 * frame: bits 0 and 2 set, bits 1 and 3 clear.
    const NitroVisAnimation animation{"v_body", {0b0101}, 2, 2};  // 2 frames of 2 joints
    struct Case {
        std::unordered_map<std::string, u64> joints;
        bool with_animation;
        u64 frame, node;
        bool visible;
    };
    // Only a known joint inside the animation, on a node the model has, can hide. Frame 7 clamps
    // to 1: joint 1 reads bit 1 + 2 * 1 = 3.
    const Case cases[] = {
        {{}, true, 0, 1, true},                    // no joint map
        {{{"b", 1}}, true, 0, 0, true},            // name not in the map
        {{{"b", 1}}, false, 0, 1, true},           // no animation
        {{{"b", 5}}, true, 0, 1, true},            // joint past the animation's
        {{{"b", 1}}, true, 0, 1, false},           // bit 1 clear
        {{{"a", 0}, {"b", 1}}, true, 1, 0, true},  // bit 2 set
        {{{"b", 1}}, true, 7, 1, false},           // frame 1 (clamped): bit 3 clear
        {{{"b", 1}}, true, 0, 9, true},            // node past the model's
    };
    for (const Case& c : cases) {
        const VisibilityContext context{
            c.with_animation ? &animation : nullptr, c.frame, c.joints, {"a", "b"}};
        EXPECT_EQ(visibility_test(context, c.node), c.visible) << c.frame << " " << c.node;
    }
    // Words shorter than frames x joints: the missing bits hide.
    const NitroVisAnimation cut{"v_body", {~0u}, 40, 2};
    const VisibilityContext context{&cut, 16, {{"a", 0}}, {"a"}};
    EXPECT_FALSE(visibility_test(context, 0));
}

TEST(HeroineParts, KmdevPosesTheSyntheticHeroine) {
    km::test::TempFolder folder;
    const std::string content = (folder / "fx").string();
    // Writes the synthetic heroine's files under "fx" for the runs below.
    auto run = km::test::run_program(KMDEV_PATH, {"heroine-fixture", content, "a"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = km::test::run_program(KMDEV_PATH, {"heroine-parts", content, "a", "--outfit", "1",
                                             "--base", "0", "--layer", "walk:3:1"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // first_material counts the materials of earlier parts. Face starts at 6 and lhand at 10, so
    // face has four; 12 materials and 9 × 12 = 108 triangles in all.
    EXPECT_EQ(run.out,
              "body a_01_001_body suffix=body layers=1 triangles=12 first_material=0\n"
              "larm a_01_001_larm suffix=larm layers=1 triangles=12 first_material=1\n"
              "rarm a_01_001_rarm suffix=rarm layers=1 triangles=12 first_material=2\n"
              "waist a_01_001_waist suffix=leg layers=1 triangles=12 first_material=3\n"
              "leg a_01_001_leg suffix=leg layers=1 triangles=12 first_material=4\n"
              "hair a_00_000_hair suffix=hair0 layers=1 triangles=12 first_material=5\n"
              "face a_base_face_m suffix=body layers=1 triangles=12 first_material=6\n"
              "lhand a_base_lhand_00 suffix=larm layers=1 triangles=12 first_material=10\n"
              "rhand a_base_rhand_00 suffix=rarm layers=1 triangles=12 first_material=11\n"
              "triangles=108 materials=12\n"
              "hands l=2 r=0\n"
              "length=24\n");

    // Another outfit is missing; a layer of no motion moves nothing.
    run = km::test::run_program(KMDEV_PATH, {"heroine-parts", content, "a", "--outfit", "2",
                                             "--base", "0", "--layer", "run:0:1"});
    // Outfit 2 exists for no part: the five outfit parts print "missing". Hair, face and hands
    // remain: 4 × 12 = 48 triangles, 1 + 4 + 2 = 7 materials. "run" is no motion, so no part has a
    // layer.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("body a_01_002_body missing\n")) << run.out;
    EXPECT_NE(run.out.find("hair a_00_000_hair suffix=hair0 layers=0 triangles=12 "
                           "first_material=0\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(run.out.ends_with("triangles=48 materials=7\nhands l=0 r=0\nlength=0\n"))
        << run.out;

    // A walk whose body track cannot be sampled: the error alone, exit 1.
    km::test::HeroinePlan plan = km::test::heroine_plan("a", false);
    plan.walk[0].tracks[1].flags &= ~0x100u;
    plan.walk[0].tracks[1].rotation = {
        km::test::curve_channel(1u << 31 | 40u << 16, km::test::u16_keys({0x8000}))};
    const Data bundle = km::test::named_bundle(
        {{"walk.nsbca", km::test::nitro3d_file("BCA0", {km::test::jnt0_block(plan.walk)})}});
    // Replaces the archive entry this test overwrites with a bundle whose "walk.nsbca" is the
    // broken walk.
    km::test::write_test_file(fs::path(content) / "assets" / "arc" / "async3d.arc" / "0000.bin",
                              std::string(bundle.begin(), bundle.end()));
    run = km::test::run_program(KMDEV_PATH, {"heroine-parts", content, "a", "--outfit", "1",
                                             "--base", "0", "--layer", "walk:3:1"});
    // A sampling error prints nothing on standard output: only the error text, with exit code 1.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "rotation key index out of range\n");
}

}  // namespace
}  // namespace km::model
