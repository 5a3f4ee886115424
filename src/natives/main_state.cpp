/*
 * Natives over the game's main-state stack, which lives in guest memory. Each routine finds the
 * stack's addresses through its own literal words in the code image via lit, so the natives read
 * the same data as the routines they replace. set_main_state writes the state at the current
 * depth, then clears every deeper level. Each non-zero callback word it clears goes to the game's
 * release routine first. run_main_state_zero calls the game's own start-up routines in a fixed
 * order and names the next state.
 */
#include "natives/main_state.hpp"

#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"
#include "natives/machine.hpp"
#include "natives/screen_fade.hpp"

namespace km {
namespace {

// The deepest level of the stack.
constexpr i64 last_level = 14;
// The game routine that takes the callback word of a level being cleared.
constexpr u32 release_level_callback = 0x0203FD58;

constexpr u32 game_heap_load_overlay_info = 0x0203FF24;
constexpr u32 main_state_zero_overlay_word = 0x0203FB04;
// Called in this order by main state 0.
constexpr u32 main_state_zero_routines[] = {
    0x02093B48,  // SaveData_InitializeRecord
    0x020634E4,  // GameState_RunSequence
    0x02093B74,  // SaveData_AllocHeaderBlock
    0x02093BA0,  // SaveData_ValidateRecord
    0x02062E10,  // SlotWorkflow_ClearAction
};

// Wraps modulo 2^32, so a delta of 0xFFFFFFFF subtracts one.
void add_to_word(GuestCore& core, u32 address, u32 delta) {
    bus_write_u32(core.bus, address, bus_read_u32(core.bus, address) + delta);
}

// The state at the current depth, with the depth and the state array found through the two
// literal words of the routine asking.
u32 state_at_depth(GuestCore& core, u32 depth_word, u32 states_word) {
    // At depth 2 the state is the word at the state array's base plus 8.
    const u32 depth = bus_read_u32(core.bus, lit(core, depth_word));
    return bus_read_u32(core.bus, lit(core, states_word) + 4 * depth);
}

u32 current_state(GuestCore& core) {
    return state_at_depth(core, 0x0203DBE8, 0x0203DBEC);
}

}  // namespace

u32 main_inc_state_depth(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    add_to_word(core, lit(core, 0x0203DBB8), 1);
    return 0;
}

u32 main_dec_state_depth(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    add_to_word(core, lit(core, 0x0203DBD0), 0xFFFFFFFF);
    return 0;
}

u32 main_get_state_at_depth(GuestCore& core, GuestHost&, std::span<GuestArg>) {
    return current_state(core);
}

u32 main_set_state(GuestCore& core, GuestHost& host, std::span<GuestArg> args) {
    set_main_state(core, host, arg_value(args, 0));
    return 0;
}

u32 main_advance_state_sequence(GuestCore& core, GuestHost& host, std::span<GuestArg>) {
    // Moves to the next state number and clears the deeper levels, as set_main_state does.
    set_main_state(core, host, current_state(core) + 1);
    return 0;
}

u32 current_main_state(GuestCore& core) {
    return current_state(core);
}

void set_main_state(GuestCore& core, GuestHost& host, u32 state) {
    // The depth is read as signed and the loop counts in i64, so depth + 1 cannot wrap; a depth of
    // 14 or more clears nothing.
    const i32 depth = static_cast<i32>(bus_read_u32(core.bus, lit(core, 0x0203DC4C)));
    const u32 states = lit(core, 0x0203DC50);
    const u32 levels = lit(core, 0x0203DC54);
    bus_write_u32(core.bus, states + 4 * static_cast<u32>(depth), state);
    // At depth 3, levels 4 through 14 are cleared, eleven in all.
    for (i64 level = i64{depth} + 1; level <= last_level; ++level) {
        const u32 k = static_cast<u32>(level);
        // Level k's state word sits at levels + 4 + 4k and its callback word at levels + 0x40 +
        // 4k.
        bus_write_u32(core.bus, levels + 4 + 4 * k, 0);
        const u32 callback_word = levels + 0x40 + 4 * k;
        const u32 callback = bus_read_u32(core.bus, callback_word);
        if (callback == 0) continue;
        std::vector<GuestArg> args{GuestArg::known(callback)};
        call_guest(core, host, release_level_callback, args);
        // The word is zeroed only after the game has been handed the callback.
        bus_write_u32(core.bus, callback_word, 0);
    }
}

u32 run_main_state_zero(GuestCore& core, GuestHost& host) {
    std::vector<GuestArg> args{GuestArg::known(lit(core, main_state_zero_overlay_word))};
    // Overlay information comes first, then screens 1 and 2 fade to white, then the save routines
    // in array order.
    call_guest(core, host, game_heap_load_overlay_info, args);
    for (const u32 screen : {1u, 2u}) {
        args = {GuestArg::known(screen), GuestArg::known(1)};
        screen_fade_to_white(core, host, args);
    }
    for (const u32 routine : main_state_zero_routines) {
        std::vector<GuestArg> none;
        call_guest(core, host, routine, none);
    }
    return 5;
}

}  // namespace km
