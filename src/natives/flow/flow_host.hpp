#pragma once
// What the native screen flow does to the game goes through one small interface, FlowHost: call
// a game routine, announce that a flow routine is entered or left, read and write guest memory,
// report the outcome of a condition, hand over a notice. The same flow bodies thus run on the
// live machine (MachineFlowHost) and against recorded traffic.
//
// Every flow body receives a FlowContext: the flow code, read once from the game's code, and the
// host of the run.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "content/bytes.hpp"
#include "guest/machine.hpp"
#include "guest/native_entry.hpp"
#include "natives/flow/flow_code.hpp"

namespace km {

// A condition a flow body branches on; undecided when it rests on a value the body does not
// have (an absent word read back from a word buffer).
enum class FlowCondition : u8 { False = 0, True = 1, Undecided = 2 };

// One outcome of a branch: for a value of the condition, the routine the body calls next.
struct FlowOutcome {
    u32 value = 0;
    u32 next_routine = 0;

    friend bool operator==(const FlowOutcome&, const FlowOutcome&) = default;
};

// The seven operations, in this order.
class FlowHost {
  public:
    virtual ~FlowHost() = default;

    // Calls the game routine at `address`; word buffers among the arguments come back filled.
    // Returns its r0.
    virtual u32 call(u32 address, std::span<GuestArg> args) = 0;
    // The native body of the flow routine at `address` is about to run.
    virtual void enter(u32 address, std::string_view name, std::span<const GuestArg> args) = 0;
    // It has run, with its result (none for a routine without one). Returns what its caller
    // receives.
    virtual u32 leave(u32 address, std::optional<u32> result, std::span<const GuestArg> args) = 0;
    // `size` (1, 2 or 4) bytes at `address`, little-endian, zero-extended.
    virtual u32 load(u32 address, u32 size) = 0;
    // Writes the low `size` bytes of the value; an absent value is one the body cannot know.
    virtual void store(u32 address, std::optional<u32> value, u32 size) = 0;
    // The way the body goes on. The outcomes tell a host that cannot decide the condition which
    // routine follows each value.
    virtual bool branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) = 0;
    // A notice for the player.
    virtual void notice(std::string text) = 0;
};

struct FlowContext {
    const FlowCode& code;
    FlowHost& host;

    u32 load_u32(u32 address) { return host.load(address, 4); }
    u32 load_sized(u32 address, u32 size) { return host.load(address, size); }
    void store_u32(u32 address, u32 value) { host.store(address, value, 4); }
    void store_sized(u32 address, u32 value, u32 size) { host.store(address, value, size); }
    void store_u32_opt(u32 address, std::optional<u32> value) { host.store(address, value, 4); }

    // A known argument for a value, an unknown one for an absent value.
    static GuestArg guest_arg(std::optional<u32> value) {
        return value ? GuestArg::known(*value) : GuestArg::unknown();
    }

    // Calls a game routine with known arguments.
    u32 call(u32 address, std::initializer_list<u32> words = {});

    // The literal word of the game's code at `address` (lit(A)).
    u32 lit(u32 address) const { return code.lit(address); }
};

// The live host: calls go through the guest-call entry, memory through the machine's bus,
// notices into the machine's messages.
class MachineFlowHost final : public FlowHost {
  public:
    MachineFlowHost(GuestCore& machine, GuestHost& guest_host)
        : machine_(machine), guest_host_(guest_host) {}

    u32 call(u32 address, std::span<GuestArg> args) override;
    void enter(u32 address, std::string_view name, std::span<const GuestArg> args) override;
    u32 leave(u32 address, std::optional<u32> result, std::span<const GuestArg> args) override;
    u32 load(u32 address, u32 size) override;
    void store(u32 address, std::optional<u32> value, u32 size) override;
    bool branch(FlowCondition condition, std::span<const FlowOutcome> outcomes) override;
    void notice(std::string text) override;

  private:
    GuestCore& machine_;
    GuestHost& guest_host_;
};

}  // namespace km
