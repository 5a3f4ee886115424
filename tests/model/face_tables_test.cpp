/*
 * Tests for load_face_tables and the lookups over it. Loading reports the first required array
 * that is missing or of the wrong type. It reads JSON numbers as integers cut to 32 bits, with
 * other values falling back to 0 or a default, and keeps malformed rows in place as misses.
 * mouth_cell follows mood to mouth row and viseme to mode to column. face_cells adds the mood's
 * eye row and the brow and cheek values, and either lookup returns nullopt at the first index out
 * of range. The helpers record a failure but return an empty value so a test can go on.
 */
#include <gtest/gtest.h>

#include "model/face_tables.hpp"
#include "support/face_tables_fixture.hpp"

namespace km::model {
namespace {

Json json(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << parsed.error().text;
    return parsed.value_or(Json());
}

FaceTables tables_of(std::string_view text) {
    auto tables = load_face_tables(json(text));
    EXPECT_TRUE(tables) << tables.error().text;
    return tables.value_or(FaceTables{});
}

TEST(FaceTables, MissingTablesAreReportedInOrder) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({})", "moods"},
        {R"([])", "moods"},
        {R"({"moods": {}, "mouth_rows": [], "eye_table": []})", "moods"},
        {R"({"moods": []})", "mouth_rows"},
        {R"({"moods": [], "mouth_rows": 3, "eye_table": []})", "mouth_rows"},
        {R"({"moods": [], "mouth_rows": []})", "eye_table"},
    };
    for (const auto& [text, error] : cases) {
        const auto tables = load_face_tables(json(text));
        ASSERT_FALSE(tables) << text;
        EXPECT_EQ(tables.error().text, error) << text;
    }
}

TEST(FaceTables, NumbersAreIntegersCutTo32Bits) {
    const FaceTables tables = tables_of(R"({
        "moods": [{"brow": 2.0, "cheek": 7}, {"brow": 4294967297}, {"brow": -1},
                  {"brow": 9223372036854775808, "mouth_row": 9223372036854775807}, "text",
                  {"brow": "1", "mouth_row": 1e2}],
        "mouth_rows": [], "eye_table": []})");
    const std::vector<FaceMood> moods = {{0, 0, 7},  {1, 0, 0}, {-1, 0, 0},
                                         {0, -1, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_EQ(tables.moods, moods);

    const std::pair<std::string_view, u64> closed[] = {
        {R"("blink": {"closed_column": -1})", 2},
        {R"("blink": {"closed_column": 1.5})", 2},
        {R"("blink": {})", 2},
        {R"("blink": 5)", 2},
        {R"("blink": {"closed_column": 0})", 0},
        {R"("blink": {"closed_column": 18446744073709551615})", ~u64{0}},
    };
    for (const auto& [blink, column] : closed) {
        const std::string text =
            fmt::format(R"({{"moods": [], "mouth_rows": [], "eye_table": [], {}}})", blink);
        EXPECT_EQ(tables_of(text).closed_column, column) << blink;
    }
}

TEST(FaceTables, RowsAndLists) {
    const FaceTables tables = tables_of(R"({
        "moods": [],
        "mouth_rows": [[1, 2, 3, 4, 5], [6, 7, 8], "row", [9, 10, 11, 12]],
        "eye_table": [[3, 4], "text", [], [5]],
        "viseme": {"col": [0, -1, 2.5], "next_mode": 4},
        "blink": {"interval": [120, -3, "x"], "hold": [4]}})");
    // A row under four cells, or not an array, keeps its place as a row that misses.
    const std::vector<std::optional<MouthRow>> rows = {MouthRow{1, 2, 3, 4}, std::nullopt,
                                                       std::nullopt, MouthRow{9, 10, 11, 12}};
    EXPECT_EQ(tables.mouth_rows, rows);
    EXPECT_EQ(tables.eye_table, (std::vector<std::vector<i32>>{{3, 4}, {}, {}, {5}}));
    // Unlike closed_column, a viseme column of -1 is kept as all ones rather than replaced by a
    // default, and 2.5 becomes 0.
    EXPECT_EQ(tables.viseme_columns, (std::vector<u64>{0, ~u64{0}, 0}));
    EXPECT_TRUE(tables.viseme_modes.empty());
    EXPECT_EQ(tables.blink_intervals, (std::vector<i32>{120, -3, 0}));
    EXPECT_EQ(tables.blink_holds, (std::vector<i32>{4}));
    EXPECT_EQ(tables.closed_column, 2u);
}

TEST(FaceTables, LookupsFollowModeColumnAndRowAndMissSafely) {
    // Mood 0 uses row 1; viseme 0 takes mode 1, mode 1 column 3.
    FaceTables t;
    t.moods = {{5, 1, 6}, {0, -1, 0}, {0, 2, 0}, {0, 7, 0}};
    t.mouth_rows = {MouthRow{1, 2, 3, 4}, MouthRow{10, 11, 12, 13}, std::nullopt};
    t.viseme_modes = {1, 0, 9, 2};
    t.viseme_columns = {0, 3, 4};
    t.eye_table = {{20, 21, 22}, {}};
    // Viseme 0 takes mode 1 and column 3, and mood 0 points at row 1, so the cell is {10, 11, 12,
    // 13}[3] = 13; viseme 1 takes mode 0 and column 0, giving 10.
    EXPECT_EQ(mouth_cell(t, 0, 0), 13);
    EXPECT_EQ(mouth_cell(t, 0, 1), 10);
    struct Miss {
        u64 mood, viseme;
        const char* why;
    };
    // Mood 4 and viseme 4 are past four entries. Mode 9 is past three columns, and column 4 is
    // past a row's four cells. Mood 3's row 7 is past three rows.
    const Miss misses[] = {
        {4, 0, "no such mood"}, {0, 4, "no such viseme"}, {0, 2, "no such mode"},
        {0, 3, "column 4"},     {1, 0, "negative row"},   {2, 0, "row under four cells"},
        {3, 0, "no such row"},
    };
    for (const Miss& m : misses) EXPECT_EQ(mouth_cell(t, m.mood, m.viseme), std::nullopt) << m.why;

    // The eye row is picked by the mood and the eye cell by the column argument, here 21; brow 5
    // and cheek 6 come from mood 0.
    EXPECT_EQ(face_cells(t, 0, 0, 1, false), (FaceCells{21, 5, 6, 13}));
    // When closed is true, closed_column replaces the column argument, so cell 2 of the eye row
    // gives 22.
    EXPECT_EQ(face_cells(t, 0, 0, 0, true), (FaceCells{22, 5, 6, 13}));  // closed column 2
    t.closed_column = 3;
    EXPECT_EQ(face_cells(t, 0, 0, 0, true), std::nullopt);   // past the eye row
    EXPECT_EQ(face_cells(t, 1, 1, 0, false), std::nullopt);  // an empty eye row
    EXPECT_EQ(face_cells(t, 2, 0, 0, false), std::nullopt);  // no eye row
}

TEST(FaceTables, FixtureSendsViseme5ToMouthCell3) {
    const FaceTables tables = tables_of(test::face_tables_fixture_text());
    ASSERT_EQ(tables.moods.size(), 2u);
    for (u64 mood = 0; mood < 2; ++mood) EXPECT_EQ(mouth_cell(tables, mood, 5), 3) << mood;
    EXPECT_EQ(face_cells(tables, 1, 0, 0, true), (FaceCells{3, 1, 1, 1}));
}

}  // namespace
}  // namespace km::model
