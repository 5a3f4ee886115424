// The named render looks and `kmdev look`.

#include <gtest/gtest.h>

#include "model/render_look.hpp"
#include "support/run.hpp"

namespace km::model {
namespace {

// The projection and shading values the cases share. The second field is 0 for these kinds, while
// the perspective looks below carry 3.0 or 1.4 there.
constexpr Projection ortho{ProjectionKind::Orthographic, 0};
constexpr Shading smooth{ShadingKind::Smooth, 0};
constexpr Shading per_vertex{ShadingKind::PerVertex, 0};

TEST(RenderLook, NamesAreMatchedExactly) {
    struct Case {
        const char* name;
        std::optional<RenderLook> look;
    };
    // The last three cases show that names are matched case-sensitively and without trimming:
    // "Soft", a trailing space and the empty string all give nullopt. The size check after the
    // loop ties named_looks to the seven names accepted here.
    const Case cases[] = {
        {"authentic", RenderLook{ortho, per_vertex, 0, 4, 1.0f, 0.0f, 1}},
        {"filtered", RenderLook{ortho, per_vertex, 1, 4, 1.0f, 0.0f, 1}},
        {"clean", RenderLook{ortho, smooth, 2, 4, 2.2f, 0.0f, 1}},
        {"clean-s", RenderLook{ortho, smooth, 2, 4, 2.2f, 0.0f, 4}},
        {"soft", RenderLook{{ProjectionKind::Perspective, 3.0}, smooth, 2, 4, 1.6f, 0.18f, 1}},
        {"soft-s", RenderLook{{ProjectionKind::Perspective, 3.0}, smooth, 2, 4, 1.6f, 0.18f, 4}},
        {"wide", RenderLook{{ProjectionKind::Perspective, 1.4}, smooth, 2, 4, 1.8f, 0.12f, 4}},
        {"Soft", std::nullopt},
        {"soft ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_look(c.name), c.look) << '"' << c.name << '"';
    EXPECT_EQ(named_looks().size(), 7u);
}

TEST(RenderLook, TessellatedTwinsDifferOnlyInTheLevel) {
    for (const auto& [plain, tessellated] :
         {std::pair{"clean", "clean-s"}, std::pair{"soft", "soft-s"}}) {
        // The plain look takes the tessellated twin's level before the whole structs are compared,
        // so a difference in any other field still fails. For example, "clean" has level 1 and
        // "clean-s" has level 4.
        RenderLook a = *parse_look(plain);
        const RenderLook b = *parse_look(tessellated);
        EXPECT_NE(a.tessellation_level, b.tessellation_level) << plain;
        a.tessellation_level = b.tessellation_level;
        EXPECT_EQ(a, b) << plain;
    }
}

// kmdev runs as a separate process. It prints one line of settings on stdout, in which 1.0f prints
// as 1 and 1.6f as 1.6. An unknown name exits with 1, leaves stdout empty and reports on stderr.
TEST(KmdevLook, PrintsTheSettingsOrRefusesTheName) {
    const auto soft = test::run_program(KMDEV_PATH, {"look", "soft-s"});
    EXPECT_EQ(soft.exit_code, 0) << soft.err;
    EXPECT_EQ(soft.out,
              "projection=perspective 3 shading=smooth texture_mode=2 factor=4 edge_radius=1.6 "
              "rim=0.18 tessellation=4\n");
    const auto authentic = test::run_program(KMDEV_PATH, {"look", "authentic"});
    EXPECT_EQ(authentic.out,
              "projection=orthographic shading=per-vertex texture_mode=0 factor=4 edge_radius=1 "
              "rim=0 tessellation=1\n");
    const auto unknown = test::run_program(KMDEV_PATH, {"look", "Soft"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "unknown look Soft\n");
}

}  // namespace
}  // namespace km::model
