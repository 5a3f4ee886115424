/*
 * Runs kmdev's scene-text and backdrop subcommands on a scene fixture written fresh for each test,
 * and checks their printed lines, the PNG they write and their usage errors. The expected values
 * are derived from constants in the resource fixture header, so the checks follow the fixture
 * tables. Every bad argument list must exit with code 1 and begin its error with the subcommand's
 * usage line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "render3d/image_png.hpp"
#include "support/run.hpp"
#include "support/scene_resource_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

class KmdevResources : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto fixture = kmdev({"fixture-scene", content});
        ASSERT_EQ(fixture.exit_code, 0) << fixture.err;
    }

    test::TempFolder dir;
    std::string content = (dir / "scene").string();
};

TEST_F(KmdevResources, SceneText) {
    // Heroine 1 without a save: no form of address, no player names; the first title, the
    // heroines' names (group 1 entries 2, 0, 1) and their first nicknames (choice 0: entry 1).
    static_assert(test::fixture_heroine_name_entries == std::array<std::uint8_t, 3>{2, 0, 1});
    static_assert(test::fixture_nickname_entry(0) == 1);
    const auto run = kmdev({"scene-text", content, "--heroine", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "1 Mr.\n2 優\n3 Rinrin\n4 凛\n5 Maimai\n6 舞\n7 Yuuyuu\n");

    // Heroine 0 with a profile: the player's names, title 1, nickname choice 1 (entry 2).
    Bytes profile(121, 0);
    std::ranges::copy(std::string_view("Taro"), profile.begin() + 24);
    std::ranges::copy(std::string_view("Yamada"), profile.begin() + 8);
    profile[113] = 1;
    profile[114] = 1;
    profile[120] = 1;
    ASSERT_TRUE(write_file_whole(dir / "profile.bin", profile));
    const auto with_profile = kmdev(
        {"scene-text", content, "--heroine", "0", "--profile", (dir / "profile.bin").string()});
    ASSERT_EQ(with_profile.exit_code, 0) << with_profile.err;
    EXPECT_EQ(with_profile.out,
              "0 Taro\n1 Ms.\n2 優\n3 Boss\n4 凛\n5 Maimai\n6 舞\n7 Yuuyuu\n26 Taroくん\n"
              "27 Yamada\n28 Taro\n34 Boss\n");

    // A missing profile is an error whose message starts with the file's path.
    const auto no_profile =
        kmdev({"scene-text", content, "--heroine", "0", "--profile", (dir / "none.bin").string()});
    EXPECT_EQ(no_profile.exit_code, 1);
    EXPECT_TRUE(no_profile.err.starts_with((dir / "none.bin").string() + ": ")) << no_profile.err;
    // A missing heroine, heroine 3 and an extra positional argument are all usage errors.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"scene-text", content},
          {"scene-text", content, "--heroine", "3"},
          {"scene-text", content, content, "--heroine", "0"}}) {
        const auto refused = kmdev(bad);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(refused.err.starts_with("usage: kmdev scene-text")) << refused.err;
    }
}

TEST_F(KmdevResources, Backdrop) {
    // Event 0xA74C3400 is in no event file: the built-in number 142, whose record adds 30 in
    // spring; the first threshold of class 6 at least that large picks the file.
    const std::int64_t t = test::fixture_record_142_base + 30;
    const auto& thresholds = test::fixture_class6_thresholds;
    // The position of that threshold in the class 6 list, which the tool must report as the index.
    const auto index = std::ranges::find_if(thresholds, [&](std::uint32_t v) { return v >= t; }) -
                       thresholds.begin();
    const std::string png = (dir / "bd.png").string();
    const auto run =
        kmdev({"backdrop", content, "0xa74c3400", "--month", "4", "--period", "0", "--png", png});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("archive {} index {} number 142 threshold {}\n",
                                   test::fixture_backdrop_archives[5], index, t));
    const auto image = read_png(png);
    ASSERT_TRUE(image) << image.error().text;
    EXPECT_EQ(image->width, 384u);
    EXPECT_EQ(image->height, 256u);

    // An event id with no backdrop prints "none" and writes no PNG.
    const auto none = kmdev({"backdrop", content, "0xa44c3400", "--month", "4", "--period", "0",
                             "--png", (dir / "none.png").string()});
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "none\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "none.png"));

    // A missing --period, period 3, a non-numeric event id and no event id at all are all usage
    // errors.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"backdrop", content, "0xa74c3400", "--month", "4"},
          {"backdrop", content, "0xa74c3400", "--month", "4", "--period", "3"},
          {"backdrop", content, "event", "--month", "4", "--period", "0"},
          {"backdrop", content, "--month", "4", "--period", "0"}}) {
        const auto refused = kmdev(bad);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(refused.err.starts_with("usage: kmdev backdrop")) << refused.err;
    }
}

}  // namespace
}  // namespace km
