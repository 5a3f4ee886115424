/*
 * Maps guest addresses of flow routines to native bodies and runs calls through them. On first use
 * a static array copies flow_routine_table and takes bodies from the five families, aborting on an
 * unknown address or a second body. Calls to an address with no routine, or to a routine with no
 * body, go to the host's own call; a routine with a body runs between the host's enter and leave.
 */
#include "natives/flow/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "natives/flow/bodies.hpp"
#include "natives/flow/routines.hpp"

namespace km {
namespace {

using FlowRoutines = std::array<FlowRoutine, std::size(flow_routine_table)>;

[[noreturn]] void registration_fault(std::string_view text) {
    // Flushed before abort, so the message is written even though abort ends the process without
    // flushing streams.
    fmt::print(stderr, "{}\n", text);
    std::fflush(stderr);
    std::abort();
}

FlowRoutine* find_in(FlowRoutines& routines, u32 address) {
    // lower_bound needs the array in ascending address order, so flow_routine_table must be
    // sorted, or a listed routine can be missed.
    const auto it = std::ranges::lower_bound(routines, address, {}, &FlowRoutine::address);
    return it != routines.end() && it->address == address ? &*it : nullptr;
}

FlowRoutines gather_routines() {
    FlowRoutines routines{};
    for (std::size_t i = 0; i < routines.size(); ++i)
        routines[i] = {flow_routine_table[i].address, flow_routine_table[i].name, nullptr};
    for (const std::span<const FlowBodyRow> family :
         {top_flow_bodies(), scene_flow_bodies(), save_select_bodies(), screen_flow_bodies(),
          scene_loop_bodies()}) {
        for (const FlowBodyRow& row : family) {
            FlowRoutine* routine = find_in(routines, row.address);
            if (!routine)
                registration_fault(
                    fmt::format("a flow body for {:#x}, which is not a flow routine", row.address));
            if (routine->body)
                registration_fault(fmt::format("two flow bodies for {}", routine->name));
            routine->body = row.body;
        }
    }
    return routines;
}

FlowRoutines& registered_routines() {
    // Built once on first call; every later lookup shares this array.
    static FlowRoutines routines = gather_routines();
    return routines;
}

}  // namespace

std::span<const FlowRoutine> flow_routines() {
    return registered_routines();
}

const FlowRoutine* find_flow_routine(u32 address) {
    return find_in(registered_routines(), address);
}

u32 dispatch_flow_call(FlowContext& ctx, u32 address, std::span<GuestArg> args) {
    if (const FlowRoutine* routine = find_flow_routine(address))
        return run_flow_routine(ctx, *routine, args);
    return ctx.host.call(address, args);
}

u32 run_flow_routine(FlowContext& ctx, const FlowRoutine& routine, std::span<GuestArg> args) {
    if (!routine.body) return ctx.host.call(routine.address, args);
    ctx.host.enter(routine.address, routine.name, args);
    const std::optional<u32> result = routine.body(ctx, args);
    // leave receives the body's optional result unchanged, and its return is the call's result.
    return ctx.host.leave(routine.address, result, args);
}

}  // namespace km
