/*
 * Checks the scene rules against a synthetic static image that is built once from the fixture's
 * rule tables. The rules covered are day phases by month and by hour, the periods, seasons and
 * quarters derived from them, block file numbers and placements, volume curves, fade starts, flag
 * banks, and heroine stage and phase. Each test runs a table of inputs through one rule and
 * compares the outputs with values traced by hand from the fixture tables named in the comments.
 * The tests that need content share the single image held by rule_image.
 */
#include <gtest/gtest.h>

#include <bit>

#include "scene/game_rules.hpp"
#include "support/machine_fixture.hpp"
#include "support/scene_rule_tables.hpp"
#include "support/temp_folder.hpp"

namespace km::scene {
namespace {

using test::fixture_hour_rows;
using test::fixture_hour_thresholds;
using test::fixture_month_thresholds;

// The fixture's static image, written and loaded once.
const StaticImage& rule_image() {
    // Declared before the image so the folder exists when the lambda writes into it and outlives
    // the image; both statics are built on the first call only.
    static const test::TempFolder dir;
    static const StaticImage image = [] {
        test::SyntheticContent content(dir / "content");
        test::put_scene_rule_tables(content);
        return content.image();
    }();
    return image;
}

// The row is the number of thresholds in t that the month exceeds, and months above t3 wrap back
// to row 0. The phase is the index of the first row entry the hour is below, or 0 when the hour is
// below none.
TEST(GameRules, DayPhaseByMonthPicksTheMonthsRow) {
    // Rows: 0 {6, 16, 19}, 1 {5, 17, 20}, 2 {4, 18, 21}, 3 {7, 15, 18}; t = {2, 5, 8, 11}.
    ASSERT_EQ(fixture_month_thresholds[0], 2);
    ASSERT_EQ(fixture_hour_rows[0][2], 19);
    struct Case {
        i32 month;
        u32 hour;
        u8 phase;
    };
    const Case cases[] = {
        {2, 18, 2},          // not above t0: row 0, 18 < 19
        {-40, 5, 0},         // signed: far below t0, row 0
        {12, 19, 0},         // above t3: row 0 again, 19 is not below 19
        {12, 18, 2},         //
        {3, 19, 2},          // row 1: 19 < 20
        {6, 4, 1},           // row 2: 4 is not below 4
        {11, 17, 2},         // row 3: 17 < 18
        {11, 6, 0},          //
        {5, 0xFFFFFFFF, 0},  // unsigned hours: past every threshold
    };
    for (const Case& c : cases)
        EXPECT_EQ(day_phase_by_month(rule_image(), c.month, c.hour), c.phase)
            << "month " << c.month << " hour " << c.hour;
}

// Hours below the last threshold (5) give phase 5 before the others are looked at. From there each
// threshold passed adds one: 7 is still phase 0, and 8, threshold 0, gives 1.
TEST(GameRules, DayPhaseByHourTestsTheLastThresholdFirst) {
    ASSERT_EQ(fixture_hour_thresholds[5], 5);
    ASSERT_EQ(fixture_hour_thresholds[0], 8);
    const std::pair<u32, u8> cases[] = {{4, 5},  {5, 0},  {7, 0},  {8, 1}, {14, 2},
                                        {17, 3}, {20, 4}, {21, 5}, {23, 5}};
    for (const auto& [hour, phase] : cases)
        EXPECT_EQ(day_phase_by_hour(rule_image(), hour), phase) << "hour " << hour;
}

// Without use_month the hour phase decides: phases 4 and 5 give period 2, phase 3 gives 1, and
// phase 1 gives 0, or 1 when late is set.
TEST(GameRules, DayPeriodFromTheMonthOrTheHour) {
    struct Case {
        i32 month;
        u32 hour;
        DayPeriodFlags flags;
        u8 period;
    };
    const Case cases[] = {
        // By month: phases 0, 1, 2 give periods 2, 0, 1; late turns phase 1 into 2.
        {2, 5, {.use_month = true}, 2},
        {2, 10, {.use_month = true}, 0},
        {2, 10, {.use_month = true, .late = true}, 1},
        {2, 17, {.use_month = true}, 1},
        // Hour only overrides the month: hour 10 is hour phase 1.
        {2, 10, {.use_month = true, .hour_only = true}, 0},
        {2, 10, {.late = true}, 1},
        {2, 18, {}, 2},  // hour phase 4
        {2, 23, {}, 2},  // hour phase 5
        {2, 16, {}, 1},  // hour phase 3
        // Night wins whatever the hour.
        {2, 10, {.night = true}, 2},
        {2, 16, {.use_month = true, .night = true}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(day_period(rule_image(), c.month, c.hour, c.flags), c.period)
            << "month " << c.month << " hour " << c.hour;
}

TEST(GameRules, PeriodsAndSeasons) {
    // Of these indexes only 3 to 5 give a nonzero period; index 6 gives 0 like 0 and 2.
    const std::pair<u32, u8> index_periods[] = {{0, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 2}, {6, 0}};
    for (const auto& [index, period] : index_periods)
        EXPECT_EQ(period_of_hour_index(index), period) << index;

    // Modes 3 and 4 give the month-based day period for these inputs. Mode 2 with hour 5 gives 0
    // where the month path gives 2.
    EXPECT_EQ(period_for_mode(rule_image(), 2, 17, 3), 1);
    EXPECT_EQ(period_for_mode(rule_image(), 2, 10, 4), 0);
    EXPECT_EQ(period_for_mode(rule_image(), 2, 5, 4), 2);
    EXPECT_EQ(period_for_mode(rule_image(), 2, 5, 2), 0);

    // Seasons use the same month thresholds {2, 5, 8, 11} as the day-phase rows: -5 and 2 are not
    // above 2, 9 to 11 are season 3, and 12 wraps to 0.
    const std::pair<i32, u8> seasons[] = {{-5, 0}, {2, 0}, {3, 1},  {5, 1},
                                          {8, 2},  {9, 3}, {11, 3}, {12, 0}};
    for (const auto& [month, season] : seasons)
        EXPECT_EQ(season_of_month(rule_image(), month), season) << month;
}

TEST(GameRules, HourPeriodAndMonthQuarterOfTheSaveState) {
    // The default state has month 4 and hour 12, checked in DefaultSaveStateAndFade, which give
    // quarter 1 and hour period 2.
    HeroineSaveState state = default_heroine_save_state(9);
    EXPECT_EQ(hour_period(state), 2);
    EXPECT_EQ(month_quarter(state), 1);
    // hour_period takes no image, so these boundaries are fixed. Hours from 21 and below 5 are
    // period 5, and 18 to 20 are period 4.
    const std::pair<u32, u8> hours[] = {{0, 5},  {4, 5},  {5, 0},  {8, 1}, {12, 2},
                                        {15, 3}, {18, 4}, {20, 4}, {21, 5}};
    for (const auto& [hour, period] : hours) {
        state.hour = hour;
        EXPECT_EQ(hour_period(state), period) << hour;
    }
    // Each quarter covers three months, 0 to 2 through 9 to 11, and 12 comes back to quarter 0.
    const std::pair<u32, u8> months[] = {{0, 0}, {2, 0}, {3, 1}, {6, 2}, {9, 3}, {11, 3}, {12, 0}};
    for (const auto& [month, quarter] : months) {
        state.month = month;
        EXPECT_EQ(month_quarter(state), quarter) << month;
    }
}

TEST(GameRules, DefaultSaveStateAndFade) {
    // A 48-bit seed shows that random_state keeps the whole value and is not cut to 32 bits.
    const HeroineSaveState state = default_heroine_save_state(0x1234'5678'9ABC);
    EXPECT_EQ(state.player_name, "あなた");
    EXPECT_EQ(state.random_state, 0x1234'5678'9ABCu);
    EXPECT_TRUE(state.flags.empty());
    EXPECT_TRUE(state.scoped_bytes.empty());
    for (const HeroineRecord& record : state.heroines) EXPECT_EQ(record, (HeroineRecord{1}));
    EXPECT_EQ(std::tie(state.calendar_word0, state.month, state.calendar_word2,
                       state.calendar_word3, state.hour, state.heroine),
              std::make_tuple(26u, 4u, 1u, 0u, 12u, 0u));

    const FadeState fresh;
    // From FadeStarts, the second field is the step and the third the counter; a fresh fade starts
    // at level -65536.
    EXPECT_EQ(fresh, (FadeState{-65536, 0, 0, 0, 3}));
}

// The result is the matching entry's value plus extra. Only the block's low 16 bits are compared
// with the key, so 0x10000 + 1005 finds the entry for 1005. A key found only past entry 146, or
// not at all, gives nullopt.
TEST(GameRules, BlockFileNumberReadsTheFirst147Entries) {
    struct Case {
        i32 block;
        i32 extra;
        std::optional<i32> number;
    };
    const Case cases[] = {
        {500, 0, 7},                        // entries 10 and 20: the first
        {500, 1000, 1007},                  //
        {1005, 0, 15 - 200},                // a negative offset
        {0x10000 + 1005, 2, 15 - 200 + 2},  // the low 16 bits are the key
        {1146, 0, 3 * 146 - 200},           // the last entry
        {777, 0, std::nullopt},             // only in the 148th entry
        {1010, 0, std::nullopt},            // entry 10 keys 500 instead
    };
    for (const Case& c : cases)
        EXPECT_EQ(block_file_number(rule_image(), c.block, c.extra), c.number) << c.block;
}

// A placement file: the count, then the records' words.
std::string placement_file(u32 count, std::initializer_list<u32> words) {
    std::string file;
    const auto put = [&](u32 word) {
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(word >> (8 * i)));
    };
    put(count);
    for (const u32 word : words) put(word);
    return file;
}

// Each record is a key word followed by nine floats, and the last argument picks one of three
// consecutive triples, so index 3 finds nothing. A folder that does not exist gives nullopt rather
// than failing.
TEST(GameRules, BlockPlacementFindsTheRecordOfTheBlocksHundreds) {
    test::TempFolder dir;
    test::write_block_placements(dir.path());
    using Reals = std::array<float, 3>;
    // Block 20219 is key 2: the first of the two records keyed 2.
    EXPECT_EQ(block_placement(dir.path(), 20219, 1), (Reals{3.5f, 4.5f, 5.5f}));
    EXPECT_EQ(block_placement(dir.path(), 20219, 0), (Reals{0.5f, 1.5f, 2.5f}));
    EXPECT_EQ(block_placement(dir.path(), 700, 2), (Reals{16.5f, 17.5f, 18.5f}));
    EXPECT_EQ(block_placement(dir.path(), 300, 0), std::nullopt);
    EXPECT_EQ(block_placement(dir.path(), 200, 3), std::nullopt);
    EXPECT_EQ(block_placement(dir / "none", 200, 0), std::nullopt);

    // The bit pattern of 1.0f, so that placement_file can write float fields as plain words.
    const u32 one = std::bit_cast<u32>(1.0f);
    const std::pair<std::string, std::optional<Reals>> files[] = {
        {"", std::nullopt},
        {"abc", std::nullopt},
        {placement_file(0, {2, one, one, one, one, one, one, one, one, one}), std::nullopt},
        // The count promises more records than the file holds.
        {placement_file(5, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
        // The matching record is cut off by the file's end.
        {placement_file(1, {2, one, one, one}), std::nullopt},
        {placement_file(1, {2, one, one, one, one, one, one, one, one, one}),
         Reals{1.0f, 1.0f, 1.0f}},
    };
    // Each pass overwrites the one file that block 200 reads, so every case stands alone.
    for (const auto& [bytes, expected] : files) {
        test::write_test_file(dir / "block3d.arc/0202.bin", bytes);
        EXPECT_EQ(block_placement(dir.path(), 200, 2), expected) << bytes.size() << " bytes";
    }
}

TEST(GameRules, Volumes) {
    const std::array<std::pair<u8, i32>, 7> attenuations{
        {{0, -1024}, {1, -299}, {5, -213}, {10, -107}, {14, -21}, {15, 0}, {255, 0}}};
    // Levels 15 and above saturate at 0 and level 0 is the floor of -1024.
    for (const auto& [level, value] : attenuations)
        EXPECT_EQ(volume_attenuation(level), value) << int{level};
    const std::array<std::pair<u8, u32>, 5> steps{
        {{0, 0}, {5, 35}, {18, 126}, {19, 127}, {255, 127}}};
    // Each level is worth 7 steps, capped at 127: 18 gives 126, while 19 would give 133 and is
    // clamped.
    for (const auto& [level, value] : steps) EXPECT_EQ(volume_step(level), value) << int{level};
}

TEST(GameRules, FadeStarts) {
    FadeState fade;
    fade.level = 0;
    fade.counter = 9;
    // A fade out steps from the current level toward -65536. From level 0 over 10 frames the step
    // is -65536 / 10 = -6553, truncated toward zero, and the counter keeps its 9.
    start_fade_out(fade, 10);
    EXPECT_EQ(fade, (FadeState{0, -6553, 9, 0, 0}));
    fade.level = -1000;
    start_fade_out(fade, -3);  // fewer than 2 frames count as 1
    // A single frame covers the whole distance: -65536 - (-1000) = -64536.
    EXPECT_EQ(fade.step, -64536);

    fade = FadeState{};
    fade.counter = 4;
    // A fade in steps toward 0, so from -65536 over 10 frames the step is 6553. The counter is
    // reset and the second argument is stored.
    start_fade_in(fade, 10, 12);
    EXPECT_EQ(fade, (FadeState{-65536, 6553, 0, 12, 2}));
    fade.level = 7;
    start_fade_in(fade, 0, 0);
    // Zero frames also count as one, so the step is the whole distance 0 - 7.
    EXPECT_EQ(fade.step, -7);
}

TEST(GameRules, FlagIdsAndBanks) {
    // Bits 12 and 13 are the bank and the low 12 bits are the index. Bit 14 moves up to index bit
    // 12, so 0x5123 is bank 1 with index 0x123 + 0x1000.
    EXPECT_EQ(decode_flag_id(0x00E6), (FlagKey{0, 0xE6}));
    EXPECT_EQ(decode_flag_id(0x5123), (FlagKey{1, 0x1123}));  // bit 14 is index bit 12
    EXPECT_EQ(decode_flag_id(0x3FFF), (FlagKey{3, 0xFFF}));

    FlagSet flags;
    // Setting through bank 0 writes the same index into banks 1, 2 and 3. FlagSet holds only the
    // set pairs, so clearing bank 1 alone leaves banks 2 and 3 behind.
    set_flag(flags, 0x00E6, true);
    EXPECT_EQ(flags, (FlagSet{{1, 0xE6}, {2, 0xE6}, {3, 0xE6}}));
    set_flag(flags, 0x10E6, false);
    EXPECT_EQ(flags, (FlagSet{{2, 0xE6}, {3, 0xE6}}));
    EXPECT_FALSE(test_flag(flags, 0x00E6));  // bank 0 tests bank 1 alone
    EXPECT_TRUE(test_flag(flags, 0x20E6));
    // Clearing through bank 0 clears all three banks, leaving the set empty.
    set_flag(flags, 0x00E6, false);
    EXPECT_TRUE(flags.empty());
    set_flag(flags, 0x10E6, true);
    EXPECT_TRUE(test_flag(flags, 0x00E6));
}

TEST(GameRules, HeroineStage) {
    HeroineSaveState state = default_heroine_save_state(1);
    const std::array<u8, 16> thresholds{10, 20,  30,  40,  50,  60,  70,  80,
                                        90, 100, 110, 120, 130, 140, 150, 160};
    std::array<i8, 48> rows{};
    // Row r is {r, r + 2, r + 4, r + 6}, so each row's entries can be read from its number in the
    // cases.
    for (std::size_t r = 0; r < 12; ++r)
        for (std::size_t k = 0; k < 4; ++k) rows[4 * r + k] = static_cast<i8>(r + 2 * k);
    struct Case {
        i8 column;
        u8 stage_byte;
        u8 stage;
    };
    // The stage column plus 4 picks the row. b is the index of the first threshold above the stage
    // byte, or 15 when none is. The stage is the index of the first row entry b is below, or 4
    // when b is below none of them or the row is out of range.
    const Case cases[] = {
        {0, 25, 0},    // column 0 is row 4 = {4, 6, 8, 10}; b = 2
        {0, 59, 1},    // b = 5
        {-4, 0, 1},    // row 0 = {0, 2, 4, 6}, b = 0: not below 0, below 2
        {-4, 45, 3},   // b = 4: below 6
        {-4, 255, 4},  // no threshold above: b = 15
        {-5, 0, 4},    // before row 0
        {7, 0, 4},     // row 11 is never read
        {6, 0, 0},     // row 10 = {10, 12, 14, 16}
        {6, 119, 1},   // b = 11
    };
    for (const Case& c : cases) {
        state.heroines[1].stage_column = c.column;
        state.heroines[1].stage_byte = c.stage_byte;
        EXPECT_EQ(heroine_stage(state, 4, thresholds, rows), c.stage)  // heroine 4 is heroine 1
            << "column " << int{c.column} << " byte " << int{c.stage_byte};
    }
    state.heroines[1].stage_column = 0;
    EXPECT_EQ(heroine_stage(state, 1, {}, rows), 4);  // b = 15 with an empty list
    EXPECT_EQ(heroine_stage(state, 1, thresholds, std::span(rows).first(20)), 4);
}

TEST(GameRules, HeroinePhase) {
    HeroineSaveState state = default_heroine_save_state(1);
    EXPECT_EQ(heroine_phase(state, 0), 3);  // the default flags word has bit 0
    // With bit 0 still set the phase stays 3, whatever else the word holds.
    state.heroines[2].flags = 0x401;
    EXPECT_EQ(heroine_phase(state, 2), 3);
    state.heroines[2].flags = 0x400;
    set_flag(state.flags, 0x30E3, true);
    // With bit 0 gone, the word 0x400 together with flag 0x30E3 gives phase 0. Once the word is
    // cleared below, the same flag gives 2.
    EXPECT_EQ(heroine_phase(state, 2), 0);
    state.heroines[2].flags = 0;
    EXPECT_EQ(heroine_phase(state, 5), 2);  // heroine 5 is heroine 2
    set_flag(state.flags, 0x30E3, false);
    set_flag(state.flags, 0x30C1, true);
    EXPECT_EQ(heroine_phase(state, 2), 1);
    state.heroines[0].flags = 0;
    set_flag(state.flags, 0x10BC, true);
    set_flag(state.flags, 0x10E6, true);
    // Each step changes only one input from the state above it, so each expectation depends on the
    // flags and words set before it.
    EXPECT_EQ(heroine_phase(state, 0), 2);
    state.heroines[1].flags = 0;
    EXPECT_EQ(heroine_phase(state, 1), 0);
}

}  // namespace
}  // namespace km::scene
