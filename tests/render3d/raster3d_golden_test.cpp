#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "render3d/image_png.hpp"

// `kmdev render3d` against images checked by hand, for small scenes in tests/render3d/golden:
// "shapes" (a Gouraud quad, a repeating checker texture, a toon triangle, a translucent
// triangle, edge marking) and "perspective" (a receding textured floor, a decal quad, the
// alpha test dropping one translucent quad and keeping another).

namespace km {
namespace {

const fs::path kGolden = fs::path(TEST_SOURCE_DIR) / "render3d" / "golden";

fs::path scratch() {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "scratch" / "render3d" / "golden";
    fs::create_directories(dir);
    return dir;
}

int kmdev(const std::string& arguments, const fs::path& out) {
    const std::string command =
        std::string(KMDEV_PATH) + " " + arguments + " > " + out.string() + " 2>&1";
    return std::system(command.c_str());
}

TEST(Raster3dGolden, ScenesAtScalesOneToThreeWithAndWithoutAntiAliasing) {
    const fs::path dir = scratch();
    for (const char* scene : {"shapes", "perspective"}) {
        for (const int scale : {1, 2, 3}) {
            for (const bool aa : {false, true}) {
                const std::string name = fmt::format("{}_s{}{}", scene, scale, aa ? "_aa" : "");
                SCOPED_TRACE(name);
                const fs::path out = dir / (name + ".png");
                ASSERT_EQ(kmdev(fmt::format("render3d {} {} --scale {}{}",
                                            (kGolden / (std::string(scene) + ".json")).string(),
                                            out.string(), scale, aa ? " --aa" : ""),
                                dir / (name + ".txt")),
                          0);
                EXPECT_EQ(read_text_file(dir / (name + ".txt")).value(),
                          fmt::format("{} x {}\n", 256 * scale, 192 * scale));
                const auto got = read_png(out);
                const auto want = read_png(kGolden / (name + ".png"));
                ASSERT_TRUE(got && want);
                ASSERT_EQ(got->width, want->width);
                ASSERT_EQ(got->height, want->height);
                EXPECT_TRUE(got->bytes == want->bytes);
            }
        }
    }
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
