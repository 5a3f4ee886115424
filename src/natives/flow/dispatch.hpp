#pragma once
// The guest-call entry of the screen flow: a call of one of the fourteen flow routines runs its
// native body between the host's `enter` and `leave`; any other call goes to the game.
//
// Bodies are registered by family, each family in its own file (natives/flow/bodies.hpp). A flow
// routine without a registered body is called like any other routine.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "guest/native_entry.hpp"
#include "natives/flow/flow_host.hpp"

namespace km {

// A flow routine's native body: its result, or none for a routine that returns nothing.
using FlowBody = std::optional<u32> (*)(FlowContext& ctx, std::span<const GuestArg> args);

struct FlowRoutine {
    u32 address = 0;
    std::string_view name;
    FlowBody body = nullptr;  // none: the game's own routine runs
};

// The fourteen flow routines with their bodies, ascending by address.
std::span<const FlowRoutine> flow_routines();

// The flow routine at exactly this address, or none.
const FlowRoutine* find_flow_routine(u32 address);

// Calls the routine at `address`: the native body of a flow routine, else `call`.
u32 dispatch_flow_call(FlowContext& ctx, u32 address, std::span<GuestArg> args);

// The three steps of a flow routine with a body: `enter`, the body, `leave`; returns what
// `leave` returns. Without a body, `call`.
u32 run_flow_routine(FlowContext& ctx, const FlowRoutine& routine, std::span<GuestArg> args);

// Argument i of a flow routine when it has a value; a missing argument has none.
inline std::optional<u32> flow_arg(std::span<const GuestArg> args, std::size_t i) {
    if (i < args.size() && args[i].tag == GuestArg::Tag::Known) return args[i].value;
    return std::nullopt;
}

}  // namespace km
