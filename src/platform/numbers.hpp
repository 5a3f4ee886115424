#pragma once
// Numbers from outside (settings, clocks) brought into integer types without undefined
// conversions.

#include <concepts>
#include <limits>

namespace km {

// `x` truncated toward zero, saturating at the ends of T; not-a-number gives 0.
template <std::integral T>
constexpr T saturating_cast(double x) {
    if (x != x) return 0;
    constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
    // One past the largest value: exact, since it is a power of two.
    constexpr double high = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (x <= low) return std::numeric_limits<T>::min();
    if (x >= high) return std::numeric_limits<T>::max();
    return static_cast<T>(x);
}

}  // namespace km
