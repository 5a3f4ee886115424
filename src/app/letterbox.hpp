#pragma once
// Where the 384 × 256 canvas lies inside the picture area: as large as fits, centred, with
// black bars on the two sides that are left over. The window's drawing, the touch mapping and
// the window sizes all go through this one rule.

#include <cmath>

namespace km::app {

// The picture band inside a picture area, in physical pixels from the area's top-left corner.
struct Band {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 0;  // physical pixels per canvas texel at resolution 1

    friend bool operator==(const Band&, const Band&) = default;
};

inline Band letterbox(double area_width, double area_height) {
    double s = std::fmin(area_width / 384.0, area_height * 0.00390625);
    // fmin already prefers the number over a NaN; a NaN from both sides is W ÷ 384's own.
    if (std::isnan(s)) {
        s = area_width / 384.0;
    }
    return Band{(area_width - 384.0 * s) * 0.5, (area_height - 256.0 * s) * 0.5, 384.0 * s,
                256.0 * s, s};
}

}  // namespace km::app
