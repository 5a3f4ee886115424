#pragma once
// The heroine's eyes, once per update: the game's blink cycle (timed blinks with closed-eye
// holds, and a second cycle of special looks for some moods and eyes) and the four-step eye
// transition that runs whenever the eye expression changes. The chosen cell indexes the face's
// eye cells; the transition mode says why the eye is changing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/bytes.hpp"
#include "content/static_image.hpp"

namespace km::scene {

// The game's eye tables, from its code image.
struct EyeTables {
    std::array<i8, 10> blink_intervals{};    // updates between blinks, by blink index
    std::array<i8, 10> special_intervals{};  // updates between special looks, by blink index
    std::vector<i8> cells;                   // 18 cells per mood row
    std::array<i8, 32> columns{};            // the cell column of each eye
    std::array<i32, 2> closing{};            // the closed-eye cells every eye allows
};

// Where the tables lie in the code image.
inline constexpr u32 eye_blink_intervals_address = 0x2103554;
inline constexpr u32 eye_special_intervals_address = 0x210355E;
inline constexpr u32 eye_cells_address = 0x2127AE4;
inline constexpr u32 eye_cells_size = 828;
inline constexpr u32 eye_columns_address = 0x2103542;
inline constexpr u32 eye_closing_address = 0x2103540;  // two bytes

// Reads the tables from an image that holds them (the caller checks that first).
EyeTables load_eye_tables(const StaticImage& image);

inline constexpr u32 eye_mode_blinking = 0;
inline constexpr u32 eye_mode_motion = 1;  // moving to the eye the motion names
inline constexpr u32 eye_mode_mood = 2;    // moving after a mood change

// Reported once when a mood-26 blink needs a random hold and the scene was given no random
// state; the draws then start from state 1, as a new save's random state does.
inline constexpr const char* eye_random_notice =
    "mood 0x1a blinks draw Rand_Next: give the scene its RNG state";

struct EyeState {
    std::optional<u64> random_state;
    std::vector<i32> allowed_cells;     // the cells the current eye may show
    std::vector<i32> transition_cells;  // the next eye's cells, gathered by a transition
    i32 blink_timer = 1;
    i32 blink_index = 0;  // 0..9
    i32 cell = -1;        // the cell shown, -1 for none
    u32 blink_phase = 0;  // 0, 1, 2, 10, 101 or 102
    i32 special_timer = 0;
    i32 hold = 0;  // updates the closed eye is held beyond the blink
    i32 eye = 0;   // the current eye expression
    u32 mode = eye_mode_mood;
    u32 transition_step = 0;  // 0, 1, 3, 2 in this order
    i32 target_eye = 0;
    std::optional<std::string> notice;  // eye_random_notice, once it applied
};

// A scene's first eye state: a mood-driven transition to eye 0, showing the first closed-eye cell.
EyeState start_eye_state(const EyeTables& tables, std::optional<u64> random_state);

// One update at the face mood `mood`.
void eye_step(EyeState& state, const EyeTables& tables, i32 mood);

// The eye a motion asks for: while blinking, the target becomes 2 for eyes 12, 13 and 14 and
// the eye itself otherwise; a target other than the current eye starts a motion-driven
// transition.
void set_eye_target(EyeState& state, i32 eye);

// The cell of `column` in the row of `mood` (row 0 for mood -1); -1 outside the table.
i32 lookup_eye_cell(const EyeTables& tables, i32 column, i32 mood);

}  // namespace km::scene
