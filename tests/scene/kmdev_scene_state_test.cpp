/*
 * Runs the developer tool's scene-inputs, scene-new and subtitle commands as child processes on
 * the fixture folder that the KmdevSceneFolder base writes in SetUp, then checks their exit codes,
 * standard output and error text. The scene-inputs output is split into words per line by
 * words_by_line, so a test can address a column by its index. The scene-new and subtitle outputs
 * are compared whole or by exact fields. Refused inputs must exit with 1, and some of those checks
 * also require empty output or an exact error line.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "kmdev_scene_folder.hpp"
#include "render3d/image_png.hpp"
#include "support/event_scripts.hpp"
#include "support/scene_resource_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// Splits at newlines, then splits each line at whitespace. Every line read by getline adds one
// entry, even an empty one, so lines.size() is the number of output lines; a final newline does
// not add an empty entry.
std::vector<std::vector<std::string>> words_by_line(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        lines.emplace_back();
        for (std::string word; words >> word;) lines.back().push_back(word);
    }
    return lines;
}

// Its own fixture name for these tests, sharing the folder set-up of the base.
class KmdevSceneState : public KmdevSceneFolder {};

TEST_F(KmdevSceneState, SceneInputsOfTheFixtureScene) {
    // Forty frames give one line per update, at frames 0, 4, ..., 36 with updates 0 to 9, which
    // the loop checks as 4*i and i.
    const auto run =
        kmdev({"scene-inputs", content, "0xa0000001", "--frames", "40", "--prefixes", "abc"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = words_by_line(run.out);
    ASSERT_EQ(lines.size(), 10u) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Nine words are needed so that index 8, read from lines[0] below, exists on every line.
        ASSERT_GE(lines[i].size(), 9u) << run.out;
        EXPECT_EQ(lines[i][0], std::to_string(4 * i));  // frame
        EXPECT_EQ(lines[i][1], std::to_string(i));      // update
        // The camera preset the event before the scene set last.
        EXPECT_EQ(lines[i][7], std::to_string(test::scene_previous_preset));
    }
    // Black until the fade-in, which counts six sub-steps and then reaches clear.
    EXPECT_EQ(lines[0][2], "-65536");
    // Column 2 holds -65536 at update 0, no longer holds it by update 3, and is 0 by update 9.
    EXPECT_NE(lines[3][2], "-65536");
    EXPECT_EQ(lines[5][3], "0");
    EXPECT_EQ(lines[9][2], "0");
    // The voice started at update 4 moves the mouth; the actor stands.
    EXPECT_NE(lines[4][4], "5");
    EXPECT_EQ(lines[0][8], "stand:1:4096");
}

TEST_F(KmdevSceneState, SceneInputsWithARecordAndErrors) {
    // The record starts the scene at frame 101 with the preset it saw, without running the
    // event before; frames 101 and 105 are updates (phases 0 1 2 2 0 1).
    test::write_test_file(dir / "record.json",
                          R"({"frames": [101], "phases": "012201", "script_start_update": 0,
                              "releases": [], "prev_preset": 0})");
    // With six frames from the recorded start at 101, only frames 101 and 105 print lines. The
    // second is update 1. Column 7 shows the record's prev_preset of 0, not the fixture's preset.
    const auto run = kmdev({"scene-inputs", content, "0xa0000001", "--frames", "6", "--record",
                            (dir / "record.json").string(), "--prefixes", "abc", "--random", "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = words_by_line(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0][0], "101");
    EXPECT_EQ(lines[1][0], "105");
    EXPECT_EQ(lines[1][1], "1");
    EXPECT_EQ(lines[0][7], "0");

    const auto no_heroine =
        kmdev({"scene-inputs", content, "0x10000001", "--frames", "40", "--prefixes", "abc"});
    // This error line carries no event number, unlike the scene-new refusal below.
    EXPECT_EQ(no_heroine.exit_code, 1);
    EXPECT_EQ(no_heroine.out, "");
    EXPECT_EQ(no_heroine.err, "event id names no heroine\n");

    // Without prefixes the heroine's model archives cannot be named.
    const auto no_prefixes = kmdev({"scene-inputs", content, "0xa0000001", "--frames", "4"});
    EXPECT_EQ(no_prefixes.exit_code, 1);
    // The message must name a file ending in _block3d_00.arc; the full text is not checked.
    EXPECT_NE(no_prefixes.err.find("_block3d_00.arc"), std::string::npos) << no_prefixes.err;

    // This call gives a two-letter --prefixes and also leaves out --frames; only the exit code is
    // checked.
    EXPECT_EQ(kmdev({"scene-inputs", content, "0xa0000001", "--prefixes", "ab"}).exit_code, 1);
}

TEST_F(KmdevSceneState, SceneNew) {
    const auto none = kmdev({"scene-new", content, "0xa1000000"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    // The event id is printed in hex without the 0x prefix.
    EXPECT_EQ(none.err, "event a1000000 names no heroine\n");

    const auto run = kmdev({"scene-new", content, "0xa0000001", "--prefixes", "abc"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Without --name, each key line carries a default name. With --name Kai, as in the next run,
    // each carries Kai, and key 26 adds the same suffix in both cases.
    EXPECT_EQ(run.out,
              "heroine 0\nprefix a\npresets 3\npreset 1\nbackdrop none\nlift 0\n"
              "key 0 あなた\nkey 26 あなたくん\nkey 27 あなた\nkey 28 あなた\n");

    // Backdrop 142 in spring: bg_town's third file (threshold 60530).
    const auto backdrop =
        kmdev({"scene-new", content, fmt::format("{:#x}", test::fixture_event_in_second),
               "--prefixes", "aaa", "--name", "Kai", "--month", "4", "--hour", "20", "--answers",
               "2,1", "--look", "clean"});
    ASSERT_EQ(backdrop.exit_code, 0) << backdrop.err;
    EXPECT_EQ(backdrop.out,
              "heroine 0\nprefix a\npresets 3\npreset -1\nbackdrop bg_town 2\nlift 0\n"
              "key 0 Kai\nkey 26 Kaiくん\nkey 27 Kai\nkey 28 Kai\n");

    const auto look =
        kmdev({"scene-new", content, "0xa0000001", "--prefixes", "abc", "--look", "Soft-s"});
    EXPECT_EQ(look.exit_code, 1);
    EXPECT_EQ(look.err, "unknown look Soft-s\n");
    // This call also leaves out --prefixes, so only the exit code is checked.
    EXPECT_EQ(kmdev({"scene-new", content, "0xa0000001", "--answers", "1,x"}).exit_code, 1);
}

TEST_F(KmdevSceneState, Subtitle) {
    const std::string font = content + "/assets/test_font/LC12_UTF8_R90.NFTR";
    const std::string out = (dir / "s.png").string();
    const auto run = kmdev({"subtitle", font, "--size", "1080x1920", "--name", "N", "--text", "T",
                            "--revealed", "9", out});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The printed bounds are the subtitle box's edges in the 1080x1920 picture.
    EXPECT_EQ(run.out, "top=1393 bottom=1853 left=43 right=1036 scale=8 border=4\n");
    const auto image = read_png(out);
    ASSERT_TRUE(image) << image.error().text;
    ASSERT_EQ(image->width, 1080u);
    ASSERT_EQ(image->height, 1920u);
    // Reads one RGBA pixel from the row-major image at byte (y * width + x) * 4, computed in 64
    // bits.
    const auto pixel = [&](u32 x, u32 y) {
        const u8* p = image->bytes.data() + (u64{y} * image->width + x) * 4;
        return std::array<u8, 4>{p[0], p[1], p[2], p[3]};
    };
    constexpr std::array<u8, 4> box{0, 190, 215, 230};
    EXPECT_EQ(pixel(43, 1393), box);
    EXPECT_NE(pixel(43, 1853), box);
    // The box colour is at rows 1393 through 1852 but not at 1853, so the printed bottom is the
    // first row below the box.
    EXPECT_EQ(pixel(43, 1852), box);

    // A size with no height, "10" instead of "10x10", is refused.
    EXPECT_EQ(
        kmdev({"subtitle", font, "--size", "10", "--text", "T", "--revealed", "1", out}).exit_code,
        1);
    // A font path that does not exist is refused.
    EXPECT_EQ(kmdev({"subtitle", content + "/none.nftr", "--size", "10x10", "--text", "T",
                     "--revealed", "1", out})
                  .exit_code,
              1);
}

}  // namespace
}  // namespace km
