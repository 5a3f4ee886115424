#pragma once
// The game's screen-procedure machine, run natively. A caller requests a screen (Screen_Request);
// the per-pass runner (Screen_Run) brings it up over several passes (1 starting, 2 loading, 3
// beginning), runs it (5) and acts on the screen's own transition request (Screen_Transition):
// the next screen (6), the screen's result (7) or its alternative result (8). Screens load and
// unload their overlays by the two overlay tables of the flow code.
//
// The machine's state is the game's screen-control record at lit(0x02089E00), all fields u32:
// +0 runner state, +4 request kind, +12 current screen (0xffffffff for none), +16 set to
// 0xffffffff by every full request, +20 screen result, +24 alternative result, +28 request
// parameter, +32 address of the screen object, +36 cleared when a screen ends.

#include <optional>

#include "natives/flow/flow_host.hpp"

namespace km {

// What Screen_Run returns while the screen is busy (and while no screen is requested).
inline constexpr u32 screen_busy = 0xFFFFFFFF;

// The screen number that stands for none (the record's current screen, Screen_Begin's argument).
inline constexpr u32 no_screen = 0xFFFFFFFF;

// The low bits of the two engines' DISPCNT while a screen runs.
struct ScreenDisplay {
    u32 main = 0;
    u32 sub = 0;

    friend bool operator==(const ScreenDisplay&, const ScreenDisplay&) = default;
};

// Screens 1 to 20 show 0x200010 on both engines, except screen 10 (0x10 on both) and screen 5
// (0x10 on the second); any other number gives 0x10 on both.
ScreenDisplay screen_display(u32 screen);

// The flow routines Screen_Request and Screen_Run as a flow body calls them: `enter`, the native
// body, `leave`. run_screen returns what `leave` gives.
void request_screen(FlowContext& ctx, u32 kind, u32 screen, std::optional<u32> parameter);
u32 run_screen(FlowContext& ctx);

// The bodies of Screen_LoadOverlay and Screen_UnloadOverlay with the screen as a plain number:
// screens 0 to 20 whose table entry resolved load that overlay, or unload the loaded one.
void load_screen_overlay(FlowContext& ctx, u32 screen);
void unload_screen_overlay(FlowContext& ctx, u32 screen);

}  // namespace km
