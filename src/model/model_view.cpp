/*
 * Frames the posed model for the orbit view. fit_view takes the mean of every triangle corner as
 * the centre. It then measures each corner's offset from that centre, both as seen through the
 * orbit rotation (the half extents) and unrotated (the radius). No extent falls below kLeast, so a
 * ModelView made from no triangles, or from a single point, still has sizes of 1e-6.
 */
#include "model/model_view.hpp"

#include <cmath>

#include "model/vector_math.hpp"

namespace km::model {
namespace {

constexpr double kLeast = 1e-6;

// Raises `best` to `value` when it is larger; a not-a-number never is.
void raise(double& best, double value) {
    if (value > best) best = value;
}

}  // namespace

Matrix3 yaw_pitch_rotation(double yaw, double pitch) {
    const double sy = std::sin(yaw), cy = std::cos(yaw);
    const double sp = std::sin(pitch), cp = std::cos(pitch);
    // Rows of Rx(pitch) * Ry(yaw). Yaw pi/2 with pitch 0 gives the rows (0, 0, 1), (0, 1, 0), (-1,
    // 0, 0), so the model's z becomes the seen x.
    return {cy, 0, sy, sy * sp, cp, -sp * cy, -sy * cp, sp, cy * cp};
}

ModelView fit_view(std::span<const ModelTriangle> triangles, double yaw, double pitch,
                   const std::array<std::array<i32, 2>, 3>& light_angles) {
    Vector3 centre{};
    if (!triangles.empty()) {
        for (const ModelTriangle& t : triangles)
            for (const ModelVertex& v : t.vertices) centre = centre + position(v);
        // Each triangle adds its three corners, so a vertex shared by n triangles weighs n times
        // in the mean.
        centre = centre / (3.0 * static_cast<double>(triangles.size()));
    }
    const Matrix3 rotation = yaw_pitch_rotation(yaw, pitch);
    double half_width = 0, half_height = 0, radius = 0;
    for (const ModelTriangle& t : triangles)
        for (const ModelVertex& v : t.vertices) {
            const Vector3 q = position(v) - centre;
            // Only the half extents use the rotated offset; the radius uses q itself, because the
            // rotation does not change the length.
            const Vector3 seen = transform_direction(rotation, q);
            raise(half_width, std::abs(seen[0]));
            raise(half_height, std::abs(seen[1]));
            raise(radius, length(q));
        }

    ModelView view;
    view.yaw = yaw;
    view.pitch = pitch;
    view.zoom = 1.0;
    view.centre = centre;
    view.half_width = std::max(half_width, kLeast);
    view.half_height = std::max(half_height, kLeast);
    view.radius = std::max(radius, kLeast);
    view.light_angles = light_angles;
    view.background = {46.0f / 255.0f, 46.0f / 255.0f, 58.0f / 255.0f};
    return view;
}

}  // namespace km::model
