#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "model/model_view.hpp"

namespace km::model {
namespace {

ModelTriangle triangle(Vector3 a, Vector3 b, Vector3 c) {
    ModelTriangle t;
    for (std::size_t i = 0; i < 3; ++i) {
        const Vector3& p = i == 0 ? a : i == 1 ? b : c;
        t.vertices[i].x = p[0], t.vertices[i].y = p[1], t.vertices[i].z = p[2];
    }
    return t;
}

using LightAngles = std::array<std::array<i32, 2>, 3>;

TEST(YawPitchRotation, IsPitchAfterYaw) {
    const double yaw = 0.7, pitch = -0.4;
    const Matrix3 ry = {std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw)};
    const Matrix3 rx = {
        1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch), std::cos(pitch)};
    const Matrix3 r = yaw_pitch_rotation(yaw, pitch);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            double expected = 0;
            for (int k = 0; k < 3; ++k) expected += rx[3 * row + k] * ry[3 * k + col];
            EXPECT_NEAR(r[3 * row + col], expected, 1e-15) << row << "," << col;
        }
}

TEST(FitView, FramesOneTriangle) {
    const ModelTriangle t = triangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0});
    const LightAngles lights = {{{10, 20}, {30, 40}, {-50, 60}}};
    const ModelView view = fit_view({&t, 1}, 0, 0, lights);
    EXPECT_FALSE(view.look_at.has_value());
    EXPECT_FALSE(view.camera.has_value());
    EXPECT_DOUBLE_EQ(view.centre[0], 2.0 / 3);
    EXPECT_DOUBLE_EQ(view.centre[1], 2.0 / 3);
    EXPECT_EQ(view.centre[2], 0);
    EXPECT_DOUBLE_EQ(view.half_width, 4.0 / 3);
    EXPECT_DOUBLE_EQ(view.half_height, 4.0 / 3);
    EXPECT_DOUBLE_EQ(view.radius, std::sqrt(20.0) / 3);
    EXPECT_EQ(view.zoom, 1.0);
    EXPECT_EQ(view.yaw, 0);
    EXPECT_EQ(view.pitch, 0);
    EXPECT_EQ(view.light_angles, lights);
    EXPECT_EQ(view.background, (std::array<float, 3>{46 / 255.0f, 46 / 255.0f, 58 / 255.0f}));

    // From behind every x and z changes sign: the same extents.
    const ModelView behind = fit_view({&t, 1}, std::numbers::pi, 0, lights);
    EXPECT_NEAR(behind.half_width, 4.0 / 3, 1e-12);
    EXPECT_NEAR(behind.half_height, 4.0 / 3, 1e-12);
    EXPECT_EQ(behind.radius, view.radius);
    EXPECT_EQ(behind.yaw, std::numbers::pi);

    // Pitched a quarter turn, the model's y is seen along z: its x extents stay, its height is
    // its depth, none.
    const ModelView above = fit_view({&t, 1}, 0, std::numbers::pi / 2, lights);
    EXPECT_DOUBLE_EQ(above.half_width, 4.0 / 3);
    EXPECT_NEAR(above.half_height, 1e-6, 1e-12);
}

TEST(FitView, NothingToFrameGivesTheLeastExtents) {
    const ModelView empty = fit_view({}, 0, 0, {});
    EXPECT_EQ(empty.centre, (Vector3{0, 0, 0}));
    EXPECT_EQ(empty.half_width, 1e-6);
    EXPECT_EQ(empty.half_height, 1e-6);
    EXPECT_EQ(empty.radius, 1e-6);

    // A not-a-number never raises a maximum: a yaw of NaN leaves the seen extents at their
    // least while the radius is measured as usual.
    const ModelTriangle t = triangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0});
    const ModelView odd = fit_view({&t, 1}, std::numeric_limits<double>::quiet_NaN(), 0, {});
    EXPECT_EQ(odd.half_width, 1e-6);
    EXPECT_EQ(odd.half_height, 1e-6);
    EXPECT_DOUBLE_EQ(odd.radius, std::sqrt(20.0) / 3);
}

}  // namespace
}  // namespace km::model
