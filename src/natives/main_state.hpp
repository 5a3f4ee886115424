#pragma once
// The game's stack of main states: a depth word, an array of state numbers indexed by depth, and
// per level a state word and a callback word. Every state machine of the game goes one level
// deeper on entry, reads and sets its state at that depth, and goes back up on exit. The natives
// here replace the game's five routines over the stack; the front end's pass reads and sets the
// main state and runs main state 0 directly.

#include <span>

#include "content/bytes.hpp"
#include "guest/machine.hpp"
#include "guest/native_entry.hpp"

namespace km {

// Native handlers.
u32 main_inc_state_depth(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 main_dec_state_depth(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 main_get_state_at_depth(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 main_set_state(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 main_advance_state_sequence(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// The state at the current depth.
u32 current_main_state(GuestCore& core);

// Sets the state at the current depth and clears every deeper level up to 14, handing each
// cleared level's callback word to the game.
void set_main_state(GuestCore& core, GuestHost& host, u32 state);

// The work of the game's main state 0 (overlay information, both screens white, the save
// records); returns the next main state, 5.
u32 run_main_state_zero(GuestCore& core, GuestHost& host);

}  // namespace km
