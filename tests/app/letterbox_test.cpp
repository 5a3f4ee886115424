/*
 * Checks that letterbox centres the largest band of the picture's shape inside a window. The
 * expected bands fit a 384 × 256 picture: 1,000 × 800 is limited by width (scale 1000/384, height
 * 666.67, y 66.67), and 1,200 × 400 by height (scale 400/256 = 1.5625, width 600, x 300).
 */
#include <gtest/gtest.h>

#include "app/letterbox.hpp"

namespace km::app {
namespace {

TEST(Letterbox, CentresTheLargestBandThatFits) {
    struct Case {
        double w, h;
        Band band;
    };
    const Case cases[] = {
        {1000, 800, {0, 400 - 1000.0 / 3, 1000, 2000.0 / 3, 1000.0 / 384}},  // bars above/below
        {1200, 400, {300, 0, 600, 400, 400.0 / 256}},                        // bars left/right
        {768, 512, {0, 0, 768, 512, 2}},                                     // exact fit
        {0, 0, {0, 0, 0, 0, 0}},
    };
    // The 0 × 0 case expects every field to be zero, scale included.
    for (const Case& c : cases) {
        const Band b = letterbox(c.w, c.h);
        EXPECT_NEAR(b.x, c.band.x, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(b.y, c.band.y, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(b.width, c.band.width, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(b.height, c.band.height, 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(b.scale, c.band.scale, 1e-9) << c.w << "x" << c.h;
    }
    // The 1,000 × 800 bars are 66.67 pixels each.
    EXPECT_NEAR(letterbox(1000, 800).y, 66.67, 0.005);
}

}  // namespace
}  // namespace km::app
