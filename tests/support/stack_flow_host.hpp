#pragma once
// A recording flow host over a modelled stack of main states, for tests of the flow's state
// machines: Main_IncStateDepth and Main_DecStateDepth move the depth, Main_GetStateAtDepth
// answers the state at the depth, Main_SetState and Main_AdvanceStateSequence change it, as the
// game's natives do. GameFlags_Test answers 1 exactly for the argument pairs in `flags`. Every
// operation goes into the recording host's log; other calls answer from its script.

#include <map>
#include <set>
#include <utility>

#include "support/recording_flow_host.hpp"

namespace km::test {

class StackFlowHost final : public FlowHost {
  public:
    RecordingFlowHost rec;
    u32 depth = 0;
    std::map<u32, u32> states;  // by depth; 0 where none is set
    std::set<std::pair<u32, u32>> flags;

    u32 call(u32 address, std::span<GuestArg> args) override;
    void enter(u32 address, std::string_view name, std::span<const GuestArg> args) override {
        rec.enter(address, name, args);
    }
    u32 leave(u32 address, std::optional<u32> result, std::span<const GuestArg> args) override {
        return rec.leave(address, result, args);
    }
    u32 load(u32 address, u32 size) override { return rec.load(address, size); }
    void store(u32 address, std::optional<u32> value, u32 size) override {
        rec.store(address, value, size);
    }
    bool branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) override {
        return rec.branch(condition, outcomes);
    }
    void notice(std::string text) override { rec.notice(std::move(text)); }
};

}  // namespace km::test
