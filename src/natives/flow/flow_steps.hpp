#pragma once
// Steps the flow bodies share: each one call, or two, of the game's own routines.

#include "natives/flow/flow_host.hpp"
#include "natives/flow/routines.hpp"

namespace km {

// The game's state sequence one step on.
inline void advance(FlowContext& ctx) {
    ctx.call(routine_address("Main_AdvanceStateSequence"));
}

inline void set_state(FlowContext& ctx, u32 state) {
    ctx.call(routine_address("Main_SetState"), {state});
}

// Whether the game flag of the two masks is set.
inline bool flag(FlowContext& ctx, u32 low, u32 high) {
    return ctx.call(routine_address("GameFlags_Test"), {low, high}) != 0;
}

// Loads an overlay with its heap information.
inline void load_overlay(FlowContext& ctx, u32 overlay) {
    ctx.call(routine_address("Overlay_Load"), {overlay});
    ctx.call(routine_address("GameHeap_LoadOverlayInfoAlt"), {overlay});
}

// Unloads the loaded overlay and takes the heap information of `overlay`.
inline void unload_overlay(FlowContext& ctx, u32 overlay) {
    ctx.call(routine_address("Overlay_Unload"), {0xFFFFFFFF});
    ctx.call(routine_address("GameHeap_LoadOverlayInfo"), {overlay});
}

}  // namespace km
