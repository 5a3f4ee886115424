#pragma once
// Where a frame of the model renderer is seen from: an orbit about the model's centre that fits
// the posed model (framed once by fit_view), a look-at camera, or a complete camera from the
// game's presets; the three lights' angles and the background colour.

#include <array>
#include <optional>
#include <span>

#include "model/camera.hpp"
#include "nitro/nns3d_mesh.hpp"

namespace km::model {

struct LookAt {
    Vector3 eye{};
    Vector3 target{};
    double fov_degrees = 0;  // vertical
};

struct ModelView {
    std::optional<LookAt> look_at;
    std::optional<CameraView> camera;  // wins over look_at when both are present
    double yaw = 0;                    // radians
    double pitch = 0;                  // radians
    double zoom = 1;
    Vector3 centre{};
    double half_width = 1e-6;   // largest |x| of the model seen along the orbit rotation
    double half_height = 1e-6;  // largest |y|
    double radius = 1e-6;       // largest distance of a vertex from the centre
    std::array<std::array<i32, 2>, 3> light_angles{};  // (a, b) in degrees per light
    std::array<float, 3> background{};                 // r, g, b in 0 to 1
};

// The orbit rotation Rx(pitch) * Ry(yaw), by rows.
Matrix3 yaw_pitch_rotation(double yaw, double pitch);

// The orbit view framing the triangles' vertices seen along yaw_pitch_rotation(yaw, pitch).
ModelView fit_view(std::span<const ModelTriangle> triangles, double yaw, double pitch,
                   const std::array<std::array<i32, 2>, 3>& light_angles);

}  // namespace km::model
