// Lip sync: peaks of a clip, the passed-peak count, the mouth shapes over a clip, the tables,
// and `kmdev lipsync`.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "scene/sim/lipsync.hpp"
#include "support/run.hpp"
#include "support/scene_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

using Shapes = std::vector<i32>;

// Sixteen entries, 100 through 115, so any shape a test sees tells which index was picked: 108 is
// index 8. The fixture test below checks that the loaded table equals this one.
const MouthShapeTable table{100, 101, 102, 103, 104, 105, 106, 107,
                            108, 109, 110, 111, 112, 113, 114, 115};

// Peaks and optional authored shapes for play; the defaults are a threshold of 1000 and a hold of
// 60 updates.
struct Clip {
    std::vector<u32> peaks;
    Bytes shapes;
    i32 threshold = 1000;
    i32 hold = 60;
};

// The clip started at frame 0 and stepped on `updates` update frames 1, 5, 9, ..., the
// speaking time added before each step as a scene adds it.
std::vector<Shapes> play(const Clip& clip, int updates) {
    // Threshold and hold are set before restart_lipsync, which keeps them, as
    // RestartKeepsThresholdAndHold shows.
    LipSyncState state;
    state.threshold = clip.threshold;
    state.hold = clip.hold;
    restart_lipsync(state, clip.shapes, clip.peaks, 0);
    // Starts empty so that the first add_speaking_time call has no earlier frame; the call is
    // given it on every step.
    std::optional<i64> last_seen;
    std::vector<Shapes> steps;
    for (int i = 0; i < updates; ++i) {
        const i64 frame = 1 + 4 * i;
        add_speaking_time(state, last_seen, frame);
        steps.push_back(lipsync_step(state, frame, table));
    }
    return steps;
}

std::vector<u32> repeated(std::size_t count, u32 peak) {
    return std::vector<u32>(count, peak);
}

TEST(LipSync, PassedPeaksAgreeWithPython) {
    // The Python one-liner prints the expected count for diffs 1 through 10000. For example, a
    // diff of 13 gives 3 plus int(10 * 0.8357...), which is 3 + 8 = 11. The test needs
    // /usr/bin/python3.
    const auto run = test::run_program(
        "/usr/bin/python3",
        {"-c",
         "print(' '.join(str(min(d, 3) + max(0, int((d - 3) * 0.8357556317393245)))"
         " for d in range(1, 10001)))"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream in(run.out);
    i64 diff = 1;
    for (i64 expected = 0; in >> expected; ++diff)
        ASSERT_EQ(lipsync_passed_peaks(diff), expected) << "diff " << diff;
    // Reaching 10001 proves that all 10000 numbers were read and compared, not just a prefix.
    EXPECT_EQ(diff, 10001);
}

// The cases imply a chunk of 640 samples. A length of 1000 holds one chunk, 1280 holds two, and
// 639 holds none. Only indices divisible by 5 count, and a peak is the largest absolute value, so
// -32768 gives 32768 and -5 at 650 gives 5.
TEST(LipSync, ChunkPeaksLookAtEveryFifthSampleOfWholeChunks) {
    struct Case {
        std::size_t length;
        std::vector<std::pair<std::size_t, i16>> samples;
        std::vector<u32> peaks;
    };
    const Case cases[] = {
        {1000, {{5, -32768}}, {32768}},     // the 360-sample tail is dropped
        {1000, {{0, 7}, {3, 30000}}, {7}},  // sample 3 is not looked at
        {1000, {{700, 9000}}, {0}},         // nor is the tail
        {1280, {{635, 100}, {639, 9999}, {650, -5}}, {100, 5}},
        {639, {{0, 400}}, {}},
    };
    for (const Case& c : cases) {
        std::vector<i16> samples(c.length, 0);
        for (const auto& [at, value] : c.samples) samples[at] = value;
        EXPECT_EQ(chunk_peaks(samples, voice_chunk_samples), c.peaks) << c.length;
    }
}

TEST(LipSync, ClipsWithoutLoudSpeechRestAndEndWithTheirTime) {
    struct Case {
        const char* name;
        Clip clip;
        std::vector<Shapes> steps;
    };
    const Case cases[] = {
        {"no peaks", {{}, {}}, {{5}, {}, {}, {}, {}}},
        // Updates see peaks 0, 1-3, 4; the clip's 100 ms have passed at frame 13.
        {"below the threshold", {{500, 10, 999, 0, 300}, {1, 2}}, {{5}, {5}, {5}, {5}, {}}},
        // Peaks of 0 are no speech at all: nothing until the time of 10 peaks has passed.
        {"silent", {repeated(10, 0), {}}, {{}, {}, {}, {5}, {}}},
    };
    // Five updates at frames 1, 5, 9, 13 and 17; an empty vector is an update with no shape.
    for (const Case& c : cases) EXPECT_EQ(play(c.clip, 5), c.steps) << c.name;

    // Every peak has passed at frame 3, but not the clip's 60 ms.
    LipSyncState state;
    // Steps are taken directly here, at frames 3 and 4, without add_speaking_time.
    restart_lipsync(state, {}, {0, 0, 0}, 0);
    EXPECT_EQ(lipsync_step(state, 3, table), Shapes{});
    EXPECT_TRUE(state.active);
    EXPECT_EQ(lipsync_step(state, 4, table), Shapes{5});
    EXPECT_FALSE(state.active);
}

TEST(LipSync, LoudSpeechWithoutShapesTakesTableShapesAfterEachHold) {
    std::vector<Shapes> expected;
    for (const i32 entry : {108, 108, 109, 109, 110}) {
        for (int i = 0; i < 60; ++i) expected.push_back({5});
        expected.push_back({entry});
    }
    // 305 updates are five rounds of 60 held updates plus one shape. Loud peaks start at 108 and
    // move on every second shape.
    EXPECT_EQ(play({repeated(2000, 2000), {}}, 305), expected);

    // Peaks below 94 use the table's first half; with hold 0 every update takes a shape.
    EXPECT_EQ(play({repeated(200, 50), {}, 10, 0}, 16), (std::vector<Shapes>{{100},
                                                                             {100},
                                                                             {101},
                                                                             {101},
                                                                             {102},
                                                                             {102},
                                                                             {103},
                                                                             {103},
                                                                             {104},
                                                                             {104},
                                                                             {105},
                                                                             {105},
                                                                             {106},
                                                                             {106},
                                                                             {100},
                                                                             {100}}));
}

TEST(LipSync, RotationStartsOverAfterQuietUpdatesAndAtAThousand) {
    // Update 4 sees only peaks 8-10, all 0.
    std::vector<u32> peaks = repeated(40, 2000);
    for (std::size_t i = 8; i <= 10; ++i) peaks[i] = 0;
    // The quiet fourth update gives no shape, and the next one starts over at 108.
    EXPECT_EQ(play({peaks, {}, 1000, 0}, 5), (std::vector<Shapes>{{108}, {108}, {109}, {}, {108}}));

    const std::vector<Shapes> long_run = play({repeated(5000, 2000), {}, 1000, 0}, 1001);
    // 999 updates in pairs over seven entries lands on entry 2 of the cycle, 110; wrapping at 1000
    // gives 108.
    EXPECT_EQ(long_run[999], Shapes{110});   // rotation 999
    EXPECT_EQ(long_run[1000], Shapes{108});  // 1,000 wrapped to 0
}

TEST(LipSync, AuthoredShapesFollowTheSpeakingTime) {
    struct Case {
        const char* name;
        Clip clip;
        std::vector<Shapes> steps;
    };
    std::vector<u32> pause = repeated(16, 2000);
    // Peaks 1 through 7 fall below the threshold of 1000.
    for (std::size_t i = 1; i <= 7; ++i) pause[i] = 500;
    const Case cases[] = {
        // Speaking time 0, 4, 8 of 8 peaks; the last reaches the end.
        {"to the end", {repeated(8, 2000), {1, 2, 3, 4}}, {{1}, {3}, {4, 5}, {}}},
        // The update after a quiet one adds no time: 0, 4, 4, 8 of 16 peaks.
        {"pause", {pause, {10, 11, 12, 13, 14, 15, 16, 17}}, {{10}, {5}, {5}, {12}, {14}}},
        // An authored 5 falls back to the hold and the table.
        {"resting shape",
         {repeated(100, 2000), {5}, 1000, 1},
         {{5}, {108}, {5}, {108}, {5}, {109}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(play(c.clip, static_cast<int>(c.steps.size())), c.steps) << c.name;
}

// Restart resets every field except threshold and hold: peak_count comes from the three peaks,
// start_frame from the last argument, last_peak becomes -1, and loud becomes false while active
// becomes true.
TEST(LipSync, RestartKeepsThresholdAndHold) {
    LipSyncState state;
    state.threshold = 7;
    state.hold = 3;
    state.position = 9;
    state.rotation = 5;
    state.hold_count = 2;
    state.loud = true;
    state.last_peak = 4;
    restart_lipsync(state, {1, 2}, {10, 20, 30}, 41);
    EXPECT_EQ(state.threshold, 7);
    EXPECT_EQ(state.hold, 3);
    EXPECT_EQ(state.peak_count, 3);
    EXPECT_EQ(state.start_frame, 41);
    EXPECT_EQ(state.position, 0);
    EXPECT_EQ(state.rotation, 0);
    EXPECT_EQ(state.hold_count, 0);
    EXPECT_EQ(state.last_peak, -1);
    EXPECT_TRUE(state.active);
    EXPECT_FALSE(state.loud);
}

TEST(LipSync, TablesAndClipShapesOfTheFixture) {
    const test::TempFolder folder;
    test::write_scene_fixture(folder.path());
    const auto image = load_static_image(folder.path());
    ASSERT_TRUE(image) << image.error().text;
    const auto tables = load_lipsync_tables(folder.path(), *image);
    ASSERT_TRUE(tables) << tables.error().text;
    EXPECT_EQ(tables->shape_table, table);
    // Clips 1, 2 and 4 have no authored shapes.
    const std::vector<Bytes> clips = {{1, 5, 3, 0}, {}, {}, {2, 4}, {}};
    for (u32 clip = 0; clip < clips.size(); ++clip)
        EXPECT_EQ(lipsync_clip_shapes(*tables, clip), clips[clip]) << "clip " << clip;
    // An index past the last clip gives empty shapes, not an error.
    EXPECT_EQ(lipsync_clip_shapes(*tables, 0xFFFFFFFF), Bytes{});
}

TEST(LipSync, MissingFilesNameTheirPathInTheFolder) {
    const std::string missing =
        error_text(std::make_error_code(std::errc::no_such_file_or_directory));
    // Each name gets a fresh fixture, so only one file is missing per round. Both the loader's
    // error and the tool's stderr name the relative path followed by the system's error text.
    for (const char* name : {"assets/lipsync/lipsync_add.dat", "assets/lipsync/lipsync.dat"}) {
        const test::TempFolder folder;
        test::write_scene_fixture(folder.path());
        std::filesystem::remove(folder.path() / name);
        const auto image = load_static_image(folder.path());
        ASSERT_TRUE(image) << image.error().text;
        const auto tables = load_lipsync_tables(folder.path(), *image);
        ASSERT_FALSE(tables);
        EXPECT_EQ(tables.error().text, std::string(name) + ": " + missing);

        const auto run = test::run_program(
            KMDEV_PATH, {"lipsync", folder.path().string(), "--peaks", "", "--updates", "1"});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, std::string(name) + ": " + missing + "\n");
    }
}

TEST(LipSync, KmdevStepsAClipOnUpdateFrames) {
    const test::TempFolder folder;
    test::write_scene_fixture(folder.path());
    const std::string content = folder.path().string();
    struct Case {
        std::vector<std::string> options;
        const char* out;
    };
    // One line per update: the shapes, or - for none, then whether lip sync is still active. The
    // second and third cases match the "to the end" and hold-0 results of play.
    const Case cases[] = {
        {{"--peaks", "", "--updates", "1"}, "5 inactive\n"},
        {{"--peaks", "2000,2000,2000,2000,2000,2000,2000,2000", "--shapes", "1,2,3,4", "--updates",
          "4"},
         "1 active\n3 active\n4 5 inactive\n- inactive\n"},
        {{"--peaks", "50,50,50,50,50", "--threshold", "10", "--hold", "0", "--updates", "2"},
         "100 active\n100 active\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"lipsync", content};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = test::run_program(KMDEV_PATH, args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // options[1] is the --peaks value in every case, so it labels the failure.
        EXPECT_EQ(run.out, c.out) << c.options[1];
    }
}

}  // namespace
}  // namespace km::scene
