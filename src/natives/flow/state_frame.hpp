#pragma once
// The frame every native flow state machine wraps around its states, over the game's stack of
// main states: one level deeper, the state at that level, the state's actions, the next state
// when the actions name one, one level back up. All of it goes through the flow host, so on the
// live machine it reaches the state-stack natives.

#include <concepts>
#include <optional>

#include "natives/flow/flow_host.hpp"

namespace km {

// What the actions of one state decided.
struct StateStep {
    std::optional<u32> next;  // the state to set at this level; none: stay
    u32 result = 0;           // the routine's result
};

// Main_IncStateDepth, then the state at the new depth (Main_GetStateAtDepth).
u32 open_state_frame(FlowContext& ctx);
// Main_SetState(next) when there is a next state.
void set_next_state(FlowContext& ctx, std::optional<u32> next);
// Main_DecStateDepth.
void close_state_frame(FlowContext& ctx);

// The whole frame around `actions` (state -> StateStep); returns the step's result.
template <class Actions>
requires std::invocable<Actions&, u32> u32 run_state_frame(FlowContext& ctx, Actions&& actions) {
    const u32 state = open_state_frame(ctx);
    const StateStep step = actions(state);
    set_next_state(ctx, step.next);
    close_state_frame(ctx);
    return step.result;
}

// Both screen fades idle: ScreenFade_IsActive(1) and, only when that is 0, ScreenFade_IsActive(2).
bool fades_idle(FlowHost& host);

}  // namespace km
