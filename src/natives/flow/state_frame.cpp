/*
 * Implements the state-frame steps as calls to the game's state-stack routines through the
 * context. It also provides the fade test, which asks the host directly about screen 1 and then,
 * only if needed, screen 2.
 */
#include "natives/flow/state_frame.hpp"

#include <vector>

#include "natives/flow/flow_steps.hpp"
#include "natives/flow/routines.hpp"

namespace km {

u32 open_state_frame(FlowContext& ctx) {
    ctx.call(routine_address("Main_IncStateDepth"));
    return ctx.call(routine_address("Main_GetStateAtDepth"));
}

void set_next_state(FlowContext& ctx, std::optional<u32> next) {
    if (next) set_state(ctx, *next);
}

void close_state_frame(FlowContext& ctx) {
    ctx.call(routine_address("Main_DecStateDepth"));
}

bool fades_idle(FlowHost& host) {
    const auto is_active = [&host](u32 screen) {
        std::vector<GuestArg> args{GuestArg::known(screen)};
        return host.call(routine_address("ScreenFade_IsActive"), args) != 0;
    };
    return !is_active(1) && !is_active(2);
}

}  // namespace km
