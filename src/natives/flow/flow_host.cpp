/*
 * Runs the flow bodies on the live machine. Calls go to call_guest, memory goes through the bus,
 * and notices go to the machine's messages. `enter` does nothing and `leave` passes the result
 * through. `branch` just follows the condition.
 */
#include "natives/flow/flow_host.hpp"

#include <utility>
#include <vector>

#include "guest/ram.hpp"
#include "guest/runner.hpp"

namespace km {

u32 FlowContext::call(u32 address, std::initializer_list<u32> words) {
    std::vector<GuestArg> args;
    args.reserve(words.size());
    for (const u32 word : words) args.push_back(GuestArg::known(word));
    return host.call(address, args);
}

u32 MachineFlowHost::call(u32 address, std::span<GuestArg> args) {
    return call_guest(machine_, guest_host_, address, args);
}

void MachineFlowHost::enter(u32, std::string_view, std::span<const GuestArg>) {}

u32 MachineFlowHost::leave(u32, std::optional<u32> result, std::span<const GuestArg>) {
    // A routine without a result gives its caller 0.
    return result.value_or(0);
}

u32 MachineFlowHost::load(u32 address, u32 size) {
    return bus_read(machine_.bus, address, size);
}

void MachineFlowHost::store(u32 address, std::optional<u32> value, u32 size) {
    // With an absent value nothing is written, and guest memory keeps what it held.
    if (value) bus_write(machine_.bus, address, *value, size);
}

bool MachineFlowHost::branch(FlowCondition condition, std::span<const FlowOutcome>) {
    // Undecided counts as false here, and the outcomes go unused.
    return condition == FlowCondition::True;
}

void MachineFlowHost::notice(std::string text) {
    machine_.messages.push_back(std::move(text));
}

}  // namespace km
