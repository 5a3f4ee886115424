#pragma once
// The part of the instruction set that ScriptVm and the event run execute alike. Each machine
// fetches through begin_instruction, hands the instruction to execute_core, and carries out
// itself what the core leaves to it (returns, calls, unknown opcodes), what it hands back to
// its host, and how a failure is reported.

#include <functional>
#include <optional>

#include "scene/script_vm.hpp"

namespace km::scene {

// One instruction: opcode, operand count n, n big-endian u16 operands.
struct Instruction {
    u8 opcode = 0;
    u64 pc = 0;    // its offset
    u64 next = 0;  // the offset after its operands
    ByteSpan operands;

    u64 count() const { return operands.size() / 2; }
    // Operand k widened without sign, or nothing when the instruction has fewer.
    std::optional<u32> operand(u64 k) const;
    // (operand k << 16) | operand k + 1.
    std::optional<u32> word(u64 k) const;
};

enum class Begin { Ready, StepLimit, OutsideScript, Truncated };

// Counts the step and reads the instruction at the pc. StepLimit when the count exceeds the
// limit; OutsideScript when the opcode and count do not fit in the script, Truncated when the
// operands do not.
Begin begin_instruction(VmRegisters& regs, ByteSpan bytes, Instruction& in);

struct CoreResult {
    enum Kind {
        Done,            // executed; the pc is the next instruction's
        Text,            // a text to show (with `text_id` for opcode 132); the pc is the next
        Command,         // host command `value`; the pc is the next instruction's
        Yield,           // the pc is the next instruction's
        NotCore,         // left to the machine; nothing changed
        MissingOperand,  // fewer operands than the instruction uses
        TextBuffer,      // a text-list number above 2, in `value`
        BadString,       // a string reference outside the script
        TextListItems,   // text list `value` would pass text_list_most_items
        TextListBytes,   // text list `value` would pass text_list_most_bytes
        Arguments,       // the command would take more than command_most_arguments
    };
    Kind kind = Done;
    u32 value = 0;
    std::optional<u16> text_id;
};

// Executes the shared opcodes. `memory` gives the work memory of the running script; it is
// asked for only by the instructions that read or write it.
CoreResult execute_core(VmRegisters& regs, const Instruction& in, const Script& script,
                        const std::function<Bytes&()>& memory);

// How many arguments a command takes: the k values below the top of the stack (k being the
// top, 0 for an empty stack or a count below 0), as many as there are when fewer.
u64 command_arg_count(const std::vector<i32>& stack);
// Those arguments, oldest first.
std::vector<i32> command_args(const std::vector<i32>& stack);

}  // namespace km::scene
