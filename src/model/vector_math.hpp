#pragma once
// Small f64 vector arithmetic for the model renderer's geometry: three-component vectors and
// 3 x 3 matrices by rows, as the NITRO readers hold them, and the positions of their vertices.

#include <cmath>
#include <limits>

#include "content/bytes.hpp"
#include "nitro/nns3d_mesh.hpp"
#include "nitro/nns3d_structure.hpp"

namespace km::model {

inline Vector3 operator+(const Vector3& a, const Vector3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
inline Vector3 operator-(const Vector3& a, const Vector3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
inline Vector3 operator*(double k, const Vector3& v) {
    return {k * v[0], k * v[1], k * v[2]};
}
inline Vector3 operator/(const Vector3& v, double k) {
    return {v[0] / k, v[1] / k, v[2] / k};
}
inline double dot(const Vector3& a, const Vector3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double length(const Vector3& v) {
    return std::sqrt(dot(v, v));
}

// Where a world-space vertex lies.
inline Vector3 position(const ModelVertex& v) {
    return {v.x, v.y, v.z};
}

// The product of two matrices by rows.
inline Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    return m;
}

// Rounds half away from zero into the range of T, saturating; not-a-number gives 0.
template <class T>
T round_saturate(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    // Both limits are whole doubles (2^63 for i64's top), so a value strictly between converts.
    if (r <= static_cast<double>(lo)) return lo;
    if (r >= static_cast<double>(hi)) return hi;
    return static_cast<T>(r);
}

}  // namespace km::model
