#pragma once
// The event scripts' bytecode: a stack machine with one accumulator, a flag, two maps of 16-bit
// keys, three text lists and a work memory addressed through the script's variable references.
// ScriptVm runs one script on its own and stops whenever the script needs its host (a command,
// a text, a yield); the event run (event_run.hpp) runs the same instruction set across scripts.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scene/script.hpp"

namespace km::scene {

// One element of a text list: a text, or the id of a text the host supplies.
using TextItem = std::variant<std::string, u16>;
using TextLists = std::array<std::vector<TextItem>, 3>;
// The lists as a Text step hands them on: shared with the machine rather than copied. The
// machine copies them only when it changes them while a step still holds them.
using SharedTextLists = std::shared_ptr<const TextLists>;

// What a script may build, bounded as a game's fixed buffers are: a text list holds at most
// 64 items and 4,096 bytes of text, and a command takes at most 16 arguments. The game's
// scripts stay far below (a text is a few items of a few hundred bytes; the command table's
// commands take at most four arguments); a script appending texts or pushing arguments in a
// loop meets them within a few hundred steps and stops with a fault.
inline constexpr u64 text_list_most_items = 64;
inline constexpr u64 text_list_most_bytes = 4096;
inline constexpr u64 command_most_arguments = 16;

// What one ScriptVm::step returns. The kinds are in this order, so kind.index() numbers them.
struct VmStep {
    // The script calls host command `id`; the next step resumes with the command's result.
    struct Command {
        std::vector<i32> args;
        u32 id = 0;
    };
    // The script shows a text; the id is present for the instruction that carries one.
    struct Text {
        SharedTextLists lists;
        std::optional<u16> id;
    };
    struct Yield {};
    // The script ended, or the machine had stopped before.
    struct Finished {
        i32 acc = 0;
    };
    // The step limit was reached before the instruction at pc.
    struct StepLimit {
        u64 pc = 0;
    };
    struct BadOpcode {
        u8 opcode = 0;
        u64 pc = 0;
    };
    // The instruction at pc cannot be read or lacks operands, or would take a text list or a
    // command's arguments past their bounds.
    struct Fault {
        u64 pc = 0;
    };

    std::variant<Command, Text, Yield, Finished, StepLimit, BadOpcode, Fault> kind;

    // Finished, StepLimit, BadOpcode and Fault stop the machine.
    bool stops() const {
        return !std::holds_alternative<Command>(kind) && !std::holds_alternative<Text>(kind) &&
               !std::holds_alternative<Yield>(kind);
    }
};

// The registers both machines keep, with their start values.
struct VmRegisters {
    std::vector<i32> stack;  // top last
    std::shared_ptr<TextLists> texts = std::make_shared<TextLists>();  // shared with Text steps
    std::map<u16, u32> map_a, map_b;
    u64 pc = 0;
    u64 steps = 0;  // instructions begun over the machine's whole life
    u64 step_limit = 0;
    i32 acc = 0;
    bool flag = false;
    bool halted = false;
};

// The work memory a machine starts with, and the event run makes for each slot.
inline constexpr u64 work_memory_size = 1024;

// Writes `value` through the variable reference `reference`: a bit reference (bits 28-31 = 8)
// sets or clears bit (bits 24-26) of the byte at offset (bits 0-23); a value reference (bits
// 28-31 = 4) of 1, 2 or 4 bytes (bits 24-27) stores the value's low bytes there, little-endian.
// The memory grows with zero bytes to reach the place; any other reference writes nothing.
void store_var(Bytes& memory, u32 reference, i32 value);

// The value the reference addresses, 0 where it addresses nothing inside the memory.
u32 load_var(const Bytes& memory, u32 reference);

class ScriptVm {
  public:
    // At the script's entry `entry` (offset 0 when there is no such entry).
    ScriptVm(std::shared_ptr<const Script> script, u32 entry, u64 step_limit);

    // Runs until an instruction hands control back. A resume value goes to the accumulator
    // first. After Finished, StepLimit, BadOpcode or Fault every step returns Finished.
    VmStep step(std::optional<i32> resume);

    const VmRegisters& registers() const { return regs_; }
    const Bytes& memory() const { return memory_; }

  private:
    VmStep stop(VmStep step);
    std::optional<VmStep> return_from_call();

    VmRegisters regs_;
    std::vector<u64> returns_;
    Bytes memory_;
    std::shared_ptr<const Script> script_;
};

}  // namespace km::scene
