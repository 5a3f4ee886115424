/*
 * Reads face-animation tables from JSON: moods, mouth rows, an eye table, viseme columns and
 * modes, and blink data. Only the three top-level arrays are required. Malformed or missing values
 * elsewhere become 0, empty lists or the default closed column rather than errors. mouth_cell and
 * face_cells then walk these tables with bounds checks and return nothing when any index misses.
 * The mouth goes mood to mouth row and viseme to mode to column; the eye goes mood to eye row to
 * column.
 */
#include "model/face_tables.hpp"

#include <limits>

namespace km::model {
namespace {

// Rows with fewer cells are kept as empty, and cells past the fourth are ignored.
constexpr u64 kMouthColumns = 4;
constexpr u64 kDefaultClosedColumn = 2;

// The member of an object; null when `value` is not an object or lacks the key.
const Json* member(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// An integer that fits 64 signed bits, cut to its low 32; anything else is 0.
i32 integer(const Json* value) {
    if (!value) return 0;
    if (value->is_number_unsigned()) {
        const u64 n = value->get<u64>();
        // Values beyond i64 give 0 instead of wrapping. Otherwise the low 32 bits are kept:
        // 4294967297 gives 1, and 4294967295 gives -1. Floats, strings and null give 0.
        if (n > static_cast<u64>(std::numeric_limits<i64>::max())) return 0;
        return static_cast<i32>(static_cast<u32>(n));
    }
    if (value->is_number_integer()) return static_cast<i32>(static_cast<u32>(value->get<i64>()));
    return 0;
}

std::vector<i32> integers(const Json* value) {
    std::vector<i32> list;
    // A non-array gives an empty list; non-integer entries become 0, so positions are kept.
    if (!value || !value->is_array()) return list;
    list.reserve(value->size());
    for (const Json& entry : *value) list.push_back(integer(&entry));
    return list;
}

std::vector<u64> indices(const Json* value) {
    std::vector<u64> list;
    // A negative value sign-extends to a huge index (-1 gives 2^64-1), which entry then rejects.
    for (const i32 n : integers(value)) list.push_back(static_cast<u64>(static_cast<i64>(n)));
    return list;
}

u64 closed_column(const Json* value) {
    // An unsigned value is taken whole, with no 32-bit cut; a negative or non-integer value gives
    // column 2.
    if (value && value->is_number_unsigned()) return value->get<u64>();
    if (value && value->is_number_integer() && value->get<i64>() >= 0)
        return static_cast<u64>(value->get<i64>());
    return kDefaultClosedColumn;
}

// The entry at `index` of a list indexed by a table value, or null past its end.
template <class T>
const T* entry(const std::vector<T>& list, u64 index) {
    return index < list.size() ? &list[index] : nullptr;
}

}  // namespace

Result<FaceTables> load_face_tables(const Json& value) {
    const Json* moods = member(value, "moods");
    // The failure text names the member that is missing or not an array.
    if (!moods || !moods->is_array()) return fail("moods");
    const Json* mouth_rows = member(value, "mouth_rows");
    if (!mouth_rows || !mouth_rows->is_array()) return fail("mouth_rows");
    const Json* eye_table = member(value, "eye_table");
    if (!eye_table || !eye_table->is_array()) return fail("eye_table");

    FaceTables tables;
    for (const Json& mood : *moods)
        tables.moods.push_back({integer(member(mood, "brow")), integer(member(mood, "mouth_row")),
                                integer(member(mood, "cheek"))});
    for (const Json& row : *mouth_rows) {
        std::optional<MouthRow> cells;
        // A short or non-array row stays as an empty slot, so the mouth_row indices still point at
        // the right rows.
        if (row.is_array() && row.size() >= kMouthColumns) {
            cells.emplace();
            for (u64 c = 0; c < kMouthColumns; ++c) (*cells)[c] = integer(&row[c]);
        }
        tables.mouth_rows.push_back(cells);
    }
    for (const Json& row : *eye_table) tables.eye_table.push_back(integers(&row));
    const Json* viseme = member(value, "viseme");
    // Without a viseme object both lists stay empty, and every mouth_cell lookup fails.
    if (viseme && viseme->is_object()) {
        tables.viseme_columns = indices(member(*viseme, "col"));
        tables.viseme_modes = indices(member(*viseme, "next_mode"));
    }
    const Json* blink = member(value, "blink");
    // A blink value that is not an object still sets closed_column to 2 and clears the lists,
    // because member returns null for each key.
    if (blink) {
        tables.closed_column = closed_column(member(*blink, "closed_column"));
        tables.blink_intervals = integers(member(*blink, "interval"));
        tables.blink_holds = integers(member(*blink, "hold"));
    }
    return tables;
}

std::optional<i32> mouth_cell(const FaceTables& tables, u64 mood, u64 viseme) {
    const FaceMood* m = entry(tables.moods, mood);
    const u64* mode = entry(tables.viseme_modes, viseme);
    // A negative mouth_row is rejected before the cast would turn it into a huge index.
    if (!m || !mode || m->mouth_row < 0) return std::nullopt;
    // Two steps: viseme 3 with viseme_modes[3] = 1 and viseme_columns[1] = 2, under a mood whose
    // mouth_row is 0, gives mouth_rows[0][2].
    const u64* column = entry(tables.viseme_columns, *mode);
    const std::optional<MouthRow>* row = entry(tables.mouth_rows, static_cast<u64>(m->mouth_row));
    // Columns of 4 or more fall outside a row's four cells.
    if (!column || *column >= kMouthColumns || !row || !*row) return std::nullopt;
    return (**row)[*column];
}

std::optional<FaceCells> face_cells(const FaceTables& tables, u64 mood, u64 viseme, u64 eye_column,
                                    bool closed) {
    // A closed blink overrides the requested column with the table's closed column.
    if (closed) eye_column = tables.closed_column;
    const std::vector<i32>* eyes = entry(tables.eye_table, mood);
    if (!eyes) return std::nullopt;
    const i32* eye = entry(*eyes, eye_column);
    const std::optional<i32> mouth = mouth_cell(tables, mood, viseme);
    if (!eye || !mouth) return std::nullopt;
    const FaceMood& m = tables.moods[mood];  // present: mouth_cell found it
    return FaceCells{*eye, m.brow, m.cheek, *mouth};
}

}  // namespace km::model
