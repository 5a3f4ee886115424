/*
 * Checks the `kmdev render3d` tool's output against the in-process rasteriser and against stored
 * images. Each test runs the tool through the shell, then compares the size line it prints and the
 * PNG it writes. The golden scenes must match byte for byte at scales 1 to 3, with and without
 * `--aa`. A generated character scene drawn by the tool must match `rasterise_polygons` plus a 2 x
 * 2 `downsample_framebuffer`. A scale of 0 must make the tool exit with a non-zero status and
 * print its error message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "render3d/raster3d.hpp"
#include "support/scene3d_gen.hpp"

// `kmdev render3d` against images checked by hand, for small scenes in tests/render3d/golden:
// "shapes" (a Gouraud quad, a repeating checker texture, a toon triangle, a translucent
// triangle, edge marking) and "floor" (a receding textured floor, a decal quad, the
// alpha test dropping one translucent quad and keeping another).

namespace km {
namespace {

const fs::path kGolden = fs::path(TEST_SOURCE_DIR) / "render3d" / "golden";

// The directory is created if absent but never emptied, so all three tests share it and files from
// earlier runs stay there.
fs::path scratch() {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / "render3d" / "golden";
    fs::create_directories(dir);
    return dir;
}

// Standard output and standard error both go to `out`, so the text checks read the tool's results
// and its error messages alike.
int kmdev(const std::string& arguments, const fs::path& out) {
    const std::string command =
        std::string(KMDEV_PATH) + " " + arguments + " > " + out.string() + " 2>&1";
    return std::system(command.c_str());
}

TEST(Raster3dGolden, ScenesAtScalesOneToThreeWithAndWithoutAntiAliasing) {
    const fs::path dir = scratch();
    for (const char* scene : {"shapes", "floor"}) {
        for (const int scale : {1, 2, 3}) {
            for (const bool aa : {false, true}) {
                // For example "floor_s2_aa" for floor at scale 2 with anti-aliasing; the same name
                // picks the golden PNG.
                const std::string name = fmt::format("{}_s{}{}", scene, scale, aa ? "_aa" : "");
                SCOPED_TRACE(name);
                const fs::path out = dir / (name + ".png");
                ASSERT_EQ(kmdev(fmt::format("render3d {} {} --scale {}{}",
                                            (kGolden / (std::string(scene) + ".json")).string(),
                                            out.string(), scale, aa ? " --aa" : ""),
                                dir / (name + ".txt")),
                          0);
                // The size line ignores `--aa`: scale 3 prints "768 x 576" either way.
                EXPECT_EQ(read_text_file(dir / (name + ".txt")).value(),
                          fmt::format("{} x {}\n", 256 * scale, 192 * scale));
                const auto got = read_png(out);
                const auto want = read_png(kGolden / (name + ".png"));
                ASSERT_TRUE(got && want);
                ASSERT_EQ(got->width, want->width);
                ASSERT_EQ(got->height, want->height);
                // An exact comparison with no tolerance, so any one-step change in a channel
                // fails.
                EXPECT_TRUE(got->bytes == want->bytes);
            }
        }
    }
}

// A generated scene written as JSON and drawn by the tool comes out as drawn in process.
TEST(Raster3dGolden, GeneratedSceneThroughTheTool) {
    const fs::path dir = scratch();
    const test::Scene3d scene = test::make_character_scene(3);
    ASSERT_TRUE(
        write_file_whole(dir / "character.json", std::string_view(test::scene3d_json(scene))));
    ASSERT_EQ(kmdev(fmt::format("render3d {} {} --scale 2 --aa", (dir / "character.json").string(),
                                (dir / "character.png").string()),
                    dir / "character.txt"),
              0);
    RenderOptions options;
    options.outline_width = 2;
    // A 1024 x 768 framebuffer reduced 2 x 2 gives the 512 x 384 image the tool writes for
    // `--scale 2 --aa`.
    Framebuffer fb = new_framebuffer(1024, 0, 768, options);
    const RasterInputs inputs{{scene.disp3dcnt, scene.clear_color, scene.alpha_test_ref,
                               scene.edge_color, scene.toon_table},
                              {scene.tex_image, scene.tex_palette}};
    rasterise_polygons(fb, inputs, scene.list);
    const auto pixels = downsample_framebuffer(fb, 2).pixels;
    const auto png = read_png(dir / "character.png");
    ASSERT_TRUE(png);
    ASSERT_EQ(png->bytes.size(), pixels.size() * 4);
    std::size_t mismatches = 0, drawn = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Each 5-bit channel is widened by c * 255 / 31 with truncation (16 becomes 131), and
        // alpha is 255 only where bit 15 marks the pixel drawn.
        const std::uint8_t want[4] = {static_cast<std::uint8_t>((pixels[i] & 31) * 255 / 31),
                                      static_cast<std::uint8_t>((pixels[i] >> 5 & 31) * 255 / 31),
                                      static_cast<std::uint8_t>((pixels[i] >> 10 & 31) * 255 / 31),
                                      static_cast<std::uint8_t>(pixels[i] & 0x8000 ? 255 : 0)};
        mismatches += std::memcmp(want, &png->bytes[i * 4], 4) != 0;
        drawn += (pixels[i] & 0x8000) != 0;
    }
    EXPECT_EQ(mismatches, 0u);
    // Requiring over 10000 drawn pixels keeps a blank frame from passing the comparison.
    EXPECT_GT(drawn, 10000u);
}

TEST(Raster3dGolden, RejectsABadScale) {
    const fs::path dir = scratch();
    const std::string scene = (kGolden / "shapes.json").string();
    EXPECT_NE(
        kmdev("render3d " + scene + " " + (dir / "x.png").string() + " --scale 0", dir / "bad.txt"),
        0);
    EXPECT_EQ(read_text_file(dir / "bad.txt").value(), "invalid scale: 0\n");
}

}  // namespace
}  // namespace km
