/*
 * Tests loading the motion tables from the shared scene content, what loaded tables report about
 * lengths and visibility tracks, and the errors of a bad load. The fixture supplies the content
 * folder and image each test reads. Some tests rewrite files under that folder, so tables loaded
 * before a change are compared with tables loaded after it. The last test runs the kmdev tool's
 * motion command as a separate process and checks the line it prints for each update.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "scene/sim/motion.hpp"
#include "support/motion_fixture.hpp"
#include "support/nitro_anim_writer.hpp"
#include "support/nitro_writer.hpp"
#include "support/run.hpp"
#include "support/scene_content_test.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

namespace fs = std::filesystem;

// Writes the bytes unchanged through the string-based file helper, one char per byte.
void put(const fs::path& path, const test::Data& bytes) {
    test::write_test_file(path, std::string(bytes.begin(), bytes.end()));
}

// Builds a BCA0 file holding one joint animation named `animation` with `frames` frames; a record
// whose bundle holds it reports that frame count as its length.
test::Data body_file(const std::string& animation, std::uint16_t frames) {
    return test::nitro3d_file(
        "BCA0", {test::jnt0_block({test::JointAnimationPlan{animation, frames, {}, {}, {}}})});
}

// Keeps the tracks' order; the result is dereferenced as a container, so an empty set gives an
// empty list.
std::vector<std::string> track_names(const VisibilityTracks& tracks) {
    std::vector<std::string> names;
    for (const NitroVisAnimation& track : *tracks) names.push_back(track.name);
    return names;
}

class MotionFiles : public test::SceneContentTest {};

TEST_F(MotionFiles, LoadsTheFixture) {
    const auto tables = load_motion_tables(content, image);
    ASSERT_TRUE(tables) << tables.error().text;
    ASSERT_EQ(tables->records.size(), test::fixture_motion_records);
    EXPECT_EQ(tables->records[1], (MotionRecord{"stand", 1, 0, 3}));
    EXPECT_EQ(tables->records[4], (MotionRecord{"sit_down", 3, 4, 1}));
    // Four header bytes, then 36 bytes per motion: 3 labels of 3 heroines, 4 bytes each.
    EXPECT_EQ(tables->block_table.size(), 4u + 36u * test::fixture_motion_count);
    for (std::size_t kind = 0; kind < family_kinds; ++kind)
        EXPECT_EQ(tables->family_lengths[kind], test::fixture_family_lengths[kind]);
    for (u32 v = 0; v < eye_map_entries; ++v) EXPECT_EQ(tables->eye_map[v], test::fixture_eye(v));

    // walk (the heroine's 24 frames), stand, wave_in, wave_loop; sit_down has no bundle.
    const std::vector<u32> lengths{24, 6, 3, 4, 1};
    for (i32 r = 0; r < static_cast<i32>(lengths.size()); ++r)
        EXPECT_EQ(motion_length(*tables, r), lengths[static_cast<std::size_t>(r)]) << r;
    // Record 10 reports one frame, the length given when no animation is found for a record, as
    // for sit_down above.
    EXPECT_EQ(motion_length(*tables, 10), 1u);
    EXPECT_EQ(track_names(visibility_tracks(*tables, 0)),
              (std::vector<std::string>{"body", "lhand", "rhand", "eye00"}));
    EXPECT_TRUE(visibility_tracks(*tables, 1)->empty());
    EXPECT_TRUE(visibility_tracks(*tables, -1)->empty());

    // The walk from the scene's first request: the left hand shows shape 2 (joint 5); in frames
    // 0-11 the eye track's first eye node is 6, in frames 12-23 node 1.
    MotionState state;
    // The blend of 15 does not count on the first request: the update switches to motion 0 at
    // once, at frame 0.
    start_motion(state, *tables, 0, 15);
    motion_update(state, *tables);
    EXPECT_EQ(visible_node(state, *tables, "lhand", 3, false), 2u);
    EXPECT_EQ(visible_node(state, *tables, "rhand", 3, false), std::nullopt);
    EXPECT_EQ(visible_node(state, *tables, "eye00", 0, true), 6u);
    // Twelve end-of-update steps move slot 0 to frame 12, into the half where node 1 shows.
    for (int u = 0; u < 12; ++u) advance_layers(state, *tables);
    EXPECT_EQ(visible_node(state, *tables, "eye00", 0, true), 1u);
}

TEST_F(MotionFiles, FailuresAreCachedToo) {
    const auto tables = load_motion_tables(content, image);
    ASSERT_TRUE(tables) << tables.error().text;
    ASSERT_EQ(tables->records[4].bundle, 3u);
    EXPECT_EQ(motion_length(*tables, 4), 1u);
    EXPECT_TRUE(visibility_tracks(*tables, 4)->empty());

    // The bundles appear: the tables keep what they found, fresh tables read them. Record 5's
    // bundle has its entry but no "sit_loop_body".
    const fs::path animations = content / "assets/arc/async3d.arc";
    put(animations / "0003.bin",
        test::named_bundle({{"sit_down.nsbca", body_file("sit_down_body", 9)},
                            {"sit_loop.nsbca", body_file("sit_loop_arm", 5)}}));
    // Only the names matter below: "sit_down_eye00" is reported as "eye00", while "sit_downeye"
    // (no underscore after the stem) and "other_lhand" (another stem) keep their full names.
    const std::vector<test::VisAnimationPlan> tracks{{"sit_down_eye00", 9, 8, std::nullopt, {1}},
                                                     {"sit_downeye", 9, 8, std::nullopt, {1}},
                                                     {"other_lhand", 9, 8, std::nullopt, {1}}};
    put(animations / "0552.bin",
        test::named_bundle(
            {{"sit_down.nsbva", test::nitro3d_file("BVA0", {test::vis0_block(tracks)})}}));
    EXPECT_EQ(motion_length(*tables, 4), 1u);
    EXPECT_TRUE(visibility_tracks(*tables, 4)->empty());

    const auto fresh = load_motion_tables(content, image);
    ASSERT_TRUE(fresh) << fresh.error().text;
    // Length 9 comes from "sit_down_body" in bundle 3; record 5 finds only "sit_loop_arm", so it
    // stays at one frame.
    EXPECT_EQ(motion_length(*fresh, 4), 9u);
    EXPECT_EQ(motion_length(*fresh, 5), 1u);
    EXPECT_EQ(track_names(visibility_tracks(*fresh, 4)),
              (std::vector<std::string>{"eye00", "sit_downeye", "other_lhand"}));
}

TEST_F(MotionFiles, LoadingErrors) {
    const fs::path table = content / "engine/motion_table.json";
    const fs::path keys = content / "assets/arc/tm_model_block_base.arc/0101.bin";
    // Each case writes the motion table or leaves it out, restores the key table or not, then
    // expects the load to fail with an error text starting with `error`.
    struct Case {
        const char* what;
        std::string motion_table;  // empty: no file
        bool key_table;
        std::string error;
    };
    const Case cases[] = {
        {"no motion table", "", true, table.string() + ": could not open the file"},
        {"no records", R"({"record": []})", true, "motion_table records"},
        {"records not an array", R"({"records": 3})", true, "motion_table records"},
        {"bad JSON", R"({"records": [})", true, "line 1, column "},
        {"no key table", R"({"records": []})", false,
         "motion key table: " + keys.string() + ": could not open the file"},
    };
    // The key table is read before the loop because every case removes it first.
    const Bytes key_bytes = read_file(keys).value();
    for (const Case& c : cases) {
        // Both files are removed first so no case inherits the files of the case before it.
        fs::remove(table);
        fs::remove(keys);
        if (!c.motion_table.empty()) test::write_test_file(table, c.motion_table);
        if (c.key_table) put(keys, key_bytes);
        const auto tables = load_motion_tables(content, image);
        ASSERT_FALSE(tables) << c.what;
        // A prefix match, so the bad-JSON case need not pin the column number.
        EXPECT_TRUE(tables.error().text.starts_with(c.error))
            << c.what << ": " << tables.error().text;
    }
}

// Runs the kmdev binary whose path the build supplies as KMDEV_PATH, returning its exit code and
// output streams.
test::RunResult kmdev(const std::vector<std::string>& args) {
    return test::run_program(KMDEV_PATH, args);
}

TEST_F(MotionFiles, KmdevMotion) {
    // Motion 11 is "stand" (6 frames), motion 12 "wave_in" (3 frames, then its loop), another
    // family: the cross-fade starts at update 4 and ends at update 19.
    const auto run = kmdev({"motion", content.string(), "--request", "0:11", "--request", "4:12:15",
                            "--updates", "24"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> lines;
    // Splits stdout at each newline; every line is expected to end with one.
    for (std::size_t at = 0; at < run.out.size();) {
        const auto end = run.out.find('\n', at);
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 24u);
    // A line reads as the current record, its kind, the three weights, then a record:frame pair
    // for each channel.
    EXPECT_EQ(lines[0], "1 0 (4096,0,0) 1:1");
    EXPECT_EQ(lines[3], "1 0 (4096,0,0) 1:4");
    // Update 4 switches to record 2 while record 1 stays in the second slot with the whole weight;
    // the new layer gains nothing until step 6.
    EXPECT_EQ(lines[4], "2 2 (0,4096,0) 2:1 1:5");
    EXPECT_EQ(lines[5], "2 2 (0,4096,0) 2:2 1:6");
    EXPECT_EQ(lines[9], "2 2 (0,4096,0) 2:3 1:6");
    // Step 6 of 15 gives the 744 and 3352 shares; both layers hold their last frames, 3 of wave_in
    // and 6 of stand.
    EXPECT_EQ(lines[10], "2 2 (744,3352,0) 2:3 1:6");
    EXPECT_EQ(lines[18], "2 2 (4096,0,0) 2:3 1:6");
    EXPECT_EQ(lines[19], "2 2 (4096,0,0) 2:3");
    // The intro has ended: the loop plays, times out at once (timeout 0) and plays to its end.
    EXPECT_EQ(lines[20], "3 2 (4096,0,0) 3:1");
    EXPECT_EQ(lines[23], "3 2 (4096,0,0) 3:4");

    // Without the motion table the command exits with 1 and prints the load error on stderr.
    fs::remove(content / "engine/motion_table.json");
    const auto missing = kmdev({"motion", content.string(), "--updates", "1"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err,
              (content / "engine/motion_table.json").string() + ": could not open the file\n");

    // Each list breaks the command line: no --updates, --updates twice, a request without a
    // motion, a blend that is not a number, a fourth request field, or --updates with no value.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"motion", content.string()},
          {"motion", content.string(), "--updates", "2", "--updates", "3"},
          {"motion", content.string(), "--request", "1", "--updates", "2"},
          {"motion", content.string(), "--request", "1:2:x", "--updates", "2"},
          {"motion", content.string(), "--request", "1:2:3:4", "--updates", "2"},
          {"motion", content.string(), "--updates"}}) {
        const auto refused = kmdev(bad);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(refused.err.starts_with("usage: kmdev motion")) << refused.err;
    }
}

}  // namespace
}  // namespace km::scene
