#pragma once
// Guest programs for tests: ARM/Thumb assembly turned into raw bytes by the cross toolchain
// (arm-none-eabi-as and -ld), linked to run at a given guest address, and their listing by
// arm-none-eabi-objdump.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace km::test {

// True when the cross assembler is installed.
bool arm_toolchain_available();

// Assembles `source` (GNU syntax, ARMv5TE; `.thumb` sections allowed) for load address `base`
// and returns the flat image from `base` on.
Result<std::vector<std::uint8_t>> assemble_arm(std::string_view source, std::uint32_t base);

// One line of arm-none-eabi-objdump's listing of ARM code: the instruction's address, its word,
// its mnemonic and operands, and the comment objdump adds (a literal's address, an immediate in
// hexadecimal), each as objdump printed it.
struct DisassembledLine {
    std::uint32_t address = 0;
    std::uint32_t word = 0;
    std::string mnemonic;
    std::string operands;
    std::string comment;
};

// The ARM listing of `bytes` loaded at `base`, as arm-none-eabi-objdump disassembles them.
Result<std::vector<DisassembledLine>> disassemble_arm(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t base);

}  // namespace km::test
