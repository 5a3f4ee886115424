/*
 * Runs kmdev scene-record on hand-written record files and scene-rules on the scene fixture,
 * comparing each output whole. The fixture's rule tables from scene_rule_tables are checked at
 * compile time to hold the thresholds that the expected outputs are traced from. Bad inputs must
 * exit with 1.
 */
#include <gtest/gtest.h>

#include "content/bytes.hpp"
#include "platform/files.hpp"
#include "support/machine_fixture.hpp"
#include "support/run.hpp"
#include "support/scene_rule_tables.hpp"
#include "support/temp_folder.hpp"

namespace km {
namespace {

// Defined here as well, since this file builds its own folders instead of using the shared
// fixture.
test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

TEST(KmdevScene, RecordPhases) {
    test::TempFolder dir;
    test::write_test_file(dir / "record.json",
                          R"({"frames": [100, 101], "phases": "012", "script_start_update": 3,
                              "releases": []})");
    // The range 98..104 includes both ends, giving seven phases. The recorded frames 100 and 101
    // show phases 0 and 1, frames 102 and 103 show 2, and frame 104 shows 0 again, while frames 98
    // and 99 show 2.
    const auto run = kmdev({"scene-record", (dir / "record.json").string(), "--frames", "98..104"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "2 2 0 1 2 2 0\n");

    test::write_test_file(dir / "empty.json", R"({"frames": [], "phases": "012",
        "script_start_update": 3, "releases": []})");
    // An empty frames list is refused with no output.
    const auto none = kmdev({"scene-record", (dir / "empty.json").string(), "--frames", "0..1"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "no record\n");
}

TEST(KmdevScene, RulesOnTheSceneFixture) {
    test::TempFolder dir;
    const auto fixture = kmdev({"fixture-scene", (dir / "scene").string()});
    ASSERT_EQ(fixture.exit_code, 0) << fixture.err;
    const std::string content = (dir / "scene").string();

    // Month 6 lies in (t1, t2] = (5, 8]: row 2, whose thresholds 4, 18, 21 put hour 18 in phase 2
    // and season 2. Hour 18 is not below h3 = 18 but below h4 = 21: hour phase 4. Block 500 is
    // keyed by entries 10 and 20 (offsets 7 and 9): the first one counts.
    static_assert(test::fixture_month_thresholds[1] == 5 && test::fixture_month_thresholds[2] == 8);
    static_assert(test::fixture_hour_rows[2][1] == 18 && test::fixture_hour_rows[2][2] == 21);
    static_assert(test::fixture_hour_thresholds[3] == 18 && test::fixture_hour_thresholds[4] == 21);
    static_assert(test::fixture_block_offset(10) == 7);
    const auto run = kmdev(
        {"scene-rules", content, "--month", "6", "--hour", "18", "--block", "500", "--level", "5"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "day_phase_by_month=2\nday_phase_by_hour=4\nseason_of_month=2\n"
              "block_file_number=7\nvolume_step=35\nvolume_attenuation=-213\n");

    // Month -1 is not above t0 = 2: row 0 (6, 16, 19), hour 3 in phase 0 and below h5 = 5.
    // Entry 147 keys 1147, but the table has only 147 entries.
    const auto other =
        kmdev({"scene-rules", content, "--month", "-1", "--hour", "3", "--block", "1147"});
    ASSERT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.out,
              "day_phase_by_month=0\nday_phase_by_hour=5\nseason_of_month=0\n"
              "block_file_number=none\n");

    // A static image ending at 0x2101D00.
    test::cut_static_image(dir / "scene", 0x2101D00 - 0x2000000);
    const auto cut = kmdev({"scene-rules", content, "--month", "6", "--hour", "18"});
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_EQ(cut.out, "");
    EXPECT_EQ(cut.err, "address 0x2101d00 outside the static image\n");

    // A missing --hour, a level of 256, a negative hour and a repeated --hour are all refused. A
    // month of -1 was accepted above.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"scene-rules", content, "--month", "6"},
          {"scene-rules", content, "--month", "6", "--hour", "18", "--level", "256"},
          {"scene-rules", content, "--month", "6", "--hour", "-1"},
          {"scene-rules", content, "--month", "6", "--hour", "1", "--hour", "2"}}) {
        const auto refused = kmdev(bad);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(refused.err.starts_with("usage: kmdev scene-rules")) << refused.err;
    }
}

}  // namespace
}  // namespace km
