#pragma once
// The game's two screen fades, one record per screen, stepped once per pass into the screens'
// master-brightness registers. The natives replace the game's routines that start a fade and ask
// whether one is running; the front end's pass steps both fades directly.
//
// A record (20 bytes; screen 1's first, screen 2's after it): +0 level (i32, -0x10000 black to 0
// clear to 0x10000 white), +4 step per pass (i32), +8 mode (u8: 0 to black, 1 to white, 2 timed
// to clear, 3 idle), +12 timer and +16 duration (u32, passes of the timed fade).

#include <span>

#include "content/bytes.hpp"
#include "guest/machine.hpp"
#include "guest/native_entry.hpp"

namespace km {

// Native handlers. The first argument selects screen 1 when it is 1 and screen 2 otherwise; the
// second is the number of passes the fade takes (1 when below 2).
u32 screen_fade_to_black(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
u32 screen_fade_to_white(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// The third argument is the number of passes to wait before the fade moves.
u32 screen_fade_to_clear(GuestCore& core, GuestHost& host, std::span<GuestArg> args);
// 1 while the screen's fade is running, else 0.
u32 screen_fade_is_active(GuestCore& core, GuestHost& host, std::span<GuestArg> args);

// One step of both fades, each finished fade writing its brightness register.
void step_screen_fade(GuestCore& core);

}  // namespace km
