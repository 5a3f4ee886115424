#pragma once
// Running a hooked routine's own code: for the natives that hand a call on to the game's routine.

#include <cstdint>
#include <span>

#include "guest/native_entry.hpp"

namespace km {

// Runs the game's routine at `address` with `args` and gives its r0; its r1 goes to the machine's
// `r1_result`. The routine's hook bit is cleared for the run, so that the interpreter executes the
// routine itself rather than coming back to its handler, and set again afterwards.
std::uint32_t run_game_routine(GuestCore& machine, GuestHost& host, std::uint32_t address,
                               std::span<GuestArg> args);

}  // namespace km
