/*
 * Interprets event-script bytecode. Each instruction is an opcode byte, an operand count byte and
 * that many 16-bit big-endian operands. begin_instruction counts the step and bounds-checks the
 * instruction. execute_core runs the opcodes with no call stack and returns a CoreResult; NotCore
 * restores pc, so ScriptVm::step can take opcodes 19, 20 and 22 itself. step runs until text, a
 * command, a yield, the end of the script or a fault. Work-memory variables are read and written
 * through typed references by load_var and store_var.
 */
#include "scene/script_vm.hpp"

#include <algorithm>

#include "scene/vm_core.hpp"

namespace km::scene {

namespace {

// Kind codes held in the top four bits of a reference.
constexpr u32 bit_reference = 8, value_reference = 4;

// Popping an empty stack yields 0 rather than failing.
i32 pop(std::vector<i32>& stack) {
    if (stack.empty()) return 0;
    const i32 value = stack.back();
    stack.pop_back();
    return value;
}

// acc = left OP right for the arithmetic and comparison opcodes 80-92.
i32 arithmetic(u8 opcode, i32 left, i32 right) {
    // Add, subtract and multiply wrap in u32; comparisons 89 to 92 are unsigned, while 87 and 88
    // compare as signed.
    const u32 l = static_cast<u32>(left), r = static_cast<u32>(right);
    switch (opcode) {
        case 80:
            return static_cast<i32>(l + r);
        case 81:
            return static_cast<i32>(l - r);
        case 82:
            return static_cast<i32>(l * r);
        // Formed in 64 bits and cut to 32: INT_MIN / -1 gives INT_MIN.
        case 83:
            // Division by zero gives 0; other quotients round toward zero.
            return right == 0 ? 0 : static_cast<i32>(i64{left} / i64{right});
        case 84:
            return left & right;
        case 85:
            return left | right;
        case 86:
            return left ^ right;
        case 87:
            return left == right;
        case 88:
            return left != right;
        case 89:
            return l < r;
        case 90:
            return l <= r;
        case 91:
            return l > r;
        default:
            // Opcode 92; only 80 to 92 are passed here.
            return l >= r;
    }
}

}  // namespace

std::optional<u32> Instruction::operand(u64 k) const {
    if (k >= count()) return std::nullopt;
    // Operand k is bytes 2k and 2k+1, high byte first: 0x01, 0x02 gives 0x0102.
    return static_cast<u32>(operands[2 * k]) << 8 | operands[2 * k + 1];
}

std::optional<u32> Instruction::word(u64 k) const {
    // Operand k is the high half and k+1 the low half.
    const auto high = operand(k), low = operand(k + 1);
    if (!high || !low) return std::nullopt;
    return *high << 16 | *low;
}

Begin begin_instruction(VmRegisters& regs, ByteSpan bytes, Instruction& in) {
    // The step is counted before any bounds check, so the limit also stops a pc that points
    // outside the script.
    if (++regs.steps > regs.step_limit) return Begin::StepLimit;
    const u64 pc = regs.pc;
    if (!fits(bytes.size(), pc, 2)) return Begin::OutsideScript;
    const u64 count = bytes[pc + 1];
    if (!fits(bytes.size(), pc + 2, 2 * count)) return Begin::Truncated;
    in = {bytes[pc], pc, pc + 2 + 2 * count, bytes.subspan(pc + 2, 2 * count)};
    return Begin::Ready;
}

u64 command_arg_count(const std::vector<i32>& stack) {
    if (stack.empty()) return 0;
    // The top of the stack is the argument count, clamped to the values below it: stack {7, 8, 9,
    // 2} gives 2, and {7, 5} gives 1.
    return std::min<u64>(static_cast<u64>(std::max(stack.back(), 0)), stack.size() - 1);
}

std::vector<i32> command_args(const std::vector<i32>& stack) {
    if (stack.empty()) return {};
    const auto k = static_cast<std::ptrdiff_t>(command_arg_count(stack));
    // The arguments are the values just under the count, in stack order; the stack itself is left
    // as it was.
    return {stack.end() - 1 - k, stack.end() - 1};
}

CoreResult execute_core(VmRegisters& regs, const Instruction& in, const Script& script,
                        const std::function<Bytes&()>& memory) {
    const u8 op = in.opcode;
    const auto missing = CoreResult{CoreResult::MissingOperand};
    // A list about to change: copied first while a Text step still holds the lists.
    const auto text_list = [&](u32 list) -> std::vector<TextItem>* {
        if (list >= regs.texts->size()) return nullptr;
        // The lists are shared with any Text step handed out, so a list is copied before it
        // changes while another holder remains.
        if (regs.texts.use_count() > 1) regs.texts = std::make_shared<TextLists>(*regs.texts);
        return &(*regs.texts)[list];
    };
    // Whether one more item fits in the list; `bytes` more of text with it.
    const auto fits_list = [&](u32 list, u64 bytes) -> std::optional<CoreResult> {
        const std::vector<TextItem>& items = (*regs.texts)[list];
        if (items.size() >= text_list_most_items) return CoreResult{CoreResult::TextListItems, list};
        u64 held = bytes;
        for (const TextItem& item : items)
            if (const auto* text = std::get_if<std::string>(&item)) held += text->size();
        // The limit counts the bytes of every string item already in the list plus the new text.
        if (held > text_list_most_bytes) return CoreResult{CoreResult::TextListBytes, list};
        return std::nullopt;
    };
    const auto jump = [&](u32 offset) {
        // The offset is a signed 16-bit distance from the next instruction: 0xFFFC (-4) on a
        // one-operand jump lands on the jump itself.
        regs.pc = in.next + static_cast<u64>(i64{static_cast<i16>(offset)});
    };
    // pc moves on first, so jumps overwrite it and NotCore puts it back.
    regs.pc = in.next;

    if (op == 0 || op == 4 || op == 133 || op == 134 || (op >= 93 && op <= 127)) {
        // no operation
    } else if (op == 1) {
        regs.stack.push_back(regs.acc);
    } else if (op == 2) {
        regs.acc = pop(regs.stack);
    } else if (op == 3) {
        const auto count = in.operand(0);
        if (!count) return missing;
        // Pops at most `count` values, stopping early when the stack empties.
        for (u32 i = 0; i < *count && !regs.stack.empty(); ++i) regs.stack.pop_back();
    } else if (op >= 16 && op <= 18) {
        // 16 always jumps, 17 jumps when the flag is set, and 18 when it is clear.
        const bool taken = op == 16 || (op == 17) == regs.flag;
        if (taken) {
            const auto offset = in.operand(0);
            if (!offset) return missing;
            jump(*offset);
        }
    } else if (op == 32) {
        regs.flag = regs.acc != 0;
    } else if (op == 33) {
        // The top of the stack is compared with acc but not popped.
        regs.flag = !regs.stack.empty() && regs.stack.back() == regs.acc;
    } else if (op == 48 || op == 49) {
        regs.acc = op - 48;
    } else if (op == 50) {
        const auto value = in.operand(0);
        if (!value) return missing;
        regs.acc = static_cast<i32>(*value);
    } else if (op == 51) {
        const auto value = in.word(0);
        if (!value) return missing;
        regs.acc = static_cast<i32>(*value);
    } else if (op == 52) {
        regs.acc = regs.acc != 0;
    } else if (op == 53) {
        // Negation wraps, so INT_MIN stays INT_MIN.
        regs.acc = static_cast<i32>(0u - static_cast<u32>(regs.acc));
    } else if (op >= 64 && op <= 69) {
        const auto operand = in.operand(0);
        if (!operand) return missing;
        // Opcodes 64 and 67 use map_a and the others map_b. 64 and 65 load (0 when absent) and 67
        // and 68 store. 66 and 69 go through the script's reference table into work memory, with
        // an index beyond the table reading 0 or storing nothing.
        const u16 key = static_cast<u16>(*operand);
        auto& map = op == 64 || op == 67 ? regs.map_a : regs.map_b;
        const bool inside = *operand < script.references.size();
        if (op == 64 || op == 65) {
            const auto it = map.find(key);
            regs.acc = it == map.end() ? 0 : static_cast<i32>(it->second);
        } else if (op == 67 || op == 68) {
            map[key] = static_cast<u32>(regs.acc);
        } else if (op == 66) {
            regs.acc =
                inside ? static_cast<i32>(load_var(memory(), script.references[*operand])) : 0;
        } else if (inside) {
            store_var(memory(), script.references[*operand], regs.acc);
        }
    } else if (op >= 80 && op <= 92) {
        // The right operand is popped first, being pushed last.
        const i32 right = pop(regs.stack);
        const i32 left = pop(regs.stack);
        regs.acc = arithmetic(op, left, right);
    } else if (op == 128) {
        const auto list = in.operand(0);
        if (!list) return missing;
        // The first call checks the range and copies the lists; the second finds them unshared and
        // just returns the list.
        if (!text_list(*list)) return {CoreResult::TextBuffer, *list};
        text_list(*list)->clear();
    } else if (op == 129) {
        const auto list = in.operand(0);
        const auto reference = in.word(1);
        if (!list || !reference) return missing;
        // Every check runs before text_list, so a failed instruction never copies the lists.
        if (*list >= regs.texts->size()) return {CoreResult::TextBuffer, *list};
        auto text = script_string(script, *reference);
        if (!text) return {CoreResult::BadString};
        if (const auto full = fits_list(*list, text->size())) return *full;
        text_list(*list)->emplace_back(std::move(*text));
    } else if (op == 130) {
        const auto list = in.operand(0), id = in.operand(1);
        if (!list || !id) return missing;
        if (*list >= regs.texts->size()) return {CoreResult::TextBuffer, *list};
        if (const auto full = fits_list(*list, 0)) return *full;
        text_list(*list)->emplace_back(static_cast<u16>(*id));
    } else if (op == 131) {
        // A text step with id 0; opcode 132 carries its own id.
        return {CoreResult::Text};
    } else if (op == 132) {
        const auto id = in.operand(0);
        if (!id) return missing;
        return {CoreResult::Text, 0, static_cast<u16>(*id)};
    } else if (op == 135) {
        const auto id = in.word(0);
        if (!id) return missing;
        // More arguments than a command may take is a fault instead of a command.
        if (command_arg_count(regs.stack) > command_most_arguments)
            return {CoreResult::Arguments, *id};
        return {CoreResult::Command, *id};
    } else if (op == 136) {
        return {CoreResult::Yield};
    } else {
        regs.pc = in.pc;
        return {CoreResult::NotCore};
    }
    return {CoreResult::Done};
}

void store_var(Bytes& memory, u32 reference, i32 value) {
    // The low 24 bits are the offset and bits 24 to 27 the size, or the bit index for a bit
    // reference.
    const u64 offset = reference & 0xFFFFFF;
    const u32 kind = reference >> 28, size = (reference >> 24) & 0xF;
    if (kind == bit_reference) {
        // A store grows memory with zeros as far as it needs.
        if (offset >= memory.size()) memory.resize(offset + 1, 0);
        const u8 bit = static_cast<u8>(1u << (size & 7));
        memory[offset] = value != 0 ? memory[offset] | bit : memory[offset] & ~bit;
    } else if (kind == value_reference && (size == 1 || size == 2 || size == 4)) {
        if (memory.size() < offset + size) memory.resize(offset + size, 0);
        // Little-endian: 0x1234 with size 2 stores 0x34 then 0x12. Other kinds and sizes store
        // nothing.
        for (u32 k = 0; k < size; ++k)
            memory[offset + k] = static_cast<u8>(static_cast<u32>(value) >> (8 * k));
    }
}

u32 load_var(const Bytes& memory, u32 reference) {
    const u64 offset = reference & 0xFFFFFF;
    const u32 kind = reference >> 28, size = (reference >> 24) & 0xF;
    if (kind == bit_reference)
        return offset < memory.size() ? (memory[offset] >> (size & 7)) & 1 : 0;
    if (kind != value_reference || (size != 1 && size != 2 && size != 4)) return 0;
    if (!fits(memory.size(), offset, size)) return 0;
    u32 value = 0;
    for (u32 k = 0; k < size; ++k) value |= static_cast<u32>(memory[offset + k]) << (8 * k);
    return value;
}

ScriptVm::ScriptVm(std::shared_ptr<const Script> script, u32 entry, u64 step_limit)
    : memory_(work_memory_size, 0), script_(std::move(script)) {
    regs_.step_limit = step_limit;
    // An entry number beyond the table leaves pc at its default.
    if (entry < script_->entries.size()) regs_.pc = script_->entries[entry];
}

VmStep ScriptVm::stop(VmStep step) {
    regs_.halted = true;
    return step;
}

// Returns to the top of the return stack; nothing when it is empty, the end of the script.
std::optional<VmStep> ScriptVm::return_from_call() {
    if (returns_.empty()) return stop({VmStep::Finished{regs_.acc}});
    regs_.pc = returns_.back();
    returns_.pop_back();
    return std::nullopt;
}

VmStep ScriptVm::step(std::optional<i32> resume) {
    // Once halted, by finishing, a fault or the step limit, every later call reports Finished with
    // acc.
    if (regs_.halted) return {VmStep::Finished{regs_.acc}};
    // The resume value, such as a command's result, lands in acc before the next instruction.
    if (resume) regs_.acc = *resume;
    const Script& script = *script_;
    const auto memory = [this]() -> Bytes& { return memory_; };
    for (;;) {
        Instruction in;
        switch (begin_instruction(regs_, script.bytes, in)) {
            case Begin::Ready:
                break;
            case Begin::StepLimit:
                return stop({VmStep::StepLimit{regs_.pc}});
            case Begin::OutsideScript:
            case Begin::Truncated:
                return stop({VmStep::Fault{regs_.pc}});
        }
        const CoreResult core = execute_core(regs_, in, script, memory);
        switch (core.kind) {
            case CoreResult::Done:
                continue;
            case CoreResult::Text:
                // The text lists are shared with the caller, which is why text_list copies them
                // before changing them.
                return {VmStep::Text{regs_.texts, core.text_id}};
            case CoreResult::Command:
                // The stack is not popped here.
                return {VmStep::Command{command_args(regs_.stack), core.value}};
            case CoreResult::Yield:
                return {VmStep::Yield{}};
            case CoreResult::NotCore:
                break;
            case CoreResult::MissingOperand:
            case CoreResult::TextBuffer:
            case CoreResult::BadString:
            case CoreResult::TextListItems:
            case CoreResult::TextListBytes:
            case CoreResult::Arguments:
                // Faults report the start of the failing instruction.
                return stop({VmStep::Fault{in.pc}});
        }

        const u8 op = in.opcode;
        if (op == 19) {
            if (auto end = return_from_call()) return *end;
        } else if (op == 20) {
            const auto key = in.word(0);
            if (!key) return stop({VmStep::Fault{in.pc}});
            const auto it = script.pairs.find(*key);
            // Opcode 20 sets acc to the pair value of the key, or 0 when absent, and then returns.
            regs_.acc = it == script.pairs.end() ? 0 : static_cast<i32>(it->second);
            if (auto end = return_from_call()) return *end;
        } else if (op == 22) {
            const auto key = in.word(0);
            if (!key) return stop({VmStep::Fault{in.pc}});
            regs_.pc = in.next;
            const auto it = script.pairs.find(*key);
            // Opcode 22 calls only when the key's value is nonzero and its low 12 bits name an
            // entry; otherwise execution goes on after the instruction.
            if (it != script.pairs.end() && it->second != 0 &&
                (it->second & 0xFFF) < script.entries.size()) {
                returns_.push_back(in.next);
                regs_.pc = script.entries[it->second & 0xFFF];
            }
        } else {
            // Any other opcode stops the script.
            return stop({VmStep::BadOpcode{op, in.pc}});
        }
    }
}

}  // namespace km::scene
