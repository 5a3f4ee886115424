#pragma once
// The save-select flow: the menu (a screen of the screen-procedure machine) and the sub-programs
// its answers start, each sub-program putting the menu back with a code telling it where the
// player came from. Sub-programs that need the wireless hardware are not run: their states wait
// for the fades, hand the player a notice and go back to the menu.

#include <optional>

#include "natives/flow/flow_host.hpp"

namespace km {

// The state the menu's answer leads to; none for 0, 9 and answers above 22.
std::optional<u32> save_select_next_state(u32 answer);

// Shuts the save-select down, swaps the screens and switches both display-control words.
void switch_displays(FlowContext& ctx);

}  // namespace km
