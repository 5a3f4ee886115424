/*
 * Advances the eye state one update at a time from the tables load_eye_tables reads. eye_step
 * routes the state to the transition or the blink machine by its mode, then checks the shown cell
 * against the cells the current eye allows. A transition, started by start_eye_state, by
 * set_eye_target or by that check, gathers the target eye's cells, shows the closed cell and then
 * commits the eye and switches to blinking. Blinking alternates an open cell with timed closed
 * blinks and, for some moods and eyes, special looks. Cells come from an 18-cell row per mood, and
 * any index outside the table yields -1.
 */
#include "scene/sim/eyes.hpp"

#include <algorithm>

namespace km::scene {
namespace {

// The column whose cell shows the eye closed, in every mood row.
constexpr i32 closed_column = 2;

// Reads N image bytes and reinterprets each one as signed, so a byte of 0xFF gives -1.
template <std::size_t N>
std::array<i8, N> read_signed(const StaticImage& image, u32 address) {
    const Bytes bytes = static_read_bytes(image, address, N);
    std::array<i8, N> values{};
    std::ranges::transform(bytes, values.begin(), [](u8 b) { return static_cast<i8>(b); });
    return values;
}

// The first cell of the mood's row; mood -1 uses row 0.
i64 row_of(i32 mood) {
    // Rows are 18 cells wide, so mood 3 starts at cell 54; the 828-byte table holds 46 such rows.
    return mood == -1 ? 0 : i64{18} * mood;
}

i32 cell_at(const EyeTables& tables, i64 index) {
    // An index outside the table gives -1, the no-cell value, which eye_step never treats as a
    // disallowed cell.
    if (index < 0 || index >= static_cast<i64>(tables.cells.size())) return -1;
    return tables.cells[static_cast<std::size_t>(index)];
}

i32 column_of(const EyeTables& tables, i32 eye) {
    // An eye outside the 32 columns falls back to column 0.
    if (eye < 0 || eye >= static_cast<i32>(tables.columns.size())) return 0;
    return tables.columns[static_cast<std::size_t>(eye)];
}

// The special look of eyes 8 and 9 in some moods, -1 for none.
i32 special_cell(i32 mood, i32 eye) {
    if (mood == -1) return -1;
    // Only eyes 8 and 9 have special looks, and eye 9 has none in moods 42 and above.
    if (eye == 8) {
        if (mood == 19) return 19;
        if (mood == 27) return 3;
        return -1;
    }
    if (eye == 9 && mood < 42) {
        switch (mood) {
            case 9:
            case 15:
            case 27:
                return 1;
            case 12:
            case 13:
                return 3;
            case 19:
            case 41:
                return 17;
            default:
                return -1;
        }
    }
    return -1;
}

bool has_special_cycle(i32 mood, i32 eye) {
    if (mood == -1) return false;
    // These are exactly the mood and eye pairs for which special_cell gives a cell, so phases 101
    // and 102 always show one.
    if (eye == 9) {
        for (const i32 m : {9, 12, 13, 15, 19, 27, 41})
            if (mood == m) return true;
    }
    return eye == 8 && (mood == 19 || mood == 27);
}

i32 next_blink_index(i32 index) {
    // Cycles 0 through 9, so index 9 is followed by 0; the index picks both the blink and the
    // special intervals.
    return index >= 9 ? 0 : index + 1;
}

// The game's random generator, one step; the hold it gives is 45..74 updates.
i32 draw_hold(EyeState& state) {
    // Without a given state the draws start at 1, and the notice is recorded once.
    if (!state.random_state) {
        state.random_state = 1;
        if (!state.notice) state.notice = eye_random_notice;
    }
    u64& random = *state.random_state;
    random = random * 0x5D588B656C078965ull + 2531011u;
    // The high 32 bits, scaled by 30 and shifted down, give 0..29, so the hold is 45..74: a high
    // word of 2^31 gives 15 + 45 = 60.
    return static_cast<i32>(((random >> 32) * 30) >> 32) + 45;
}

void transition_step(EyeState& state, const EyeTables& tables, i32 mood, i64 row) {
    switch (state.transition_step) {
        case 0: {
            const i32 target = state.target_eye;
            // Gathers the target's cells in this row: the cell at the eye number and the cell at
            // its column, which blink phases 0 and 2 show, plus any special look. In mood 3, eye 5
            // gives cell 59 and cell 54 plus its column.
            state.transition_cells = {cell_at(tables, row + target),
                                      cell_at(tables, row + column_of(tables, target))};
            if (const i32 special = special_cell(mood, target); special != -1)
                state.transition_cells.push_back(special);
            state.transition_step = 1;
            break;
        }
        case 1:
            // Waits one update; the steps run 0, 1, 3, 2.
            state.transition_step = 3;
            break;
        case 3:
            // Shows the closed cell while the eye changes.
            state.cell = cell_at(tables, row + closed_column);
            state.transition_step = 2;
            break;
        case 2:
            state.eye = state.target_eye;
            state.target_eye = -1;
            state.mode = eye_mode_blinking;
            state.transition_step = 0;
            state.cell = cell_at(tables, row + column_of(tables, state.eye));
            // The committed eye allows the gathered cells and both closing cells, so its blinks
            // and the starting closed cell pass eye_step's check.
            state.allowed_cells = state.transition_cells;
            state.allowed_cells.push_back(tables.closing[0]);
            state.allowed_cells.push_back(tables.closing[1]);
            break;
        default:
            break;
    }
}

void blink_step(EyeState& state, const EyeTables& tables, i32 mood, i64 row) {
    switch (state.blink_phase) {
        case 0: {
            // The open eye: the eye number itself serves as the column here.
            state.cell = cell_at(tables, row + state.eye);
            // The timer starts at 1 and counts down (by 2 in mood 24) until it drops below 0; the
            // blink index then picks the next interval and the eye closes.
            if (state.blink_timer < 0) {
                const i32 k = state.blink_index;
                state.blink_timer = tables.blink_intervals[static_cast<std::size_t>(k)];
                state.hold = 0;
                // Only mood 26, at blink indices 1, 2, 4 and 5, holds the closed eye for a random
                // 45..74 updates.
                if (mood == 26 && (k == 1 || k == 2 || k == 4 || k == 5))
                    state.hold = draw_hold(state);
                state.blink_phase = 1;
                state.blink_index = next_blink_index(k);
            } else {
                state.blink_timer -= mood == 24 ? 2 : 1;
            }
            if (has_special_cycle(mood, state.eye)) {
                // Runs beside the blink timer. When both fire in the same update, phase 101
                // replaces phase 1, so that blink is skipped while the blink index still advances
                // twice.
                if (state.special_timer < 0) {
                    const i32 k = state.blink_index;
                    state.blink_index = next_blink_index(k);
                    state.blink_phase = 101;
                    state.special_timer = tables.special_intervals[static_cast<std::size_t>(k)];
                } else {
                    state.special_timer -= 1;
                }
            }
            break;
        }
        case 1:
            state.cell = cell_at(tables, row + closed_column);
            // Phase 10 follows only when a hold was drawn.
            state.blink_phase = state.hold != 0 ? 10 : 2;
            break;
        case 10:
            // Counts the hold down by one each update, so a hold of 60 stays 61 updates in phase
            // 10 before phase 2 reopens the eye.
            if (state.hold < 1) {
                state.blink_phase = 2;
                state.hold = 0;
            } else {
                state.hold -= 1;
            }
            break;
        case 2:
            state.cell = cell_at(tables, row + column_of(tables, state.eye));
            state.blink_phase = 0;
            break;
        case 101:
            // Phases 101 and 102 show the special look for two updates, then return to the open
            // eye.
            state.cell = special_cell(mood, state.eye);
            state.blink_phase = 102;
            break;
        case 102:
            state.cell = special_cell(mood, state.eye);
            state.blink_phase = 0;
            break;
        default:
            break;
    }
}

}  // namespace

EyeTables load_eye_tables(const StaticImage& image) {
    EyeTables tables;
    tables.blink_intervals = read_signed<10>(image, eye_blink_intervals_address);
    tables.special_intervals = read_signed<10>(image, eye_special_intervals_address);
    const Bytes cells = static_read_bytes(image, eye_cells_address, eye_cells_size);
    tables.cells.resize(cells.size());
    std::ranges::transform(cells, tables.cells.begin(), [](u8 b) { return static_cast<i8>(b); });
    tables.columns = read_signed<32>(image, eye_columns_address);
    const auto closing = read_signed<2>(image, eye_closing_address);
    tables.closing = {closing[0], closing[1]};
    return tables;
}

EyeState start_eye_state(const EyeTables& tables, std::optional<u64> random_state) {
    EyeState state;
    state.random_state = random_state;
    state.cell = tables.closing[0];
    return state;
}

void eye_step(EyeState& state, const EyeTables& tables, i32 mood) {
    // Eyes 10 and 11 never blink; while blinking they keep their cell.
    const i64 row = row_of(mood);
    if (state.mode == eye_mode_motion || state.mode == eye_mode_mood) {
        transition_step(state, tables, mood, row);
    } else if (state.mode == eye_mode_blinking && state.eye != 10 && state.eye != 11) {
        blink_step(state, tables, mood, row);
    }
    // A cell the current eye does not allow (the mood moved to another row, say) sends the eye
    // through a transition to itself, which gathers the new row's cells.
    const bool allowed =
        std::ranges::find(state.allowed_cells, state.cell) != state.allowed_cells.end();
    // A -1 cell never starts this, and a transition already driven by the mood is left to finish.
    if (state.cell != -1 && !allowed && state.mode != eye_mode_mood) {
        state.mode = eye_mode_mood;
        state.transition_step = 0;
        state.target_eye = state.eye;
    }
}

void set_eye_target(EyeState& state, i32 eye) {
    // Targets change only while blinking, so a request during a transition is dropped.
    if (state.mode != eye_mode_blinking) return;
    state.target_eye = (eye == 12 || eye == 13 || eye == 14) ? 2 : eye;
    if (state.target_eye != state.eye) {
        state.mode = eye_mode_motion;
        state.transition_step = 0;
    }
}

i32 lookup_eye_cell(const EyeTables& tables, i32 column, i32 mood) {
    // Uses the same row and bounds as the state machine.
    return cell_at(tables, row_of(mood) + column);
}

}  // namespace km::scene
