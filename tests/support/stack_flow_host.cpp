/*
 * Runs the modelled state stack around the recording host's call. Answers for reads are registered
 * before rec.call so the recorder returns them; state changes are applied after it.
 */
#include "support/stack_flow_host.hpp"

#include "natives/flow/routines.hpp"

namespace km::test {

u32 StackFlowHost::call(u32 address, std::span<GuestArg> args) {
    if (address == routine_address("Main_IncStateDepth")) ++depth;
    if (address == routine_address("Main_DecStateDepth")) --depth;
    // states[depth] inserts a 0 for a depth never set, which is what an unset state answers.
    if (address == routine_address("Main_GetStateAtDepth")) rec.answer(address, states[depth]);
    if (address == routine_address("GameFlags_Test"))
        rec.answer(address, flags.contains({arg_value(args, 0), arg_value(args, 1)}) ? 1 : 0);
    const u32 result = rec.call(address, args);
    // Updated after recording, so the logged call sees the state as it was before.
    if (address == routine_address("Main_SetState")) states[depth] = arg_value(args, 0);
    if (address == routine_address("Main_AdvanceStateSequence")) ++states[depth];
    return result;
}

}  // namespace km::test
