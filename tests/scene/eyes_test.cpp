// Eyes and blinking: the blink cycle, the transitions and the tables, and `kmdev eyes`.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "scene/scene_image.hpp"
#include "scene/sim/eyes.hpp"
#include "support/machine_fixture.hpp"
#include "support/run.hpp"
#include "support/scene_fixture.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

// Mood row m holds 10 (m mod 2) + c in column c, and the closed eye 50 in column 2. Eye e's
// column is 17 - e. The closing pair is 50, 51.
EyeTables small_tables(i8 blink_interval) {
    // Each row gets 18 cells, so the 46 mood rows make 828 cells, the same count the image table
    // in TablesAreSignedBytesOfTheImage must supply; row 3 column 4 is 10 + 4 = 14 and row 45
    // column 17 is 10 + 17 = 27, as CellLookupByMoodRow expects.
    EyeTables tables;
    // Every blink index gets the same interval, so the cycle length in
    // BlinkCycleTimesTheOpenEyeByTheInterval does not depend on which blink comes next.
    tables.blink_intervals.fill(blink_interval);
    tables.special_intervals = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (int m = 0; m < 46; ++m)
        for (int c = 0; c < 18; ++c)
            tables.cells.push_back(static_cast<i8>(c == 2 ? 50 : 10 * (m % 2) + c));
    // The map is reversed: eye 0 uses column 17, whose row-0 cell is 17 (the constant k), and eye
    // 9 uses column 8, whose row-9 cell is 18.
    for (int e = 0; e < 18; ++e)
        tables.columns[static_cast<std::size_t>(e)] = static_cast<i8>(17 - e);
    tables.closing = {50, 51};
    return tables;
}

// A scene's start with the first transition moving to `eye`, run until the eye blinks.
EyeState blinking(const EyeTables& tables, i32 eye, i32 mood) {
    // No random state is passed, so mood 26 holds fall back to drawing from state 1 and set the
    // notice, as MoodTwentySixHoldsDrawFromStateOneWithoutARandomState checks.
    EyeState state = start_eye_state(tables, std::nullopt);
    state.target_eye = eye;
    // Four updates finish the first transition, matching the four transition lines the kmdev
    // timeline prints before its first blink cycle.
    for (int i = 0; i < 4; ++i) eye_step(state, tables, mood);
    EXPECT_EQ(state.mode, eye_mode_blinking);
    EXPECT_EQ(state.eye, eye);
    return state;
}

// Steps the eye `updates` times at one fixed mood and records the cell shown after each step, so
// an expected list's length is also its update count.
std::vector<i32> cells(EyeState& state, const EyeTables& tables, i32 mood, int updates) {
    std::vector<i32> shown;
    for (int i = 0; i < updates; ++i) {
        eye_step(state, tables, mood);
        shown.push_back(state.cell);
    }
    return shown;
}

// Eye 0 in row 0: open (the eye number as column), closed, and its column's cell.
constexpr i32 o = 0, c = 50, k = 17;

TEST(Eyes, BlinkCycleTimesTheOpenEyeByTheInterval) {
    struct Case {
        i32 mood;
        i8 interval;
        std::vector<i32> cells;
    };
    // Each run starts a blink on its first update; the open eye lasts n + 2 updates, or about
    // half as long in mood 24.
    const Case cases[] = {
        {0, 3, {o, c, k, o, o, o, o, o, c, k}},
        {0, 0, {o, c, k, o, o, c, k}},
        {0, 10, {o, c, k, o, o, o, o, o, o, o, o, o, o, o, o, c}},
        {24, 3, {o, c, k, o, o, o, c, k}},
        {24, 10, {o, c, k, o, o, o, o, o, o, o, c}},
        {24, 0, {o, c, k, o, o, c}},
        {26, 3, {o, c, k, o, o, o, o, o, c}},  // blink index 0: no hold
    };
    // Mood 0 with interval 3 traces as o c k, then five open cells (3 + 2), then c k; with
    // interval 0 the open stretch is just two cells.
    for (const Case& t : cases) {
        const EyeTables tables = small_tables(t.interval);
        EyeState state = blinking(tables, 0, t.mood);
        // A timer below zero makes the very next update begin a blink, which is why every expected
        // list starts o, c, k.
        state.blink_timer = -1;
        EXPECT_EQ(cells(state, tables, t.mood, static_cast<int>(t.cells.size())), t.cells)
            << "mood " << t.mood << ", interval " << int{t.interval};
        // The eye stays in the blinking mode for the whole run; no case falls back into a
        // transition.
        EXPECT_EQ(state.mode, eye_mode_blinking);
        // Mood 26's second blink (index 1) draws a hold.
        EXPECT_EQ(state.notice.has_value(), t.mood == 26);
    }
}

TEST(Eyes, HeldBlinkKeepsTheEyeClosedTwoUpdatesLongerThanTheHold) {
    const EyeTables tables = small_tables(5);
    for (const i32 hold : {1, 3, 7}) {
        EyeState state = blinking(tables, 0, 0);
        // With phase 1 the first update already counts as inside the blink, so closed cells come
        // at once instead of an open one.
        state.blink_phase = 1;  // the blink has just started
        state.hold = hold;
        // Hold 3 expects c c c c c k o over 7 updates: three held closed cells, the two ordinary
        // closed updates, the column cell, then the open eye.
        std::vector<i32> expected(static_cast<std::size_t>(hold + 2), c);
        expected.push_back(k);
        expected.push_back(o);
        EXPECT_EQ(cells(state, tables, 0, hold + 4), expected) << "hold " << hold;
        // The hold is used up by the end of the blink, so a later blink is not held again.
        EXPECT_EQ(state.hold, 0);
    }
}

TEST(Eyes, SpecialLooksShowTwoUpdatesAndNeverInMoodMinusOne) {
    // Row 9 is odd, so its open cell is 10 + 9 = 19 and its column cell is 10 + 8 = 18; row -1 is
    // the one where the special cell 1 never appears.
    const EyeTables tables = small_tables(20);
    // Eye 9: open cell = column 9, its own column 8; row 9 adds 10. Mood 9 gives the special
    // cell 1, which the transition to eye 9 allowed.
    struct Case {
        i32 mood;
        std::vector<i32> cells;
    };
    const Case cases[] = {
        {9, {19, 19, 1, 1, 19, c, 18, 19, 19, 19, 1, 1, 19}},
        {-1, {9, 9, 9, c, 8, 9, 9, 9, 9, 9, 9, 9, 9}},
    };
    for (const Case& t : cases) {
        // Both cases start from the eye already blinking at eye 9, so any cell other than the
        // open, closed and column cells comes from a special look.
        EyeState state = blinking(tables, 9, t.mood);
        EXPECT_EQ(cells(state, tables, t.mood, static_cast<int>(t.cells.size())), t.cells)
            << "mood " << t.mood;
        EXPECT_EQ(state.mode, eye_mode_blinking) << "mood " << t.mood;
    }
}

TEST(Eyes, EyesTenAndElevenNeverChangeByThemselves) {
    // Interval 0 in mood 24 blinks another eye about every three updates (o o c in the first
    // test), so 60 unchanged updates show eyes 10 and 11 never blink.
    const EyeTables tables = small_tables(0);
    for (const i32 eye : {10, 11}) {
        EyeState state = blinking(tables, eye, 24);
        // Row 24 is even, so the cell is just the column number: eye 10 shows 7 and eye 11 shows
        // 6.
        const i32 column_cell = 17 - eye;
        EXPECT_EQ(state.cell, column_cell);
        for (int i = 0; i < 60; ++i) {
            eye_step(state, tables, 24);
            ASSERT_EQ(state.cell, column_cell) << "eye " << eye << ", update " << i;
            ASSERT_EQ(state.blink_phase, 0u);
            ASSERT_EQ(state.mode, eye_mode_blinking);
        }
    }
}

TEST(Eyes, CellOutsideTheEyesCellsStartsATransitionToTheSameEye) {
    const EyeTables tables = small_tables(30);
    for (const i32 eye : {0, 9}) {
        EyeState state = blinking(tables, eye, 0);
        // Mood 1 moves the open eye to row 1, whose cells the eye has not gathered.
        eye_step(state, tables, 1);
        // Row 1 is odd, so the open cell becomes 10 + eye, e.g. 19 for eye 9, which is outside the
        // row-0 cells gathered before.
        EXPECT_EQ(state.cell, 10 + eye);
        EXPECT_EQ(state.mode, eye_mode_mood);
        EXPECT_EQ(state.transition_step, 0u);
        EXPECT_EQ(state.target_eye, eye);

        // After the restarted transition the eye shows open, open, closed, then its row-1 column
        // cell 10 + (17 - eye), e.g. 27 for eye 0.
        EXPECT_EQ(cells(state, tables, 1, 4), (std::vector<i32>{10 + eye, 10 + eye, c, 27 - eye}));
        EXPECT_EQ(state.mode, eye_mode_blinking);
        // The gathered cells are the open cell, the column cell and the closing pair 50 and 51,
        // all taken from row 1.
        EXPECT_EQ(state.allowed_cells, (std::vector<i32>{10 + eye, 27 - eye, 50, 51}));
    }
}

TEST(Eyes, MotionTargets) {
    struct Case {
        u32 mode;
        i32 eye;
        u32 mode_after;
        i32 target_after;
    };
    // From blinking, eyes 12 and 14 both move to target 2 and eye 5 targets itself; eye 3 equals
    // the current eye so nothing changes; in mood mode the target 7 stays.
    const Case cases[] = {
        {eye_mode_blinking, 12, eye_mode_motion, 2}, {eye_mode_blinking, 14, eye_mode_motion, 2},
        {eye_mode_blinking, 5, eye_mode_motion, 5},  {eye_mode_blinking, 3, eye_mode_blinking, 3},
        {eye_mode_mood, 5, eye_mode_mood, 7},
    };
    for (const Case& t : cases) {
        EyeState state;
        state.eye = 3;
        state.mode = t.mode;
        state.target_eye = 7;
        state.transition_step = 2;
        set_eye_target(state, t.eye);
        EXPECT_EQ(state.mode, t.mode_after) << t.eye;
        EXPECT_EQ(state.target_eye, t.target_after) << t.eye;
        // The transition step restarts at 0 only when the mode actually changes; otherwise the
        // step 2 set above is kept.
        EXPECT_EQ(state.transition_step, t.mode_after == t.mode ? 2u : 0u) << t.eye;
    }
}

TEST(Eyes, CellLookupByMoodRow) {
    const EyeTables tables = small_tables(0);
    // Mood -1 gives the plain column number, the same as row 0 in these tables; column 18 or row
    // -2 fall outside and give -1.
    EXPECT_EQ(lookup_eye_cell(tables, 4, -1), 4);
    EXPECT_EQ(lookup_eye_cell(tables, 4, 3), 14);
    EXPECT_EQ(lookup_eye_cell(tables, 17, 45), 27);
    EXPECT_EQ(lookup_eye_cell(tables, 18, 45), -1);  // past the table
    EXPECT_EQ(lookup_eye_cell(tables, 4, -2), -1);   // before it
}

// The game's generator from state 1, as Python computes it with 64-bit wrapping.
std::vector<u64> python_holds(int draws) {
    // (s >> 32) is below 2^32, so multiplying by 30 and shifting right 32 gives 0 to 29, and
    // adding 45 puts each hold in 45 to 74; each line prints the hold then the new state.
    const std::string script =
        "s = 1\n"
        "for _ in range(" +
        std::to_string(draws) +
        "):\n"
        "    s = (s * 0x5D588B656C078965 + 2531011) % 2**64\n"
        "    print(((s >> 32) * 30 >> 32) + 45, s)\n";
    const auto run = test::run_program("/usr/bin/python3", {"-c", script});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<u64> values;
    std::istringstream in(run.out);
    // Values arrive in print order, alternating hold and state, so index 0 and 2 are holds and 1
    // and 3 are states.
    for (u64 v = 0; in >> v;) values.push_back(v);
    return values;
}

TEST(Eyes, MoodTwentySixHoldsDrawFromStateOneWithoutARandomState) {
    const std::vector<u64> oracle = python_holds(2);  // hold, state, hold, state
    ASSERT_EQ(oracle.size(), 4u);
    const EyeTables tables = small_tables(0);
    EyeState state = blinking(tables, 0, 26);
    // Index 1 makes the next blink the first one that draws a hold in mood 26.
    state.blink_index = 1;
    state.blink_timer = -1;
    std::vector<i32> holds;
    std::vector<u64> states;
    // A blink starts when the phase reads 1; the loop stops after three such starts, with 400
    // updates as a bound.
    for (int i = 0; i < 400 && holds.size() < 3; ++i) {
        eye_step(state, tables, 26);
        if (state.blink_phase == 1) {
            holds.push_back(state.hold);
            states.push_back(state.random_state.value_or(0));
        }
    }
    // Blink indexes 1 and 2 draw; index 3 does not.
    EXPECT_EQ(holds,
              (std::vector<i32>{static_cast<i32>(oracle[0]), static_cast<i32>(oracle[2]), 0}));
    // The third blink has index 3 and draws nothing, so its state is still the one left by the
    // second draw.
    EXPECT_EQ(states, (std::vector<u64>{oracle[1], oracle[3], oracle[3]}));
    EXPECT_GE(holds[0], 45);
    EXPECT_LE(holds[0], 74);
    EXPECT_EQ(state.notice, std::string(eye_random_notice));

    // Starting from an explicit state 1 gives the same first hold as the unseeded run but sets no
    // notice.
    EyeState given = start_eye_state(tables, 1);
    given.mode = eye_mode_blinking;
    given.blink_index = 1;
    given.blink_timer = -1;
    eye_step(given, tables, 26);
    EXPECT_EQ(given.hold, static_cast<i32>(oracle[0]));
    EXPECT_FALSE(given.notice);
}

TEST(Eyes, TablesAreSignedBytesOfTheImage) {
    test::SyntheticContent content;
    // Bytes run 1 to 40, so each field's value gives its offset: closing at 0 and 1, columns at 2
    // to 20, blink intervals at 20 to 29 and special intervals at 30 to 39, with byte 20 shared.
    Bytes pair_and_columns(40);
    for (std::size_t i = 0; i < pair_and_columns.size(); ++i)
        pair_and_columns[i] = static_cast<u8>(i + 1);
    pair_and_columns[0] = 0xFF;   // closing -1
    pair_and_columns[20] = 0x80;  // blink interval 0, also column 18: -128
    content.put_bytes(0x2103540, pair_and_columns);
    // 828 bytes fill the 46 rows of 18 cells; the last byte 0xFE reads back as -2, which shows the
    // cells are signed.
    Bytes cell_table(828, 7);
    cell_table[827] = 0xFE;
    content.put_bytes(0x2127AE4, cell_table);

    const EyeTables tables = load_eye_tables(content.image());
    EXPECT_EQ(tables.closing, (std::array<i32, 2>{-1, 2}));
    EXPECT_EQ(tables.columns[0], 3);
    EXPECT_EQ(tables.columns[18], -128);
    EXPECT_EQ(tables.blink_intervals[0], -128);
    EXPECT_EQ(tables.blink_intervals[9], 30);
    EXPECT_EQ(tables.special_intervals[0], 31);
    EXPECT_EQ(tables.special_intervals[9], 40);
    ASSERT_EQ(tables.cells.size(), 828u);
    EXPECT_EQ(tables.cells[0], 7);
    EXPECT_EQ(tables.cells[827], -2);
    EXPECT_EQ(start_eye_state(tables, std::nullopt).cell, -1);
}

// The fixture's row 24 (mood 24): column c holds c, the closed eye 60; eye 0's column is 3.
// Blink intervals 5, 9, 3, 7, 4, 6; mood 24 counts down by 2.
TEST(Eyes, KmdevPrintsTheFixturesMoodTwentyFourTimeline) {
    const test::TempFolder folder;
    test::write_scene_fixture(folder.path());
    const auto run = test::run_program(
        KMDEV_PATH, {"eyes", folder.path().string(), "--mood", "24", "--updates", "40"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Three closed-cell updates and then eye 0's column cell 3 finish the first transition before
    // the blink cycles begin.
    const char* const transition[] = {"60 0 2 0", "60 0 2 0", "60 0 2 0", "3 0 0 0"};
    // Blink timer 1 left from the start: 1 -> -1, then the blink with interval 5.
    const std::vector<std::vector<const char*>> cycles = {
        {"0 0 0 0", "0 0 0 1"},                                               // interval 5 next
        {"60 0 0 2", "3 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 1"},  // 5 3 1 -1; 9
        {"60 0 0 2", "3 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0",
         "0 0 0 1"},                                               // 9 7 5 3 1 -1; 3
        {"60 0 0 2", "3 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 1"},  // 3 1 -1; 7
        {"60 0 0 2", "3 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0",
         "0 0 0 1"},                                                          // 7 5 3 1 -1; 4
        {"60 0 0 2", "3 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 0", "0 0 0 1"},  // 4 2 0 -2; 6
        {"60 0 0 2", "3 0 0 0"},
    };
    std::string expected;
    for (const char* line : transition) expected += std::string(line) + "\n";
    for (const auto& cycle : cycles)
        for (const char* line : cycle) expected += std::string(line) + "\n";
    // The four transition lines plus 2 + 6 + 8 + 5 + 7 + 6 + 2 cycle lines make exactly the 40
    // requested updates.
    EXPECT_EQ(run.out, expected);
}

TEST(Eyes, KmdevPrintsTheNoticeOnceAfterTheUpdates) {
    const test::TempFolder folder;
    test::write_scene_fixture(folder.path());
    const std::string content = folder.path().string();
    // The blinks with index 1 and 2 draw holds.
    const auto unseeded =
        test::run_program(KMDEV_PATH, {"eyes", content, "--mood", "26", "--updates", "300"});
    ASSERT_EQ(unseeded.exit_code, 0) << unseeded.err;
    const std::string notice = std::string(eye_random_notice) + "\n";
    // The notice line is printed once, as the very last line, rather than at the blink that drew
    // the hold.
    EXPECT_TRUE(unseeded.out.ends_with("\n" + notice)) << unseeded.out;
    EXPECT_EQ(unseeded.out.find(notice), unseeded.out.size() - notice.size());

    const auto seeded = test::run_program(
        KMDEV_PATH, {"eyes", content, "--mood", "26", "--updates", "300", "--random", "1"});
    // An explicit random state of 1 gives the same timeline without the notice, matching the
    // seeded start in the unit test.
    EXPECT_EQ(seeded.out + notice, unseeded.out);

    // The first transition to eye 10 and no blinks after it.
    const auto eye10 = test::run_program(
        KMDEV_PATH, {"eyes", content, "--mood", "0", "--updates", "6", "--eye", "10"});
    // After the three closed-cell transition lines, eye 10 shows the same line for every further
    // update, so it never blinks.
    EXPECT_EQ(eye10.out, "60 0 2 0\n60 0 2 0\n60 0 2 0\n5 10 0 0\n5 10 0 0\n5 10 0 0\n");
}

TEST(Eyes, KmdevRefusesAnImageWithoutTheTables) {
    test::SyntheticContent content;
    content.write();
    const auto run = test::run_program(
        KMDEV_PATH, {"eyes", content.path().string(), "--mood", "0", "--updates", "1"});
    EXPECT_EQ(run.exit_code, 1);
    // kmdev exits with 1 and prints exactly the error text that check_scene_tables returns for the
    // same image.
    const Status checked = check_scene_tables(content.image());
    ASSERT_FALSE(checked);
    EXPECT_EQ(run.err, checked.error().text + "\n");
}

}  // namespace
}  // namespace km::scene
