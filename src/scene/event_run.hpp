#pragma once
// One game event, run across the scripts of the event-script folder: it starts at the event's
// entry in the script directory and follows calls into other scripts, returns, and hand-overs
// to further events, stopping wherever the host has to act.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "scene/script_machine.hpp"
#include "scene/script_vm.hpp"

namespace km::scene {

// What one EventRun::step returns. The kinds are in this order, so kind.index() numbers them.
struct RunStep {
    // Host command `id`; texts holds, per argument, the script's string the argument names
    // (arguments with bit 31 set), none for the others. Resume with the command's result.
    struct Command {
        std::vector<i32> args;
        std::vector<std::optional<std::string>> texts;
        u32 id = 0;
    };
    using Text = VmStep::Text;
    using Yield = VmStep::Yield;
    // The running script returned to the event of `key`; the run goes there after the scripts
    // that called it have returned.
    struct ReturnTo {
        u32 key = 0;
    };
    // The run entered the entry `ref` of the directory's `key`.
    struct Call {
        u32 key = 0;
        ScriptRef ref;
    };
    // The outermost script returned a packed reference in the accumulator; the run entered it.
    struct Chain {
        u32 acc = 0;
        ScriptRef ref;
    };
    // A key the directory lacks or whose script does not load. Stops the run.
    struct Unresolved {
        u32 key = 0;
    };
    using Finished = VmStep::Finished;
    using StepLimit = VmStep::StepLimit;
    struct Fault {
        std::string message;
    };
    using BadOpcode = VmStep::BadOpcode;

    std::variant<Command, Text, Yield, ReturnTo, Call, Chain, Unresolved, Finished, StepLimit,
                 Fault, BadOpcode>
        kind;

    // Unresolved, Finished, StepLimit, Fault and BadOpcode end the run.
    bool stops() const;
};

inline constexpr u64 event_step_limit = 200'000;

class EventRun {
  public:
    // Runs until the host has to act. A resume value goes where the last stop asked for it:
    // the accumulator after a command, map A's key 0 after a text that carries an id, nowhere
    // otherwise. Once a step has stopped the run, every step returns Finished.
    RunStep step(std::optional<i32> resume);

    void set_step_limit(u64 limit) { regs_.step_limit = limit; }
    const VmRegisters& registers() const { return regs_; }
    const std::shared_ptr<const LoadedScript>& current_script() const { return current_; }
    // The work memory of a slot, when an instruction has used it.
    const Bytes* work_memory(u32 slot) const;

  private:
    friend Result<EventRun> start_event(std::shared_ptr<const ScriptMachine> machine, u32 id);

    enum class Resume { None, Accumulator, MapAKey0 };
    // The outcome of the return procedure: to continue, or a step to report.
    using Returned = std::optional<RunStep>;

    EventRun(std::shared_ptr<const ScriptMachine> machine,
             std::shared_ptr<const LoadedScript> script, u64 pc);
    RunStep stop(RunStep step);
    Returned return_procedure();
    void enter(std::shared_ptr<const LoadedScript> script, u32 entry);
    Bytes& memory();

    VmRegisters regs_;
    std::vector<std::pair<std::shared_ptr<const LoadedScript>, u64>> calls_;
    std::optional<u32> pending_jump_;
    std::optional<u32> pending_return_;
    std::shared_ptr<const ScriptMachine> machine_;
    std::shared_ptr<const LoadedScript> current_;
    std::map<u32, Bytes> memories_;  // by slot, made on first use
    Resume resume_ = Resume::None;
};

// The run of event `id` from its entry in the machine's directory. Fails with "event id
// {:08x} is not in the script directory" or the text of the script's load.
Result<EventRun> start_event(std::shared_ptr<const ScriptMachine> machine, u32 id);

}  // namespace km::scene
