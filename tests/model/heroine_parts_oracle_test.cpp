// The synthetic heroine's posed boxes against corners computed with Eigen from her plans.

#include <gtest/gtest.h>

#include "heroine_oracle.hpp"
#include "model/heroine_parts.hpp"
#include "support/heroine_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using heroine_oracle::box_corners;
using km::test::JointAnimationPlan;
using km::test::ModelPlan;

// Loads the heroine from the fixture files and poses all nine parts of outfit 1, base 0, once
// under "walk" and once with no layers. Every vertex must lie within 1e-9 of a corner from
// heroine_oracle::box_corners, and each part must reach all eight corners.
TEST(HeroinePartsOracle, BoxCornersFollowTheNodeChainsAndTracks) {
    km::test::TempFolder folder;
    km::test::make_heroine_fixture(folder.path(), "a", false);
    const HeroineModel heroine = load_heroine(folder.path() / "assets" / "arc", "a");
    // Same arguments as the fixture above, so the oracle computes from the plans the files were
    // written from.
    const km::test::HeroinePlan plan = km::test::heroine_plan("a", false);
    const auto& o = plan.outfit;
    const auto& w = plan.walk;
    // Per part: its model, its rig and its animation in "walk".
    struct Part {
        const ModelPlan& model;
        const ModelPlan& rig;
        const JointAnimationPlan& animation;
    };
    // Same order as heroine_parts returns the parts. The waist poses through the leg's rig and
    // animation, w[3]; face and hands use the body and arm rigs.
    const std::vector<Part> parts = {
        {o[0], o[0], w[0]},         {o[1], o[1], w[1]},         {o[2], o[2], w[2]},
        {o[3], o[4], w[3]},         {o[4], o[4], w[3]},         {plan.hair, plan.hair, w[4]},
        {plan.base[0], o[0], w[0]}, {plan.base[1], o[1], w[1]}, {plan.base[2], o[2], w[2]},
    };
    for (const bool walking : {true, false}) {
        std::vector<MotionLayer> layers;
        // Motion "walk" at frame 3, weight 1. With no layers every part keeps its rest pose.
        if (walking) layers.push_back({"walk", 3, 1});
        const auto geometry = pose_part_geometry(heroine, heroine_parts(heroine, 1, 0), layers);
        ASSERT_TRUE(geometry) << geometry.error().text;
        // Twelve triangles per part, in part order, so part k owns triangles 12k to 12k + 11.
        ASSERT_EQ(geometry->triangles.size(), 12 * parts.size());
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const auto corners =
                box_corners(parts[k].model, parts[k].rig, walking ? &parts[k].animation : nullptr);
            std::vector<bool> reached(corners.size(), false);
            for (std::size_t t = 12 * k; t < 12 * (k + 1); ++t) {
                for (const ModelVertex& v : geometry->triangles[t].vertices) {
                    const Eigen::Vector3d p(v.x, v.y, v.z);
                    double nearest = 1e300;
                    std::size_t which = 0;
                    for (std::size_t c = 0; c < corners.size(); ++c) {
                        const double d = (corners[c] - p).norm();
                        if (d < nearest) nearest = d, which = c;
                    }
                    EXPECT_LT(nearest, 1e-9) << parts[k].model.name << " walking " << walking;
                    reached[which] = true;
                }
            }
            // All eight corners reached rules out a box collapsed onto fewer corners.
            EXPECT_EQ(std::ranges::count(reached, true), 8) << parts[k].model.name;
        }
    }
}

}  // namespace
}  // namespace km::model
