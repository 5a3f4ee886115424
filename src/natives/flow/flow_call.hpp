#pragma once
// A call from one flow body to another routine with plain words as its arguments, through the
// flow's guest-call entry: a flow routine runs its native body between the host's `enter` and
// `leave`, any other routine runs on the game.

#include <initializer_list>
#include <optional>

#include "natives/flow/flow_host.hpp"

namespace km {

// Calls the routine at `address` through dispatch_flow_call; each word becomes a known argument,
// an absent one an unknown argument. Returns what the call's caller receives.
u32 flow_call(FlowContext& ctx, u32 address, std::initializer_list<std::optional<u32>> words = {});

}  // namespace km
