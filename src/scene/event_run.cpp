/*
 * Steps one event through the script VM and across scripts. execute_core handles ordinary
 * instructions; step takes over the control-flow opcodes it leaves as NotCore, the host-facing
 * stops and the resume values. A call pushes the caller and its return offset onto calls_, and a
 * return pops it. At the outermost level, return_procedure uses a pending jump key or a packed
 * reference in the accumulator before finishing. A return-to is reported to the host first and
 * carried out at the start of the next step through pending_return_. Once a stopping step is
 * reported, halted is set.
 */
#include "scene/event_run.hpp"

#include "scene/vm_core.hpp"

namespace km::scene {

bool RunStep::stops() const {
    return std::holds_alternative<Unresolved>(kind) || std::holds_alternative<Finished>(kind) ||
           std::holds_alternative<StepLimit>(kind) || std::holds_alternative<Fault>(kind) ||
           std::holds_alternative<BadOpcode>(kind);
}

Result<EventRun> start_event(std::shared_ptr<const ScriptMachine> machine, u32 id) {
    // The directory maps the event id to a script and entry. A load failure from the machine is
    // passed up as it stands, and the run starts at that entry's offset.
    const auto found = machine->directory().find(id);
    if (found == machine->directory().end())
        return fail("event id {:08x} is not in the script directory", id);
    const ScriptRef ref = found->second;
    auto script = KM_TRY(machine->script(ref));
    const u64 pc = script->script.entries[ref.entry];
    return EventRun(std::move(machine), std::move(script), pc);
}

EventRun::EventRun(std::shared_ptr<const ScriptMachine> machine,
                   std::shared_ptr<const LoadedScript> script, u64 pc)
    : machine_(std::move(machine)), current_(std::move(script)) {
    regs_.pc = pc;
    // The limit starts at event_step_limit; set_step_limit can replace it before the first step.
    regs_.step_limit = event_step_limit;
}

const Bytes* EventRun::work_memory(u32 slot) const {
    const auto it = memories_.find(slot);
    return it == memories_.end() ? nullptr : &it->second;
}

Bytes& EventRun::memory() {
    // There is one work memory per script slot, made zeroed at work_memory_size on first use.
    // Scripts that share a slot share that memory for the rest of this run.
    auto [it, made] = memories_.try_emplace(current_->slot);
    if (made) it->second.assign(work_memory_size, 0);
    return it->second;
}

RunStep EventRun::stop(RunStep step) {
    // Setting halted makes every later step return Finished without executing anything.
    regs_.halted = true;
    return step;
}

// The script `script` at its entry `entry`, which the machine has checked exists.
void EventRun::enter(std::shared_ptr<const LoadedScript> script, u32 entry) {
    // The entry is read before the pointer moves into current_, because the moved-from script is
    // empty afterwards.
    regs_.pc = script->script.entries[entry];
    current_ = std::move(script);
}

// Back to the calling script; at the outermost level, on to the pending jump key's entry or to
// the reference the accumulator holds, or the end of the run.
EventRun::Returned EventRun::return_procedure() {
    // A nested return resumes the caller at the offset saved at call time, the instruction after
    // the call, and reports nothing.
    if (!calls_.empty()) {
        auto [script, offset] = std::move(calls_.back());
        calls_.pop_back();
        current_ = std::move(script);
        regs_.pc = offset;
        return std::nullopt;
    }
    if (pending_jump_) {
        // exchange clears the key, so it is used once; a later outermost return moves on to the
        // accumulator case.
        const u32 key = *std::exchange(pending_jump_, std::nullopt);
        const auto found = machine_->directory().find(key);
        if (found == machine_->directory().end()) return RunStep{RunStep::Unresolved{key}};
        auto script = machine_->script(found->second);
        // A load failure here is reported as Unresolved, whereas a call instruction faults with
        // the load's text.
        if (!script) return RunStep{RunStep::Unresolved{key}};
        enter(std::move(*script), found->second.entry);
        return RunStep{RunStep::Call{key, found->second}};
    }
    // A nonzero accumulator is tried as a packed script reference. If no script loads for it, the
    // run finishes with that value; zero always finishes.
    if (regs_.acc != 0) {
        const u32 acc = static_cast<u32>(regs_.acc);
        const ScriptRef ref = unpack_script_ref(acc);
        if (auto script = machine_->script(ref)) {
            enter(std::move(*script), ref.entry);
            return RunStep{RunStep::Chain{acc, ref}};
        }
    }
    return RunStep{RunStep::Finished{regs_.acc}};
}

RunStep EventRun::step(std::optional<i32> resume) {
    if (regs_.halted) return {RunStep::Finished{regs_.acc}};
    // A resume value applies only to the kind of stop that asked for it. resume_ is reset either
    // way, so a value offered at any other time is dropped.
    if (resume) {
        if (resume_ == Resume::Accumulator) regs_.acc = *resume;
        if (resume_ == Resume::MapAKey0) regs_.map_a[0] = static_cast<u32>(*resume);
    }
    resume_ = Resume::None;
    const auto report = [this](RunStep step) {
        return step.stops() ? stop(std::move(step)) : step;
    };
    // A return-to from the previous step takes effect now: its key becomes the pending jump and
    // the current script returns. If the return only pops back to a caller, execution continues in
    // the loop below.
    if (pending_return_) {
        pending_jump_ = std::exchange(pending_return_, std::nullopt);
        if (auto returned = return_procedure()) return report(std::move(*returned));
    }

    // Memory goes in as a callback, so a slot's work memory is created only when an instruction
    // touches it.
    const auto memory = [this]() -> Bytes& { return this->memory(); };
    const auto fault = [this](std::string message) {
        return stop({RunStep::Fault{std::move(message)}});
    };
    for (;;) {
        const Script& script = current_->script;
        Instruction in;
        switch (begin_instruction(regs_, script.bytes, in)) {
            case Begin::Ready:
                break;
            case Begin::StepLimit:
                return stop({RunStep::StepLimit{regs_.pc}});
            case Begin::OutsideScript:
                return fault(fmt::format("instruction outside script at {}", regs_.pc));
            case Begin::Truncated:
                return fault(fmt::format("truncated instruction at {}", regs_.pc));
        }
        const auto missing = [&] { return fault(fmt::format("missing operand at {}", in.pc)); };
        // When execute_core reports Done, the loop goes straight on without reporting, so one step
        // can run many instructions.
        const CoreResult core = execute_core(regs_, in, script, memory);
        switch (core.kind) {
            case CoreResult::Done:
                continue;
            case CoreResult::Text:
                // A text with an id expects its answer in map A's key 0 on resume; a text without
                // one expects nothing.
                resume_ = core.text_id ? Resume::MapAKey0 : Resume::None;
                return {RunStep::Text{regs_.texts, core.text_id}};
            case CoreResult::Command: {
                RunStep::Command command{command_args(regs_.stack), {}, core.value};
                // Negative arguments have bit 31 set and name script strings. Each lookup result
                // is kept per argument, and may itself be none.
                for (const i32 arg : command.args)
                    command.texts.push_back(arg < 0 ? script_string(script, static_cast<u32>(arg))
                                                    : std::nullopt);
                resume_ = Resume::Accumulator;
                return {std::move(command)};
            }
            case CoreResult::Yield:
                return {RunStep::Yield{}};
            case CoreResult::NotCore:
                break;
            case CoreResult::MissingOperand:
                return missing();
            case CoreResult::TextBuffer:
                return fault(fmt::format("text buffer {}", core.value));
            case CoreResult::BadString:
                return fault("string outside script");
            case CoreResult::TextListItems:
                return fault(fmt::format("text list {} past {} items at {}", core.value,
                                         text_list_most_items, in.pc));
            case CoreResult::TextListBytes:
                return fault(fmt::format("text list {} past {} bytes at {}", core.value,
                                         text_list_most_bytes, in.pc));
            case CoreResult::Arguments:
                return fault(fmt::format("command {} past {} arguments at {}", core.value,
                                         command_most_arguments, in.pc));
        }

        const u8 op = in.opcode;
        // These opcodes only advance pc to the next instruction.
        if (op == 21 || (op >= 23 && op <= 31)) {
            regs_.pc = in.next;
        } else if (op == 19) {
            if (auto returned = return_procedure()) return report(std::move(*returned));
        } else if (op == 20) {
            const auto key = in.word(0);
            if (!key) return missing();
            // The return is deferred: the host sees ReturnTo first, and the next step carries it
            // out through pending_return_.
            pending_return_ = *key;
            return {RunStep::ReturnTo{*key}};
        } else if (op == 22) {
            const auto key = in.word(0);
            if (!key) return missing();
            const auto found = machine_->directory().find(*key);
            // An unknown key stops the run as Unresolved, but a script that fails to load faults
            // with the load's text.
            if (found == machine_->directory().end()) return stop({RunStep::Unresolved{*key}});
            auto callee = machine_->script(found->second);
            if (!callee) return fault(std::move(callee.error().text));
            // Saves the caller and the offset after the call, so return_procedure resumes there.
            calls_.emplace_back(current_, in.next);
            enter(std::move(*callee), found->second.entry);
            return {RunStep::Call{*key, found->second}};
        } else {
            // Any other opcode ends the run.
            return stop({RunStep::BadOpcode{op, in.pc}});
        }
    }
}

}  // namespace km::scene
