#pragma once
// Operations on poses (a list of NitroNode in a model's node order): a joint animation driving a
// model by node names, weighted mixes and spherical blends; and the composition of two node
// matrices. None changes its inputs.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "nitro/nns3d_anim.hpp"
#include "nitro/nns3d_structure.hpp"

namespace km {

// A borrowed pose and its weight; only weights above 0 take part in a mix.
struct WeightedPose {
    std::span<const NitroNode> pose;
    double weight = 0;
};

using Quaternion = std::array<double, 4>;  // w, x, y, z

// The base pose with the animation applied at the frame, its tracks matched to the base nodes by
// name: a track's node index picks a name from `names`, which drives the last base node of that
// name. Each track is sampled alone against the base pose, so of two tracks reaching one node
// the later wins. Tracks whose name the base pose lacks are skipped.
Result<std::vector<NitroNode>> apply_joint_animation(const NitroJointAnimation& animation,
                                                     std::span<const std::string> names,
                                                     std::span<const NitroNode> base, u32 frame);

// The weighted mean of the poses, node by node over the shortest: translations and scales
// averaged, rotations averaged and made orthonormal again. With fewer than two positive weights,
// a copy of the one pose weighted above 0, else of the first.
std::vector<NitroNode> mix_poses(std::span<const WeightedPose> poses);

// A and B blended by t (clamped to 0 to 1), node by node over the shorter: rotations by spherical
// interpolation along the shorter arc, translations and scales linearly. Names and flags are A's.
std::vector<NitroNode> blend_poses(std::span<const NitroNode> a, std::span<const NitroNode> b,
                                   double t);

// The unit quaternion of a rotation matrix.
Quaternion matrix_to_quaternion(const Matrix3& m);

// A after B: linear part A.linear x B.linear, translation A.linear x B.translation + A's.
NodeMatrix compose_transforms(const NodeMatrix& a, const NodeMatrix& b);

}  // namespace km
