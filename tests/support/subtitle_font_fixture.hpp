#pragma once
// The scene fixture's subtitle font: 8 x 8 one-bit glyphs, glyph 0 blank (the default, also for
// the space and every character outside printable ASCII) and glyph 1 a full block for every
// printable ASCII character but the space. Glyph 1 starts at the pen (left 0), draws 8 pixels
// and advances 8; the default advances 8 too. The line feed is 0, so a line is 9 pixels high.

#include <filesystem>

#include "support/nftr_writer.hpp"

namespace km::test {

inline constexpr int subtitle_font_advance = 8;
inline constexpr int subtitle_font_line = 9;

NftrPlan subtitle_font_plan();

// Writes the font to CONTENT/assets/test_font/LC12_UTF8_R90.NFTR.
void write_subtitle_font(const std::filesystem::path& content);

}  // namespace km::test
