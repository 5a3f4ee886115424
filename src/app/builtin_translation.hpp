#pragma once
// The translation file built into the program (empty when the build named none). Its bytes sit
// in the program's read-only data as they are, so having them costs nothing until they are read.

#include <cstdint>
#include <span>

namespace km::app {

std::span<const std::uint8_t> builtin_translation();

}  // namespace km::app
