/*
 * Turns each optional word into a known or unknown guest argument and passes the list to
 * dispatch_flow_call, so a called flow routine runs its own native body.
 */
#include "natives/flow/flow_call.hpp"

#include <vector>

#include "natives/flow/dispatch.hpp"

namespace km {

u32 flow_call(FlowContext& ctx, u32 address, std::initializer_list<std::optional<u32>> words) {
    std::vector<GuestArg> args;
    args.reserve(words.size());
    for (const std::optional<u32>& word : words) args.push_back(FlowContext::guest_arg(word));
    return dispatch_flow_call(ctx, address, args);
}

}  // namespace km
