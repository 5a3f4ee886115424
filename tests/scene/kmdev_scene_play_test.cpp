// kmdev scene-play on the scene fixture: the frames, updates and effects of one second of the
// heroine scene, and its pictures drawn on the machine's Vulkan driver.

#include <gtest/gtest.h>

#include "kmdev_scene_folder.hpp"
#include "render3d/image_png.hpp"
#include "scene/player.hpp"

namespace km {
namespace {

class KmdevScenePlay : public KmdevSceneFolder {};

TEST_F(KmdevScenePlay, OneSecondOfTheFixtureScene) {
    const auto run =
        kmdev({"scene-play", content, "0xa0000001", "--seconds", "1", "--prefixes", "abc"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The music at the start, the voice four updates after its command.
    EXPECT_EQ(run.out, "60 frames, 15 updates\n0 bgm 3 fade 30\n16 voice start 0\n");

    // At 30 pictures a second of half a second: 30 frames, 8 updates.
    const auto half = kmdev({"scene-play", content, "0xa0000001", "--seconds", "0.5", "--fps", "30",
                             "--prefixes", "abc", "--look", "clean"});
    ASSERT_EQ(half.exit_code, 0) << half.err;
    EXPECT_TRUE(half.out.starts_with("30 frames, 8 updates\n")) << half.out;
}

TEST_F(KmdevScenePlay, PicturesShowTheHeroine) {
    const std::string out = (dir / "pictures").string();
    const auto run = kmdev({"scene-play", content, "0xa0000001", "--seconds", "0.75", "--prefixes",
                            "abc", "--size", "48x64", "--png", out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (int k = 1; k <= 45; ++k)
        EXPECT_TRUE(std::filesystem::exists(out + fmt::format("/{}.png", k))) << k;
    EXPECT_FALSE(std::filesystem::exists(out + "/46.png"));

    // The first picture is black under the fade; the last shows her in front of the sky, above
    // the subtitle.
    const auto first = read_png(out + "/1.png");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(std::ranges::all_of(
        first->bytes, [&, i = 0](u8 v) mutable { return i++ % 4 == 3 ? v == 255 : v == 0; }));
    const auto last = read_png(out + "/45.png");
    ASSERT_TRUE(last) << last.error().text;
    ASSERT_EQ(last->width, 48u);
    ASSERT_EQ(last->height, 64u);
    const RgbaImage sky = scene::sky_gradient(48, 64);
    u64 heroine = 0;
    for (std::size_t i = 0; i < 32 * 48 * 4; i += 4)
        if (!std::equal(sky.pixels.begin() + static_cast<std::ptrdiff_t>(i),
                        sky.pixels.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        last->bytes.begin() + static_cast<std::ptrdiff_t>(i)))
            ++heroine;
    EXPECT_GT(heroine, 20u);
}

TEST_F(KmdevScenePlay, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"0xa1000000", "--seconds", "1"}, "event a1000000 names no heroine\n"},
        {{"0xa0000001"}, "usage: kmdev scene-play "},
        {{"0xa0000001", "--seconds", "inf"}, "usage: kmdev scene-play "},
        {{"0xa0000001", "--seconds", "1", "--fps", "0"}, "usage: kmdev scene-play "},
        {{"0xa0000001", "--seconds", "1", "--size", "0x4"}, "usage: kmdev scene-play "},
        {{"0xa0000001", "--seconds", "1", "--prefixes", "abc", "--look", "Soft-s"},
         "unknown look Soft-s\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"scene-play", content};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = kmdev(args);
        EXPECT_EQ(run.exit_code, 1) << c.err;
        EXPECT_EQ(run.out, "") << c.err;
        EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    }
}

}  // namespace
}  // namespace km
