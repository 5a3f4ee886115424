#include "app/strip_font.hpp"

#include "platform/embed.hpp"

// The font file, as it is.
#include "embedded/strip_font.hpp"
KM_EMBED_FILE(km_strip_font, KM_STRIP_FONT_PATH, KM_STRIP_FONT_SHA1);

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
