#pragma once
// A heroine's face cell tables (the content folder's "engine/face_tables.json"): which eye,
// brow, cheek and mouth texture cells each mood shows, and which mouth cell a mouth shape
// (viseme) gives in a mood. Irregular values read as 0 or empty; lookups that the tables do not
// cover give nothing rather than reading out of range.

#include <array>
#include <optional>
#include <vector>

#include "content/bytes.hpp"
#include "platform/json.hpp"

namespace km::model {

struct FaceMood {
    i32 brow = 0;
    i32 mouth_row = 0;
    i32 cheek = 0;

    friend bool operator==(const FaceMood&, const FaceMood&) = default;
};

using MouthRow = std::array<i32, 4>;

struct FaceTables {
    std::vector<FaceMood> moods;
    // Rows of fewer than four cells (or not arrays) keep their place as rows that miss.
    std::vector<std::optional<MouthRow>> mouth_rows;
    std::vector<std::vector<i32>> eye_table;  // one row of eye cells per mood
    // Sign-extended, so a negative entry indexes past any table.
    std::vector<u64> viseme_columns;
    std::vector<u64> viseme_modes;
    std::vector<i32> blink_intervals;
    std::vector<i32> blink_holds;
    u64 closed_column = 2;

    friend bool operator==(const FaceTables&, const FaceTables&) = default;
};

struct FaceCells {
    i32 eye = 0;
    i32 brow = 0;
    i32 cheek = 0;
    i32 mouth = 0;

    friend bool operator==(const FaceCells&, const FaceCells&) = default;
};

// Fails with "moods", "mouth_rows" or "eye_table" when that key is not an array (checked in
// that order). Every number is an integer of 64 bits cut to its low 32; anything else reads 0.
Result<FaceTables> load_face_tables(const Json& value);

// The mouth cell of the mood's mouth row in the column the viseme's mode picks; nothing when
// any table misses.
std::optional<i32> mouth_cell(const FaceTables& tables, u64 mood, u64 viseme);

// The mood's cells with the eye cell of `eye_column` (the closed column when `closed`);
// nothing when any table misses.
std::optional<FaceCells> face_cells(const FaceTables& tables, u64 mood, u64 viseme, u64 eye_column,
                                    bool closed);

}  // namespace km::model
