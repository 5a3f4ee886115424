#include "app/strip_font.hpp"

// The font file is assembled into the program as it is.
asm(".section .rodata\n"
    ".balign 16\n"
    "km_strip_font_begin:\n"
    ".incbin \"" KM_STRIP_FONT_PATH
    "\"\n"
    "km_strip_font_end:\n"
    ".previous\n");
extern "C" const std::uint8_t km_strip_font_begin[] asm("km_strip_font_begin");
extern "C" const std::uint8_t km_strip_font_end[] asm("km_strip_font_end");

namespace km::app {

std::span<const std::uint8_t> strip_font_file() {
    return {km_strip_font_begin, km_strip_font_end};
}

std::span<const std::uint16_t> strip_font_ranges() {
    static const std::uint16_t ranges[] = {
        0x0020, 0x00FF,  // Basic Latin and Latin-1
        0x0100, 0x017F,  // Latin Extended-A
        0x0370, 0x03FF,  // Greek
        0x0400, 0x04FF,  // Cyrillic
        0x2026, 0x2026,  // …
        0x2190, 0x2193,  // ← ↑ → ↓
        0,
    };
    return ranges;
}

}  // namespace km::app
