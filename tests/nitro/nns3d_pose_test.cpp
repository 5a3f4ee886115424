/*
 * Tests pose math on Nitro nodes, using Eigen as the reference. Matrix-to-quaternion conversion
 * and spherical blending are checked over a fixed spread of rotations. blend_poses and mix_poses
 * are checked for how node counts, names, flags, translations, scales and rotations combine, and
 * for their edge cases. apply_joint_animation is checked for mapping each track to a model node
 * through the animation's list of node names. compose_transforms is checked against Eigen affine
 * products. Matrix3 is used as nine entries in row-major order throughout.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>

#include "nitro/nns3d_pose.hpp"
#include "support/nitro_anim_writer.hpp"

namespace km {
namespace {

using test::constant_channel;
using Vec3 = std::array<double, 3>;

// Entry 3 * i + j holds row i, column j; for example, entry 5 is row 1, column 2.
Matrix3 from_eigen(const Eigen::Matrix3d& m) {
    Matrix3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[3 * i + j] = m(i, j);
    return r;
}

Eigen::Matrix3d to_eigen(const Matrix3& m) {
    Eigen::Matrix3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = m[3 * i + j];
    return r;
}

// Eigen's AngleAxis gives a right-handed turn of `degrees` about the normalised axis.
Matrix3 turn(double degrees, const Eigen::Vector3d& axis) {
    return from_eigen(
        Eigen::AngleAxisd(degrees * std::numbers::pi / 180, axis.normalized()).toRotationMatrix());
}

void expect_matrix(const Matrix3& m, const Matrix3& expected, double tolerance = 1e-9) {
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(m[i], expected[i], tolerance) << "entry " << i;
}

// Arguments follow NitroNode's field order: name, translation, rotation, scale, flags.
NitroNode node(std::string name, Vec3 translation, Matrix3 rotation, Vec3 scale, u32 flags = 0) {
    return {std::move(name), translation, rotation, scale, flags};
}

// Rotation matrices with axes and angles spread out, including half turns and near-half turns
// so that every branch of the conversion is taken.
std::vector<Matrix3> rotations() {
    std::vector<Matrix3> list = {
        kIdentity3,           turn(180, {1, 0, 0}),   turn(180, {0, 1, 0}),
        turn(180, {0, 0, 1}), turn(179.9, {1, 2, 3}), turn(-120, {1, 1, 1})};
    // The fixed seed makes the forty extra rotations the same on every run. A braced list
    // evaluates its elements left to right, so the axis components are drawn in a fixed order.
    std::mt19937 rng(53);
    std::uniform_real_distribution<double> unit(-1, 1);
    for (int i = 0; i < 40; ++i)
        list.push_back(turn(180 * unit(rng), {unit(rng), unit(rng), unit(rng) + 0.01}));
    return list;
}

Eigen::Quaterniond to_eigen(const Quaternion& q) {
    // The elements are passed to Eigen's (w, x, y, z) constructor, so q[0] is taken as w.
    return {q[0], q[1], q[2], q[3]};
}

TEST(PoseOracle, QuaternionsMatchEigen) {
    for (const Matrix3& m : rotations()) {
        const Quaternion q = matrix_to_quaternion(m);
        EXPECT_NEAR(to_eigen(q).norm(), 1, 1e-12);
        // q and -q are one rotation: compared as matrices.
        expect_matrix(from_eigen(to_eigen(q).toRotationMatrix()), m);
        // Eigen's own conversion must reproduce m as well, which checks the reference side of the
        // comparison.
        expect_matrix(from_eigen(Eigen::Quaterniond(to_eigen(m)).toRotationMatrix()), m);
    }
}

TEST(PoseOracle, SphericalBlendsMatchEigen) {
    const std::vector<Matrix3> list = rotations();
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        for (double t : {0.0, 0.2, 0.5, 0.9, 1.0}) {
            const std::vector<NitroNode> a = {node("a", {}, list[i], {1, 1, 1})};
            const std::vector<NitroNode> b = {node("b", {}, list[i + 1], {1, 1, 1})};
            const Eigen::Quaterniond qa(to_eigen(list[i]));
            const Eigen::Quaterniond qb(to_eigen(list[i + 1]));
            // The tolerance is looser here because the blended rotation passes through more
            // arithmetic; Eigen's slerp follows the shorter arc.
            expect_matrix(blend_poses(a, b, t).at(0).rotation,
                          from_eigen(qa.slerp(t, qb).toRotationMatrix()), 1e-7);
        }
    }
}

// Values of t outside 0 to 1 act as clamped: t = -2 returns pose a and t = 7 returns pose b. Names
// and flags always come from a.
TEST(Pose, BlendsPoses) {
    const Eigen::Vector3d z(0, 0, 1);
    const std::vector<NitroNode> a = {node("a0", {0, 0, 0}, turn(0, z), {1, 1, 1}, 3),
                                      node("a1", {1, 1, 1}, turn(170, z), {1, 2, 3}, 4)};
    const std::vector<NitroNode> b = {node("b0", {4, -2, 8}, turn(90, z), {3, 3, 3}, 5),
                                      node("b1", {3, 3, 3}, turn(-170, z), {3, 2, 1}, 6),
                                      node("b2", {}, kIdentity3, {1, 1, 1})};
    const struct {
        double t;
        Vec3 translation0;
        Matrix3 rotation0, rotation1;
    } cases[] = {
        {-2, {0, 0, 0}, turn(0, z), turn(170, z)},
        {0.5, {2, -1, 4}, turn(45, z), turn(180, z)},  // the shorter arc, not through 0
        {7, {4, -2, 8}, turn(90, z), turn(-170, z)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const auto blended = blend_poses(a, b, c.t);
        // b has a third node, but the result has two.
        ASSERT_EQ(blended.size(), 2u);
        EXPECT_EQ(blended[0].translation, c.translation0);
        expect_matrix(blended[0].rotation, c.rotation0);
        expect_matrix(blended[1].rotation, c.rotation1);
        EXPECT_EQ(blended[1].name, "a1");
        EXPECT_EQ(blended[1].flags, 4u);
    }
    // At t = 0.25 each scale moves a quarter of the way from a to b: 1 + 0.25 × (3 - 1) = 1.5 and
    // 3 + 0.25 × (1 - 3) = 2.5.
    EXPECT_EQ(blend_poses(a, b, 0.25)[1].scale, (Vec3{1.5, 2, 2.5}));
    // A pose blended with itself keeps its rotations.
    for (const Matrix3& m : rotations()) {
        const std::vector<NitroNode> p = {node("p", {}, m, {1, 1, 1})};
        expect_matrix(blend_poses(p, p, 0.3)[0].rotation, m);
    }
}

// a has ten nodes and b has eight, so the mix has eight. Node i of a turns 10i degrees about y,
// and every node of b turns -20.
TEST(Pose, MixesWeightedPoses) {
    const Eigen::Vector3d y(0, 1, 0);
    std::vector<NitroNode> a, b;
    for (int i = 0; i < 10; ++i) {
        a.push_back(node(fmt::format("a{}", i), {4.0 * i, 0, 1}, turn(10 * i, y), {1, 1, 1}, 7));
        if (i < 8) b.push_back(node(fmt::format("b{}", i), {0, 8, 1}, turn(-20, y), {3, 3, 3}));
    }
    const auto orthonormal = [](const Matrix3& m) {
        const Eigen::Matrix3d e = to_eigen(m);
        EXPECT_TRUE((e * e.transpose()).isIdentity(1e-12));
        EXPECT_NEAR(e.determinant(), 1, 1e-12);
    };
    const std::vector<WeightedPose> quarter = {{a, 0.25}, {b, 0.75}};
    // Zero and negative weights are skipped and the rest are divided by their sum, so 2 and 6 over
    // 8 match 0.25 and 0.75.
    const std::vector<WeightedPose> scaled = {{a, 2}, {b, 6}, {a, 0}, {b, -1}};
    const auto mixed = mix_poses(quarter);
    const auto same = mix_poses(scaled);
    ASSERT_EQ(mixed.size(), 8u);
    ASSERT_EQ(same.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // Translation x is 0.25 × 4i + 0.75 × 0, y is 0.75 × 8 = 6, and scale z is 0.25 × 1 + 0.75
        // × 3 = 2.5.
        EXPECT_NEAR(mixed[i].translation[0], 0.25 * 4 * i, 1e-12);
        EXPECT_NEAR(mixed[i].translation[1], 6, 1e-12);
        EXPECT_NEAR(mixed[i].scale[2], 2.5, 1e-12);
        EXPECT_EQ(mixed[i].name, a[i].name);
        EXPECT_EQ(mixed[i].flags, 7u);
        orthonormal(mixed[i].rotation);
        expect_matrix(same[i].rotation, mixed[i].rotation, 1e-12);
        EXPECT_NEAR(same[i].translation[0], mixed[i].translation[0], 1e-12);
    }
    // Rotations about one axis mix to the normalised mean direction: 0.25 x 30 and 0.75 x -20
    // degrees give the angle of (0.25 cos 30 + 0.75 cos 20, 0.25 sin 30 - 0.75 sin 20).
    const double angle =
        std::atan2(0.25 * std::sin(std::numbers::pi / 6) - 0.75 * std::sin(std::numbers::pi / 9),
                   0.25 * std::cos(std::numbers::pi / 6) + 0.75 * std::cos(std::numbers::pi / 9));
    expect_matrix(mixed[3].rotation, turn(angle * 180 / std::numbers::pi, y));

    const struct {
        std::vector<WeightedPose> entries;
        const std::vector<NitroNode>* copy;
    } copies[] = {
        {{{b, 0}, {a, -1}}, &b},
        {{{b, std::nan("")}, {a, 1}, {b, 0}}, &a},
        {{{a, 0}, {b, 3}}, &b},
    };
    // With no usable weight the first entry's pose is copied, and with exactly one usable weight
    // that pose is copied. A NaN weight counts as unusable.
    for (const auto& c : copies) {
        const auto result = mix_poses(c.entries);
        ASSERT_EQ(result.size(), c.copy->size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].name, (*c.copy)[i].name);
            EXPECT_EQ(result[i].rotation, (*c.copy)[i].rotation);
        }
    }
    EXPECT_TRUE(mix_poses({}).empty());

    // Opposite rotations cancel: row 0 and row 2 fall back to the first pose's.
    const std::vector<NitroNode> forward = {node("f", {}, turn(0, y), {1, 1, 1})};
    // This is a half turn about y. Row 1, (0, 1, 0), survives the sum while rows 0 and 2 add to
    // zero.
    const std::vector<NitroNode> back = {node("k", {}, {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {1, 1, 1})};
    const std::vector<WeightedPose> opposite = {{forward, 1}, {back, 1}};
    expect_matrix(mix_poses(opposite)[0].rotation, kIdentity3);
}

// A joint animation whose tracks drive nodes by the names at their node index.
NitroJointAnimation animation_of(std::vector<test::TrackPlan> tracks) {
    // A single animation named "a" carries the given tracks. It is written as a BCA0 file with one
    // JNT0 block and read back, and its first animation is returned.
    const test::JointAnimationPlan plan{"a", 1, std::move(tracks), {}, {}};
    const auto file = test::nitro3d_file("BCA0", {test::jnt0_block({plan})});
    return parse_jnt0(std::make_shared<const Bytes>(file)).value().at(0);
}

TEST(Pose, AppliesAnimationsByNodeName) {
    const std::vector<NitroNode> base = {node("hip", {1, 1, 1}, kIdentity3, {2, 2, 2}),
                                         node("arm", {2, 2, 2}, kIdentity3, {2, 2, 2}),
                                         node("arm", {3, 3, 3}, kIdentity3, {2, 2, 2}),
                                         node("leg", {4, 4, 4}, kIdentity3, {2, 2, 2})};
    // Track node indices name the animation's own skeleton.
    const std::vector<std::string> names = {"tail", "leg", "arm", "hip"};
    // The node index sits in the top byte of the flags. The constant x × 4096 samples back as x,
    // so translate(2, 9) moves its node to (9, 0, 0).
    const auto translate = [](u32 node, std::int32_t x) {
        return test::TrackPlan{
            node << 24 | 0x38 | 0x40 | 0x400,
            {constant_channel(x * 4096), constant_channel(0), constant_channel(0)}};
    };

    // "tail" and an index past the names are not in the base pose: a plain copy.
    auto pose =
        apply_joint_animation(animation_of({translate(0, 9), translate(7, 9)}), names, base, 0)
            .value();
    ASSERT_EQ(pose.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pose[i].translation, base[i].translation);

    // "arm" drives the later of the two arms; "leg" (index 1) drives node 3.
    pose = apply_joint_animation(animation_of({translate(2, 9), translate(1, 5)}), names, base, 0)
               .value();
    // names[2] is "arm", which matches base node 2, the later of the two arms; node 1 keeps its
    // base translation.
    EXPECT_EQ(pose[1].translation, (Vec3{2, 2, 2}));
    EXPECT_EQ(pose[2].translation, (Vec3{9, 0, 0}));
    EXPECT_EQ(pose[3].translation, (Vec3{5, 0, 0}));
    EXPECT_EQ(pose[3].scale, (Vec3{2, 2, 2}));  // from the model
    EXPECT_EQ(pose[3].name, "leg");

    // Two tracks on one node: each is sampled against the base, and the later replaces it whole.
    const test::TrackPlan scale_only{
        3u << 24 | 0x04 | 0x40 | 0x3800,
        {},
        {},
        {constant_channel(4096), constant_channel(4096), constant_channel(4096)}};
    pose =
        apply_joint_animation(animation_of({translate(3, 9), scale_only}), names, base, 0).value();
    EXPECT_EQ(pose[0].translation, (Vec3{1, 1, 1}));
    EXPECT_EQ(pose[0].scale, (Vec3{1, 1, 1}));

    // A failing track fails the call.
    NitroJointAnimation broken = animation_of({translate(3, 1)});
    // The track keeps only node index 3 in its flags, with a constant rotation of 0, and sampling
    // it reports a bad rotation spec.
    broken.tracks[0].rotation = JointConstant{0};
    broken.tracks[0].flags = 3u << 24;
    EXPECT_EQ(apply_joint_animation(broken, names, base, 0).error().text, "bad rotation spec");
}

TEST(Pose, ComposesTransforms) {
    const NodeMatrix a{turn(30, {1, 2, 0}), {1, -2, 3}};
    const NodeMatrix b{{2, 0, 1, 0, 3, 0, -1, 0, 2}, {0.5, 4, -1}};
    // A default NodeMatrix acts as the identity: composing with it returns a unchanged, compared
    // exactly.
    EXPECT_EQ(compose_transforms(a, NodeMatrix{}), a);
    const NodeMatrix moved = compose_transforms({kIdentity3, {1, 2, 3}}, b);
    EXPECT_EQ(moved.linear, b.linear);
    // A pure translation on the left only adds to b's translation: (0.5, 4, -1) + (1, 2, 3) =
    // (1.5, 6, 2).
    EXPECT_EQ(moved.translation, (Vec3{1.5, 6, 2}));

    // Applying the composition is applying B, then A.
    Eigen::Affine3d ea = Eigen::Affine3d::Identity(), eb = Eigen::Affine3d::Identity();
    ea.linear() = to_eigen(a.linear);
    ea.translation() = Eigen::Vector3d(a.translation[0], a.translation[1], a.translation[2]);
    eb.linear() = to_eigen(b.linear);
    eb.translation() = Eigen::Vector3d(b.translation[0], b.translation[1], b.translation[2]);
    const Eigen::Affine3d both = ea * eb;
    const NodeMatrix ab = compose_transforms(a, b);
    expect_matrix(ab.linear, from_eigen(both.linear()), 1e-12);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ab.translation[i], both.translation()[i], 1e-12);
}

}  // namespace
}  // namespace km
