/*
 * Pose arithmetic on lists of NitroNode: applying a joint animation by node name, weighted mixing,
 * spherical blending, and the quaternion helpers these use. Mixing averages the first two rotation
 * rows and rebuilds an orthonormal frame from them. Blending converts each rotation to a
 * quaternion, interpolates with slerp and converts back. Every function builds a new vector and
 * leaves its inputs untouched.
 */
#include "nitro/nns3d_pose.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace km {
namespace {

using Vec3 = std::array<double, 3>;

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 row(const Matrix3& m, std::size_t r) {
    return {m[3 * r], m[3 * r + 1], m[3 * r + 2]};
}

void set_row(Matrix3& m, std::size_t r, const Vec3& v) {
    std::copy(v.begin(), v.end(), m.begin() + 3 * r);
}

// A summed rotation row made unit length; when every component is exactly 0 there is no
// direction to keep, and the row of the fallback stands instead.
Vec3 unit_or(const Vec3& v, const Vec3& fallback) {
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) return fallback;
    const double squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // A vector whose squared length does not stay above 0 is returned unscaled.
    if (!(squared > 0)) return v;
    const double length = std::sqrt(squared);
    return {v[0] / length, v[1] / length, v[2] / length};
}

Quaternion normalized(const Quaternion& q) {
    // The length is floored at 1e-12, so a zero quaternion yields zeros instead of dividing by
    // zero.
    const double length =
        std::max(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1e-12);
    return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

// This is the rotation matrix of a unit quaternion with w first; (1, 0, 0, 0) gives kIdentity3.
Matrix3 quaternion_to_matrix(const Quaternion& q) {
    const auto [w, x, y, z] = q;
    return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
            2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
            2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

Quaternion slerp(const Quaternion& qa, const Quaternion& qb, double t) {
    double d = 0;
    for (std::size_t i = 0; i < 4; ++i) d += qa[i] * qb[i];
    // q and -q are the same rotation, so flipping qb when the dot product is negative makes the
    // interpolation take the shorter arc.
    const double s = d < 0 ? -1 : 1;  // along the shorter arc
    Quaternion q{};
    // Near-parallel quaternions are interpolated linearly and then renormalised, since sin(theta)
    // approaches 0 there. Otherwise, with d = 0 (theta of 90 degrees) and t = 0.5, both weights
    // are sin 45 / sin 90, about 0.707.
    if (d * s > 0.9995) {
        for (std::size_t i = 0; i < 4; ++i) q[i] = qa[i] + (s * qb[i] - qa[i]) * t;
    } else {
        const double theta = std::acos(std::max(d * s, -1.0));
        const double sin_theta = std::sin(theta);
        const double ka = std::sin((1 - t) * theta) / sin_theta;
        const double kb = s * std::sin(t * theta) / sin_theta;
        for (std::size_t i = 0; i < 4; ++i) q[i] = qa[i] * ka + qb[i] * kb;
    }
    return normalized(q);
}

std::vector<NitroNode> copy_of(std::span<const NitroNode> pose) {
    return {pose.begin(), pose.end()};
}

}  // namespace

Result<std::vector<NitroNode>> apply_joint_animation(const NitroJointAnimation& animation,
                                                     std::span<const std::string> names,
                                                     std::span<const NitroNode> base, u32 frame) {
    // Nodes that no track reaches keep their base values.
    std::vector<NitroNode> result = copy_of(base);
    // The base nodes sorted by name, equal names in node order, so that the last of a run is the
    // node a name drives.
    struct Named {
        std::string_view name;
        u64 index;
    };
    std::vector<Named> by_name;
    by_name.reserve(base.size());
    for (u64 i = 0; i < base.size(); ++i) by_name.push_back({base[i].name, i});
    // The stable sort keeps equal names in node order, so the element just before upper_bound is
    // the last node with that name.
    std::ranges::stable_sort(by_name, {}, &Named::name);
    for (const JointTrack& track : animation.tracks) {
        // A track whose index lies beyond names is skipped instead of failed.
        if (track.node >= names.size()) continue;
        const auto end = std::ranges::upper_bound(by_name, std::string_view(names[track.node]), {},
                                                  &Named::name);
        if (end == by_name.begin() || std::prev(end)->name != names[track.node]) continue;
        const u64 i = std::prev(end)->index;
        // Each track reads the untouched base node and writes result[i], so a second track
        // replaces the first instead of composing with it. A failing track fails the whole call.
        KM_CHECK(apply_joint_track(animation, track, base[i], result[i], frame));
    }
    return result;
}

std::vector<NitroNode> mix_poses(std::span<const WeightedPose> poses) {
    const WeightedPose* first = nullptr;
    u64 kept = 0;
    double total = 0;
    std::size_t nodes = 0;
    for (const WeightedPose& entry : poses) {
        if (!(entry.weight > 0)) continue;
        // Only positively weighted poses bound the node count. NaN weights fail the > 0 test and
        // are dropped as well.
        nodes = first ? std::min(nodes, entry.pose.size()) : entry.pose.size();
        if (!first) first = &entry;
        ++kept;
        total += entry.weight;
    }
    if (kept == 0) return poses.empty() ? std::vector<NitroNode>{} : copy_of(poses[0].pose);
    if (kept == 1) return copy_of(first->pose);

    std::vector<NitroNode> result(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        Vec3 translation{}, scale{}, row0{}, row1{};
        for (const WeightedPose& entry : poses) {
            if (!(entry.weight > 0)) continue;
            // Weights are normalised by their total. Weights 1 and 3 become 0.25 and 0.75, so
            // translations of 0 and 4 mix to 3.
            const double w = entry.weight / total;
            const NitroNode& node = entry.pose[i];
            for (std::size_t k = 0; k < 3; ++k) {
                translation[k] += w * node.translation[k];
                scale[k] += w * node.scale[k];
                row0[k] += w * node.rotation[k];
                row1[k] += w * node.rotation[3 + k];
            }
        }
        const NitroNode& lead = first->pose[i];
        NitroNode& out = result[i];
        out.name = lead.name;
        out.flags = lead.flags;
        out.translation = translation;
        out.scale = scale;
        // x is the unit mean of row 0, and z is the unit normal of the mean rows 0 and 1. y = z x
        // x then completes a right-handed frame. When neither row falls back, z is perpendicular
        // to row 0 by construction, so x and z are orthogonal.
        const Vec3 x = unit_or(row0, row(lead.rotation, 0));
        const Vec3 z = unit_or(cross(row0, row1), row(lead.rotation, 2));
        set_row(out.rotation, 0, x);
        set_row(out.rotation, 1, cross(z, x));
        set_row(out.rotation, 2, z);
    }
    return result;
}

std::vector<NitroNode> blend_poses(std::span<const NitroNode> a, std::span<const NitroNode> b,
                                   double t) {
    // t is clamped, so a blend never extrapolates past either pose.
    t = std::clamp(t, 0.0, 1.0);
    const std::size_t nodes = std::min(a.size(), b.size());
    std::vector<NitroNode> result(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        const NitroNode& na = a[i];
        const NitroNode& nb = b[i];
        NitroNode& out = result[i];
        out.name = na.name;
        out.flags = na.flags;
        out.rotation = quaternion_to_matrix(
            slerp(matrix_to_quaternion(na.rotation), matrix_to_quaternion(nb.rotation), t));
        for (std::size_t k = 0; k < 3; ++k) {
            out.translation[k] = na.translation[k] + (nb.translation[k] - na.translation[k]) * t;
            out.scale[k] = na.scale[k] + (nb.scale[k] - na.scale[k]) * t;
        }
    }
    return result;
}

Quaternion matrix_to_quaternion(const Matrix3& m) {
    const double m00 = m[0], m01 = m[1], m02 = m[2];
    const double m10 = m[3], m11 = m[4], m12 = m[5];
    const double m20 = m[6], m21 = m[7], m22 = m[8];
    const double trace = m00 + m11 + m22;
    Quaternion q{};
    // The branch is chosen by the largest of the trace and the diagonal entries, which keeps r
    // well away from 0. For the identity, the trace is 3, r = 4 and q = (1, 0, 0, 0).
    if (trace > 0) {
        const double r = 2 * std::sqrt(trace + 1);
        q = {r / 4, (m21 - m12) / r, (m02 - m20) / r, (m10 - m01) / r};
    } else if (m00 > m11 && m00 > m22) {
        const double r = 2 * std::sqrt(1 + m00 - m11 - m22);
        q = {(m21 - m12) / r, r / 4, (m01 + m10) / r, (m02 + m20) / r};
    } else if (m11 > m22) {
        const double r = 2 * std::sqrt(1 + m11 - m00 - m22);
        q = {(m02 - m20) / r, (m01 + m10) / r, r / 4, (m12 + m21) / r};
    } else {
        const double r = 2 * std::sqrt(1 + m22 - m00 - m11);
        q = {(m10 - m01) / r, (m02 + m20) / r, (m12 + m21) / r, r / 4};
    }
    return normalized(q);
}

NodeMatrix compose_transforms(const NodeMatrix& a, const NodeMatrix& b) {
    return affine_product(a, b);
}

}  // namespace km
