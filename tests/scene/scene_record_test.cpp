/*
 * Checks that read_scene_record turns parsed JSON into a SceneRecord only when its required
 * members have the right kinds. It also checks that PhaseSource gives each frame's phase either
 * from a record's phase string or from a fixed four-frame cycle.
 */
#include <gtest/gtest.h>

#include "scene/scene_record.hpp"

namespace km::scene {
namespace {

// Parses the text, and if parsing fails still reads an empty Json, so the reader's answer to a
// value that is not an object is tested too.
std::optional<SceneRecord> record_of(const std::string& text) {
    const auto json = parse_json(text);
    EXPECT_TRUE(json) << text;
    return read_scene_record(json.value_or(Json()));
}

TEST(SceneRecord, ReadsAWholeRecord) {
    const auto record = record_of(
        R"({"frames": [-7, 1.5], "phases": "0122", "script_start_update": 12,
            "releases": [5, "x", 7, 1.5, 9223372036854775808, -3], "prev_preset": 4294967295})");
    ASSERT_TRUE(record);
    // Only the first frame is kept. Releases drop a string, a fraction and 2^63, which is past
    // i64. The preset 4294967295 keeps its low 32 bits and becomes -1.
    EXPECT_EQ(*record, (SceneRecord{-7, "0122", 12, {5, 7, -3}, -1}));
}

TEST(SceneRecord, MembersThatMakeTheRecordAbsentOrChangeIt) {
    const std::string rest = R"("phases": "012", "script_start_update": 0, "releases": [])";
    struct Case {
        std::string text;
        std::optional<i64> first_frame;  // none: no record
        std::optional<i32> preset = std::nullopt;
    };
    // A record needs an integer first frame within i64, a string of phases, a start update that is
    // not -1 and an array of releases. A preset that is not an integer is left out, but the record
    // is kept. 4294967298 wraps to 2.
    const Case cases[] = {
        {R"({"frames": [3], )" + rest + "}", 3},
        {R"({"frames": [], )" + rest + "}", std::nullopt},
        {R"({"frames": [1.5], )" + rest + "}", std::nullopt},
        {R"({"frames": [9223372036854775808], )" + rest + "}", std::nullopt},
        {R"({"frames": [9223372036854775807], )" + rest + "}", 9223372036854775807},
        {R"({"frames": ["3"], )" + rest + "}", std::nullopt},
        {R"({"frames": 3, )" + rest + "}", std::nullopt},
        {R"({)" + rest + "}", std::nullopt},
        {R"({"frames": [3], "phases": 12, "script_start_update": 0, "releases": []})",
         std::nullopt},
        {R"({"frames": [3], "phases": "", "script_start_update": -1, "releases": []})",
         std::nullopt},
        {R"({"frames": [3], "phases": "", "script_start_update": 0})", std::nullopt},
        {R"({"frames": [3], "phases": "", "script_start_update": 0, "releases": {}})",
         std::nullopt},
        {R"({"frames": [3], )" + rest + R"(, "prev_preset": 2})", 3, 2},
        {R"({"frames": [3], )" + rest + R"(, "prev_preset": -2})", 3, -2},
        {R"({"frames": [3], )" + rest + R"(, "prev_preset": 4294967298})", 3, 2},
        {R"({"frames": [3], )" + rest + R"(, "prev_preset": 2.0})", 3},
        {R"({"frames": [3], )" + rest + R"(, "prev_preset": null})", 3},
        {R"([3])", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto record = record_of(c.text);
        ASSERT_EQ(record.has_value(), c.first_frame.has_value()) << c.text;
        if (!record) continue;
        EXPECT_EQ(record->first_frame, *c.first_frame) << c.text;
        EXPECT_EQ(record->previous_preset, c.preset) << c.text;
    }
}

TEST(SceneRecord, PhasesComeFromTheRecordInsideItsFrames) {
    const PhaseSource cycle;
    // With no record, the phase follows 0, 1, 2, 2 by the frame modulo 4, rounded down for
    // negatives: -1 gives remainder 3, so phase 2.
    const std::pair<i64, u8> defaults[] = {{0, 0}, {1, 1},  {2, 2},  {3, 2},
                                           {4, 0}, {-1, 2}, {-4, 0}, {1001, 1}};
    for (const auto& [frame, phase] : defaults) EXPECT_EQ(cycle.phase(frame), phase) << frame;

    const PhaseSource recorded(SceneRecord{100, "012"});
    // Frames 100 to 102 read the string. Frames 98, 99, 103 and 104 fall back to the cycle, which
    // gives 2, 2, 2 and 0.
    const std::pair<i64, u8> phases[] = {{98, 2},  {99, 2},  {100, 0}, {101, 1},
                                         {102, 2}, {103, 2}, {104, 0}};
    for (const auto& [frame, phase] : phases) EXPECT_EQ(recorded.phase(frame), phase) << frame;

    // Digits are not checked: a byte gives its distance from "0".
    EXPECT_EQ(PhaseSource(SceneRecord{0, "9/"}).phase(0), 9);
    EXPECT_EQ(PhaseSource(SceneRecord{0, "9/"}).phase(1), 255);
    // Frames far from a first frame near the ends of the range.
    const PhaseSource early(SceneRecord{INT64_MIN, "1"});
    EXPECT_EQ(early.phase(INT64_MIN), 1);
    EXPECT_EQ(early.phase(INT64_MAX), 2);
}

}  // namespace
}  // namespace km::scene
