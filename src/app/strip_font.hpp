#pragma once
// The menu strip's font: DejaVu Sans, assembled into the program, with the characters the menus
// show (Latin text, the arrows of the arrow keys and the ellipsis) and those of the key names
// of common keyboard layouts.

#include <cstdint>
#include <span>

namespace km::app {

// The TrueType file.
std::span<const std::uint8_t> strip_font_file();

// The character ranges to draw, as pairs of first and last code point, ending with a 0.
std::span<const std::uint16_t> strip_font_ranges();

// The font's height in logical pixels.
inline constexpr float strip_font_size = 15.0f;

}  // namespace km::app
