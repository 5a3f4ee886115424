#pragma once
// Guest programs for tests: ARM/Thumb assembly turned into raw bytes by the cross toolchain
// (arm-none-eabi-as and -ld), linked to run at a given guest address.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace km::test {

// True when the cross assembler is installed.
bool arm_toolchain_available();

// Assembles `source` (GNU syntax, ARMv5TE; `.thumb` sections allowed) for load address `base`
// and returns the flat image from `base` on.
Result<std::vector<std::uint8_t>> assemble_arm(std::string_view source, std::uint32_t base);

}  // namespace km::test
