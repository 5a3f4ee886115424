#pragma once
// The window icon: a 256 × 256 PNG with 8-bit RGBA pixels, carried in the program.

#include <cstdint>
#include <span>

namespace km::app {

std::span<const std::uint8_t> icon_png();

}  // namespace km::app
