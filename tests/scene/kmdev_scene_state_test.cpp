#include <gtest/gtest.h>

#include <sstream>

#include "kmdev_scene_folder.hpp"
#include "support/event_scripts.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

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

class KmdevSceneState : public KmdevSceneFolder {};

TEST_F(KmdevSceneState, SceneInputsOfTheFixtureScene) {
    const auto run =
        kmdev({"scene-inputs", content, "0xa0000001", "--frames", "40", "--prefixes", "abc"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = words_by_line(run.out);
    ASSERT_EQ(lines.size(), 10u) << run.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_GE(lines[i].size(), 9u) << run.out;
        EXPECT_EQ(lines[i][0], std::to_string(4 * i));  // frame
        EXPECT_EQ(lines[i][1], std::to_string(i));      // update
        // The camera preset the event before the scene set last.
        EXPECT_EQ(lines[i][7], std::to_string(test::scene_previous_preset));
    }
    // Black until the fade-in, which counts six sub-steps and then reaches clear.
    EXPECT_EQ(lines[0][2], "-65536");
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
    EXPECT_EQ(no_heroine.exit_code, 1);
    EXPECT_EQ(no_heroine.out, "");
    EXPECT_EQ(no_heroine.err, "event id names no heroine\n");

    // Without prefixes the heroine's model archives cannot be named.
    const auto no_prefixes = kmdev({"scene-inputs", content, "0xa0000001", "--frames", "4"});
    EXPECT_EQ(no_prefixes.exit_code, 1);
    EXPECT_NE(no_prefixes.err.find("_block3d_00.arc"), std::string::npos) << no_prefixes.err;

    EXPECT_EQ(kmdev({"scene-inputs", content, "0xa0000001", "--prefixes", "ab"}).exit_code, 1);
}

}  // namespace
}  // namespace km
