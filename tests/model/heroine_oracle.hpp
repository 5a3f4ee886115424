#pragma once
// The synthetic heroine's node chains computed here with Eigen, straight from the plans she was
// written from: each node's transform, the constant tracks that replace parts of it, the chain of
// nodes down to a model's last node, and the model's position scale.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "support/heroine_fixture.hpp"

namespace km::model::heroine_oracle {

using km::test::JointAnimationPlan;
using km::test::ModelPlan;
using km::test::NodePlan;
using km::test::TrackPlan;

inline double fx(std::int64_t raw) {
    return static_cast<double>(raw) / 4096.0;
}

struct Local {
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d scale = Eigen::Vector3d::Ones();
};

// A node record: flag 0 no translation, 1 no rotation, 2 no scale; the plans use full
// rotations only (m00 and the other eight entries, row by row).
inline Local node_local(const NodePlan& node) {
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
inline Eigen::Matrix3d pivot_matrix(const std::array<std::uint16_t, 3>& entry) {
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

inline Eigen::Vector3d constants(const std::vector<km::test::ChannelPlan>& channels) {
    EXPECT_EQ(channels.size(), 3u);
    Eigen::Vector3d v;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(channels[i].constant) << "only constant tracks are planned";
        v[i] = fx(channels[i].constant.value_or(0));
    }
    return v;
}

// A constant track over the node's own transform.
inline Local apply_track(const TrackPlan& track, const JointAnimationPlan& animation, Local local) {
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

// The world transform of the model's last node, posed by the animation through the rig's node
// names (no animation: the rest pose).
inline Eigen::Affine3d last_node_world(const ModelPlan& model, const ModelPlan& rig,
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
    return world;
}

// The eight corners of the box on the model's last node, posed as above.
inline std::vector<Eigen::Vector3d> box_corners(const ModelPlan& model, const ModelPlan& rig,
                                                const JointAnimationPlan* animation) {
    const Eigen::Affine3d world = last_node_world(model, rig, animation);
    const double half = fx(km::test::kHeroineBoxHalf) * fx(model.position_scale);
    std::vector<Eigen::Vector3d> corners;
    for (int x : {-1, 1})
        for (int y : {-1, 1})
            for (int z : {-1, 1}) corners.push_back(world * (Eigen::Vector3d(x, y, z) * half));
    return corners;
}

}  // namespace km::model::heroine_oracle
