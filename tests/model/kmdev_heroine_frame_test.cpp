// The developer tool on the synthetic heroine: the fixture's camera content, the framing and
// draw list of `kmdev heroine-pose`, and whole frames drawn by `kmdev heroine-render`.

#include <gtest/gtest.h>

#include <numbers>
#include <sstream>

#include "model/draw_list.hpp"
#include "model/heroine_pose.hpp"
#include "model/model_view.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "support/camera_fixture.hpp"
#include "support/run.hpp"
#include "support/temp_folder.hpp"

namespace km::model {
namespace {

using Rgba = std::array<int, 4>;

// Each test that constructs one builds a fresh fixture in its own temporary folder. folder is
// declared first, so content can use its path.
struct Fixture {
    test::TempFolder folder;
    std::string content = (folder / "fx").string();

    Fixture() {
        const auto run = test::run_program(KMDEV_PATH, {"heroine-fixture", content, "a"});
        EXPECT_EQ(run.exit_code, 0) << run.err;
    }

    // The heroine walking at frame 3, as the commands below pose her.
    PosedHeroine walking(i32 outfit) const {
        // The layer {"walk", 3, 1} is the same triple the commands receive as "walk:3:1", so both
        // sides pose the same figure.
        const HeroineModel heroine = load_heroine(fs::path(content) / "assets" / "arc", "a");
        PoseRequest request;
        request.layers = {{"walk", 3, 1}};
        request.outfit_block = outfit;
        // value() has the test fail if posing returns an error instead of a posed heroine.
        return pose_heroine(heroine, request, {}).value();
    }
};

test::RunResult kmdev(std::vector<std::string> args) {
    return test::run_program(KMDEV_PATH, std::move(args));
}

TEST(KmdevHeroineFixture, HoldsTheCameraContent) {
    const Fixture fx;
    const auto run = kmdev({"camera", fx.content, "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The fixture's camera preset 0 must print the same translation that kmdev_model_view_test
    // expects from write_camera_content.
    EXPECT_NE(run.out.find("\ntranslation -0.9806 0.0000 4.9029\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\nscroll=64,32\n")) << run.out;
}

TEST(KmdevHeroinePose, FramingAndDrawList) {
    const Fixture fx;
    const PosedHeroine posed = fx.walking(1);
    auto run = kmdev({"heroine-pose", fx.content, "a", "--outfit", "1", "--layer", "walk:3:1",
                      "--fit", "--draw-list", "--level", "4"});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // The framing at yaw pi, pitch 0, after the outline colours.
    const ModelView view = fit_view(posed.triangles, std::numbers::pi, 0, {});
    const std::string fit = fmt::format(
        "centre {:.4f} {:.4f} {:.4f}\nhalf_width {:.4f}\nhalf_height {:.4f}\n"
        "radius {:.4f}\n",
        view.centre[0], view.centre[1], view.centre[2], view.half_width, view.half_height,
        view.radius);
    const auto at = run.out.find("\ncentre ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // at + 1 skips the newline that find matched, so the comparison starts at "centre".
    EXPECT_EQ(run.out.substr(at + 1, fit.size()), fit);

    // Level 4: 48 vertices for each posed triangle, materials in order, those of alpha 0 or
    // without triangles left out.
    std::vector<u64> triangles(posed.materials.size());
    for (const ModelTriangle& t : posed.triangles) ++triangles.at(t.material);
    std::string ranges;
    u64 first = 0, drawn = 0;
    for (std::size_t m = 0; m < posed.materials.size(); ++m) {
        // Bits 16 to 20 of polygon_attributes are read as the alpha; a material is drawn only if
        // these are nonzero and it has triangles.
        const bool alpha = ((posed.materials[m].polygon_attributes >> 16) & 31) != 0;
        if (alpha && triangles[m] > 0) {
            ranges += fmt::format("range {} {} {}\n", m, first, 48 * triangles[m]);
            ++drawn;
        }
        // first advances for every material, drawn or not. For example, 2 triangles of material 0
        // give "range 0 0 96", an alpha-0 material 1 with 1 triangle moves first to 144, and 3
        // triangles of material 2 give "range 2 144 144".
        first += 48 * triangles[m];
    }
    // At least eight drawn ranges, so the comparison below cannot pass on an almost empty list.
    EXPECT_GE(drawn, 8u);
    ranges += fmt::format("vertices={}\n", 48 * posed.triangles.size());
    // The ranges must follow the framing block directly and end the output.
    EXPECT_TRUE(run.out.ends_with(fit + ranges)) << run.out;

    // Without a level the list is flat: 3 vertices a triangle.
    run = kmdev(
        {"heroine-pose", fx.content, "a", "--outfit", "1", "--layer", "walk:3:1", "--draw-list"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(fmt::format("\nvertices={}\n", 3 * posed.triangles.size())))
        << run.out;

    struct Failure {
        std::vector<std::string> args;
        std::string err;
    };
    const Failure failures[] = {
        {{"--draw-list", "--level", "0"}, "the level is a whole number from 1 to 16\n"},
        {{"--draw-list", "--level", "17"}, "the level is a whole number from 1 to 16\n"},
        {{"--level", "4"}, "usage: kmdev heroine-pose "},  // a level needs --draw-list
    };
    // Each refusal must exit with 1, write nothing to stdout and start stderr with the expected
    // text.
    for (const Failure& f : failures) {
        std::vector<std::string> args = {"heroine-pose", fx.content, "a"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1) << f.err;
        EXPECT_EQ(run.out, "") << f.err;
        EXPECT_TRUE(run.err.starts_with(f.err)) << run.err;
    }
}

Rgba pixel(const Rgba8Image& image, std::uint32_t x, std::uint32_t y) {
    // Row-major RGBA8, four bytes a pixel. size_t{y} widens before the multiply, so y · width
    // cannot wrap in 32 bits. Coordinates are not checked.
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.bytes[at], image.bytes[at + 1], image.bytes[at + 2], image.bytes[at + 3]};
}

// A BGR555 colour as the renderer writes it into an 8-bit target.
Rgba colour_of(u16 c) {
    // Each 5-bit channel is scaled by 255/31 and rounded: 31 gives 255 and 16 gives 132 (131.6
    // rounded). Red sits in the low bits.
    const auto channel = [](int v) { return static_cast<int>(std::lround(v / 31.0 * 255)); };
    return {channel(c & 31), channel((c >> 5) & 31), channel((c >> 10) & 31), 255};
}

// All four channels, alpha included, may differ by at most 1, to absorb rounding in the renderer.
bool near(const Rgba& a, const Rgba& b) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(a[i] - b[i]) > 1) return false;
    return true;
}

TEST(KmdevHeroineRender, DrawsTheFramedHeroineOutlined) {
    const Fixture fx;
    const std::string png = (fx.folder / "a.png").string();
    // No --outfit is passed here, and the outline colours are compared with walking(0) below.
    auto run = kmdev({"heroine-render", fx.content, "a", png, "--look", "soft-s", "--size",
                      "300x400", "--layer", "walk:3:1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("adapter: ")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n300x400\n")) << run.out;
    const auto image = read_png(png);
    ASSERT_TRUE(image) << image.error().text;
    ASSERT_EQ(std::pair(image->width, image->height), std::pair(300u, 400u));

    // The background in the corners; every row's first and last pixel of the figure has one of
    // her outline colours.
    const Rgba background{46, 46, 58, 255};
    for (const auto& [x, y] : {std::pair{0u, 0u}, {299u, 0u}, {0u, 399u}, {299u, 399u}})
        EXPECT_EQ(pixel(*image, x, y), background) << x << ", " << y;
    const PosedHeroine posed = fx.walking(0);
    const auto outline = [&](const Rgba& c) {
        return std::ranges::any_of(posed.outline, [&](u16 o) { return near(c, colour_of(o)); });
    };
    std::size_t rows = 0;
    for (std::uint32_t y = 0; y < 400; ++y) {
        std::vector<std::uint32_t> figure;
        for (std::uint32_t x = 0; x < 300; ++x)
            if (pixel(*image, x, y) != background) figure.push_back(x);
        if (figure.empty()) continue;
        ++rows;
        // The leftmost and rightmost non-background pixels of each row must be outline colours, so
        // the figure is outlined on both sides on every row it covers.
        EXPECT_TRUE(outline(pixel(*image, figure.front(), y))) << "row " << y;
        EXPECT_TRUE(outline(pixel(*image, figure.back(), y))) << "row " << y;
    }
    // More than 100 of the 400 rows must hold figure pixels, so the row checks are not vacuous.
    EXPECT_GT(rows, 100u);
}

TEST(KmdevHeroineRender, BackdropFadePresetAndRefusals) {
    const Fixture fx;
    const std::string png = (fx.folder / "b.png").string();
    const std::string backdrop = (fx.folder / "backdrop.png").string();
    Bytes blue;
    // Six pixels for the 3×2 backdrop, all the same opaque blue.
    for (int i = 0; i < 6; ++i) blue.insert(blue.end(), {20, 40, 200, 255});
    ASSERT_TRUE(write_file_whole(backdrop, encode_png_rgba8(3, 2, blue).value()));

    const std::vector<std::string> base = {"heroine-render", fx.content, "a",      png,
                                           "--look",         "clean",    "--size", "40x30"};
    const auto render = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with("\n40x30\n")) << run.out;
        return read_png(png).value();
    };
    // With a backdrop the corner shows the backdrop colour instead of the default background.
    EXPECT_EQ(pixel(render({"--backdrop", backdrop}), 0, 0), (Rgba{20, 40, 200, 255}));
    // A fade of 1 turns every pixel opaque black, backdrop and figure alike.
    const Rgba8Image black = render({"--backdrop", backdrop, "--fade", "1"});
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 0; x < 40; ++x)
            ASSERT_EQ(pixel(black, x, y), (Rgba{0, 0, 0, 255})) << x << ", " << y;
    // Through the fixture's preset that looks at her: the whole figure inside the picture (some
    // tenth of it), each row of it outlined at both ends.
    const Rgba8Image seen =
        render({"--preset", std::to_string(test::heroine_camera_preset), "--outfit", "1"});
    const Rgba background{46, 46, 58, 255};
    const PosedHeroine posed = fx.walking(1);
    const auto outline = [&](const Rgba& c) {
        return std::ranges::any_of(posed.outline, [&](u16 o) { return near(c, colour_of(o)); });
    };
    std::size_t figure = 0;
    for (std::uint32_t y = 0; y < 30; ++y) {
        std::vector<std::uint32_t> row;
        for (std::uint32_t x = 0; x < 40; ++x)
            if (pixel(seen, x, y) != background) row.push_back(x);
        if (row.empty()) continue;
        figure += row.size();
        // The figure must not touch the left or right edge, so it is framed inside the 40-pixel
        // width.
        EXPECT_GT(row.front(), 0u) << "row " << y;
        EXPECT_LT(row.back(), 39u) << "row " << y;
        EXPECT_TRUE(outline(pixel(seen, row.front(), y))) << "row " << y;
        EXPECT_TRUE(outline(pixel(seen, row.back(), y))) << "row " << y;
    }
    // Here the bound is more than 60 figure pixels out of 1200.
    EXPECT_GT(figure, 40u * 30 / 20);
    EXPECT_EQ(pixel(seen, 0, 0), background);
    EXPECT_EQ(pixel(seen, 39, 29), background);

    struct Failure {
        std::vector<std::string> args;
        std::string err;
    };
    const Failure failures[] = {
        {{"--look", "Soft", "--size", "4x4"}, "unknown look Soft\n"},
        {{"--look", "soft", "--size", "4x4", "--preset", "7"}, "no preset 7\n"},
        {{"--look", "soft", "--size", "4x4", "--backdrop", "none.png"}, "none.png: "},
        {{"--look", "soft", "--size", "0x4"}, "usage: kmdev heroine-render CONTENT PREFIX OUT.png"},
        {{"--look", "soft"}, "usage: kmdev heroine-render "},
        {{"--size", "4x4"}, "usage: kmdev heroine-render "},
    };
    // The file is removed first, so the check at the end shows that no refused run wrote an image.
    std::filesystem::remove(png);
    for (const Failure& f : failures) {
        std::vector<std::string> args = {"heroine-render", fx.content, "a", png};
        args.insert(args.end(), f.args.begin(), f.args.end());
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1) << f.err;
        EXPECT_EQ(run.out, "") << f.err;
        EXPECT_TRUE(run.err.starts_with(f.err)) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(png));
}

}  // namespace
}  // namespace km::model
