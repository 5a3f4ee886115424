#pragma once
// The boot overlays and the scene flow, as native state machines over the game's state stack.
//
// Top_BootOverlays loads the boot overlay, runs its start routine, its step routine three times
// (with the pass counter 0, 1 and 2) and its finish routine, waiting after each for the overlay's
// completion poll, then unloads the overlay and reports 1 once.
//
// Scene_Run sets a scene up from the map archive, waits for the main screen's first fade, then
// loops over the clock widget and the scene overlay's sub-screens until the scene changes map
// (fade out, set the next scene up) or ends (fade out, settle the day's bookkeeping and hand the
// scene-end code to Top_Run). Every pass ends by storing the state the next pass runs into the
// game's word for it.
//
// Words the map lookup and the clock read back into word buffers may be absent when the bodies run
// against a recording rather than the machine: an absent word is passed on as an unknown argument,
// a test on it is false whatever it is compared with, and storing it writes nothing.

#include <optional>
#include <span>

#include "natives/flow/flow_host.hpp"

namespace km {

// The flow bodies of Top_BootOverlays (1 in the pass in which the boot sequence finishes, else 0)
// and Scene_Run (0, or in the pass in which the scene ends its code, 1 to 8).
std::optional<u32> run_boot_overlays(FlowContext& ctx, std::span<const GuestArg> args);
std::optional<u32> run_scene(FlowContext& ctx, std::span<const GuestArg> args);

// Clears the sub screen and loads the scene's palette colour into it. Returns the sub screen's
// background size, which the callers ignore.
u32 load_scene_palette(FlowContext& ctx);

// The bookkeeping at the end of a scene. Returns the scene-end code Top_Run dispatches on: 1 when
// the game flow's state field is 12, else 2, 3, 4, 5, 6 or 8.
u32 finish_scene(FlowContext& ctx);

}  // namespace km
