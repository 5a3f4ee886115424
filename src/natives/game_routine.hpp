#pragma once
// The stand-in handler of a native that is not written yet: it runs the game's own routine in
// the interpreter, so that the machine works before every native exists.

#include <cstdint>
#include <span>

#include "guest/native_entry.hpp"

namespace km {

// Runs the game's routine at `address` with `args` and gives its r0; its r1 goes to the machine's
// `r1_result`. The routine's hook bit is cleared for the run, so that the interpreter executes the
// routine itself rather than coming back to its handler, and set again afterwards.
std::uint32_t run_game_routine(GuestCore& machine, GuestHost& host, std::uint32_t address,
                               std::span<GuestArg> args);

// A handler knows its routine only by being the handler of that address, so each address with no
// native yet gets its own instance.
template <std::uint32_t Address>
std::uint32_t game_routine(GuestCore& machine, GuestHost& host, std::span<GuestArg> args) {
    return run_game_routine(machine, host, Address, args);
}

}  // namespace km
