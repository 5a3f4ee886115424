#include "natives/game_routine.hpp"

namespace km {

// The guest machine cannot run game code yet: until its runner and hook tables exist, the stand-in
// does nothing and the routine's r0 reads 0.
std::uint32_t run_game_routine(GuestCore&, GuestHost&, std::uint32_t, std::span<GuestArg>) {
    return 0;
}

}  // namespace km
