#include "natives/game_routine.hpp"

#include "guest/machine.hpp"
#include "guest/ram.hpp"
#include "guest/runner.hpp"

namespace km {

std::uint32_t run_game_routine(GuestCore& machine, GuestHost& host, std::uint32_t address,
                               std::span<GuestArg> args) {
    // A routine the hook list leaves alone (an overlay routine, say) stays unhooked afterwards.
    const bool hooked = is_hooked(machine.bus, address);
    if (hooked) unhook(machine.bus, address);
    const GuestResult result = run_guest_call(machine, host, address, args);
    if (hooked) rehook(machine.bus, address);
    // The routine's own r1 reaches the caller, as if no native stood in between.
    machine.r1_result = result.r1;
    return result.r0;
}

}  // namespace km
