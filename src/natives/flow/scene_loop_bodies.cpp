// The native bodies of the two scene loops. Each loop requests its screen, runs it until it
// reports a result, waits for both screen fades and then calls the loop's callback and reports
// to its caller: loop A 1 or 2 by the screen's result, loop B 1.

#include "natives/flow/bodies.hpp"
#include "natives/flow/flow_call.hpp"
#include "natives/flow/screen_flow.hpp"
#include "natives/flow/state_frame.hpp"

namespace km {
namespace {

// The literal words holding the address of each loop's own data.
constexpr u32 loop_a_data_word = 0x0209F4FC;
constexpr u32 loop_b_data_word = 0x0209F648;

void init_loop(FlowContext& ctx, u32 screen, u32 data_word) {
    ctx.call(routine_address("GfxRes_CallHookPtr"));
    request_screen(ctx, 0, screen, 0xFFFFFFFF);
    const u32 data = ctx.lit(data_word);
    ctx.store_u32(data, 0);
    ctx.store_u32(data + 0x1000, 0);
}

std::optional<u32> scene_loop_a_init(FlowContext& ctx, std::span<const GuestArg>) {
    init_loop(ctx, 1, loop_a_data_word);
    return std::nullopt;
}

std::optional<u32> scene_loop_b_init(FlowContext& ctx, std::span<const GuestArg>) {
    init_loop(ctx, 2, loop_b_data_word);
    return std::nullopt;
}

// The state after a fade wait: `done` once both fades are idle, else stay.
StateStep after_fades(FlowContext& ctx, u32 done) {
    if (fades_idle(ctx.host)) return {done, 0};
    return {};
}

std::optional<u32> scene_loop_a_run(FlowContext& ctx, std::span<const GuestArg>) {
    return run_state_frame(ctx, [&ctx](u32 state) -> StateStep {
        switch (state) {
            case 0:
                flow_call(ctx, routine_address("SceneLoopA_Init"));
                return {20, 0};
            case 20:
                switch (run_screen(ctx)) {
                    case 1:
                        return {30, 0};
                    case 2:
                        return {40, 0};
                    default:
                        return {};
                }
            case 30:
                return after_fades(ctx, 50);
            case 40:
                return after_fades(ctx, 60);
            case 50:
                ctx.call(routine_address("SceneLoop_NopCallbackA"));
                return {0, 1};
            case 60:
                ctx.call(routine_address("SceneLoop_NopCallbackA"));
                return {0, 2};
            default:
                return {};
        }
    });
}

std::optional<u32> scene_loop_b_run(FlowContext& ctx, std::span<const GuestArg>) {
    return run_state_frame(ctx, [&ctx](u32 state) -> StateStep {
        switch (state) {
            case 0:
                flow_call(ctx, routine_address("SceneLoopB_Init"));
                return {20, 0};
            case 20:
                if (run_screen(ctx) == 1) return {30, 0};
                return {};
            case 30:
                return after_fades(ctx, 50);
            case 50:
                flow_call(ctx, routine_address("SceneLoop_NopCallbackB"));
                return {0, 1};
            default:
                return {};
        }
    });
}

}  // namespace

std::span<const FlowBodyRow> scene_loop_bodies() {
    static constexpr FlowBodyRow rows[] = {
        {routine_address("SceneLoopA_Init"), scene_loop_a_init},
        {routine_address("SceneLoopA_Run"), scene_loop_a_run},
        {routine_address("SceneLoopB_Init"), scene_loop_b_init},
        {routine_address("SceneLoopB_Run"), scene_loop_b_run},
    };
    return rows;
}

}  // namespace km
