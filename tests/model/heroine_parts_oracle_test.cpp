// The synthetic heroine's posed boxes against corners computed here with Eigen, straight from
// the plans she was written from: each node's transform, the constant tracks that replace parts
// of it, the chain of nodes down to the box's node, and the model's position scale.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "model/heroine_parts.hpp"
#include "support/heroine_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using km::test::JointAnimationPlan;
using km::test::ModelPlan;
using km::test::NodePlan;
using km::test::TrackPlan;

double fx(std::int64_t raw) {
    return static_cast<double>(raw) / 4096.0;
}

struct Local {
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d scale = Eigen::Vector3d::Ones();
};

// A node record: flag 0 no translation, 1 no rotation, 2 no scale; the plans use full
// rotations only (m00 and the other eight entries, row by row).
Local node_local(const NodePlan& node) {
    EXPECT_EQ(node.flags & 8, 0) << "pivot rotations are not planned for the heroine";
    Local local;
    if ((node.flags & 1) == 0)
        local.translation = {fx(node.translation[0]), fx(node.translation[1]),
                             fx(node.translation[2])};
    if ((node.flags & 2) == 0) {
        const auto& r = node.rotation;
        local.rotation << fx(node.m00), fx(r[0]), fx(r[1]), fx(r[2]), fx(r[3]), fx(r[4]), fx(r[5]),
            fx(r[6]), fx(r[7]);
    }
    if ((node.flags & 4) == 0)
        local.scale = {fx(node.scale[0]), fx(node.scale[1]), fx(node.scale[2])};
    return local;
}

// A pivot table entry: the pivot is +-1 at (p / 3, p % 3); of the other rows and columns, in
// order, the first row holds A and B, the second B and A, negated by info bits 5 and 6.
Eigen::Matrix3d pivot_matrix(const std::array<std::uint16_t, 3>& entry) {
    const int pivot = entry[0] & 15;
    const double a = fx(static_cast<std::int16_t>(entry[1]));
    const double b = fx(static_cast<std::int16_t>(entry[2]));
    const int row = pivot / 3, column = pivot % 3;
    std::vector<int> rows, columns;
    for (int i = 0; i < 3; ++i) {
        if (i != row) rows.push_back(i);
        if (i != column) columns.push_back(i);
    }
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    m(row, column) = (entry[0] & 0x10) ? -1 : 1;
    m(rows[0], columns[0]) = a;
    m(rows[0], columns[1]) = b;
    m(rows[1], columns[0]) = (entry[0] & 0x20) ? -b : b;
    m(rows[1], columns[1]) = (entry[0] & 0x40) ? -a : a;
    return m;
}

Eigen::Vector3d constants(const std::vector<km::test::ChannelPlan>& channels) {
    EXPECT_EQ(channels.size(), 3u);
    Eigen::Vector3d v;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(channels[i].constant) << "only constant tracks are planned";
        v[i] = fx(channels[i].constant.value_or(0));
    }
    return v;
}

// A constant track over the node's own transform.
Local apply_track(const TrackPlan& track, const JointAnimationPlan& animation, Local local) {
    const std::uint32_t f = track.flags;
    if (f & 1) return Local{};
    if (f & 2)
        local.translation = Eigen::Vector3d::Zero();
    else if ((f & 4) == 0)
        local.translation = constants(track.translation);
    if (f & 0x40) {
        local.rotation = Eigen::Matrix3d::Identity();
    } else if ((f & 0x80) == 0) {
        const std::int32_t index = track.rotation.at(0).constant.value();
        EXPECT_NE(index & 0x8000, 0) << "only pivot rotations are planned";
        local.rotation = pivot_matrix(animation.pivots.at(index & 0x7FFF));
    }
    if (f & 0x200)
        local.scale = Eigen::Vector3d::Ones();
    else if ((f & 0x400) == 0)
        local.scale = constants(track.scale);
    return local;
}

// The eight corners of the box on the model's last node, posed by the animation through the
// rig's node names (no animation: the rest pose).
std::vector<Eigen::Vector3d> box_corners(const ModelPlan& model, const ModelPlan& rig,
                                         const JointAnimationPlan* animation) {
    std::vector<Local> locals;
    for (const NodePlan& node : model.nodes) locals.push_back(node_local(node));
    if (animation) {
        for (const TrackPlan& track : animation->tracks) {
            const std::string& name = rig.nodes.at(track.flags >> 24).name;
            for (std::size_t i = model.nodes.size(); i-- > 0;) {
                if (model.nodes[i].name != name) continue;
                locals[i] = apply_track(track, *animation, locals[i]);
                break;
            }
        }
    }
    // Each node's matrix: its rotation, used transposed, times its scale, then its translation;
    // applied after its parent's.
    Eigen::Affine3d world = Eigen::Affine3d::Identity();
    for (const Local& local : locals) {
        Eigen::Affine3d m = Eigen::Affine3d::Identity();
        m.linear() = local.rotation.transpose() * local.scale.asDiagonal();
        m.translation() = local.translation;
        world = world * m;
    }
    const double half = fx(km::test::kHeroineBoxHalf) * fx(model.position_scale);
    std::vector<Eigen::Vector3d> corners;
    for (int x : {-1, 1})
        for (int y : {-1, 1})
            for (int z : {-1, 1}) corners.push_back(world * (Eigen::Vector3d(x, y, z) * half));
    return corners;
}

TEST(HeroinePartsOracle, BoxCornersFollowTheNodeChainsAndTracks) {
    km::test::TempFolder folder;
    km::test::make_heroine_fixture(folder.path(), "a", false);
    const HeroineModel heroine = load_heroine(folder.path() / "assets" / "arc", "a");
    const km::test::HeroinePlan plan = km::test::heroine_plan("a", false);
    const auto& o = plan.outfit;
    const auto& w = plan.walk;
    // Per part: its model, its rig and its animation in "walk".
    struct Part {
        const ModelPlan& model;
        const ModelPlan& rig;
        const JointAnimationPlan& animation;
    };
    const std::vector<Part> parts = {
        {o[0], o[0], w[0]},         {o[1], o[1], w[1]},         {o[2], o[2], w[2]},
        {o[3], o[4], w[3]},         {o[4], o[4], w[3]},         {plan.hair, plan.hair, w[4]},
        {plan.base[0], o[0], w[0]}, {plan.base[1], o[1], w[1]}, {plan.base[2], o[2], w[2]},
    };
    for (const bool walking : {true, false}) {
        std::vector<MotionLayer> layers;
        if (walking) layers.push_back({"walk", 3, 1});
        const auto geometry = pose_part_geometry(heroine, heroine_parts(heroine, 1, 0), layers);
        ASSERT_TRUE(geometry) << geometry.error().text;
        ASSERT_EQ(geometry->triangles.size(), 12 * parts.size());
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const auto corners =
                box_corners(parts[k].model, parts[k].rig, walking ? &parts[k].animation : nullptr);
            std::vector<bool> reached(corners.size(), false);
            for (std::size_t t = 12 * k; t < 12 * (k + 1); ++t) {
                for (const ModelVertex& v : geometry->triangles[t].vertices) {
                    const Eigen::Vector3d p(v.x, v.y, v.z);
                    double nearest = 1e300;
                    std::size_t which = 0;
                    for (std::size_t c = 0; c < corners.size(); ++c) {
                        const double d = (corners[c] - p).norm();
                        if (d < nearest) nearest = d, which = c;
                    }
                    EXPECT_LT(nearest, 1e-9) << parts[k].model.name << " walking " << walking;
                    reached[which] = true;
                }
            }
            EXPECT_EQ(std::ranges::count(reached, true), 8) << parts[k].model.name;
        }
    }
}

}  // namespace
}  // namespace km::model
